// Device path node types and subtypes by their UEFI names, and the one walk
// over a path's nodes that every reader of device paths here uses.
#pragma once

#include "uefi/efi.h"

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

constexpr UINT8 HW_PCI_DP = 0x01;
constexpr UINT8 ACPI_DP = 0x01;
constexpr UINT8 MSG_1394_DP = 0x04;
constexpr UINT8 MSG_USB_DP = 0x05;
constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
constexpr UINT8 MSG_SATA_DP = 0x12;
constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
constexpr UINT8 MEDIA_CDROM_DP = 0x02;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;

// An ACPI node's HID holds the EISA product number in its high half and
// the compressed vendor ("PNP") in its low half.
constexpr UINTN ACPI_HID_OFFSET = 4;
constexpr UINT32 EISA_PRODUCT_MASK = 0xFFFF0000u;
constexpr UINT32 EISA_PNP0604_FLOPPY = 0x06040000u;

constexpr UINTN DEVICE_PATH_HEADER_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL);
static_assert(DEVICE_PATH_HEADER_SIZE == 4, "node header: type, subtype, 16-bit length");

inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  return static_cast<UINT16>(Node->Length[0] | (Node->Length[1] << 8));
}
// Only the low seven bits of a node's type are its type.
inline UINT8 DevicePathNodeType(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Type & 0x7F; }
inline bool IsDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Node, UINT8 Type, UINT8 SubType) {
  return DevicePathNodeType(Node) == Type && Node->SubType == SubType;
}
inline UINT32 AcpiNodeHid(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  const UINT8 *B = reinterpret_cast<const UINT8 *>(Node) + ACPI_HID_OFFSET;
  return static_cast<UINT32>(B[0]) | (static_cast<UINT32>(B[1]) << 8) | (static_cast<UINT32>(B[2]) << 16) |
         (static_cast<UINT32>(B[3]) << 24);
}

// Calls Visit(Node) on each node before the first end node (of any end
// subtype) and returns the first node for which Visit returns true, else
// null. A node whose Length is below its own header ends the walk after it
// was visited: stepping over it would hold the walk in place or go
// backwards. Nothing past the end node is read.
template <typename VISIT>
const EFI_DEVICE_PATH_PROTOCOL *FindDevicePathNode(const EFI_DEVICE_PATH_PROTOCOL *Path, VISIT Visit) {
  for (const EFI_DEVICE_PATH_PROTOCOL *Node = Path; Node != nullptr;) {
    if (DevicePathNodeType(Node) == END_DEVICE_PATH_TYPE) return nullptr;
    if (Visit(Node)) return Node;
    const UINT16 Length = DevicePathNodeLength(Node);
    if (Length < DEVICE_PATH_HEADER_SIZE) return nullptr;
    Node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<const UINT8 *>(Node) + Length);
  }
  return nullptr;
}

// The bytes of a path up to, not including, its end node; false when a
// node's Length is below its header.
inline bool DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN *Size) {
  UINTN Total = 0;
  bool WellFormed = true;
  (void)FindDevicePathNode(Path, [&](const EFI_DEVICE_PATH_PROTOCOL *Node) {
    const UINT16 Length = DevicePathNodeLength(Node);
    WellFormed = Length >= DEVICE_PATH_HEADER_SIZE;
    Total += Length;
    return !WellFormed;
  });
  *Size = Total;
  return WellFormed;
}
