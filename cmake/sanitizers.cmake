# The checked builds. CPP_SDK_SANITIZE instruments every target with
# AddressSanitizer and UndefinedBehaviorSanitizer; any report ends the process
# (-fno-sanitize-recover), so a test that triggers one fails. CPP_SDK_FUZZ adds
# libFuzzer's coverage instrumentation to the same code and builds the fuzz
# targets of tests/fuzz; it needs clang and implies CPP_SDK_SANITIZE.
# libtorch, protobuf and libsodium are not instrumented: what the sanitizers
# must not report about them is set in cmake/sanitizer_options.cpp, which is
# compiled into every executable (see add_sanitizer_options below).
option(CPP_SDK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(CPP_SDK_FUZZ "Build the libFuzzer targets (clang; implies CPP_SDK_SANITIZE)" OFF)

if(CPP_SDK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CPP_SDK_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  set(CPP_SDK_SANITIZE ON CACHE BOOL "Build with AddressSanitizer and UndefinedBehaviorSanitizer" FORCE)
endif()

if(CPP_SDK_SANITIZE)
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_compile_options(${sanitizer_flags})
  add_link_options(${sanitizer_flags})
  # Line numbers in reports without the cost of full debug information.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
endif()

if(CPP_SDK_FUZZ)
  # Libraries and tests carry the coverage hooks; only the fuzz targets link
  # libFuzzer's driver (-fsanitize=fuzzer), the tests keep their own main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Adds the sanitizer defaults to every executable defined under `dir`, so that a
# test binary run by hand, by ctest or by gtest's discovery behaves the same.
function(add_sanitizer_options dir)
  if(NOT CPP_SDK_SANITIZE)
    return()
  endif()
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cmake/sanitizer_options.cpp")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    add_sanitizer_options("${subdir}")
  endforeach()
endfunction()
