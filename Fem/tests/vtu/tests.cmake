# The decoder of the VTU tests inflates the compressed arrays with zlib itself.
target_link_libraries(fem_vtu_tests PRIVATE ZLIB::ZLIB)
