# The blocks in work of the real manager, seen by the fake server of the
# manager's tests.
if(TARGET test_block_journal)
  add_dependencies(test_block_journal manager job_submit_tool)
  if(TARGET qvfakeserver)
    target_link_libraries(test_block_journal PRIVATE qvfakeserver)
  endif()
endif()
