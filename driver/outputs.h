// Every output under the queue, one row each, in the order a text reaches
// them: the echo first, as the caller waits for it, then the drained ones
// in the order they are written. The rules a row keeps are in
// driver/output.h.
#pragma once

#include "driver/echo.h"
#include "driver/log_file.h"
#include "driver/output.h"
#include "driver/state.h"

// Visible to every caller, so each call is made straight to its output.
inline constexpr LOG_OUTPUT OutputTable[] = {
    {FEED::Accepted, TRUE, TPL_NOTIFY, nullptr, EchoOn, EchoWrite, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
    {FEED::Drained, FALSE, TPL_CALLBACK, &gLogger.FileCounters, FileOn, FileWrite, FileWriteUnqueued, FilePending,
     FileFlush, FileEndLine, FileDetach, FileClose},
};

// Every row allows the TPLs it is called at: a caller's, up to TPL_NOTIFY,
// for an accepted output; the drain's, TPL_CALLBACK, for a drained one.
constexpr bool RowsAllowTheirTpls() {
  for (const LOG_OUTPUT &O : OutputTable)
    if (O.Tpl < (O.Feed == FEED::Accepted ? TPL_NOTIFY : TPL_CALLBACK)) return false;
  return true;
}
static_assert(RowsAllowTheirTpls(), "an output does not allow a TPL it is called at");

// Do(Row) for each row fed as Feed, in order; spelled out when compiled, so
// each call goes straight to its output's function.
template <FEED Feed, UINTN Row = 0, typename DO>
inline void ForEachOutput(DO &&Do) {
  if constexpr (Row < sizeof OutputTable / sizeof OutputTable[0]) {
    if constexpr (OutputTable[Row].Feed == Feed) Do(OutputTable[Row]);
    ForEachOutput<Feed, Row + 1>(Do);
  }
}
