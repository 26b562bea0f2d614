# Helpers for the install rules of the programs.

# Installs the executable `target` into the program folder and a relative link
# to it, of the same name, into the binary folder (so /usr/bin/NAME runs
# /usr/lib/vestrel/NAME, whose folder holds the database file).
function(vestrel_install_program target component)
  # Resolve every symbol at start and make the relocations read-only after
  # that (Debian's "bindnow" hardening).
  target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  install(TARGETS ${target} RUNTIME DESTINATION ${VESTREL_INSTALL_PROGRAMDIR} COMPONENT ${component})
  file(RELATIVE_PATH link_target /${CMAKE_INSTALL_BINDIR} /${VESTREL_INSTALL_PROGRAMDIR}/${target})
  set(link ${PROJECT_BINARY_DIR}/command-links/${target})
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/command-links)
  file(CREATE_LINK ${link_target} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component})
endfunction()
