# Build options: tests, benchmarks, fuzzers and sanitizers.
option(VEYRA_BUILD_TESTS "Build unit and end-to-end tests" ON)
option(VEYRA_BUILD_BENCH "Build Google Benchmark programs" OFF)
option(VEYRA_BUILD_FUZZ "Build libFuzzer targets (clang only)" OFF)
option(VEYRA_BUILD_CLIENT "Build the Qt desktop GUI veyra_client" ON)
# The core alone for a router (scripts/router-build): no packet diversion, no libnftables, no systemd.
option(VEYRA_ROUTER_CORE "Build the router core" OFF)
set(VEYRA_SANITIZE "" CACHE STRING "Sanitizers: empty, 'address,undefined' or 'thread'")

add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 at -O2 reports std::string concatenation and small vector inserts inlined from libstdc++ as
  # overlapping or out-of-bounds copies (GCC bugs 105329 and 105651); the reports name no code of ours.
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-Wno-restrict> $<$<NOT:$<CONFIG:Debug>>:-Wno-array-bounds>)
endif()

if(VEYRA_SANITIZE)
  add_compile_options(-fsanitize=${VEYRA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${VEYRA_SANITIZE})
  if(VEYRA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Boost.Asio's internals use atomic_thread_fence, which GCC flags under TSan; the fences are not ours.
    add_compile_options(-Wno-tsan)
  endif()
endif()

if(VEYRA_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "fuzz targets need clang (use the 'fuzz' preset)")
  endif()
  # Every library carries coverage instrumentation; only the fuzz executables link the libFuzzer main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
