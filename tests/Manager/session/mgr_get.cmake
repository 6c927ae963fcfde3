# The "get" tests register fake servers: they link the fake server.
foreach(t test_mgr_get)
  if(TARGET ${t} AND TARGET qvfakeserver)
    target_link_libraries(${t} PRIVATE qvfakeserver)
  endif()
endforeach()

# The details tests fill a job with the command tool's rows.
if(TARGET test_mgr_get)
  target_include_directories(test_mgr_get PRIVATE ${PROJECT_SOURCE_DIR}/examples)
endif()
