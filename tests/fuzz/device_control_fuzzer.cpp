// Control-code input buffers through DispatchDeviceControl: on an open port
// the input is a series of requests, each a control code (a byte naming one
// of the serial codes, or a raw 32-bit code), an output length and an input
// buffer of any content and length. Each request gets 50 ms before it is
// cancelled; then the port is closed and the modem unplugged. Any broken
// kernel rule or leak is a crash.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "km/ntddser.h"
#include "sim/app.h"

namespace {

// The serial codes run from function 1 (IOCTL_SERIAL_SET_BAUD_RATE,
// 0x1B0004) to 39 (IOCTL_SERIAL_SET_FIFO_CONTROL, 0x1B009C), all
// METHOD_BUFFERED and FILE_ANY_ACCESS.
constexpr ULONG kSerialFunctions = 39;

ULONG CodeFrom(fuzz::Input& in) {
  uint8_t selector = in.Byte();
  if (selector < 0xF0) return (ULONG(FILE_DEVICE_SERIAL_PORT) << 16) | ((selector % kSerialFunctions + 1) << 2);
  std::string raw = in.Bytes(4);
  ULONG code = 0;
  std::memcpy(&code, raw.data(), raw.size());
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::RunInWorld("device control", [&] {
    fuzz::Input in(data, size);
    auto m = fuzz::Machine::Plug(std::make_shared<usbsim::LoopbackModem>());
    std::unique_ptr<sim::app::File> file;
    if (m->started() && sim::app::File::Open(m->ComPath(), &file) == STATUS_SUCCESS) {
      for (int n = 0; n < 32 && !in.empty(); ++n) {
        ULONG code = CodeFrom(in);
        ULONG output = in.Byte();
        std::string input = in.Bytes(in.Byte() % 65);
        auto request = file->DeviceControlAsync(code, input.data(), ULONG(input.size()), output);
        for (int waited = 0; waited < 50 && !request->done(); waited += 5) fuzz::Sleep(5);
        if (!request->done()) request->Cancel();
        request->Wait();
      }
      file->Close();
    }
    m->Unplug();
  });
  return 0;
}
