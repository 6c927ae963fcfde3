# Another account's big node calls against the real manager's node port;
# the node tree client example makes the jobs.
add_dependencies(test_node_port_big_call_memory manager node_tree_client)
target_include_directories(test_node_port_big_call_memory PRIVATE ${PROJECT_SOURCE_DIR}/examples)
