#!/usr/bin/env bash
# The CUPS-facing tests once more as an unprivileged user, against a cupsd of
# their own that has CUPS's stock operation policy: a user sees the names of
# their own jobs only, cancels with Cancel-My-Jobs and is refused the rest.
set -uo pipefail
agent=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
tests=$(cd "$(dirname "$agent")/../.." && pwd)/tests
user=nobody

work=$(mktemp -d /tmp/orvn-cupsuser.XXXXXX) || exit 1
chmod 755 "$work"
export ORVN_TOP=$top
export ORVN_SERVICES_DIR=$work/services
mkdir -p "$ORVN_SERVICES_DIR"
# shellcheck source=scripts/services.d/cups.sh
. "$top/scripts/services.d/cups.sh"
cleanup() {
  stop_cups >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
start_cups || { echo "FAIL: the private cupsd did not start"; exit 1; }

# The queues are made; from now on the server has the stock policy.
root=$ORVN_CUPS_ROOT
stock=/usr/share/cups/cupsd.conf.default
[ -f "$stock" ] || { echo "FAIL: $stock is missing (package cups-daemon)"; exit 1; }
policy=$(sed -n '/^<Policy default>/,/^<\/Policy>/p' "$stock")
[ -n "$policy" ] || { echo "FAIL: no default policy in $stock"; exit 1; }
conf=$root/conf/cupsd.conf
# Local users authenticate by their peer credentials on the server's domain
# socket, as on a desktop: the user's run talks to the server there.
socket=$root/cups.sock
{ sed -e '/^<Policy default>/,/^<\/Policy>/d' -e 's/^DefaultAuthType None/DefaultAuthType Basic/' "$conf"; echo "Listen $socket"; printf '%s\n' "$policy"; } >"$conf.new" \
  && mv "$conf.new" "$conf"
chmod 644 "$conf"
kill -HUP "$(cat "$root/cupsd.pid")"
sleep 1
_cups_wait_up || { echo "FAIL: the cupsd did not come back with the stock policy"; exit 1; }

home=$work/home
mkdir -p "$home/tmp"
as_user=()
if [ "$(id -u)" = 0 ]; then
  chown -R "$user" "$home"
  # The lp group reads the kept job files (PreserveJobFiles) as the tests do; it is no CUPS administrator group.
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --groups="$(getent group lp | cut -d: -f3)" --)
fi

# A job of another user waits on the stopped queue while the user's tests run.
echo "another user's job" >"$work/foreign.raw"
foreign=$(lp -d orvn-stopped -o raw "$work/foreign.raw" | sed -n 's/^request id is orvn-stopped-\([0-9]*\) .*/\1/p')
[ -n "$foreign" ] || { echo "FAIL: could not queue the other user's job"; exit 1; }

status=0
run() { # executable, gtest filter
  echo "=== $1 ($2) as $("${as_user[@]}" id -un)"
  if ! "${as_user[@]}" env HOME="$home" TMPDIR="$home/tmp" CUPS_SERVER="$socket" ORVN_TEST_FOREIGN_JOB="$foreign" XDG_RUNTIME_DIR= QT_QPA_PLATFORM=offscreen \
    "$tests/$1" --gtest_filter="$2" --gtest_brief=1; then
    status=1
  fi
}
run test_printing_CupsPrinter_test '*'
# The time-out case points CUPS_SERVER at a closed TCP port of its own.
run test_printing_PrintJobsWatcher_test '*-*ConnectionFailureIsRetriedNextCycle'
run test_printing_jobs_FileGeneric_posix_test '*'
run test_printing_InfoPrintersHandler_posix_test '*'
run test_printing_jobs_ClientPrintPrinterParser_test 'SpoolerTargets.*'
# Making a queue is an administrator's; a plain user cancels their own jobs
# and leaves the one of another user (made above) alone.
run test_printing_BrillUtilsPrinting_linux_test '*-*CustomPaperSupportAndIconPath'
[ "$status" = 0 ] || { echo "--- cupsd error log"; tail -n 20 "$root/log/error_log"; }
exit $status
