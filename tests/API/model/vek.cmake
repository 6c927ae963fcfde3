# The archive tests build and read compressed entries with zlib directly.
target_link_libraries(test_vek PRIVATE ZLIB::ZLIB)
