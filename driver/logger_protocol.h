/*
 * Client interface of the Vuvovuvu logging driver ("VuvovuvuDriver" 1.0.45v1).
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
  const char *Version; /* "1.0.45v1" */
  /* Creates or opens FileName in a volume root and appends to it.
   * EFI_ALREADY_STARTED if a log is open, EFI_INVALID_PARAMETER for a null or
   * empty name, EFI_UNSUPPORTED above TPL_CALLBACK; otherwise the Open's
   * status. EFI_SUCCESS can come back with no log open when no accepted USB
   * volume was found: WriteLog then says EFI_NOT_READY. */
  LOGGER_OPEN_LOG OpenLog;
  /* Flush after every successful WriteLog. EFI_NOT_READY with no log open.
   * Any TPL up to TPL_NOTIFY. */
  LOGGER_SET_AUTO_FLUSH SetAutoFlush;
  /* Echoes Text to the console as one line and appends it plus a line feed
   * if it lacks one. Called above TPL_CALLBACK, or while another operation
   * is under way, the text is queued and written, in order, as soon as the
   * driver can: EFI_SUCCESS, or EFI_OUT_OF_RESOURCES when the queue has no
   * room for it. EFI_INVALID_PARAMETER for a null or empty text,
   * EFI_NOT_READY with no log open, else the first failing file status, or
   * that of an earlier queued text that failed. */
  LOGGER_WRITE_LOG WriteLog;
  /* EFI_NOT_READY with no log open, EFI_UNSUPPORTED above TPL_CALLBACK,
   * EFI_ACCESS_DENIED if the log stays busy for about a second, else the
   * Flush status (or that of a queued text that failed). */
  LOGGER_FLUSH_LOG FlushLog;
  /* Flushes and closes the log; as FlushLog, else the Close status. The log
   * is closed whatever Close returns. */
  LOGGER_CLOSE_LOG CloseLog;
  /* After ExitBootServices every operation returns EFI_UNSUPPORTED. */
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
