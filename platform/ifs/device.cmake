# acs_devhost: the device host inside acsifs. The control socket with its peer checks and framing
# (device_host), and the devices behind it: driver modules loaded from a module folder
# (device_modules).
add_library(acs_devhost STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/device_host.cpp
)
target_include_directories(acs_devhost PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(acs_devhost PUBLIC acs_common)
find_package(Threads REQUIRED)
target_link_libraries(acs_devhost PUBLIC Threads::Threads)
