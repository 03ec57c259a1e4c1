# Run by `cmake --install` (see cmake/install.cmake): installs the files
# whose contents or places depend on the prefix chosen at install time.
# ZOLVA_SOURCE_DIR and ZOLVA_BINARY_DIR are set by the caller.

set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconfdir "/etc")
else()
  set(sysconfdir "${prefix}/etc")
endif()
set(BINDIR "${prefix}/bin")
set(CONFDIR "${sysconfdir}/zolva")
set(DOCDIR "${prefix}/share/doc/zolva")
# file(INSTALL) puts DESTDIR in front by itself; tests of what is there
# already must do it by hand.
set(dest "$ENV{DESTDIR}")

# The units and the sample configuration name the installed paths.
set(staged "${ZOLVA_BINARY_DIR}/install-staged")
file(MAKE_DIRECTORY "${staged}")
foreach(unit zolva.service zolva@.service)
  configure_file("${ZOLVA_SOURCE_DIR}/dist/systemd/${unit}" "${staged}/${unit}" @ONLY)
endforeach()
file(INSTALL "${staged}/zolva.service" "${staged}/zolva@.service"
     DESTINATION "${prefix}/lib/systemd/system")

# Configuration files are the administrator's once installed: an edited one
# stays, and the new sample goes beside it as <name>.new.
set(conffiles "${ZOLVA_SOURCE_DIR}/zolva.conf")
if(EXISTS "${ZOLVA_SOURCE_DIR}/sentinel.conf")
  list(APPEND conffiles "${ZOLVA_SOURCE_DIR}/sentinel.conf")
endif()
foreach(src IN LISTS conffiles)
  get_filename_component(name "${src}" NAME)
  set(target "${dest}${CONFDIR}/${name}")
  if(EXISTS "${target}")
    file(SHA256 "${target}" have)
    file(SHA256 "${src}" want)
    if(NOT have STREQUAL want)
      message(STATUS "Keeping the edited ${target}; the new sample is ${target}.new")
      file(INSTALL "${src}" DESTINATION "${CONFDIR}" RENAME "${name}.new"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
      continue()
    endif()
  endif()
  file(INSTALL "${src}" DESTINATION "${CONFDIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

file(INSTALL "${ZOLVA_SOURCE_DIR}/dist/logrotate/zolva" DESTINATION "${sysconfdir}/logrotate.d"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(docs "${ZOLVA_SOURCE_DIR}/README.md")
if(EXISTS "${ZOLVA_SOURCE_DIR}/docs/commands.md")
  list(APPEND docs "${ZOLVA_SOURCE_DIR}/docs/commands.md")
endif()
file(INSTALL ${docs} DESTINATION "${DOCDIR}")
