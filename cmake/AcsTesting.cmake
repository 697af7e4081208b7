# Helpers for registering tests.
#
#   acs_add_gtest(NAME name SOURCES ... [LIBS ...] [PROGRAMS ...] LABELS unit|integration|gui [TSAN]
#                 [SERIAL])
#     builds a GoogleTest program and registers each of its tests with CTest under the labels.
#     TSAN marks a program that the ThreadSanitizer stage of the test command builds and runs.
#     SERIAL runs each of its tests while no other test runs (for tests that change something of
#     the whole machine that other tests would feel, such as the kernel's caches).
#     Tests labelled gui run on Qt's offscreen platform, so they need no display; tests labelled
#     integration run in the C locale. PROGRAMS are the targets the tests run (acs_test_programs).
#   acs_test_programs(target program...)
#     builds each program before target and tells target's sources where it was built: a macro
#     named after the program, upper case with '-' as '_' (acsifs-removable: ACSIFS_REMOVABLE), is
#     its file's path; for a module (the driver) NAME_FOLDER is also the folder it lies in. An entry
#     MACRO=program names the macro itself.
#   acs_add_fuzzer(NAME name SOURCES ... [LIBS ...] [RUNS n] [CORPUS folder])
#     builds a libFuzzer target (only with ACS_FUZZ) and registers a short bounded run, label fuzz.
#     With CORPUS the run starts from that seed folder, which it only reads: what the run finds goes
#     to the build folder's corpus/.
#   acs_add_road_test(NAME name SOURCES ... PROGRAM target)
#     an integration test that drives acsdesk (the program `target`, built with a person at its
#     keyboard) on a real drive: acsifs with the guard driver's module (the guarded drive of
#     tests/support) and a data folder made by acsinit. It links the road and mount fixtures and
#     knows where each program was built.

find_package(GTest REQUIRED)
include(GoogleTest)

include_guard(GLOBAL)

add_custom_target(acs_tsan_tests)
add_custom_target(acs_fuzz_tests)

function(acs_test_programs target)
  foreach(entry ${ARGN})
    if(entry MATCHES "^([A-Z0-9_]+)=(.+)$")
      set(macro ${CMAKE_MATCH_1})
      set(program ${CMAKE_MATCH_2})
    else()
      set(program ${entry})
      string(TOUPPER ${program} macro)
      string(REPLACE "-" "_" macro ${macro})
    endif()
    if(NOT TARGET ${program})
      message(FATAL_ERROR "acs_test_programs(${target}): no target ${program}")
    endif()
    target_compile_definitions(${target} PRIVATE "${macro}=\"$<TARGET_FILE:${program}>\"")
    get_target_property(kind ${program} TYPE)
    if(kind STREQUAL "MODULE_LIBRARY")
      target_compile_definitions(${target} PRIVATE "${macro}_FOLDER=\"$<TARGET_FILE_DIR:${program}>\"")
    endif()
    add_dependencies(${target} ${program})
  endforeach()
endfunction()

function(acs_add_gtest)
  cmake_parse_arguments(T "TSAN;SERIAL" "NAME" "SOURCES;LIBS;LABELS;PROGRAMS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  acs_test_programs(${T_NAME} ${T_PROGRAMS})
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
    add_dependencies(acs_tsan_tests ${T_NAME})
  endif()
  set(environment "")
  if("gui" IN_LIST labels)
    set(environment ENVIRONMENT QT_QPA_PLATFORM=offscreen)
  endif()
  # Integration tests run the system's own tools (cat, ls, dd) and compare what they print: in the C
  # locale those texts are the same English ones on every machine.
  if("integration" IN_LIST labels)
    set(environment ENVIRONMENT LC_ALL=C)
  endif()
  set(serial "")
  if(T_SERIAL)
    set(serial RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${labels}" ${environment} ${serial}
    DISCOVERY_TIMEOUT 60)
  # A list of labels loses its separators on its way through gtest_discover_tests (the tests got
  # only the first one, so `ctest -L tsan` found nothing); CTest runs this script after the
  # discovered tests are defined and gives them the whole list.
  list(LENGTH labels label_count)
  if(label_count GREATER 1)
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
    file(WRITE ${label_script}
      "if(DEFINED ${T_NAME}_TESTS)\n"
      "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endif()
endfunction()

function(acs_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;RUNS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT ACS_FUZZ)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set(corpus "")
  if(F_CORPUS)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/corpus)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus ${F_CORPUS})
  endif()
  add_test(NAME ${F_NAME}
    COMMAND ${F_NAME} -runs=${F_RUNS} -max_total_time=30 -rss_limit_mb=2048 ${corpus}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 120)
  add_dependencies(acs_fuzz_tests ${F_NAME})
endfunction()

function(acs_add_road_test)
  cmake_parse_arguments(R "" "NAME;PROGRAM" "SOURCES" ${ARGN})
  acs_add_gtest(NAME ${R_NAME}
    SOURCES ${R_SOURCES}
      ${CMAKE_SOURCE_DIR}/tests/integration/desk/road_fixture.cpp
      ${CMAKE_SOURCE_DIR}/tests/integration/host/mount_fixture.cpp
    LIBS acsdesk_core acs_guarded_drive acs_fusefront
    PROGRAMS acsentry acsinit DESK_PROGRAM=${R_PROGRAM}
    LABELS integration)
  target_include_directories(${R_NAME} PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/integration/desk ${CMAKE_SOURCE_DIR}/tests/integration/host)
endfunction()
