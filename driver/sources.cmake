# The driver's source files, relative to the repository root. Both the host
# build (driver/CMakeLists.txt) and the Windows build (windows/) compile
# exactly this list; a check under the "windows" label fails when a source
# file in a driver folder is missing from it.
set(DRIVER_SOURCES
  driver/entry.cpp
  driver/params.cpp
  naming/comdb.cpp
  naming/device_creation.cpp
  usb/virtual_uart.cpp
  usb/urb.cpp
  usb/configure.cpp
  usb/uart_registers.cpp
  usb/timer_dpcs.cpp
  serial/port_state.cpp
  requests/queue.cpp
)
