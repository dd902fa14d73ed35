// The driver's load options: the words an operator gives it once, in the
// optional data of a Driver#### entry (bcfg's -opt), parsed at entry into
// one record that the outputs read.
#pragma once

#include "uefi/efi.h"

constexpr UINT16 SYSLOG_DEFAULT_PORT = 514;
constexpr UINT8 SYSLOG_DEFAULT_FACILITY = 16;  // local0
constexpr UINTN SYSLOG_HOST_MAX = 48;

struct LOGGER_OPTIONS {
  BOOLEAN SyslogOn;  // a whole, valid network target was given
  UINT8 SyslogAddress[4];
  UINT16 SyslogPort;
  UINT8 SyslogFacility;                   // 0..23
  CHAR8 SyslogHost[SYSLOG_HOST_MAX + 1];  // empty: none given
  BOOLEAN Capture;
  UINT64 LimitBytes;  // 0: no limit
  UINT32 Keep;        // rotated files kept; 0: refuse instead of rotating
};

// What the entry parsed (all zero before it: nothing reads it earlier).
extern LOGGER_OPTIONS gOptions;

// Options set to the defaults, then to each word of Bytes: space-separated
// key=value words in Size bytes of UCS-2 (as bcfg stores them) or of 8-bit
// ASCII, up to a NUL. Each word refused gets one console line saying what
// was wrong, and leaves its key at the default; a refused syslog word
// leaves the whole network target off, every syslog field at its default. A first word without '=' ending in
// ".efi" is the image's own path, as a Shell command line carries it, and
// is passed over. What follows the first 255 characters is not read (the
// console says so), nor the word they cut. Returns the words refused.
UINTN ParseLoadOptions(const void *Bytes, UINTN Size, LOGGER_OPTIONS *Options);
