// The modem's side of the USB stack: what a hub and host controller answer
// to the function driver's URBs. Descriptor reads, selections and class
// requests are answered at once; bulk IN and interrupt IN transfers wait on
// their pipe, cancellable, until the model has bytes or a line change to
// deliver; bulk OUT transfers hand their bytes to the model and complete.
// A modem that is gone fails everything with USBD_STATUS_DEVICE_GONE.
#include "bus.h"

// The acm layout: a communication interface (class 2, subclass 2, protocol
// 1) with its functional descriptors and an interrupt IN endpoint, and a
// data interface (class 0x0A) with one bulk IN and one bulk OUT endpoint.
static const UCHAR DEVICE_DESCRIPTOR[18] = {
    18, USB_DEVICE_DESCRIPTOR_TYPE,
    0x00, 0x02,  // bcdUSB 2.00
    0x02,        // bDeviceClass: communications
    0x00, 0x00,  // bDeviceSubClass, bDeviceProtocol
    64,          // bMaxPacketSize0
    0x09, 0x12,  // idVendor 0x1209
    0x01, 0x7A,  // idProduct 0x7A01
    0x00, 0x01,  // bcdDevice 1.00
    1, 2, 3,     // iManufacturer, iProduct, iSerialNumber
    1,           // bNumConfigurations
};

// The descriptor lengths add up to this: 9 for the configuration, 9+5+5+4+5+7 = 35 for interface 0
// with its endpoint, and 9+7+7 = 23 for interface 1. It must change with the table. A value that
// is too large leaves zero bytes at the end, and FindInterface would then step by a length of 0
// and never finish. It also has to stay below 256, because the high byte of wTotalLength is
// written as 0.
#define CONFIG_TOTAL 67
static const UCHAR CONFIG_DESCRIPTOR[CONFIG_TOTAL] = {
    9, USB_CONFIGURATION_DESCRIPTOR_TYPE,
    CONFIG_TOTAL, 0,  // wTotalLength
    2,                // bNumInterfaces
    1,                // bConfigurationValue
    0,                // iConfiguration
    0x80,             // bmAttributes: bus powered, no remote wake-up
    50,               // bMaxPower: 100 mA
    // Interface 0: communication, abstract control model, AT commands.
    9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 1, 0x02, 0x02, 0x01, 0,
    0x05, 0x24, 0x00, 0x10, 0x01,  // CS_INTERFACE Header, bcdCDC 1.10
    0x05, 0x24, 0x01, 0x00, 0x01,  // Call Management: none, data interface 1
    0x04, 0x24, 0x02, 0x02,        // ACM: line coding and serial state
    0x05, 0x24, 0x06, 0x00, 0x01,  // Union: master 0, slave 1
    7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, 0x03, 16, 0, 16,  // interrupt IN, 16 bytes, 16 ms
    // Interface 1: data.
    9, USB_INTERFACE_DESCRIPTOR_TYPE, 1, 0, 2, 0x0A, 0x00, 0x00, 0,
    7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x82, 0x02, 64, 0, 0,  // bulk IN, 64 bytes
    7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x02, 0x02, 64, 0, 0,  // bulk OUT, 64 bytes
};

// Eight header bytes followed by the two bytes of the line state.
#define SERIAL_STATE_LENGTH 10
#define CDC_SET_LINE_CODING 0x20
#define CDC_GET_LINE_CODING 0x21
#define CDC_SET_CONTROL_LINE_STATE 0x22

// A collection of requests to complete once the modem lock is released.
#define DONE_MAX 16
typedef struct DONE {
  // Only the first count entries mean anything, and irps[i] belongs with status[i]. The arrays are
  // not initialised, so a user must set count to 0 before adding to them.
  ULONG count;
  PIRP irps[DONE_MAX];
  NTSTATUS status[DONE_MAX];
} DONE;

// The URB results must be in place before this runs, because the IRPs and their URBs go back to
// their owner here. Call it without the modem lock: a completion routine may submit its next
// transfer at once, and that path takes the lock again.
static void FinishDone(DONE* done) {
  for (ULONG i = 0; i < done->count; i++) {
    CompleteIrp(done->irps[i], done->status[i], 0);
  }
  done->count = 0;
}

// Valid for a submitted URB only while the IRP is still ours; after completion neither the stack
// location nor the URB may be touched.
static PURB UrbOf(PIRP irp) {
  return (PURB)IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1;
}

// The index is not checked, so callers must have ruled out the -1 of PipeIndex first. The names
// have to stay in the order of the PIPE_ constants.
static const char* PipeName(int pipe) {
  static const char* const names[PIPE_COUNT] = {"interrupt IN", "bulk IN", "bulk OUT"};
  return names[pipe];
}

// A pipe handle is the address of the modem's own PIPE entry, as FillInterface hands it out. The
// handle is only compared and not followed, so a stale or foreign value gives -1 instead of a bad
// access.
static int PipeIndex(MODEM* modem, USBD_PIPE_HANDLE handle) {
  for (int i = 0; i < PIPE_COUNT; i++) {
    if (handle == (USBD_PIPE_HANDLE)&modem->pipes[i]) {
      return i;
    }
  }
  return -1;
}

// A plain buffer address wins over the MDL. The result is null when the URB has neither, or when
// the MDL cannot be mapped, so callers check it against the length they need.
static PVOID TransferBuffer(PVOID buffer, PMDL mdl) {
  if (buffer != NULL || mdl == NULL) {
    return buffer;
  }
  return MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
}

// ---------------------------------------------------------------------------
// Pending transfers.

static VOID CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
  // The system enters a cancel routine with the cancel spin lock held. It is given back first, so
  // that it is never held together with the modem lock.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  MODEM* modem = (MODEM*)device->DeviceExtension;
  KIRQL irql;
  KeAcquireSpinLock(&modem->lock, &irql);
  // The entry is sure to be linked by now: QueueTransfer holds the modem lock from setting the
  // cancel routine until the insertion, and TakePending leaves an IRP alone once its cancel
  // routine has been claimed.
  RemoveEntryList(&irp->Tail.Overlay.ListEntry);
  modem->stats.transfersCancelled++;
  KeReleaseSpinLock(&modem->lock, irql);
  UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
  UrbOf(irp)->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
  CompleteIrp(irp, STATUS_CANCELLED, 0);
}

// Takes the oldest transfer of a pipe that no cancel routine owns.
// Modem lock held.
static PIRP TakePending(PIPE* pipe) {
  for (PLIST_ENTRY e = pipe->pending.Flink; e != &pipe->pending; e = e->Flink) {
    PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
    // Whoever swaps the cancel routine out owns the IRP. A null result means cancellation has
    // already claimed it; the entry then stays in the list for CancelTransfer to unlink, and the
    // search goes on to the next one.
    if (IoSetCancelRoutine(irp, NULL) != NULL) {
      RemoveEntryList(e);
      return irp;
    }
  }
  return NULL;
}

// Queues a transfer on its pipe, or completes it cancelled if it already
// was. Modem lock not held.
static NTSTATUS QueueTransfer(MODEM* modem, PIPE* pipe, PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&modem->lock, &irql);
  // Tested again under the lock, since the modem can go after ModemInternalControl looked. Without
  // this a transfer could be queued behind the sweep of ModemFailAll and wait forever.
  if (modem->gone) {
    KeReleaseSpinLock(&modem->lock, irql);
    UrbOf(irp)->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  }
  // The IRP must be marked pending before it can be cancelled or served, because another thread
  // may complete it as soon as the lock is released. Both later exits therefore return
  // STATUS_PENDING, even the one that completes the IRP here.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelTransfer);
  // Cancellation may have come before the routine was set, in which case nobody will call it. If
  // the swap returns null instead, CancelTransfer is already running and waiting for the modem
  // lock, so the IRP is still inserted below for it to remove.
  if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
    modem->stats.transfersCancelled++;
    KeReleaseSpinLock(&modem->lock, irql);
    UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
    CompleteIrp(irp, STATUS_CANCELLED, 0);
    return STATUS_PENDING;
  }
  InsertTailList(&pipe->pending, &irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&modem->lock, irql);
  // The model may already hold bytes or a line change from before this transfer arrived, so it is
  // served at once. The IRP may be complete by the time this returns and must not be used again.
  ModemServe(modem);
  return STATUS_PENDING;
}

// ModemFailAll: ends every waiting transfer of the modem with `usbd` and
// `status`. Modem lock not held.
void ModemFailAll(MODEM* modem, NTSTATUS status, USBD_STATUS usbd) {
  // Works in batches of at most DONE_MAX: with 40 transfers waiting, the passes take 16, 16 and 8,
  // and a fourth finds none and returns. Transfers queued by completion routines in between are
  // swept up too, so a caller that wants the pipes to stay empty must set gone first, which makes
  // QueueTransfer refuse new ones.
  for (;;) {
    DONE done;
    done.count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&modem->lock, &irql);
    for (int p = 0; p < PIPE_COUNT && done.count < DONE_MAX; p++) {
      PIRP irp;
      // The room test comes first, because TakePending unlinks the IRP and one taken without a
      // free slot would be lost.
      while (done.count < DONE_MAX && (irp = TakePending(&modem->pipes[p])) != NULL) {
        UrbOf(irp)->UrbHeader.Status = usbd;
        UrbOf(irp)->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        if (usbd == USBD_STATUS_CANCELED) {
          modem->stats.transfersCancelled++;
        }
        done.irps[done.count] = irp;
        done.status[done.count++] = status;
      }
    }
    KeReleaseSpinLock(&modem->lock, irql);
    if (done.count == 0) {
      return;
    }
    FinishDone(&done);
  }
}

// Ends the waiting transfers of one pipe, oldest first, dropping the lock for each completion. An
// IRP that its cancel routine has claimed is not waited for, so it may complete after this
// returns.
static void AbortPipe(MODEM* modem, int pipe) {
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&modem->lock, &irql);
    PIRP irp = TakePending(&modem->pipes[pipe]);
    if (irp != NULL) {
      modem->stats.transfersCancelled++;
    }
    KeReleaseSpinLock(&modem->lock, irql);
    if (irp == NULL) {
      return;
    }
    UrbOf(irp)->UrbHeader.Status = USBD_STATUS_CANCELED;
    UrbOf(irp)->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    CompleteIrp(irp, STATUS_CANCELLED, 0);
  }
}

// ModemServe: delivers what the model holds to the waiting IN transfers:
// bytes to the bulk IN pipe, a SERIAL_STATE to the interrupt pipe when the
// lines changed. Modem lock not held.
void ModemServe(MODEM* modem) {
  // Each pass gathers finished transfers under the lock and completes them after releasing it.
  // Completions can queue new transfers, so passes repeat until one finishes nothing. Callers must
  // not hold the lock, as a spin lock cannot be taken twice by the same thread.
  for (;;) {
    DONE done;
    done.count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&modem->lock, &irql);
    while (done.count < DONE_MAX && modem->toHostCount != 0 && !modem->gone) {
      PIRP irp = TakePending(&modem->pipes[PIPE_BULK_IN]);
      if (irp == NULL) {
        break;
      }
      struct _URB_BULK_OR_INTERRUPT_TRANSFER* t = &UrbOf(irp)->UrbBulkOrInterruptTransfer;
      UCHAR* out = (UCHAR*)TransferBuffer(t->TransferBuffer, t->TransferBufferMDL);
      // One transfer takes what is there, up to its own size, and does not wait to be filled. With
      // 100 bytes held, a 64-byte read gets 64 and the next one gets 36.
      ULONG n = t->TransferBufferLength < modem->toHostCount ? t->TransferBufferLength
                                                             : modem->toHostCount;
      for (ULONG i = 0; i < n; i++) {
        out[i] = modem->toHost[modem->toHostHead];
        // toHost is a ring: the head wraps at RIG_TO_HOST_SIZE, and toHostCount alone tells how
        // much of it is filled.
        modem->toHostHead = (modem->toHostHead + 1) % RIG_TO_HOST_SIZE;
      }
      modem->toHostCount -= n;
      modem->stats.bytesToHost += n;
      // The URB carries the byte count back to the driver; the IRP itself is completed with 0 as
      // its information value.
      t->TransferBufferLength = n;
      UrbOf(irp)->UrbHeader.Status = USBD_STATUS_SUCCESS;
      done.irps[done.count] = irp;
      done.status[done.count++] = STATUS_SUCCESS;
    }
    // When the bulk transfers have filled the batch, the line change stays due and is looked at
    // again in the next pass.
    if (done.count < DONE_MAX && modem->stateDue && !modem->gone) {
      PIRP irp = TakePending(&modem->pipes[PIPE_NOTIFY]);
      if (irp != NULL) {
        struct _URB_BULK_OR_INTERRUPT_TRANSFER* t = &UrbOf(irp)->UrbBulkOrInterruptTransfer;
        UCHAR* out = (UCHAR*)TransferBuffer(t->TransferBuffer, t->TransferBufferMDL);
        if (t->TransferBufferLength >= SERIAL_STATE_LENGTH) {
          // The state is read at delivery, so several changes made while no interrupt transfer was
          // waiting reach the driver as one notification with the latest value.
          USHORT state = modem->serialState;
          const UCHAR notification[SERIAL_STATE_LENGTH] = {
              0xA1, 0x20,  // bmRequestType (class, interface, IN), SERIAL_STATE
              0, 0,        // wValue
              0, 0,        // wIndex: the communication interface
              2, 0,        // wLength
              (UCHAR)state, (UCHAR)(state >> 8),
          };
          RtlCopyMemory(out, notification, SERIAL_STATE_LENGTH);
          t->TransferBufferLength = SERIAL_STATE_LENGTH;
          modem->sentState = state;
          modem->stateDue = FALSE;
          modem->stats.notificationsSent++;
          UrbOf(irp)->UrbHeader.Status = USBD_STATUS_SUCCESS;
        } else {
          // A buffer under 10 bytes fails the transfer without a partial notification. stateDue
          // stays set, so the change goes to the next interrupt transfer with enough room.
          t->TransferBufferLength = 0;
          UrbOf(irp)->UrbHeader.Status = USBD_STATUS_BUFFER_OVERRUN;
        }
        done.irps[done.count] = irp;
        done.status[done.count++] =
            NT_SUCCESS(UrbOf(irp)->UrbHeader.Status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
      }
    }
    KeReleaseSpinLock(&modem->lock, irql);
    if (done.count == 0) {
      return;
    }
    FinishDone(&done);
  }
}

// ---------------------------------------------------------------------------
// URB functions.

static USBD_STATUS GetDescriptor(MODEM* modem, PURB urb) {
  UNREFERENCED_PARAMETER(modem);
  struct _URB_CONTROL_DESCRIPTOR_REQUEST* r = &urb->UrbControlDescriptorRequest;
  const UCHAR* data = NULL;
  ULONG length = 0;
  // Backing store for string descriptors. It lives only for this call, which is enough because the
  // bytes are copied out before returning.
  UCHAR string[64];
  switch (r->DescriptorType) {
    case USB_DEVICE_DESCRIPTOR_TYPE:
      data = DEVICE_DESCRIPTOR;
      length = sizeof(DEVICE_DESCRIPTOR);
      break;
    case USB_CONFIGURATION_DESCRIPTOR_TYPE:
      if (r->Index != 0) {
        return USBD_STATUS_STALL_PID;
      }
      data = CONFIG_DESCRIPTOR;
      length = sizeof(CONFIG_DESCRIPTOR);
      break;
    case USB_STRING_DESCRIPTOR_TYPE: {
      static const char* const strings[] = {NULL, "Korv", "TA4720 (test bus)", "KORVRIG0"};
      if (r->Index == 0) {
        string[0] = 4;
        string[1] = USB_STRING_DESCRIPTOR_TYPE;
        string[2] = 0x09;  // English (United States)
        string[3] = 0x04;
        length = 4;
      } else if (r->Index < 4) {
        const char* s = strings[r->Index];
        length = 2;
        // Widens each character to two bytes, low byte first, after the two-byte header. A
        // four-character string gives length 10; text beyond 31 characters would be cut off to fit
        // the 64 bytes.
        for (; *s != 0 && length + 2 <= sizeof(string); s++) {
          string[length++] = (UCHAR)*s;
          string[length++] = 0;
        }
        string[0] = (UCHAR)length;
        string[1] = USB_STRING_DESCRIPTOR_TYPE;
      } else {
        return USBD_STATUS_STALL_PID;
      }
      data = string;
      break;
    }
    default:
      return USBD_STATUS_STALL_PID;
  }
  UCHAR* out = (UCHAR*)TransferBuffer(r->TransferBuffer, r->TransferBufferMDL);
  // A short buffer gets the start of the descriptor and still succeeds. A driver can thus ask for
  // the first 9 bytes of the configuration, read the total of 67 from them, and ask again with a
  // buffer of that size.
  ULONG n = r->TransferBufferLength < length ? r->TransferBufferLength : length;
  if (n != 0 && out == NULL) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  RtlCopyMemory(out, data, n);
  r->TransferBufferLength = n;
  return USBD_STATUS_SUCCESS;
}

// The interface descriptor with this number and setting in our
// configuration, or null.
static const USB_INTERFACE_DESCRIPTOR* FindInterface(UCHAR number, UCHAR setting) {
  // Skips the configuration descriptor, then steps from one descriptor to the next by the length
  // in its first byte. Interface 0 is found at offset 9 and interface 1 at 44; the walk ends at
  // 67.
  ULONG at = CONFIG_DESCRIPTOR[0];
  while (at + 2 <= sizeof(CONFIG_DESCRIPTOR)) {
    const USB_INTERFACE_DESCRIPTOR* d = (const USB_INTERFACE_DESCRIPTOR*)&CONFIG_DESCRIPTOR[at];
    if (d->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && d->bInterfaceNumber == number &&
        d->bAlternateSetting == setting) {
      return d;
    }
    at += CONFIG_DESCRIPTOR[at];
  }
  return NULL;
}

// Fills one interface information block of a selection; FALSE when the
// interface does not exist or the block has no room for its pipes.
static BOOLEAN FillInterface(MODEM* modem, PUSBD_INTERFACE_INFORMATION info) {
  const USB_INTERFACE_DESCRIPTOR* d = FindInterface(info->InterfaceNumber, info->AlternateSetting);
  if (d == NULL || d->bInterfaceNumber >= 2) {
    return FALSE;
  }
  ULONG fixed = (ULONG)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);
  // Tested before anything is written. The room is counted from the descriptor's endpoints, while
  // the loop below writes one entry per matching pipe, so the modem's pipe table and
  // CONFIG_DESCRIPTOR must agree on the pipes of each interface.
  if (info->Length < fixed + d->bNumEndpoints * sizeof(USBD_PIPE_INFORMATION)) {
    return FALSE;
  }
  info->Class = d->bInterfaceClass;
  info->SubClass = d->bInterfaceSubClass;
  info->Protocol = d->bInterfaceProtocol;
  info->InterfaceHandle = (USBD_INTERFACE_HANDLE)&modem->interfaceTokens[d->bInterfaceNumber];
  info->NumberOfPipes = d->bNumEndpoints;
  ULONG k = 0;
  for (int p = 0; p < PIPE_COUNT; p++) {
    PIPE* pipe = &modem->pipes[p];
    if (pipe->interfaceNumber != d->bInterfaceNumber) {
      continue;
    }
    USBD_PIPE_INFORMATION* out = &info->Pipes[k++];
    out->MaximumPacketSize = pipe->maxPacket;
    out->EndpointAddress = pipe->endpoint;
    out->Interval = pipe->interval;
    out->PipeType = (USBD_PIPE_TYPE)pipe->type;
    out->PipeHandle = (USBD_PIPE_HANDLE)pipe;
    // A limit chosen by the driver is kept; only a zero is replaced.
    if (out->MaximumTransferSize == 0) {
      out->MaximumTransferSize = 4096;
    }
  }
  return TRUE;
}

// The interface blocks lie back to back in the URB, each as long as its own Length says. If one is
// refused, the blocks before it have already been filled, but the configuration handle and the
// configured flag are left as they were.
static USBD_STATUS SelectConfiguration(MODEM* modem, PURB urb) {
  struct _URB_SELECT_CONFIGURATION* s = &urb->UrbSelectConfiguration;
  if (s->ConfigurationDescriptor == NULL) {
    modem->configured = FALSE;
    RigLog("modem %lu: configuration cleared", (unsigned long)modem->index);
    return USBD_STATUS_SUCCESS;
  }
  UCHAR* block = (UCHAR*)&s->Interface;
  UCHAR* end = (UCHAR*)urb + urb->UrbHeader.Length;
  ULONG interfaces = s->ConfigurationDescriptor->bNumInterfaces;
  for (ULONG i = 0; i < interfaces; i++) {
    PUSBD_INTERFACE_INFORMATION info = (PUSBD_INTERFACE_INFORMATION)block;
    // The order of these tests matters: the fixed part must lie inside the URB before Length can
    // be read, and Length must fit before FillInterface writes up to it. FillInterface also
    // refuses a Length below the fixed size, so the step to the next block always moves forward.
    if (end - block < (LONG_PTR)FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) ||
        info->Length > (ULONG)(end - block) || !FillInterface(modem, info)) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
    block += info->Length;
  }
  s->ConfigurationHandle = (USBD_CONFIGURATION_HANDLE)&modem->configToken;
  modem->configured = TRUE;
  RigLog("modem %lu: configuration 1 selected, %lu interfaces", (unsigned long)modem->index,
         (unsigned long)interfaces);
  return USBD_STATUS_SUCCESS;
}

// Takes only the configuration handle that SelectConfiguration gave out. Both interfaces have just
// setting 0, so any other alternate setting is refused.
static USBD_STATUS SelectInterface(MODEM* modem, PURB urb) {
  struct _URB_SELECT_INTERFACE* s = &urb->UrbSelectInterface;
  if (s->ConfigurationHandle != (USBD_CONFIGURATION_HANDLE)&modem->configToken ||
      !FillInterface(modem, &s->Interface)) {
    return USBD_STATUS_INVALID_PARAMETER;
  }
  return USBD_STATUS_SUCCESS;
}

static USBD_STATUS ClassRequest(MODEM* modem, PURB urb) {
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* r = &urb->UrbControlVendorClassRequest;
  UCHAR* buffer = (UCHAR*)TransferBuffer(r->TransferBuffer, r->TransferBufferMDL);
  if (r->Index != 0) {
    return USBD_STATUS_STALL_PID;  // only the communication interface takes them
  }
  KIRQL irql;
  switch (r->Request) {
    case CDC_SET_LINE_CODING:
      // Fewer than the 7 bytes of a line coding are refused whole, so the stored setting is never
      // half replaced.
      if (r->TransferBufferLength < 7 || buffer == NULL) {
        return USBD_STATUS_STALL_PID;
      }
      KeAcquireSpinLock(&modem->lock, &irql);
      RtlCopyMemory(modem->lineCoding, buffer, 7);
      modem->stats.lineCodingSets++;
      KeReleaseSpinLock(&modem->lock, irql);
      r->TransferBufferLength = 7;
      return USBD_STATUS_SUCCESS;
    case CDC_GET_LINE_CODING: {
      ULONG n = r->TransferBufferLength < 7 ? r->TransferBufferLength : 7;
      if (n != 0 && buffer == NULL) {
        return USBD_STATUS_STALL_PID;
      }
      KeAcquireSpinLock(&modem->lock, &irql);
      RtlCopyMemory(buffer, modem->lineCoding, n);
      KeReleaseSpinLock(&modem->lock, irql);
      r->TransferBufferLength = n;
      return USBD_STATUS_SUCCESS;
    }
    case CDC_SET_CONTROL_LINE_STATE:
      KeAcquireSpinLock(&modem->lock, &irql);
      modem->stats.controlLineRequests++;
      // Bits 0 and 1 are DTR and RTS; the rest of the value is dropped. The model is called with
      // the lock held.
      ModelControlLines(modem, (USHORT)(r->Value & 3));
      KeReleaseSpinLock(&modem->lock, irql);
      r->TransferBufferLength = 0;
      // The model may answer a line change with bytes or a new line state. ModemServe takes the
      // lock itself, so it has to come after the release.
      ModemServe(modem);
      return USBD_STATUS_SUCCESS;
    default:
      return USBD_STATUS_STALL_PID;
  }
}

// Owns the IRP from here on: each path either completes it or hands it to QueueTransfer, so the
// caller must return the result without touching the IRP or the URB.
static NTSTATUS Transfer(MODEM* modem, PIRP irp, PURB urb) {
  struct _URB_BULK_OR_INTERRUPT_TRANSFER* t = &urb->UrbBulkOrInterruptTransfer;
  int p = PipeIndex(modem, t->PipeHandle);
  if (p < 0) {
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PIPE_HANDLE;
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  }
  PVOID buffer = TransferBuffer(t->TransferBuffer, t->TransferBufferMDL);
  // Rejecting a missing buffer here lets ModemServe copy without a check. A null buffer passes
  // only with length 0, for which the bulk path copies nothing and the interrupt path fails the
  // transfer as too short.
  if (buffer == NULL && t->TransferBufferLength != 0) {
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  }
  BOOLEAN in = (t->TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  // Bit 7 of an endpoint address marks IN: 0x82 has it and 0x02 does not. The transfer flag must
  // say the same, which also means that only IN transfers get as far as QueueTransfer.
  if (in != ((modem->pipes[p].endpoint & 0x80) != 0)) {
    RigLog("modem %lu: %s transfer in the wrong direction", (unsigned long)modem->index,
           PipeName(p));
    urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
    return CompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  }
  if (p == PIPE_BULK_OUT) {
    KIRQL irql;
    KeAcquireSpinLock(&modem->lock, &irql);
    modem->stats.bytesFromHost += t->TransferBufferLength;
    ModelHostData(modem, (const UCHAR*)buffer, t->TransferBufferLength);
    KeReleaseSpinLock(&modem->lock, irql);
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    // The write is completed before the model's answer to it is delivered. From here on the IRP
    // and its URB belong to the driver again, so only the modem is used below.
    CompleteIrp(irp, STATUS_SUCCESS, 0);
    ModemServe(modem);
    return STATUS_SUCCESS;
  }
  return QueueTransfer(modem, &modem->pipes[p], irp);
}

// ModemInternalControl: IRP_MJ_INTERNAL_DEVICE_CONTROL of a modem PDO.
NTSTATUS ModemInternalControl(MODEM* modem, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  // Answered ahead of the test for a modem that is gone, because the driver uses it to find that
  // out: the request succeeds and the status reads 0.
  if (code == IOCTL_INTERNAL_USB_GET_PORT_STATUS) {
    PULONG status = (PULONG)stack->Parameters.Others.Argument1;
    if (status != NULL) {
      *status = modem->gone ? 0 : (USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
    }
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
  }
  if (code != IOCTL_INTERNAL_USB_SUBMIT_URB) {
    return CompleteIrp(irp, STATUS_NOT_SUPPORTED, 0);
  }
  PURB urb = UrbOf(irp);
  if (modem->gone) {
    urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    return CompleteIrp(irp, STATUS_DEVICE_NOT_CONNECTED, 0);
  }
  USBD_STATUS usbd;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      usbd = GetDescriptor(modem, urb);
      break;
    case URB_FUNCTION_SELECT_CONFIGURATION:
      usbd = SelectConfiguration(modem, urb);
      break;
    case URB_FUNCTION_SELECT_INTERFACE:
      usbd = SelectInterface(modem, urb);
      break;
    case URB_FUNCTION_CLASS_INTERFACE:
      usbd = ClassRequest(modem, urb);
      break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      // Returns directly, because the transfer may still be waiting or may already be complete;
      // the shared completion at the end would finish it a second time.
      return Transfer(modem, irp, urb);
    case URB_FUNCTION_ABORT_PIPE: {
      int p = PipeIndex(modem, urb->UrbPipeRequest.PipeHandle);
      if (p < 0) {
        usbd = USBD_STATUS_INVALID_PIPE_HANDLE;
      } else {
        AbortPipe(modem, p);
        usbd = USBD_STATUS_SUCCESS;
      }
      break;
    }
    // Only the handle is checked. Transfers waiting on the pipe stay queued; ending them takes an
    // abort.
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_CLEAR_STALL:
      usbd = PipeIndex(modem, urb->UrbPipeRequest.PipeHandle) < 0 ? USBD_STATUS_INVALID_PIPE_HANDLE
                                                                  : USBD_STATUS_SUCCESS;
      break;
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
      urb->UrbGetCurrentFrameNumber.FrameNumber = 0;
      usbd = USBD_STATUS_SUCCESS;
      break;
    default:
      RigLog("modem %lu: URB function 0x%04x not served", (unsigned long)modem->index,
             urb->UrbHeader.Function);
      usbd = USBD_STATUS_INVALID_URB_FUNCTION;
      break;
  }
  // The URB status has to be written before the IRP is completed. The IRP status is derived from
  // it: a stall becomes STATUS_UNSUCCESSFUL, and other errors, such as an unknown pipe handle,
  // become STATUS_INVALID_PARAMETER.
  urb->UrbHeader.Status = usbd;
  NTSTATUS status = USBD_SUCCESS(usbd) ? STATUS_SUCCESS
                    : usbd == USBD_STATUS_STALL_PID ? STATUS_UNSUCCESSFUL
                                                    : STATUS_INVALID_PARAMETER;
  return CompleteIrp(irp, status, 0);
}
