# Installs the build into a fresh prefix, then builds and runs a small caller
# against the installed headers and libquorvel.so alone: no source tree, no
# build tree, no other library of the project.
# Variables: BUILD_DIR, SOURCE_FILE, WORK_DIR, CXX, SANITIZE.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
if(NOT EXISTS ${prefix}/lib/libquorvel.so)
  message(FATAL_ERROR "libquorvel.so was not installed")
endif()

file(GLOB wrapper_sources ${prefix}/share/quorvel/data_wrappers/*.cpp)
set(flags -std=c++17 -Wall -Wextra)
if(SANITIZE)
  list(APPEND flags -fsanitize=address,undefined)
endif()
execute_process(COMMAND ${CXX} ${flags} -I${prefix}/include ${SOURCE_FILE} ${wrapper_sources}
                        -L${prefix}/lib -lquorvel -Wl,-rpath,${prefix}/lib -o ${WORK_DIR}/consumer
                RESULT_VARIABLE result ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "building against the installed library failed:\n${errors}")
endif()
execute_process(COMMAND ${WORK_DIR}/consumer RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed consumer failed (${result}):\n${out}${errors}")
endif()
message(STATUS "${out}")
