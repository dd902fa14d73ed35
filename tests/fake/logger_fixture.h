// A started driver on fake firmware, with the checks every test ends with.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "driver/driver.h"
#include "driver/lifecycle.h"
#include "driver/serializer.h"
#include "fake_firmware.h"

namespace fake {

// Fresh driver state reaching F's tables, as at the start of the entry point.
inline void UseFirmware(Firmware &F) {
  ResetDriverState();
  gST = F.SystemTable();
  gBS = F.BootServices();
}

// Fresh driver state, the own volume (index 0) and the driver started; the
// console and the stalls are cleared. Further volumes may be added afterwards.
inline void StartOn(Firmware &F, bool OwnVolumeWriteProtected = false) {
  ResetDriverState();
  F.AddVolume(u"ESP", SataPath(), OwnVolumeWriteProtected);
  F.SetImageVolume(0);
  ASSERT_EQ(StartDriver(F), EFI_SUCCESS);
  F.Console.clear();
  F.Stalls.clear();  // the clock's measure at entry
}

// Runs Action as a notification at Tpl right after the next call of Which
// returns, before the caller sees it.
inline void NotifyInside(Firmware &F, Fn Which, EFI_TPL Tpl, std::function<void()> Action) {
  F.InterruptAfter(
      F.Calls().size() + 1,
      [&F, Which, Tpl, Action] {
        if (F.Calls().back().Which == Which) Action();
        else NotifyInside(F, Which, Tpl, Action);
      },
      Tpl);
}

// Runs Action as a notification function right after the first call for
// which Ready holds.
inline void NotifyWhen(Firmware &F, std::function<bool()> Ready, std::function<void()> Action) {
  F.InterruptAfter(F.Calls().size() + 1, [&F, Ready, Action] {
    if (Ready()) Action();
    else NotifyWhen(F, Ready, Action);
  });
}

// The last recorded call of those named, Fn::Count for none: what the
// file saw last, say.
inline Fn LastCallOf(const Firmware &F, std::initializer_list<Fn> Which) {
  for (auto It = F.Calls().rbegin(); It != F.Calls().rend(); ++It)
    for (Fn W : Which)
      if (It->Which == W) return W;
  return Fn::Count;
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }

  // Own volume writable and the driver started; the console is cleared.
  void Start() { StartOn(Fw); }
  // The same, with Name open as the log; the console is cleared again.
  void StartAndOpen(const CHAR16 *Name) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(Api()->OpenLog(Name), EFI_SUCCESS);
    Fw.Console.clear();
  }
  void OpenAndWrite(const CHAR16 *Name, std::initializer_list<const char *> Texts) {
    ASSERT_EQ(gLoggerProtocol.OpenLog(Name), EFI_SUCCESS);
    for (const char *T : Texts) ASSERT_EQ(gLoggerProtocol.WriteLog(T), EFI_SUCCESS);
  }

  // The interface a client finds.
  const LOGGER_PROTOCOL *Api() {
    const LOGGER_PROTOCOL *P = Fw.InstalledProtocol();
    EXPECT_NE(P, nullptr);
    return P;
  }

  std::string FileOn(size_t Volume, const std::u16string &Name) {
    auto &Files = Fw.Vol(Volume).Files;
    auto It = Files.find(Name);
    return It == Files.end() ? std::string("<missing>") : It->second;
  }

  // Nothing leaked or misused; Handles is what may legitimately stay open.
  // An open log holds its queue.
  void ExpectBalanced(size_t Handles) {
    EXPECT_EQ(Fw.LivePoolBuffers(),
              (gLogger.Queue.Bytes != nullptr ? 1u : 0u) + (gLogger.Syslog.Backlog != nullptr ? 1u : 0u));
    EXPECT_EQ(Fw.BadFrees(), 0u);
    EXPECT_EQ(Fw.BadHandleUses(), 0u);
    EXPECT_EQ(Fw.OpenFileHandles(), Handles);
    EXPECT_EQ(Fw.Tpl, TPL_APPLICATION);
    EXPECT_EQ(gLogger.Lock.Busy, 0);
    EXPECT_EQ(gLogger.Guard.Calls, 0u);  // no disk call of another program left counted
  }

  Firmware Fw;
};

inline std::u16string U16(const std::string &S) { return std::u16string(S.begin(), S.end()); }

// What Query tells now, every field of the record written by it.
inline LOGGER_LOG_INFO Query() {
  LOGGER_LOG_INFO Info;
  std::memset(&Info, 0xA5, sizeof Info);
  UINT64 Size = sizeof Info;
  EXPECT_EQ(gLoggerExProtocol.Query(&Size, &Info), EFI_SUCCESS);
  return Info;
}

}  // namespace fake
