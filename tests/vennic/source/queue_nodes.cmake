# The node server's table tests fill a job with the command tool's rows.
if(TARGET test_queue_nodes)
  target_include_directories(test_queue_nodes PRIVATE ${PROJECT_SOURCE_DIR}/examples)
endif()
