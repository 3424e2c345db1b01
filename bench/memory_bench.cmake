include(${CMAKE_CURRENT_SOURCE_DIR}/read_path.cmake)
