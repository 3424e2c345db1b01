# Installs the build into a fresh prefix, then builds and runs a small caller
# against that prefix alone, the way a program's own CMake build would:
# find_package(quorvel) and the target quorvel::quorvel, nothing else. No
# source tree, no build tree, no other library of the project.
# Variables: BUILD_DIR, SOURCE_FILE, WORK_DIR, CXX, SANITIZE.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
foreach(installed lib/libquorvel.so lib/cmake/quorvel/quorvelConfig.cmake
                  lib/cmake/quorvel/quorvelConfigVersion.cmake lib/cmake/quorvel/quorvelTargets.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "${installed} was not installed")
  endif()
endforeach()
# The shared library carries its own version, and callers record its so-name.
file(GLOB versioned RELATIVE ${prefix}/lib ${prefix}/lib/libquorvel.so.*)
list(SORT versioned)
if(NOT versioned STREQUAL "libquorvel.so.7;libquorvel.so.7.13.6")
  message(FATAL_ERROR "expected libquorvel.so.7 and libquorvel.so.7.13.6, found: ${versioned}")
endif()

# The caller's whole build description.
set(caller ${WORK_DIR}/caller)
file(MAKE_DIRECTORY ${caller})
configure_file(${SOURCE_FILE} ${caller}/installed_consumer.cpp COPYONLY)
file(WRITE ${caller}/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.16)
project(installed_consumer LANGUAGES CXX)
find_package(quorvel 7.13 REQUIRED)
add_executable(consumer installed_consumer.cpp)
target_compile_options(consumer PRIVATE -Wall -Wextra)
target_link_libraries(consumer PRIVATE quorvel::quorvel)
]=])

set(flags "")
if(SANITIZE)
  set(flags -fsanitize=address,undefined)
endif()
# Only the fresh prefix may supply the package: no registry, no system copy.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${caller} -B ${caller}/build -DCMAKE_BUILD_TYPE=Debug
                        -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${flags}"
                        -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
                        -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "configuring the caller against the installed package failed:\n${out}${errors}")
endif()
file(STRINGS ${caller}/build/CMakeCache.txt found_at REGEX "^quorvel_DIR:")
if(NOT found_at STREQUAL "quorvel_DIR:PATH=${prefix}/lib/cmake/quorvel")
  message(FATAL_ERROR "the package was not found in the fresh prefix: ${found_at}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${caller}/build
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building the caller against the installed package failed:\n${out}${errors}")
endif()
execute_process(COMMAND ${caller}/build/consumer RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed consumer failed (${result}):\n${out}${errors}")
endif()
message(STATUS "${out}")
