// FormatTo against glibc snprintf and swprintf, each producing the same text
// for the driver's own messages, the WriteLog echo and the other
// conversions. After the Google Benchmark run it prints one line per case
// with the three times and the two speed-ups, and their geometric means.
//
// Every case is first rendered once by all three and the texts compared, so
// a speed-up is never reported for different work.
#include <benchmark/benchmark.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "print/print.h"

namespace {

constexpr size_t kChars = CONSOLE_BUFFER_CHARS;  // the console buffer, as ConsolePrint uses it

// One buffer per engine, so that no engine pays for another's cache lines.
CHAR16 gOurs[kChars];
char gNarrow[kChars];
wchar_t gWide[kChars];

// Hidden from the optimiser: gcc folds snprintf of constants it can see.
// A plain register constraint, not DoNotOptimize, whose "+m,r" gcc gets
// wrong for small values in sanitizer builds.
template <typename T>
T Opaque(T Value) {
  asm("" : "+r"(Value));
  return Value;
}

std::string MakeText(size_t Length) {
  static const char kWords[] = "volume FS0: wrote block 0x1F00 of the diagnostic log, retry 3 ok; ";
  std::string Text;
  while (Text.size() < Length) Text += kWords[Text.size() % (sizeof kWords - 1)];
  return Text;
}
const std::string gText16 = MakeText(16);
const std::string gText80 = MakeText(80);
const std::string gText319 = MakeText(319);

constexpr EFI_GUID kGuid = {0x64549510, 0x6B66, 0x4B26, {0x90, 0xEA, 0x8F, 0xA9, 0x2E, 0x7A, 0x03, 0x54}};
constexpr EFI_TIME kTime = {2023, 7, 4, 13, 5, 0, 0, 0, 0, 0, 0};

// The glibc side of %r is the engine's own lookup (StatusName), then %s.

// %,u has no glibc counterpart in the C locale: %'lu groups only under a
// locale whose LC_NUMERIC groups. bench/CMakeLists.txt builds en_US.UTF-8
// into the build tree when localedef and the locale sources are present.
bool gGrouping = false;
void LoadGroupingLocale() {
#ifdef BENCH_LOCALE_DIR
  setenv("LOCPATH", BENCH_LOCALE_DIR, 1);
  gGrouping = std::setlocale(LC_NUMERIC, "en_US.UTF-8") != nullptr;
#endif
  if (!gGrouping) std::setlocale(LC_NUMERIC, "C");
}

struct Case {
  std::string Name;
  std::string Shown;  // the directive as a reader knows it
  size_t (*Ours)();
  size_t (*Narrow)();
  size_t (*Wide)();
  bool Comparable = true;
};

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 128;  // calls per timed batch: the clock's own cost drops below 0.3 ns a call

// The three engines of a case take turns inside every iteration, a timed
// batch each, so that whatever the machine is doing at that moment it does
// to all three. Each engine's fastest batch is what is reported: other work
// on the machine only ever adds time. The timed loop calls the lambda
// itself, not a pointer to it, so no engine pays for an indirect call.
template <typename O, typename N, typename W>
void RunPaired(benchmark::State &State, O Ours, N Narrow, W Wide) {
  double Best[3] = {1e300, 1e300, 1e300};
  auto Time = [&Best](int Engine, auto Call) {
    const Clock::time_point Start = Clock::now();
    for (int I = 0; I < kBatch; ++I) benchmark::DoNotOptimize(Call());
    const double Each = std::chrono::duration<double, std::nano>(Clock::now() - Start).count() / kBatch;
    if (Each < Best[Engine]) Best[Engine] = Each;
  };
  for (auto _ : State) {
    Time(0, Ours);
    Time(1, Narrow);
    Time(2, Wide);
  }
  State.counters["FormatTo_ns"] = Best[0];
  State.counters["snprintf_ns"] = Best[1];
  State.counters["swprintf_ns"] = Best[2];
}

// Each engine's call returns the characters it produced, so the check of
// the texts and the timed loop run the very same code.
template <typename O, typename N, typename W>
Case MakeCase(const char *Name, const char *Shown, O Ours, N Narrow, W Wide) {
  benchmark::RegisterBenchmark(Name, [=](benchmark::State &State) { RunPaired(State, Ours, Narrow, Wide); });
  return Case{Name, Shown, Ours, Narrow, Wide};
}

#define BENCH_CASE(Name, Shown, OursCall, NarrowCall, WideCall)                                                      \
  MakeCase(                                                                                                          \
      Name, Shown, [] { return static_cast<size_t>(OursCall) - 1; }, [] { return static_cast<size_t>(NarrowCall); }, \
      [] { return static_cast<size_t>(WideCall); })

std::vector<Case> MakeCases() {
  std::vector<Case> Cases = {
      BENCH_CASE("msg_openlog", "OpenLog %x\\n",
                 FormatTo(gOurs, sizeof gOurs, Opaque(u"OpenLog %x\n"), Opaque(EFI_SUCCESS)),
                 snprintf(gNarrow, kChars, Opaque("OpenLog %llX\r\n"), Opaque(EFI_SUCCESS)),
                 swprintf(gWide, kChars, Opaque(L"OpenLog %llX\r\n"), Opaque(EFI_SUCCESS))),
      BENCH_CASE(
          "msg_getfsstat", "getfsstat: ... 0x%x\\n",
          FormatTo(gOurs, sizeof gOurs, Opaque(u"getfsstat: Couldn't open volume: 0x%x\n"), Opaque(EFI_NOT_FOUND)),
          snprintf(gNarrow, kChars, Opaque("getfsstat: Couldn't open volume: 0x%llX\r\n"), Opaque(EFI_NOT_FOUND)),
          swprintf(gWide, kChars, Opaque(L"getfsstat: Couldn't open volume: 0x%llX\r\n"), Opaque(EFI_NOT_FOUND))),
      BENCH_CASE(
          "msg_init_failed", "Initialize ... %X\\n",
          FormatTo(gOurs, sizeof gOurs, Opaque(u"Initialize Logging failed with Status %X\n"), Opaque(EFI_NOT_FOUND)),
          snprintf(gNarrow, kChars, Opaque("Initialize Logging failed with Status %016llX\r\n"), Opaque(EFI_NOT_FOUND)),
          swprintf(gWide, kChars, Opaque(L"Initialize Logging failed with Status %016llX\r\n"), Opaque(EFI_NOT_FOUND))),
      BENCH_CASE("echo_16", "%a, 16 bytes", FormatTo(gOurs, sizeof gOurs, Opaque(u"%a"), Opaque(gText16.c_str())),
                 snprintf(gNarrow, kChars, Opaque("%s"), Opaque(gText16.c_str())),
                 swprintf(gWide, kChars, Opaque(L"%s"), Opaque(gText16.c_str()))),
      BENCH_CASE("echo_80", "%a, 80 bytes", FormatTo(gOurs, sizeof gOurs, Opaque(u"%a"), Opaque(gText80.c_str())),
                 snprintf(gNarrow, kChars, Opaque("%s"), Opaque(gText80.c_str())),
                 swprintf(gWide, kChars, Opaque(L"%s"), Opaque(gText80.c_str()))),
      BENCH_CASE("echo_319", "%a, 319 bytes", FormatTo(gOurs, sizeof gOurs, Opaque(u"%a"), Opaque(gText319.c_str())),
                 snprintf(gNarrow, kChars, Opaque("%s"), Opaque(gText319.c_str())),
                 swprintf(gWide, kChars, Opaque(L"%s"), Opaque(gText319.c_str()))),
      BENCH_CASE("dec_small", "%d of 42", FormatTo(gOurs, sizeof gOurs, Opaque(u"%d"), Opaque(UINT64{42})),
                 snprintf(gNarrow, kChars, Opaque("%d"), Opaque(42)),
                 swprintf(gWide, kChars, Opaque(L"%d"), Opaque(42))),
      BENCH_CASE("dec_10digit", "%d of 1234567890",
                 FormatTo(gOurs, sizeof gOurs, Opaque(u"%d"), Opaque(UINT64{1234567890})),
                 snprintf(gNarrow, kChars, Opaque("%d"), Opaque(1234567890)),
                 swprintf(gWide, kChars, Opaque(L"%d"), Opaque(1234567890))),
      BENCH_CASE("dec_grouped20", "%,u of 2^64-1", FormatTo(gOurs, sizeof gOurs, Opaque(u"%,u"), Opaque(~UINT64{0})),
                 snprintf(gNarrow, kChars, Opaque("%'llu"), Opaque(~UINT64{0})),
                 swprintf(gWide, kChars, Opaque(L"%'llu"), Opaque(~UINT64{0}))),
      BENCH_CASE("guid", "%g", FormatTo(gOurs, sizeof gOurs, Opaque(u"%g"), Opaque(&kGuid)),
                 snprintf(gNarrow, kChars, Opaque("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"), kGuid.Data1,
                          Opaque(kGuid.Data2), kGuid.Data3, kGuid.Data4[0], kGuid.Data4[1], kGuid.Data4[2],
                          kGuid.Data4[3], kGuid.Data4[4], kGuid.Data4[5], kGuid.Data4[6], kGuid.Data4[7]),
                 swprintf(gWide, kChars, Opaque(L"%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X"), kGuid.Data1,
                          Opaque(kGuid.Data2), kGuid.Data3, kGuid.Data4[0], kGuid.Data4[1], kGuid.Data4[2],
                          kGuid.Data4[3], kGuid.Data4[4], kGuid.Data4[5], kGuid.Data4[6], kGuid.Data4[7])),
      BENCH_CASE("time", "%t", FormatTo(gOurs, sizeof gOurs, Opaque(u"%t"), Opaque(&kTime)),
                 snprintf(gNarrow, kChars, Opaque("%02d/%02d/%04d  %02d:%02d"), Opaque(kTime.Month), kTime.Day,
                          kTime.Year, kTime.Hour, kTime.Minute),
                 swprintf(gWide, kChars, Opaque(L"%02d/%02d/%04d  %02d:%02d"), Opaque(kTime.Month), kTime.Day,
                          kTime.Year, kTime.Hour, kTime.Minute)),
      BENCH_CASE("status", "%r of EFI_NOT_FOUND", FormatTo(gOurs, sizeof gOurs, Opaque(u"%r"), Opaque(EFI_NOT_FOUND)),
                 snprintf(gNarrow, kChars, Opaque("%s"), StatusName(Opaque(EFI_NOT_FOUND))),
                 swprintf(gWide, kChars, Opaque(L"%s"), StatusName(Opaque(EFI_NOT_FOUND)))),
  };
  for (Case &C : Cases)
    if (C.Name == "dec_grouped20") C.Comparable = gGrouping;
  return Cases;
}

std::u16string Widen(const char *Text, size_t Count) { return {Text, Text + Count}; }
std::u16string Widen(const wchar_t *Text, size_t Count) { return {Text, Text + Count}; }

std::string Show(const std::u16string &Text) {
  std::string Out;
  for (char16_t C : Text) {
    if (C == u'\r') Out += "\\r";
    else if (C == u'\n') Out += "\\n";
    else Out += static_cast<char>(C < 0x80 ? C : '?');
  }
  return Out;
}

bool SameText(const Case &C) {
  const size_t OursCount = C.Ours();
  const std::u16string Ours(gOurs, gOurs + OursCount);
  const std::u16string Narrow = Widen(gNarrow, C.Narrow());
  const std::u16string Wide = Widen(gWide, C.Wide());
  if (Ours == Narrow && Ours == Wide) return true;
  std::fprintf(stderr, "%s: texts differ\n  FormatTo: \"%s\"\n  snprintf: \"%s\"\n  swprintf: \"%s\"\n", C.Name.c_str(),
               Show(Ours).c_str(), Show(Narrow).c_str(), Show(Wide).c_str());
  return false;
}

const char *const kCounters[] = {"FormatTo_ns", "snprintf_ns", "swprintf_ns"};

// Keeps the console output of Google Benchmark and each case's times. With
// repetitions, a case keeps the fastest of each engine over them.
class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, std::vector<double>> Nanoseconds;

  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs) {
      if (R.error_occurred || R.run_type != Run::RT_Iteration) continue;
      std::vector<double> &Times = Nanoseconds[R.run_name.function_name];
      Times.resize(3, 1e300);
      for (int E = 0; E < 3; ++E) {
        const auto Found = R.counters.find(kCounters[E]);
        if (Found != R.counters.end() && Found->second.value < Times[E]) Times[E] = Found->second.value;
      }
    }
  }
};

void PrintSummary(const std::vector<Case> &Cases, const Collector &Times) {
  std::printf("\n%-15s %-22s %10s %10s %10s %10s %10s\n", "case", "directive", "FormatTo", "snprintf", "swprintf",
              "snprintf/", "swprintf/");
  std::printf("%-15s %-22s %10s %10s %10s %10s %10s\n", "", "", "ns/call", "ns/call", "ns/call", "FormatTo",
              "FormatTo");
  double LogNarrow = 0, LogWide = 0, MinWide = 1e300;
  int Counted = 0;
  for (const Case &C : Cases) {
    const auto Found = Times.Nanoseconds.find(C.Name);
    if (Found == Times.Nanoseconds.end()) continue;  // filtered out
    const double *T = Found->second.data();
    const double Narrow = T[1] / T[0], Wide = T[2] / T[0];
    std::printf("%-15s %-22s %10.1f %10.1f %10.1f %9.2fx %9.2fx%s\n", C.Name.c_str(), C.Shown.c_str(), T[0], T[1], T[2],
                Narrow, Wide, C.Comparable ? "" : "  (glibc: no grouping)");
    LogNarrow += std::log(Narrow);
    LogWide += std::log(Wide);
    if (Wide < MinWide) MinWide = Wide;
    ++Counted;
  }
  if (Counted == 0) return;
  const double GeoNarrow = std::exp(LogNarrow / Counted), GeoWide = std::exp(LogWide / Counted);
  std::printf("%-15s %-22s %10s %10s %10s %9.2fx %9.2fx\n", "geomean", "", "", "", "", GeoNarrow, GeoWide);
  std::printf(
      "\ntargets: swprintf/FormatTo >= 3x on every case: %s (lowest %.2fx); "
      "snprintf/FormatTo >= 2.5x in geomean: %s (%.2fx)\n",
      MinWide >= 3 ? "met" : "MISSED", MinWide, GeoNarrow >= 2.5 ? "met" : "MISSED", GeoNarrow);
  // The echo's copy: glibc's %s copies with vector instructions, which the
  // image may not use, hence the lower bar for the long text.
  for (const auto &[Name, Bar] : {std::pair<const char *, double>{"echo_80", 1.0}, {"echo_319", 0.6}}) {
    const auto Found = Times.Nanoseconds.find(Name);
    if (Found == Times.Nanoseconds.end()) continue;
    const double Ratio = Found->second[1] / Found->second[0];
    std::printf("target: %s snprintf/FormatTo >= %.1fx: %s (%.2fx)\n", Name, Bar, Ratio >= Bar ? "met" : "MISSED",
                Ratio);
  }
}

}  // namespace

int main(int argc, char **argv) {
  LoadGroupingLocale();
  const std::vector<Case> Cases = MakeCases();

  bool Same = true;
  for (const Case &C : Cases)
    if (C.Comparable) Same = SameText(C) && Same;
  if (!Same) return 1;
  if (!gGrouping)
    std::fprintf(stderr, "note: no grouping locale; glibc renders %%'llu without separators in dec_grouped20\n");

  // Long enough for the fastest batches to turn up on a busy machine; a
  // --benchmark_min_time given on the command line comes later and wins.
  std::string MinTime = "--benchmark_min_time=0.5";
  std::vector<char *> Args = {argv[0], MinTime.data()};
  for (int I = 1; I < argc; ++I) Args.push_back(argv[I]);
  int Count = static_cast<int>(Args.size());
  benchmark::Initialize(&Count, Args.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Args.data())) return 1;
  Collector Times;
  benchmark::RunSpecifiedBenchmarks(&Times);
  benchmark::Shutdown();
  PrintSummary(Cases, Times);
  return 0;
}
