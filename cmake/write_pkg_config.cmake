# Run by `cmake --install`: writes tarnwick-teleop.pc for the prefix being
# installed to (CMAKE_INSTALL_PREFIX here is the install's own, after any
# --prefix, and without DESTDIR).
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${TELEOP_PC_${kind}}")
    set(TELEOP_PC_${kind}_FULL "${TELEOP_PC_${kind}}")
  else()
    set(TELEOP_PC_${kind}_FULL "\${prefix}/${TELEOP_PC_${kind}}")
  endif()
endforeach()
configure_file("${TELEOP_PC_TEMPLATE}" "${TELEOP_PC_FILE}" @ONLY)
