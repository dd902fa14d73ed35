// The firmware context every layer reaches the firmware through, and a thin
// typed layer over the boot services that makes the common mistakes
// impossible to write: a protocol looked up under another type's GUID, a
// status dropped on the floor, a warning judged differently from one call
// to the next.
#pragma once

#include "uefi/efi.h"

// Set by the entry point before anything else runs; null until then.
inline EFI_SYSTEM_TABLE *gST = nullptr;
inline EFI_BOOT_SERVICES *gBS = nullptr;

// The warning policy. Most steps take only EFI_SUCCESS as success, a
// warning included among the failures; a few (unload, a handle list's last
// attempt, what an open leaves behind) let a warning pass.
constexpr bool Succeeded(EFI_STATUS Status) { return Status == EFI_SUCCESS; }
constexpr bool SucceededOrWarned(EFI_STATUS Status) { return !EFI_ERROR(Status); }

// The caller's TPL. Raising to TPL_HIGH_LEVEL is allowed from any level.
inline EFI_TPL CallerTpl() {
  const EFI_TPL Tpl = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->RestoreTPL(Tpl);
  return Tpl;
}

// The GUID that belongs to an interface type. Specialised next to the type;
// a lookup for a type without one does not compile.
template <typename INTERFACE>
struct ProtocolGuid;

template <>
struct ProtocolGuid<EFI_LOADED_IMAGE_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_LOADED_IMAGE_PROTOCOL_GUID; }
};
template <>
struct ProtocolGuid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID; }
};
template <>
struct ProtocolGuid<EFI_DEVICE_PATH_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_DEVICE_PATH_PROTOCOL_GUID; }
};
template <>
struct ProtocolGuid<EFI_BLOCK_IO_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_BLOCK_IO_PROTOCOL_GUID; }
};
template <>
struct ProtocolGuid<EFI_PCI_IO_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_PCI_IO_PROTOCOL_GUID; }
};
template <>
struct ProtocolGuid<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID; }
};
template <>
struct ProtocolGuid<EFI_RESET_NOTIFICATION_PROTOCOL> {
  static const EFI_GUID *Get() { return &EFI_RESET_NOTIFICATION_PROTOCOL_GUID; }
};

// The untyped lookups under the typed ones below, one copy for every type
// (uefi/services.cpp): *Found is null unless the call succeeded, as a failed
// one may leave anything in its output.
[[nodiscard]] EFI_STATUS LocateProtocolAt(const EFI_GUID *Guid, void **Found);
[[nodiscard]] EFI_STATUS HandleProtocolAt(EFI_HANDLE Handle, const EFI_GUID *Guid, void **Found);

// LocateProtocol for INTERFACE's own GUID: the first instance anywhere.
template <typename INTERFACE>
[[nodiscard]] EFI_STATUS LocateProtocolOf(INTERFACE **Interface) {
  void *Found = nullptr;
  const EFI_STATUS Status = LocateProtocolAt(ProtocolGuid<INTERFACE>::Get(), &Found);
  *Interface = static_cast<INTERFACE *>(Found);
  return Status;
}

// Signals Event each time an instance of INTERFACE is installed.
template <typename INTERFACE>
[[nodiscard]] EFI_STATUS RegisterProtocolNotifyOf(EFI_EVENT Event, void **Registration) {
  return gBS->RegisterProtocolNotify(ProtocolGuid<INTERFACE>::Get(), Event, Registration);
}

// HandleProtocol for INTERFACE's own GUID. *Interface is null unless the
// lookup succeeded: a failed one may leave anything in its output.
template <typename INTERFACE>
[[nodiscard]] EFI_STATUS HandleProtocolOf(EFI_HANDLE Handle, INTERFACE **Interface) {
  void *Found = nullptr;
  const EFI_STATUS Status = HandleProtocolAt(Handle, ProtocolGuid<INTERFACE>::Get(), &Found);
  *Interface = static_cast<INTERFACE *>(Found);
  return Status;
}

// OpenProtocol (GET_PROTOCOL) for INTERFACE's own GUID. A warning still
// hands the interface over.
template <typename INTERFACE>
[[nodiscard]] EFI_STATUS GetProtocolOf(EFI_HANDLE Handle, EFI_HANDLE Agent, INTERFACE **Interface) {
  void *Found = nullptr;
  const EFI_STATUS Status = gBS->OpenProtocol(Handle, ProtocolGuid<INTERFACE>::Get(), &Found, Agent, nullptr,
                                              EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  *Interface = SucceededOrWarned(Status) ? static_cast<INTERFACE *>(Found) : nullptr;
  return Status;
}

template <typename INTERFACE>
[[nodiscard]] EFI_STATUS InstallProtocolOf(EFI_HANDLE *Handle, const INTERFACE *Interface) {
  return gBS->InstallProtocolInterface(Handle, ProtocolGuid<INTERFACE>::Get(), EFI_NATIVE_INTERFACE,
                                       const_cast<INTERFACE *>(Interface));
}

template <typename INTERFACE>
[[nodiscard]] EFI_STATUS UninstallProtocolOf(EFI_HANDLE Handle, const INTERFACE *Interface) {
  return gBS->UninstallProtocolInterface(Handle, ProtocolGuid<INTERFACE>::Get(), const_cast<INTERFACE *>(Interface));
}
