# Test service: an IPP Everywhere printer (ippeveprinter) on a free loopback
# port, for the IPP relay. ippeveprinter will not start without DNS-SD, so it
# gets an avahi-daemon of its own on a private system bus, with a private
# /run/avahi-daemon (a mount namespace), leaving the machine's own alone.
# Exports ORVN_IPPEVE_PORT (printer URI ipp://127.0.0.1:PORT/ipp/print).

start_ipp() {
  local dir="$ORVN_SERVICES_DIR/ipp"
  mkdir -p "$dir/spool"
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$dir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
    <allow user="*"/>
  </policy>
</busconfig>
CONF
  cat >"$dir/avahi.conf" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
[wide-area]
enable-wide-area=no
CONF
  dbus-daemon --config-file="$dir/bus.conf" --fork --print-pid=1 >"$dir/bus.pid" 2>"$dir/bus.log" </dev/null || return 1
  mkdir -p /run/avahi-daemon
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" unshare -m sh -c \
    'mount -t tmpfs tmpfs /run/avahi-daemon && exec avahi-daemon -f "$1" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
    sh "$dir/avahi.conf" >"$dir/avahi.log" 2>&1 &
  echo $! >"$dir/avahi.pid"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])') || return 1
  # ippeveprinter hangs when it starts before avahi has taken its bus name.
  local i
  for i in $(seq 1 50); do
    dbus-send --bus="unix:path=$dir/bus" --print-reply --dest=org.freedesktop.DBus / \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.Avahi 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
  done
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/bus" ippeveprinter -p "$port" -r off -d "$dir/spool" orvn-eve \
    >"$dir/ippeveprinter.log" 2>&1 &
  echo $! >"$dir/ippeveprinter.pid"
  for i in $(seq 1 50); do
    if ipptool -q "ipp://127.0.0.1:$port/ipp/print" get-printer-attributes.test 2>/dev/null; then
      export ORVN_IPPEVE_PORT="$port"
      return 0
    fi
    sleep 0.2
  done
  echo "ippeveprinter did not start:" >&2
  cat "$dir/avahi.log" "$dir/ippeveprinter.log" >&2
  return 1
}

stop_ipp() {
  local dir="$ORVN_SERVICES_DIR/ipp" f
  for f in ippeveprinter avahi; do
    [ -s "$dir/$f.pid" ] && kill "$(cat "$dir/$f.pid")" 2>/dev/null
  done
  [ -s "$dir/bus.pid" ] && kill "$(cat "$dir/bus.pid")" 2>/dev/null
  unset ORVN_IPPEVE_PORT
  return 0
}
