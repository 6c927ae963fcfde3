# A client program built the way a program outside this repository is: the
# public header folder (and TinyXML's) is its only include path, and it links
# the library file itself, so no private header can slip in through the
# library target's own include folders. test_public_client runs it.
add_executable(list_managers_client ${CMAKE_CURRENT_LIST_DIR}/public_client/list_managers.cpp)
target_include_directories(list_managers_client PRIVATE
  ${CMAKE_SOURCE_DIR}/src/sdk_client/include ${TINYXML_INCLUDE_DIR})
target_compile_definitions(list_managers_client PRIVATE TIXML_USE_STL)
target_link_libraries(list_managers_client PRIVATE $<TARGET_LINKER_FILE:queuecore>
  Threads::Threads ${TINYXML_LIBRARY})
add_dependencies(list_managers_client queuecore)
set_target_properties(list_managers_client PROPERTIES BUILD_RPATH $<TARGET_FILE_DIR:queuecore>)

if(TARGET test_public_client)
  add_dependencies(test_public_client list_managers_client)
  target_link_libraries(test_public_client PRIVATE qvmanagerfixture)
  target_include_directories(test_public_client PRIVATE ${CMAKE_SOURCE_DIR}/tests/g_comm/net)
endif()
