# Every header of the base library compiles on its own: one generated source
# per header that includes that header alone, built with the tests (a header
# that leans on an include it does not make fails the build). The library
# builds without libqueuecore: this target links nothing but vennicbase.
file(GLOB_RECURSE QV_BASE_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/src/base/*.h)
set(QV_BASE_HEADER_SOURCES "")
foreach(header ${QV_BASE_HEADERS})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/common/src/base ${header})
  string(MAKE_C_IDENTIFIER ${rel} id)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/base_headers/${id}.cpp)
  file(CONFIGURE OUTPUT ${gen} CONTENT "#include \"${rel}\"\n")
  list(APPEND QV_BASE_HEADER_SOURCES ${gen})
endforeach()
add_library(vennicbase_header_check OBJECT ${QV_BASE_HEADER_SOURCES})
target_link_libraries(vennicbase_header_check PRIVATE vennicbase)
