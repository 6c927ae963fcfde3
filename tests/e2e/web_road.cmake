# The road of a job (and of names in every language) through the shell, the
# web monitor and the media-tree CGI programs, and the hostile requests of
# the three CGI programs: the real programs under lighttpd beside a running
# manager and server.
foreach(exe test_web_road test_cgi_hostile test_names_road)
  if(TARGET ${exe})
    target_link_libraries(${exe} PRIVATE qvwebtest)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/examples)
    add_dependencies(${exe} webmonitor nodemeta nodebrowse manager server jobadapter jobsubmit job_owner_tool)
  endif()
endforeach()
if(TARGET test_names_road)
  add_dependencies(test_names_road node_tree_client)
endif()
# Every page in every language in Chromium, over the same set-up.
if(TARGET test_page_walk_web)
  target_link_libraries(test_page_walk_web PRIVATE qvwebtest webmonitor_core)
  target_include_directories(test_page_walk_web PRIVATE ${PROJECT_SOURCE_DIR}/examples)
  add_dependencies(test_page_walk_web webmonitor nodemeta nodebrowse manager server jobadapter job_owner_tool)
endif()
# Time limits of these cases (read by ctest once the discovery has listed
# them).
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_LIST_DIR}/web_road_limits.ctest)
