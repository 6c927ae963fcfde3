# The layering test reads the sources and the built library's exports.
if(TARGET test_layering)
  add_dependencies(test_layering queuecore)
  target_compile_definitions(test_layering PRIVATE
    QV_QUEUECORE_FILE="$<TARGET_FILE:queuecore>"
    QV_QUEUECORE_EXPORTS="${CMAKE_SOURCE_DIR}/src/api/queuecore.exports")
endif()
