# The driver's source files, relative to the repository root. Both the host
# build (driver/CMakeLists.txt) and the Windows build (windows/) compile
# exactly this list; a check under the "windows" label fails when a source
# file in a driver folder is missing from it.
set(DRIVER_SOURCES
  driver/entry.cpp
  driver/params.cpp
  naming/comdb.cpp
)
