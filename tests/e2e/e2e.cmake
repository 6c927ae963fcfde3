# The end-to-end test runs the real programs.
add_dependencies(test_queue_e2e manager server jobadapter submit_job)
