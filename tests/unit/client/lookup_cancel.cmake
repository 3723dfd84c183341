# It wraps c-ares' lookup, so it is a program of its own.
add_executable(client_lookup_cancel_test ${CMAKE_CURRENT_LIST_DIR}/lookup_cancel_test.cc)
target_include_directories(client_lookup_cancel_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(client_lookup_cancel_test PRIVATE valtorra_client c-ares::cares GTest::gtest_main)
target_link_options(client_lookup_cancel_test PRIVATE -Wl,--wrap=ares_getaddrinfo)
gtest_discover_tests(client_lookup_cancel_test DISCOVERY_MODE PRE_TEST
                     PROPERTIES FIXTURES_REQUIRED test_output)
