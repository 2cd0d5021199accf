# The Debian package of the application (cpack -G DEB in a build folder of the default preset):
# the executable, its manual page, desktop entry, icons and AppStream metadata, with the
# libraries' packages found by dpkg-shlibdeps plus what the program needs at run time and cannot
# be linked against.
include(GNUInstallDirs)
set(HALVO_PACKAGE_MAINTAINER "Halvo developers <developers@halvo.example>" CACHE STRING "Maintainer field of the Debian package")

install(FILES ${PROJECT_SOURCE_DIR}/desktop/data/com.halvolab.Halvo.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/tools/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(halvo_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${halvo_changelog}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/tools/packaging/changelog > ${halvo_changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/packaging/changelog
  VERBATIM)
add_custom_target(halvo_changelog ALL DEPENDS ${halvo_changelog})
install(FILES ${halvo_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${HALVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "heart-rate monitor with HRV, stress score and stream overlays")
# CPack puts the summary on the first line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Halvo connects to a Bluetooth LE heart-rate sensor, keeps the link alive
 through drop-outs, derives heart-rate variability and a stress score,
 records sessions with crash recovery (CSV or JSON) and publishes the live
 state to stream overlays through a local server on 127.0.0.1:9876.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The demo video plays through GStreamer; Bluetooth needs a running BlueZ.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bluez")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
