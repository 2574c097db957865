# Run by `cmake --install`: the recorder's systemd unit, naming the qelavi
# and the README of the prefix it is installed into. The prefix is known only
# now (`--prefix DIR` overrides the configured one), so the unit is written
# here rather than at configure time. Set before: QEL_UNIT_SOURCE (the unit
# as it stands for /usr/local), QEL_UNIT_BINDIR, QEL_UNIT_DOCDIR (relative to
# the prefix, or absolute) and QEL_UNIT_WORK (a scratch directory).
foreach(dir BINDIR DOCDIR)
  if(IS_ABSOLUTE "${QEL_UNIT_${dir}}")
    set(${dir} "${QEL_UNIT_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${QEL_UNIT_${dir}}")
  endif()
endforeach()
file(READ "${QEL_UNIT_SOURCE}" unit)
string(REPLACE "/usr/local/bin/qelavi" "${BINDIR}/qelavi" unit "${unit}")
string(REPLACE "file:///usr/local/share/doc/qelavi/README.md" "file://${DOCDIR}/README.md" unit
       "${unit}")
file(WRITE "${QEL_UNIT_WORK}/qelavi-recorder.service" "${unit}")
# systemd looks for units of a prefix in PREFIX/lib/systemd/system, whatever
# the prefix's library directory is called.
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${QEL_UNIT_WORK}/qelavi-recorder.service")
