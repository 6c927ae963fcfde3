# Plug-in modules in shared objects of our own for the module collection
# tests: a current one, one too old to use and one of the older library
# edition (plug-in versions 200 to 299).
set(QV_PLUGMOD_DIR ${CMAKE_BINARY_DIR}/tests/plugmod)
foreach(kind good old older)
  add_library(qv_plugmod_${kind} SHARED ${CMAKE_CURRENT_LIST_DIR}/plugmod/plugmod.cpp)
  target_link_libraries(qv_plugmod_${kind} PRIVATE queuecore)
  set_target_properties(qv_plugmod_${kind} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${QV_PLUGMOD_DIR})
  add_dependencies(test_plugmgr qv_plugmod_${kind})
endforeach()
target_compile_definitions(qv_plugmod_good PRIVATE MOD_VERSION=310 MOD_NAME="ModA")
target_compile_definitions(qv_plugmod_old PRIVATE MOD_VERSION=150 MOD_NAME="OldMod")
target_compile_definitions(qv_plugmod_older PRIVATE MOD_VERSION=250 MOD_NAME="Mod2")
target_compile_definitions(test_plugmgr PRIVATE
  QV_PLUGMOD_GOOD="$<TARGET_FILE:qv_plugmod_good>"
  QV_PLUGMOD_OLD="$<TARGET_FILE:qv_plugmod_old>"
  QV_PLUGMOD_OLDER="$<TARGET_FILE:qv_plugmod_older>")
