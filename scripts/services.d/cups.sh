# Test service: a private cupsd on a free loopback port with the test queues.
# Sourced by scripts/test-services.sh, which calls start_cups and stop_cups.
# Clients reach it through CUPS_SERVER; ORVN_TEST_CUPS=1 tells the tests it runs.
#
# Queues (the default printer is orvn-laser, which is not the first by name):
#   orvn-deskjet   sample DeskJet: trays, media types, 300 dpi
#   orvn-laser     sample LaserJet: trays, duplex, 300 dpi
#   orvn-label     sample label printer: rolls, custom paper sizes, 300 dpi
#   orvn-epson9    sample 9-pin dot matrix: odd resolution 120x72 dpi
#   orvn-epson24   sample 24-pin dot matrix: odd resolution 120x60 dpi
#   orvn-fixture   the project's own PPD (tests/printing/fixtures/orvn-fixture.ppd)
#   orvn-raw       raw queue, no PPD
#   orvn-nopaper   a PPD without paper sizes, 300 dpi (tests/printing/fixtures/orvn-nopaper.ppd)
#   orvn-stopped   raw queue, disabled
#   orvn-job-ok, orvn-job-cancel, orvn-job-abort, orvn-job-hold:
#                  raw queues on the "orvntest" backend that sleeps, then exits
#                  with 0 (completed), 5 (canceled), 1 with the abort-job
#                  policy (aborted) or 3 (held)
# orvn-fixture has an icon that CUPS serves (/icons/orvn-fixture.png, 48x48).
# The queue outputs of file: devices go to $ORVN_CUPS_OUT. ORVN_CUPS_BARE=1
# starts the server without any queue.

_cups_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

_cups_wait_up() {
  local i
  for i in $(seq 1 100); do
    if lpstat -r 2>/dev/null | grep -q "is running"; then return 0; fi
    sleep 0.1
  done
  return 1
}

start_cups() {
  local top=${ORVN_TOP:?}
  # Its own folder beside the services folder: filters and backends run as the
  # "lp" user and must reach it, while the services folder stays private.
  local root
  root=$(mktemp -d /tmp/orvn-cups.XXXXXX) || return 1
  chmod 755 "$root"
  echo "$root" >"$ORVN_SERVICES_DIR/cups.root"
  local port
  port=$(_cups_free_port) || return 1
  mkdir -p "$root"/{conf,conf/ppd,conf/ssl,spool,spool/tmp,cache,state,log,out,serverbin,home}
  chmod 755 "$root" "$root"/conf "$root"/spool "$root"/cache "$root"/state "$root"/log
  chmod 1777 "$root"/spool/tmp "$root"/out

  # A private ServerBin: the system one plus the test backend.
  local d
  for d in cgi-bin daemon driver filter monitor notifier; do
    ln -s "/usr/lib/cups/$d" "$root/serverbin/$d"
  done
  mkdir -p "$root/serverbin/backend"
  for d in /usr/lib/cups/backend/*; do
    ln -s "$d" "$root/serverbin/backend/$(basename "$d")"
  done
  cat >"$root/serverbin/backend/orvntest" <<'BACKEND'
#!/bin/sh
# Test backend: DEVICE_URI orvntest:/<seconds>/<exit code>. Sleeps, keeps the
# job data in the queue's output folder, then exits with the chosen code.
if [ $# -eq 0 ]; then
  echo 'direct orvntest "Unknown" "Orvane test backend"'
  exit 0
fi
plan=${DEVICE_URI#orvntest:/}
secs=${plan%%/*}
code=${plan#*/}
echo "STATE: +connecting-to-device" >&2
sleep "$secs"
exit "$code"
BACKEND
  chmod 0755 "$root/serverbin/backend/orvntest"

  cat >"$root/conf/cups-files.conf" <<CONF
ServerRoot $root/conf
RequestRoot $root/spool
TempDir $root/spool/tmp
CacheDir $root/cache
StateDir $root/state
ServerBin $root/serverbin
DataDir /usr/share/cups
DocumentRoot /usr/share/cups/doc-root
AccessLog $root/log/access_log
ErrorLog $root/log/error_log
PageLog $root/log/page_log
FileDevice Yes
Printcap $root/state/printcap
SystemGroup root
Group lp
Sandboxing Relaxed
CONF
  cat >"$root/conf/cupsd.conf" <<CONF
Listen 127.0.0.1:$port
ServerName 127.0.0.1
LogLevel info
Browsing No
BrowseLocalProtocols none
DefaultShared No
WebInterface No
PreserveJobFiles Yes
PreserveJobHistory Yes
MaxJobs 0
JobRetryInterval 1
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Location /admin>
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
    Allow all
  </Limit>
</Policy>
CONF
  chmod 644 "$root/conf/cupsd.conf" "$root/conf/cups-files.conf"

  # Clients (the tests, lpadmin, lpstat) use this server and no user lpoptions.
  export CUPS_SERVER="127.0.0.1:$port"
  export ORVN_CUPS_PORT="$port"
  export ORVN_CUPS_OUT="$root/out"
  export ORVN_CUPS_ROOT="$root"
  unset PRINTER LPDEST

  /usr/sbin/cupsd -f -c "$root/conf/cupsd.conf" -s "$root/conf/cups-files.conf" \
    >"$root/log/cupsd.out" 2>&1 &
  echo $! >"$root/cupsd.pid"
  if ! _cups_wait_up; then
    echo "cups.sh: the private cupsd did not start:" >&2
    cat "$root/log/cupsd.out" "$root/log/error_log" >&2 2>/dev/null
    return 1
  fi

  # A bare server (the printers benchmark makes its own queues).
  if [ "${ORVN_CUPS_BARE:-}" = 1 ]; then
    export ORVN_TEST_CUPS=1
    return 0
  fi

  local fixtures="$top/tests/printing/fixtures"
  local q
  _cups_add() { # name, then lpadmin arguments
    local name=$1; shift
    if ! lpadmin -p "$name" -E "$@" >>"$root/log/lpadmin.log" 2>&1; then
      echo "cups.sh: lpadmin $name failed:" >&2
      tail -n 5 "$root/log/lpadmin.log" >&2
      return 1
    fi
  }
  _cups_add orvn-deskjet -v "file://$root/out/orvn-deskjet" -m drv:///sample.drv/deskjet.ppd || return 1
  _cups_add orvn-laser -v "file://$root/out/orvn-laser" -m drv:///sample.drv/laserjet.ppd || return 1
  _cups_add orvn-label -v "file://$root/out/orvn-label" -m drv:///sample.drv/dymo.ppd || return 1
  _cups_add orvn-epson9 -v "file://$root/out/orvn-epson9" -m drv:///sample.drv/epson9.ppd || return 1
  _cups_add orvn-epson24 -v "file://$root/out/orvn-epson24" -m drv:///sample.drv/epson24.ppd || return 1
  _cups_add orvn-fixture -v "socket://printuser:secret@127.0.0.1:9/" -P "$fixtures/orvn-fixture.ppd" || return 1
  _cups_add orvn-raw -v "file://$root/out/orvn-raw" || return 1
  _cups_add orvn-nopaper -v "file://$root/out/orvn-nopaper" -P "$fixtures/orvn-nopaper.ppd" || return 1
  _cups_add orvn-stopped -v "file://$root/out/orvn-stopped" || return 1
  cupsdisable orvn-stopped >>"$root/log/lpadmin.log" 2>&1 || return 1
  _cups_add orvn-job-ok -v "orvntest:/2/0" || return 1
  _cups_add orvn-job-cancel -v "orvntest:/1/5" || return 1
  _cups_add orvn-job-abort -v "orvntest:/1/1" -o printer-error-policy=abort-job || return 1
  _cups_add orvn-job-hold -v "orvntest:/1/3" || return 1
  # The icon CUPS serves for a queue comes from its cache folder.
  mkdir -p "$root/cache/images"
  python3 - "$root/cache/images/orvn-fixture.png" <<'PY' || return 1
import struct, sys, zlib
w = h = 48
raw = b"".join(b"\x00" + b"".join(bytes([(x * 5) % 256, (y * 5) % 256, 128, 255]) for x in range(w))
               for y in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) \
    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
PY
  chmod 644 "$root/cache/images/orvn-fixture.png"
  lpadmin -d orvn-laser >>"$root/log/lpadmin.log" 2>&1 || return 1
  export ORVN_TEST_CUPS=1
}

stop_cups() {
  [ -f "$ORVN_SERVICES_DIR/cups.root" ] || return 0
  local root
  root=$(cat "$ORVN_SERVICES_DIR/cups.root")
  if [ -f "$root/cupsd.pid" ]; then
    local pid
    pid=$(cat "$root/cupsd.pid")
    kill "$pid" 2>/dev/null || true
    local i
    for i in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$root/cupsd.pid"
  fi
  case "$root" in /tmp/orvn-cups.*) rm -rf "$root" ;; esac
  rm -f "$ORVN_SERVICES_DIR/cups.root"
  unset ORVN_TEST_CUPS CUPS_SERVER
}
