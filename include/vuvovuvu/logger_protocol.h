/*
 * Client interface of the Vuvovuvu logging driver ("VuvovuvuDriver").
 *
 * Standalone C99 / C++ header: it defines no UEFI SDK name (EFI_STATUS,
 * CHAR16, EFI_GUID, ...), so it can be included before or after any SDK's own
 * headers. Every type here is layout-compatible with its UEFI counterpart.
 *
 * Find the interface with LocateProtocol(&gLoggerProtocolGuid, NULL, &p), then
 * call its operations directly: they take no interface pointer.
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
   * open. Else: EFI_ALREADY_STARTED if a log is open; EFI_INVALID_PARAMETER
   * for a null or empty name; EFI_UNSUPPORTED above TPL_CALLBACK, or from a
   * notification while an OS loader's ExitBootServices is under way; the
   * accepted stick's Open error (EFI_WRITE_PROTECTED, say); with no stick
   * taking it, the own volume's Open error (EFI_NOT_FOUND for a directory
   * that does not exist, EFI_INVALID_PARAMETER or EFI_ACCESS_DENIED for a bad
   * name or a read-only file), or EFI_NOT_FOUND when the own volume is
   * read-only; the error of the last volume that could not be read; or
   * 0xFFFFFFFFFFFFFFFF when the firmware could not list the volumes (after
   * about 6 seconds of retries). */
  LOGGER_OPEN_LOG OpenLog;
  /* Flush after every successful WriteLog. EFI_NOT_READY with no log open.
   * Any TPL up to TPL_NOTIFY. */
  LOGGER_SET_AUTO_FLUSH SetAutoFlush;
  /* Echoes Text to the console as one line and appends it plus a line feed
   * if it lacks one. Called above TPL_CALLBACK, or while another operation
   * is under way, the text is queued and written, in order, as soon as the
   * driver can: EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when the queue has no
   * room for it. EFI_INVALID_PARAMETER for a null or empty text,
   * EFI_NOT_READY with no log open, else the first failing file status
   * (EFI_DEVICE_ERROR when fewer bytes were written than given), or that of
   * an earlier queued text that failed. A line a failed write left without
   * its line feed is ended before the next text; when that fails too, the
   * text is not written and the failure returned. */
  LOGGER_WRITE_LOG WriteLog;
  /* EFI_NOT_READY with no log open, EFI_UNSUPPORTED above TPL_CALLBACK,
   * EFI_ACCESS_DENIED at once, nothing flushed, when called from a
   * notification that interrupted another operation of the driver (it cannot
   * go on while this waits), else the Flush status (or that of a queued text
   * that failed). */
  LOGGER_FLUSH_LOG FlushLog;
  /* Flushes and closes the log; as FlushLog, else the Close status. The log
   * is closed whatever Close returns. */
  LOGGER_CLOSE_LOG CloseLog;
  /* An OS loader's ExitBootServices first has the log written, flushed and
   * closed. From then on every operation returns EFI_UNSUPPORTED at once, no
   * echo either; after a failed ExitBootServices an OpenLog at
   * TPL_APPLICATION works again. */
} LOGGER_PROTOCOL;

#ifdef __cplusplus
extern "C" {
#endif

/* Define LOGGER_DEFINE_PROTOCOL_GUID in one source file before including this
 * header to get the definition; every other file sees the declaration. */
#ifdef LOGGER_DEFINE_PROTOCOL_GUID
extern const LOGGER_GUID gLoggerProtocolGuid;
const LOGGER_GUID gLoggerProtocolGuid = LOGGER_PROTOCOL_GUID_INIT;
#else
extern const LOGGER_GUID gLoggerProtocolGuid;
#endif

#ifdef __cplusplus
}
#endif

#endif /* LOGGER_PROTOCOL_H_ */
