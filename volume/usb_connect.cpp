// Connecting the drivers of USB host controllers and devices, so that a
// stick the firmware did not connect gets its file system. Firmware
// connects what it boots from and its consoles, often nothing more.
#include "uefi/firmware.h"
#include "uefi/scoped.h"
#include "volume/volume.h"

namespace {

bool IsUsbHostController(EFI_HANDLE Handle) {
  EFI_PCI_IO_PROTOCOL *Pci = nullptr;
  if (!Succeeded(HandleProtocolOf(Handle, &Pci))) return false;
  UINT8 ClassCode[3] = {};
  if (!Succeeded(Pci->Pci.Read(Pci, EfiPciIoWidthUint8, PCI_CLASS_CODE_OFFSET, sizeof ClassCode, ClassCode)))
    return false;
  return ClassCode[2] == PCI_CLASS_SERIAL_BUS && ClassCode[1] == PCI_SUBCLASS_USB;
}

void ConnectRecursively(EFI_HANDLE Handle) {
  // Fails for a device no driver takes (or one started already): the
  // search that follows is what tells.
  (void)gBS->ConnectController(Handle, nullptr, nullptr, TRUE);
}

}  // namespace

bool ConnectUsbControllers() {
  bool Connected = false;
  // Host controllers first: a device below one that is not connected has no
  // handle yet. A machine without PCI may still have USB devices.
  HandleBuffer Pci;
  if (SucceededOrWarned(Pci.LocateByProtocol(&EFI_PCI_IO_PROTOCOL_GUID))) {
    for (UINTN I = 0; I < Pci.Size(); ++I) {
      if (!IsUsbHostController(Pci[I])) continue;
      ConnectRecursively(Pci[I]);
      Connected = true;
    }
  }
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
