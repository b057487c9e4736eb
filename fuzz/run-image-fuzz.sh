#!/usr/bin/env bash
# Runs the image fuzz target over seed images for a while.
#   fuzz/run-image-fuzz.sh [seconds] [build folder]
# The build folder is configured as fuzz/CMakeLists.txt says. The image
# library crashes and aborts on some files (the decoder worker contains that
# in the agent): each run goes on after a crash in a fresh process (-fork),
# and the crashing inputs are written to the current folder (crash-*).
# The corpus grows in a temporary folder.
set -euo pipefail
seconds=${1:-600}
build=${2:-build/fuzz}
top=$(cd "$(dirname "$0")/.." && pwd)
ninja -C "$build" -j4 fuzz_freeimage
corpus=$(mktemp -d /tmp/orvn-image-corpus.XXXXXX)
trap 'rm -rf "$corpus"' EXIT
"$top/fuzz/make-seeds.sh" "$corpus" >/dev/null
find "$top/tests/printing/fixtures/decoders" -type f -exec cp {} "$corpus"/ \;
ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
  "$build/fuzz/fuzz_freeimage" -fork=1 -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
  -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 -max_len=65536 -print_final_stats=1 "$corpus"
