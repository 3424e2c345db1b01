# The installed CMake package: find_package(quorvel) gives the target
# quorvel::quorvel, and linking it is all a caller writes. The typed maps and
# data sets cross the library boundary by layout, not by symbol, so the
# target carries their sources (installed with the headers, see
# area-engine.cmake) as interface sources: each executable or shared library
# that links quorvel::quorvel compiles its own copy.
include(CMakePackageConfigHelpers)

foreach(source ${QUORVEL_DATA_WRAPPER_SOURCES})
  get_filename_component(source_name ${source} NAME)
  target_sources(quorvel INTERFACE
    $<INSTALL_INTERFACE:$<INSTALL_PREFIX>/share/quorvel/data_wrappers/${source_name}>)
endforeach()

set(quorvel_package_dir lib/cmake/quorvel)
install(EXPORT quorvelTargets NAMESPACE quorvel:: DESTINATION ${quorvel_package_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/quorvelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/quorvelConfig.cmake
  INSTALL_DESTINATION ${quorvel_package_dir})
# The so-version is the major version: callers built against 7.x run on any 7.y.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/quorvelConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/quorvelConfig.cmake
              ${CMAKE_BINARY_DIR}/package/quorvelConfigVersion.cmake
        DESTINATION ${quorvel_package_dir})
