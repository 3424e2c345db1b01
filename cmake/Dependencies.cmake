find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)
# Debian ships Boost 1.74 as shared libraries.
find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup thread filesystem date_time system)
find_program(FLATC flatc REQUIRED)
find_package(GTest REQUIRED)

add_library(quorvel_external INTERFACE)
target_compile_definitions(quorvel_external INTERFACE BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB)
target_link_libraries(quorvel_external INTERFACE
  Boost::log Boost::log_setup Boost::thread Boost::filesystem Boost::date_time Boost::system
  PkgConfig::ZMQ ZLIB::ZLIB Threads::Threads)
set(QUORVEL_EXTERNAL_LIBS quorvel_external)
