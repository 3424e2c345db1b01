# Generates the wire schema's C++ code into the build folder at build time.
# Included inside quorvel_area(ipc ...), so the target is q_${name}.
set(quorvel_ipc_schema ${CMAKE_SOURCE_DIR}/ipc_tools/schema/selvo_ipc.fbs)
set(quorvel_ipc_generated_dir ${CMAKE_BINARY_DIR}/generated/ipc_tools)
set(quorvel_ipc_generated ${quorvel_ipc_generated_dir}/selvo_ipc_generated.h)

# The runtime headers must match the compiler that wrote the code: generated
# code checks the runtime's version at compile time.
execute_process(COMMAND ${FLATC} --version OUTPUT_VARIABLE quorvel_flatc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT quorvel_flatc_version MATCHES "2\\.0\\.8")
  message(FATAL_ERROR "flatc 2.0.8 is required, found: ${quorvel_flatc_version}")
endif()

add_custom_command(
  OUTPUT ${quorvel_ipc_generated}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${quorvel_ipc_generated_dir}
  COMMAND ${FLATC} --cpp -o ${quorvel_ipc_generated_dir} ${quorvel_ipc_schema}
  DEPENDS ${quorvel_ipc_schema}
  COMMENT "Generating wire schema code from selvo_ipc.fbs"
  VERBATIM)
add_custom_target(q_${name}_schema DEPENDS ${quorvel_ipc_generated})
add_dependencies(q_${name} q_${name}_schema)
target_sources(q_${name} PRIVATE ${quorvel_ipc_generated})
