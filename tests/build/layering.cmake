# The layering test reads the sources and checks the built library's exports.
if(TARGET test_layering)
  add_dependencies(test_layering queuecore)
  target_compile_definitions(test_layering PRIVATE
    QV_QUEUECORE_FILE="$<TARGET_FILE:queuecore>"
    QV_QUEUECORE_EXPORTS_CHECK="${CMAKE_BINARY_DIR}/queuecore_exports_check.sh")
endif()
