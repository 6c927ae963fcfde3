# The manager program's allocator settings, built into their test (the
# settings run before main there too).
target_sources(test_allocator PRIVATE ${CMAKE_SOURCE_DIR}/src/Linux/manager/allocator.cpp)
target_include_directories(test_allocator PRIVATE ${CMAKE_SOURCE_DIR}/src/Linux/manager)
