// The application API: opens, reads, writes, device controls, flushes, file
// information, cancellation and close, each request built the way the I/O
// manager builds it for a user-mode caller and sent from an application
// fiber of its own.
#include "sim/app.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "io_internal.h"
#include "race.h"
#include "sim/pnp.h"
#include "sim/pool.h"
#include "sim/sched.h"

namespace sim::app {

struct FileState {
  PFILE_OBJECT file_object = nullptr;
  PDEVICE_OBJECT device = nullptr;  // what the name resolved to
  std::u16string file_name;         // storage of FileObject->FileName
  IO_SECURITY_CONTEXT security{};
  bool open = false;
  bool cleaned_up = false;  // IRP_MJ_CLEANUP was sent: no new requests
  NTSTATUS cleanup_status = STATUS_SUCCESS;
  // Requests sent on the file, for CancelIo and the close. Those gone are
  // dropped from time to time (each holds its request's memory), so that a
  // file used for a long time does not grow with every request.
  std::vector<std::weak_ptr<RequestState>> requests;
  size_t prune_requests_at = 64;

  bool usable() const { return open && !cleaned_up; }

  // A file that was never closed (a test that forgot, or a request that never
  // completed) still gives its file object back with its last reference.
  ~FileState() { std::free(file_object); }
};

struct RequestState {
  // What to send.
  UCHAR major = 0;
  ULONG control_code = 0;
  FILE_INFORMATION_CLASS info_class = FileBasicInformation;
  std::vector<uint8_t> input;
  ULONG output_length = 0;
  bool returns_data = false;
  OpenOptions open;

  std::shared_ptr<FileState> file;
  KEVENT done;
  KEVENT dispatched;            // IoCallDriver has returned on the request's fiber
  Result result;
  PIRP irp = nullptr;          // while the I/O manager holds it
  bool completed = false;
  bool cancel_pending = false;  // Cancel() before the IRP was sent
  int cancelling = 0;           // Cancel() is inside IoCancelIrp
  PIRP release_after_cancel = nullptr;  // completed meanwhile; freed when the cancel returns
  void* system_buffer = nullptr;
  size_t system_buffer_bytes = 0;
  bool copy_back = false;

  ~RequestState() {
    ForgetObjectName(&done);
    ForgetObjectName(&dispatched);
  }
};

namespace {

using sim::io::IrpOrigin;

// The smallest buffer each information class accepts; the I/O manager
// refuses shorter ones before any driver sees the request.
ULONG MinimumInformationLength(FILE_INFORMATION_CLASS c) {
  switch (c) {
    case FileBasicInformation: return sizeof(FILE_BASIC_INFORMATION);
    case FileStandardInformation: return sizeof(FILE_STANDARD_INFORMATION);
    case FilePositionInformation: return sizeof(FILE_POSITION_INFORMATION);
    case FileEndOfFileInformation: return sizeof(FILE_END_OF_FILE_INFORMATION);
    case FileAllocationInformation: return sizeof(FILE_ALLOCATION_INFORMATION);
    default: return 0;
  }
}

void UseSystemBuffer(RequestState& s, PIRP irp, ULONG size, bool output) {
  if (size == 0) return;
  s.system_buffer = CurrentPool().AllocateSystemBuffer(size);
  s.system_buffer_bytes = size;
  SIM_RACE(Fresh(s.system_buffer, size));
  if (!s.input.empty()) std::memcpy(s.system_buffer, s.input.data(), s.input.size());
  irp->AssociatedIrp.SystemBuffer = s.system_buffer;
  irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
  if (output) {
    irp->Flags |= IRP_INPUT_OPERATION;
    s.copy_back = true;
  }
}

// Fills the request's stack location and buffers, as the system services
// (NtReadFile, NtDeviceIoControlFile, ...) do.
void Prepare(RequestState& s, PIRP irp, PIO_STACK_LOCATION sp, PDEVICE_OBJECT top) {
  const bool buffered_device = (top->Flags & DO_BUFFERED_IO) != 0;
  if (s.returns_data) s.result.data.assign(s.output_length, 0);
  PVOID user_output = s.returns_data && s.output_length ? s.result.data.data() : nullptr;
  switch (s.major) {
    case IRP_MJ_CREATE:
      s.file->security.DesiredAccess = s.open.access;
      s.file->security.FullCreateOptions = s.open.create_options;
      sp->Parameters.Create.SecurityContext = &s.file->security;
      sp->Parameters.Create.Options = (s.open.disposition << 24) | (s.open.create_options & 0xFFFFFF);
      sp->Parameters.Create.ShareAccess = static_cast<USHORT>(s.open.share);
      irp->Flags |= IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
      break;
    case IRP_MJ_READ:
      sp->Parameters.Read.Length = s.output_length;
      irp->Flags |= IRP_READ_OPERATION;
      // FIXME: direct I/O devices would get an MDL; here they see UserBuffer.
      if (buffered_device) UseSystemBuffer(s, irp, s.output_length, true);
      irp->UserBuffer = user_output;
      break;
    case IRP_MJ_WRITE:
      sp->Parameters.Write.Length = static_cast<ULONG>(s.input.size());
      irp->Flags |= IRP_WRITE_OPERATION;
      if (buffered_device) {
        UseSystemBuffer(s, irp, static_cast<ULONG>(s.input.size()), false);
      }
      irp->UserBuffer = s.input.empty() ? nullptr : s.input.data();
      break;
    case IRP_MJ_DEVICE_CONTROL: {
      ULONG in = static_cast<ULONG>(s.input.size());
      sp->Parameters.DeviceIoControl.IoControlCode = s.control_code;
      sp->Parameters.DeviceIoControl.InputBufferLength = in;
      sp->Parameters.DeviceIoControl.OutputBufferLength = s.output_length;
      switch (METHOD_FROM_CTL_CODE(s.control_code)) {
        case METHOD_BUFFERED:
          UseSystemBuffer(s, irp, in > s.output_length ? in : s.output_length,
                          s.output_length != 0);
          break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
          // FIXME: no MDL for the output buffer on the host; drivers reach it
          // through UserBuffer.
          UseSystemBuffer(s, irp, in, false);
          break;
        case METHOD_NEITHER:
          sp->Parameters.DeviceIoControl.Type3InputBuffer = s.input.empty() ? nullptr : s.input.data();
          break;
      }
      irp->UserBuffer = user_output;
      break;
    }
    case IRP_MJ_QUERY_INFORMATION:
      sp->Parameters.QueryFile.Length = s.output_length;
      sp->Parameters.QueryFile.FileInformationClass = s.info_class;
      UseSystemBuffer(s, irp, s.output_length, true);
      irp->UserBuffer = user_output;
      break;
    case IRP_MJ_SET_INFORMATION:
      sp->Parameters.SetFile.Length = static_cast<ULONG>(s.input.size());
      sp->Parameters.SetFile.FileInformationClass = s.info_class;
      UseSystemBuffer(s, irp, static_cast<ULONG>(s.input.size()), false);
      break;
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
      irp->Flags |= IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
      break;
    default:
      break;
  }
}

// Returns whether the IRP may be freed now: a cancel in progress holds it,
// as the system's cancel holds the thread's IRPs against completion.
bool Finish(const std::shared_ptr<RequestState>& s, PIRP irp) {
  const NTSTATUS status = irp->IoStatus.Status;
  const ULONG_PTR info = irp->IoStatus.Information;
  if (s->returns_data && info > s->output_length && !NT_ERROR(status)) {
    Report("io.information-exceeds-buffer",
           Format("%s completed with Information %llu for a %lu-byte buffer",
                  MajorFunctionName(s->major).c_str(), (unsigned long long)info,
                  (unsigned long)s->output_length));
  }
  ULONG kept = static_cast<ULONG>(info < s->output_length ? info : s->output_length);
  if (s->system_buffer) {
    if (s->copy_back && !NT_ERROR(status)) std::memcpy(s->result.data.data(), s->system_buffer, kept);
    // The driver's last look at the buffer must come before this.
    SIM_RACE(Touch(s->system_buffer, s->system_buffer_bytes, race::Kind::Free, nullptr,
                   "the system buffer of a completed request"));
    // Into the quarantine: a driver that touches it from now on is caught.
    CurrentPool().ReleaseSystemBuffer(s->system_buffer, io::DescribeIrp(irp, io::Io().FindIrp(irp)));
    s->system_buffer = nullptr;
  }
  if (s->returns_data) s->result.data.resize(NT_ERROR(status) ? 0 : kept);
  s->result.status = status;
  s->result.information = info;
  if (io::IrpRecord* r = io::Io().FindIrp(irp)) s->result.priority_boost = r->boost;
  s->completed = true;
  s->irp = nullptr;
  KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
  if (s->cancelling) {
    s->release_after_cancel = irp;
    return false;
  }
  return true;
}

// Sends the request from a new application fiber; returns at once.
void Start(const std::shared_ptr<RequestState>& s) {
  KeInitializeEvent(&s->done, NotificationEvent, FALSE);
  KeInitializeEvent(&s->dispatched, NotificationEvent, FALSE);
  // Completed requests leave the list now and then, so that a file that
  // stays open for millions of requests does not keep them all.
  auto& requests = s->file->requests;
  if (requests.size() >= 64 && requests.size() % 64 == 0) {
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [](const std::weak_ptr<RequestState>& w) {
                                    auto r = w.lock();
                                    return !r || r->completed;
                                  }),
                   requests.end());
  }
  requests.push_back(s);
  std::string name = "app " + MajorFunctionName(s->major);
  World::Current()->Spawn(FiberKind::Application, name, [s] {
    PFILE_OBJECT fo = s->file->file_object;
    PDEVICE_OBJECT top = IoGetAttachedDevice(s->file->device);
    PIRP irp = io::AllocateOwnedIrp(top->StackSize, IrpOrigin::Application, "application",
                                    [s](PIRP i) { return Finish(s, i); });
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = fo;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = s->major;
    sp->FileObject = fo;
    Prepare(*s, irp, sp, top);
    s->irp = irp;
    bool create = s->major == IRP_MJ_CREATE;
    if (create) io::CreateDispatchStarts(s->file->device);
    IoCallDriver(top, irp);
    if (create) io::CreateDispatchEnds(s->file->device);
    if (s->cancel_pending && !s->completed && s->irp) Request(s).Cancel();
    KeSetEvent(&s->dispatched, IO_NO_INCREMENT, FALSE);
  });
}

std::shared_ptr<RequestState> NewRequest(const std::shared_ptr<FileState>& file, UCHAR major) {
  auto s = std::make_shared<RequestState>();
  s->file = file;
  s->major = major;
  return s;
}

// A request the I/O manager answers itself, without sending anything.
RequestPtr Answered(NTSTATUS status) {
  auto s = std::make_shared<RequestState>();
  KeInitializeEvent(&s->done, NotificationEvent, TRUE);
  KeInitializeEvent(&s->dispatched, NotificationEvent, TRUE);
  s->completed = true;
  s->result.status = status;
  return std::make_shared<Request>(s);
}

// A caller that finds the request completed has seen its completion as
// surely as one that waited for it: to the race detector both acquire the
// completion's event.
const Result& WaitFor(RequestState& s) {
  if (!s.completed) {
    KeWaitForSingleObject(&s.done, UserRequest, UserMode, FALSE, nullptr);
  } else {
    SIM_RACE(Acquire(&s.done));
  }
  return s.result;
}

// A synchronous call returns once the request has completed and its
// dispatch routine has returned, as on Windows, where the routine runs on
// the calling thread: the routine may still be running after completing
// the request, and the caller must not take the device away under it.
const Result& WaitForCall(RequestState& s) {
  KeWaitForSingleObject(&s.dispatched, UserRequest, UserMode, FALSE, nullptr);
  return WaitFor(s);
}

Result Call(const RequestPtr& request) {
  request->WaitDispatched();
  return request->Wait();
}

}  // namespace

// ---------------------------------------------------------------------------
// Request.

bool Request::done() const {
  if (!state_->completed) return false;
  SIM_RACE(Acquire(&state_->done));
  return true;
}

bool Request::dispatched() const { return KeReadStateEvent(&state_->dispatched) != 0; }

void Request::WaitDispatched() {
  KeWaitForSingleObject(&state_->dispatched, UserRequest, UserMode, FALSE, nullptr);
}

const Result& Request::Wait() { return WaitFor(*state_); }

const Result& Request::result() const { return state_->result; }

bool Request::Cancel() {
  RequestState& s = *state_;
  if (s.completed) return false;
  if (!s.irp) {
    s.cancel_pending = true;
    return true;
  }
  s.cancelling++;
  BOOLEAN called = IoCancelIrp(s.irp);
  if (--s.cancelling == 0 && s.release_after_cancel) {
    if (io::IrpRecord* r = io::Io().FindIrp(s.release_after_cancel)) io::Io().ReleaseIrp(r);
    s.release_after_cancel = nullptr;
  }
  return called != FALSE;
}

// ---------------------------------------------------------------------------
// File.

NTSTATUS File::Open(const std::string& name, std::unique_ptr<File>* file,
                    const OpenOptions& options) {
  if (file) file->reset();
  PDEVICE_OBJECT device = nullptr;
  std::u16string rest;
  NTSTATUS status = io::Resolve(io::KernelNameFromUser(name), &device, &rest);
  if (!NT_SUCCESS(status)) return status;
  io::DeviceRecord* rec = io::Io().FindDevice(device);
  if (!rec || rec->deleted || (device->Flags & DO_DEVICE_INITIALIZING)) return STATUS_NO_SUCH_DEVICE;
  if ((device->Flags & DO_EXCLUSIVE) && rec->open_files > 0) return STATUS_ACCESS_DENIED;

  auto fs = std::make_shared<FileState>();
  fs->device = device;
  fs->file_name = rest;
  fs->file_object = static_cast<PFILE_OBJECT>(std::calloc(1, sizeof(FILE_OBJECT)));
  PFILE_OBJECT fo = fs->file_object;
  fo->Type = IO_TYPE_FILE;
  fo->Size = sizeof(FILE_OBJECT);
  fo->DeviceObject = device;
  fo->ReadAccess = (options.access & (GENERIC_READ | FILE_READ_DATA)) != 0;
  fo->WriteAccess = (options.access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;
  fo->SharedRead = (options.share & FILE_SHARE_READ) != 0;
  fo->SharedWrite = (options.share & FILE_SHARE_WRITE) != 0;
  fo->FileName.Buffer = fs->file_name.empty() ? nullptr : reinterpret_cast<PWSTR>(fs->file_name.data());
  fo->FileName.Length = static_cast<USHORT>(fs->file_name.size() * 2);
  fo->FileName.MaximumLength = fo->FileName.Length;

  auto s = NewRequest(fs, IRP_MJ_CREATE);
  s->open = options;
  Start(s);
  status = WaitForCall(*s).status;
  if (!NT_SUCCESS(status)) {
    std::free(fs->file_object);
    fs->file_object = nullptr;
    return status;
  }
  fs->open = true;
  if (io::DeviceRecord* r = io::Io().FindDevice(device)) r->open_files++;
  PnpNoteHandleOpened(device);
  Trace("io.app", "opened " + name);
  if (file) file->reset(new File(fs));
  return status;
}

File::~File() = default;

bool File::is_open() const { return state_->open; }
PFILE_OBJECT File::file_object() const { return state_->file_object; }
PDEVICE_OBJECT File::device() const { return state_->device; }

RequestPtr File::ReadAsync(ULONG length) {
  if (!state_->usable()) return Answered(STATUS_INVALID_HANDLE);
  auto s = NewRequest(state_, IRP_MJ_READ);
  s->output_length = length;
  s->returns_data = true;
  Start(s);
  return std::make_shared<Request>(s);
}

RequestPtr File::WriteAsync(const void* data, ULONG length) {
  if (!state_->usable()) return Answered(STATUS_INVALID_HANDLE);
  auto s = NewRequest(state_, IRP_MJ_WRITE);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (length) s->input.assign(p, p + length);
  Start(s);
  return std::make_shared<Request>(s);
}

RequestPtr File::DeviceControlAsync(ULONG code, const void* input, ULONG input_length,
                                    ULONG output_length) {
  if (!state_->usable()) return Answered(STATUS_INVALID_HANDLE);
  auto s = NewRequest(state_, IRP_MJ_DEVICE_CONTROL);
  s->control_code = code;
  const uint8_t* p = static_cast<const uint8_t*>(input);
  if (input && input_length) s->input.assign(p, p + input_length);
  s->output_length = output_length;
  s->returns_data = true;
  Start(s);
  return std::make_shared<Request>(s);
}

RequestPtr File::FlushAsync() {
  if (!state_->usable()) return Answered(STATUS_INVALID_HANDLE);
  auto s = NewRequest(state_, IRP_MJ_FLUSH_BUFFERS);
  Start(s);
  return std::make_shared<Request>(s);
}

RequestPtr File::QueryInformationAsync(FILE_INFORMATION_CLASS info_class, ULONG length) {
  if (!state_->usable()) return Answered(STATUS_INVALID_HANDLE);
  if (info_class <= 0 || info_class >= FileMaximumInformation) return Answered(STATUS_INVALID_INFO_CLASS);
  if (length < MinimumInformationLength(info_class)) return Answered(STATUS_INFO_LENGTH_MISMATCH);
  auto s = NewRequest(state_, IRP_MJ_QUERY_INFORMATION);
  s->info_class = info_class;
  s->output_length = length;
  s->returns_data = true;
  Start(s);
  return std::make_shared<Request>(s);
}

RequestPtr File::SetInformationAsync(FILE_INFORMATION_CLASS info_class, const void* data,
                                     ULONG length) {
  if (!state_->usable()) return Answered(STATUS_INVALID_HANDLE);
  if (info_class <= 0 || info_class >= FileMaximumInformation) return Answered(STATUS_INVALID_INFO_CLASS);
  if (length < MinimumInformationLength(info_class)) return Answered(STATUS_INFO_LENGTH_MISMATCH);
  auto s = NewRequest(state_, IRP_MJ_SET_INFORMATION);
  s->info_class = info_class;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (data && length) s->input.assign(p, p + length);
  Start(s);
  return std::make_shared<Request>(s);
}

Result File::Read(ULONG length) { return Call(ReadAsync(length)); }
Result File::Write(const void* data, ULONG length) { return Call(WriteAsync(data, length)); }
Result File::DeviceControl(ULONG code, const void* input, ULONG input_length, ULONG output_length) {
  return Call(DeviceControlAsync(code, input, input_length, output_length));
}
Result File::Flush() { return Call(FlushAsync()); }
Result File::QueryInformation(FILE_INFORMATION_CLASS info_class, ULONG length) {
  return Call(QueryInformationAsync(info_class, length));
}
Result File::SetInformation(FILE_INFORMATION_CLASS info_class, const void* data, ULONG length) {
  return Call(SetInformationAsync(info_class, data, length));
}

void File::CancelIo() {
  for (auto& w : state_->requests) {
    if (auto s = w.lock()) {
      if (!s->completed) Request(s).Cancel();
    }
  }
}

NTSTATUS File::Cleanup() {
  FileState& fs = *state_;
  if (!fs.usable()) return STATUS_INVALID_HANDLE;
  auto cleanup = NewRequest(state_, IRP_MJ_CLEANUP);
  Start(cleanup);
  fs.cleanup_status = WaitForCall(*cleanup).status;
  fs.cleaned_up = true;
  return fs.cleanup_status;
}

NTSTATUS File::Close() {
  FileState& fs = *state_;
  if (!fs.open) return STATUS_INVALID_HANDLE;
  if (!fs.cleaned_up) Cleanup();
  NTSTATUS status = fs.cleanup_status;
  // The file object is referenced by every request still in flight and by
  // every thread still in its system call on it; the close goes out when
  // the last of them has completed and every dispatch routine that was
  // sent one has returned.
  for (auto& w : fs.requests) {
    if (auto s = w.lock()) WaitForCall(*s);
  }
  fs.requests.clear();
  auto close = NewRequest(state_, IRP_MJ_CLOSE);
  Start(close);
  WaitForCall(*close);
  fs.open = false;
  io::FileClosed(fs.device);
  PnpNoteHandleClosed(fs.device);
  std::free(fs.file_object);
  fs.file_object = nullptr;
  return status;
}

}  // namespace sim::app
