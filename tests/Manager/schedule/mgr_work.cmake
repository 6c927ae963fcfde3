# The work-side manager tests that talk to fake servers link the fake server.
foreach(t test_mgr_work)
  if(TARGET ${t} AND TARGET qvfakeserver)
    target_link_libraries(${t} PRIVATE qvfakeserver)
  endif()
endforeach()
