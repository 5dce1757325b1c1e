# cmake --install: public headers under include/brisca, the two libraries with versioned
# SONAMEs, the tools, brisca.pc and the CMake package BriscaConfig.cmake.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(brisca-platform brisca PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
set_target_properties(brisca-platform PROPERTIES EXPORT_NAME platform)
set_target_properties(brisca PROPERTIES EXPORT_NAME module)
target_include_directories(brisca-platform INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(brisca-platform INTERFACE cxx_std_17)

# Installed files find the libraries next to themselves, never in the build tree.
file(RELATIVE_PATH _bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(brisca-host brisca-regsvr brisca-p2p-server PROPERTIES INSTALL_RPATH "$ORIGIN/${_bin_to_lib}")
set_target_properties(brisca PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS brisca-platform brisca EXPORT BriscaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS brisca-regsvr EXPORT BriscaTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS brisca-host brisca-p2p-server brisca-test-camera RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(_pairs ${BRISCA_PUBLIC_HEADERS})
while(_pairs)
  list(POP_FRONT _pairs _src _name)
  get_filename_component(_dir ${CMAKE_INSTALL_INCLUDEDIR}/brisca/${_name} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${_src} DESTINATION ${_dir})
endwhile()

set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Brisca)
install(EXPORT BriscaTargets NAMESPACE Brisca:: DESTINATION ${_cmake_dir})
configure_file(${CMAKE_CURRENT_LIST_DIR}/BriscaConfig.cmake.in ${PROJECT_BINARY_DIR}/BriscaConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/BriscaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/BriscaConfig.cmake ${PROJECT_BINARY_DIR}/BriscaConfigVersion.cmake
  DESTINATION ${_cmake_dir})

# pkg-config: relocatable, the prefix is found from the file's own place.
file(RELATIVE_PATH BRISCA_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" BRISCA_PC_TO_PREFIX "${BRISCA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/brisca.pc.in ${PROJECT_BINARY_DIR}/brisca.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brisca.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The names a host's CMake project uses, in this build too.
add_library(Brisca::platform ALIAS brisca-platform)
add_library(Brisca::module ALIAS brisca)
