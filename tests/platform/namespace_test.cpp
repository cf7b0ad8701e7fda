// The object namespace: device names, symbolic links in the DOS devices
// directory and its aliases, device interfaces, and device registry keys.
#include <string>

#include "io_toy_stack.h"
#include "sim/app.h"
#include "sim/registry.h"
#include "support/sim_test.h"

namespace {

// Checks how names lead to device objects: through symbolic links, through device interfaces and
// through a PDO's registry keys. Each test does its work inside the lambda given to Run, so a
// failed ASSERT leaves that lambda and skips the steps after it. The steps build on one another: a
// link or interface is created, looked up, taken away and looked up again, and the refused calls
// in between must leave the state as it was. The toy stacks supply real device objects for the
// names to resolve to.
class NamespaceTest : public SimTest {};

TEST_F(NamespaceTest, LinksResolveThroughEveryAliasAndCollide) {
  Run([&] {
    toy::Stack stack;
    PDEVICE_OBJECT dev = stack.Add(toy::CompleteWith(STATUS_SUCCESS), L"\\Device\\Port0");
    UNICODE_STRING target = toy::Name(L"\\Device\\Port0");
    UNICODE_STRING com6 = toy::Name(L"\\DosDevices\\COM6");
    ASSERT_EQ(IoCreateUnprotectedSymbolicLink(&com6, &target), STATUS_SUCCESS);

    // One link answers to six spellings, with the lower-case com6 showing that case is ignored.
    // The seventh name is the device's own and needs no link.
    for (const char* name : {"COM6", "\\\\.\\COM6", "\\\\?\\com6", "\\??\\COM6",
                             "\\GLOBAL??\\COM6", "\\DosDevices\\COM6", "\\Device\\Port0"}) {
      PDEVICE_OBJECT found = nullptr;
      EXPECT_EQ(sim::ResolveDeviceName(name, &found), STATUS_SUCCESS) << name;
      EXPECT_EQ(found, dev) << name;
    }
    EXPECT_EQ(sim::SymbolicLinkTarget("COM6"), "\\Device\\Port0");

    // The same name through another alias, and with either routine, collides.
    UNICODE_STRING again = toy::Name(L"\\??\\com6");
    EXPECT_EQ(IoCreateSymbolicLink(&again, &target), STATUS_OBJECT_NAME_COLLISION);
    UNICODE_STRING global = toy::Name(L"\\GLOBAL??\\COM6");
    EXPECT_EQ(IoCreateUnprotectedSymbolicLink(&global, &target), STATUS_OBJECT_NAME_COLLISION);
    // A link cannot take a device's name either.
    UNICODE_STRING device_name = toy::Name(L"\\Device\\Port0");
    EXPECT_EQ(IoCreateSymbolicLink(&device_name, &target), STATUS_OBJECT_NAME_COLLISION);
    // Only links are deleted by IoDeleteSymbolicLink.
    EXPECT_EQ(IoDeleteSymbolicLink(&device_name), STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(IoDeleteSymbolicLink(&global), STATUS_SUCCESS);
    EXPECT_EQ(IoDeleteSymbolicLink(&com6), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::ResolveDeviceName("COM6", nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
    // The name is free again.
    EXPECT_EQ(IoCreateSymbolicLink(&com6, &target), STATUS_SUCCESS);
  });
}

TEST_F(NamespaceTest, LinkToAMissingDeviceDoesNotOpen) {
  Run([&] {
    UNICODE_STRING link = toy::Name(L"\\DosDevices\\COM9");
    UNICODE_STRING target = toy::Name(L"\\Device\\Nothing");
    // Creating a link does not check its target, so this succeeds although no such device exists.
    // The failure comes at the open, with the same status that COM10 gets for having no link at
    // all.
    ASSERT_EQ(IoCreateSymbolicLink(&link, &target), STATUS_SUCCESS);
    std::unique_ptr<sim::app::File> file;
    EXPECT_EQ(sim::app::File::Open("COM9", &file), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::app::File::Open("COM10", &file), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING elsewhere = toy::Name(L"\\Elsewhere\\X");
    // The status differs from a missing name because here the directory that should hold the link
    // does not exist.
    EXPECT_EQ(IoCreateSymbolicLink(&elsewhere, &target), STATUS_OBJECT_PATH_NOT_FOUND);
  });
}

TEST_F(NamespaceTest, DeviceInterfaceLifecycleIsObservable) {
  Run([&] {
    toy::Stack stack;
    PDEVICE_OBJECT pdo = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT fdo = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    sim::SetDeviceInstance(pdo, "USB\\VID_1234&PID_5678\\5&1a2b3c&0&1");
    // The observer holds this vector by reference, so it has to be removed before the vector goes
    // out of scope.
    std::vector<bool> seen;
    int id = sim::AddDeviceInterfaceObserver(
        [&](const sim::DeviceInterfaceEvent& e) { seen.push_back(e.arrival); });

    UNICODE_STRING link{};
    // Only the physical device object carries the instance.
    EXPECT_EQ(IoRegisterDeviceInterface(fdo, &GUID_DEVINTERFACE_COMPORT, nullptr, &link),
              STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(IoRegisterDeviceInterface(pdo, &GUID_DEVINTERFACE_COMPORT, nullptr, &link),
              STATUS_SUCCESS);
    // The interface name is built from the instance path with each backslash turned into #, then
    // another # and the class GUID in braces.
    const std::string expected =
        "\\??\\USB#VID_1234&PID_5678#5&1a2b3c&0&1#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    // Length counts bytes, so half of it is the number of UTF-16 units.
    std::u16string got(reinterpret_cast<const char16_t*>(link.Buffer), link.Length / 2);
    EXPECT_EQ(sim::Utf16ToUtf8(got), expected);
    // The two extra bytes leave room for a terminating null, which Length does not count.
    EXPECT_EQ(link.MaximumLength, link.Length + 2);
    EXPECT_TRUE(sim::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT).empty());  // not enabled yet

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // Enabling twice returns an informational status, which NT_SUCCESS accepts, and raises no
    // second arrival event.
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_OBJECT_NAME_EXISTS);
    auto enabled = sim::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT);
    ASSERT_EQ(enabled.size(), 1u);
    EXPECT_EQ(enabled[0].symbolic_link, expected);
    EXPECT_EQ(enabled[0].instance_path, "USB\\VID_1234&PID_5678\\5&1a2b3c&0&1");
    // An application opens the interface by its user-mode name; the request
    // goes to the top of the PDO's stack.
    PDEVICE_OBJECT found = nullptr;
    EXPECT_EQ(sim::ResolveDeviceName("\\\\?\\USB#VID_1234&PID_5678#5&1a2b3c&0&1#"
                                     "{86e0d1e0-8089-11d0-9ce4-08003e301f73}",
                                     &found),
              STATUS_SUCCESS);
    EXPECT_EQ(found, pdo);

    ASSERT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(IoSetDeviceInterfaceState(&link, FALSE), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(sim::ResolveDeviceName(expected, &found), STATUS_OBJECT_NAME_NOT_FOUND);

    // Enabled again, then the PDO goes: the interface leaves with it.
    ASSERT_EQ(IoSetDeviceInterfaceState(&link, TRUE), STATUS_SUCCESS);
    // The fdo is detached from the PDO beneath it and deleted first, so that nothing is still
    // attached when the PDO goes.
    IoDetachDevice(pdo);
    IoDeleteDevice(fdo);
    IoDeleteDevice(pdo);
    // Enable, disable, enable again and the PDO's deletion give one event each. The repeated
    // enable and disable calls add none, hence four entries here and in the history.
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(sim::DeviceInterfaceHistory().size(), 4u);
    sim::RemoveDeviceInterfaceObserver(id);
    RtlFreeUnicodeString(&link);
  });
}

TEST_F(NamespaceTest, DeviceRegistryKeysAreTheInstanceKeys) {
  Run([&] {
    toy::Stack stack;
    PDEVICE_OBJECT pdo = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    PDEVICE_OBJECT fdo = stack.Add(toy::CompleteWith(STATUS_SUCCESS));
    HANDLE key = nullptr;
    EXPECT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);  // no instance yet
    sim::SetDeviceInstance(pdo, "USB\\VID_1234&PID_5678\\7&abc&0&2");
    EXPECT_EQ(IoOpenDeviceRegistryKey(fdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key),
              STATUS_INVALID_DEVICE_REQUEST);  // not the physical device
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &key),
              STATUS_SUCCESS);
    UNICODE_STRING value = toy::Name(L"PortName");
    WCHAR data[] = L"COM7";
    // The size is in bytes and includes the terminator: five WCHARs, 10 bytes. The string read
    // back below comes without it.
    ASSERT_EQ(ZwSetValueKey(key, &value, 0, REG_SZ, data, sizeof(data)), STATUS_SUCCESS);
    ZwClose(key);
    // Reading by full path, not through the handle, shows where the device key lives: in Device
    // Parameters under the instance's Enum key.
    auto stored = sim::CurrentRegistry().GetString(
        "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\7&abc&0&2"
        "\\Device Parameters",
        "PortName");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, "COM7");

    // For the driver key only the open is checked, not its location.
    ASSERT_EQ(IoOpenDeviceRegistryKey(pdo, PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key),
              STATUS_SUCCESS);
    ZwClose(key);
  });
}

}  // namespace
