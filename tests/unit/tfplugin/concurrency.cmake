# Many calls in flight through gRPC, ended together; a binary of its own so the
# ThreadSanitizer run can name it.
add_executable(tfplugin_concurrency_test ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cc)
target_link_libraries(tfplugin_concurrency_test PRIVATE tfplugin GTest::gtest_main)
gtest_discover_tests(tfplugin_concurrency_test DISCOVERY_MODE PRE_TEST
                     PROPERTIES FIXTURES_REQUIRED test_output)
