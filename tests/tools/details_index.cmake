# The details index tests call the adapter's parts and run the adapter.
if(TARGET test_details_index)
  target_link_libraries(test_details_index PRIVATE jobadapter_core)
  add_dependencies(test_details_index jobadapter-nouser)
  target_compile_definitions(test_details_index PRIVATE
    QV_JOBADAPTER_NOUSER_PATH="$<TARGET_FILE:jobadapter-nouser>")
endif()
