# Sourced by the test script: starts and stops the services the tests use.
# Everything runs under one private folder and is stopped at the end.

start_services() {
  ORVN_SERVICES_DIR=$(mktemp -d /tmp/orvn-services.XXXXXX)
  export ORVN_SERVICES_DIR
  mkdir -p "$ORVN_SERVICES_DIR/runtime" "$ORVN_SERVICES_DIR/home"
  chmod 700 "$ORVN_SERVICES_DIR/runtime"
  export XDG_RUNTIME_DIR="$ORVN_SERVICES_DIR/runtime"
  # SANE with no backend at all unless a test names its own configuration:
  # the agent's scanners watcher must not probe the network's scanners (some
  # backends broadcast on the LAN) nor a real device of this machine.
  mkdir -p "$ORVN_SERVICES_DIR/sane"
  : >"$ORVN_SERVICES_DIR/sane/dll.conf"
  export SANE_CONFIG_DIR="$ORVN_SERVICES_DIR/sane"

  # A D-Bus session with gnome-keyring as the Secret Service.
  local addr
  addr=$(dbus-daemon --session --fork --print-address=1 --print-pid=3 3>"$ORVN_SERVICES_DIR/dbus.pid")
  export DBUS_SESSION_BUS_ADDRESS="$addr"
  (
    export HOME="$ORVN_SERVICES_DIR/home"
    echo -n "orvn-test" | gnome-keyring-daemon --unlock --components=secrets --daemonize \
      >"$ORVN_SERVICES_DIR/keyring.env" 2>"$ORVN_SERVICES_DIR/keyring.log"
  )
  # Its pid, from this bus: stop_services ends this keyring by pid, never by
  # name, because other test runs of the same user have keyrings of their own.
  dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
    | awk '{print $2}' >"$ORVN_SERVICES_DIR/keyring.pid"
  export ORVN_TEST_KEYRING=1
  for hook in "$ORVN_TOP"/scripts/services.d/*.sh; do
    [ -f "$hook" ] || continue
    # shellcheck disable=SC1090
    . "$hook"
    "start_$(basename "$hook" .sh)"
  done
}

stop_services() {
  for hook in "$ORVN_TOP"/scripts/services.d/*.sh; do
    [ -f "$hook" ] || continue
    "stop_$(basename "$hook" .sh)" || true
  done
  if [ -s "$ORVN_SERVICES_DIR/keyring.pid" ]; then
    kill "$(cat "$ORVN_SERVICES_DIR/keyring.pid")" 2>/dev/null || true
  fi
  if [ -f "$ORVN_SERVICES_DIR/dbus.pid" ]; then
    kill "$(cat "$ORVN_SERVICES_DIR/dbus.pid")" 2>/dev/null || true
  fi
  rm -rf "$ORVN_SERVICES_DIR"
}
