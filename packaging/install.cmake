# Install rules and the packages a consumer finds the library through:
# find_package(usbdaq) giving usbdaq::usbdaq, and pkg-config's usbdaq.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(USBDAQ_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/usbdaq)

install(TARGETS usbdaq EXPORT usbdaqTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/usbdaq.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# The tool's diagnosis of a failed open, which the tool and the Python
# package share, beside the library.
if(TARGET usbdaq_diagnosis)
  install(TARGETS usbdaq_diagnosis LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
endif()

# The tool finds the libraries beside it, wherever the prefix is; usbdaq-sim
# loads none of ours. In a folder the loader searches anyway (/usr/lib/<triplet>
# for a distribution package) no search path is written at all: one there
# would only let a copy elsewhere win over the system's. The build tree's own
# search path never reaches an installed file (CMake replaces it on install).
set(USBDAQ_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" system_libdir)
if(NOT system_libdir EQUAL -1)
  set(USBDAQ_INSTALL_RPATH "")
endif()
if(TARGET usbdaq_tool)
  set_target_properties(usbdaq_tool PROPERTIES INSTALL_RPATH "${USBDAQ_INSTALL_RPATH}")
endif()
foreach(program usbdaq_tool usbdaq-sim)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT usbdaqTargets NAMESPACE usbdaq::
  DESTINATION ${USBDAQ_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/usbdaqConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/usbdaqConfig.cmake
  INSTALL_DESTINATION ${USBDAQ_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/packaging/usbdaqConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/packaging/usbdaqConfig.cmake
  ${PROJECT_BINARY_DIR}/packaging/usbdaqConfigVersion.cmake
  DESTINATION ${USBDAQ_CMAKE_DIR} COMPONENT Development)

# pkg-config paths relative to the .pc file itself, so the installed tree
# works wherever --prefix put it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(USBDAQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(USBDAQ_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(USBDAQ_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH up "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(USBDAQ_PC_PREFIX "\${pcfiledir}/${up}")
  set(USBDAQ_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(USBDAQ_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/usbdaq.pc.in
  ${PROJECT_BINARY_DIR}/packaging/usbdaq.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/usbdaq.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# Windows: the stand-in FTD2XX.dll, for developers to put beside an
# application to run it without a module. Never beside usbdaq.dll in bin/,
# where every application would take it for the chip's driver.
if(TARGET usbdaq_stand_in_driver)
  install(FILES $<TARGET_FILE:usbdaq_stand_in_driver>
    DESTINATION ${CMAKE_INSTALL_DATADIR}/usbdaq/stand-in COMPONENT Development)
endif()

# The tty permission rule is installed for the administrator to copy into
# /etc/udev/rules.d; installing into the system's udev directory is the
# distribution package's business, not a prefix install's.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/60-usbdaq.rules
  DESTINATION ${USBDAQ_UDEV_RULES_DIR})
