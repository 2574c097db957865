# Installs the library, its public headers, a CMake package and a pkg-config
# file.
include(CMakePackageConfigHelpers)

set(QEL_PUBLIC_HEADERS
  common/qel_types.h
  boundary/export.h
  boundary/interfaces.h)
if(EXISTS ${CMAKE_SOURCE_DIR}/src/legacy/QelEditAVI.h)
  list(APPEND QEL_PUBLIC_HEADERS legacy/QelEditAVI.h)
endif()
# The one header a host needs, <QelEditAVIDllV2/QelEditAVIDllV2.h>, joined
# from the headers above; they stay installed for hosts that include
# "boundary/interfaces.h".
set(QEL_SINGLE_HEADER ${CMAKE_BINARY_DIR}/include/QelEditAVIDllV2/QelEditAVIDllV2.h)
set(QEL_SINGLE_HEADER_PARTS)
foreach(h ${QEL_PUBLIC_HEADERS})
  list(APPEND QEL_SINGLE_HEADER_PARTS ${CMAKE_SOURCE_DIR}/src/${h})
endforeach()
string(REPLACE ";" "\\;" QEL_HEADER_LIST "${QEL_PUBLIC_HEADERS}")
add_custom_command(OUTPUT ${QEL_SINGLE_HEADER}
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}/src -DOUT=${QEL_SINGLE_HEADER}
          "-DHEADERS=${QEL_HEADER_LIST}" -P ${CMAKE_SOURCE_DIR}/cmake/public_header.cmake
  DEPENDS ${QEL_SINGLE_HEADER_PARTS} ${CMAKE_SOURCE_DIR}/cmake/public_header.cmake
  COMMENT "Joining the public header QelEditAVIDllV2.h")
add_custom_target(qel_public_header ALL DEPENDS ${QEL_SINGLE_HEADER})
add_dependencies(QelEditAVIDllV2 qel_public_header)
install(FILES ${QEL_SINGLE_HEADER} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QelEditAVIDllV2)

foreach(h ${QEL_PUBLIC_HEADERS})
  if(EXISTS ${CMAKE_SOURCE_DIR}/src/${h})
    get_filename_component(d ${h} DIRECTORY)
    install(FILES ${CMAKE_SOURCE_DIR}/src/${h}
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/QelEditAVIDllV2/${d})
  endif()
endforeach()

install(TARGETS QelEditAVIDllV2 EXPORT QelEditAVIDllV2Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT QelEditAVIDllV2Targets NAMESPACE Qel::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QelEditAVIDllV2)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QelEditAVIDllV2Config.cmake.in
  ${CMAKE_BINARY_DIR}/QelEditAVIDllV2Config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QelEditAVIDllV2)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QelEditAVIDllV2ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QelEditAVIDllV2Config.cmake
              ${CMAKE_BINARY_DIR}/QelEditAVIDllV2ConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/QelEditAVIDllV2)
# The pkg-config file names its prefix relative to where it lies, so an
# install into any prefix (cmake --install --prefix DIR) finds itself.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(QEL_PC_PREFIX "\${pcfiledir}/..")
  string(REGEX MATCHALL "[^/]+" libdir_parts "${CMAKE_INSTALL_LIBDIR}")
  foreach(part ${libdir_parts})
    string(APPEND QEL_PC_PREFIX "/..")
  endforeach()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/QelEditAVIDllV2.pc.in
               ${CMAKE_BINARY_DIR}/QelEditAVIDllV2.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/QelEditAVIDllV2.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
