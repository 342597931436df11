# Installation, manual pages and the Debian package.
#   make install [PREFIX=/usr/local] [DESTDIR=...]   (cmake --install with that prefix)
#   make package                                      (build/norvane_<version>_<arch>.deb)
# The service goes to sbin, the three tools to bin, the manual pages to share/man, the README and
# the example settings file to share/doc/norvane. Nothing is installed set-user-id: that copy is
# made on purpose by "norvane-svc install NAME".
include(GNUInstallDirs)

install(TARGETS norvane-svc RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS norvane-ctl norvane-peer norvane-routes RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/examples/norvane-ctl.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Manual pages: scdoc sources in man/, built into the build tree and installed gzip-compressed.
find_program(SCDOC scdoc)
find_program(GZIP gzip)
set(manual_pages norvane-svc.8 norvane-ctl.1 norvane-peer.1 norvane-routes.1)
if(SCDOC AND GZIP)
  set(built_pages)
  foreach(page ${manual_pages})
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(source ${CMAKE_SOURCE_DIR}/man/${page}.scd)
    set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND sh -c "'${SCDOC}' < '${source}' | '${GZIP}' -9n > '${output}.tmp' && mv '${output}.tmp' '${output}'"
      DEPENDS ${source}
      COMMENT "Manual page ${page}"
      VERBATIM)
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    list(APPEND built_pages ${output})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${built_pages})
else()
  message(WARNING "scdoc or gzip not found: the manual pages are neither built nor installed "
                  "(scripts/install-deps.sh installs scdoc)")
endif()

# The server key the programs carry. A number as configured, in the form the fingerprint is
# taken of: lower case, "0x" kept for hex, leading zeros dropped.
function(norvane_key_number value out)
  string(STRIP "${value}" number)
  string(TOLOWER "${number}" number)
  set(prefix "")
  if(number MATCHES "^0x")
    string(SUBSTRING "${number}" 2 -1 number)
    set(prefix "0x")
  endif()
  string(REGEX REPLACE "^0+" "" number "${number}")
  set(${out} "${prefix}${number}" PARENT_SCOPE)
endfunction()
norvane_key_number("${NORVANE_SERVER_RSA_MODULUS}" key_modulus)
norvane_key_number("${NORVANE_SERVER_RSA_EXPONENT}" key_exponent)
string(SHA256 NORVANE_SERVER_KEY_FINGERPRINT "${key_modulus}:${key_exponent}")
set(NORVANE_DEMO_KEY OFF)
if(key_modulus STREQUAL norvane_demo_rsa_modulus OR key_modulus STREQUAL norvane_demo_rsa_modulus_hex)
  set(NORVANE_DEMO_KEY ON)
endif()
set(key_note "Server key fingerprint (SHA-256 of NORVANE_SERVER_RSA_MODULUS:NORVANE_SERVER_RSA_EXPONENT as \
configured): ${NORVANE_SERVER_KEY_FINGERPRINT}.")
if(NORVANE_DEMO_KEY)
  # Its private half is in the source tree: anyone can act as the server of such a build.
  set(key_note "DEMO BUILD, NOT FOR DEPLOYMENT: built with the demo server key, whose private half is\n\
public (tests/fixtures/server_rsa1024.pem). ${key_note}")
endif()

# The Debian package. Its run-time dependencies are whatever the programs link (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Norvane VPN client service and terminal control tool")
set(CPACK_PACKAGE_DESCRIPTION
  "norvane-svc is the privileged helper service of the Norvane VPN client: it carries the host's\n\
traffic to a VPN server as a packet tunnel or as a proxy transport (local SOCKS/HTTP proxy or tun\n\
NAT), installs routes and points the host's DNS at its own relay while connected.\n\
norvane-ctl starts a session from a terminal or a script; norvane-peer is a test server and\n\
norvane-routes prints the route list a session would install.\n\
${key_note}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Norvane developers <norvane@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
# Read by cpack itself: building the package from a demo build warns, whoever runs cpack.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/norvane_cpack_key.cmake)
if(NORVANE_DEMO_KEY)
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
    "message(WARNING \"This package is built with the DEMO server key, whose private half is public \"\n"
    "  \"(tests/fixtures/server_rsa1024.pem): anyone can act as its server. Not for deployment: \"\n"
    "  \"configure with -DNORVANE_SERVER_RSA_MODULUS=... -DNORVANE_SERVER_RSA_EXPONENT=... of your server.\")\n")
else()
  file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
    "message(STATUS \"Server key fingerprint ${NORVANE_SERVER_KEY_FINGERPRINT}\")\n")
endif()
include(CPack)

# The package test: build the .deb, install it into a scratch root, run the installed programs,
# remove it. It leaves the host as it was. Not in the sanitizer and fuzz builds.
if(NORVANE_TESTS AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT NORVANE_SANITIZE AND NOT NORVANE_TSAN
   AND NOT NORVANE_FUZZ)
  add_test(NAME package_deb COMMAND bash ${CMAKE_SOURCE_DIR}/tests/package/package_test.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(package_deb PROPERTIES LABELS package RUN_SERIAL TRUE TIMEOUT 900)
endif()
