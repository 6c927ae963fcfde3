# The server core's test harness is compiled into the server core's test
# programs; the one that runs against the real manager core also gets the
# manager test fixture.
foreach(t test_srv_link test_srv_core test_srv_manager)
  if(TARGET ${t})
    target_sources(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/srv_harness.cpp)
  endif()
endforeach()
if(TARGET test_srv_manager)
  target_sources(test_srv_manager PRIVATE ${CMAKE_SOURCE_DIR}/tests/Manager/core/manager_fixture.cpp)
  target_include_directories(test_srv_manager PRIVATE ${CMAKE_SOURCE_DIR}/tests/Manager/core)
endif()
