// The shared library's content comes from the subsystem archives linked whole.
