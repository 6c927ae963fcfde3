# The client API tour runs against the real manager core (its test fixture),
# registers a fake server with it and loads a plug-in module of the module
# collection tests into the manager's plug-in manager.
if(TARGET test_client_tour)
  target_link_libraries(test_client_tour PRIVATE qvmanagerfixture)
  # Both targets are made by files included after this one; they are
  # resolved when the build is generated.
  target_link_libraries(test_client_tour PRIVATE qvfakeserver)
  add_dependencies(test_client_tour qv_plugmod_good)
  target_compile_definitions(test_client_tour PRIVATE QV_PLUGMOD_GOOD="$<TARGET_FILE:qv_plugmod_good>")
endif()
