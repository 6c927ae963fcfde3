# Another account's expensive node calls beside root's light one, on the
# real manager's node port; the node tree client example makes the jobs.
add_dependencies(test_node_port_call_cost manager node_tree_client)
target_include_directories(test_node_port_call_cost PRIVATE ${PROJECT_SOURCE_DIR}/examples)
# The manager port's compressed uploads (manager_uploads.h) are framed with zlib.
target_link_libraries(test_node_port_call_cost PRIVATE ZLIB::ZLIB)
