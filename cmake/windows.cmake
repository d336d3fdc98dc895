# Third-party libraries of the Windows cross-build (cmake/toolchain-mingw64.cmake): OpenSSL and
# the Brotli decoder from scripts/windows-deps; Boost and nlohmann-json through a folder that
# links their headers alone, so that the host's C library headers never reach the include path.
if(NOT EXISTS "${VARNWICK_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "VARNWICK_WINDOWS_DEPS must name the folder that scripts/windows-deps prints")
endif()
enable_language(RC)

set(OPENSSL_ROOT_DIR ${VARNWICK_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# OpenSSL's sockets, certificate store and random numbers; Asio's pipes take randomness from bcrypt.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  ws2_32 mswsock crypt32 gdi32 bcrypt)
find_package(Threads REQUIRED)

add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${VARNWICK_WINDOWS_DEPS}/headers)
# Boost.Process on the standard library's filesystem rather than the compiled Boost.Filesystem.
target_compile_definitions(Boost::headers INTERFACE BOOST_PROCESS_USE_STD_FS)
add_library(nlohmann_json::nlohmann_json ALIAS Boost::headers)

# Only the decoder: the program decompresses its packaged files, the build's host tool packs them.
add_library(PkgConfig::BROTLI STATIC IMPORTED)
set_target_properties(PkgConfig::BROTLI PROPERTIES
  IMPORTED_LOCATION ${VARNWICK_WINDOWS_DEPS}/lib/libbrotlidec.a
  INTERFACE_INCLUDE_DIRECTORIES ${VARNWICK_WINDOWS_DEPS}/include)
