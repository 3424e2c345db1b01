# Warnings for our own code only; third-party headers come in as SYSTEM.
add_library(quorvel_warnings INTERFACE)
target_compile_options(quorvel_warnings INTERFACE -Wall -Wextra)
