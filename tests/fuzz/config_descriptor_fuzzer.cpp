// Configuration descriptors through device start: the modem presents the
// input as its configuration descriptor; the driver reads it, parses it and
// selects a configuration (with the USB library and the bus parsing it too),
// then a port that started is opened, written, read and closed, and the
// modem is unplugged. Any broken kernel rule or leak is a crash.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "km/ntddser.h"
#include "sim/app.h"

namespace {

class FuzzedConfigModem : public usbsim::LoopbackModem {
 public:
  explicit FuzzedConfigModem(usbsim::Bytes config) : config_(std::move(config)) {}
  usbsim::Bytes ConfigurationDescriptor(uint8_t) const override { return config_; }

 private:
  usbsim::Bytes config_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  usbsim::Bytes config(data, data + size);
  fuzz::RunInWorld("config descriptor", [&] {
    auto m = fuzz::Machine::Plug(std::make_shared<FuzzedConfigModem>(config));
    std::unique_ptr<sim::app::File> file;
    if (m->started() && sim::app::File::Open(m->ComPath(), &file) == STATUS_SUCCESS) {
      SERIAL_TIMEOUTS immediate{MAXULONG, 0, 0, 0, 0};
      file->DeviceControl(IOCTL_SERIAL_SET_TIMEOUTS, &immediate, sizeof immediate, 0);
      auto write = file->WriteAsync("fuzz", 4);
      fuzz::Sleep(20);
      file->Read(64);
      if (!write->done()) write->Cancel();
      write->Wait();
      file->Close();
    }
    m->Unplug();
  });
  return 0;
}
