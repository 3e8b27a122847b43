# Install rules (cmake --install) and the Debian package (cpack -G DEB).
# SPDX-License-Identifier: GPL-3.0-or-later
include(GNUInstallDirs)

# The project's licence: the full text is LICENSE; the package carries
# packaging/copyright, which names it as GPL-3+ in Debian's machine-readable form.
set(QUENMAR_LICENSE_SPDX "GPL-3.0-or-later")

set(QUENMAR_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Directory for the systemd units, relative to the install prefix unless absolute")
set(QUENMAR_DEB_MAINTAINER "quenmar-miner maintainers <maintainers@quenmar-miner.invalid>" CACHE STRING
  "Maintainer field of the .deb")
set(QUENMAR_DEB_HOMEPAGE "" CACHE STRING "Homepage field of the .deb (left out when empty)")

set(_quenmar_packaging "${PROJECT_SOURCE_DIR}/packaging")

install(TARGETS quenmar-miner RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Not in bin/: tuning_cpu.sh is an admin helper, run by hand as root or by
# quenmar-miner-hugepages.service, not a command for every user's PATH.
install(PROGRAMS "${PROJECT_SOURCE_DIR}/tuning_cpu.sh"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quenmar-miner)

# Gzipped as Debian packages want them; -n leaves out the name and time stamp
# so the bytes are the same on every build. man reads the page either way.
find_program(QUENMAR_GZIP gzip)
set(_quenmar_gzipped)
function(quenmar_gzip source out_var)
  get_filename_component(_name "${source}" NAME)
  set(_copy "${PROJECT_BINARY_DIR}/packaging/gz/${_name}")
  if(NOT QUENMAR_GZIP)
    set(${out_var} "${source}" PARENT_SCOPE)
    return()
  endif()
  add_custom_command(OUTPUT "${_copy}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${_copy}"
    COMMAND ${QUENMAR_GZIP} -9nf "${_copy}"
    DEPENDS "${source}"
    COMMENT "Compressing ${_name}"
    VERBATIM)
  set(_quenmar_gzipped ${_quenmar_gzipped} "${_copy}.gz" PARENT_SCOPE)
  set(${out_var} "${_copy}.gz" PARENT_SCOPE)
endfunction()

quenmar_gzip("${_quenmar_packaging}/quenmar-miner.1" _quenmar_manpage)
install(FILES "${_quenmar_manpage}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Debian wants a changelog in every package's doc directory; this one only
# names the release (the history is in git). The date follows SOURCE_DATE_EPOCH;
# the day alone, so that configuring again does not rebuild it.
string(TIMESTAMP _quenmar_date "%a, %d %b %Y 00:00:00 +0000" UTC)
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/packaging/changelog" @ONLY CONTENT
"quenmar-miner (@PROJECT_VERSION@) unstable; urgency=medium

  * Release @PROJECT_VERSION@.

 -- @QUENMAR_DEB_MAINTAINER@  @_quenmar_date@
")
quenmar_gzip("${PROJECT_BINARY_DIR}/packaging/changelog" _quenmar_changelog)
install(FILES "${_quenmar_changelog}" DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(_quenmar_gzipped)
  add_custom_target(quenmar-gzip ALL DEPENDS ${_quenmar_gzipped})
endif()

# Debian also wants the licence, as doc/quenmar-miner/copyright: the first of
# these found. packaging/copyright is the machine-readable one Debian expects;
# LICENSE alone does for a source install, but lintian rejects the full GPL
# text there (Debian keeps it in /usr/share/common-licenses). Chosen at install
# time rather than when cmake runs, so that adding or removing one of them
# takes effect without configuring the tree again.
install(CODE "
set(_quenmar_licences [[${PROJECT_SOURCE_DIR}/packaging/copyright]] [[${PROJECT_SOURCE_DIR}/LICENSE]])
set(_quenmar_licence_dir [[${CMAKE_INSTALL_DOCDIR}]])
")
install(CODE [[
if(NOT IS_ABSOLUTE "${_quenmar_licence_dir}")
  set(_quenmar_licence_dir "${CMAKE_INSTALL_PREFIX}/${_quenmar_licence_dir}")
endif()
set(_quenmar_copyright)
foreach(_quenmar_licence IN LISTS _quenmar_licences)
  if(EXISTS "${_quenmar_licence}")
    set(_quenmar_copyright "${_quenmar_licence}")
    break()
  endif()
endforeach()
if(_quenmar_copyright)
  file(INSTALL DESTINATION "${_quenmar_licence_dir}" TYPE FILE RENAME copyright
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${_quenmar_copyright}")
else()
  message(WARNING "neither packaging/copyright nor LICENSE found: no copyright file installed")
endif()
]])

# The lintian tags the package carries on purpose, each with its reason.
install(FILES "${_quenmar_packaging}/debian/lintian-overrides"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME quenmar-miner)

# Examples, not conffiles: the administrator copies them into /etc/quenmar-miner/,
# so the package owns nothing in /etc.
install(FILES "${_quenmar_packaging}/example.json" "${_quenmar_packaging}/example.conf"
  "${_quenmar_packaging}/hugepages.conf"
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A farm's monitoring, read in place by Prometheus (rule_files:) or copied:
# the rules and their promtool unit tests, the Grafana dashboard, and example
# configurations of Prometheus (with its rigs file) and Alertmanager.
install(FILES
  "${_quenmar_packaging}/monitoring/quenmar-rules.yml"
  "${_quenmar_packaging}/monitoring/quenmar-rules.test.yml"
  "${_quenmar_packaging}/monitoring/quenmar-dashboard.json"
  "${_quenmar_packaging}/monitoring/prometheus.yml"
  "${_quenmar_packaging}/monitoring/quenmar-rigs.yml"
  "${_quenmar_packaging}/monitoring/alertmanager.yml"
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quenmar-miner/monitoring)

# The units name the binary and the script by absolute path, known only at
# install time: /usr under cpack, the --prefix given to cmake --install.
# The files in packaging/ hold the /usr paths of the .deb.
install(CODE "
set(_quenmar_unit_sources [[${_quenmar_packaging}]])
set(_quenmar_unit_stage [[${PROJECT_BINARY_DIR}/packaging/units]])
set(_quenmar_bindir [[${CMAKE_INSTALL_BINDIR}]])
set(_quenmar_datadir [[${CMAKE_INSTALL_DATADIR}]])
set(_quenmar_docdir [[${CMAKE_INSTALL_DOCDIR}]])
set(_quenmar_unitdir [[${QUENMAR_SYSTEMD_UNIT_DIR}]])
")
install(CODE [[
foreach(_quenmar_dir _quenmar_bindir _quenmar_datadir _quenmar_docdir _quenmar_unitdir)
  if(NOT IS_ABSOLUTE "${${_quenmar_dir}}")
    set(${_quenmar_dir} "${CMAKE_INSTALL_PREFIX}/${${_quenmar_dir}}")
  endif()
endforeach()
# One scratch directory per destination, so concurrent installs don't collide.
string(MD5 _quenmar_key "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(_quenmar_stage "${_quenmar_unit_stage}/${_quenmar_key}")
foreach(_quenmar_unit quenmar-miner@.service quenmar-miner-hugepages.service)
  file(READ "${_quenmar_unit_sources}/${_quenmar_unit}" _quenmar_text)
  string(REPLACE "/usr/bin/quenmar-miner" "${_quenmar_bindir}/quenmar-miner"
    _quenmar_text "${_quenmar_text}")
  string(REPLACE "/usr/share/quenmar-miner/" "${_quenmar_datadir}/quenmar-miner/"
    _quenmar_text "${_quenmar_text}")
  string(REPLACE "/usr/share/doc/quenmar-miner/" "${_quenmar_docdir}/"
    _quenmar_text "${_quenmar_text}")
  file(WRITE "${_quenmar_stage}/${_quenmar_unit}" "${_quenmar_text}")
  file(INSTALL DESTINATION "${_quenmar_unitdir}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${_quenmar_stage}/${_quenmar_unit}")
endforeach()
file(REMOVE_RECURSE "${_quenmar_stage}")
]])

# --- the .deb ---------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenmar-miner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUENMAR_DEB_MAINTAINER}")
# A .deb has no licence field (its copyright file, above, says it); the
# generators that have one get the SPDX name, the installers the full text.
set(CPACK_RPM_PACKAGE_LICENSE "${QUENMAR_LICENSE_SPDX}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RandomX CPU miner for the Orvex (OVX) coin")
set(CPACK_PACKAGE_DESCRIPTION
"quenmar-miner mines Orvex (OVX) on the CPU with the RandomX proof of work.
It connects to a pool over plain TCP with newline-delimited JSON, mines on
every available processor and reconnects on its own; an offline benchmark
mode measures the hash rate.

Full-memory mode needs about 2.1 GB of RAM; light mode about 256 MB, at
roughly a tenth of the speed. Huge pages are used when reserved, with the
helper script tuning_cpu.sh. A systemd unit template runs one miner per
configuration file in /etc/quenmar-miner/.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
if(QUENMAR_DEB_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUENMAR_DEB_HOMEPAGE}")
endif()
find_program(QUENMAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUENMAR_DPKG_SHLIBDEPS)
  # Finds librandomx0, libfmt9, libmicrohttpd12, libhwloc15, libssl3, libstdc++6, libgcc-s1 and libc6 with their versions.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "librandomx0, libfmt9 (>= 9.1.0), libmicrohttpd12, libhwloc15, libssl3, libc6, libstdc++6, libgcc-s1")
endif()
# TLS pools are checked against the system's authorities unless --tls-ca or a
# pinned fingerprint is given.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_quenmar_packaging}/debian/postinst"
  "${_quenmar_packaging}/debian/prerm"
  "${_quenmar_packaging}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
