# The Debian package (scripts/package.sh runs `cpack -G DEB` in a Release
# build): tarvo and its tools in /usr/bin, the systemd unit, the sample
# Param.txt as the conffile /etc/tarvo/Param.txt, the reference schema in
# /usr/share/tarvo (procedures.sql with its parts in procedures/).
# packaging/deb/ holds the maintainer scripts and the sysusers.d and
# tmpfiles.d files they apply: the tarvo user, its working directory
# /var/lib/tarvo.
install(TARGETS tarvo tarvo-passwd kelvo-sim tarvo-recog RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tarvo.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/Param.txt.sample DESTINATION /etc/tarvo RENAME Param.txt)
file(GLOB TARVO_SCHEMA_FILES ${CMAKE_SOURCE_DIR}/db/*.sql)
install(FILES ${TARVO_SCHEMA_FILES} DESTINATION share/tarvo)
# procedures.sql includes the files of db/procedures/ from beside it.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/db/procedures DESTINATION share/tarvo FILES_MATCHING PATTERN "*.sql")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/secrets.env.sample DESTINATION share/tarvo)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/tarvo.sysusers DESTINATION lib/sysusers.d RENAME tarvo.conf)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/deb/tarvo.tmpfiles DESTINATION lib/tmpfiles.d RENAME tarvo.conf)

set(TARVO_PACKAGE_VERSION "18.31.00" CACHE STRING "Version of the Debian package")
set(TARVO_PACKAGE_MAINTAINER "Tarvo developers <root@localhost>" CACHE STRING
  "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION ${TARVO_PACKAGE_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "communication server for Kelvo access-control terminals")
set(CPACK_PACKAGE_DESCRIPTION "Tarvo keeps one TCP session per terminal (turnstiles, doors, gates, time
clocks), answers online access queries from a PostgreSQL database, records
passages, alarms and input changes and delivers the database's commands.
Includes tarvo-passwd (user.cfg entries), kelvo-sim (terminal simulator) and
tarvo-recog (fingerprint recognition server for checking a site).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARVO_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libpq5, libc6, libstdc++6, libgcc-s1 from the binaries (dpkg-shlibdeps);
# systemd for the unit and for systemd-sysusers and systemd-tmpfiles, which the
# maintainer scripts run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_CURRENT_LIST_DIR}/deb/conffiles ${CMAKE_CURRENT_LIST_DIR}/deb/postinst
  ${CMAKE_CURRENT_LIST_DIR}/deb/prerm ${CMAKE_CURRENT_LIST_DIR}/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
