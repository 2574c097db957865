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
configure_file(${CMAKE_SOURCE_DIR}/cmake/QelEditAVIDllV2.pc.in
               ${CMAKE_BINARY_DIR}/QelEditAVIDllV2.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/QelEditAVIDllV2.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
