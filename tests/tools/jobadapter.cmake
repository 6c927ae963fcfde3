# The adapter tests start both adapter programs and call the adapter's parts
# directly; they also write details files with the server core's writer.
if(TARGET test_jobadapter)
  target_link_libraries(test_jobadapter PRIVATE jobadapter_core)
  add_dependencies(test_jobadapter jobadapter jobadapter-nouser)
  target_compile_definitions(test_jobadapter PRIVATE
    QV_JOBADAPTER_PATH="$<TARGET_FILE:jobadapter>"
    QV_JOBADAPTER_NOUSER_PATH="$<TARGET_FILE:jobadapter-nouser>")
endif()
