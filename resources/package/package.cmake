# `cpack -G DEB` in the build directory makes the Debian package: the agent and its desktop plugin,
# its desktop entry and icon, a copyright file and a changelog; dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)
set(QF_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/resources/package)
set(QF_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quillforge-local-agent)

install(TARGETS quillforge-local-agent RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The executable loads its desktop plugin from ../lib/quillforge-local-agent/.
install(TARGETS quillforge-local-agent-desktop LIBRARY DESTINATION lib/quillforge-local-agent)
install(FILES ${PROJECT_SOURCE_DIR}/resources/quillforge-local-agent.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/quillforge-local-agent.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/hicolor/${size}x${size}/apps/quillforge-local-agent.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${QF_PACKAGE_DIR}/copyright DESTINATION ${QF_DOC_DIR})
# Debian wants the changelog compressed, reproducibly (no name, no time stamp).
set(QF_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${QF_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
  COMMAND gzip -9nc ${QF_PACKAGE_DIR}/changelog > ${QF_CHANGELOG_GZ}
  DEPENDS ${QF_PACKAGE_DIR}/changelog)
add_custom_target(package_changelog ALL DEPENDS ${QF_CHANGELOG_GZ})
install(FILES ${QF_CHANGELOG_GZ} DESTINATION ${QF_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillforge-local-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quillforge)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quillforge local capability agent")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillforge maintainers <agent@quillforge.io>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://app.quillforge.io)
# The synopsis is the summary above; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A per-user background program that lends the Quillforge web application the
network reach and the safe storage of the user's own computer. It listens on
127.0.0.1 only, admits exact allowed web origins, pairs with a page through a
short-lived code shown in its window or terminal, and then carries out HTTP,
DNS, TCP, TLS, WHOIS and ASN lookups and an encrypted per-site vault for that
page.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The window needs Qt's X11 platform plugin, which the program loads at run time.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
include(CPack)
