/*
 * Client interface of the Vuvovuvu logging driver ("VuvovuvuDriver").
 *
 * Standalone C99 / C++ header: it defines no UEFI SDK name (EFI_STATUS,
 * CHAR16, EFI_GUID, ...), so it can be included before or after any SDK's own
 * headers. Every type here is layout-compatible with its UEFI counterpart.
 *
 * Find the interface with LocateProtocol(&gLoggerProtocolGuid, NULL, &p), then
 * call its operations directly: they take no interface pointer.
 *
 * The caller's TPL is looked at before anything else. Above TPL_NOTIFY every
 * operation of both interfaces returns EFI_UNSUPPORTED at once; above
 * TPL_CALLBACK so do OpenLog, FlushLog and CloseLog, which need file
 * services, whether a log is open or not.
 */
#ifndef LOGGER_PROTOCOL_H_
#define LOGGER_PROTOCOL_H_

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LOGGER_API __attribute__((ms_abi))
#else
#define LOGGER_API
#endif

/* EFI_STATUS: pointer-sized unsigned, 64 bits on x86-64. */
typedef unsigned long long LOGGER_STATUS;

/* CHAR16 as UEFI SDKs define it. Define LOGGER_CHAR16_TYPE first to use
 * another 16-bit type (C++ code using u"..." literals may want char16_t). */
#ifndef LOGGER_CHAR16_TYPE
#define LOGGER_CHAR16_TYPE unsigned short
/* Code that takes CHAR16 as SDKs define it passes L"..." texts, which are
 * UTF-16 only where wchar_t is 16 bits: the Windows targets, or GCC and
 * clang with -fshort-wchar. With a 32-bit wchar_t, OpenLog(L"diag.log")
 * would name the file "d", so such a build stops here. */
#if defined(__cplusplus) && __cplusplus >= 201103L
static_assert(sizeof(L'a') == 2, "wchar_t is not 16 bits, so L\"...\" is not CHAR16 text: compile with -fshort-wchar");
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(L'a') == 2, "wchar_t is not 16 bits, so L\"...\" is not CHAR16 text: compile with -fshort-wchar");
#else
typedef char LOGGER_WCHAR_IS_NOT_16_BITS_compile_with_fshort_wchar[sizeof(L'a') == 2 ? 1 : -1];
#endif
#endif
typedef LOGGER_CHAR16_TYPE LOGGER_CHAR16;

/* Same layout as EFI_GUID. */
typedef struct {
  unsigned int Data1;
  unsigned short Data2;
  unsigned short Data3;
  unsigned char Data4[8];
} LOGGER_GUID;

/* {64549510-6B66-4B26-90EA-8FA92E7A0354} */
#define LOGGER_PROTOCOL_GUID_INIT                                                  \
  {                                                                                \
    0x64549510, 0x6B66, 0x4B26, { 0x90, 0xEA, 0x8F, 0xA9, 0x2E, 0x7A, 0x03, 0x54 } \
  }

typedef LOGGER_STATUS(LOGGER_API *LOGGER_OPEN_LOG)(const LOGGER_CHAR16 *FileName);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_SET_AUTO_FLUSH)(unsigned char Enable);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_WRITE_LOG)(const char *Text);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_FLUSH_LOG)(void);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_CLOSE_LOG)(void);

typedef struct {
  const char *Name;    /* "VuvovuvuDriver" */
  const char *Version; /* the driver's version, as in its release's VERSION file */
  /* Creates or opens FileName (a path from the volume's root) on the driver's
   * own volume or, when that cannot take it, on the first USB volume labelled
   * DOZIZE or DIAGLOGS (USB devices the firmware left unconnected are
   * connected for this), and appends to it. EFI_SUCCESS only with the log
   * open; from TPL_CALLBACK or below. Else: EFI_UNSUPPORTED above
   * TPL_CALLBACK, or from a notification while an OS loader's
   * ExitBootServices is under way; EFI_ALREADY_STARTED if a log is open;
   * EFI_INVALID_PARAMETER for a null or empty name; the
   * accepted stick's Open error (EFI_WRITE_PROTECTED, say); with no stick
   * taking it, the own volume's Open error (EFI_NOT_FOUND for a directory
   * that does not exist, EFI_INVALID_PARAMETER or EFI_ACCESS_DENIED for a bad
   * name or a read-only file), or EFI_NOT_FOUND when the own volume is
   * read-only; the error of the last volume that could not be read; or
   * 0xFFFFFFFFFFFFFFFF when the firmware could not list the volumes (after
   * about 6 seconds of retries). */
  LOGGER_OPEN_LOG OpenLog;
  /* Enable: every text is written and flushed before WriteLog returns.
   * Else texts are gathered in memory and written a few KiB at a time:
   * when that much waits, at FlushLog and CloseLog, by the flush the driver
   * makes once a second, before a reset and before the hand-off to an OS.
   * EFI_NOT_READY with no log open. Any TPL up to TPL_NOTIFY. */
  LOGGER_SET_AUTO_FLUSH SetAutoFlush;
  /* Echoes Text to the console as one line and appends it plus a line feed
   * if it lacks one, in the order texts are accepted (see SetAutoFlush for
   * when it reaches the file); any TPL up to TPL_NOTIFY. EFI_SUCCESS once
   * accepted. Called above
   * TPL_CALLBACK, or while another operation is under way, it waits in
   * memory: EFI_OUT_OF_RESOURCES when there is no room for it.
   * EFI_INVALID_PARAMETER for a null or empty text, EFI_NOT_READY with no
   * log open. A write of gathered texts that fails (EFI_VOLUME_FULL,
   * EFI_DEVICE_ERROR when fewer bytes were written than given, ...) is
   * returned, once, by the next WriteLog, FlushLog or CloseLog called at
   * TPL_CALLBACK or below (the call that made the write among them), the
   * oldest failure first, but an error before any warning: the texts of
   * that write may be missing (Query counts their lines as refused), the
   * rest of the log is whole. On a volume too full for the whole write,
   * its lines go one at a time until one does not fit: every line the
   * volume can hold is in the file. A line a failed write left without its
   * line feed is ended before the next text; when that fails too, the text
   * is not written and the failure returned. */
  LOGGER_WRITE_LOG WriteLog;
  /* From TPL_CALLBACK or below. EFI_UNSUPPORTED above TPL_CALLBACK (with a
   * log open or not), EFI_NOT_READY with no log open, EFI_ACCESS_DENIED at
   * once, nothing flushed, when called from a
   * notification that interrupted another operation of the driver (it cannot
   * go on while this waits) or another program's Block I/O call on the
   * log's disk, else the status of the write of what waits,
   * or the Flush's (or that of an earlier write that failed). */
  LOGGER_FLUSH_LOG FlushLog;
  /* Writes what waits, flushes and closes the log. EFI_NOT_READY,
   * EFI_UNSUPPORTED and EFI_ACCESS_DENIED as FlushLog; else the Close's
   * status (a Flush that failed shows there, or is lost with the handle),
   * or an earlier write's failure not yet returned. The log is closed
   * whatever Close returns. */
  LOGGER_CLOSE_LOG CloseLog;
  /* When a call on the log's file says its device failed (EFI_MEDIA_CHANGED,
   * EFI_NO_MEDIA, EFI_DEVICE_ERROR, EFI_TIMEOUT, EFI_VOLUME_CORRUPTED: a
   * stick pulled out, a disk that stopped answering) the driver makes no
   * further call on that device and the log is taken away: that operation
   * and every SetAutoFlush, WriteLog and FlushLog after it return the
   * failure at once, CloseLog once, until a new OpenLog. The second
   * interface's Query tells it (Lost).
   * An OS loader's ExitBootServices first has the log written, flushed and
   * closed. From then on every operation returns EFI_UNSUPPORTED at once, no
   * echo either; after a failed ExitBootServices an OpenLog at
   * TPL_APPLICATION works again. */
} LOGGER_PROTOCOL;

/*
 * The second interface, on the same handle and withdrawn with it: formatted
 * lines, line prefixes, echo control and a query of the log. A driver
 * without it answers EFI_NOT_FOUND to LocateProtocol(&gLoggerExProtocolGuid,
 * ...); the first interface works alike either way, and its texts get the
 * prefixes and the echo control too.
 */

/* {7EF3F1BC-2D2B-4676-B668-0BD231BE1F83} */
#define LOGGER_EX_PROTOCOL_GUID_INIT                                               \
  {                                                                                \
    0x7EF3F1BC, 0x2D2B, 0x4676, { 0xB6, 0x68, 0x0B, 0xD2, 0x31, 0xBE, 0x1F, 0x83 } \
  }

/* Revision 2.0 (1.0 ended at Query): SetLogLimit, SetCapture and Query's
 * fields after the revision 1 record; 3.0: SetSyslog and Query's output
 * fields. Later additions raise it and go after the fields below. A client
 * checks Revision before it calls an operation added after Query. */
#define LOGGER_EX_PROTOCOL_REVISION 0x00030000ULL

/* WriteFormatted's flags: a line echoed also when the echo shows important
 * lines only. */
#define LOGGER_LINE_IMPORTANT 0x00000001U

/* SetPrefixes' prefixes, on every line in the file from then on (never on
 * the console): "[   12.345] " seconds since the driver started, "[tag] "
 * the client's tag; and a line "wall clock: 12/24/2026  05:40" when a log
 * opens (or when this is set with a log open, from TPL_CALLBACK or below). */
#define LOGGER_PREFIX_TIME 0x00000001U
#define LOGGER_PREFIX_TAG 0x00000002U
#define LOGGER_PREFIX_WALL_CLOCK 0x00000004U
#define LOGGER_TAG_MAX 31 /* bytes of a tag, without its NUL */

/* SetEcho's modes: what the console shows of the texts written. */
#define LOGGER_ECHO_ALL 0U
#define LOGGER_ECHO_NONE 1U
#define LOGGER_ECHO_IMPORTANT 2U /* only lines written with LOGGER_LINE_IMPORTANT */

/* The longest text one WriteFormatted formats, in bytes: the whole text,
 * the line feeds of a format with several lines among them, before the
 * line feed the driver adds. */
#define LOGGER_LINE_MAX 1024

#define LOGGER_FILE_NAME_CHARS 128

/* What Query reports. */
typedef struct {
  unsigned char Open;        /* a log is open */
  unsigned char OnOwnVolume; /* on the driver's own volume; else on a USB stick */
  unsigned char Flushed;     /* every byte written by this open is on the disk, and nothing waits */
  unsigned char Reserved[5];
  const void *VolumePath;     /* the volume's EFI_DEVICE_PATH_PROTOCOL, NULL when it has none */
  unsigned long long Written; /* bytes this open put in the file: texts, prefixes and line feeds */
  unsigned long long Waiting; /* bytes accepted and not yet written */
  unsigned long long
      Refused; /* lines this open could not put in the file whole (no room to wait, a write that failed) */
  LOGGER_CHAR16 FileName[LOGGER_FILE_NAME_CHARS]; /* as given to OpenLog, cut to fit, NUL-terminated */
  /* Revision 2 on, for a caller whose *InfoSize has room for them: */
  LOGGER_STATUS Lost;       /* the device failure that took the log away (EFI_MEDIA_CHANGED, EFI_NO_MEDIA,
                               EFI_DEVICE_ERROR, EFI_TIMEOUT, ...), Open then 0, the fields above those of
                               that log; else 0 */
  unsigned long long Limit; /* the log's size limit in bytes (SetLogLimit, limit=), 0 for none */
  unsigned long long Left;  /* bytes the log may still take before its limit or the volume's reserve */
  /* The console capture (SetCapture). The lines count this open's. */
  unsigned char Capturing; /* the console's output is captured now */
  unsigned char Reserved2[7];
  unsigned long long Captured;     /* console lines put into the log */
  unsigned long long CapturedCut;  /* of those, lines longer than LOGGER_LINE_MAX bytes, cut there */
  unsigned long long CapturedLost; /* console lines the log had no room for, said in the log afterwards */
  /* Revision 3.0 on: the outputs. */
  unsigned char Outputs;            /* LOGGER_OUTPUT_*: where the open log goes */
  unsigned char NetworkUp;          /* the syslog target's address is up: lines go out as they come */
  unsigned short SyslogPort;        /* the target, with or without a log open */
  unsigned char SyslogAddress[4];   /* all zeros: no target */
  unsigned long long SyslogSent;    /* since the target was set: lines sent, */
  unsigned long long SyslogWaiting; /* lines waiting in the driver's backlog, */
  unsigned long long
      SyslogDropped; /* lines lost (no room to wait, every send failed, no address in time, the hand-off) */
} LOGGER_LOG_INFO;
/* The record of revision 1, for Query: later revisions add fields at its
 * end only. */
#define LOGGER_LOG_INFO_REVISION_1_SIZE 296

/* Query's Outputs. */
#define LOGGER_OUTPUT_FILE 0x01U
#define LOGGER_OUTPUT_NETWORK 0x02U

/* SetSyslog's target. */
#define LOGGER_SYSLOG_TARGET_REVISION 1U
#define LOGGER_SYSLOG_HOST_MAX 48
#define LOGGER_SYSLOG_LOCAL0 16 /* the facility local0; local7 is 23 */
typedef struct {
  unsigned int Revision;                     /* LOGGER_SYSLOG_TARGET_REVISION */
  unsigned char Address[4];                  /* the server's IPv4 address; all zeros turns the network log off */
  unsigned short Port;                       /* its UDP port; 0 for 514 */
  unsigned char Facility;                    /* 0..23 */
  char HostName[LOGGER_SYSLOG_HOST_MAX + 1]; /* RFC 5424 HOSTNAME, printable ASCII; empty: the NIC's MAC address */
} LOGGER_SYSLOG_TARGET;

/*
 * WriteFormatted's formats, where they differ from C's printf (the table of
 * docs/client.md has more examples):
 * - hexadecimal digits are upper case: "%x" of 0xabcdef gives "ABCDEF";
 *   "%X" is 16 digits, zero-filled: "%X" of 0xabc gives "0000000000000ABC";
 * - '-' switches the padding of numbers off, it never pads on the right:
 *   "[%-8x]" of 0xbeef gives "[BEEF]";
 * - '0' pads with zeros, but not a negative number:
 *   "[%06d]" of -42 gives "[   -42]";
 * - text is always padded on the right and never cut by a width:
 *   "[%-6a]" of "ab" gives "[ab    ]";
 * - no precision: "[%5.2d]" of 7 gives "[.2d]";
 * - %d takes the low 32 bits of its slot unless 'l':
 *   "%d" of 0x100000005 gives "5"; "%ld" of 0x100000005 gives "4294967301";
 *   %u and %x take all 64 bits;
 * - '+' and ' ' do nothing: "[%+d]" of 5 gives "[5]";
 * - an unknown letter is printed, takes no argument, %i, %p and %h among
 *   them: "%q%d" of 7 gives "q7"; "%i %p %hd" of 7 gives "i p hd";
 * - %a is 8-bit text, %s CHAR16 text; a null pointer prints
 *   "<null string>"; %c above 0xFF prints '?';
 * - %r names a status, or prints 16 digits for one without a name:
 *   "%r" of 0x800000000000000E gives "Not Found";
 *   "%r" of 0x8000000000000019 gives "8000000000000019";
 *   %g takes a GUID's pointer (a null one prints nothing), %t an EFI_TIME's
 *   ("12/24/2026  05:40": no seconds); no width or flag changes %c, %r, %g, %t;
 * - a line feed in the format is copied: one call may write several lines,
 *   and LOGGER_LINE_MAX bounds them together.
 */
typedef LOGGER_STATUS(LOGGER_API *LOGGER_WRITE_FORMATTED)(unsigned int Flags, const char *Format, ...);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_SET_PREFIXES)(unsigned int Prefixes, const char *Tag);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_SET_ECHO)(unsigned int Mode);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_QUERY)(unsigned long long *InfoSize, LOGGER_LOG_INFO *Info);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_SET_LOG_LIMIT)(unsigned long long LimitBytes, unsigned int Keep);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_SET_CAPTURE)(unsigned char Enable);
typedef LOGGER_STATUS(LOGGER_API *LOGGER_SET_SYSLOG)(const LOGGER_SYSLOG_TARGET *Target);

typedef struct {
  unsigned long long Revision; /* LOGGER_EX_PROTOCOL_REVISION of the driver */
  /* Formats an 8-bit Format with its arguments, each in one 64-bit slot,
   * and writes the line as WriteLog writes a text, with its statuses. The
   * conversions: %a (8-bit text), %s (CHAR16 text), %c, %d, %u, %x, %X
   * (16 digits), %r (a status by name), %g (a GUID, pointer), %t (an
   * EFI_TIME, pointer), %%; flags '-', '0', ',' (grouping), 'l' (64-bit %d);
   * a width or '*'. A line longer than LOGGER_LINE_MAX bytes is cut there
   * and written: EFI_WARN_BUFFER_TOO_SMALL (4). EFI_INVALID_PARAMETER for a
   * null Format, an empty line or unknown Flags. Any TPL up to TPL_NOTIFY. */
  LOGGER_WRITE_FORMATTED WriteFormatted;
  /* Turns the prefixes on or off (0: none, the file as the first interface
   * writes it), until the log closes: CloseLog, the hand-off, a reset or an
   * unload turn them off again. Tag is copied; it may be NULL without
   * LOGGER_PREFIX_TAG.
   * EFI_INVALID_PARAMETER for unknown bits, or LOGGER_PREFIX_TAG with a null,
   * empty or longer tag. Any TPL up to TPL_NOTIFY. */
  LOGGER_SET_PREFIXES SetPrefixes;
  /* EFI_INVALID_PARAMETER for an unknown mode. It changes the console only,
   * never the file; the driver's own messages are always shown. Like the
   * prefixes, back to LOGGER_ECHO_ALL when the log closes. Any TPL up to
   * TPL_NOTIFY. */
  LOGGER_SET_ECHO SetEcho;
  /* Fills Info (*InfoSize bytes) with what the log is now, and sets
   * *InfoSize to the bytes filled: the whole record, or as much of it as
   * fits when *InfoSize is smaller (at least
   * LOGGER_LOG_INFO_REVISION_1_SIZE: a caller built with an earlier header
   * gets the fields it knows). EFI_BUFFER_TOO_SMALL, with *InfoSize set to
   * the size of the whole record, when the buffer is shorter than that;
   * EFI_INVALID_PARAMETER for null arguments. Any TPL up to
   * TPL_NOTIFY; a tool finds a log an earlier one left open, and CloseLog
   * closes it. */
  LOGGER_QUERY Query;
  /* Revision 2 on. The size the log file may reach, in bytes (0: no limit
   * but the volume's reserve), and what happens when a write would pass it:
   * with Keep 1 to 9 the file is renamed NAME.1 (NAME.1 to NAME.2, and so
   * on; the one past NAME.<Keep> is deleted) and a new NAME begun; with
   * Keep 0 the text is refused with EFI_VOLUME_FULL, as is a line longer
   * than the limit. Kept for the next logs too; the load options limit=
   * and keep= set the same at load. Whatever the limit, a text never takes
   * the volume's reserve (its last 1 MiB, or its last 5 % when that is
   * smaller, in whole blocks): it is refused with EFI_VOLUME_FULL before
   * any of it is written, and counted in Refused. EFI_INVALID_PARAMETER for
   * a Keep over 9. Any TPL up to TPL_NOTIFY. */
  LOGGER_SET_LOG_LIMIT SetLogLimit;
  /* Revision 2 on. Enable: from now on every line any program writes to the
   * console output (the firmware's, the UEFI Shell's, a tool's that knows
   * nothing of this driver) goes into the log too, after "[console] " and
   * the time prefix when that is on; the driver's echo of the texts it is
   * given is not logged twice. UTF-8 in the file; CR LF or a lone CR end a
   * line; control characters (but the tab) and escape sequences are
   * dropped; a row the program redraws in place is one line, as last
   * drawn; a line past LOGGER_LINE_MAX bytes is cut there. Lines while no
   * log is open are not kept. Off: the console is left as it was found.
   * Also turned on by the load option capture=on. EFI_UNSUPPORTED when no
   * console can be found (or after the hand-off to an OS, where capture
   * ends). Any TPL up to TPL_NOTIFY; the console itself may be written at
   * any TPL up to TPL_NOTIFY, a line then waits for the log in memory. */
  LOGGER_SET_CAPTURE SetCapture;
  /* Revision 3.0 on. Sends every line of the log, from now on and in every log
   * opened later, also to a syslog server: one RFC 5424 message per line
   * over UDP ("<PRI>1 TIMESTAMP HOSTNAME APP-NAME - - [meta
   * sequenceId="N"] text", the tag as APP-NAME, severity informational or
   * notice for LOGGER_LINE_IMPORTANT). The driver connects the NIC and gets
   * its address by DHCP in the background; lines wait meanwhile in a
   * backlog of 128 KiB, the newest dropped when it is full and the next
   * message saying how many were lost. With a target, OpenLog succeeds when
   * the file or the network can take the log. NULL, or an address of all
   * zeros, turns it off (lines waiting are dropped; a log open on the
   * network alone is closed). Replaces the target of the load options.
   * EFI_UNSUPPORTED from a driver built without the network output.
   * EFI_INVALID_PARAMETER for another Revision, a Facility past 23 or a host
   * name that is not printable ASCII of at most 48 bytes; EFI_UNSUPPORTED
   * above TPL_CALLBACK; EFI_OUT_OF_RESOURCES when the backlog could not be
   * had (the network log stays off). */
  LOGGER_SET_SYSLOG SetSyslog;
  /* After the hand-off to an OS every one of these returns EFI_UNSUPPORTED,
   * as the first interface's operations do. */
} LOGGER_EX_PROTOCOL;

#ifdef __cplusplus
extern "C" {
#endif

/* Define LOGGER_DEFINE_PROTOCOL_GUID in one source file before including this
 * header to get the definitions; every other file sees the declarations. */
#ifdef LOGGER_DEFINE_PROTOCOL_GUID
extern const LOGGER_GUID gLoggerProtocolGuid;
const LOGGER_GUID gLoggerProtocolGuid = LOGGER_PROTOCOL_GUID_INIT;
extern const LOGGER_GUID gLoggerExProtocolGuid;
const LOGGER_GUID gLoggerExProtocolGuid = LOGGER_EX_PROTOCOL_GUID_INIT;
#else
extern const LOGGER_GUID gLoggerProtocolGuid;
extern const LOGGER_GUID gLoggerExProtocolGuid;
#endif

#ifdef __cplusplus
}
#endif

#endif /* LOGGER_PROTOCOL_H_ */
