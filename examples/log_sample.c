/*
 * A diagnostic tool that keeps its results in a log file through the
 * Vuvovuvu logging driver. Load the driver first (UEFI Shell:
 * "load fs0:\logger.efi"), then run this tool. It appends its lines to
 * SAMPLE.LOG in the root of the driver's volume, or of a USB stick labelled
 * DOZIZE or DIAGLOGS when that volume is read-only; the driver also shows
 * every line on the console. With the driver's second interface each line in
 * the log carries the seconds since the driver started; a driver without it
 * gets the same texts unprefixed.
 *
 * Needs only the driver's client header: the UEFI fields it reaches are
 * declared below.
 */
#include <stddef.h>

#define LOGGER_DEFINE_PROTOCOL_GUID
#include "vuvovuvu/logger_protocol.h"

/* EFI_BOOT_SERVICES: a 24-byte table header, then function pointers;
 * LocateProtocol is the 38th of them. */
typedef LOGGER_STATUS(LOGGER_API *LOCATE_PROTOCOL)(const LOGGER_GUID *Protocol, void *Registration, void **Interface);
typedef struct {
  unsigned char Header[24];
  void *Unused[37];
  LOCATE_PROTOCOL LocateProtocol;
} BOOT_SERVICES;

/* EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL: OutputString is the second field. */
typedef struct TEXT_OUTPUT TEXT_OUTPUT;
struct TEXT_OUTPUT {
  void *Reset;
  LOGGER_STATUS(LOGGER_API *OutputString)(TEXT_OUTPUT *This, const LOGGER_CHAR16 *Text);
};

/* EFI_SYSTEM_TABLE: the console output interface and the boot services. */
typedef struct {
  unsigned char Header[24];
  void *Unused1[5];
  TEXT_OUTPUT *ConOut;
  void *Unused2[3];
  BOOT_SERVICES *BootServices;
} SYSTEM_TABLE;

/* Checked at build time: a wrong offset would call the wrong service. */
typedef char LocateProtocolAt320[offsetof(BOOT_SERVICES, LocateProtocol) == 320 ? 1 : -1];
typedef char ConOutAt64[offsetof(SYSTEM_TABLE, ConOut) == 64 ? 1 : -1];
typedef char BootServicesAt96[offsetof(SYSTEM_TABLE, BootServices) == 96 ? 1 : -1];

/* On the UEFI target wchar_t is 16 bits, so L"" texts are UCS-2. */
static void Say(SYSTEM_TABLE *St, const LOGGER_CHAR16 *Text) {
  /* Nothing better to do if the console itself fails. */
  (void)St->ConOut->OutputString(St->ConOut, Text);
}

LOGGER_STATUS LOGGER_API SampleMain(void *ImageHandle, SYSTEM_TABLE *St) {
  LOGGER_PROTOCOL *Log = NULL;
  LOGGER_EX_PROTOCOL *Ex = NULL;
  LOGGER_STATUS Status, WriteStatus = 0;
  static const char *const Lines[] = {
      "sample: diagnostic run started", "sample: memory pattern test passed\n", /* ends in a line feed already */
  };
  const unsigned long long Passed = 3, Checks = 3;
  size_t I;

  (void)ImageHandle;
  Status = St->BootServices->LocateProtocol(&gLoggerProtocolGuid, NULL, (void **)&Log);
  if (Status != 0) {
    Say(St, L"sample: the logging driver is not loaded\r\n");
    return Status;
  }
  /* An older driver has only the first interface: then Ex stays NULL. */
  if (St->BootServices->LocateProtocol(&gLoggerExProtocolGuid, NULL, (void **)&Ex) != 0) Ex = NULL;
  /* Only the file gets the prefixes; a revision 1.0 driver knows these bits,
   * so this cannot fail. */
  if (Ex != NULL) (void)Ex->SetPrefixes(LOGGER_PREFIX_TIME, NULL);
  Status = Log->OpenLog(L"SAMPLE.LOG");
  if (Status != 0) {
    Say(St, L"sample: OpenLog failed\r\n");
    if (Ex != NULL) (void)Ex->SetPrefixes(0, NULL); /* as above */
    return Status;
  }
  for (I = 0; I < sizeof Lines / sizeof Lines[0]; ++I) {
    /* Keep the first failure (a full disk, say) to return it. */
    Status = Log->WriteLog(Lines[I]);
    if (Status != 0 && WriteStatus == 0) WriteStatus = Status;
  }
  /* Every argument of WriteFormatted takes a 64-bit slot. */
  Status = Ex != NULL ? Ex->WriteFormatted(0, "sample: %u of %u checks passed", Passed, Checks)
                      : Log->WriteLog("sample: 3 of 3 checks passed");
  if (Status != 0 && WriteStatus == 0) WriteStatus = Status;
  Status = Log->CloseLog();
  /* CloseLog turns the prefixes off for the next tool; a driver older than
   * that keeps them, so the sample does it too. Known bits: cannot fail. */
  if (Ex != NULL) (void)Ex->SetPrefixes(0, NULL);
  return WriteStatus != 0 ? WriteStatus : Status;
}
