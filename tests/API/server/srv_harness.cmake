# The server core's test harness, compiled once, is linked into the server
# core's test programs; the one that runs against the real manager core also
# gets the manager test fixture.
add_library(qvsrvharness STATIC ${CMAKE_CURRENT_LIST_DIR}/srv_harness.cpp)
target_link_libraries(qvsrvharness PUBLIC qvtestsupport)
foreach(t test_srv_link test_srv_core test_srv_manager)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE qvsrvharness)
  endif()
endforeach()
if(TARGET test_srv_manager)
  target_link_libraries(test_srv_manager PRIVATE qvmanagerfixture)
endif()
