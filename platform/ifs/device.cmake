# The device host inside acsifs:
#   acs_devhost     the control socket with its peer checks, framing and input checks (device_host)
#   acs_devmodules  the devices behind it: driver modules loaded from a module folder
#                   (device_modules), and both together as acsifs runs them (device_service).
#                   A program using it hosts modules: acs_vxd_host(<program>).
find_package(Threads REQUIRED)
add_library(acs_devhost STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/device_host.cpp
)
target_include_directories(acs_devhost PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(acs_devhost PUBLIC acs_common acs_posix acs_text acs_hostlog Threads::Threads)

add_library(acs_devmodules STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/device_modules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/device_service.cpp
)
target_link_libraries(acs_devmodules PUBLIC acs_devhost acs_guardview acs_vxd_headers ${CMAKE_DL_LIBS})
