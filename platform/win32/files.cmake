# Deleting and replacing whole files, folder listings, the module path and the current folder.
target_sources(acs_win32 PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/files.cpp)
target_link_libraries(acs_win32 PUBLIC acs_rtl)
