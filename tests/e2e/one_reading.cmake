# The one-reading tests run the real programs and build their jobs with the
# examples' command job.
add_dependencies(test_one_reading manager server jobadapter)
target_include_directories(test_one_reading PRIVATE ${PROJECT_SOURCE_DIR}/examples)
