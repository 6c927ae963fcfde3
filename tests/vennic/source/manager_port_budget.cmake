# The memory peers' uploads make the real manager spend, against its port
# inside namespaces the test makes.
add_dependencies(test_manager_port_budget manager node_tree_client)
target_link_libraries(test_manager_port_budget PRIVATE ZLIB::ZLIB)
