# The driver's device channel over the host's socket, and drive letters to mount points.
target_sources(acs_win32 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/device.cpp)
