# The scheduling tests run the real programs and build their jobs with the
# examples' command job.
add_dependencies(test_scheduling manager server jobadapter)
target_include_directories(test_scheduling PRIVATE ${PROJECT_SOURCE_DIR}/examples)
