# DOS attributes: through the drive's mount point, or a path's own extended attribute.
target_sources(acs_win32 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/attributes.cpp)
