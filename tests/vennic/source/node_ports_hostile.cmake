# Hostile peers against the real manager's node and frame ports; the node
# tree client example is the well-behaved client.
add_dependencies(test_node_ports_hostile manager node_tree_client)
