// korvsetup.exe: installs the rig's drivers through setupapi, as a driver
// package installer does on Windows.
//
//   korvsetup add-driver INF
//     Stages a driver package: the INF goes into the system's INF folder
//     (and its files into the driver store), where Plug and Play finds it
//     when a matching device appears (pnputil /add-driver).
//   korvsetup root-device INF HARDWARE_ID
//     Creates a root-enumerated device with that hardware ID and installs
//     the INF's driver on it (devcon install).
//
// Exit status 0 on success; every failure names the call and its error.
#include <windows.h>
#include <newdev.h>
#include <cfgmgr32.h>
#include <setupapi.h>
#include <stdio.h>

#define MAX_CLASS_NAME_LEN_CHARS 32

static int Fail(const wchar_t* what) {
  DWORD error = GetLastError();
  wchar_t text[256] = L"";
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, text,
                 256, NULL);
  fwprintf(stderr, L"korvsetup: %ls failed: error %lu %ls\n", what, error, text);
  return 1;
}

static int AddDriver(const wchar_t* inf) {
  wchar_t full[MAX_PATH], staged[MAX_PATH];
  if (GetFullPathNameW(inf, MAX_PATH, full, NULL) == 0) {
    return Fail(L"GetFullPathName");
  }
  if (!SetupCopyOEMInfW(full, NULL, SPOST_PATH, 0, staged, MAX_PATH, NULL, NULL)) {
    return Fail(L"SetupCopyOEMInf");
  }
  wprintf(L"korvsetup: %ls staged as %ls\n", full, staged);
  return 0;
}

static int RootDevice(const wchar_t* inf, const wchar_t* hardwareId) {
  wchar_t full[MAX_PATH];
  if (GetFullPathNameW(inf, MAX_PATH, full, NULL) == 0) {
    return Fail(L"GetFullPathName");
  }
  GUID classGuid;
  wchar_t className[MAX_CLASS_NAME_LEN_CHARS];
  if (!SetupDiGetINFClassW(full, &classGuid, className, MAX_CLASS_NAME_LEN_CHARS, NULL)) {
    return Fail(L"SetupDiGetINFClass");
  }
  HDEVINFO set = SetupDiCreateDeviceInfoList(&classGuid, NULL);
  if (set == INVALID_HANDLE_VALUE) {
    return Fail(L"SetupDiCreateDeviceInfoList");
  }
  SP_DEVINFO_DATA device = {.cbSize = sizeof(device)};
  if (!SetupDiCreateDeviceInfoW(set, className, &classGuid, NULL, NULL, DICD_GENERATE_ID,
                                &device)) {
    int status = Fail(L"SetupDiCreateDeviceInfo");
    SetupDiDestroyDeviceInfoList(set);
    return status;
  }
  // REG_MULTI_SZ: the ID and an empty string.
  wchar_t ids[256] = {0};
  size_t n = wcslen(hardwareId);
  if (n + 2 > 256) {
    fwprintf(stderr, L"korvsetup: hardware ID too long\n");
    return 2;
  }
  wcscpy(ids, hardwareId);
  if (!SetupDiSetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, (const BYTE*)ids,
                                         (DWORD)((n + 2) * sizeof(wchar_t)))) {
    int status = Fail(L"SetupDiSetDeviceRegistryProperty");
    SetupDiDestroyDeviceInfoList(set);
    return status;
  }
  if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &device)) {
    int status = Fail(L"SetupDiCallClassInstaller(DIF_REGISTERDEVICE)");
    SetupDiDestroyDeviceInfoList(set);
    return status;
  }
  wchar_t instance[MAX_DEVICE_ID_LEN] = L"";
  SetupDiGetDeviceInstanceIdW(set, &device, instance, MAX_DEVICE_ID_LEN, NULL);
  SetupDiDestroyDeviceInfoList(set);
  wprintf(L"korvsetup: root device %ls registered (%ls)\n", instance, className);

  BOOL reboot = FALSE;
  if (!UpdateDriverForPlugAndPlayDevicesW(NULL, hardwareId, full, INSTALLFLAG_FORCE, &reboot)) {
    return Fail(L"UpdateDriverForPlugAndPlayDevices");
  }
  wprintf(L"korvsetup: driver of %ls installed on %ls%ls\n", full, instance,
          reboot ? L" (reboot asked)" : L"");
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && wcscmp(argv[1], L"add-driver") == 0) {
    return AddDriver(argv[2]);
  }
  if (argc == 4 && wcscmp(argv[1], L"root-device") == 0) {
    return RootDevice(argv[2], argv[3]);
  }
  fwprintf(stderr, L"usage: korvsetup add-driver INF | root-device INF HARDWARE_ID\n");
  return 2;
}
