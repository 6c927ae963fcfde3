# The farm tests run the real programs on hosts made of network namespaces.
foreach(farm_test test_farm_search test_farm_link test_farm_manager_link test_farm_manager_restart test_farm_two_managers test_farm_server)
  if(TARGET ${farm_test})
    add_dependencies(${farm_test} manager server jobadapter jobadapter-nouser job_submit_tool)
  endif()
endforeach()
# Labels and time limits of the farm cases (read by ctest once the
# discovered tests exist). Each farm is private to its test program, so the
# programs run beside each other and beside the other tests.
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_LIST_DIR}/farm_limits.ctest)
