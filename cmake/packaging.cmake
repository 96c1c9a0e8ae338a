# Installation and the Debian package. `cmake --install` puts merl in bin/, its manual page
# in share/man/man1/, its bash completion in share/bash-completion/completions/ and the
# README and copyright in share/doc/merl/; nothing else is installed. CPack makes
# merl_<version>_<arch>.deb from the same files (see scripts/package.sh).
include(GNUInstallDirs)

install(TARGETS merl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/merl.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME merl)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page: help2man over `merl --help-all` (every command and option, from the
# parser itself) with the sections of packaging/merl.h2m, compressed as Debian keeps
# manual pages. It needs a merl that runs on the build machine, so a cross build has none.
find_program(MERL_HELP2MAN help2man)
find_program(MERL_GZIP gzip)
if(MERL_HELP2MAN AND MERL_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(merl_man_default ON)
else()
  set(merl_man_default OFF)
endif()
option(MERL_MAN_PAGE "Generate and install the manual page (needs help2man)" ${merl_man_default})
if(MERL_MAN_PAGE)
  if(NOT MERL_HELP2MAN OR NOT MERL_GZIP)
    message(FATAL_ERROR "MERL_MAN_PAGE needs help2man and gzip (scripts/deps.sh installs them)")
  endif()
  set(merl_man ${CMAKE_CURRENT_BINARY_DIR}/merl.1)
  add_custom_command(
    OUTPUT ${merl_man}.gz
    COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ${MERL_HELP2MAN} --no-info
            --include=${CMAKE_CURRENT_SOURCE_DIR}/packaging/merl.h2m --help-option=--help-all
            --output=${merl_man} $<TARGET_FILE:merl>
    COMMAND ${MERL_GZIP} -9nf ${merl_man}
    DEPENDS merl ${CMAKE_CURRENT_SOURCE_DIR}/packaging/merl.h2m
    COMMENT "Generating the manual page merl.1.gz"
    VERBATIM)
  add_custom_target(merl_man_page ALL DEPENDS ${merl_man}.gz)
  install(FILES ${merl_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "merl: no manual page in this build (help2man missing or cross build)")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merl)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "messages between coding-agent sessions on one machine")
set(CPACK_PACKAGE_CONTACT "merl developers <merl-developers@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries that the binary links dynamically (dpkg-shlibdeps): none
# beyond libc when it is linked statically.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary first and indents these lines as the long description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "merl lets several coding-agent sessions on one machine reach each other. Each
agent owns a perch directory in a shared home; merl send hands a message to an
agent over TCP or queues it in the agent's spool, merl stop ends agents, merl
list shows the perches with their pending messages, merl doctor checks the home
and repairs what it finds, and merl init creates the home's directories. Every
command prints its outcome as one line of JSON, or as text for a person.")
include(CPack)
