# Job reception and task block tests: the server core's test harness; the
# road test also runs the real manager core.
foreach(t test_srv_job test_srv_road)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE qvsrvharness)
  endif()
endforeach()
if(TARGET test_srv_road)
  target_link_libraries(test_srv_road PRIVATE qvmanagerfixture)
endif()
