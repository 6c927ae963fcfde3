# Who the node port believes: the real manager and the node tree client.
add_dependencies(test_node_identity manager node_tree_client)
