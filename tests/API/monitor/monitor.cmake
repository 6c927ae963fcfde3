# The monitor and client entry tests run against the real manager core (its
# test fixture) and register fake servers with it.
foreach(name monitor client_entry)
  if(TARGET test_${name})
    target_link_libraries(test_${name} PRIVATE qvmanagerfixture)
    # The fake server's library is defined by the manager tests' own file.
    target_link_libraries(test_${name} PRIVATE qvfakeserver)
  endif()
endforeach()

# The entry objects' set-up and tear-down also run under ThreadSanitizer
# (`./run tsan` runs the label "tsan"). Test names are known only once the
# program has listed them, so the label is added by a file that ctest reads
# after the discovery of the program's tests.
if(TARGET test_client_entry)
  set(QV_CLIENT_ENTRY_LABELS ${CMAKE_CURRENT_BINARY_DIR}/client_entry_labels.cmake)
  file(WRITE ${QV_CLIENT_ENTRY_LABELS}
    "if(DEFINED test_client_entry_TESTS)\n"
    "  foreach(t IN LISTS test_client_entry_TESTS)\n"
    "    if(t MATCHES \"^ClientEntry\")\n"
    "      set_tests_properties(\"\${t}\" PROPERTIES LABELS \"API;tsan\")\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${QV_CLIENT_ENTRY_LABELS})
endif()

# The monitor against a listener and against the real manager core runs
# under ThreadSanitizer as well: the listener, the pause and the manager's
# threads meet there.
if(TARGET test_monitor)
  set(QV_MONITOR_LABELS ${CMAKE_CURRENT_BINARY_DIR}/monitor_labels.cmake)
  file(WRITE ${QV_MONITOR_LABELS}
    "if(DEFINED test_monitor_TESTS)\n"
    "  foreach(t IN LISTS test_monitor_TESTS)\n"
    "    if(t MATCHES \"^Monitor(OnManager|WithListener)\\\\.\")\n"
    "      set_tests_properties(\"\${t}\" PROPERTIES LABELS \"API;tsan\")\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${QV_MONITOR_LABELS})
endif()
