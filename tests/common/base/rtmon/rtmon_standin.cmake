# A stand-in for the real-time monitor library: "libTSrtmon.so" in a folder
# of its own, found by the children of the rtmon tests through
# LD_LIBRARY_PATH. It writes every report it gets on standard output.
add_library(TSrtmon SHARED ${CMAKE_CURRENT_LIST_DIR}/rtmon_standin.cpp)
target_include_directories(TSrtmon PRIVATE ${PROJECT_SOURCE_DIR}/common/src/base)
set_target_properties(TSrtmon PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/rtmon_standin)
target_compile_definitions(test_rtmon_monitor PRIVATE QV_RTMON_DIR="${CMAKE_CURRENT_BINARY_DIR}/rtmon_standin")
add_dependencies(test_rtmon_monitor TSrtmon)
# Programs of the system that load the monitor themselves.
target_compile_definitions(test_rtmon_monitor PRIVATE
  QV_JOBSUBMIT_PATH="$<TARGET_FILE:jobsubmit>"
  QV_NODEMETA_PATH="$<TARGET_FILE:nodemeta>"
  QV_NODEBROWSE_PATH="$<TARGET_FILE:nodebrowse>")
add_dependencies(test_rtmon_monitor jobsubmit nodebrowse nodemeta)
