# The Debian packages, built by CPack from any configured tree ("cpack -G DEB" in the build folder):
#   veyra         the core, its systemd units (the service, and the kill switch at boot), its storage folder
#                 /var/lib/veyra and its manual page
#   veyra-client  the desktop program, its menu entry, its icons in the hicolor theme and its manual page
#                 (the English translation is compiled into the program)
# Library dependencies come from dpkg-shlibdeps; the QML modules, which the program loads at run time and
# no linker sees, are listed by hand. Built-in settings are whatever the CMake cache holds (BuildSettings).
include(GNUInstallDirs)

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_pkg_out ${CMAKE_BINARY_DIR}/packaging)
string(TIMESTAMP _pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Manual pages and changelogs, compressed without a time stamp as Debian wants them.
set(_pkg_gz)
function(_veyra_pkg_gz source out)
  get_filename_component(name ${out} NAME)
  configure_file(${source} ${_pkg_out}/${name} @ONLY)
  add_custom_command(OUTPUT ${_pkg_out}/${name}.gz
                     COMMAND gzip -9nf ${name} -c > ${name}.gz
                     DEPENDS ${_pkg_out}/${name} WORKING_DIRECTORY ${_pkg_out} VERBATIM)
  set(_pkg_gz ${_pkg_gz} ${_pkg_out}/${name}.gz PARENT_SCOPE)
endfunction()
set(VERSION ${PROJECT_VERSION})
_veyra_pkg_gz(${_pkg}/core/veyra.8 veyra.8)
_veyra_pkg_gz(${_pkg}/client/veyra_client.1 veyra_client.1)
foreach(_name veyra veyra-client)
  set(PACKAGE ${_name})
  set(DATE ${_pkg_date})
  file(WRITE ${_pkg_out}/changelog.${_name}.in
       "@PACKAGE@ (@VERSION@) unstable; urgency=medium\n\n  * Release @VERSION@.\n\n"
       " -- Veyra developers <dev@veyra.example>  @DATE@\n")
  file(MAKE_DIRECTORY ${_pkg_out}/${_name})
  configure_file(${_pkg_out}/changelog.${_name}.in ${_pkg_out}/${_name}/changelog @ONLY)
  add_custom_command(OUTPUT ${_pkg_out}/${_name}/changelog.gz
                     COMMAND gzip -9nf changelog -c > changelog.gz
                     DEPENDS ${_pkg_out}/${_name}/changelog WORKING_DIRECTORY ${_pkg_out}/${_name} VERBATIM)
  list(APPEND _pkg_gz ${_pkg_out}/${_name}/changelog.gz)
endforeach()
add_custom_target(veyra_package_files ALL DEPENDS ${_pkg_gz})

# The packaged programs resolve every symbol at start-up, so that the relocations can be read-only.
foreach(_target veyra veyra_client)
  if(TARGET ${_target})
    target_link_options(${_target} PRIVATE LINKER:-z,relro,-z,now)
  endif()
endforeach()

# ---- veyra
install(TARGETS veyra RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT core)
# Debian 12 still wants system units in /lib (files under /usr/lib/systemd alias the same folder).
install(FILES ${_pkg}/core/veyra.service ${_pkg}/core/veyra-kill-switch.service DESTINATION /lib/systemd/system
        COMPONENT core)
install(DIRECTORY DESTINATION /var/lib/veyra COMPONENT core
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(FILES ${_pkg_out}/veyra.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT core)
install(FILES ${_pkg}/copyright ${_pkg_out}/veyra/changelog.gz DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veyra
        COMPONENT core)
# The overrides are written when the package is made: which words lintian's spelling check finds in the
# core depends on how it was compiled (cmake/LintianOverrides.cmake).
install(CODE "execute_process(COMMAND \"\${CMAKE_COMMAND}\" -DIN=${_pkg}/core/lintian-overrides
  -DBINARY=$<TARGET_FILE:veyra> -DOUT=${_pkg_out}/lintian-overrides.veyra
  -P ${PROJECT_SOURCE_DIR}/cmake/LintianOverrides.cmake COMMAND_ERROR_IS_FATAL ANY)" COMPONENT core)
install(FILES ${_pkg_out}/lintian-overrides.veyra DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME veyra COMPONENT core)

# ---- veyra-client
if(TARGET veyra_client)
  install(TARGETS veyra_client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  install(FILES ${_pkg}/client/veyra-client.desktop DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/applications
          COMPONENT client)
  install(DIRECTORY ${_pkg}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/icons COMPONENT client)
  install(FILES ${_pkg_out}/veyra_client.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
  install(FILES ${_pkg}/copyright ${_pkg_out}/veyra-client/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veyra-client COMPONENT client)
  set(CPACK_COMPONENTS_ALL core client)
else()
  set(CPACK_COMPONENTS_ALL core)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veyra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Veyra")
set(CPACK_PACKAGE_CONTACT "Veyra developers <dev@veyra.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_CORE_PACKAGE_NAME veyra)
set(CPACK_COMPONENT_CORE_DESCRIPTION "private network core daemon
The core of the Veyra private network runs as a system service. It finds the
service's nodes, connects to the fastest one over TLS, WebSocket or QUIC,
captures the machine's traffic through a TUN adapter and decides for each
packet whether it goes through the node, directly, or is blocked. A local
HTTP command API on port 52789 lets the desktop program drive it.")
set(CPACK_DEBIAN_CORE_PACKAGE_RECOMMENDS "iptables")
set(CPACK_DEBIAN_CORE_PACKAGE_SUGGESTS "veyra-client")
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_EXTRA
    ${_pkg}/core/postinst ${_pkg}/core/prerm ${_pkg}/core/postrm)
set(CPACK_DEBIAN_CORE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME veyra-client)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION "private network desktop program
The desktop window of the Veyra private network finds a running core on this
computer or on the home router, shows its state and drives it: connecting,
routing rules, settings, banned nodes and the core's logs. An icon in the
notification area shows the connection and offers connect and disconnect.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
    "libqt6svg6, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, \
qml6-module-qtquick-window, qml6-module-qtquick-layouts, qml6-module-qtqml, qml6-module-qtqml-models, \
qml6-module-qtqml-workerscript, qml6-module-qtquick-shapes, fonts-dejavu-core")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "veyra, fonts-noto-color-emoji")

include(CPack)
