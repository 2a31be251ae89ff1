# The Windows build (cmake/mingw-w64-x86_64.cmake): every library is static and comes
# from the sysroot of scripts/windows_deps.sh, except the header-only ones, which are
# Debian's own. Their folders are offered through a folder of links of their own, as
# /usr/include itself holds Linux system headers that must not stand in for Windows ones.
if(NOT QV_WINDOWS_SYSROOT OR NOT EXISTS "${QV_WINDOWS_SYSROOT}/.complete")
  message(FATAL_ERROR "QV_WINDOWS_SYSROOT must name a complete sysroot (scripts/windows_deps.sh)")
endif()

set(QV_DEBIAN_HEADERS ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${QV_DEBIAN_HEADERS})
foreach(dir boost nlohmann)
  if(NOT EXISTS ${QV_DEBIAN_HEADERS}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${QV_DEBIAN_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(qv_debian_headers INTERFACE)
target_include_directories(qv_debian_headers SYSTEM INTERFACE ${QV_DEBIAN_HEADERS})
add_library(Boost::headers ALIAS qv_debian_headers)
add_library(nlohmann_json::nlohmann_json ALIAS qv_debian_headers)

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${QV_WINDOWS_SYSROOT})
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# OpenSSL's static library uses the Windows sockets and certificate store.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

# libssh's exported target describes its shared build: the static one needs its
# define and the libraries it was built with.
find_package(libssh REQUIRED CONFIG)
set_property(TARGET ssh APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS LIBSSH_STATIC=1)
set_property(TARGET ssh APPEND PROPERTY INTERFACE_LINK_LIBRARIES OpenSSL::Crypto ZLIB::ZLIB ws2_32 iphlpapi)

# wxMSW's configuration script, found where its build installed it, not on the PATH.
file(GLOB QV_WX_CONFIG ${QV_WINDOWS_SYSROOT}/lib/wx/config/${QV_MINGW_TRIPLET}-msw-unicode-static-3.2*)
if(QV_WX_CONFIG)
  list(GET QV_WX_CONFIG 0 QV_WX_CONFIG)
  set(wxWidgets_CONFIG_EXECUTABLE ${QV_WX_CONFIG} CACHE FILEPATH "wx-config of the Windows wxWidgets" FORCE)
endif()

# The program and its suites run without any DLL beside them.
add_link_options(-static)

# The suites are Windows programs: CTest runs them under Wine (tests/windows).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/windows/wine_run.sh)
# No benchmark library is built for Windows.
set(QV_BUILD_BENCH OFF CACHE BOOL "" FORCE)
