# The node tree end to end: the real manager, server and adapter, and the
# node tree client example.
add_dependencies(test_queue_node_e2e manager server jobadapter-nouser node_tree_client)
