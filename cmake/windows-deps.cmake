# The libraries of the Windows build: the static prefix that `scripts/windows.sh build-deps` makes
# (QF_WIN_PREFIX, passed to the toolchain file). Debian's CMake packages of the header-only
# libraries would put /usr/include on the MinGW include path, so their headers are reached through
# the prefix's links and described by targets of our own.
if(NOT QF_WIN_PREFIX OR NOT EXISTS "${QF_WIN_PREFIX}/include/boost/version.hpp")
  message(FATAL_ERROR "QF_WIN_PREFIX must name the dependency prefix of scripts/windows.sh build-deps")
endif()

set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(OpenSSL::Crypto INTERFACE ws2_32 crypt32)
find_package(Boost 1.81 REQUIRED MODULE)
# Asio on Windows: Winsock and its extensions (AcceptEx).
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${QF_WIN_PREFIX}/include)
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE ${QF_WIN_PREFIX}/include)

find_package(PkgConfig REQUIRED)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
target_link_libraries(PkgConfig::CARES INTERFACE ws2_32 advapi32 iphlpapi)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
target_compile_definitions(PkgConfig::NGHTTP2 INTERFACE NGHTTP2_STATICLIB)

add_library(PkgConfig::ARGON2 STATIC IMPORTED)
set_target_properties(PkgConfig::ARGON2 PROPERTIES IMPORTED_LOCATION ${QF_WIN_PREFIX}/lib/libargon2.a
  INTERFACE_INCLUDE_DIRECTORIES ${QF_WIN_PREFIX}/include)

find_package(GTest REQUIRED)

add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00)
# One Beast/Asio coroutine unit holds more sections than plain COFF allows.
add_compile_options(-Wa,-mbig-obj)
# GCC 12 with static libstdc++ defines std::type_info::operator== twice at -O0.
add_link_options(-Wl,--allow-multiple-definition)
