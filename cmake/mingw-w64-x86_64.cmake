# Cross-compiles for 64-bit Windows with Debian's mingw-w64, posix thread model
# (std::thread, std::mutex). The static libraries the program links come from the
# sysroot that scripts/windows_deps.sh builds; pass it as QV_WINDOWS_SYSROOT (or in
# the environment of the same name).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QV_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QV_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QV_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")

if(NOT QV_WINDOWS_SYSROOT AND DEFINED ENV{QV_WINDOWS_SYSROOT})
  set(QV_WINDOWS_SYSROOT $ENV{QV_WINDOWS_SYSROOT})
endif()
set(QV_WINDOWS_SYSROOT "${QV_WINDOWS_SYSROOT}" CACHE PATH "Static Windows libraries (scripts/windows_deps.sh)")
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QV_WINDOWS_SYSROOT)

# Libraries come from the sysroot and the compiler's own folder; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH ${QV_WINDOWS_SYSROOT} /usr/${QV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Header-only libraries (Boost, nlohmann-json) are used from the Debian headers.
set(CMAKE_PREFIX_PATH /usr/share/cmake)
set(ENV{PKG_CONFIG_LIBDIR} "${QV_WINDOWS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Nothing to ship beside the program but Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
