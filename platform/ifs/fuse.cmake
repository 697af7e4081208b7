# acs_fusefront: the FUSE front end of drive A: (libfuse 3, low-level API) over the IFS manager and
# the file system beneath.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
add_library(acs_fusefront STATIC ${CMAKE_CURRENT_LIST_DIR}/fuse_front.cpp)
target_link_libraries(acs_fusefront PUBLIC acs_backingvol PkgConfig::FUSE3)
