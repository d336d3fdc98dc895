# Cross-build for x86-64 Windows with MinGW-w64 (GCC, posix threads: the win32 thread model has
# no std::thread or std::mutex, and Beast needs them). The compilers are named with their -posix
# suffix so the build does not depend on which variant the system's alternatives point at.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# OpenSSL and the Brotli decoder cross-built by scripts/windows-deps.
set(VARNWICK_WINDOWS_DEPS "$ENV{VARNWICK_WINDOWS_DEPS}" CACHE PATH "Folder printed by scripts/windows-deps")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VARNWICK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 10 and later. A file with Beast, TLS and coroutines has more sections than plain COFF
# holds, so every object is big-obj; at -O0 it overflows even that, hence -O2 for every build type.
#
# Asio picks its internal thread class by whether _POSIX_THREADS is defined when its config is
# read: a file that includes <pthread.h> first (most standard headers do, with posix threads)
# gets posix_thread, one that includes Asio first gets win_thread. Linked together, the
# io_context started its timer thread as one and joined it as the other: the join did nothing,
# and the thread went on writing into the freed io_context (crashes and corrupted adb output
# under load). Every file is told the same.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DBOOST_ASIO_HAS_PTHREADS=1 -Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
# Statically linked: the executable imports system DLLs only and runs from a bare folder.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
