// The source of the target that owns the precompiled header of the test executables.
