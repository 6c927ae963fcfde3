# A plug-in module whose job handler refuses Init on request, for the tests
# of job submission and loading.
add_library(qv_refuse_plugmod SHARED ${CMAKE_CURRENT_LIST_DIR}/refuse_plugmod/refuse_plugmod.cpp)
target_link_libraries(qv_refuse_plugmod PRIVATE queuecore)
set_target_properties(qv_refuse_plugmod PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/plugmod)
foreach(t test_mgr_core test_mgr_reload)
  if(TARGET ${t})
    add_dependencies(${t} qv_refuse_plugmod)
    target_compile_definitions(${t} PRIVATE QV_REFUSE_PLUGMOD="$<TARGET_FILE:qv_refuse_plugmod>")
  endif()
endforeach()
