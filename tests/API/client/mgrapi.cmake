# The client API operation tests talk to the real manager core as well as to
# a scripted one: they need the manager test fixture.
foreach(name mgrapi_jobops mgrapi_srvops discovery)
  if(TARGET test_${name})
    target_link_libraries(test_${name} PRIVATE qvmanagerfixture)
  endif()
endforeach()

# Discovery sends to a fixed port and a multicast group (inside a network
# namespace of its own); parallel runs of it must not overlap. The test names
# are known only once the program has listed them, so the lock is set by a
# file that ctest reads after the discovery of the program's tests.
if(TARGET test_discovery)
  set(QV_DISCOVERY_LOCK ${CMAKE_CURRENT_BINARY_DIR}/discovery_lock.cmake)
  file(WRITE ${QV_DISCOVERY_LOCK}
    "if(DEFINED test_discovery_TESTS)\n"
    "  set_tests_properties(\${test_discovery_TESTS} PROPERTIES RESOURCE_LOCK \"test_discovery;qv_discovery\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${QV_DISCOVERY_LOCK})
endif()

if(TARGET test_discovery)
  target_include_directories(test_discovery PRIVATE ${CMAKE_SOURCE_DIR}/tests/g_comm/net)
endif()
