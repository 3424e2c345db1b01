# What the read-path benchmarks need beyond the support library: the engine
# and the stand-in's location in this build.
target_link_libraries(${stem} PRIVATE q_engine)
target_include_directories(${stem} PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(${stem} PRIVATE QUORVEL_BENCH_BINARY_DIR="${CMAKE_BINARY_DIR}")
