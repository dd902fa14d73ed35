// The console capture: finding the splitter, patching and restoring its
// slots, and what the patched slots do with each call.
#include "driver/capture.h"

#include "driver/driver.h"
#include "driver/output.h"
#include "driver/serializer.h"
#include "print/console.h"
#include "print/print.h"
#include "uefi/firmware.h"
#include "uefi/scoped.h"

namespace {

CONSOLE_CAPTURE &C = gLogger.Capture;

// At TPL_NOTIFY: a finished console line into the queue. A line the queue
// has no room for is counted; once what waited is written out, the count
// is said before the next line.
void QueueCaptured(const CHAR8 *Line, UINTN Size, bool Cut) {
  if (!LogIsOpen()) return;  // nothing to keep it for
  constexpr UINTN kTag = sizeof CAPTURE_TAG - 1;
  if (C.Lost > 0 && !QueueEmpty()) {
    ++C.Lost;
    ++gLogger.Info.CapturedLost;
    return;
  }
  if (C.Lost > 0) {
    CHAR8 Note[48];
    UINTN N = 0;
    CHAR8 Digits[20];
    UINTN D = 0;
    for (UINT64 V = C.Lost; V != 0 || D == 0;) {
      const UINT64 Tenth = TenthOf(V);
      Digits[D++] = static_cast<CHAR8>('0' + (V - 10 * Tenth));
      V = Tenth;
    }
    while (D > 0) Note[N++] = Digits[--D];
    constexpr CHAR8 kLost[] = " lines lost: no room\n";
    CopyBytes(Note + N, kLost, sizeof kLost - 1);
    N += sizeof kLost - 1;
    if (!QueueLine(CAPTURE_TAG, kTag, Note, N)) {
      ++C.Lost;
      ++gLogger.Info.CapturedLost;
      return;
    }
    C.Lost = 0;
  }
  if (!QueueLine(CAPTURE_TAG, kTag, Line, Size)) {
    ++C.Lost;
    ++gLogger.Info.CapturedLost;
    return;
  }
  ++gLogger.Info.Captured;
  if (Cut) ++gLogger.Info.CapturedCut;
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
  const bool Watch = Capturing(This) && This->Mode != nullptr;
  const bool SameRow = Watch && static_cast<UINTN>(This->Mode->CursorRow) == Row;
  const EFI_STATUS Status = C.SetCursorPosition(This, Column, Row);
  // A position the console refused moved nothing.
  if (Watch && Succeeded(Status)) {
    RaisedTpl Raised(TPL_NOTIFY);
    MoveConsoleCursor(&C.Row, Column, SameRow, QueueCaptured);
  }
  return Status;
}

bool OursInFront(const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Record) {
  return Record->OutputString == CaptureOutputString && Record->SetCursorPosition == CaptureSetCursorPosition;
}

}  // namespace

// Until the echo output says it itself.
bool EchoIsShowing(const CHAR16 *String) { return ConsoleEchoing(String); }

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

EFI_STATUS StartCapture() {
  if (C.Record == nullptr) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *const Record = FindConsoleSplitter();
    if (Record == nullptr) return EFI_UNSUPPORTED;
    RaisedTpl Raised(TPL_HIGH_LEVEL);  // no call sees the slots half changed
    C.OutputString = Record->OutputString;
    C.SetCursorPosition = Record->SetCursorPosition;
    Record->OutputString = CaptureOutputString;
    Record->SetCursorPosition = CaptureSetCursorPosition;
    C.Record = Record;
  }
  C.On = TRUE;
  return EFI_SUCCESS;
}

void EndCapturedRow() {
  RaisedTpl Raised(TPL_NOTIFY);
  if (C.On) EndConsoleRow(&C.Row, QueueCaptured);
}

void StopCapture() {
  EndCapturedRow();
  C.On = FALSE;
  (void)CaptureReleased();  // else ours stays in the path, passing calls on
}

bool CaptureOvertaken() { return C.Record != nullptr && !OursInFront(C.Record); }

bool CaptureReleased() {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *const Record = C.Record;
  if (Record == nullptr) return true;
  RaisedTpl Raised(TPL_HIGH_LEVEL);
  if (!OursInFront(Record)) return false;
  Record->OutputString = C.OutputString;
  Record->SetCursorPosition = C.SetCursorPosition;
  C.Record = nullptr;
  return true;
}

EFI_STATUS EFIAPI SetCapture(BOOLEAN Enable) {
  if (Withdrawn() || gLogger.HandingOff) return EFI_UNSUPPORTED;
  if (Enable == FALSE) {
    StopCapture();
    return EFI_SUCCESS;
  }
  return StartCapture();
}
