# The fault tests run the real programs.
add_dependencies(test_faults manager server jobadapter-nouser)
