# tfplugin_transport: the go-plugin handshake, AutoMTLS, the gRPC server and the
# go-plugin side services.
set(TFPLUGIN_TRANSPORT_PROTO_OUT ${CMAKE_BINARY_DIR}/generated/proto)
set(TFPLUGIN_TRANSPORT_PROTO_SRCS)
foreach(name grpc_controller grpc_stdio)
  set(out ${TFPLUGIN_TRANSPORT_PROTO_OUT}/${name})
  add_custom_command(
    OUTPUT ${out}.pb.cc ${out}.pb.h ${out}.grpc.pb.cc ${out}.grpc.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TFPLUGIN_TRANSPORT_PROTO_OUT}
    COMMAND ${PROTOC} -I ${PROJECT_SOURCE_DIR} --cpp_out=${CMAKE_BINARY_DIR}/generated
            --grpc_out=${CMAKE_BINARY_DIR}/generated
            --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} proto/${name}.proto
    DEPENDS ${PROJECT_SOURCE_DIR}/proto/${name}.proto
    COMMENT "Generating C++ for proto/${name}.proto"
    VERBATIM)
  list(APPEND TFPLUGIN_TRANSPORT_PROTO_SRCS ${out}.pb.cc ${out}.grpc.pb.cc)
endforeach()

add_library(tfplugin_transport STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/handshake.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/key_engine.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/tls_cert.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/transport.cc
  ${TFPLUGIN_TRANSPORT_PROTO_SRCS})
target_include_directories(tfplugin_transport PUBLIC ${PROJECT_SOURCE_DIR}
                           ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(tfplugin_transport PUBLIC valtorra_common PkgConfig::GRPCPP
                      PkgConfig::PROTOBUF OpenSSL::SSL OpenSSL::Crypto)
