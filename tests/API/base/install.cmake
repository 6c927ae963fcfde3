# Installed library editions that the install utility reads its version from
# are stood in for by tiny shared objects of our own: one that exports the
# interface version and one that does not. The test copies them into a scratch
# installation under the editions' file names.
set(QV_INSTALL_EDITION_DIR ${CMAKE_BINARY_DIR}/tests/install_edition)
add_library(qv_install_edition SHARED ${CMAKE_CURRENT_LIST_DIR}/install_edition/nrapi_edition.cpp)
add_library(qv_install_plain SHARED ${CMAKE_CURRENT_LIST_DIR}/install_edition/nrapi_plain.cpp)
set_target_properties(qv_install_edition qv_install_plain PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${QV_INSTALL_EDITION_DIR})
add_dependencies(test_install qv_install_edition qv_install_plain)
target_compile_definitions(test_install PRIVATE
  QV_INSTALL_EDITION="$<TARGET_FILE:qv_install_edition>"
  QV_INSTALL_PLAIN="$<TARGET_FILE:qv_install_plain>")
