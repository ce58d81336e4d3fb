# Install rules for the product and the CPack setup for the release packages:
# Windows: ondrel-<version>-windows-x64.zip; Linux: ondrel-<version>-linux-x64.tar.gz and
# ondrel_<version>_amd64.deb. scripts/package.sh builds both and collects them in dist/.
#
# Packages are reproducible: every time stamp is SOURCE_DATE_EPOCH, which
# packaging/cpack-project.cmake.in sets from the last commit when the caller has not, and
# packaging/cpack-normalise.cmake rewrites CPack's output with a fixed order and owner.

set(pkg_dir ${CMAKE_CURRENT_LIST_DIR}/../packaging)
cmake_path(NORMAL_PATH pkg_dir)

# Only the product is installed; test programs stay in the build tree.
if(WIN32)
  install(TARGETS ondrel RUNTIME DESTINATION .)
  install(FILES ${pkg_dir}/README-windows.txt DESTINATION . RENAME README.txt)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
  # The program is linked stripped and without a time stamp; stripping again would add one.
  set(CPACK_STRIP_FILES OFF)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  # Explorer's "Extract All" already makes a folder named after the zip.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  include(GNUInstallDirs)
  install(TARGETS ondrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${pkg_dir}/ondrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${pkg_dir}/ondrel.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${pkg_dir}/README-linux.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ondrel
          RENAME README)
  install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ondrel)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME linux-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

set(CPACK_PACKAGE_NAME ondrel)
set(CPACK_PACKAGE_VENDOR "Ondrel Project")
set(CPACK_PACKAGE_CONTACT "Ondrel Project <hello@ondrel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mouse, keyboard, speaker and microphone tester")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ondrel-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_SOURCE_GENERATOR "")
# Directories made while staging get the same modes whatever the umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ondrel Project <hello@ondrel.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above this text.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Ondrel lights every mouse button, wheel step and key as it is pressed, warns of\n"
    "switch chatter, measures a mouse's DPI, plays test tones on the left and right\n"
    "speakers and shows a microphone's level with a short recording. It opens its\n"
    "page in an app window of an installed Chromium-based browser.")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
# The program is linked statically (launcher/CMakeLists.txt), so dpkg-shlibdeps finds nothing to
# depend on; where the toolchain cannot link it so, it reads the C library's version from the
# program's symbols (Boost is header-only, libstdc++ and libgcc are linked in all the same).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "chromium | google-chrome-stable | microsoft-edge-stable | brave-browser")

set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/ondrel-cpack-project.cmake)
configure_file(${pkg_dir}/cpack-project.cmake.in ${CPACK_PROJECT_CONFIG_FILE} @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${pkg_dir}/cpack-normalise.cmake)

include(CPack)
