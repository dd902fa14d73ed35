// The console echo, an output fed at accept time: the caller's text as the
// console shows it, the driver's own, marked so a capture of the console
// can tell it apart.
#include "driver/echo.h"

#include "driver/driver.h"
#include "driver/state.h"
#include "print/console.h"

bool EchoOn() { return true; }

EFI_STATUS EchoWrite(const CHAR8 *Bytes, UINTN, UINTN *Landed) {
  *Landed = ConsoleEcho(Bytes, &gLogger.EchoShowing);
  return EFI_SUCCESS;
}

bool EchoIsShowing(const CHAR16 *String) { return String != nullptr && String == gLogger.EchoShowing; }

bool EchoShows(bool Important) {
  return gLogger.Settings.EchoMode == LOGGER_ECHO_ALL ||
         (gLogger.Settings.EchoMode == LOGGER_ECHO_IMPORTANT && Important);
}
