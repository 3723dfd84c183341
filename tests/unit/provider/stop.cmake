# The real provider over gRPC, its calls in HTTP exchanges when StopProvider comes;
# a binary of its own so the ThreadSanitizer run can name it.
add_executable(provider_stop_test ${CMAKE_CURRENT_LIST_DIR}/stop_test.cc)
target_link_libraries(provider_stop_test PRIVATE valtorra_provider PkgConfig::PROVIDER_TEST_HTTPLIB
                      GTest::gtest_main)
gtest_discover_tests(provider_stop_test DISCOVERY_MODE PRE_TEST
                     PROPERTIES FIXTURES_REQUIRED test_output)
