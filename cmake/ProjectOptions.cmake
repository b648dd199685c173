# One INTERFACE target carries the language standard, the warnings and the
# sanitizer switches; every target of the project links it.
option(TAVREL_BUILD_TESTS "Build the tests" ON)
option(TAVREL_BUILD_BENCH "Build the benchmarks" ON)
option(TAVREL_BUILD_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
option(TAVREL_WERROR "Treat warnings as errors" OFF)
set(TAVREL_SANITIZE "" CACHE STRING "Sanitizers to build with: empty, 'address,undefined' or 'thread'")
# The sanitizer builds run their tests against the ordinary build's gateway
# simulator: it is the tests' peer, not the product, and instrumenting its
# Beast code costs more build time than the rest of the project.
set(TAVREL_GATEWAY_SIM "" CACHE FILEPATH "A gateway simulator built elsewhere, to run the tests against instead of building one")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

# ccache, when it is installed (scripts/install-deps.sh installs it), for
# every compilation: a second run of the test command rebuilds from it.
find_program(TAVREL_CCACHE ccache)
if(TAVREL_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${TAVREL_CCACHE})
endif()

add_library(tavrel_options INTERFACE)
target_compile_features(tavrel_options INTERFACE cxx_std_20)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(tavrel_options INTERFACE -Wall -Wextra -Wpedantic)
if(TAVREL_WERROR)
  target_compile_options(tavrel_options INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # At -O3 GCC 12 reports overlapping copies inside libstdc++'s std::string
  # assignments that cannot overlap (a known false positive of that release).
  target_compile_options(tavrel_options INTERFACE -Wno-restrict)
endif()
if(TAVREL_SANITIZE)
  target_compile_options(tavrel_options INTERFACE -fsanitize=${TAVREL_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(tavrel_options INTERFACE -fsanitize=${TAVREL_SANITIZE})
  if(TAVREL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC warns that ThreadSanitizer does not model atomic_thread_fence,
    # which only Asio's headers use here (every target that includes them).
    target_compile_options(tavrel_options INTERFACE -Wno-tsan)
  endif()
  if(TAVREL_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # With AddressSanitizer's instrumentation GCC 12 reports uninitialized
    # members inside libstdc++'s std::regex and std::function that are not
    # there (the same code builds clean without it).
    target_compile_options(tavrel_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()
if(TAVREL_BUILD_FUZZ)
  # Coverage feedback for libFuzzer in every target; the fuzz targets add
  # -fsanitize=fuzzer at link time for the fuzzer's own main.
  target_compile_options(tavrel_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
