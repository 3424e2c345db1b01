# Included inside quorvel_area(engine ...), so the target is q_${name}.

# The source revision in the software version text: the first nine digits of
# the commit being built, read at configure time. A tree without git (an
# unpacked archive) gets a fixed placeholder of the same width.
set(quorvel_source_revision "000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
                  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE quorvel_git_head OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE quorvel_git_result ERROR_QUIET)
  if(quorvel_git_result EQUAL 0 AND quorvel_git_head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${quorvel_git_head}" 0 9 quorvel_source_revision)
  endif()
endif()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/apps/source_revision.h
     CONTENT "#pragma once\n\n// Written at configure time.\n#define QUORVEL_SOURCE_REVISION \"@quorvel_source_revision@\"\n"
     @ONLY)

# What a program needs to build against libquorvel: the exported headers and
# the headers of the types they hand out. The typed maps and data sets are
# shared by layout, not by symbol, so a caller compiles the data-wrapper
# sources into itself (as the Python module does); they are installed too,
# and the installed CMake package hands them to its callers (Package.cmake).
set(quorvel_public_headers
  apps/barcode_kit_definition.h
  apps/connected_server_info.h
  apps/connection_status.h
  apps/pass_read_result.h
  apps/quorvel.h
  apps/read.h
  apps/result.h
  apps/server_query.h
  apps/server_statistics.h
  apps/version_tag.h
  common/export.h
  common/read_holder/dataset.h
  common/read_holder/read_event_recorder.h
  common/read_holder/read_holder.h
  common/read_holder/read_priority.h
  interfaces/metadata_field_hash.h
  interfaces/read_metadata.h
  interfaces/read_metadata_mutable_view.h
  interfaces/read_metadata_view.h
  plim/data_wrappers/v2/data_set.h
  plim/data_wrappers/v2/data_set_data.h
  plim/data_wrappers/v2/data_set_type.h
  plim/data_wrappers/v2/data_table.h
  plim/data_wrappers/v2/field.h
  plim/data_wrappers/v2/vec_view.h
  plim/data_wrappers/v3/metadata.h)
foreach(header ${quorvel_public_headers})
  get_filename_component(header_dir ${header} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/${header} DESTINATION include/${header_dir})
endforeach()
install(FILES ${QUORVEL_DATA_WRAPPER_SOURCES} DESTINATION share/quorvel/data_wrappers)
