# The metadata streams end to end: the real manager, server and adapter, and
# the node tree client example.
add_dependencies(test_queue_streams_e2e manager server jobadapter-nouser node_tree_client)
target_include_directories(test_queue_streams_e2e PRIVATE ${PROJECT_SOURCE_DIR}/examples)
