# The bounds of documents from clients, against the real manager: its port
# and its node port (through the node tree client).
add_dependencies(test_upload_bounds manager node_tree_client)
target_link_libraries(test_upload_bounds PRIVATE ZLIB::ZLIB)
