// Device path classification on fuzz-built node lists.
//
// Input, per node: type, subtype, a form byte, then the payload. Form % 8
// of 0 makes a malformed node whose Length (0 to 3) is below its own
// header; 1 gives an 8-byte payload (room for an ACPI HID); otherwise the
// next byte % 40 is the payload length. Every list ends with an end node
// (type 0x7F, or 0xFF with the top bit that is ignored), so a walk that
// follows the Length fields stays inside it; the list fills its allocation
// exactly. The class must be the one the first deciding node gives.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "uefi/device_path.h"
#include "volume/volume.h"

namespace {

constexpr size_t kMaxNodes = 24;

struct Node {
  size_t Offset;
  UINT8 Type;
  UINT8 SubType;
  UINT16 Length;  // as declared
};

UINT32 Le32(const UINT8 *B) { return UINT32{B[0]} | (UINT32{B[1]} << 8) | (UINT32{B[2]} << 16) | (UINT32{B[3]} << 24); }

// The nodes a walk must visit: every node before the end node, stopping
// after one too short to step over.
std::vector<size_t> Walkable(const std::vector<Node> &Nodes) {
  std::vector<size_t> Offsets;
  for (const Node &N : Nodes) {
    if ((N.Type & 0x7F) == END_DEVICE_PATH_TYPE) break;
    Offsets.push_back(N.Offset);
    if (N.Length < DEVICE_PATH_HEADER_SIZE) break;
  }
  return Offsets;
}

// The first walkable node that decides, by the classification table.
UINTN Expected(const std::vector<Node> &Nodes, const UINT8 *Bytes) {
  const std::vector<size_t> Offsets = Walkable(Nodes);
  for (const Node &N : Nodes) {
    if (Offsets.empty() || N.Offset > Offsets.back()) break;
    switch (N.Type & 0x7F) {
      case ACPI_DEVICE_PATH:
        // Below 8 bytes the node holds no HID.
        if (N.Length >= 8 && (Le32(Bytes + N.Offset + 4) & 0xFFFF0000u) == 0x06040000u) return DEVICE_CLASS_FLOPPY;
        break;
      case MESSAGING_DEVICE_PATH:
        if (N.SubType == MSG_1394_DP) return DEVICE_CLASS_1394;
        if (N.SubType == MSG_USB_DP) return DEVICE_CLASS_USB;
        break;
      case MEDIA_DEVICE_PATH:
        if (N.SubType == MEDIA_HARDDRIVE_DP) return DEVICE_CLASS_HARD_DISK;
        if (N.SubType == MEDIA_CDROM_DP) return DEVICE_CLASS_CDROM;
        break;
      default: break;
    }
  }
  return DEVICE_CLASS_OTHER;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  FUZZ_CHECK(ClassifyDevicePath(nullptr) == DEVICE_CLASS_OTHER, "no path is other");

  fuzzinput::Reader In(Data, Size);
  std::vector<UINT8> Path;
  std::vector<Node> Nodes;
  auto Add = [&](UINT8 Type, UINT8 SubType, UINT16 Length, const std::vector<UINT8> &Payload) {
    Nodes.push_back({Path.size(), Type, SubType, Length});
    Path.insert(Path.end(), {Type, SubType, static_cast<UINT8>(Length), static_cast<UINT8>(Length >> 8)});
    Path.insert(Path.end(), Payload.begin(), Payload.end());
  };
  while (!In.Empty() && Nodes.size() < kMaxNodes) {
    const UINT8 Type = In.Byte();
    const UINT8 SubType = In.Byte();
    const UINT8 Form = In.Byte();
    if (Form % 8 == 0) {
      Add(Type, SubType, static_cast<UINT16>((Form >> 3) % 4), {});
      continue;
    }
    std::vector<UINT8> Payload(Form % 8 == 1 ? 8 : In.Byte() % 40);
    for (UINT8 &B : Payload) B = In.Byte();
    Add(Type, SubType, static_cast<UINT16>(4 + Payload.size()), Payload);
  }
  Add(static_cast<UINT8>(0x7F | (In.Byte() & 0x80)), In.Byte(), 4, {});

  // Exactly the list's bytes, so that ASan sees any read past its end.
  auto *Bytes = new UINT8[Path.size()];
  std::memcpy(Bytes, Path.data(), Path.size());
  const UINTN Class = ClassifyDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes));
  FUZZ_CHECK(Class == DEVICE_CLASS_FLOPPY || Class == DEVICE_CLASS_USB || Class == DEVICE_CLASS_1394 ||
                 Class == DEVICE_CLASS_HARD_DISK || Class == DEVICE_CLASS_CDROM || Class == DEVICE_CLASS_OTHER,
             "one of the six classes");
  FUZZ_CHECK(Class == Expected(Nodes, Bytes), "the class of the first deciding node");

  // The shared walk visits exactly the walkable nodes, in order.
  std::vector<size_t> Visited;
  const auto *Root = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes);
  FUZZ_CHECK(FindDevicePathNode(Root,
                                [&](const EFI_DEVICE_PATH_PROTOCOL *N) {
                                  Visited.push_back(static_cast<size_t>(reinterpret_cast<const UINT8 *>(N) - Bytes));
                                  return false;
                                }) == nullptr,
             "a walk that decides nothing finds nothing");
  FUZZ_CHECK(Visited == Walkable(Nodes), "the walk visits every node before the end, in order");
  delete[] Bytes;
  return 0;
}
