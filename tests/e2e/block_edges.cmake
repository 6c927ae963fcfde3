# The block edge tests run the real programs and build their jobs with the
# examples' command job.
add_dependencies(test_block_edges manager server jobadapter)
target_include_directories(test_block_edges PRIVATE ${PROJECT_SOURCE_DIR}/examples)
