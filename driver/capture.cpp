// The console capture: finding the splitter, patching and restoring its
// slots, and what the patched slots do with each call.
#include "driver/capture.h"

#include "driver/driver.h"
#include "driver/output.h"
#include "driver/serializer.h"
#include "print/print.h"
#include "uefi/firmware.h"
#include "uefi/scoped.h"

namespace {

CONSOLE_CAPTURE &C = gLogger.Capture;

constexpr UINTN kTag = sizeof CAPTURE_TAG - 1;

// A line of the capture's own, formatted, into the queue.
bool EFIAPI QueueNote(const CHAR8 *Format, ...) {
  constexpr UINTN kCapacity = 40;
  CHAR16 Storage[kCapacity + 2];
  static_assert(sizeof Storage >= 2 * kCapacity + 4, "room for the engine past the text");
  auto *Note = reinterpret_cast<CHAR8 *>(Storage);
  VA_LIST Args;
  VA_START(Args, Format);
  UINTN Size = FormatLine(Note, kCapacity, Format, &Args);
  VA_END(Args);
  Note[Size++] = '\n';
  return QueueLine(CAPTURE_TAG, kTag, Note, Size);
}

// At TPL_NOTIFY: a finished console line into the queue. A line the queue
// has no room for is counted; once what waited is written out, so that a
// note and the line after it fit, the count is said before the next line.
void QueueCaptured(const CHAR8 *Line, UINTN Size, bool Cut) {
  if (!LogIsOpen()) return;  // nothing to keep it for
  bool Queued = true;
  if (C.Lost > 0) {
    Queued = QueueEmpty() && QueueNote("%u lines lost: no room", C.Lost);
    if (Queued) C.Lost = 0;
  }
  if (Queued && QueueLine(CAPTURE_TAG, kTag, Line, Size)) {
    ++gLogger.Log.Captured;
    if (Cut) ++gLogger.Log.CapturedCut;
    return;
  }
  ++C.Lost;
  ++gLogger.Log.CapturedLost;
}

// Ours is called for the record that holds it; a program whose patch
// stands in front of ours calls it with that record too.
bool Capturing(const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return C.On && This == C.Record && !gLogger.BootServicesGone;
}

EFI_STATUS EFIAPI CaptureOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  // The driver's echo of a client's text: that text is in the log already.
  if (String != nullptr && Capturing(This) && !EchoIsShowing(String)) {
    RaisedTpl Raised(TPL_NOTIFY);  // the row and the queue are changed by one caller at a time
    DrawConsoleText(&C.Row, String, QueueCaptured);
  }
  return C.OutputString(This, String);
}

EFI_STATUS EFIAPI CaptureSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column, UINTN Row) {
  // Before the move: the row the cursor leaves.
  if (Capturing(This) && This->Mode != nullptr) {
    RaisedTpl Raised(TPL_NOTIFY);
    MoveConsoleCursor(&C.Row, Column, static_cast<UINTN>(This->Mode->CursorRow) == Row, QueueCaptured);
  }
  return C.SetCursorPosition(This, Column, Row);
}

bool OursInFront(const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Record) {
  return Record->OutputString == CaptureOutputString && Record->SetCursorPosition == CaptureSetCursorPosition;
}

}  // namespace

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *FindConsoleSplitter() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *const ConOut = gST->ConOut;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *const StdErr = gST->StdErr;
  HandleBuffer Handles;
  // Without a list, the table's own is all there is to go by.
  if (StdErr != nullptr && SucceededOrWarned(Handles.LocateByProtocol(&EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID))) {
    for (UINTN I = 0; I < Handles.Size(); ++I) {
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
      EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
      if (!Succeeded(HandleProtocolOf(Handles[I], &Out)) || Succeeded(HandleProtocolOf(Handles[I], &Path))) continue;
      // A UEFI Shell's own record is gST->ConOut while it runs and is freed
      // at its exit; it has an OutputString of its own.
      if ((Out != StdErr || Out == ConOut) && Out->OutputString == StdErr->OutputString) return Out;
    }
  }
  return ConOut;
}

namespace {

// The functions that were there stay the capture's even once they are back:
// a caller that kept ours reaches the console still.
void PatchSlots(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Record) {
  C.OutputString = Record->OutputString;
  C.SetCursorPosition = Record->SetCursorPosition;
  Record->OutputString = CaptureOutputString;
  Record->SetCursorPosition = CaptureSetCursorPosition;
  C.Record = Record;
}

}  // namespace

EFI_STATUS StartCapture() {
  if (C.Record == nullptr) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *const Record = FindConsoleSplitter();
    if (Record == nullptr) return EFI_UNSUPPORTED;
    RaisedTpl Raised(TPL_HIGH_LEVEL);  // no call sees the slots half changed
    PatchSlots(Record);
  }
  C.On = TRUE;
  return EFI_SUCCESS;
}

void StopCapture() {
  {
    RaisedTpl Raised(TPL_NOTIFY);
    if (C.On) EndConsoleRow(&C.Row, QueueCaptured);
    C.On = FALSE;
  }
  (void)CaptureReleased();  // else ours stays in the path, passing calls on
}

bool CaptureOvertaken() { return C.Record != nullptr && !OursInFront(C.Record); }

bool CaptureReleased() {
  if (C.Record == nullptr) return true;
  RaisedTpl Raised(TPL_HIGH_LEVEL);
  if (!OursInFront(C.Record)) return false;
  C.Record->OutputString = C.OutputString;
  C.Record->SetCursorPosition = C.SetCursorPosition;
  C.Record = nullptr;
  return true;
}

EFI_STATUS EFIAPI SetCapture(BOOLEAN Enable) {
  if (Unavailable(TPL_NOTIFY) || gLogger.HandingOff) return EFI_UNSUPPORTED;
  if (Enable == FALSE) {
    StopCapture();
    return EFI_SUCCESS;
  }
  return StartCapture();
}
