// Every output under the queue, one row each, in the order a text reaches
// them: the echo first, as the caller waits for it, then the drained ones
// in the order they are written, then the network (its own file per image:
// driver/network.h). The rules a row keeps are in
// driver/output.h.
#pragma once

#include "driver/echo.h"
#include "driver/log_file.h"
#include "driver/network.h"
#include "driver/output.h"
#include "driver/state.h"

// Visible to every caller, so each call is made straight to its output.
inline constexpr LOG_OUTPUT OutputTable[] = {
    {FEED::Accepted, TRUE, TPL_NOTIFY, nullptr, EchoOn, EchoWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {FEED::Drained, FALSE, TPL_CALLBACK, &gLogger.FileCounters, FileOn, FileWrite, FileWriteUnqueued, FilePending,
     FileFlush, FileEndLine, FileDetach, FileClose, nullptr},
    {FEED::Accepted, FALSE, TPL_NOTIFY, nullptr, NetworkOn, nullptr, nullptr, nullptr, nullptr, nullptr, NetworkDetach,
     nullptr, NetworkTake},
};

// Every row allows the TPLs it is called at: a caller's, up to TPL_NOTIFY,
// for an accepted output; the drain's, TPL_CALLBACK, for a drained one.
constexpr bool RowsAllowTheirTpls() {
  for (const LOG_OUTPUT &O : OutputTable)
    if (O.Tpl < (O.Feed == FEED::Accepted ? TPL_NOTIFY : TPL_CALLBACK)) return false;
  return true;
}
static_assert(RowsAllowTheirTpls(), "an output does not allow a TPL it is called at");

constexpr bool RowHas(const LOG_OUTPUT &, decltype(nullptr)) { return true; }
template <typename MEMBER>
constexpr bool RowHas(const LOG_OUTPUT &O, MEMBER LOG_OUTPUT::*Member) {
  return O.*Member != nullptr;
}

// Do(Row) for each row fed as Feed, in order, and only those with the
// operation Needs when one is named; spelled out when compiled, so each
// call goes straight to its output's function and a Do that one row gets
// is inlined.
template <FEED Feed, auto Needs = nullptr, UINTN Row = 0, typename DO>
inline void ForEachOutput(DO &&Do) {
  if constexpr (Row < sizeof OutputTable / sizeof OutputTable[0]) {
    // The operation's test is an ordinary if: GCC's sanitizers do not take a
    // function's address as a constant. The table is, so it folds all the same.
    if constexpr (OutputTable[Row].Feed == Feed) {
      if (RowHas(OutputTable[Row], Needs)) Do(OutputTable[Row]);
    }
    ForEachOutput<Feed, Needs, Row + 1>(Do);
  }
}
