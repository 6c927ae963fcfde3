# Floods of logged requests against the real manager's node and manager
# ports; the node tree client example is the well-behaved client.
add_dependencies(test_node_port_log_floods manager node_tree_client)
target_link_libraries(test_node_port_log_floods PRIVATE ZLIB::ZLIB)
