# The manager program's allocator settings and the heap trimmer, built into their test (the
# settings run before main there too). The sanitizers bring an allocator of
# their own, under which the layer does nothing: this one test program is
# built without them, over the test framework alone, so sanitizer builds
# test the layer too.
target_sources(test_allocator PRIVATE ${CMAKE_SOURCE_DIR}/src/Linux/manager/allocator.cpp
  ${CMAKE_SOURCE_DIR}/common/src/sysio/g_heaptrim.cpp)
target_include_directories(test_allocator PRIVATE ${CMAKE_SOURCE_DIR}/src/Linux/manager
  ${CMAKE_SOURCE_DIR}/common/src/sysio)
foreach(property COMPILE_OPTIONS LINK_OPTIONS)
  get_target_property(options test_allocator ${property})
  if(options)
    list(FILTER options EXCLUDE REGEX "^-fsanitize|^-fno-sanitize")
    set_property(TARGET test_allocator PROPERTY ${property} ${options})
  endif()
endforeach()
set_property(TARGET test_allocator PROPERTY LINK_LIBRARIES GTest::gtest_main Threads::Threads)
# Nor does it take the tests' precompiled header, made with those options.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/allocator_test.cpp
  ${CMAKE_SOURCE_DIR}/src/Linux/manager/allocator.cpp
  ${CMAKE_SOURCE_DIR}/common/src/sysio/g_heaptrim.cpp PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
