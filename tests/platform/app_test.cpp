// The application API: what a driver sees of each request (buffers, lengths,
// create options, file object, calling context) and what the application
// gets back.
#include <cstring>
#include <string>
#include <vector>

#include "io_toy_stack.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "sim/pool.h"
#include "support/sim_test.h"

namespace {

class AppTest : public SimTest {};

// What the device saw of the last request.
struct Seen {
  // Grows with each request, starting with the create that the fixture's open sends, so tests
  // compare its size or clear it first. The fields below are overwritten instead.
  std::vector<UCHAR> majors;
  PVOID system_buffer = nullptr;
  PVOID user_buffer = nullptr;
  PVOID type3 = nullptr;
  std::string input;  // bytes found in the system buffer (or Type3InputBuffer)
  bool read_buffer_zeroed = false;  // a read's system buffer held only zeros when it came
  ULONG create_options = 0;
  PFILE_OBJECT file_object = nullptr;
  // This level and the mode below start at values the checks do not expect, so a check cannot pass
  // before Dispatch has recorded a request.
  KIRQL irql = HIGH_LEVEL;
  KPROCESSOR_MODE mode = KernelMode;
  std::string fiber;
};

// A serial-like device: answers from a script the test sets per request.
struct ScriptedDevice {
  Seen seen;
  // Used for reads, writes, device controls and queries. A create and the requests under default
  // set their own status.
  NTSTATUS status = STATUS_SUCCESS;
  std::string reply;        // written to the output buffer
  // The byte count reported for reads and device controls; the other cases in Dispatch replace it.
  ULONG_PTR information = 0;

  // Records the request, answers it by major function and completes it before returning, so no
  // request is left pending. The status and information start from the script and a case may
  // replace them.
  NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    seen.majors.push_back(sp->MajorFunction);
    seen.system_buffer = irp->AssociatedIrp.SystemBuffer;
    seen.user_buffer = irp->UserBuffer;
    seen.file_object = sp->FileObject;
    seen.irql = KeGetCurrentIrql();
    seen.mode = irp->RequestorMode;
    seen.fiber = sim::CurrentFiberName();
    NTSTATUS s = status;
    ULONG_PTR info = information;
    switch (sp->MajorFunction) {
      case IRP_MJ_CREATE:
        // The top byte of Options holds the create disposition; the mask leaves the create options
        // alone.
        seen.create_options = sp->Parameters.Create.Options & 0xFFFFFF;
        if (seen.create_options & FILE_DIRECTORY_FILE) s = STATUS_NOT_A_DIRECTORY;
        else s = STATUS_SUCCESS;
        info = 0;
        break;
      case IRP_MJ_READ:
        // The scan has to come before the reply is copied in, or the reply's own bytes would count
        // as leftovers. A read of length 0 leaves the flag true.
        if (auto* b = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer)) {
          seen.read_buffer_zeroed = true;
          for (ULONG i = 0; i < sp->Parameters.Read.Length; ++i)
            seen.read_buffer_zeroed = seen.read_buffer_zeroed && b[i] == 0;
        }
        // The whole reply is copied, whatever length the read asked for. A test that scripts
        // "hello" for a read of 4 therefore writes one byte past the buffer.
        if (irp->AssociatedIrp.SystemBuffer)
          std::memcpy(irp->AssociatedIrp.SystemBuffer, reply.data(), reply.size());
        else if (irp->UserBuffer)
          std::memcpy(irp->UserBuffer, reply.data(), reply.size());
        break;
      case IRP_MJ_WRITE:
        // A write is taken from the system buffer without a fallback, so tests that write need a
        // device with DO_BUFFERED_IO.
        seen.input.assign(static_cast<char*>(irp->AssociatedIrp.SystemBuffer),
                          sp->Parameters.Write.Length);
        info = sp->Parameters.Write.Length;
        break;
      case IRP_MJ_DEVICE_CONTROL: {
        ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
        seen.type3 = sp->Parameters.DeviceIoControl.Type3InputBuffer;
        // METHOD_NEITHER passes the caller's input pointer in Type3InputBuffer and its output
        // pointer in UserBuffer; the other methods used here have their input in the system
        // buffer.
        const char* input = METHOD_FROM_CTL_CODE(sp->Parameters.DeviceIoControl.IoControlCode) ==
                                    METHOD_NEITHER
                                ? static_cast<char*>(seen.type3)
                                : static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        // Saved before the reply is written: a buffered control has one system buffer for both
        // directions, so "xyz" would otherwise read back as the start of the reply.
        seen.input.assign(input, in);
        void* out = METHOD_FROM_CTL_CODE(sp->Parameters.DeviceIoControl.IoControlCode) ==
                            METHOD_NEITHER
                        ? irp->UserBuffer
                        : irp->AssociatedIrp.SystemBuffer;
        if (out) std::memcpy(out, reply.data(), reply.size());
        break;
      }
      case IRP_MJ_QUERY_INFORMATION:
        // The full requested length is cleared but just the structure's size is reported, so a
        // query with room for 64 bytes returns fewer.
        std::memset(irp->AssociatedIrp.SystemBuffer, 0, sp->Parameters.QueryFile.Length);
        info = sizeof(FILE_STANDARD_INFORMATION);
        break;
      default:
        // Flush, cleanup, close and set-information land here and succeed even while a test has
        // scripted an error for other requests.
        s = STATUS_SUCCESS;
        info = 0;
        break;
    }
    irp->IoStatus.Status = s;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp, IO_SERIAL_INCREMENT);
    // Returns the local copy, because the IRP may be gone once it has been completed.
    return s;
  }
};

// Members are destroyed in reverse order: the file first, then the stack, and last the device that
// the stack's callback uses. The callback holds this fixture's address, so a Fixture must stay
// where it was built.
struct Fixture {
  ScriptedDevice dev;
  toy::Stack stack;
  std::unique_ptr<sim::app::File> file;

  explicit Fixture(ULONG flags = DO_BUFFERED_IO) {
    stack.Add([this](PDEVICE_OBJECT d, PIRP irp) { return dev.Dispatch(d, irp); },
              L"\\Device\\Scripted", flags);
    UNICODE_STRING link = toy::Name(L"\\DosDevices\\COM6");
    UNICODE_STRING target = toy::Name(L"\\Device\\Scripted");
    IoCreateSymbolicLink(&link, &target);
    EXPECT_EQ(sim::app::File::Open("\\\\.\\COM6", &file), STATUS_SUCCESS);
  }
};

// Builds the string from the byte range, not from a C string, so zero bytes are kept in the
// comparison.
std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST_F(AppTest, BufferedReadCopiesBackWhatTheDriverReported) {
  Run([&] {
    Fixture f;
    f.dev.reply = "hello";
    f.dev.information = 5;
    // Asks for 10 bytes and gets 5: the size of the returned data follows the information field,
    // not the requested length.
    sim::app::Result r = f.file->Read(10);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 5u);
    EXPECT_EQ(Bytes(r.data), "hello");
    EXPECT_EQ(r.priority_boost, IO_SERIAL_INCREMENT);
    // The driver worked on the I/O manager's copy, not on the caller's buffer.
    EXPECT_NE(f.dev.seen.system_buffer, nullptr);
    EXPECT_NE(f.dev.seen.system_buffer, f.dev.seen.user_buffer);
    // Dispatch ran on an application fiber at PASSIVE_LEVEL for a user-mode caller.
    EXPECT_EQ(f.dev.seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(f.dev.seen.mode, UserMode);
    // A result of 0 means that the fiber's name begins with "app".
    EXPECT_EQ(f.dev.seen.fiber.find("app"), 0u) << f.dev.seen.fiber;
    // The driver must see the same file object that the application's handle stands for.
    EXPECT_EQ(f.dev.seen.file_object, f.file->file_object());

    sim::app::Result w = f.file->Write("AT\r");
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.information, 3u);
    EXPECT_EQ(f.dev.seen.input, "AT\r");
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
}

TEST_F(AppTest, DeviceControlBuffersByMethod) {
  struct Case {
    const char* what;
    ULONG method;
    NTSTATUS status;
    ULONG_PTR information;
    std::string returned;  // what the application gets
  };
  // The driver writes the same eight bytes in each case, so the differences come from method,
  // status and information. With information 6 the caller gets "abcdef"; with an error it gets
  // nothing, although the driver had filled the buffer.
  const Case cases[] = {
      {"buffered success", METHOD_BUFFERED, STATUS_SUCCESS, 6, "abcdef"},
      {"buffered warning still copies", METHOD_BUFFERED, STATUS_BUFFER_OVERFLOW, 8, "abcdefgh"},
      {"buffered error copies nothing", METHOD_BUFFERED, STATUS_BUFFER_TOO_SMALL, 4, ""},
      {"neither: the driver writes the caller's buffer", METHOD_NEITHER, STATUS_SUCCESS, 3,
       "abc"},
  };
  Run([&] {
    Fixture f;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      f.dev.status = c.status;
      f.dev.information = c.information;
      f.dev.reply = "abcdefgh";
      // Function 0x800 is the start of the range left to vendors, so the code cannot be taken for
      // a standard serial one.
      ULONG code = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x800, c.method, FILE_ANY_ACCESS);
      sim::app::Result r = f.file->DeviceControl(code, "xyz", 3, 8);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(Bytes(r.data), c.returned);
      EXPECT_EQ(f.dev.seen.input, "xyz");
      if (c.method == METHOD_BUFFERED) {
        EXPECT_NE(f.dev.seen.system_buffer, nullptr);
        EXPECT_EQ(f.dev.seen.type3, nullptr);
      } else {
        EXPECT_EQ(f.dev.seen.system_buffer, nullptr);
        EXPECT_NE(f.dev.seen.type3, nullptr);
      }
    }
    f.dev.status = STATUS_SUCCESS;
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
}

TEST_F(AppTest, UnbufferedDeviceSeesTheCallersBuffer) {
  Run([&] {
    // With neither buffered nor direct I/O in the flags, the read carries the caller's own address
    // in UserBuffer and no system buffer.
    Fixture f(0);
    f.dev.reply = "xy";
    f.dev.information = 2;
    sim::app::Result r = f.file->Read(4);
    EXPECT_EQ(Bytes(r.data), "xy");
    EXPECT_EQ(f.dev.seen.system_buffer, nullptr);
    EXPECT_NE(f.dev.seen.user_buffer, nullptr);
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
}

TEST_F(AppTest, FileInformationLengthsAreCheckedBeforeTheDriver) {
  Run([&] {
    Fixture f;
    // The open has already been recorded, so the later check is for an unchanged count, not for
    // zero.
    size_t before = f.dev.seen.majors.size();
    EXPECT_EQ(f.file->QueryInformation(FileStandardInformation, 10).status,
              STATUS_INFO_LENGTH_MISMATCH);
    // Four bytes are too few for the 64-bit file size in the structure.
    EXPECT_EQ(f.file->SetInformation(FileEndOfFileInformation, "1234", 4).status,
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(f.dev.seen.majors.size(), before);  // nothing reached the driver
    sim::app::Result q = f.file->QueryInformation(FileStandardInformation, 64);
    EXPECT_EQ(q.status, STATUS_SUCCESS);
    EXPECT_EQ(q.data.size(), sizeof(FILE_STANDARD_INFORMATION));
    FILE_END_OF_FILE_INFORMATION eof{};
    EXPECT_EQ(f.file->SetInformation(FileEndOfFileInformation, &eof, sizeof(eof)).status,
              STATUS_SUCCESS);
    EXPECT_EQ(f.dev.seen.majors.back(), IRP_MJ_SET_INFORMATION);
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
}

TEST_F(AppTest, OpenPassesCreateOptionsAndCloseSendsCleanupThenClose) {
  Run([&] {
    Fixture f;
    EXPECT_EQ(f.dev.seen.create_options, ULONG(FILE_NON_DIRECTORY_FILE));
    EXPECT_EQ(sim::OpenFileCount(f.stack.top()), 1);
    // Drops the create, so that the list below holds exactly the flush and the two requests of the
    // close.
    f.dev.seen.majors.clear();
    EXPECT_EQ(f.file->Flush().status, STATUS_SUCCESS);
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
    EXPECT_EQ(f.dev.seen.majors,
              (std::vector<UCHAR>{IRP_MJ_FLUSH_BUFFERS, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
    EXPECT_EQ(sim::OpenFileCount(f.stack.top()), 0);
    EXPECT_EQ(f.file->Read(1).status, STATUS_INVALID_HANDLE);

    sim::app::OpenOptions directory;
    directory.create_options = FILE_DIRECTORY_FILE;
    std::unique_ptr<sim::app::File> other;
    // The bare name "COM6" reaches the same device as the prefixed path. A refused open must leave
    // the pointer null.
    EXPECT_EQ(sim::app::File::Open("COM6", &other, directory), STATUS_NOT_A_DIRECTORY);
    EXPECT_EQ(other, nullptr);
  });
}

TEST_F(AppTest, ExclusiveDeviceRefusesASecondOpen) {
  Run([&] {
    Fixture f(DO_BUFFERED_IO | DO_EXCLUSIVE);
    std::unique_ptr<sim::app::File> second;
    EXPECT_EQ(sim::app::File::Open("COM6", &second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
    // The refusal lasts as long as the first handle is open: after its close the same open
    // succeeds.
    EXPECT_EQ(sim::app::File::Open("COM6", &second), STATUS_SUCCESS);
    EXPECT_EQ(second->Close(), STATUS_SUCCESS);
  });
}

// A driver that keeps a request's system buffer past the completion: its
// first touch afterwards is a finding that names the IRP, caught as it
// happens in every build, and the run goes on (a read sees the freed
// pattern).
TEST_F(AppTest, SystemBufferTouchedAfterCompletionIsAFindingNamingTheIrp) {
  struct Case {
    const char* what;
    UCHAR major;
    bool write;
    size_t offset;
    const char* detail;
  };
  const Case cases[] = {
      {"a write's buffer read", IRP_MJ_WRITE, false, 0, "read of byte 0 of the system buffer of IRP#"},
      {"a read's buffer written", IRP_MJ_READ, true, 3, "write of byte 3 of the system buffer of IRP#"},
      {"a control's buffer read past its end", IRP_MJ_DEVICE_CONTROL, false, 100,
       "read of byte 100 of the system buffer of IRP#"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a world without findings, since exactly one is asserted below.
    ResetWorld();
    Run([&] {
      Fixture f;
      ULONG code = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
      NTSTATUS status = c.major == IRP_MJ_WRITE  ? f.file->Write("abcde", 5).status
                        : c.major == IRP_MJ_READ ? f.file->Read(8).status
                                                 : f.file->DeviceControl(code, "xyz", 3, 8).status;
      EXPECT_EQ(status, STATUS_SUCCESS);
      // volatile makes the compiler perform the access even though its result is otherwise
      // unimportant. The pointer is the one the driver saw, kept after the request was completed.
      auto* kept = static_cast<volatile unsigned char*>(f.dev.seen.system_buffer);
      ASSERT_NE(kept, nullptr);
      if (c.write) {
        kept[c.offset] = 0x55;
      } else {
        // Reads the byte once, which gives the single finding expected below. Offset 100 lies
        // beyond the control's 8-byte buffer and still shows the freed pattern.
        EXPECT_EQ(kept[c.offset], sim::kFreedFill);
      }
      ASSERT_EQ(world().findings().size(), 1u);
      const std::string& detail = world().findings()[0].detail;
      EXPECT_NE(detail.find(c.detail), std::string::npos) << detail;
      EXPECT_NE(detail.find(sim::MajorFunctionName(c.major)), std::string::npos) << detail;
      // The finding does not stop the run, so the file can still be closed normally.
      EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
    });
    ExpectFinding("io.system-buffer-after-completion");
  }
}

// System buffers' pages are taken again once they leave the quarantine
// (here at once): each buffer comes zeroed, with its guard after its own
// length, whatever the buffer before it in the same pages held or how long
// it was.
TEST_F(AppTest, ReusedSystemBufferPagesComeZeroedAndGuarded) {
  Run([&] {
    sim::CurrentPool().set_quarantine_budget_bytes(0);
    Fixture f;
    // Lengths in pairs that share a mapping's size: a shorter buffer after
    // a longer one, and back.
    for (ULONG length : {5000u, 4100u, 5000u, 8u, 3000u, 8u, 4096u, 4096u}) {
      SCOPED_TRACE(length);
      // The fill is a nonzero letter, 'i' for 5000 and 's' for 4100, so pages reused without
      // clearing fail the zero check of the next read.
      f.dev.reply = std::string(length, char('a' + length % 26));  // fills it all
      f.dev.information = length;
      sim::app::Result r = f.file->Read(length);
      EXPECT_EQ(r.status, STATUS_SUCCESS);
      EXPECT_TRUE(f.dev.seen.read_buffer_zeroed);
      EXPECT_EQ(Bytes(r.data), f.dev.reply);
      EXPECT_TRUE(world().findings().empty()) << world().findings().front().detail;
    }
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
}

TEST_F(AppTest, SystemBufferOverrunIsFoundAtCompletion) {
  Run([&] {
    Fixture f;
    f.dev.reply = "hello";  // one byte more than the read asks for
    // The reported count stays within the request, so the fault lies in the fifth byte written and
    // not in the information field.
    f.dev.information = 4;
    // The caller still gets its four bytes; the stray one shows up as a finding and not as data.
    EXPECT_EQ(Bytes(f.file->Read(4).data), "hell");
    EXPECT_EQ(f.file->Close(), STATUS_SUCCESS);
  });
  ExpectFinding("io.system-buffer-overrun");
}

}  // namespace
