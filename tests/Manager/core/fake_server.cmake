# The fake server of the manager tests: a static library that every manager
# test which needs a server peer links (add its target to the list below).
add_library(qvfakeserver STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp)
target_include_directories(qvfakeserver PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qvfakeserver PUBLIC qvtestsupport)
foreach(t test_mgr_servers)
  if(TARGET ${t})
    target_link_libraries(${t} PRIVATE qvfakeserver)
  endif()
endforeach()
