# The job name tests run the real manager and build their jobs with the
# examples' command job.
add_dependencies(test_job_names manager)
target_include_directories(test_job_names PRIVATE ${PROJECT_SOURCE_DIR}/examples)
