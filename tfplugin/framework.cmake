# The framework half of the serving layer: values, schemas, plan logic and the
# tfplugin6.Provider service. serve.cc joins it to the transport when that exists.

set(TFPLUGIN6_GEN_DIR ${CMAKE_BINARY_DIR}/generated/tfplugin6)
set(TFPLUGIN6_PROTO ${PROJECT_SOURCE_DIR}/proto/tfplugin6.proto)
set(TFPLUGIN6_GEN
  ${TFPLUGIN6_GEN_DIR}/tfplugin6.pb.cc ${TFPLUGIN6_GEN_DIR}/tfplugin6.pb.h
  ${TFPLUGIN6_GEN_DIR}/tfplugin6.grpc.pb.cc ${TFPLUGIN6_GEN_DIR}/tfplugin6.grpc.pb.h)
add_custom_command(
  OUTPUT ${TFPLUGIN6_GEN}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TFPLUGIN6_GEN_DIR}
  COMMAND ${PROTOC} -I ${PROJECT_SOURCE_DIR}/proto
          --cpp_out=${TFPLUGIN6_GEN_DIR} --grpc_out=${TFPLUGIN6_GEN_DIR}
          --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${TFPLUGIN6_PROTO}
  DEPENDS ${TFPLUGIN6_PROTO}
  COMMENT "Generating tfplugin6 protocol code")

set(TFPLUGIN_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/value.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/diag.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/types.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/state.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/planned.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/schema.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/codec.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/server.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/grpc_service.cc
  ${TFPLUGIN6_GEN_DIR}/tfplugin6.pb.cc
  ${TFPLUGIN6_GEN_DIR}/tfplugin6.grpc.pb.cc)
if(TARGET tfplugin_transport)
  list(APPEND TFPLUGIN_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serve.cc)
endif()

add_library(tfplugin STATIC ${TFPLUGIN_SOURCES})
target_include_directories(tfplugin PUBLIC ${PROJECT_SOURCE_DIR} ${TFPLUGIN6_GEN_DIR})
valtorra_fuzz_coverage(tfplugin)
target_link_libraries(tfplugin
  PUBLIC valtorra_common PkgConfig::GRPCPP PkgConfig::PROTOBUF
  PRIVATE msgpackc-cxx nlohmann_json::nlohmann_json)
if(TARGET tfplugin_transport)
  target_link_libraries(tfplugin PUBLIC tfplugin_transport)
endif()
# Generated code is not ours to keep warning-free.
set_source_files_properties(${TFPLUGIN6_GEN_DIR}/tfplugin6.pb.cc ${TFPLUGIN6_GEN_DIR}/tfplugin6.grpc.pb.cc
  PROPERTIES COMPILE_OPTIONS "-w")
