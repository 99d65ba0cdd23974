# brennoak_library(NAME SOURCES ... DEPS ...)
# One module, one folder, one target. Headers are included from the repository root
# ("core/ticket/ticket.h").
function(brennoak_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A hung test fails once it has run the default time (scripts/test gives it to ctest); a test
# that takes minutes under the sanitizers on two cores is named SLOW where it is defined and
# gets this time of its own.
set(BRENNOAK_SLOW_TEST_TIMEOUT 900 CACHE STRING "Seconds a test named slow may run")

# brennoak_test(NAME SOURCES ... DEPS ... [LABELS ...] [SLOW Suite.Test ...] [ALONE Suite.Test ...])
# A GoogleTest program; every TEST shows in ctest on its own, and GTEST_SKIP shows as skipped.
# A test named ALONE runs while no other test does: it brings a crowd of hundreds of connections
# into one process and holds its honest readers to a deadline, which tests beside it on two cores
# would starve.
# With BRENNOAK_TEST_GROUPS the tests of one layer (platform, blobs, core, app ...) are built
# into one program instead (brennoak_test_groups() makes them): most of what a test unit
# costs to compile is the library code every test instantiates again, which a unit of several
# tests makes once.
function(brennoak_test name)
  if(NOT BRENNOAK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;SLOW;ALONE" ${ARGN})
  if(BRENNOAK_TEST_GROUPS)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    # Test files of one layer share units, so a file whose helpers have the names of another
    # file's helpers keeps them in a namespace named after itself.
    string(REGEX MATCH "^[^/]+" layer "${rel}")
    string(REPLACE "tests" "support" layer "${layer}")
    set(group ${layer}_tests)
    set(sources)
    foreach(source ${ARG_SOURCES})
      get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND sources ${source})
    endforeach()
    get_property(groups GLOBAL PROPERTY BRENNOAK_TEST_GROUP_NAMES)
    if(NOT group IN_LIST groups)
      set_property(GLOBAL APPEND PROPERTY BRENNOAK_TEST_GROUP_NAMES ${group})
    endif()
    set_property(GLOBAL APPEND PROPERTY BRENNOAK_TEST_GROUP_${group}_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY BRENNOAK_TEST_GROUP_${group}_DEPS ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY BRENNOAK_TEST_GROUP_${group}_LABELS ${ARG_LABELS})
    set_property(GLOBAL APPEND PROPERTY BRENNOAK_TEST_GROUP_${group}_SLOW ${ARG_SLOW})
    set_property(GLOBAL APPEND PROPERTY BRENNOAK_TEST_GROUP_${group}_ALONE ${ARG_ALONE})
    set_property(GLOBAL PROPERTY BRENNOAK_TEST_PROGRAM_OF_${name} ${group})
    return()
  endif()
  brennoak_test_program(${name} SOURCES ${ARG_SOURCES} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS}
    SLOW ${ARG_SLOW} ALONE ${ARG_ALONE})
endfunction()

# brennoak_test_needs(NAME TARGET ...): the tests of NAME run the programs TARGET.
function(brennoak_test_needs name)
  if(NOT BRENNOAK_TESTS)
    return()
  endif()
  if(BRENNOAK_TEST_GROUPS)
    get_property(group GLOBAL PROPERTY BRENNOAK_TEST_PROGRAM_OF_${name})
    set_property(GLOBAL APPEND PROPERTY BRENNOAK_TEST_GROUP_${group}_NEEDS ${ARGN})
  else()
    add_dependencies(${name} ${ARGN})
  endif()
endfunction()

# brennoak_test_groups(): makes the grouped test programs, once every folder has named its tests.
function(brennoak_test_groups)
  if(NOT BRENNOAK_TESTS OR NOT BRENNOAK_TEST_GROUPS)
    return()
  endif()
  get_property(groups GLOBAL PROPERTY BRENNOAK_TEST_GROUP_NAMES)
  foreach(group ${groups})
    foreach(what SOURCES DEPS LABELS SLOW ALONE NEEDS)
      get_property(${what} GLOBAL PROPERTY BRENNOAK_TEST_GROUP_${group}_${what})
      list(REMOVE_DUPLICATES ${what})
    endforeach()
    brennoak_test_program(${group} SOURCES ${SOURCES} DEPS ${DEPS} LABELS ${LABELS} SLOW ${SLOW}
      ALONE ${ALONE})
    # A unit of a few tests keeps most of the gain and stays within a small machine's memory.
    set_target_properties(${group} PROPERTIES UNITY_BUILD_BATCH_SIZE ${BRENNOAK_TEST_GROUP_BATCH})
    # The programs the tests run are needed when the tests are linked, not before: as a target
    # dependency they would hold every unit of the group until they are built, near the end.
    foreach(needed ${NEEDS})
      set_property(TARGET ${group} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${needed}>)
    endforeach()
  endforeach()
endfunction()

function(brennoak_test_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;SLOW;ALONE" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} brennoak_test_support brennoak_test_main GTest::gmock GTest::gtest)
  set(props SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES ${props})
  # The discovered tests' properties are split at every ';', so a list-valued ENVIRONMENT
  # cannot go through PROPERTIES. A ctest include file read after the discovery's own one sets
  # it on every test the discovery found.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${env_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT\n"
    "    \"BRENNOAK_BIN_DIR=${CMAKE_BINARY_DIR}/bin;BRENNOAK_SOURCE_DIR=${PROJECT_SOURCE_DIR}\")\n"
    "endif()\n")
  foreach(slow ${ARG_SLOW})
    file(APPEND ${env_file}
      "list(FIND ${name}_TESTS \"${slow}\" at)\n"
      "if(at GREATER -1)\n"
      "  set_tests_properties(\"${slow}\" PROPERTIES TIMEOUT ${BRENNOAK_SLOW_TEST_TIMEOUT})\n"
      "else()\n"
      "  message(WARNING \"${name} has no test ${slow} to give the slow tests' time\")\n"
      "endif()\n")
  endforeach()
  foreach(alone ${ARG_ALONE})
    file(APPEND ${env_file}
      "list(FIND ${name}_TESTS \"${alone}\" at)\n"
      "if(at GREATER -1)\n"
      "  set_tests_properties(\"${alone}\" PROPERTIES RUN_SERIAL TRUE)\n"
      "else()\n"
      "  message(WARNING \"${name} has no test ${alone} to run alone\")\n"
      "endif()\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# brennoak_shell_test(NAME SCRIPT [SLOW] [ARGS ...])
# A shell-level test driving build/bin programs; exit 77 means skipped (reason on stdout).
function(brennoak_shell_test name script)
  if(NOT BRENNOAK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "SLOW" "" "ARGS" ${ARGN})
  add_test(NAME ${name} COMMAND bash ${script} ${ARG_ARGS})
  if(ARG_SLOW)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${BRENNOAK_SLOW_TEST_TIMEOUT})
  endif()
  # Shell tests are the longest: a high cost starts them first, so none is left running alone at
  # the end of a run on a fresh clone (which has no measured costs yet).
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 COST 1000
    ENVIRONMENT "BRENNOAK_BIN_DIR=${CMAKE_BINARY_DIR}/bin;BRENNOAK_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# brennoak_bench(NAME SOURCES ... DEPS ...)
function(brennoak_bench name)
  if(NOT BRENNOAK_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  brennoak_link_allocator(${name})
endfunction()

# brennoak_link_allocator(TARGET)
# The program allocates through the block cache (platform/alloc), as the shipped programs do.
function(brennoak_link_allocator target)
  target_link_libraries(${target} PRIVATE brennoak_alloc_new)
endfunction()

# brennoak_subdirs(): adds every direct sub-folder that has a CMakeLists.txt, so a new module
# folder needs no edit of its parent.
function(brennoak_subdirs)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# brennoak_keep_symbols_inside(TARGET)
# A program that loads the web engine exports none of its C++ symbols. The engine ships its own
# copies of some library templates (the shared pointer's release among them) and, were the
# program to export its copies, would call those instead: in a sanitizer build they carry the
# vptr check, which cannot read the engine's objects (built without type information).
function(brennoak_keep_symbols_inside target)
  set(map ${PROJECT_SOURCE_DIR}/cmake/program_symbols.map)
  target_link_options(${target} PRIVATE "LINKER:--version-script=${map}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
endfunction()
