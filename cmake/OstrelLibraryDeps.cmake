# Libraries that only libostrel's own sources use (not part of its public headers).

# cpp-httplib for the local server. Debian ships it as a compiled library; its header must be read
# with the same feature macros the library was built with, which pkg-config supplies.
find_package(PkgConfig REQUIRED)
pkg_check_modules(OSTREL_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(ostrel PRIVATE PkgConfig::OSTREL_HTTPLIB)
