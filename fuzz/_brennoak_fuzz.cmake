# brennoak_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer program. Its libraries and everything
# they link are built with coverage instrumentation and ASan/UBSan. Only the fuzz targets need
# clang; build them by name, e.g. `cmake --build build-fuzz --target fuzz_ticket`.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "The fuzz targets need clang 16 or later (Debian package clang-16 and "
    "libclang-rt-16-dev); configure with CC=clang-16 CXX=clang++-16 -DBRENNOAK_FUZZ=ON")
endif()

set(brennoak_fuzz_compile_options -fsanitize=fuzzer-no-link,address,undefined
  -fno-omit-frame-pointer)
# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002; clang 16 implements
# what it needs (P0848) but still says 201907.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  list(APPEND brennoak_fuzz_compile_options -Wno-macro-redefined -D__cpp_concepts=202002L)
endif()
# Debian's Asio looks for clang's old coroutines only; clang 16 has the standard ones, which
# Asio then takes from <coroutine>.
list(APPEND brennoak_fuzz_compile_options -DASIO_HAS_CO_AWAIT=1)

# Asio finds no coroutine support in clang 16 with libstdc++ 12 by itself; the runtime needs it.
list(APPEND brennoak_fuzz_compile_options -DASIO_HAS_CO_AWAIT=1 -DASIO_HAS_STD_COROUTINE=1)

function(brennoak_fuzz_instrument target)
  get_property(done GLOBAL PROPERTY brennoak_fuzz_instrumented)
  if(target IN_LIST done OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(imported ${target} IMPORTED)
  if(imported)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY brennoak_fuzz_instrumented ${target})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(links ${target} INTERFACE_LINK_LIBRARIES)
  else()
    target_compile_options(${target} PRIVATE ${brennoak_fuzz_compile_options})
    get_target_property(links ${target} LINK_LIBRARIES)
  endif()
  if(links)
    foreach(dep ${links})
      brennoak_fuzz_instrument(${dep})
    endforeach()
  endif()
endfunction()

function(brennoak_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${brennoak_fuzz_compile_options})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  foreach(dep ${ARG_DEPS})
    brennoak_fuzz_instrument(${dep})
  endforeach()
endfunction()
