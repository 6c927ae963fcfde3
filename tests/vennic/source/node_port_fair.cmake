# Readers of several accounts sharing the real manager's node port; the
# node tree client example asks the light questions.
add_dependencies(test_node_port_fair manager node_tree_client)
target_include_directories(test_node_port_fair PRIVATE ${PROJECT_SOURCE_DIR}/examples)
