# The "get" tests register fake servers: they link the fake server.
foreach(t test_mgr_get)
  if(TARGET ${t} AND TARGET qvfakeserver)
    target_link_libraries(${t} PRIVATE qvfakeserver)
  endif()
endforeach()
