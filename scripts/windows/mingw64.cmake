# CMake toolchain for the 64-bit Windows build: Debian's MinGW-w64 (posix thread model),
# programs run under Wine. Used for the C dependencies (scripts/windows/deps.sh) and for the
# suite itself (scripts/windows/build.sh).
#
#   NORVOC_WINDOWS_DEPS  folder the dependencies are installed into (cache variable, or the
#                        environment variable of the same name); holds lib/, include/ and
#                        linux-headers/ (the header-only libraries of the Linux -dev packages)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORVOC_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model: with the win32 one std::mutex, std::condition_variable,
# std::shared_mutex and std::future don't exist.
set(CMAKE_C_COMPILER ${NORVOC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVOC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVOC_MINGW_TRIPLE}-windres)
set(CMAKE_AR /usr/bin/${NORVOC_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${NORVOC_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT NORVOC_WINDOWS_DEPS AND DEFINED ENV{NORVOC_WINDOWS_DEPS})
  set(NORVOC_WINDOWS_DEPS "$ENV{NORVOC_WINDOWS_DEPS}")
endif()
set(NORVOC_WINDOWS_DEPS "${NORVOC_WINDOWS_DEPS}" CACHE PATH "Windows dependency prefix")
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVOC_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${NORVOC_MINGW_TRIPLE} ${NORVOC_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the Windows .pc files.
set(ENV{PKG_CONFIG_LIBDIR} "${NORVOC_WINDOWS_DEPS}/lib/pkgconfig:/usr/${NORVOC_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Everything linked in: the C and C++ runtimes and winpthreads too. (A program that misses a
# DLL under Wine ends with code 53 and no word.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (wine64 installs no command on the PATH).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
