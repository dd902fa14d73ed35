// ClassifyDevicePath: the first deciding node names the device, and a walk
// over odd paths stops where the path says. Those paths are placed so that
// their last byte is the last readable byte before an inaccessible page: a
// walk that reads one byte past where it should have stopped faults.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "volume/volume.h"

namespace {

using Bytes = std::vector<UINT8>;

Bytes Node(UINT8 Type, UINT8 SubType, UINT16 Length, const Bytes &Payload = {}) {
  Bytes Out = {Type, SubType, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)};
  Out.insert(Out.end(), Payload.begin(), Payload.end());
  return Out;
}
// A node of Length bytes whose payload is zeros: a walk that lands inside
// it meets a zero Length and stops there.
Bytes Sized(UINT8 Type, UINT8 SubType, UINT16 Length) { return Node(Type, SubType, Length, Bytes(Length - 4)); }
Bytes Path(std::initializer_list<Bytes> Nodes) {
  Bytes Out;
  for (const Bytes &N : Nodes) Out.insert(Out.end(), N.begin(), N.end());
  return Out;
}

const Bytes End = Node(0x7F, 0xFF, 4);
const Bytes Usb = Node(3, 5, 6, {0, 0});
const Bytes Pci = Node(1, 1, 6, {0, 2});
const Bytes FloppyAcpi = Node(2, 1, 12, {0xD0, 0x41, 0x04, 0x06, 0, 0, 0, 0});

TEST(ClassifyDevicePath, FirstDecidingNodeWins) {
  struct Case {
    const char *Name;
    Bytes Path;
    UINTN Class;
  };
  const Case Cases[] = {
      {"end only", End, DEVICE_CLASS_OTHER},
      {"end, other subtype", Node(0x7F, 0x01, 4), DEVICE_CLASS_OTHER},
      {"floppy", Path({Node(2, 1, 12, {0xD0, 0x41, 0x04, 0x06, 0, 0, 0, 0}), End}), DEVICE_CLASS_FLOPPY},
      {"floppy, other product low half", Path({Node(2, 2, 12, {0x00, 0x00, 0x04, 0x06, 1, 0, 0, 0}), End}),
       DEVICE_CLASS_FLOPPY},
      {"PCI root is not decisive", Path({Node(2, 1, 12, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}), End}),
       DEVICE_CLASS_OTHER},
      {"usb stick", fake::UsbPath(), DEVICE_CLASS_USB},
      {"sata disk", fake::SataPath(), DEVICE_CLASS_HARD_DISK},
      {"1394", Path({Pci, Node(3, 4, 16, Bytes(12)), End}), DEVICE_CLASS_1394},
      {"usb cdrom", Path({Pci, Node(3, 5, 6, {0, 0}), Node(4, 2, 24, Bytes(20)), End}), DEVICE_CLASS_USB},
      {"cdrom", Path({Pci, Node(4, 2, 24, Bytes(20)), End}), DEVICE_CLASS_CDROM},
      {"type top bit ignored", Path({Node(0x83, 5, 6, {0, 0}), End}), DEVICE_CLASS_USB},
      {"other messaging subtype", Path({Node(3, 18, 10, Bytes(6)), End}), DEVICE_CLASS_OTHER},
      {"zero-length node", Path({Node(1, 1, 0), Node(3, 5, 6, {0, 0}), End}), DEVICE_CLASS_OTHER},
      {"length below header", Path({Node(1, 1, 3), Node(3, 5, 6, {0, 0}), End}), DEVICE_CLASS_OTHER},
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(ClassifyDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(C.Path.data())), C.Class) << C.Name;
  }
  EXPECT_EQ(ClassifyDevicePath(nullptr), DEVICE_CLASS_OTHER);
}

class AtPageEnd {
 public:
  explicit AtPageEnd(const Bytes &Path) {
    Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    Size = (Path.size() + Page - 1) / Page * Page;
    Map = mmap(nullptr, Size + Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(Map, MAP_FAILED);
    EXPECT_EQ(mprotect(static_cast<char *>(Map) + Size, Page, PROT_NONE), 0);
    Start = static_cast<UINT8 *>(Map) + Size - Path.size();
    std::memcpy(Start, Path.data(), Path.size());
  }
  ~AtPageEnd() { munmap(Map, Size + Page); }
  const EFI_DEVICE_PATH_PROTOCOL *Get() const { return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Start); }

 private:
  size_t Page = 0, Size = 0;
  void *Map = nullptr;
  UINT8 *Start = nullptr;
};

TEST(ClassifyDevicePath, StopsWhereThePathSaysAndReadsNothingBeyond) {
  const struct {
    const char *Name;
    Bytes Path;
    UINTN Class;
  } Cases[] = {
      // An end node ends the walk, whatever follows it.
      {"end alone", End, DEVICE_CLASS_OTHER},
      {"PCI, end", Path({Pci, End}), DEVICE_CLASS_OTHER},
      {"end, USB, end", Path({End, Usb, End}), DEVICE_CLASS_OTHER},
      {"end of instance, USB, end", Path({Node(0x7F, 0x01, 4), Usb, End}), DEVICE_CLASS_OTHER},
      // A deciding node is the last one read, end node or not.
      {"PCI, USB", Path({Pci, Usb}), DEVICE_CLASS_USB},
      {"floppy ACPI", FloppyAcpi, DEVICE_CLASS_FLOPPY},
      // Lengths of 256 and more need the high byte.
      {"256-byte node, USB", Path({Sized(1, 4, 256), Usb, End}), DEVICE_CLASS_USB},
      {"257-byte node, USB", Path({Sized(1, 4, 257), Usb, End}), DEVICE_CLASS_USB},
      {"511-byte node, USB", Path({Sized(1, 4, 511), Usb, End}), DEVICE_CLASS_USB},
      {"4100-byte node, PCI, USB", Path({Sized(0x7E, 0, 4100), Pci, Usb, End}), DEVICE_CLASS_USB},
      {"256-byte node, end, USB, end", Path({Sized(1, 4, 256), End, Usb, End}), DEVICE_CLASS_OTHER},
      // A node that is only its header is skipped like any other.
      {"header-only PCI, USB", Path({Node(1, 1, 4), Usb, End}), DEVICE_CLASS_USB},
      {"header-only messaging, USB", Path({Node(3, 18, 4), Usb, End}), DEVICE_CLASS_USB},
      {"header-only unknown type, USB", Path({Node(0x30, 0, 4), Usb, End}), DEVICE_CLASS_USB},
      {"two header-only nodes, USB", Path({Node(1, 4, 4), Node(5, 1, 4), Usb, End}), DEVICE_CLASS_USB},
      {"header-only ACPI, USB", Path({Node(2, 1, 4), Usb, End}), DEVICE_CLASS_USB},
      // An ACPI node too short for a HID has none: the next node's header,
      // whose Length 0x0604 reads as a floppy's HID, is not it.
      {"header-only ACPI, 1540-byte node, USB", Path({Node(2, 1, 4), Sized(1, 4, 0x0604), Usb, End}), DEVICE_CLASS_USB},
      {"8-byte ACPI floppy", Path({Node(2, 1, 8, {0xD0, 0x41, 0x04, 0x06}), End}), DEVICE_CLASS_FLOPPY},
      {"7-byte ACPI, USB", Path({Node(2, 1, 7, {0xD0, 0x41, 0x04}), Node(6, 1, 5, {0}), Usb, End}), DEVICE_CLASS_USB},
      // A node shorter than its header stops the walk instead of looping
      // or stepping into the middle of a node.
      {"length 0, USB", Path({Node(1, 1, 0), Usb, End}), DEVICE_CLASS_OTHER},
      {"length 1, USB", Path({Node(1, 1, 1), Usb, End}), DEVICE_CLASS_OTHER},
      {"length 2, USB", Path({Node(1, 1, 2), Usb, End}), DEVICE_CLASS_OTHER},
      {"length 3, USB", Path({Node(1, 1, 3), Usb, End}), DEVICE_CLASS_OTHER},
      // The top bit of Type is not part of the type.
      {"0xFF end, USB, end", Path({Node(0xFF, 0xFF, 4), Usb, End}), DEVICE_CLASS_OTHER},
      {"0x81 PCI, USB", Path({Node(0x81, 1, 6, {0, 2}), Usb, End}), DEVICE_CLASS_USB},
      {"0x82 floppy ACPI", Node(0x82, 1, 12, {0xD0, 0x41, 0x04, 0x06, 0, 0, 0, 0}), DEVICE_CLASS_FLOPPY},
      {"0x83 1394", Path({Node(0x83, 4, 16, Bytes(12)), End}), DEVICE_CLASS_1394},
      {"0x84 hard disk", Path({Pci, Node(0x84, 1, 42, Bytes(38)), End}), DEVICE_CLASS_HARD_DISK},
      {"0x84 CD-ROM", Path({Pci, Node(0x84, 2, 24, Bytes(20)), End}), DEVICE_CLASS_CDROM},
  };
  for (const auto &C : Cases) {
    const AtPageEnd Path(C.Path);
    EXPECT_EQ(ClassifyDevicePath(Path.Get()), C.Class) << C.Name;
  }
}

}  // namespace
