# Debian packages with CPack: `cpack -G DEB` in the build folder (or the
# `package` target) writes vestrel-cli_VERSION_ARCH.deb (the headless command,
# no Qt) and, with the window built, vestrel_VERSION_ARCH.deb (the window,
# which depends on vestrel-cli for the shared program folder and database).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vestrel)
set(CPACK_PACKAGE_VENDOR "Vestrel developers")
set(CPACK_PACKAGE_CONTACT "Vestrel developers <support@vestrel.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with the prefix /usr into a staging DESTDIR, so that paths written
# into installed files (the service's ExecStart) are the package's.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(VESTREL_BUILD_APP)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://vestrel.example.org/)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SOURCE vestrel)
# Library dependencies come from the executables (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(description_common
"Vestrel walks a web site's folder tree, reads the text of every file whose
path matches the file-type masks and searches it for case-insensitive
wildcard signatures from an encrypted signature database, then lists every
suspected file.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME vestrel-cli)
set(CPACK_DEBIAN_CLI_DESCRIPTION
"webshell scanner for web site files (command line)
${description_common}
.
This package holds the headless command vestrel-cli, the shipped signature
database, systemd units for scheduled scans and bash completion. It does not
need Qt or a display.")

# postinst, prerm and postrm (packaging/CMakeLists.txt), with the modes
# dpkg and lintian expect.
set(CPACK_DEBIAN_CLI_PACKAGE_CONTROL_EXTRA "${VESTREL_MAINTAINER_SCRIPTS}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME vestrel)
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "vestrel-cli (= ${PROJECT_VERSION})")
# The window's Chinese texts need a CJK font.
set(CPACK_DEBIAN_WINDOW_PACKAGE_RECOMMENDS fonts-noto-cjk)
set(CPACK_DEBIAN_WINDOW_DESCRIPTION
"webshell scanner for web site files (desktop window)
${description_common}
.
This package holds the Qt desktop window vestrel, with its menu entry, icons
and AppStream metadata. The window has a Simplified Chinese user interface.")

include(CPack)
