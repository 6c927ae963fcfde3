# Who the node port and the manager port believe: the real manager, the node
# tree client, a client of the manager port, and a server where a task runs.
add_dependencies(test_node_identity manager server jobadapter node_tree_client manager_port_tool)
target_include_directories(manager_port_tool PRIVATE ${PROJECT_SOURCE_DIR}/examples)
# jobsubmit, run as an ordinary account against the node port.
add_dependencies(test_node_identity jobsubmit)
