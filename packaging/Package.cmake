# Installation layout and the Debian package (CPack DEB): scripts/package.sh.
#   /usr/sbin/KorvexSrv, /usr/bin/korvexctl, /var/lib/korvex (0750, owner
#   korvex from postinst), /lib/systemd/system/korvex.service (enabled, not
#   started), the template korvex@.service for named instances in
#   /var/lib/korvex/NAME (enabled per instance by the admin), manual pages,
#   bash completion.
# The unit and the generated manual pages come from korvex-docgen, built from
# the same code as the programs, so they cannot drift from them.
set(KORVEX_VERSION "1.0.0" CACHE STRING "Version of the package and the manual pages")
set(KORVEX_PACKAGED_HOME /var/lib/korvex)

add_executable(korvex-docgen ${CMAKE_SOURCE_DIR}/programs/korvex_docgen.cpp)
target_link_libraries(korvex-docgen PRIVATE korvex)

set(gen ${CMAKE_BINARY_DIR}/packaging)
set(man ${CMAKE_SOURCE_DIR}/packaging/man)
add_custom_command(
  OUTPUT ${gen}/korvex.service ${gen}/korvex@.service ${gen}/korvex-settings.5.gz ${gen}/KorvexSrv.8.gz ${gen}/korvexctl.8.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
  COMMAND korvex-docgen unit /usr/sbin/KorvexSrv ${KORVEX_PACKAGED_HOME} > ${gen}/korvex.service
  COMMAND korvex-docgen unit-template /usr/sbin/KorvexSrv ${KORVEX_PACKAGED_HOME} > ${gen}/korvex@.service
  COMMAND korvex-docgen settings-page ${KORVEX_VERSION} | gzip -9n > ${gen}/korvex-settings.5.gz
  COMMAND korvex-docgen page ${man}/KorvexSrv.8.in ${KORVEX_VERSION} | gzip -9n > ${gen}/KorvexSrv.8.gz
  COMMAND korvex-docgen page ${man}/korvexctl.8.in ${KORVEX_VERSION} | gzip -9n > ${gen}/korvexctl.8.gz
  DEPENDS korvex-docgen ${man}/KorvexSrv.8.in ${man}/korvexctl.8.in
  COMMENT "Generating the systemd unit and the manual pages"
  VERBATIM)
add_custom_target(korvex_docs ALL DEPENDS ${gen}/korvex.service ${gen}/korvex-settings.5.gz)

install(TARGETS KorvexSrv DESTINATION sbin)
install(TARGETS korvexctl DESTINATION bin)
install(FILES ${gen}/korvex.service ${gen}/korvex@.service DESTINATION /lib/systemd/system)
install(FILES ${gen}/KorvexSrv.8.gz ${gen}/korvexctl.8.gz DESTINATION share/man/man8)
install(FILES ${gen}/korvex-settings.5.gz DESTINATION share/man/man5)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/korvexctl.bash-completion
        DESTINATION share/bash-completion/completions RENAME korvexctl)
install(DIRECTORY DESTINATION ${KORVEX_PACKAGED_HOME}
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

# the package holds only what package.sh builds; cpack must not build the tests too
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VERSION ${KORVEX_VERSION})
set(CPACK_PACKAGE_CONTACT "KorvexSrv team <korvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail connector: fetches POP3/IMAP mailboxes and delivers to the local mail server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
# the shared libraries' packages are found by dpkg-shlibdeps; adduser for postinst
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "network-manager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/postinst ${CMAKE_SOURCE_DIR}/packaging/prerm ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
