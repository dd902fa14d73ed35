// Connecting the drivers of USB host controllers and devices, so that a
// stick the firmware did not connect gets its file system, and of other
// PCI functions by class (a NIC for the network log). Firmware connects
// what it boots from and its consoles, often nothing more.
#include "uefi/firmware.h"
#include "uefi/scoped.h"
#include "volume/volume.h"

namespace {

// Class and subclass (any with 0xFF) of a PCI function.
bool IsPciClass(EFI_HANDLE Handle, UINT8 Class, UINT8 SubClass) {
  EFI_PCI_IO_PROTOCOL *Pci = nullptr;
  if (!Succeeded(HandleProtocolOf(Handle, &Pci))) return false;
  UINT8 ClassCode[3] = {};
  if (!Succeeded(Pci->Pci.Read(Pci, EfiPciIoWidthUint8, PCI_CLASS_CODE_OFFSET, sizeof ClassCode, ClassCode)))
    return false;
  return ClassCode[2] == Class && (SubClass == 0xFF || ClassCode[1] == SubClass);
}

void ConnectRecursively(EFI_HANDLE Handle) {
  // Fails for a device no driver takes (or one started already): the
  // search that follows is what tells.
  (void)gBS->ConnectController(Handle, nullptr, nullptr, TRUE);
}

}  // namespace

bool ConnectPciClass(UINT8 Class, UINT8 SubClass) {
  bool Connected = false;
  HandleBuffer Pci;
  if (SucceededOrWarned(Pci.LocateByProtocol(&EFI_PCI_IO_PROTOCOL_GUID))) {
    for (UINTN I = 0; I < Pci.Size(); ++I) {
      if (!IsPciClass(Pci[I], Class, SubClass)) continue;
      ConnectRecursively(Pci[I]);
      Connected = true;
    }
  }
  return Connected;
}

bool ConnectUsbControllers() {
  // Host controllers first: a device below one that is not connected has no
  // handle yet. A machine without PCI may still have USB devices.
  bool Connected = ConnectPciClass(PCI_CLASS_SERIAL_BUS, PCI_SUBCLASS_USB);
  // Devices of host controllers that are not on PCI, and any the bus has
  // found since it was connected.
  HandleBuffer Usb;
  if (SucceededOrWarned(Usb.LocateByProtocol(&EFI_USB_IO_PROTOCOL_GUID))) {
    for (UINTN I = 0; I < Usb.Size(); ++I) {
      ConnectRecursively(Usb[I]);
      Connected = true;
    }
  }
  return Connected;
}
