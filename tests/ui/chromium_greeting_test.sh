#!/usr/bin/env bash
# A real browser trusts the agent with no manual step: the agent starts with a
# fresh HOME, installs its authority into that HOME's NSS database, and a page
# from an allowed loopback origin opens wss://localhost:28443 and is greeted.
set -euo pipefail
agent=$1
work=$(mktemp -d /tmp/orvn-chromium.XXXXXX)
cleanup() {
  [ -n "${agent_pid:-}" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "${browser_pid:-}" ] && kill "$browser_pid" 2>/dev/null || true
  [ -n "${web_pid:-}" ] && kill "$web_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # The browser's helper processes may still write into its profile for a
  # moment after it ended: the folder goes once they are gone.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.3
  done
  return 0
}
trap cleanup EXIT

browser=$(command -v chromium || command -v chromium-browser || true)
[ -n "$browser" ] || { echo "FAIL: chromium is not installed (scripts/install-deps.sh installs it)"; exit 1; }

export HOME="$work/home"
export XDG_RUNTIME_DIR="$work/runtime"
# The agent clears its own leftovers from its temporary folder at start.
export TMPDIR="$work/tmp"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$TMPDIR" "$work/site"
chmod 700 "$XDG_RUNTIME_DIR"

web_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$HOME/.brillane/orvn"
printf 'localhost:%s\n' "$web_port" > "$HOME/.brillane/orvn/allow_list"

cat > "$work/site/index.html" <<'HTML'
<!doctype html><title>agent test</title><script>
function report(text) { fetch("/result", {method: "POST", body: text}); }
const ws = new WebSocket("wss://localhost:28443/");
ws.onmessage = (e) => { report(e.data); ws.close(); };
ws.onerror = () => report("websocket error");
</script>
HTML
cat > "$work/server.py" <<'PY'
import http.server, sys, os
root, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
class H(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k): super().__init__(*a, directory=root, **k)
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(out + ".part", "wb") as f: f.write(body)
        os.rename(out + ".part", out)
        self.send_response(204); self.end_headers()
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
python3 "$work/server.py" "$work/site" "$web_port" "$work/result" & web_pid=$!

QT_QPA_PLATFORM=offscreen "$agent" -d >"$work/agent.out" 2>&1 & agent_pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>/dev/tcp/127.0.0.1/28443) 2>/dev/null; then break; fi
  sleep 0.1
done
if ! certutil -L -d "sql:$HOME/.pki/nssdb" | grep -q "C,,"; then
  echo "FAIL: the agent's authority is not in $HOME/.pki/nssdb"; cat "$work/agent.out"; exit 1
fi

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync --user-data-dir="$work/profile")
[ "$(id -u)" -eq 0 ] && flags+=(--no-sandbox)
"$browser" "${flags[@]}" "http://localhost:$web_port/index.html" >"$work/browser.out" 2>&1 & browser_pid=$!

for _ in $(seq 1 300); do
  [ -f "$work/result" ] && break
  sleep 0.1
done
result=$(cat "$work/result" 2>/dev/null || echo "no answer")
expected='{"version":"1.0.0.1","connection":"CONNECTED"}'
if [ "$result" != "$expected" ]; then
  echo "FAIL: the page received: $result"
  echo "--- agent"; cat "$work/agent.out"; cat "$HOME/.brillane/orvn/orvn.log" 2>/dev/null || true
  echo "--- browser"; tail -n 20 "$work/browser.out"
  exit 1
fi
echo "PASS: the page was greeted over trusted TLS"
