# The probe protos give the tests a client for the health service the server
# gets from gRPC itself, and a stand-in for the provider service.
set(TRANSPORT_TEST_PROTO_OUT ${CMAKE_BINARY_DIR}/generated/tests)
set(TRANSPORT_TEST_PROTO_SRCS)
foreach(name health_probe echo_probe)
  set(out ${TRANSPORT_TEST_PROTO_OUT}/${name})
  add_custom_command(
    OUTPUT ${out}.pb.cc ${out}.pb.h ${out}.grpc.pb.cc ${out}.grpc.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TRANSPORT_TEST_PROTO_OUT}
    COMMAND ${PROTOC} -I ${CMAKE_CURRENT_SOURCE_DIR} --cpp_out=${TRANSPORT_TEST_PROTO_OUT}
            --grpc_out=${TRANSPORT_TEST_PROTO_OUT} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
            ${name}.proto
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}.proto
    VERBATIM)
  list(APPEND TRANSPORT_TEST_PROTO_SRCS ${out}.pb.cc ${out}.grpc.pb.cc)
endforeach()

add_executable(tfplugin_transport_test
  ${CMAKE_CURRENT_SOURCE_DIR}/transport_handshake_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/transport_key_engine_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/transport_tls_cert_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/transport_serve_test.cc
  ${TRANSPORT_TEST_PROTO_SRCS})
target_include_directories(tfplugin_transport_test PRIVATE ${TRANSPORT_TEST_PROTO_OUT})
target_link_libraries(tfplugin_transport_test PRIVATE tfplugin_transport
                      nlohmann_json::nlohmann_json GTest::gtest_main)
gtest_discover_tests(tfplugin_transport_test DISCOVERY_MODE PRE_TEST PROPERTIES FIXTURES_REQUIRED test_output)

# ThreadSanitizer only: a race of ours under gRPC's frames, which scripts/tsan.sh requires to be
# reported with tests/tsan.supp in force.
if(VALTORRA_TSAN)
  add_executable(tsan_probe ${CMAKE_CURRENT_LIST_DIR}/tsan_probe.cc ${TRANSPORT_TEST_PROTO_OUT}/echo_probe.pb.cc
                 ${TRANSPORT_TEST_PROTO_OUT}/echo_probe.grpc.pb.cc)
  target_include_directories(tsan_probe PRIVATE ${TRANSPORT_TEST_PROTO_OUT})
  target_link_libraries(tsan_probe PRIVATE tfplugin_transport)
endif()
