# `cpack` (or `make package` at the top) builds a Debian package of the release
# binary: /usr/bin/tessaly, the systemd unit, its settings file and the docs.
include(GNUInstallDirs)

install(TARGETS tessaly RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tessaly.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tessaly.default DESTINATION /etc/default RENAME tessaly
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tessaly)

# conffiles is written here; the maintainer scripts are kept in this folder.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/default/tessaly\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaly)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web application for browsing and editing SQLite files")
set(CPACK_PACKAGE_DESCRIPTION "Tessaly serves a browser client for looking into and editing the SQLite
database files in each user's folder: browse, filter and sort tables, edit
rows, run SQL with a time limit, export CSV or JSON and save files back
atomically. Users sign in through an OpenID Connect provider.
This package runs it as the systemd service tessaly.service.")
set(CPACK_PACKAGE_CONTACT "Tessaly maintainers <tessaly@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies come from dpkg-shlibdeps; adduser is for postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The package version gets the build hash of the binary it holds, read when
# cpack runs (see version.cmake).
set(CPACK_TESSALY_BUILD_HASH_FILE ${GENERATED_DIR}/build_hash.cpp)
set(CPACK_TESSALY_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/version.cmake)

include(CPack)
