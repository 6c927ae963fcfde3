# The answered-change tests run the real manager and server, talk to the
# manager's port with the manager tests' line client, and build their jobs
# with the examples' command job.
add_dependencies(test_answered manager server jobadapter)
target_link_libraries(test_answered PRIVATE qvmanagerfixture)
target_include_directories(test_answered PRIVATE ${PROJECT_SOURCE_DIR}/examples)
