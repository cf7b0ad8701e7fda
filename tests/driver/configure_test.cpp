// USB configuration against the device variants of the simulated bus, and
// against configuration descriptors that are damaged on purpose.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "port_fixture.h"
#include "support/sim_test.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace {

using port_test::TestPort;

// A modem whose configuration descriptor the test writes; `call` counts
// the reads (0 for the first).
class CustomDescriptorModem : public usbsim::ScriptedModem {
 public:
  using Producer = std::function<usbsim::Bytes(const usbsim::Bytes& normal, int call)>;
  CustomDescriptorModem(usbsim::ModemOptions options, Producer producer)
      : ScriptedModem(std::move(options)), producer_(std::move(producer)) {}
  // Hands the producer the descriptor the base class would have sent. The count is mutable because
  // this method is const, and it goes up on every call, so a test that calls this method itself
  // shifts the numbers the producer sees.
  usbsim::Bytes ConfigurationDescriptor(uint8_t index) const override {
    return producer_(ScriptedModem::ConfigurationDescriptor(index), calls_++);
  }

 private:
  Producer producer_;
  mutable int calls_ = 0;
};

// Plain values copied out of the port, since Configure destroys the port and the bus before it
// returns.
struct Outcome {
  NTSTATUS status = STATUS_SUCCESS;
  std::vector<ULONG> descriptorReads;  // TransferBufferLength of each GET_DESCRIPTOR
  UCHAR notifyEndpoint = 0, bulkInEndpoint = 0, bulkOutEndpoint = 0;  // 0: null handle
  USHORT controlInterface = 0;
  UCHAR switchAlt = 0;
  UCHAR remoteWake = 0;
  bool descriptorKept = false;
};

class Configuration : public SimTest {
 protected:
  // Plugs `modem`, runs ConfigureUsbDevice and describes the result; then
  // runs `more` on the configured port, if given.
  Outcome Configure(std::shared_ptr<usbsim::ScriptedModem> modem,
                    const std::function<void(TestPort&, usbsim::UsbDevice*)>& more = nullptr) {
    // Lives outside the lambda, which fills it by reference, so the result outlasts the bus and
    // the port made inside.
    Outcome out;
    Run([&] {
      usbsim::BusOptions options;
      options.instant = true;
      // The test takes over the steps that would follow a plug: it starts the PDO and creates the
      // port itself, then calls ConfigureUsbDevice directly.
      options.report_to_pnp = false;
      usbsim::Bus bus(options);
      usbsim::UsbDevice* device = bus.Plug(modem);
      EXPECT_EQ(usbsim::StartPdo(device), STATUS_SUCCESS);
      TestPort t = port_test::CreateTestPort(device->pdo());
      out.status = ConfigureUsbDevice(t.device);
      // The reads and the description are collected before `more` runs, so the outcome shows what
      // ConfigureUsbDevice alone did. Pipes that `more` fills by selecting an alternate setting do
      // not appear in it.
      for (const usbsim::UrbRecord& r : device->urbs())
        if (r.function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) out.descriptorReads.push_back(r.asked);
      Describe(t, &out);
      if (more) more(t, device);
      // Runs after a failed configuration too. The port goes while the bus it was built on still
      // exists; the bus ends with the lambda.
      port_test::LetTheBusSettle();
      port_test::DestroyTestPort(t);
    });
    return out;
  }

  static void Describe(TestPort& t, Outcome* out) {
    VirtualUart* uart = t.uart();
    // Reports an address only for a pipe with a handle, so an address recorded without an open
    // pipe counts as no pipe.
    auto endpoint = [](const USBD_PIPE_INFORMATION& p) {
      return p.PipeHandle ? p.EndpointAddress : UCHAR(0);
    };
    out->notifyEndpoint = endpoint(uart->notifyPipe);
    out->bulkInEndpoint = endpoint(uart->bulkInPipe);
    out->bulkOutEndpoint = endpoint(uart->bulkOutPipe);
    out->controlInterface = uart->controlInterfaceNumber;
    out->switchAlt = uart->switchDataAltSetting;
    out->remoteWake = t.port->remoteWakeCapable;
    out->descriptorKept = uart->configDescriptor != nullptr;
  }

  static std::shared_ptr<usbsim::ScriptedModem> Modem(const char* layout,
                                                      std::vector<usbsim::Malformation> damage = {}) {
    usbsim::ModemOptions options;
    options.layout = usbsim::FindModemLayout(layout);
    options.malformations = std::move(damage);
    return std::make_shared<usbsim::ScriptedModem>(options);
  }
};

struct LayoutCase {
  const char* layout;
  size_t reads;
  UCHAR notify, bulkIn, bulkOut;
  USHORT controlInterface;
  UCHAR switchAlt, remoteWake;
};

// The first read asks for 521 bytes whatever the device. Only a descriptor longer than that is
// read a second time, then with exactly its own total length.
TEST_F(Configuration, DeviceVariantsGetTheirPipes) {
  const LayoutCase cases[] = {
      {"acm", 1, 0x81, 0x82, 0x02, 0, 0, 0},
      {"data-only", 1, 0, 0x82, 0x02, 0, 0, 0},
      {"subclass-0b", 1, 0x81, 0, 0, 0, 1, 0},  // bulk pipes come with alternate setting 1
      {"remote-wake", 1, 0x81, 0x82, 0x02, 0, 0, 1},
      {"long-config", 2, 0x81, 0x82, 0x02, 0, 0, 0},
      {"two-bulk-in", 1, 0x81, 0x83, 0x02, 0, 0, 0},  // the later bulk IN wins
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.layout);
    auto modem = Modem(c.layout);
    Outcome out = Configure(modem);
    EXPECT_EQ(out.status, STATUS_SUCCESS);
    // An ASSERT, because the lines below index the list by the expected count.
    ASSERT_EQ(out.descriptorReads.size(), c.reads);
    EXPECT_EQ(out.descriptorReads[0], 521u);
    if (c.reads == 2) {
      EXPECT_EQ(out.descriptorReads[1], modem->ConfigurationDescriptor(0).size());
      EXPECT_GT(out.descriptorReads[1], 521u);
    }
    EXPECT_EQ(out.notifyEndpoint, c.notify);
    EXPECT_EQ(out.bulkInEndpoint, c.bulkIn);
    EXPECT_EQ(out.bulkOutEndpoint, c.bulkOut);
    EXPECT_EQ(out.controlInterface, c.controlInterface);
    EXPECT_EQ(out.switchAlt, c.switchAlt);
    EXPECT_EQ(out.remoteWake, c.remoteWake);
    EXPECT_TRUE(out.descriptorKept);
  }
}

TEST_F(Configuration, SwitchedDataInterfaceFillsTheBulkPipesOnlyWhenSelected) {
  Outcome out = Configure(Modem("subclass-0b"), [&](TestPort& t, usbsim::UsbDevice*) {
    VirtualUart* uart = t.uart();
    // The data interface is taken to follow the control interface: 0 + 1 = 1 for this layout, the
    // same interface the literal 1 names below.
    ASSERT_EQ(SelectDataInterface(t.device, UCHAR(uart->controlInterfaceNumber + 1), 1),
              STATUS_SUCCESS);
    EXPECT_EQ(uart->bulkInPipe.EndpointAddress, 0x82);
    EXPECT_NE(uart->bulkInPipe.PipeHandle, nullptr);
    EXPECT_EQ(uart->bulkOutPipe.EndpointAddress, 0x02);
    EXPECT_NE(uart->bulkOutPipe.PipeHandle, nullptr);
    EXPECT_EQ(uart->bulkInPipe.MaximumTransferSize, 4096u);
    USBD_PIPE_HANDLE in = uart->bulkInPipe.PipeHandle;

    // Alternate setting 0 has no endpoints: nothing is recorded.
    ASSERT_EQ(SelectDataInterface(t.device, 1, 0), STATUS_SUCCESS);
    // Selecting the empty setting leaves the earlier pipe record in place, so a filled handle does
    // not prove that the current setting has that endpoint.
    EXPECT_EQ(uart->bulkInPipe.PipeHandle, in);

    // Interface 1 has no setting 2, and there is no interface 7: both must be refused.
    EXPECT_EQ(SelectDataInterface(t.device, 1, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SelectDataInterface(t.device, 7, 0), STATUS_INVALID_PARAMETER);
  });
  EXPECT_EQ(out.status, STATUS_SUCCESS);
}

TEST_F(Configuration, SecondReadWithALargerTotalLengthFails) {
  usbsim::ModemOptions options;
  options.layout = usbsim::FindModemLayout("long-config");
  auto modem = std::make_shared<CustomDescriptorModem>(
      options,
      [](const usbsim::Bytes& normal, int call) {
        // Grows with every read, so the second read announces more again.
        usbsim::Bytes b = normal;
        // Adds one well-formed 4-byte descriptor for each earlier read. If the first read
        // announces N bytes, the driver asks for N the second time and is told N + 4, so its
        // buffer is short again.
        for (int i = 0; i < call; i++) b.insert(b.end(), {4, 0x41, 0, 0});
        uint16_t total = uint16_t(b.size());
        // The total length sits in bytes 2 and 3 of the header, low byte first, and must match the
        // grown data.
        b[2] = uint8_t(total), b[3] = uint8_t(total >> 8);
        return b;
      });
  Outcome out = Configure(modem);
  EXPECT_EQ(out.status, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(out.descriptorReads.size(), 2u);  // read again at most once
  EXPECT_FALSE(out.descriptorKept);
  EXPECT_EQ(out.bulkInEndpoint, 0);
}

TEST_F(Configuration, GapInInterfaceNumbersFails) {
  // Interfaces 0 and 2: the consecutive search finds no interface 1.
  auto modem = std::make_shared<CustomDescriptorModem>(
      usbsim::ModemOptions{}, [](const usbsim::Bytes&, int) {
        // Built from nothing instead of from the normal descriptor. Each interface and endpoint is
        // valid by itself, so the missing number 1 is the only thing that can fail the
        // configuration.
        usbsim::ConfigurationSpec c;
        c.header.bConfigurationValue = 1;
        c.header.bmAttributes = USB_CONFIG_BUS_POWERED;
        c.items.push_back(usbsim::Interface(0, 0, 1, 0x02, 0x02, 0x01));
        c.items.push_back(usbsim::Endpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 16, 16));
        c.items.push_back(usbsim::Interface(2, 0, 2, 0x0A, 0, 0));
        c.items.push_back(usbsim::Endpoint(0x82, USB_ENDPOINT_TYPE_BULK, 64, 0));
        c.items.push_back(usbsim::Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64, 0));
        return usbsim::Serialize(c);
      });
  Outcome out = Configure(modem);
  EXPECT_EQ(out.status, STATUS_INSUFFICIENT_RESOURCES);
  // Interface 0 and its interrupt endpoint are intact, yet nothing of them may be recorded: a
  // failed configuration leaves no partial result.
  EXPECT_EQ(out.notifyEndpoint, 0);
}

TEST_F(Configuration, DescriptorReadFailureFailsTheStart) {
  auto modem = Modem("acm");
  Outcome out;
  // Does not use Configure, which offers no place between starting the PDO and configuring, where
  // the fault has to be added. A failed ASSERT here returns before the port exists, so there is
  // nothing to destroy.
  Run([&] {
    usbsim::BusOptions options;
    options.instant = true;
    options.report_to_pnp = false;
    usbsim::Bus bus(options);
    usbsim::UsbDevice* device = bus.Plug(modem);
    ASSERT_EQ(usbsim::StartPdo(device), STATUS_SUCCESS);
    device->AddFault({usbsim::Fault::Target::Descriptor, usbsim::Fault::Action::Stall, 0, 0,
                      USB_CONFIGURATION_DESCRIPTOR_TYPE});
    TestPort t = port_test::CreateTestPort(device->pdo());
    EXPECT_EQ(ConfigureUsbDevice(t.device), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(t.uart()->configDescriptor, nullptr);
    // Without a kept configuration there is no pipe to address, so no URB may come back.
    EXPECT_EQ(BuildTransferUrb(t.uart(), nullptr, TRANSFER_BULK_IN, 0), nullptr);
    port_test::LetTheBusSettle();
    port_test::DestroyTestPort(t);
  });
}

// Damaged descriptors: each ends in a clean failure (no pipes, no copy
// kept) or in the configuration the intact part describes. Reads stay
// inside the bytes received; the pool's guard bytes and AddressSanitizer
// catch any that do not.
struct DamageCase {
  const char* name;
  const char* layout;
  std::vector<usbsim::Malformation> damage;
  // True when the damage leaves all interfaces and endpoints readable, as a total length that is
  // too large does; the bytes received then set the limit. False when part of them is cut off or
  // cannot be reached.
  bool configures;
};

TEST_F(Configuration, DamagedDescriptorsFailCleanlyOrConfigureCorrectly) {
  using M = usbsim::Malformation;
  // The number after kTruncateEndpoint counts endpoints from 0: in "acm", 0 is the notification
  // endpoint and 2 the last one. The number after kZeroLength counts all descriptors, with the
  // header as 0: in "acm", 2 is a functional descriptor, 7 the data interface and 9 the last
  // endpoint.
  const DamageCase cases[] = {
      {"total length short of the data", "acm", {{M::kTotalLengthDelta, -10}}, false},
      {"total length below a header", "acm", {{M::kTotalLengthDelta, -60}}, false},
      {"total length beyond the data", "acm", {{M::kTotalLengthDelta, 100}}, true},
      {"total length beyond the first read", "acm", {{M::kTotalLengthDelta, 500}}, true},
      {"long descriptor claiming even more", "long-config", {{M::kTotalLengthDelta, 3000}}, true},
      {"more interfaces than present", "acm", {{M::kNumInterfaces, 5}}, false},
      {"no interfaces", "acm", {{M::kNumInterfaces, 0}}, false},
      {"255 interfaces", "data-only", {{M::kNumInterfaces, 255}}, false},
      {"truncated notification endpoint", "acm", {{M::kTruncateEndpoint, 0}}, false},
      {"truncated last endpoint", "acm", {{M::kTruncateEndpoint, 2}}, false},
      {"zero-length header", "acm", {{M::kZeroLength, 0}}, false},
      {"zero-length functional descriptor", "acm", {{M::kZeroLength, 2}}, false},
      {"zero-length data interface", "acm", {{M::kZeroLength, 7}}, false},
      {"zero-length last endpoint", "acm", {{M::kZeroLength, 9}}, false},
      {"zero-length padding after the endpoints", "long-config", {{M::kZeroLength, 11}}, true},
      {"truncated alternate-setting endpoint", "subclass-0b", {{M::kTruncateEndpoint, 1}}, false},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Configure(Modem(c.layout, c.damage), [&](TestPort& t, usbsim::UsbDevice*) {
      // Selecting the data interface walks the copy too.
      if (t.uart()->configDescriptor) SelectDataInterface(t.device, 1, 1);
    });
    EXPECT_LE(out.descriptorReads.size(), 2u);
    if (c.configures) {
      EXPECT_EQ(out.status, STATUS_SUCCESS);
      EXPECT_TRUE(out.descriptorKept);
      // "subclass-0b" has no bulk pipes until alternate setting 1 is selected, so these addresses
      // do not apply to it. They are those of "acm" and "long-config"; a row that configures
      // another layout needs its own.
      if (std::string(c.layout) != "subclass-0b") {
        EXPECT_EQ(out.notifyEndpoint, 0x81);
        EXPECT_EQ(out.bulkInEndpoint, 0x82);
        EXPECT_EQ(out.bulkOutEndpoint, 0x02);
      }
    } else {
      // All damage that fails must end in this one status with no pipe recorded, even where some
      // endpoints before the damaged spot were intact.
      EXPECT_EQ(out.status, STATUS_INSUFFICIENT_RESOURCES);
      EXPECT_EQ(out.notifyEndpoint, 0);
      EXPECT_EQ(out.bulkInEndpoint, 0);
      EXPECT_EQ(out.bulkOutEndpoint, 0);
    }
  }
}

}  // namespace
