# The zip tests check compressed buffers against zlib directly.
target_link_libraries(test_zip PRIVATE ZLIB::ZLIB)
