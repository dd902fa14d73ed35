/* A client of the logging protocol, compiled as C99 and as C++, alone or
 * after an SDK's own typedefs. It checks the layout it was compiled with. */
#ifdef WITH_SDK_TYPEDEFS
#include "sdk_typedefs.h"
#endif
#define LOGGER_DEFINE_PROTOCOL_GUID
#include "vuvovuvu/logger_protocol.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#ifdef WITH_SDK_TYPEDEFS
/* An SDK client passes its own types straight through. */
static EFI_STATUS LogOneLine(LOGGER_PROTOCOL *Logger, CHAR16 *Name, const CHAR8 *Text) {
  /* A failed open returns at once, so the later calls, CloseLog included, are made only on a log
     that did open. */
  EFI_STATUS Status = Logger->OpenLog(Name);
  if (Status != 0) return Status;
  Status = Logger->WriteLog(Text);
  (void)Logger->SetAutoFlush(TRUE);
  (void)Logger->FlushLog();
  return Logger->CloseLog();
}
/* Builds the SDK's own struct from the shared initializer; main compares its bytes with the same
   table used for gLoggerProtocolGuid. */
static const EFI_GUID SdkGuid = LOGGER_PROTOCOL_GUID_INIT;

/* A stand-in interface, so the calls above really go through the record. */
static const LOGGER_CHAR16 *SeenName;
static const char *SeenText;
static int Calls;
/* The comma expression counts the call first and then yields the status, here 0. */
static LOGGER_STATUS LOGGER_API StubOpen(const LOGGER_CHAR16 *Name) {
  SeenName = Name;
  return ++Calls, 0;
}
static LOGGER_STATUS LOGGER_API StubAutoFlush(unsigned char Enable) { return ++Calls, Enable ? 0 : 1; }
static LOGGER_STATUS LOGGER_API StubWrite(const char *Text) {
  SeenText = Text;
  return ++Calls, 0;
}
static LOGGER_STATUS LOGGER_API StubFlush(void) { return ++Calls, 0; }
/* Nonzero in both the top and the low bits: a status cut to 32 bits would arrive as 7 and fail the
   comparison in main. */
static LOGGER_STATUS LOGGER_API StubClose(void) { return ++Calls, 0x8000000000000007ull; }
#endif

static int Failures;
/* A failed check is printed and counted but does not stop the run, so one run reports all
   mismatches and main then exits with 1. */
static void Check(int Ok, const char *What) {
  if (!Ok) {
    printf("FAIL %s\n", What);
    ++Failures;
  }
}

int main(void) {
  /* The GUID as it lies in little-endian memory: 10 95 54 64 is the 32-bit field 0x64549510, the
     next two pairs are 0x6B66 and 0x4B26, and the last eight bytes stand in order. */
  static const unsigned char Bytes[16] = {0x10, 0x95, 0x54, 0x64, 0x66, 0x6B, 0x26, 0x4B,
                                          0x90, 0xEA, 0x8F, 0xA9, 0x2E, 0x7A, 0x03, 0x54};
  Check(sizeof(LOGGER_GUID) == 16, "GUID size");
  Check(memcmp(&gLoggerProtocolGuid, Bytes, 16) == 0, "GUID bytes");
  /* Two strings and five function pointers without padding. With 8-byte pointers, the offsets 16,
     32 and 48 below are slots 2, 4 and 6. */
  Check(sizeof(LOGGER_PROTOCOL) == 7 * sizeof(void *), "record size");
  Check(offsetof(LOGGER_PROTOCOL, OpenLog) == 16, "OpenLog offset");
  Check(offsetof(LOGGER_PROTOCOL, WriteLog) == 32, "WriteLog offset");
  Check(offsetof(LOGGER_PROTOCOL, CloseLog) == 48, "CloseLog offset");
  Check(sizeof(LOGGER_STATUS) == 8 && sizeof(LOGGER_CHAR16) == 2, "base type sizes");
#ifdef WITH_SDK_TYPEDEFS
  Check(memcmp(&SdkGuid, Bytes, 16) == 0, "initializer into the SDK's EFI_GUID");
  {
    LOGGER_PROTOCOL Stub = {"n", "v", StubOpen, StubAutoFlush, StubWrite, StubFlush, StubClose};
    CHAR16 Name[] = {'a', '.', 'l', 'o', 'g', 0};
    Check(LogOneLine(&Stub, Name, "line") == 0x8000000000000007ull, "status passes back");
    /* Depends on the LogOneLine call just above: open, auto flush, write, flush and close make
       five. Name is compared by address, the text by content. */
    Check(Calls == 5 && SeenName == Name && strcmp(SeenText, "line") == 0, "calls reach the record");
  }
#endif
  if (Failures == 0) printf("ok\n");
  return Failures != 0;
}
