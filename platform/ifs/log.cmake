# acs_hostlog: the host's one logging function (syslog, and standard error in the foreground).
add_library(acs_hostlog STATIC ${CMAKE_CURRENT_LIST_DIR}/host_log.cpp)
target_include_directories(acs_hostlog PUBLIC ${CMAKE_SOURCE_DIR})
