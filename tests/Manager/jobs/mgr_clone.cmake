# The module-list test loads a plug-in module of the module collection tests
# into the manager's plug-in manager.
if(TARGET test_mgr_clone AND TARGET qv_plugmod_good)
  add_dependencies(test_mgr_clone qv_plugmod_good)
  target_compile_definitions(test_mgr_clone PRIVATE QV_PLUGMOD_GOOD="$<TARGET_FILE:qv_plugmod_good>")
endif()
