# The jobsubmit tests run the program and call its parts directly.
if(TARGET test_jobsubmit)
  target_link_libraries(test_jobsubmit PRIVATE jobsubmit_core)
  add_dependencies(test_jobsubmit jobsubmit)
  target_compile_definitions(test_jobsubmit PRIVATE
    QV_JOBSUBMIT_PATH="$<TARGET_FILE:jobsubmit>")
endif()
if(TARGET test_jobsubmit_parts)
  target_link_libraries(test_jobsubmit_parts PRIVATE jobsubmit_core)
endif()
# The fuzz target of the readers (tests/fuzz/jobsubmit_fuzz.cpp).
if(TARGET fuzz_jobsubmit_replay)
  target_link_libraries(fuzz_jobsubmit_replay PRIVATE jobsubmit_core)
endif()
if(TARGET fuzz_jobsubmit)
  target_link_libraries(fuzz_jobsubmit PRIVATE jobsubmit_core)
  target_compile_options(jobsubmit_core PRIVATE -fsanitize=fuzzer-no-link)
endif()
# The attachment, the job documents and the submission against a recording
# node tree.
foreach(part attachment documents submission signals)
  if(TARGET test_jobsubmit_${part})
    target_link_libraries(test_jobsubmit_${part} PRIVATE jobsubmit_core)
    target_compile_definitions(test_jobsubmit_${part} PRIVATE
      QV_JOBSUBMIT_PATH="$<TARGET_FILE:jobsubmit>")
  endif()
endforeach()
if(TARGET test_jobsubmit_signals)
  add_dependencies(test_jobsubmit_signals jobsubmit)
endif()
if(TARGET test_jobsubmit_attachment)
  target_link_libraries(test_jobsubmit_attachment PRIVATE PkgConfig::MINIZIP)
endif()
# End to end with the real manager, two servers and both adapters.
if(TARGET test_jobsubmit_e2e)
  target_compile_definitions(test_jobsubmit_e2e PRIVATE QV_JOBSUBMIT_PATH="$<TARGET_FILE:jobsubmit>")
  add_dependencies(test_jobsubmit_e2e jobsubmit manager server jobadapter jobadapter-nouser node_tree_client)
endif()
