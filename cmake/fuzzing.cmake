# VARNWICK_FUZZ builds the libFuzzer targets of tests/fuzz. libFuzzer comes with clang, so the
# whole build must use it (CMAKE_CXX_COMPILER=clang++). Every target gets the fuzzer's coverage
# instrumentation, and AddressSanitizer with UndefinedBehaviorSanitizer unless VARNWICK_SANITIZE
# names others, so that the fuzzers see into the libraries they drive.
option(VARNWICK_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(VARNWICK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VARNWICK_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT VARNWICK_SANITIZE)
    set(VARNWICK_SANITIZE "address,undefined" CACHE STRING "" FORCE)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
