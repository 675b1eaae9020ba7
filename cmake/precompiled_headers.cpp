// The source that the precompiled headers of cmake/precompiled_headers.cmake are built with.
