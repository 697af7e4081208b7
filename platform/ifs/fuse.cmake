# acs_fusefront: the FUSE front end of drive A: (libfuse 3, low-level API) over the IFS manager and
# the file system beneath.
pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
# Its parts: the operations (fuse_front), the names the kernel knows (node_table), the process
# behind a request (caller_cache) and the checks made before the drive is served (startup_checks).
add_library(acs_fusefront STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fuse_front.cpp
  ${CMAKE_CURRENT_LIST_DIR}/caller_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/node_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/kernel_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup_checks.cpp)
target_link_libraries(acs_fusefront PUBLIC acs_backingvol acs_guardview acs_hostlog PkgConfig::FUSE3)
