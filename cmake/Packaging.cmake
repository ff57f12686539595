# The Debian package: `cpack -G DEB` in the build folder makes qelvaro_VERSION_ARCH.deb from the
# install rules (components program, labsim, desktop, man). The files beside the programs live in
# dist/debian/.
set(QELVARO_APP_ID org.qelvaro.Qelvaro)
set(dist ${PROJECT_SOURCE_DIR}/dist/debian)
set(dist_out ${PROJECT_BINARY_DIR}/dist)
set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/qelvaro)

install(FILES ${dist}/${QELVARO_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications COMPONENT desktop)
install(FILES ${dist}/qelvaro.svg
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons/hicolor/scalable/apps COMPONENT desktop)
install(FILES ${dist}/${QELVARO_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/metainfo COMPONENT desktop)
install(FILES ${dist}/copyright DESTINATION ${docdir} COMPONENT program)

# Manual pages and the changelog compressed as Debian wants them: gzip -9, no name or time stamp.
set(gzipped)
foreach(page qelvaro.1 qelvaro-labsim.1)
    configure_file(${dist}/${page}.in ${dist_out}/${page} @ONLY)
    add_custom_command(OUTPUT ${dist_out}/${page}.gz
        COMMAND gzip -9 -n -c ${dist_out}/${page} > ${dist_out}/${page}.gz
        DEPENDS ${dist_out}/${page} VERBATIM)
    list(APPEND gzipped ${dist_out}/${page}.gz)
    install(FILES ${dist_out}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT man)
endforeach()
add_custom_command(OUTPUT ${dist_out}/changelog.gz
    COMMAND gzip -9 -n -c ${dist}/changelog > ${dist_out}/changelog.gz
    DEPENDS ${dist}/changelog VERBATIM)
list(APPEND gzipped ${dist_out}/changelog.gz)
install(FILES ${dist_out}/changelog.gz DESTINATION ${docdir} COMPONENT program)
add_custom_target(qelvaro_dist_files ALL DEPENDS ${gzipped})

# The settings file is a conffile: an upgrade keeps the administrator's edits.
file(WRITE ${dist_out}/conffiles "${QELVARO_SYSTEM_SETTINGS}\n")
configure_file(${dist}/postinst ${dist_out}/postinst COPYONLY)
configure_file(${dist}/postrm ${dist_out}/postrm COPYONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qelvaro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Qelvaro developers")
set(CPACK_PACKAGE_CONTACT "The Qelvaro developers <packaging@qelvaro.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitoring console for a cotton fibre-testing laboratory")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack puts the summary above in front of this as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Qelvaro polls the laboratory's database on window timers and shows in one
window the database server's process and session load, the latest temperature
and humidity readings of every sensor and the number of automatic lots waiting
as sampling checks. When a watched figure reaches its threshold it plays a
spoken alarm at full master volume.
.
qelvaro-labsim makes and runs a simulated laboratory database for a
demonstration or a test of the console.")
# Libraries come from the programs themselves; what they load at run time is named here: the
# CJK font the window's captions need, the SQLite driver of the lab database, adduser for the
# group of the settings file.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-wqy-microhei, libqt6sql6-sqlite, qt6-translations-l10n, adduser")
# Recommended: the ODBC driver, and espeak-ng, run as a separate program to speak alarm details
# (without it only the recordings play).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libqt6sql6-odbc, espeak-ng")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${dist_out}/conffiles ${dist_out}/postinst ${dist_out}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
