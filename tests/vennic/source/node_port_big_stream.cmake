# The node port under one heavy reader: the real manager and the node tree
# client example.
add_dependencies(test_node_port_big_stream manager node_tree_client)
target_include_directories(test_node_port_big_stream PRIVATE ${PROJECT_SOURCE_DIR}/examples)
