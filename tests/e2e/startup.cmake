# The start-up tests run the real programs.
add_dependencies(test_startup manager server)
