# VARNWICK_SANITIZE: a comma-separated list of sanitizers built into every target, for example
# "address,undefined" or "thread". Sanitizer builds are optimised lightly (-O1) so that the
# reports point at real lines while the suite still runs at a useful speed, and carry line
# tables only (-g1): reports still name function, file and line, and these builds, the longest
# part of the whole test run, compile about a fifth faster than with full debug information.
set(VARNWICK_SANITIZE "" CACHE STRING "Sanitizers for every target, e.g. address,undefined or thread")

if(VARNWICK_SANITIZE)
  if(VARNWICK_SANITIZE MATCHES "thread" AND VARNWICK_SANITIZE MATCHES "address")
    message(FATAL_ERROR "VARNWICK_SANITIZE: thread cannot be combined with address")
  endif()
  set(sanitize_flags -fsanitize=${VARNWICK_SANITIZE} -fno-omit-frame-pointer)
  if(VARNWICK_SANITIZE MATCHES "undefined")
    # A finding must fail the test that hit it, not scroll past in its output.
    list(APPEND sanitize_flags -fno-sanitize-recover=all)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      # clang 14 cannot emit the function-type check's prefix data for coroutines that also carry
      # the fuzzer's coverage counters ("Cannot represent a difference across sections").
      list(APPEND sanitize_flags -fno-sanitize=function)
    endif()
  endif()
  add_compile_options(${sanitize_flags} -O1 -g1)
  add_link_options(${sanitize_flags})
  message(STATUS "Sanitizers: ${VARNWICK_SANITIZE}")
endif()
