# The road of a job through the shell, the web monitor and the media-tree
# CGI programs, and the hostile requests of the three CGI programs: the real
# programs under lighttpd beside a running manager and server.
foreach(exe test_web_road test_cgi_hostile)
  if(TARGET ${exe})
    target_link_libraries(${exe} PRIVATE qvwebtest)
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/examples)
    add_dependencies(${exe} webmonitor nodemeta nodebrowse manager server jobadapter jobsubmit job_owner_tool)
  endif()
endforeach()
