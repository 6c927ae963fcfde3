# The fault tests run the real programs.
add_dependencies(test_faults manager server jobadapter)
if(TARGET manager_port_tool)
  add_dependencies(test_faults manager_port_tool)
endif()
# The manager-restart case waits for the servers' own time-out (90 s) before
# they register again; under a loaded machine it needs more than the usual
# limit. The file is read by ctest after the discovered tests exist.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_LIST_DIR}/faults_limits.ctest)
# The job submission program builds its job with the examples' command job.
if(TARGET job_submit_tool)
  target_include_directories(job_submit_tool PRIVATE ${PROJECT_SOURCE_DIR}/examples)
endif()
