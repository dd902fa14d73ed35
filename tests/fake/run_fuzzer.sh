#!/usr/bin/env bash
# Runs one fuzz target for a bounded time from its seeds, keeping the corpus
# it grows and any crashing input under WORKDIR.
# usage: run_fuzzer.sh FUZZER DICT SEEDS WORKDIR SECONDS
set -euo pipefail
fuzzer=$1 dict=$2 seeds=$3 work=$4 seconds=$5
mkdir -p "$work/corpus" "$work/artifacts"
# The first directory receives new inputs; the committed seeds stay as they are.
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -dict="$dict" -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
