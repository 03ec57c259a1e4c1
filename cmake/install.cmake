# `make install` (cmake --install): the programs, the sample configuration,
# the systemd units, the log rotation snippet and the documentation, under
# CMAKE_INSTALL_PREFIX (/usr/local by default; DESTDIR is honoured).
#
#   <prefix>/bin                        zolva-server, zolva-cli, zolva-benchmark and
#                                       zolva-check-zdb, zolva-check-aof, zolva-sentinel
#                                       (links to zolva-server, which looks at its name)
#   <sysconfdir>/zolva/zolva.conf       /etc for the prefix /usr, else <prefix>/etc;
#                                       an edited copy is never overwritten
#   <sysconfdir>/logrotate.d/zolva
#   <prefix>/lib/systemd/system         zolva.service, zolva@.service
#   <prefix>/share/doc/zolva            README.md, commands.md
#   <prefix>/include                    zolvamodule.h, once modules exist
#
# The paths inside the units are those of the prefix given at install time
# (cmake/install-files.cmake writes them). `make uninstall` undoes it all
# from the install manifest (cmake/uninstall.cmake).
include(GNUInstallDirs)

if(TARGET zolva-server)
  install(TARGETS zolva-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The links the build made beside the server (see src/CMakeLists.txt).
  install(PROGRAMS $<TARGET_FILE_DIR:zolva-server>/zolva-check-zdb
                   $<TARGET_FILE_DIR:zolva-server>/zolva-check-aof
                   $<TARGET_FILE_DIR:zolva-server>/zolva-sentinel
          DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
foreach(t zolva-cli zolva-benchmark)
  if(TARGET ${t})
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/include/zolvamodule.h)
  install(FILES ${PROJECT_SOURCE_DIR}/include/zolvamodule.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()

install(CODE "set(ZOLVA_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")\nset(ZOLVA_BINARY_DIR \"${PROJECT_BINARY_DIR}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install-files.cmake)
