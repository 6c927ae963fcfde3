# Every public header of the media-access client library compiles on its
# own: one generated source per header that includes that header alone,
# built with the tests (programs that drive a daemon through the library
# include only these headers).
file(GLOB QV_VENNIC_CLIENT_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/vennic/src/client/api/*.h)
set(QV_VENNIC_CLIENT_HEADER_SOURCES "")
foreach(header ${QV_VENNIC_CLIENT_HEADERS})
  get_filename_component(name ${header} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/vennic_client_headers/${id}.cpp)
  file(CONFIGURE OUTPUT ${gen} CONTENT "#include \"${name}\"\n")
  list(APPEND QV_VENNIC_CLIENT_HEADER_SOURCES ${gen})
endforeach()
add_library(vennicclient_header_check OBJECT ${QV_VENNIC_CLIENT_HEADER_SOURCES})
target_link_libraries(vennicclient_header_check PRIVATE vennicclient)
