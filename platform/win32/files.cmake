# Deleting and replacing whole files.
target_sources(acs_win32 PRIVATE files.cpp)
target_link_libraries(acs_win32 PUBLIC acs_rtl)
