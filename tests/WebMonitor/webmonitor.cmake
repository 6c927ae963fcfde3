# The web monitor's tests reach its core library.
foreach(exe test_cgi_input test_html_text)
  if(TARGET ${exe})
    target_link_libraries(${exe} PRIVATE webmonitor_core)
  endif()
endforeach()
