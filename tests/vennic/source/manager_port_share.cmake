# Accounts sharing the real manager's manager port.
add_dependencies(test_manager_port_share manager node_tree_client)
