// Drives WriteLog against firmware that costs next to nothing, so that an
// instruction count of WriteLog (callgrind --toggle-collect) is the driver's
// own work: the echo, the length, the lock, the queue and its batches.
// bench/count_writelog.sh runs it and fits the counts.
//
//   writelog_count <text bytes> <auto-flush 0|1> <calls> [lf] [quiet] [net]
//
// The text never ends with a line feed unless "lf" is given, so by default
// every call also writes and echoes the completing line feed; "quiet" turns
// the echo off. The queue is there, as after an OpenLog in firmware; with
// "net" a syslog target too, its address up, every line taken into its
// backlog (the timer that sends them never runs here).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/driver.h"
#include "driver/lifecycle.h"
#include "driver/log_file.h"
#include "driver/serializer.h"
#include "driver/syslog.h"

namespace {

// Every service returns at once: no records, no buffers. Write leaves the
// size it was given, that is, it reports everything written.
EFI_TPL EFIAPI RaiseTpl(EFI_TPL) { return TPL_APPLICATION; }
void EFIAPI RestoreTpl(EFI_TPL) {}
EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *, UINTN *, const void *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL gConOut;
EFI_BOOT_SERVICES gBootServices;
EFI_SYSTEM_TABLE gSystemTable;
EFI_FILE_PROTOCOL gFile;

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <text bytes> <auto-flush 0|1> <calls> [lf] [quiet]\n", argv[0]);
    return 2;
  }
  const size_t Bytes = std::strtoul(argv[1], nullptr, 10);
  const bool AutoFlush = std::strcmp(argv[2], "0") != 0;
  const long Calls = std::strtol(argv[3], nullptr, 10);
  bool EndsWithLineFeed = false, Quiet = false, Net = false;
  for (int I = 4; I < argc; ++I) {
    Net = Net || std::strcmp(argv[I], "net") == 0;
    EndsWithLineFeed = EndsWithLineFeed || std::strcmp(argv[I], "lf") == 0;
    Quiet = Quiet || std::strcmp(argv[I], "quiet") == 0;
  }
  if (Bytes == 0 || Calls <= 0 || (Net && Calls * (Bytes + 24) > SYSLOG_BACKLOG_BYTES)) return 2;

  std::string Text;
  for (size_t I = 0; I < Bytes; ++I) Text += static_cast<char>('a' + I % 26);
  if (EndsWithLineFeed) Text.back() = '\n';

  gConOut.OutputString = OutputString;
  gBootServices.RaiseTPL = RaiseTpl;
  gBootServices.RestoreTPL = RestoreTpl;
  gSystemTable.ConOut = &gConOut;
  gSystemTable.BootServices = &gBootServices;
  gFile.Write = Write;
  gFile.Flush = Flush;

  ResetLoggerState();
  gST = &gSystemTable;
  gBS = &gBootServices;
  // An open log on a volume with room for every call's bytes.
  StartFileOutput(&gFile, LOG_END{0, ~UINT64{0}, FALSE});
  gLogger.Log.Open = TRUE;
  // The queue and the periodic flush, as after an OpenLog in firmware: a
  // batch goes out when half the queue is full.
  static CHAR8 Queue[QUEUE_BYTES];
  gLogger.Queue.Bytes = Queue;
  gLogger.PeriodicFlush = TRUE;
  if (Quiet) gLogger.Settings.EchoMode = LOGGER_ECHO_NONE;
  InitLogLock(&gLogger.Lock, TPL_NOTIFY);
  gLogger.TicksPerMillisecond = 1000000;  // the clock is read for every line sent
  static CHAR8 Backlog[SYSLOG_BACKLOG_BYTES + SYSLOG_DATAGRAM_BYTES];
  if (Net) {
    gLogger.Syslog.Backlog = Backlog;
    gLogger.Syslog.Stage = SYSLOG_STAGE::Up;
    gLogger.Syslog.LogOpen = TRUE;
  }
  if (SetAutoFlush(AutoFlush ? TRUE : FALSE) != EFI_SUCCESS) return 1;

  for (long I = 0; I < Calls; ++I) {
    if (WriteLog(Text.c_str()) != EFI_SUCCESS) {
      std::fprintf(stderr, "WriteLog failed\n");
      return 1;
    }
  }
  return 0;
}
