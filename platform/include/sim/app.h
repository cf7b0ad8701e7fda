// The application side of the simulated machine: what a Win32 program does
// with CreateFile, ReadFile, WriteFile, DeviceIoControl, FlushFileBuffers,
// the file-information calls, CancelIo and CloseHandle, for tests and tools.
//
// Every request is built and sent on an application fiber
// (FiberKind::Application) of its own, so a driver's dispatch routine runs
// at PASSIVE_LEVEL in a thread that is not the caller's. Buffers are carried
// the way the I/O manager carries them: for DO_BUFFERED_IO devices and for
// METHOD_BUFFERED control codes a system buffer of the larger of the two
// lengths, copied back on completion unless the status is an error. The
// synchronous calls and Wait() block the calling fiber; call them from a
// fiber inside World::Run (a SimTest::Run body, for example).
//
//   std::unique_ptr<sim::app::File> port;
//   ASSERT_EQ(sim::app::File::Open("\\\\.\\COM6", &port), STATUS_SUCCESS);
//   auto read = port->ReadAsync(10);
//   port->Write("AT\r", 3);
//   read->Wait();
//   port->Close();
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "km/io.h"

namespace sim::app {

struct OpenOptions {
  ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE;
  ULONG share = 0;
  ULONG disposition = FILE_OPEN;
  ULONG create_options = FILE_NON_DIRECTORY_FILE;  // FILE_DIRECTORY_FILE etc.
};

// What a request came back with.
struct Result {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  CCHAR priority_boost = 0;    // what the completing driver passed
  std::vector<uint8_t> data;   // bytes returned: read data, control or query output
};

struct FileState;
struct RequestState;

// An asynchronous request (an OVERLAPPED operation).
class Request {
 public:
  explicit Request(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}
  bool done() const;
  // Whether the dispatch routine the request was sent to has returned
  // (pending or not); true once done.
  bool dispatched() const;
  // Blocks the calling fiber until it has: what an overlapped Win32 call
  // waits for before it reports completion or ERROR_IO_PENDING.
  void WaitDispatched();
  // Blocks the calling fiber until the request completed.
  const Result& Wait();
  // The result so far (status STATUS_PENDING until done).
  const Result& result() const;
  // Cancels this request (IoCancelIrp). A request not yet sent is cancelled
  // as soon as it is. Returns whether a cancel routine was called (or the
  // cancel is queued); false once it completed.
  bool Cancel();

 private:
  std::shared_ptr<RequestState> state_;
};
using RequestPtr = std::shared_ptr<Request>;

class File {
 public:
  // Resolves `name` through the object namespace ("\\\\.\\COM6", "COM6", a
  // kernel name, a device interface's symbolic name) and sends
  // IRP_MJ_CREATE to the top of the device's stack.
  static NTSTATUS Open(const std::string& name, std::unique_ptr<File>* file,
                       const OpenOptions& options = {});
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Synchronous requests return once the request has completed and the
  // dispatch routine it was sent to has returned (on Windows that routine
  // runs on the calling thread). The asynchronous forms return at once.
  Result Read(ULONG length);
  Result Write(const void* data, ULONG length);
  Result Write(const std::string& data) { return Write(data.data(), ULONG(data.size())); }
  Result DeviceControl(ULONG code, const void* input, ULONG input_length, ULONG output_length);
  Result Flush();
  Result QueryInformation(FILE_INFORMATION_CLASS info_class, ULONG length);
  Result SetInformation(FILE_INFORMATION_CLASS info_class, const void* data, ULONG length);

  RequestPtr ReadAsync(ULONG length);
  RequestPtr WriteAsync(const void* data, ULONG length);
  RequestPtr DeviceControlAsync(ULONG code, const void* input, ULONG input_length,
                                ULONG output_length);
  RequestPtr FlushAsync();
  RequestPtr QueryInformationAsync(FILE_INFORMATION_CLASS info_class, ULONG length);
  RequestPtr SetInformationAsync(FILE_INFORMATION_CLASS info_class, const void* data,
                                 ULONG length);

  // Cancels every request of this file that has not completed (CancelIo).
  void CancelIo();
  // IRP_MJ_CLEANUP, then (once every request of the file has completed)
  // IRP_MJ_CLOSE. Returns the cleanup's status. A file not closed by the
  // test stays open; the destructor sends nothing.
  NTSTATUS Close();
  // IRP_MJ_CLEANUP alone, as the system sends it when the file's last handle
  // is closed while requests of the file may still be in flight. Returns its
  // status. Afterwards the file takes no new requests, and Close() sends
  // only IRP_MJ_CLOSE (once every request has completed).
  NTSTATUS Cleanup();
  bool is_open() const;

  PFILE_OBJECT file_object() const;
  PDEVICE_OBJECT device() const;  // the device the name resolved to

 private:
  explicit File(std::shared_ptr<FileState> state) : state_(std::move(state)) {}
  std::shared_ptr<FileState> state_;
};

}  // namespace sim::app
