# The web monitor's tests reach its core library.
foreach(exe test_cgi_input test_html_text test_language_texts test_accept_language test_commands test_cookies test_form_guard test_handle_text)
  if(TARGET ${exe})
    target_link_libraries(${exe} PRIVATE webmonitor_core)
  endif()
endforeach()

# The web test set-up, for every test that talks to the web server.
if(NOT TARGET qvwebtest)
  add_library(qvwebtest STATIC ${CMAKE_CURRENT_LIST_DIR}/web_server.cpp)
  target_include_directories(qvwebtest PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(qvwebtest PUBLIC qvtestsupport)
endif()
foreach(exe test_web_setup)
  if(TARGET ${exe})
    target_link_libraries(${exe} PRIVATE qvwebtest)
  endif()
endforeach()

# The program's own tests run the built webmonitor.
if(TARGET test_webmonitor_program)
  add_dependencies(test_webmonitor_program webmonitor)
endif()
if(TARGET test_webmonitor_web)
  target_link_libraries(test_webmonitor_web PRIVATE qvwebtest)
  add_dependencies(test_webmonitor_web webmonitor manager)
endif()

if(TARGET test_administrators)
  target_link_libraries(test_administrators PRIVATE webmonitor_pages)
endif()

# The job list's filters, rows and commands.
foreach(exe test_job_predicates test_job_rows)
  if(TARGET ${exe})
    target_link_libraries(${exe} PRIVATE webmonitor_pages)
  endif()
endforeach()
