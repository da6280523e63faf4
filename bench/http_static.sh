#!/usr/bin/env bash
# Loads a 64 KiB file from the app site and the same file from nginx on
# another loopback port with wrk, and prints requests per second of each and
# their ratio. Needs 127.0.0.1:7776 free. Installs nginx and wrk when missing.
# ORVELLA_BUILD_DIR picks the build; ORVELLA_BASELINE names another orvella
# program to load the same way in the same run (a build before a change);
# BENCH_SECONDS, BENCH_CONNECTIONS and BENCH_THREADS shape the load.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVELLA_BUILD_DIR:-$root/build}
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-64}
threads=${BENCH_THREADS:-4}
nginx_port=${BENCH_NGINX_PORT:-17780}

need=()
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
command -v wrk >/dev/null 2>&1 || need+=(wrk)
if [ ${#need[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  # The package starts a default server on port 80; this benchmark runs its own.
  $sudo systemctl stop nginx >/dev/null 2>&1 || true
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target orvella >/dev/null

work=$(mktemp -d /tmp/orvella-bench-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/base/client" "$work/data" "$work/nginx/logs"
head -c 65536 /dev/urandom >"$work/base/client/file.bin"
# nginx workers run as an unprivileged user.
chmod -R a+rX "$work"

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log /dev/null;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/base/client;
  }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=($!)

# The back end writes a diagnostic line per file request: keep it off the terminal.
backend=""
start_backend() {  # program
  ORVDATA="$work/data" ORVBASE="$work/base" "$1" >/dev/null 2>&1 &
  backend=$!
  pids+=($backend)
  for _ in $(seq 100); do
    if curl -sf -o /dev/null -H 'Host: app.orvella:7776' http://127.0.0.1:7776/file.bin; then
      break
    fi
    sleep 0.1
  done
  cmp <(curl -s -H 'Host: app.orvella:7776' http://127.0.0.1:7776/file.bin) "$work/base/client/file.bin"
}
stop_backend() {
  kill "$backend"
  wait "$backend" 2>/dev/null || true
}

for _ in $(seq 100); do
  if curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/file.bin"; then break; fi
  sleep 0.1
done
cmp <(curl -s "http://127.0.0.1:$nginx_port/file.bin") "$work/base/client/file.bin"

run() {  # url [header]
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" ${2:+-H "$2"} "$1")
  echo "$out" >&2
  echo "$out" | awk '/Requests\/sec:/ {print $2}'
}

if [ -n "${ORVELLA_BASELINE:-}" ]; then
  start_backend "$ORVELLA_BASELINE"
  echo "== baseline app site" >&2
  baseline=$(run http://127.0.0.1:7776/file.bin 'Host: app.orvella:7776')
  stop_backend
fi
start_backend "$build/server/orvella"
echo "== orvella app site" >&2
ours=$(run http://127.0.0.1:7776/file.bin 'Host: app.orvella:7776')
stop_backend
echo "== nginx" >&2
theirs=$(run "http://127.0.0.1:$nginx_port/file.bin")

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
if [ -n "${ORVELLA_BASELINE:-}" ]; then
  echo "baseline: $baseline requests/s, ratio $(ratio "$baseline" "$theirs")"
fi
echo "orvella: $ours requests/s"
echo "nginx:   $theirs requests/s"
echo "ratio:   $(ratio "$ours" "$theirs") (target 0.90 or more)"
