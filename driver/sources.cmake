# The driver's source files, relative to the repository root. Both the host
# build (driver/CMakeLists.txt) and the Windows build (windows/) compile
# exactly this list; a check under the "windows" label fails when a source
# file in a driver folder is missing from it.
set(DRIVER_SOURCES
  driver/entry.cpp
  driver/params.cpp
  naming/comdb.cpp
  naming/device_creation.cpp
  naming/external_names.cpp
  usb/virtual_uart.cpp
  usb/urb.cpp
  usb/configure.cpp
  usb/uart_registers.cpp
  usb/notification.cpp
  usb/threads.cpp
  usb/bulk_receive.cpp
  usb/open_close.cpp
  serial/port_state.cpp
  serial/line.cpp
  serial/isr.cpp
  serial/device_control.cpp
  requests/queue.cpp
  requests/read.cpp
  requests/write.cpp
  requests/wait.cpp
  requests/purge.cpp
  requests/immediate.cpp
  requests/cleanup.cpp
  pnp/start.cpp
  pnp/pnp_dispatch.cpp
  pnp/power.cpp
)
