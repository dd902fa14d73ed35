// The driver's state, all of it in one record: each field has one owner,
// the file named above it, which alone changes it (others may read it), and
// a fresh image load leaves it as LOGGER_STATE{} does.
#pragma once

#include "driver/console_text.h"
#include "driver/output.h"
#include "driver/syslog.h"
#include "uefi/efi.h"
#define LOGGER_CHAR16_TYPE char16_t  // the driver's CHAR16
#include "vuvovuvu/logger_protocol.h"

// The busy flag: 0 free, 1 taken; changed only at Tpl.
struct LOG_LOCK {
  volatile UINT8 Busy;
  EFI_TPL Tpl;
};

// Texts accepted while the file could not be written, each with its line
// feed, in the order they were accepted; [Head, Used) is what waits.
struct LOG_QUEUE {
  CHAR8 *Bytes;  // pool memory of QUEUE_BYTES, allocated with the first log; null if that failed
  volatile UINTN Head;
  volatile UINTN Used;
};

// The console record whose slots hold the capture's functions, null while
// none do, and the functions that were there, which ours call on.
struct CONSOLE_CAPTURE {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Record;
  EFI_TEXT_STRING OutputString;
  EFI_TEXT_SET_CURSOR_POSITION SetCursorPosition;
  BOOLEAN On;
  UINT64 Lost;      // lines the queue had no room for, not yet said in the log
  CONSOLE_ROW Row;  // the row being drawn
};

// The Block I/O record of the log's disk whose slots hold the guard's
// forwarders, null while none does, and the functions that were there,
// which ours call on.
struct DISK_GUARD {
  EFI_BLOCK_IO_PROTOCOL *Record;
  EFI_HANDLE Disk;  // the handle that carries it
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
  volatile UINTN Calls;  // other programs' calls under way through ours
};

// What a client set through the second interface. They belong to one log:
// when it is taken away (TakeLogAway, at CloseLog, the hand-off, a reset or
// an unload) they go back to LOG_SETTINGS{}, so that the next tool, which
// may know only the first interface, finds the driver as it was loaded.
struct LOG_SETTINGS {
  UINT32 Prefixes;  // LOGGER_PREFIX_*, before every line
  CHAR8 Tag[LOGGER_TAG_MAX + 1];
  UINT32 EchoMode;  // LOGGER_ECHO_*: how much of the texts the console shows
};

struct LOGGER_STATE {
  // driver/serializer.cpp: the flag, the queue, the log's hand-over.
  LOG_LOCK Lock;
  LOG_QUEUE Queue;
  EFI_STATUS Deferred;  // the first failure a queued write left, not yet reported
  // Logs taken away so far: a log opened and taken away while OpenLog was
  // opening its file may be that same file.
  volatile UINTN LogsTakenAway;
  // The open log as Query tells it: Open says whether there is one (not
  // whether the file is on), its volume and its name; the counts are the
  // outputs' own.
  LOGGER_LOG_INFO Log;
  EFI_HANDLE LogVolume;  // the volume the log is on

  // driver/log_file.cpp: the log file, an output.
  EFI_FILE_PROTOCOL *LogFile;      // null when off
  EFI_FILE_PROTOCOL *ClosingFile;  // the last log's, set aside until it is closed
  BOOLEAN Unflushed;               // written to since the last flush
  BOOLEAN LineOpen;                // a Write stopped inside a line: the next text must not join it
  OUTPUT_COUNTERS FileCounters;
  // The first status of a call on the file that says its device has gone or
  // stopped answering (a pulled stick: EFI_MEDIA_CHANGED, EFI_NO_MEDIA;
  // EFI_DEVICE_ERROR, EFI_TIMEOUT, EFI_VOLUME_CORRUPTED). Once set nothing
  // calls the file again, each call may cost another firmware timeout; the
  // holder takes the log away (AbandonFailedLog).
  EFI_STATUS FileFailure;
  UINT64 UnflushedLines;  // written since the last Flush that succeeded: a failure leaves them in doubt
  UINT64 FileSize;        // where the log file ends
  UINT64 Room;            // what its volume may still take for it, its reserve kept

  // driver/echo.cpp: the console echo, an output.
  const CHAR16 *volatile EchoShowing;  // the text it is handing the console now

  // driver/operations.cpp: flush after every successful write; outlives a
  // log, as callers may rely on.
  BOOLEAN AutoFlush;
  // driver/extended.cpp, and the log's end: what the second interface set.
  LOG_SETTINGS Settings;
  // driver/extended.cpp: the size limit, kept for the next logs too.
  UINT64 LimitBytes;  // the size a log file may reach, 0 for none (SetLogLimit, limit=)
  UINT32 Keep;        // rotated files kept past the limit; 0: refuse instead of rotating

  // driver/lifecycle.cpp: the image's life in the firmware.
  EFI_FILE_PROTOCOL *BootRoot;  // root of the driver's own volume, for the life of the image
  EFI_HANDLE BootVolume;        // its handle
  BOOLEAN PeriodicFlush;        // a periodic flush writes what waits within its period
  BOOLEAN HandingOff;           // an OS loader's ExitBootServices has begun: the log is closed for it
  BOOLEAN BootServicesGone;     // ExitBootServices has run: no firmware call any more
  // Null where one could not be made.
  EFI_EVENT DrainEvent;          // writes a queued text once due, at TPL_CALLBACK
  EFI_EVENT FlushTimer;          // the periodic flush
  EFI_EVENT BeforeExitEvent;     // the before-ExitBootServices group, where the firmware signals it
  EFI_EVENT ExitEvent;           // ExitBootServices itself
  EFI_EVENT ResetProtocolEvent;  // the reset notification protocol appearing late
  void *ResetProtocolRegistration;
  EFI_RESET_NOTIFICATION_PROTOCOL *ResetNotify;  // where OnReset is registered
  // The firmware's own ExitBootServices, while ours stands in front of it.
  EFI_EXIT_BOOT_SERVICES FirmwareExitBootServices;

  // driver/disk_guard.cpp: the guard over the log's disk.
  DISK_GUARD Guard;

  // driver/capture.cpp: the console capture.
  CONSOLE_CAPTURE Capture;

  // driver/syslog.cpp: the network output.
  SYSLOG_STATE Syslog;

  // driver/clock.cpp: the counter at entry and its rate, 0 when unmeasured.
  UINT64 ClockStart;
  UINT64 TicksPerMillisecond;
};

extern LOGGER_STATE gLogger;
