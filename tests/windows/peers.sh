#!/usr/bin/env bash
# The Linux peers of the Windows suites, started before and stopped after them
# (a CTest fixture) in the network namespace of scripts/test_windows.sh:
#  - the panel simulator: panels on 127.0.0.2-4 port 22 with the password "dud" and
#    one on 127.0.0.9 that refuses every password;
#  - an HTTPS update server on localhost (127.0.0.1) port 8443 whose certificate is signed by a CA made
#    for the run ($QV_PEERS_DIR/ca.pem), offering version v9.9.9.
# Usage: peers.sh start|stop   (QV_PEERS_DIR and QV_PANEL_SIM must be set)
set -euo pipefail
dir=${QV_PEERS_DIR:?QV_PEERS_DIR is not set}
panel_sim=${QV_PANEL_SIM:?QV_PANEL_SIM is not set}

wait_for_line() {  # file text seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "no '$2' in $1:"; cat "$1"; return 1
}

case $1 in
start)
  mkdir -p "$dir/keys" "$dir/www/updates/quorvel_updater"
  "$panel_sim" --address 127.0.0.9 --fault 127.0.0.9=refuse-password --first 127.0.0.2 --count 3 \
    --password dud --key-dir "$dir/keys" > "$dir/panel_sim.log" 2>&1 &
  echo $! > "$dir/panel_sim.pid"
  wait_for_line "$dir/panel_sim.log" '^ready' 30

  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Quorvel test CA" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$dir/server.key" \
    -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
  printf 'v9.9.9' > "$dir/www/updates/quorvel_updater/current_version"
  python3 - "$dir" > "$dir/https.log" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
d = sys.argv[1]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=d + "/www")
httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 8443), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(d + "/server.pem", d + "/server.key")
httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
print("ready", flush=True)
httpd.serve_forever()
PY
  echo $! > "$dir/https.pid"
  wait_for_line "$dir/https.log" '^ready' 30
  # A peer nobody here wrote agrees that the chain is sound.
  curl -sS --cacert "$dir/ca.pem" https://127.0.0.1:8443/updates/quorvel_updater/current_version
  echo
  ;;
stop)
  for p in panel_sim https; do
    if [ -f "$dir/$p.pid" ]; then
      kill -INT "$(cat "$dir/$p.pid")" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$(cat "$dir/$p.pid")" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$(cat "$dir/$p.pid")" 2>/dev/null || true
      rm -f "$dir/$p.pid"
    fi
  done
  cat "$dir/panel_sim.log"
  ;;
*)
  echo "usage: $0 start|stop" >&2; exit 2
  ;;
esac
