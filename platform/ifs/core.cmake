# acs_ifsmgr: the IFS manager core (hook chain, dispatch, drives, system file numbers).
add_library(acs_ifsmgr STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ifsmgr.cpp)
target_include_directories(acs_ifsmgr PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(acs_ifsmgr PUBLIC acs_vxd)
