// The second interface: formatted lines, line prefixes, echo control, a
// query of the log, the console capture and the syslog target.
#include "driver/capture.h"
#include "driver/driver.h"
#include "driver/network.h"
#include "driver/serializer.h"
#include "print/print.h"
#include "uefi/firmware.h"
#include "uefi/scoped.h"
#include "volume/volume.h"

const LOGGER_EX_PROTOCOL gLoggerExProtocol = {
    LOGGER_EX_PROTOCOL_REVISION, WriteFormatted, SetPrefixes, SetEcho, Query, SetLogLimit, SetCapture, SetSyslog,
};

namespace {

// Formats a line and logs it; EFI_WARN_BUFFER_TOO_SMALL for one cut at
// LOGGER_LINE_MAX that was accepted.
EFI_STATUS LogFormatted(bool Echo, bool Important, const CHAR8 *Format, VA_LIST *Args) {
  // One byte past the longest line tells a line that was cut.
  constexpr UINTN kCapacity = LOGGER_LINE_MAX + 1;
  CHAR16 Storage[kCapacity + 2];
  static_assert(sizeof Storage >= 2 * kCapacity + 4, "room for the engine past the text");
  auto *Line = reinterpret_cast<CHAR8 *>(Storage);
  // No format, or an empty line: LogText refuses it after the caller's TPL.
  UINTN Length = Format != nullptr ? FormatLine(Line, kCapacity, Format, Args) : 0;
  const bool Cut = Length == kCapacity;
  if (Cut) Length = LOGGER_LINE_MAX;
  Line[Length] = '\0';
  const EFI_STATUS Status = LogText(Line, Echo, Important);
  return Cut && Status == EFI_SUCCESS ? EFI_WARN_BUFFER_TOO_SMALL : Status;
}

// The driver's own lines in the log, like the prefixes: never echoed.
EFI_STATUS EFIAPI LogUnechoed(const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  const EFI_STATUS Status = LogFormatted(false, false, Format, &Args);
  VA_END(Args);
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI WriteFormatted(UINT32 Flags, const CHAR8 *Format, ...) {
  if (Withdrawn()) return EFI_UNSUPPORTED;
  // Formatted before the caller's TPL is known (the formatter calls no
  // firmware): the raise that tells it also queues the line.
  const bool Known = (Flags & ~LOGGER_LINE_IMPORTANT) == 0;
  VA_LIST Args;
  VA_START(Args, Format);
  const bool Important = (Flags & LOGGER_LINE_IMPORTANT) != 0;
  const EFI_STATUS Status = LogFormatted(EchoShows(Important), Important, Known ? Format : nullptr, &Args);
  VA_END(Args);
  return Status;
}

EFI_STATUS EFIAPI SetPrefixes(UINT32 Prefixes, const CHAR8 *Tag) {
  if (Unavailable(TPL_NOTIFY)) return EFI_UNSUPPORTED;
  constexpr UINT32 kKnown = LOGGER_PREFIX_TIME | LOGGER_PREFIX_TAG | LOGGER_PREFIX_WALL_CLOCK;
  if ((Prefixes & ~kKnown) != 0) return EFI_INVALID_PARAMETER;
  UINTN Length = 0;
  if ((Prefixes & LOGGER_PREFIX_TAG) != 0) {
    if (Tag == nullptr) return EFI_INVALID_PARAMETER;
    while (Length <= LOGGER_TAG_MAX && Tag[Length] != '\0') ++Length;
    if (Length == 0 || Length > LOGGER_TAG_MAX) return EFI_INVALID_PARAMETER;
  }
  {
    // A line accepted meanwhile gets the old prefixes or the new, whole.
    RaisedTpl Raised(TPL_NOTIFY);
    gLogger.Settings.Prefixes = Prefixes;
    CopyBytes(gLogger.Settings.Tag, Tag, Length);
    gLogger.Settings.Tag[Length] = '\0';
  }
  if ((Prefixes & LOGGER_PREFIX_WALL_CLOCK) != 0 && LogIsOpen() && CallerTpl() <= TPL_CALLBACK) WriteWallClock();
  return EFI_SUCCESS;
}

void WriteWallClock() {
  EFI_TIME Time;
  // A clock that cannot be read leaves the log without the line.
  if (!Succeeded(gST->RuntimeServices->GetTime(&Time, nullptr))) return;
  // Its status is the log's, which the next operation reports as well.
  (void)LogUnechoed("wall clock: %t", &Time);
}

EFI_STATUS EFIAPI SetEcho(UINT32 Mode) {
  if (Unavailable(TPL_NOTIFY)) return EFI_UNSUPPORTED;
  if (Mode != LOGGER_ECHO_ALL && Mode != LOGGER_ECHO_NONE && Mode != LOGGER_ECHO_IMPORTANT)
    return EFI_INVALID_PARAMETER;
  gLogger.Settings.EchoMode = Mode;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Query(UINT64 *InfoSize, LOGGER_LOG_INFO *Info) {
  if (Unavailable(TPL_NOTIFY)) return EFI_UNSUPPORTED;
  if (InfoSize == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  if (*InfoSize < LOGGER_LOG_INFO_REVISION_1_SIZE) {
    *InfoSize = sizeof(LOGGER_LOG_INFO);
    return EFI_BUFFER_TOO_SMALL;
  }
  // The record grows only at its end: a caller built for an earlier one
  // gets the fields it has room for, and nothing past them is touched.
  const UINTN Filled = *InfoSize < sizeof(LOGGER_LOG_INFO) ? static_cast<UINTN>(*InfoSize) : sizeof(LOGGER_LOG_INFO);
  *InfoSize = Filled;
  LOGGER_LOG_INFO Now{};
  EFI_HANDLE Volume = nullptr;
  {
    // One moment's picture: nothing of the driver's runs meanwhile.
    RaisedTpl Raised(TPL_NOTIFY);
    // A log its device's failure took away is told as it was left.
    if (LogIsOpen() || gLogger.Log.Lost != 0) {
      Now = gLogger.Log;
      Now.Written = gLogger.FileCounters.Written;
      Now.Refused = gLogger.FileCounters.Refused;
    }
    Now.Limit = gLogger.LimitBytes;
    if (LogIsOpen()) {
      Now.Left = LogBytesLeft();
      Now.Waiting = gLogger.Queue.Used - gLogger.Queue.Head;
      Now.Flushed = !OutputsPending() && Now.Waiting == 0;
      Now.Outputs = gLogger.LogFile != nullptr ? LOGGER_OUTPUT_FILE : 0;
      Volume = gLogger.LogFile != nullptr ? gLogger.LogVolume : nullptr;
    }
    Now.Capturing = gLogger.Capture.On;
    NetworkQuery(&Now);
  }
  if (Volume != nullptr) Now.VolumePath = GetHandleDevicePath(Volume);
  CopyBytes(reinterpret_cast<CHAR8 *>(Info), reinterpret_cast<const CHAR8 *>(&Now), Filled);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetLogLimit(UINT64 LimitBytes, UINT32 Keep) {
  if (Unavailable(TPL_NOTIFY)) return EFI_UNSUPPORTED;
  if (Keep > ROTATED_MAX) return EFI_INVALID_PARAMETER;
  // Read by the holder once per Write: a pair half changed meanwhile only
  // rotates or refuses one batch by the old rule.
  gLogger.LimitBytes = LimitBytes;
  gLogger.Keep = Keep;
  return EFI_SUCCESS;
}
