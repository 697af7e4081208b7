# -DACS_DEB_BUILDFLAGS=ON: the programs and the module are compiled and linked as a Debian
# maintainer builds a package, with dpkg-buildflags' flags and every hardening feature it has
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all): -D_FORTIFY_SOURCE=2, the stack protector, -z relro
# and -z now, besides the position-independent executables the compiler makes by default. With
# -fno-ident the objects carry no compiler's .comment; what the C library's start files bring is
# taken out when the package is made (packaging/CMakeLists.txt). Included before any target.
option(ACS_DEB_BUILDFLAGS "Compile and link with dpkg-buildflags' flags and hardening (the Debian package's build)" OFF)
if(ACS_DEB_BUILDFLAGS)
  find_program(ACS_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  foreach(kind CFLAGS CXXFLAGS CPPFLAGS LDFLAGS)
    # From the source folder, so that its -ffile-prefix-map names it as ".".
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${ACS_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${deb_CPPFLAGS} ${deb_CFLAGS} -fno-ident")
  string(APPEND CMAKE_CXX_FLAGS " ${deb_CPPFLAGS} ${deb_CXXFLAGS} -fno-ident")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${deb_LDFLAGS}")
  endforeach()
  message(STATUS "Debian's build flags: ${deb_CPPFLAGS} ${deb_CXXFLAGS} | ${deb_LDFLAGS}")
endif()
