#!/usr/bin/env bash
# Runs the PDF fuzz target over the project's seed PDFs for a while.
#   fuzz/run-pdf-fuzz.sh [seconds] [build folder]
# The build folder is configured as fuzz/CMakeLists.txt says. Crashes and
# time-outs are written to the current folder (crash-*, timeout-*); a time-out
# does not end the run (the agent reads files in its decoder worker, whose time
# limit refuses a file the library hangs on). The corpus grows in a
# temporary folder.
# Inputs are not reduced: the library is not instrumented, so a smaller input
# with the same coverage of the agent's own code would lose the PDF structure.
set -euo pipefail
seconds=${1:-600}
build=${2:-build/fuzz}
top=$(cd "$(dirname "$0")/.." && pwd)
ninja -C "$build" -j4 pdf_fuzz
corpus=$(mktemp -d /tmp/orvn-pdf-corpus.XXXXXX)
trap 'rm -rf "$corpus"' EXIT
cp "$top"/fuzz/seeds/pdf/*.pdf "$corpus"/
export TMPDIR=${TMPDIR:-/tmp}
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  "$build/fuzz/pdf_fuzz" -fork=1 -ignore_timeouts=1 -max_total_time="$seconds" -timeout=20 \
  -rss_limit_mb=3072 -max_len=262144 -reduce_inputs=0 -print_final_stats=1 "$corpus"
