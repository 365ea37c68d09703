# What `cmake --install` puts where, and the Debian package CPack builds from it (scripts/package.sh).
#   <prefix>/bin/kelt-server
#   <prefix>/share/kelt-server/            the ASSETS_DIR of an installed server: assets/public,
#                                          assets/swagger-ui (when fetched), app/api/swagger/assets, db/
#                                          (schema.sql, seed.sql, migrations/)
#   <prefix>/lib/systemd/system/kelt-server.service
#   <prefix>/share/kelt-server/.env        empty: the unit's working directory is <prefix>/share/kelt-server
#   <prefix>/share/doc/kelt-server/        README.md, kelt-server.env.example, copyright, changelog.gz
# The unit reads its settings from <sysconfdir>/kelt-server/kelt-server.env, which the package leaves to the
# administrator: no server starts with a placeholder secret. The package always installs under /usr.

include(GNUInstallDirs)

set(KELT_DATA_DIR ${CMAKE_INSTALL_DATADIR}/kelt-server)

install(TARGETS kelt-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/public DESTINATION ${KELT_DATA_DIR}/assets)
# Fetched by the setup script; without it the documentation page loads the viewer from the CDN.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/assets/swagger-ui DESTINATION ${KELT_DATA_DIR}/assets OPTIONAL)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/app/api/swagger/assets DESTINATION ${KELT_DATA_DIR}/app/api/swagger)
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql ${CMAKE_SOURCE_DIR}/db/seed.sql DESTINATION ${KELT_DATA_DIR}/db)
# Read by kelt-server -migrate and at start (ASSETS_DIR/db/migrations).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/db/migrations DESTINATION ${KELT_DATA_DIR}/db FILES_MATCHING PATTERN "*.sql")

# The unit names absolute paths, so it is written at install time for the prefix actually used
# (`cmake --install --prefix`, or the package's). Configuration lives in /etc for the prefix /usr.
install(CODE "
    set(KELT_FULL_BIN_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(KELT_FULL_DATA_DIR \"\${CMAKE_INSTALL_PREFIX}/${KELT_DATA_DIR}\")
    set(KELT_FULL_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/kelt-server\")
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        set(KELT_ENV_FILE /etc/kelt-server/kelt-server.env)
    else()
        set(KELT_ENV_FILE \"\${CMAKE_INSTALL_PREFIX}/etc/kelt-server/kelt-server.env\")
    endif()
    configure_file(\"${CMAKE_SOURCE_DIR}/packaging/kelt-server.service.in\"
                   \"${CMAKE_BINARY_DIR}/packaging/kelt-server.service\" @ONLY)
    file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/kelt-server.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/dotenv DESTINATION ${KELT_DATA_DIR} RENAME .env)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kelt-server.env.example ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelt-server)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME kelt-server)

set(KELT_MAINTAINER "kelt maintainers <maintainers@example.com>")
# The package is native (no Debian revision), so its one changelog is changelog.gz. One entry: the build
# it was made from. SOURCE_DATE_EPOCH, when set, fixes the date.
if(KELT_VERSION STREQUAL "")
    set(KELT_CHANGELOG_SOURCE "a build that left its version open")
else()
    set(KELT_CHANGELOG_SOURCE "${KELT_VERSION}")
endif()
if(NOT KELT_COMMIT STREQUAL "")
    string(APPEND KELT_CHANGELOG_SOURCE " (commit ${KELT_COMMIT})")
endif()
string(TIMESTAMP KELT_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
# Compressed as dpkg expects, without a name or a time stamp in the header.
install(CODE "
    execute_process(COMMAND gzip -9n -c \"${CMAKE_BINARY_DIR}/packaging/changelog\"
                    OUTPUT_FILE \"${CMAKE_BINARY_DIR}/packaging/changelog.gz\" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND gzip -9n -c \"${CMAKE_SOURCE_DIR}/packaging/kelt-server.1\"
                    OUTPUT_FILE \"${CMAKE_BINARY_DIR}/packaging/kelt-server.1.gz\" COMMAND_ERROR_IS_FATAL ANY)
")
install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelt-server)
install(FILES ${CMAKE_BINARY_DIR}/packaging/kelt-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelt-server)
set(CPACK_PACKAGE_VERSION ${KELT_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${KELT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "back end of a business portal: JSON API, API documentation, front end")
# The extended description as dpkg shows it: CPack indents the lines, and marks the empty one.
set(CPACK_PACKAGE_DESCRIPTION [[
The kelt server answers the portal's JSON API under /api/v1 from a MariaDB
or MySQL database: user accounts with registration confirmed by e-mail,
sign-in with tokens in cookies, and the portal's records. It also serves the
API's documentation page and the back-office front end, and sends its mails
through an SMTP relay.

The package holds the server, its database schema and migrations, the
front-end files and a hardened systemd unit. The unit does not start before
the administrator has written its settings file: README.md in
/usr/share/doc/kelt-server describes the steps.]])
# Debian packages install under /usr, whatever prefix the tree was configured with for cmake --install.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
# No debug-symbol package: the binary is stripped, and a crash is debugged with a build of the same commit.
set(CPACK_STRIP_FILES ON)
include(CPack)
