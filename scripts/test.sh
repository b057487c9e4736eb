#!/usr/bin/env bash
# Installs what is missing, builds the agent and runs the whole test suite:
# a plain build, the same suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# and the threaded tests under ThreadSanitizer. Services the tests need are
# started here and stopped after.
set -uo pipefail
ORVN_TOP=$(cd "$(dirname "$0")/.." && pwd)
export ORVN_TOP
"$ORVN_TOP/scripts/install-deps.sh" || exit 1

jobs=$(nproc)
build_dir=${ORVN_BUILD_DIR:-$ORVN_TOP/build}

configure_and_build() {
  local dir=$1; shift
  cmake -S "$ORVN_TOP" -B "$dir" -G Ninja -DORVN_WERROR=ON "$@" >"$dir.cmake.log" 2>&1 \
    || { cat "$dir.cmake.log"; return 1; }
  ninja -C "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -n 80 "$dir.build.log"; return 1; }
}

mkdir -p "$build_dir"
# The benchmarks are built (not run) with it, so that they keep building.
configure_and_build "$build_dir/test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVN_BENCH=ON || exit 1
configure_and_build "$build_dir/asan" -DCMAKE_BUILD_TYPE=Debug -DORVN_SANITIZE="address;undefined" || exit 1
# The threaded tests: listener, dispatcher, handlers, watchers, clients, the
# settings' concurrent writers and the Qt main thread's hand-offs.
configure_and_build "$build_dir/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVN_SANITIZE=thread \
  -DORVN_TEST_DIRS="core;server;ui;printing;printing/jobs;scanning;devices" \
  -DORVN_TEST_FILTER="^(ConfigManager|ServerThread|ServerThread_linux|ServerThreadRegistry|SubscriberManager|Subscriber|BrillHTTP|QtDesktop|main|MiscHandler|PrintJobsWatcher|SpoolerJobsWatcher|PrintersWatcher|InfoPrintersHandler|PrintJobHandler|PrintJobGroupHandler|DeviceReader|TcpHandler|SerialHandler|BTHandler|LazSerial|Bluetooth|ScannersWatcher|ScannerBackend|ScanJobHandler)_test$" || exit 1

# The image fuzz target (clang's libFuzzer) links and runs for half a minute:
# what the decoder worker runs for the image and TIFF printers.
mkdir -p "$build_dir/fuzz"
CC=clang-14 CXX=clang++-14 cmake -S "$ORVN_TOP" -B "$build_dir/fuzz" -G Ninja -DORVN_FUZZ=ON \
  -DORVN_SANITIZE="address;undefined" -DORVN_TEST_FILTER=none >"$build_dir/fuzz.cmake.log" 2>&1 \
  || { cat "$build_dir/fuzz.cmake.log"; exit 1; }
(cd "$build_dir" && "$ORVN_TOP/fuzz/run-image-fuzz.sh" 30 "$build_dir/fuzz") >"$build_dir/fuzz.log" 2>&1 \
  || { tail -n 40 "$build_dir/fuzz.log"; exit 1; }

# The Windows executable and the shared core's tests, cross-built with mingw.
win_deps=$("$ORVN_TOP/scripts/build-win-deps.sh" 2>"$build_dir/win-deps.log" | tail -n 1) \
  || { tail -n 40 "$build_dir/win-deps.log"; exit 1; }
configure_and_build "$build_dir/win" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ORVN_TOP/cmake/mingw64.cmake" -DORVN_WIN_DEPS="$win_deps" || exit 1
# The plain suite also runs orvn.exe under Wine end to end.
configure_and_build "$build_dir/test" -DORVN_WIN_EXE="$build_dir/win/stage/bin/orvn.exe" || exit 1

# shellcheck source=scripts/test-services.sh
. "$ORVN_TOP/scripts/test-services.sh"
start_services
trap stop_services EXIT

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$ORVN_TOP/tests/sanitizers/tsan.supp"

passed=0; failed=0; status=0
run_suite() {
  local name=$1 dir=$2
  shift 2 # the rest: a command the suite runs under
  echo "=== $name ==="
  local log="$dir.ctest.log"
  # shellcheck disable=SC2086 # ctest_extra is a list of options
  "$@" ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 ${ctest_extra:-} 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    passed=$((passed + t - f)); failed=$((failed + f))
  fi
  [ "$rc" -eq 0 ] || status=1
}

run_suite "plain" "$build_dir/test"
run_suite "address+undefined sanitizers" "$build_dir/asan"
run_suite "thread sanitizer (threaded tests)" "$build_dir/tsan"

# Under Wine, in a private prefix made warm first (a cold prefix makes every
# test process start Wine's services), on a virtual display that exists before
# Wine starts (Wine's desktop process keeps the display it first saw).
export WINEPREFIX="$build_dir/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$display_file" ] && break; sleep 0.1; done
DISPLAY=":$(head -n 1 "$display_file")"
export DISPLAY
rm -f "$display_file"
# A fresh prefix: Wine keeps the printers it last saw in its registry, and the
# private cupsd is new on every run.
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -p >/dev/null 2>&1
wine cmd /c exit >/dev/null 2>&1
# On a busy machine Wine now and then fails to start a test program at all (it
# ends at once with no output): such a test is run a second time.
ctest_extra="--repeat until-pass:2" run_suite "Windows build under Wine" "$build_dir/win"
wineserver -k
kill "$xvfb_pid" 2>/dev/null

echo "tests: $passed passed, $failed failed"
exit $status
