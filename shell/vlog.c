/*
 * vlog: the logging driver from UEFI Shell scripts. A UEFI Shell command
 * that needs only the driver's client header: the UEFI fields it reaches
 * are declared below.
 *
 *   vlog open NAME                  open (or append to) the log NAME
 *   vlog write TEXT...              one line: the words joined by spaces
 *   vlog flush | close
 *   vlog query                      where the log is, its bytes, its lines
 *   vlog echo all|none|important    what the console shows of the texts
 *   vlog capture on|off             the console's output into the log too
 *   vlog prefixes time|tag NAME|off ...
 *   vlog -h
 *
 * It exits with the driver's status, which a script tests with
 * %lasterror% (0x0 for success; the Shell shows it without the error bit):
 * EFI_INVALID_PARAMETER (0x2) for a command it does not know,
 * EFI_NOT_FOUND (0xE) when the driver is not loaded, EFI_UNSUPPORTED (0x3)
 * for a driver without the operation.
 */
#include <stddef.h>

#define LOGGER_DEFINE_PROTOCOL_GUID
#include "vuvovuvu/logger_protocol.h"

#define NOT_FOUND 0x800000000000000EULL
#define INVALID_PARAMETER 0x8000000000000002ULL
#define UNSUPPORTED 0x8000000000000003ULL

/* EFI_BOOT_SERVICES: a 24-byte table header, then function pointers:
 * HandleProtocol the 17th, LocateProtocol the 38th. */
typedef LOGGER_STATUS(LOGGER_API *HANDLE_PROTOCOL)(void *Handle, const LOGGER_GUID *Protocol, void **Interface);
typedef LOGGER_STATUS(LOGGER_API *LOCATE_PROTOCOL)(const LOGGER_GUID *Protocol, void *Registration, void **Interface);
typedef struct {
  unsigned char Header[24];
  void *Unused1[16];
  HANDLE_PROTOCOL HandleProtocol;
  void *Unused2[20];
  LOCATE_PROTOCOL LocateProtocol;
} BOOT_SERVICES;

typedef struct TEXT_OUTPUT TEXT_OUTPUT;
struct TEXT_OUTPUT {
  void *Reset;
  LOGGER_STATUS(LOGGER_API *OutputString)(TEXT_OUTPUT *This, const LOGGER_CHAR16 *Text);
};

typedef struct {
  unsigned char Header[24];
  void *Unused1[5];
  TEXT_OUTPUT *ConOut;
  void *Unused2[3];
  BOOT_SERVICES *BootServices;
} SYSTEM_TABLE;

/* EFI_SHELL_PARAMETERS_PROTOCOL, on the image handle of a command the
 * Shell starts: its words, the first being the command's own name. */
typedef struct {
  LOGGER_CHAR16 **Argv;
  unsigned long long Argc;
  void *StdIn, *StdOut, *StdErr;
} SHELL_PARAMETERS;
static const LOGGER_GUID ShellParametersGuid = {
    0x752F3136, 0x4E16, 0x4FDC, {0xA2, 0x2A, 0xE5, 0xF4, 0x68, 0x12, 0xF4, 0xCA}};

/* Checked at build time: a wrong offset would call the wrong service. */
typedef char HandleProtocolAt152[offsetof(BOOT_SERVICES, HandleProtocol) == 152 ? 1 : -1];
typedef char LocateProtocolAt320[offsetof(BOOT_SERVICES, LocateProtocol) == 320 ? 1 : -1];
typedef char ConOutAt64[offsetof(SYSTEM_TABLE, ConOut) == 64 ? 1 : -1];
typedef char BootServicesAt96[offsetof(SYSTEM_TABLE, BootServices) == 96 ? 1 : -1];
typedef char ArgcAt8[offsetof(SHELL_PARAMETERS, Argc) == 8 ? 1 : -1];

static SYSTEM_TABLE *St;

/* A console line under construction: 8-bit text, widened when shown. */
static LOGGER_CHAR16 Out[200];
static size_t OutLength;

static void Put(const char *Text) {
  while (*Text != '\0' && OutLength + 3 < sizeof Out / sizeof Out[0]) Out[OutLength++] = (unsigned char)*Text++;
}
static void PutWide(const LOGGER_CHAR16 *Text) {
  while (*Text != 0 && OutLength + 3 < sizeof Out / sizeof Out[0]) Out[OutLength++] = *Text++;
}
static void PutNumber(unsigned long long Value, int Hex) {
  char Digits[21];
  int N = 20;
  Digits[N] = '\0';
  do {
    Digits[--N] = "0123456789ABCDEF"[Hex ? Value % 16 : Value % 10];
    Value = Hex ? Value / 16 : Value / 10;
  } while (Value != 0);
  Put(Digits + N);
}
static void Show(void) {
  Out[OutLength++] = '\r';
  Out[OutLength++] = '\n';
  Out[OutLength] = 0;
  /* Nothing better to do if the console itself fails. */
  (void)St->ConOut->OutputString(St->ConOut, Out);
  OutLength = 0;
}

static int Is(const LOGGER_CHAR16 *Word, const char *Name) {
  while (*Word != 0 && *Word == (unsigned char)*Name) ++Word, ++Name;
  return *Word == 0 && *Name == '\0';
}

static LOGGER_STATUS Usage(void) {
  static const char *const Lines[] = {
      "usage: vlog open NAME | write TEXT... | flush | close | query",
      "       vlog echo all|none|important | capture on|off | prefixes time|tag NAME|off ...",
      "exit status (%lasterror%): 0x0, or the logging driver's status; 0xE: the driver is not loaded",
  };
  size_t I;
  for (I = 0; I < sizeof Lines / sizeof Lines[0]; ++I) {
    Put(Lines[I]);
    Show();
  }
  return INVALID_PARAMETER;
}

/* What failed, and its status; the status again for the exit. */
static LOGGER_STATUS Said(const char *What, LOGGER_STATUS Status) {
  if (Status != 0) {
    Put("vlog: ");
    Put(What);
    Put(" failed: status 0x");
    PutNumber(Status, 1);
    Show();
  }
  return Status;
}

static LOGGER_STATUS Write(LOGGER_PROTOCOL *Log, LOGGER_CHAR16 **Words, unsigned long long Count) {
  static char Text[LOGGER_LINE_MAX + 1];
  size_t N = 0;
  unsigned long long W;
  for (W = 0; W < Count; ++W) {
    const LOGGER_CHAR16 *C = Words[W];
    if (W > 0 && N < LOGGER_LINE_MAX) Text[N++] = ' ';
    /* The driver takes 8-bit text: what is not ASCII becomes '?'. */
    for (; *C != 0 && N < LOGGER_LINE_MAX; ++C) Text[N++] = *C < 0x80 ? (char)*C : '?';
  }
  Text[N] = '\0';
  return Said("write", Log->WriteLog(Text));
}

static LOGGER_STATUS Query(LOGGER_EX_PROTOCOL *Ex) {
  LOGGER_LOG_INFO Info;
  unsigned long long Size = sizeof Info;
  LOGGER_STATUS Status = Said("query", Ex->Query(&Size, &Info));
  if (Status != 0) return Status;
  if (!Info.Open) {
    Put("vlog: no log is open");
  } else {
    Put("vlog: log ");
    PutWide(Info.FileName);
    Put(Info.OnOwnVolume ? " on the driver's volume, " : " on a USB stick, ");
    PutNumber(Info.Written, 0);
    Put(" bytes written, ");
    PutNumber(Info.Waiting, 0);
    Put(" waiting, ");
    PutNumber(Info.Refused, 0);
    Put(" lines refused");
  }
  Show();
  if (Ex->Revision >= 0x00020000 && Size >= sizeof Info) {
    Put("vlog: capture ");
    Put(Info.Capturing ? "on, " : "off, ");
    PutNumber(Info.Captured, 0);
    Put(" console lines logged, ");
    PutNumber(Info.CapturedCut, 0);
    Put(" cut, ");
    PutNumber(Info.CapturedLost, 0);
    Put(" lost");
    Show();
  }
  return 0;
}

static LOGGER_STATUS Prefixes(LOGGER_EX_PROTOCOL *Ex, LOGGER_CHAR16 **Words, unsigned long long Count) {
  static char Tag[LOGGER_TAG_MAX + 1];
  unsigned int Bits = 0;
  unsigned long long W;
  for (W = 0; W < Count; ++W) {
    if (Is(Words[W], "time")) {
      Bits |= LOGGER_PREFIX_TIME;
    } else if (Is(Words[W], "tag") && W + 1 < Count) {
      const LOGGER_CHAR16 *C = Words[++W];
      size_t N = 0;
      /* A tag too long or not ASCII is the driver's to refuse. */
      for (; *C != 0 && N < LOGGER_TAG_MAX; ++C) Tag[N++] = *C < 0x80 ? (char)*C : '?';
      if (*C != 0) return Said("prefixes", INVALID_PARAMETER);
      Tag[N] = '\0';
      Bits |= LOGGER_PREFIX_TAG;
    } else if (!Is(Words[W], "off")) {
      return Usage();
    }
  }
  if (Count == 0) return Usage();
  return Said("prefixes", Ex->SetPrefixes(Bits, Bits & LOGGER_PREFIX_TAG ? Tag : NULL));
}

LOGGER_STATUS LOGGER_API VlogMain(void *ImageHandle, SYSTEM_TABLE *SystemTable) {
  SHELL_PARAMETERS *Shell = NULL;
  LOGGER_PROTOCOL *Log = NULL;
  LOGGER_EX_PROTOCOL *Ex = NULL;
  LOGGER_CHAR16 **Argv;
  unsigned long long Argc;
  const LOGGER_CHAR16 *Command;

  St = SystemTable;
  if (St->BootServices->HandleProtocol(ImageHandle, &ShellParametersGuid, (void **)&Shell) != 0 || Shell == NULL) {
    Put("vlog: a UEFI Shell command: run it from the Shell");
    Show();
    return UNSUPPORTED;
  }
  Argv = Shell->Argv + 1;
  Argc = Shell->Argc > 0 ? Shell->Argc - 1 : 0;
  if (Argc == 0 || Is(Argv[0], "-h") || Is(Argv[0], "-?") || Is(Argv[0], "help")) {
    (void)Usage();
    return Argc == 0 ? INVALID_PARAMETER : 0;
  }
  Command = Argv[0];
  if (St->BootServices->LocateProtocol(&gLoggerProtocolGuid, NULL, (void **)&Log) != 0) {
    Put("vlog: the logging driver is not loaded (load it first: load logger.efi)");
    Show();
    return NOT_FOUND;
  }
  /* An older driver has only the first interface. */
  if (St->BootServices->LocateProtocol(&gLoggerExProtocolGuid, NULL, (void **)&Ex) != 0) Ex = NULL;

  if (Is(Command, "open") && Argc == 2) return Said("open", Log->OpenLog(Argv[1]));
  if (Is(Command, "write") && Argc >= 2) return Write(Log, Argv + 1, Argc - 1);
  if (Is(Command, "flush") && Argc == 1) return Said("flush", Log->FlushLog());
  if (Is(Command, "close") && Argc == 1) return Said("close", Log->CloseLog());
  if (!Is(Command, "query") && !Is(Command, "echo") && !Is(Command, "capture") && !Is(Command, "prefixes"))
    return Usage();
  if (Ex == NULL) return Said(Is(Command, "query") ? "query" : "the command", UNSUPPORTED);
  if (Is(Command, "query") && Argc == 1) return Query(Ex);
  if (Is(Command, "prefixes")) return Prefixes(Ex, Argv + 1, Argc - 1);
  if (Is(Command, "echo") && Argc == 2) {
    if (Is(Argv[1], "all")) return Said("echo", Ex->SetEcho(LOGGER_ECHO_ALL));
    if (Is(Argv[1], "none")) return Said("echo", Ex->SetEcho(LOGGER_ECHO_NONE));
    if (Is(Argv[1], "important")) return Said("echo", Ex->SetEcho(LOGGER_ECHO_IMPORTANT));
  }
  if (Is(Command, "capture") && Argc == 2 && (Is(Argv[1], "on") || Is(Argv[1], "off"))) {
    /* SetCapture came with revision 2. */
    if (Ex->Revision < 0x00020000) return Said("capture", UNSUPPORTED);
    return Said("capture", Ex->SetCapture(Is(Argv[1], "on")));
  }
  return Usage();
}
