# Cross-compiles for Windows x64 with MinGW-w64 (posix thread model, static runtime).
# QF_WIN_PREFIX names the static dependency prefix that ./scripts/windows.sh build-deps makes.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
if(NOT QF_WIN_PREFIX)
  set(QF_WIN_PREFIX "$ENV{QF_WIN_PREFIX}")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QF_WIN_PREFIX)  # try_compile re-reads this file
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QF_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
foreach(k LIBRARY INCLUDE PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_${k} ONLY)
endforeach()
set(ENV{PKG_CONFIG_LIBDIR} "${QF_WIN_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)      # ctest runs the test .exe files under Wine
