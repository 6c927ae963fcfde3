# The older library edition that nrInit2xDLL loads is stood in for by a shared
# object of our own, named as the bridge expects, in a folder of its own that
# only the bridge tests put on the library search path.
set(QV_STANDIN23_DIR ${CMAKE_BINARY_DIR}/tests/standin23)
add_library(qv_standin23 SHARED ${CMAKE_CURRENT_LIST_DIR}/standin23/standin23.cpp)
set_target_properties(qv_standin23 PROPERTIES
  OUTPUT_NAME queuecore23
  LIBRARY_OUTPUT_DIRECTORY ${QV_STANDIN23_DIR})
add_dependencies(api_bridge_tool qv_standin23)
target_link_libraries(api_bridge_tool PRIVATE ${CMAKE_DL_LIBS})
target_compile_definitions(test_api_error PRIVATE QV_STANDIN23_DIR="${QV_STANDIN23_DIR}")
