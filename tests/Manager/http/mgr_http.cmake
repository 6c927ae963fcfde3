# The status page tests register a fake server to fill the server list.
if(TARGET test_mgr_http AND TARGET qvfakeserver)
  target_link_libraries(test_mgr_http PRIVATE qvfakeserver)
endif()
