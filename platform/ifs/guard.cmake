# acs_guardview: what the host knows of the guard driver's state, followed from the control codes
# the driver accepted (fed by the device host), and the decision of a lookup by it (read by the
# FUSE front end).
add_library(acs_guardview STATIC ${CMAKE_CURRENT_LIST_DIR}/guard_view.cpp)
target_include_directories(acs_guardview PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(acs_guardview PUBLIC acs_common)
