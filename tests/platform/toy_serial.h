// A toy serial port for the tests of the Win32 comm layer: a driver whose
// one device, \Device\ToySerial0 with the link COM7, keeps the settings a
// serial port keeps, answers the serial control codes as a serial port does
// (checks of buffer lengths and values included) and records every control
// code with its input and the output length asked for.
//
//   toy::SerialPort port;            // inside a run
//   port.Create();
//   sim::app::File::Open("\\\\.\\COM7", &file);
//   ... port.calls, port.fail[IOCTL_SERIAL_SET_HANDFLOW] = STATUS_...,
//   port.RaiseEvents(SERIAL_EV_RXCHAR) ...
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "km/kernel.h"
#include "km/ntddser.h"
#include "sim/iomgr.h"

namespace toy {

// Requests to the device go through Dispatch, which finds the SerialPort by the pointer in the
// device extension, to Serve. Serve logs a control code, lets the fail map end it early, and
// otherwise checks it and reads or changes the public fields. Tests use the same fields directly,
// so they are at once the state of the device and the way to set up a case. One WAIT_ON_MASK can
// stay pending; an event, a new mask, a cleanup or a cancel ends it, and the cancel spin lock
// settles which one completes it. Create comes before the first open, and the object must outlive
// the requests, as the device keeps its raw address.
struct SerialCall {
  ULONG code;
  std::vector<uint8_t> input;
  ULONG output_length;
  // Compares the output length as well as the input, so two requests that differ only in the size
  // of their answer buffer are unequal.
  bool operator==(const SerialCall& o) const {
    return code == o.code && input == o.input && output_length == o.output_length;
  }
};

// GoogleTest prints a record with this when a comparison fails. Input bytes 01 and AB with no
// output read as the code's name, then "in[01 ab] out 0".
inline std::ostream& operator<<(std::ostream& os, const SerialCall& c) {
  os << sim::ControlCodeName(c.code, false) << " in[";
  for (size_t i = 0; i < c.input.size(); ++i) {
    char b[4];
    // Four characters are just enough: a space, two hex digits and the terminating zero. The first
    // byte goes without the space.
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", c.input[i]);
    os << b;
  }
  return os << "] out " << c.output_length;
}

// The bytes of a record as a control code carries them.
template <typename T>
std::vector<uint8_t> Bytes(const T& value) {
  // Copies the memory of the value as it lies, padding included, so T has to be a plain record
  // without pointers to data of its own.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
  return std::vector<uint8_t>(p, p + sizeof value);
}

class SerialPort {
 public:
  // The settings, as a port has them after its first open.
  SERIAL_BAUD_RATE baud{19200};
  // One stop bit, no parity and eight data bits, in the member order of the record: StopBits,
  // Parity, WordLength.
  SERIAL_LINE_CONTROL line{STOP_BIT_1, NO_PARITY, 8};
  SERIAL_CHARS chars{0x1A, 0x00, 0x7F, 0x00, 0x11, 0x13};
  // Neither line is under handshake here, so the SET and CLR codes for DTR and RTS are accepted at
  // first. Both limits lie within the 4096 bytes of read_buffer_size, as HandflowValid asks of a
  // new record.
  SERIAL_HANDFLOW handflow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 2048, 512};
  SERIAL_TIMEOUTS timeouts{};
  ULONG read_buffer_size = 4096;  // bytes; SET_QUEUE_SIZE enlarges it
  ULONG tx_queue_size = 0;        // the last OutSize, bytes
  // While this is zero, RaiseEvents keeps nothing and a WAIT_ON_MASK is refused.
  ULONG wait_mask = 0;
  ULONG events = 0;           // events seen and not yet reported to a wait
  ULONG modem_status = 0x30;  // 16550 layout: CTS and DSR on
  SERIAL_STATUS status{};     // what GET_COMMSTATUS reports; Errors cleared by it
  // Changed by the SET and CLR codes alone; a new handflow leaves dtr and rts as they were.
  bool dtr = false, rts = false, break_on = false, xoff_held = false;
  // resets is a count, but purges gathers the mask bits of the accepted requests: masks 1 and then
  // 8 leave 9.
  ULONG resets = 0, purges = 0;
  std::string immediate;  // characters sent by IMMEDIATE_CHAR

  std::vector<SerialCall> calls;   // every control code, in order
  std::map<ULONG, NTSTATUS> fail;  // codes that end with this status, checked first

  // Creates the driver and the device; call inside a run.
  void Create() {
    sim::IoCreateDriverObject(L"\\Driver\\toyserial", &driver_);
    // Create, close, cleanup and the rest share one entry point; Serve tells them apart by
    // MajorFunction.
    for (auto& f : driver_->MajorFunction) f = Dispatch;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, L"\\Device\\ToySerial0");
    RtlInitUnicodeString(&link, L"\\DosDevices\\COM7");
    IoCreateDevice(driver_, sizeof(SerialPort*), &name, FILE_DEVICE_SERIAL_PORT, 0, FALSE,
                   &device_);
    *static_cast<SerialPort**>(device_->DeviceExtension) = this;
    // This flag governs reads and writes. How a control code passes its buffers is encoded in the
    // code itself.
    device_->Flags |= DO_BUFFERED_IO;
    // Windows refuses opens while this flag is set, and clears it by itself only for devices made
    // in DriverEntry.
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    IoCreateSymbolicLink(&link, &name);
  }

  // Events happened on the line: a waiting WAIT_ON_MASK whose mask they
  // meet completes with them.
  void RaiseEvents(ULONG happened) {
    // Events outside the mask are dropped here, not kept for a later mask. With only
    // SERIAL_EV_RXCHAR in the mask, RXCHAR and CTS together store RXCHAR. If no wait is pending
    // the bits stay, and the next WAIT_ON_MASK completes at once with them.
    events |= happened & wait_mask;
    if (events) CompleteWait(events);
  }

  bool wait_pending() const { return pending_wait_ != nullptr; }

  // Codes recorded since the last call of TakeCalls.
  std::vector<SerialCall> TakeCalls() {
    std::vector<SerialCall> out;
    out.swap(calls);
    return out;
  }

 private:
  static SerialPort* Of(PDEVICE_OBJECT d) { return *static_cast<SerialPort**>(d->DeviceExtension); }

  static NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp) { return Of(d)->Serve(irp); }

  // Returning the status lets a dispatch path complete and return in one statement, with both
  // values equal. Information is forced to zero on failure. The IRP must not be touched after this
  // call.
  static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = NT_SUCCESS(status) ? information : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  // Runs with the cancel spin lock held. The wait is forgotten under that lock, and the lock is
  // released at the IRQL saved in the IRP before completion, since completion may run code that
  // takes the lock again.
  static VOID CancelWait(PDEVICE_OBJECT d, PIRP irp) {
    Of(d)->pending_wait_ = nullptr;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Complete(irp, STATUS_CANCELLED);
  }

  // Takes the waiting WAIT_ON_MASK back from its cancel routine, if it can.
  PIRP TakeWait() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    PIRP irp = pending_wait_;
    // Whoever gets the non-null routine back owns the IRP. Null means that a cancel took it first:
    // CancelWait then completes the IRP and clears pending_wait_ itself, so both stay untouched
    // here. Without this test the IRP could be completed twice.
    if (irp && !IoSetCancelRoutine(irp, nullptr)) irp = nullptr;  // its cancel runs
    if (irp) pending_wait_ = nullptr;
    IoReleaseCancelSpinLock(irql);
    return irp;
  }

  void CompleteWait(ULONG reported) {
    PIRP irp = TakeWait();
    if (!irp) return;
    *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = reported;
    // Cleared only once a wait has really been taken; with none pending the early return above
    // keeps the events. It comes before completion, so that a new wait begun in response does not
    // report them again.
    events = 0;
    Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
  }

  NTSTATUS Wait(PIRP irp) {
    // Only one wait can be in progress; a second is refused and the first stays pending.
    if (wait_mask == 0 || pending_wait_) return Complete(irp, STATUS_INVALID_PARAMETER);
    if (events) {
      *static_cast<ULONG*>(irp->AssociatedIrp.SystemBuffer) = events;
      events = 0;
      return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The IRP is marked before it can be cancelled or completed by others. From here on the
    // routine must return STATUS_PENDING, even where it completes the IRP itself.
    IoMarkIrpPending(irp);
    pending_wait_ = irp;
    IoSetCancelRoutine(irp, CancelWait);
    // A cancel that came before the routine was set found nothing to call, so the flag is checked
    // afterwards. If the routine can be taken back, the IRP is completed here; if not, CancelWait
    // is already waiting for the lock and will do it.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
      pending_wait_ = nullptr;
      IoReleaseCancelSpinLock(irql);
      Complete(irp, STATUS_CANCELLED);
      return STATUS_PENDING;
    }
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
  }

  // One and a half stop bits go only with 5 data bits, and two only with 6 to 8. So 7 data bits
  // with two stop bits pass, while 5 with two fail.
  static bool LineControlValid(const SERIAL_LINE_CONTROL& l) {
    if (l.WordLength < 5 || l.WordLength > 8 || l.Parity > SPACE_PARITY) return false;
    if (l.StopBits == STOP_BITS_1_5) return l.WordLength == 5;
    if (l.StopBits == STOP_BITS_2) return l.WordLength != 5;
    return l.StopBits == STOP_BIT_1;
  }

  // The limits are signed, so they are tested for below zero before the cast to ULONG. Both DTR
  // bits together are no mode and are refused. The upper bound is the current buffer: a limit of
  // 5000 fails at 4096 bytes but passes once SET_QUEUE_SIZE has raised it to 8192.
  bool HandflowValid(const SERIAL_HANDFLOW& h) const {
    return !(h.ControlHandShake & SERIAL_CONTROL_INVALID) &&
           !(h.FlowReplace & SERIAL_FLOW_INVALID) &&
           (h.ControlHandShake & SERIAL_DTR_MASK) != SERIAL_DTR_MASK && h.XonLimit >= 0 &&
           ULONG(h.XonLimit) <= read_buffer_size && h.XoffLimit >= 0 &&
           ULONG(h.XoffLimit) <= read_buffer_size;
  }

  bool DtrUnderHandshake() const {
    return (handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
  }
  bool RtsUnderHandshake() const {
    // The mode is a field of two bits and toggle has both of them set, so the whole field is
    // compared, not a single bit.
    ULONG mode = handflow.FlowReplace & SERIAL_RTS_MASK;
    return mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE;
  }

  NTSTATUS Serve(PIRP irp) {
    PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
    if (sp->MajorFunction == IRP_MJ_CLEANUP) {
      // A wait left pending would keep its IRP alive after the last handle is closed. If a cancel
      // already owns it, TakeWait gives null and CancelWait finishes it.
      if (PIRP wait = TakeWait()) Complete(wait, STATUS_CANCELLED);
      return Complete(irp, STATUS_SUCCESS);
    }
    if (sp->MajorFunction != IRP_MJ_DEVICE_CONTROL) return Complete(irp, STATUS_SUCCESS);

    const ULONG code = sp->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = sp->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = sp->Parameters.DeviceIoControl.OutputBufferLength;
    void* buffer = irp->AssociatedIrp.SystemBuffer;
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    // Logged before the fail map and the checks, so refused codes show up in calls too. Without a
    // buffer the input is recorded as empty.
    calls.push_back({code, std::vector<uint8_t>(bytes, bytes + (buffer ? in : 0)), out});
    auto refused = fail.find(code);
    if (refused != fail.end()) return Complete(irp, refused->second);

    // The least input and output lengths of each code.
    auto needs = [&](ULONG in_size, ULONG out_size) { return in >= in_size && out >= out_size; };
    auto get = [&](const void* value, ULONG size) {
      if (!needs(0, size)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      std::memcpy(buffer, value, size);
      return Complete(irp, STATUS_SUCCESS, size);
    };
    // The length is judged before the value. Callers work out valid from a zeroed record when the
    // input is short, and that may well be invalid, yet the answer is still
    // STATUS_BUFFER_TOO_SMALL. A refused request leaves the setting as it was.
    auto set = [&](void* value, ULONG size, bool valid) {
      if (!needs(size, 0)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
      if (!valid) return Complete(irp, STATUS_INVALID_PARAMETER);
      std::memcpy(value, buffer, size);
      return Complete(irp, STATUS_SUCCESS);
    };
    auto line_state = [&](bool* line, bool value, bool refused_now) {
      if (refused_now) return Complete(irp, STATUS_INVALID_PARAMETER);
      *line = value;
      return Complete(irp, STATUS_SUCCESS);
    };
    auto ulong_in = [&] { return in >= 4 ? *static_cast<ULONG*>(buffer) : 0; };

    switch (code) {
      case IOCTL_SERIAL_GET_BAUD_RATE:
        return get(&baud, sizeof baud);
      case IOCTL_SERIAL_GET_LINE_CONTROL:
        return get(&line, sizeof line);
      case IOCTL_SERIAL_GET_CHARS:
        return get(&chars, sizeof chars);
      case IOCTL_SERIAL_GET_HANDFLOW:
        return get(&handflow, sizeof handflow);
      case IOCTL_SERIAL_GET_TIMEOUTS:
        return get(&timeouts, sizeof timeouts);
      case IOCTL_SERIAL_GET_WAIT_MASK:
        return get(&wait_mask, sizeof wait_mask);
      case IOCTL_SERIAL_GET_MODEMSTATUS:
        return get(&modem_status, sizeof modem_status);
      case IOCTL_SERIAL_GET_COMMSTATUS: {
        // The copy keeps the errors for the caller, since the next line clears them in the state.
        SERIAL_STATUS now = status;
        status.Errors = 0;
        return get(&now, sizeof now);
      }
      case IOCTL_SERIAL_GET_PROPERTIES: {
        SERIAL_COMMPROP p{};
        p.PacketLength = sizeof p;
        p.PacketVersion = 2;
        p.ServiceMask = SERIAL_SP_SERIALCOMM;
        p.MaxBaud = SERIAL_BAUD_USER;
        p.ProvSubType = SERIAL_SP_RS232;
        p.ProvCapabilities = 0xFF;
        p.SettableParams = 0x7F;
        p.SettableBaud = 0x46B70;
        p.SettableData = 0x000F;
        p.SettableStopParity = 0x1F07;
        // The only member that follows the state: it shows what SET_QUEUE_SIZE has made of the
        // buffer.
        p.CurrentRxQueue = read_buffer_size;
        return get(&p, sizeof p);
      }

      case IOCTL_SERIAL_SET_BAUD_RATE:
        return set(&baud, sizeof baud, needs(4, 0) && ulong_in() != 0);
      case IOCTL_SERIAL_SET_LINE_CONTROL: {
        SERIAL_LINE_CONTROL l{};
        if (in >= sizeof l) std::memcpy(&l, buffer, sizeof l);
        return set(&line, sizeof line, LineControlValid(l));
      }
      case IOCTL_SERIAL_SET_CHARS:
        return set(&chars, sizeof chars, true);
      case IOCTL_SERIAL_SET_HANDFLOW: {
        SERIAL_HANDFLOW h{};
        if (in >= sizeof h) std::memcpy(&h, buffer, sizeof h);
        return set(&handflow, sizeof handflow, HandflowValid(h));
      }
      case IOCTL_SERIAL_SET_TIMEOUTS: {
        SERIAL_TIMEOUTS t{};
        if (in >= sizeof t) std::memcpy(&t, buffer, sizeof t);
        // Refused only if all three are MAXULONG; two of them at that value are accepted.
        bool valid =
            !(t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
              t.ReadTotalTimeoutConstant == MAXULONG);
        return set(&timeouts, sizeof timeouts, valid);
      }
      case IOCTL_SERIAL_SET_QUEUE_SIZE: {
        if (!needs(sizeof(SERIAL_QUEUE_SIZE), 0)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        auto* q = static_cast<SERIAL_QUEUE_SIZE*>(buffer);
        // The buffer never shrinks: with 4096, an InSize of 1024 changes nothing and 8192 is taken
        // over.
        if (q->InSize > read_buffer_size) read_buffer_size = q->InSize;
        tx_queue_size = q->OutSize;
        return Complete(irp, STATUS_SUCCESS);
      }
      case IOCTL_SERIAL_SET_WAIT_MASK: {
        if (!needs(4, 0)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        // Only the low 13 bits may be set, so 0x1FFF is the largest mask.
        if (ulong_in() & 0xFFFFE000) return Complete(irp, STATUS_INVALID_PARAMETER);
        // A new mask ends the wait in progress, reporting nothing.
        CompleteWait(0);
        wait_mask = ulong_in();
        // Events seen under the old mask are not reported to a wait under the new one.
        events = 0;
        return Complete(irp, STATUS_SUCCESS);
      }
      case IOCTL_SERIAL_WAIT_ON_MASK:
        // Checked here because Wait and CompleteWait write a ULONG without looking at the length
        // again.
        if (!needs(0, 4)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        return Wait(irp);
      case IOCTL_SERIAL_PURGE: {
        if (!needs(4, 0)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        ULONG mask = ulong_in();
        // At least one of the low four bits is needed, and no other may be set.
        if (mask == 0 || (mask & 0xFFFFFFF0)) return Complete(irp, STATUS_INVALID_PARAMETER);
        purges |= mask;
        return Complete(irp, STATUS_SUCCESS);
      }
      case IOCTL_SERIAL_IMMEDIATE_CHAR:
        if (!needs(1, 0)) return Complete(irp, STATUS_BUFFER_TOO_SMALL);
        immediate += static_cast<char>(bytes[0]);
        return Complete(irp, STATUS_SUCCESS);

      case IOCTL_SERIAL_SET_DTR:
        return line_state(&dtr, true, DtrUnderHandshake());
      case IOCTL_SERIAL_CLR_DTR:
        return line_state(&dtr, false, DtrUnderHandshake());
      case IOCTL_SERIAL_SET_RTS:
        return line_state(&rts, true, RtsUnderHandshake());
      case IOCTL_SERIAL_CLR_RTS:
        return line_state(&rts, false, RtsUnderHandshake());
      case IOCTL_SERIAL_SET_BREAK_ON:
        return line_state(&break_on, true, false);
      case IOCTL_SERIAL_SET_BREAK_OFF:
        return line_state(&break_on, false, false);
      case IOCTL_SERIAL_SET_XOFF:
        return line_state(&xoff_held, true, false);
      case IOCTL_SERIAL_SET_XON:
        return line_state(&xoff_held, false, false);
      case IOCTL_SERIAL_RESET_DEVICE:
        resets++;
        return Complete(irp, STATUS_SUCCESS);
      default:
        return Complete(irp, STATUS_INVALID_PARAMETER);
    }
  }

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  PIRP pending_wait_ = nullptr;  // the WAIT_ON_MASK in progress; cancel spin lock
};

}  // namespace toy
