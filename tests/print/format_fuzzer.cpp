// The format engine on fuzz-chosen formats, arguments and buffer sizes.
//
// Input: a size byte (below 0xF0: BufferSize 2 + byte; else two more bytes
// give 2 + value % 1400), then the format up to a 0 byte (0xFF followed by
// two bytes stands for that code unit), then the data the arguments are
// built from. The harness reads the format's directives to learn which slot
// is taken as what, so that every pointer slot holds a real object (or
// null) of the kind the conversion reads.
//
// Each input is rendered three times: into a buffer with guard bytes on both
// sides, into an exact-size allocation, and into a large one. Checked: the
// result is between 1 and N, a NUL stands where the result says, nothing is
// written past it or outside the buffer, no argument past the last one is
// read, both same-size runs give the same bytes, and the small-buffer text is
// the large-buffer text cut after N - 1 characters.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "print/print.h"

#if !defined(__x86_64__)
#error "the argument cursor below is the x86-64 Microsoft va_list, a pointer to the next slot"
#endif

namespace {

enum class Role { Number, Text8, Text16, Guid, Time };

constexpr UINTN kMaxFormatUnits = 256;
constexpr UINTN kLargeChars = 8192;
constexpr UINTN kGuardBytes = 32;

// One malloc of exactly the bytes asked for, so that ASan reports any access
// past its end.
class Block {
 public:
  explicit Block(size_t Bytes) : Ptr(static_cast<UINT8 *>(std::malloc(Bytes ? Bytes : 1))), Size(Bytes) {}
  ~Block() { std::free(Ptr); }
  Block(Block &&O) noexcept : Ptr(O.Ptr), Size(O.Size) { O.Ptr = nullptr; }
  Block(const Block &) = delete;
  Block &operator=(const Block &) = delete;
  UINT8 *Get() const { return Ptr; }
  size_t Bytes() const { return Size; }

 private:
  UINT8 *Ptr;
  size_t Size;
};

// The slots the format takes, in order, by the directive syntax: flags and
// width digits take none, each '*' takes one, and the conversion letter at
// most one. HasChar tells whether a 'c' may have stored a NUL in the text.
std::vector<Role> SlotRoles(const std::vector<CHAR16> &Format, bool *HasChar) {
  std::vector<Role> Roles;
  *HasChar = false;
  for (size_t I = 0; I < Format.size(); ++I) {
    if (Format[I] != u'%') continue;
    for (++I; I < Format.size(); ++I) {
      const CHAR16 C = Format[I];
      if (C == u'*') {
        Roles.push_back(Role::Number);
        continue;
      }
      if ((C >= u'0' && C <= u'9') || C == u'-' || C == u'+' || C == u' ' || C == u',' || C == u'l' || C == u'L')
        continue;
      switch (C) {
        case u'a': Roles.push_back(Role::Text8); break;
        case u's':
        case u'S': Roles.push_back(Role::Text16); break;
        case u'g': Roles.push_back(Role::Guid); break;
        case u't': Roles.push_back(Role::Time); break;
        case u'c':
          *HasChar = true;
          Roles.push_back(Role::Number);
          break;
        case u'x':
        case u'X':
        case u'd':
        case u'u':
        case u'r': Roles.push_back(Role::Number); break;
        default: break;
      }
      break;
    }
  }
  return Roles;
}

constexpr UINT64 kSpecials[] = {
    0,
    ~0ull,
    0x8000000000000000ull,
    0x7FFFFFFF,
    0x80000000,
    0xFFFFFFFF,
    0x100000005,
    999,
    1000,
    1234567,
    0x8000000000000002ull,
    0x800000000000000Eull,
    0x8000000000000018ull,
    0x8000000000000019ull,
    0x800000000000001Full,
    1,
    4,
    5,
    29,
    30,
    0xFFFFFFFFFFFFFFFBull,
    0x12341,
};

UINT64 MakeNumber(fuzzinput::Reader &In) {
  switch (In.Pick(8)) {
    case 4: return static_cast<UINT64>(static_cast<INT64>(static_cast<INT8>(In.Byte())));
    case 5: return kSpecials[In.Pick(sizeof kSpecials / sizeof kSpecials[0])];
    case 6: return In.U16();
    case 7: {
      const UINT32 Low = In.U16();
      return static_cast<UINT64>(static_cast<INT64>(static_cast<INT32>(Low | (UINT32{In.U16()} << 16))));
    }
    default: return In.U64();
  }
}

// A text ends exactly at the end of its allocation; a 0 from the input
// becomes a line feed so that the NUL is the last unit.
template <typename CHAR_T>
const void *MakeText(fuzzinput::Reader &In, std::vector<Block> &Keep) {
  const UINT8 Kind = In.Byte();
  if (Kind % 8 == 0) return nullptr;
  const size_t Length = Kind % 8 == 7 ? In.U16() % 700 : In.Byte() % 64;
  Block B((Length + 1) * sizeof(CHAR_T));
  auto *Text = reinterpret_cast<CHAR_T *>(B.Get());
  for (size_t I = 0; I < Length; ++I) {
    const CHAR_T C = sizeof(CHAR_T) == 1 ? static_cast<CHAR_T>(In.Byte()) : static_cast<CHAR_T>(In.U16());
    Text[I] = C == 0 ? CHAR_T('\n') : C;
  }
  Text[Length] = 0;
  Keep.push_back(std::move(B));
  return Text;
}

const void *MakeRecord(fuzzinput::Reader &In, std::vector<Block> &Keep) {
  static_assert(sizeof(EFI_GUID) == 16 && sizeof(EFI_TIME) == 16, "both records are 16 bytes");
  if (In.Pick(8) == 0) return nullptr;
  Block B(16);
  for (size_t I = 0; I < 16; ++I) B.Get()[I] = In.Byte();
  Keep.push_back(std::move(B));
  return Keep.back().Get();
}

static_assert(sizeof(VA_LIST) == sizeof(UINT64 *), "va_list layout");

struct Run {
  UINTN Result;
  size_t Taken;  // slots the engine moved the cursor over
};

// The cursor points into the exact-size slot array: ASan then sees a read
// past the last slot, and the cursor left behind tells how many were taken.
Run Render(CHAR16 *Buffer, UINTN BufferSize, const CHAR16 *Format, UINT64 *Slots) {
  UINT64 *Cursor = Slots;
  VA_LIST Args;
  std::memcpy(&Args, &Cursor, sizeof Cursor);
  const UINTN Result = FormatV(Buffer, BufferSize, Format, &Args);
  std::memcpy(&Cursor, &Args, sizeof Cursor);
  return {Result, static_cast<size_t>(Cursor - Slots)};
}

// What holds for any one run: Fill is what the bytes held before.
void CheckRun(const Run &R, const UINT8 *Bytes, UINTN BufferSize, UINT8 Fill, size_t Slots, bool HasChar) {
  const UINTN N = BufferSize / 2;
  FUZZ_CHECK(R.Result >= 1 && R.Result <= N, "result between 1 and N");
  const auto *Text = reinterpret_cast<const CHAR16 *>(Bytes);
  FUZZ_CHECK(Text[R.Result - 1] == 0, "NUL where the result says");
  for (UINTN I = 2 * R.Result; I < BufferSize; ++I) FUZZ_CHECK(Bytes[I] == Fill, "nothing written past the NUL");
  if (!HasChar)
    for (UINTN I = 0; I + 1 < R.Result; ++I) FUZZ_CHECK(Text[I] != 0, "no NUL inside the text without a 'c'");
  FUZZ_CHECK(R.Taken <= Slots, "no slot past the arguments");
  // A result below N means the whole format was read, every slot with it.
  FUZZ_CHECK(R.Result == N || R.Taken == Slots, "a format read whole takes all its slots");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  fuzzinput::Reader In(Data, Size);
  const UINT8 SizeByte = In.Byte();
  const UINTN BufferSize = SizeByte < 0xF0 ? 2 + SizeByte : 2 + In.U16() % 1400;

  std::vector<CHAR16> Format;
  while (!In.Empty() && Format.size() < kMaxFormatUnits) {
    const UINT8 B = In.Byte();
    if (B == 0) break;
    if (B != 0xFF) {
      Format.push_back(B);
      continue;
    }
    const CHAR16 Unit = In.U16();
    Format.push_back(Unit == 0 ? CHAR16{0xFFFF} : Unit);
  }

  bool HasChar = false;
  const std::vector<Role> Roles = SlotRoles(Format, &HasChar);
  std::vector<Block> Keep;
  Block SlotBlock(Roles.size() * sizeof(UINT64));
  auto *Slots = reinterpret_cast<UINT64 *>(SlotBlock.Get());
  for (size_t I = 0; I < Roles.size(); ++I) {
    const void *P = nullptr;
    switch (Roles[I]) {
      case Role::Number: Slots[I] = MakeNumber(In); continue;
      case Role::Text8: P = MakeText<CHAR8>(In, Keep); break;
      case Role::Text16: P = MakeText<CHAR16>(In, Keep); break;
      case Role::Guid:
      case Role::Time: P = MakeRecord(In, Keep); break;
    }
    Slots[I] = reinterpret_cast<UINT64>(P);
  }

  // The format ends exactly at the end of its allocation.
  Block FormatBlock((Format.size() + 1) * sizeof(CHAR16));
  auto *Fmt = reinterpret_cast<CHAR16 *>(FormatBlock.Get());
  for (size_t I = 0; I < Format.size(); ++I) Fmt[I] = Format[I];
  Fmt[Format.size()] = 0;

  Block Guarded(BufferSize + 2 * kGuardBytes);
  std::memset(Guarded.Get(), 0xA5, Guarded.Bytes());
  UINT8 *GuardedBuffer = Guarded.Get() + kGuardBytes;
  const Run A = Render(reinterpret_cast<CHAR16 *>(GuardedBuffer), BufferSize, Fmt, Slots);
  for (UINTN I = 0; I < kGuardBytes; ++I)
    FUZZ_CHECK(Guarded.Get()[I] == 0xA5 && GuardedBuffer[BufferSize + I] == 0xA5, "guard bytes intact");
  CheckRun(A, GuardedBuffer, BufferSize, 0xA5, Roles.size(), HasChar);

  Block Exact(BufferSize);
  std::memset(Exact.Get(), 0x5A, BufferSize);
  const Run B = Render(reinterpret_cast<CHAR16 *>(Exact.Get()), BufferSize, Fmt, Slots);
  CheckRun(B, Exact.Get(), BufferSize, 0x5A, Roles.size(), HasChar);
  FUZZ_CHECK(A.Result == B.Result && A.Taken == B.Taken, "same result in both runs");
  FUZZ_CHECK(std::memcmp(GuardedBuffer, Exact.Get(), 2 * A.Result) == 0, "same bytes in both runs");

  const UINTN LargeSize = 2 * kLargeChars;
  Block Large(LargeSize);
  std::memset(Large.Get(), 0x3C, LargeSize);
  const Run L = Render(reinterpret_cast<CHAR16 *>(Large.Get()), LargeSize, Fmt, Slots);
  CheckRun(L, Large.Get(), LargeSize, 0x3C, Roles.size(), HasChar);

  // Truncation: the small text is the large one cut after N - 1 characters,
  // except that a line feed on the last place is stored without its
  // carriage return.
  const UINTN N = BufferSize / 2;
  const auto *Small = reinterpret_cast<const CHAR16 *>(GuardedBuffer);
  const auto *Full = reinterpret_cast<const CHAR16 *>(Large.Get());
  if (A.Result < N) {
    FUZZ_CHECK(L.Result == A.Result && std::memcmp(Small, Full, 2 * A.Result) == 0,
               "an uncut text is the same in any larger buffer");
  } else {
    FUZZ_CHECK(L.Result >= A.Result, "a larger buffer holds at least as much");
    const UINTN Cut = N - 1;
    const bool Prefix = std::memcmp(Small, Full, 2 * Cut) == 0;
    const bool LastLineFeed = Cut >= 1 && Small[Cut - 1] == u'\n' && Full[Cut - 1] == u'\r' && Full[Cut] == u'\n' &&
                              std::memcmp(Small, Full, 2 * (Cut - 1)) == 0;
    FUZZ_CHECK(Prefix || LastLineFeed, "a cut text is the full one cut after N - 1 characters");
  }
  return 0;
}
