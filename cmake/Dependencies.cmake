find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
# Only libzmq's own header folder and library are taken from pkg-config. Its
# compile flags also carry those of its private dependencies (an -isystem
# Kerberos folder among them), which no header of ours needs, and which
# CMake's imported pkg-config target places differently on a second configure
# run than on the first: every object file would then be rebuilt.
pkg_check_modules(ZMQ REQUIRED libzmq)
find_path(QUORVEL_ZMQ_INCLUDE_DIR zmq.h HINTS ${ZMQ_INCLUDEDIR} REQUIRED)
find_library(QUORVEL_ZMQ_LIBRARY zmq HINTS ${ZMQ_LIBDIR} REQUIRED)
add_library(quorvel_zmq INTERFACE)
target_include_directories(quorvel_zmq SYSTEM INTERFACE ${QUORVEL_ZMQ_INCLUDE_DIR})
target_link_libraries(quorvel_zmq INTERFACE ${QUORVEL_ZMQ_LIBRARY})
# Debian ships Boost 1.74 as shared libraries.
find_package(Boost 1.74 REQUIRED COMPONENTS log log_setup thread filesystem date_time system)
find_program(FLATC flatc REQUIRED)
find_package(GTest REQUIRED)

add_library(quorvel_external INTERFACE)
target_compile_definitions(quorvel_external INTERFACE BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB)
target_link_libraries(quorvel_external INTERFACE
  Boost::log Boost::log_setup Boost::thread Boost::filesystem Boost::date_time Boost::system
  quorvel_zmq ZLIB::ZLIB Threads::Threads)
set(QUORVEL_EXTERNAL_LIBS quorvel_external)
