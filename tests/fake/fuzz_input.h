// Reading a fuzz input as a stream: what is asked for past its end reads
// as zeros, so every input, however short, drives a whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A failed check is a crash to libFuzzer, which keeps the input.
#define FUZZ_CHECK(Condition, What)                                                 \
  do {                                                                              \
    if (!(Condition)) {                                                             \
      std::fprintf(stderr, "check failed: %s (%s:%d)\n", What, __FILE__, __LINE__); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzzinput {

class Reader {
 public:
  Reader(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}

  bool Empty() const { return Pos >= Size; }
  uint8_t Byte() { return Pos < Size ? Data[Pos++] : 0; }
  uint16_t U16() {
    const uint16_t Low = Byte();
    return static_cast<uint16_t>(Low | (Byte() << 8));
  }
  uint64_t U64() {
    uint64_t V = 0;
    for (int I = 0; I < 8; ++I) V |= static_cast<uint64_t>(Byte()) << (8 * I);
    return V;
  }
  // A choice among Count (1..256) alternatives.
  size_t Pick(size_t Count) { return Byte() % Count; }

 private:
  const uint8_t *Data;
  size_t Size;
  size_t Pos = 0;
};

}  // namespace fuzzinput
