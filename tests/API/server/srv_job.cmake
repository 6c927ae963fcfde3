# Job reception and task block tests: the server core's test harness; the
# road test also runs the real manager core.
foreach(t test_srv_job test_srv_road)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/srv_harness.cpp)
  endif()
endforeach()
if(TARGET test_srv_road)
  target_sources(test_srv_road PRIVATE ${CMAKE_SOURCE_DIR}/tests/Manager/core/manager_fixture.cpp)
  target_include_directories(test_srv_road PRIVATE ${CMAKE_SOURCE_DIR}/tests/Manager/core)
endif()
