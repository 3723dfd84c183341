add_executable(tfplugin_framework_test
  ${CMAKE_CURRENT_LIST_DIR}/value_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/codec_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/model_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/planned_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/server_test.cc
  ${CMAKE_CURRENT_LIST_DIR}/utf8_test.cc)
target_link_libraries(tfplugin_framework_test PRIVATE tfplugin msgpackc-cxx nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(tfplugin_framework_test DISCOVERY_MODE PRE_TEST PROPERTIES FIXTURES_REQUIRED test_output)
