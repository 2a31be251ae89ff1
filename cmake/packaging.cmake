# What users install. Windows: an NSIS installer made by Debian's makensis
# (target windows_installer). Linux: a Debian package made by CPack (cpack -G DEB in
# the build folder) with the program, its icon beside it, a desktop entry and the
# library packages it needs, found by dpkg-shlibdeps.
if(NOT TARGET quorvel_updater)
  return()
endif()

if(WIN32)
  find_program(QV_MAKENSIS makensis REQUIRED)
  set(QV_ICON_FILE ${CMAKE_SOURCE_DIR}/icon/qvu.ico)
  set(QV_PROGRAM_FILE $<TARGET_FILE:quorvel_updater>)
  # The command line goes into the installer beside the window program.
  set(QV_CLI_FILE $<TARGET_FILE:quorvel_cli>)
  set(QV_INSTALLER_FILE ${CMAKE_BINARY_DIR}/Quorvel_Updater-${PROJECT_VERSION}-setup.exe)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/quorvel_updater.nsi.in
                 ${CMAKE_BINARY_DIR}/quorvel_updater.nsi.configured @ONLY)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/quorvel_updater.nsi INPUT ${CMAKE_BINARY_DIR}/quorvel_updater.nsi.configured)
  add_custom_command(OUTPUT ${QV_INSTALLER_FILE}
    COMMAND ${QV_MAKENSIS} -V2 -NOCD ${CMAKE_BINARY_DIR}/quorvel_updater.nsi
    DEPENDS quorvel_updater quorvel_cli ${CMAKE_BINARY_DIR}/quorvel_updater.nsi ${QV_ICON_FILE}
    COMMENT "Making the Windows installer")
  add_custom_target(windows_installer ALL DEPENDS ${QV_INSTALLER_FILE})
  return()
endif()

# Packaging installs what scripts/build_windows.sh has just built; it does not build
# the whole tree (tests, benchmarks) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)
set(QV_LIBEXEC lib/quorvel-updater)
install(TARGETS quorvel_updater RUNTIME DESTINATION ${QV_LIBEXEC})
install(FILES ${CMAKE_SOURCE_DIR}/icon/qvu.ico DESTINATION ${QV_LIBEXEC}/icon)
# The command on the PATH is a link to the program beside its icon folder.
install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin)
              file(CREATE_LINK ../${QV_LIBEXEC}/quorvel_updater
                   \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/quorvel-updater SYMBOLIC)")
# The command line, on the PATH as it is (it needs no resource folder).
install(TARGETS quorvel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/quorvel-updater.desktop DESTINATION share/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/quorvel-updater-48.png
        DESTINATION share/icons/hicolor/48x48/apps RENAME quorvel-updater.png)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/linux/quorvel-updater-256.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME quorvel-updater.png)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel-updater)
set(CPACK_PACKAGE_VENDOR Quorvel)
set(CPACK_PACKAGE_CONTACT "${QV_ABOUT_DEVELOPER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps the firmware of Quorvel room-booking panels up to date")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window icon and the GTK theme come with these, not through a linked library.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "adwaita-icon-theme")
set(CPACK_STRIP_FILES ON)
include(CPack)
