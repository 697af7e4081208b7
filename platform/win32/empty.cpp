// Placeholder unit of acs_win32 while no fragment adds sources.
