# Install rules, the exported CMake package, pkg-config files and the Debian
# package. Components: Runtime (shared libraries), Development (header,
# static host routines, CMake and pkg-config files), Tools (the dissector and
# the tools' README; tools/CMakeLists.txt installs the programs).

include(CMakePackageConfigHelpers)

set(MIRVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mirvotransfer)
set(MIRVO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Exported as mirvotransfer::mirvotransfer, mirvotransfer::receive,
# mirvotransfer::host_static and mirvotransfer::host_shared;
# mirvotransferConfig.cmake adds mirvotransfer::host, the static routines
# linked whole, as in the tree.
set_target_properties(mirvohost_static PROPERTIES EXPORT_NAME host_static)
set_target_properties(mirvohost_shared PROPERTIES EXPORT_NAME host_shared)

install(TARGETS mirvotransfer mirvoreceive mirvohost_shared EXPORT mirvotransferTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(TARGETS mirvohost_static EXPORT mirvotransferTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/mirvotransfer.h ${PROJECT_SOURCE_DIR}/include/mirvoreceive.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT mirvotransferTargets NAMESPACE mirvotransfer:: DESTINATION ${MIRVO_CMAKE_DIR}
  COMPONENT Development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mirvotransferConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mirvotransferConfig.cmake INSTALL_DESTINATION ${MIRVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mirvotransferConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mirvotransferConfig.cmake
  ${PROJECT_BINARY_DIR}/mirvotransferConfigVersion.cmake
  DESTINATION ${MIRVO_CMAKE_DIR} COMPONENT Development)

# The .pc files name the prefix given at install time (`cmake --install
# --prefix`, or /usr in the Debian package): the template is filled in twice.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(MIRVO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(MIRVO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(MIRVO_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(pc mirvotransfer mirvohost mirvoreceive)
  set(pc_stage ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${pc_stage}.in @ONLY)
  install(CODE "configure_file(\"${pc_stage}.in\" \"${pc_stage}\" @ONLY)" COMPONENT Development)
  install(FILES ${pc_stage} DESTINATION ${MIRVO_PKGCONFIG_DIR} COMPONENT Development)
endforeach()

# tools/CMakeLists.txt installs the tools themselves when they are built.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/tools/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/tools
  COMPONENT Tools)
# The same layout as the source tree, so that the README's links hold.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  COMPONENT Development FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(FILES ${PROJECT_SOURCE_DIR}/bench/README.md ${PROJECT_SOURCE_DIR}/bench/ENGINEERING.md
  ${PROJECT_SOURCE_DIR}/bench/service.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/bench/sample/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench/sample
  COMPONENT Development)
# For Grafana and Prometheus: the dashboard to import and the alert rules to load.
install(FILES ${PROJECT_SOURCE_DIR}/tools/mirvod/monitoring/grafana-dashboard.json
  ${PROJECT_SOURCE_DIR}/tools/mirvod/monitoring/mirvod-alerts.yml
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Tools)
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/mirvo.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/mirvotransfer/wireshark COMPONENT Tools)

# One Debian package with the library, its development files and the tools:
# a single file that `apt-get install ./mirvotransfer_<version>_<arch>.deb`
# installs without a repository for sibling packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mirvotransfer)
set(CPACK_PACKAGE_VENDOR "mirvotransfer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Streams a producer's data blocks to a remote server over TCP")
set(CPACK_PACKAGE_DESCRIPTION "libmirvotransfer is a shared library that a producer program loads \
to stream 16384-byte data blocks to a remote server over TCP (data port 3001, address service port \
3000). The package holds the library, its header, CMake and pkg-config files, the default host \
routines (libmirvohost), the receiving side as a library for servers (libmirvoreceive), the \
reference receiver mirvo-receive, the receiving service mirvod (a systemd unit, not enabled), \
the demo producer mirvo-produce and a Wireshark dissector for the protocol.")
set(MIRVO_PACKAGE_CONTACT "mirvotransfer maintainers <maintainers@mirvotransfer.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${MIRVO_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tools need libmirvotransfer.so.1 and libmirvoreceive.so.1, which this same package provides.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS)
foreach(library mirvotransfer mirvoreceive)
  get_target_property(mirvo_library_dir ${library} LIBRARY_OUTPUT_DIRECTORY)
  if(NOT mirvo_library_dir)
    get_target_property(mirvo_library_dir ${library} BINARY_DIR)
  endif()
  list(APPEND CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${mirvo_library_dir})
endforeach()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# mirvod runs as the system user and group mirvod, which the maintainer
# scripts make (adduser) and remove on purge. With scripts of its own CPack
# adds no ldconfig call: the trigger runs it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
  ${CMAKE_CURRENT_LIST_DIR}/debian/postrm ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The Python package mirvo (python/CMakeLists.txt installs it) runs on Debian's python3.
if(TARGET mirvopython)
  string(APPEND CPACK_PACKAGE_DESCRIPTION " The Python package mirvo drives both ends from python3.")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3)
  # mirvo.runs reads a run's blocks with numpy, and HDF5 runs with h5py.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-numpy, python3-h5py")
endif()
set(CPACK_SOURCE_IGNORE_FILES "/[.]git/" "/build/" "/out/")
include(CPack)
