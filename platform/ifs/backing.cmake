# acs_backingfs: the FAT-like file system beneath drive A:, kept in a backing folder, its DOS
# attribute text, its byte-range lock table, and the IFS error codes with their errno translation.
add_library(acs_backingfs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/backing_fs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dos_attrib.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ifs_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock_table.cpp)
target_include_directories(acs_backingfs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
find_package(Threads REQUIRED)
target_link_libraries(acs_backingfs PUBLIC acs_common acs_posix acs_text Threads::Threads)

# acs_backingvol: that file system under the IFS manager (its functions, handles and system file
# numbers).
add_library(acs_backingvol STATIC ${CMAKE_CURRENT_LIST_DIR}/backing_volume.cpp)
target_link_libraries(acs_backingvol PUBLIC acs_backingfs acs_ifsmgr acs_vxd)
