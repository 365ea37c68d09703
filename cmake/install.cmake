# What `cmake --install` puts where, and the Debian package CPack builds from it (scripts/package.sh).
#   <prefix>/bin/kelt-server
#   <prefix>/share/kelt-server/            the ASSETS_DIR of an installed server: assets/public,
#                                          assets/swagger-ui (when fetched), app/api/swagger/assets, db/
#                                          (schema.sql, seed.sql, migrations/)
#   <prefix>/lib/systemd/system/kelt-server.service
#   <prefix>/share/doc/kelt-server/        README.md, kelt-server.env.example
# The unit reads its settings from <sysconfdir>/kelt-server/kelt-server.env, which the package leaves to the
# administrator: no server starts with a placeholder secret.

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
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kelt-server.env.example ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelt-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelt-server)
set(CPACK_PACKAGE_VERSION ${KELT_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "kelt maintainers <maintainers@example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "kelt server: JSON API, API documentation and back-office front end")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "mariadb-server")
set(CPACK_STRIP_FILES OFF)
include(CPack)
