#!/usr/bin/env bash
# Loads a 64 KiB file from the app site and the same file from nginx on
# another loopback port with wrk, round after round, and prints requests per
# second of each and their ratio per round and the medians. Which server goes
# first alternates from round to round (the order is reversed), so that a
# drift of the machine's load falls on both sides; the rounds come in pairs,
# at least four of each order. Both servers log each request as in use, the
# same way: the back end's output and nginx's access log each go into a pipe
# that another process reads and writes to a file, as a journal does, and
# both are started afresh for each load in every round. Needs 127.0.0.1:7776
# free. Installs nginx and wrk when missing. ORVELLA_BUILD_DIR picks the build; ORVELLA_BASELINE names
# another orvella program to load the same way in the same rounds (a build
# before a change); BENCH_ROUNDS, BENCH_SECONDS, BENCH_CONNECTIONS and
# BENCH_THREADS shape the load. Each round also prints the CPU time each
# server spent per request (all its threads or processes), which a busy
# machine moves less than the rates: a server with more threads than the
# other takes a larger share of cores that others are using too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVELLA_BUILD_DIR:-$root/build}
rounds=${BENCH_ROUNDS:-8}
if [ "$rounds" -lt 8 ]; then rounds=8; fi
rounds=$(((rounds + 1) / 2 * 2))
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
  access_log $work/nginx/access;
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
# Both servers are started afresh for each load, alike: nginx's access log
# is a pipe read by another process, as the back end's output is.
nginx_master=""
nginx_reader=""
start_nginx() {
  rm -f "$work/nginx/access" "$work/nginx/logs/access.log"
  mkfifo "$work/nginx/access"
  cat "$work/nginx/access" >"$work/nginx/logs/access.log" &
  nginx_reader=$!
  pids+=($nginx_reader)
  "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  nginx_master=$!
  pids+=($nginx_master)
  for _ in $(seq 100); do
    if curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/file.bin"; then break; fi
    sleep 0.1
  done
  cmp <(curl -s "http://127.0.0.1:$nginx_port/file.bin") "$work/base/client/file.bin"
}
stop_nginx() {
  kill "$nginx_master"
  wait "$nginx_master" 2>/dev/null || true
  wait "$nginx_reader" 2>/dev/null || true
}

# The back end writes diagnostic lines per file request, to a pipe read by
# another process, as when a journal or a terminal program takes them.
backend=""
reader=""
start_backend() {  # program
  rm -f "$work/out" "$work/orvella.log"
  mkfifo "$work/out"
  cat "$work/out" >"$work/orvella.log" &
  reader=$!
  pids+=($reader)
  ORVDATA="$work/data" ORVBASE="$work/base" "$1" >"$work/out" 2>&1 &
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
  wait "$reader" 2>/dev/null || true
}


ticks_per_s=$(getconf CLK_TCK)
cpu_ticks() {  # pid...: their user and system CPU so far, in clock ticks
  local total=0 p
  for p in "$@"; do
    if [ -r "/proc/$p/stat" ]; then total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat"))); fi
  done
  echo "$total"
}

requests=0
rate=0
cpu_us=0
run() {  # url header pid...: requests/s in $rate, their count in $requests, the
  # server's CPU per request (all its threads or processes) in $cpu_us
  local url=$1 header=$2 out before
  shift 2
  before=$(cpu_ticks "$@")
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" ${header:+-H "$header"} "$url")
  cpu_us=$(awk -v t=$(($(cpu_ticks "$@") - before)) -v hz="$ticks_per_s" -v n="$(echo "$out" | awk '/requests in/ {print $1}')" \
    'BEGIN { printf "%.1f", t * 1e6 / hz / n }')
  echo "$out" >&2
  requests=$(echo "$out" | awk '/requests in/ {print $1}')
  rate=$(echo "$out" | awk '/Requests\/sec:/ {print $2}')
}

load() {  # server: its requests/s in $rate
  case "$1" in
    nginx)
      start_nginx
      echo "== nginx" >&2
      run "http://127.0.0.1:$nginx_port/file.bin" "" "$nginx_master" $(pgrep -P "$nginx_master")
      stop_nginx
      echo "   log: $(($(stat -c %s "$work/nginx/logs/access.log") / (requests + 2))) bytes per request" >&2
      ;;
    *)
      local program="$build/server/orvella"
      [ "$1" = baseline ] && program=$ORVELLA_BASELINE
      start_backend "$program"
      echo "== $1 app site" >&2
      run http://127.0.0.1:7776/file.bin 'Host: app.orvella:7776' "$backend"
      stop_backend
      echo "   log: $(($(stat -c %s "$work/orvella.log") / (requests + 2))) bytes per request" >&2
      ;;
  esac
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# "median (least-most)" of the values given.
spread() {
  local values m
  values=$(cat)
  m=$(echo "$values" | median)
  echo "$values" | tr ' ' '\n' | grep . | sort -g | awk -v m="$m" '{ v[NR] = $1 } END { if (NR == 0) print "-"; else printf "%s (%s-%s)\n", m, v[1], v[NR] }'
}

servers=(orvella nginx)
if [ -n "${ORVELLA_BASELINE:-}" ]; then servers=(baseline orvella nginx); fi
declare -A all first_ratios later_ratios cpu_ratios all_rates all_cpus
for round in $(seq "$rounds"); do
  order=("${servers[@]}")
  if [ $((round % 2)) -eq 0 ]; then
    order=()
    for ((i = ${#servers[@]} - 1; i >= 0; i--)); do order+=("${servers[$i]}"); done
  fi
  declare -A rates=() cpus=()
  for server in "${order[@]}"; do
    load "$server"
    rates[$server]=$rate
    cpus[$server]=$cpu_us
    all_rates[$server]+=" $rate"
    all_cpus[$server]+=" $cpu_us"
  done
  line="round $round (${order[*]}):"
  for server in "${servers[@]}"; do line+=" $server ${rates[$server]}/s ${cpus[$server]} CPU us/request"; done
  for server in "${servers[@]}"; do
    [ "$server" = nginx ] && continue
    r=$(ratio "${rates[$server]}" "${rates[nginx]}")
    line+=", $server/nginx $r"
    all[$server]+=" $r"
    cpu_ratios[$server]+=" $(ratio "${cpus[nginx]}" "${cpus[$server]}")"
    # Whether this server was loaded before nginx in this round.
    before=0
    for s in "${order[@]}"; do
      [ "$s" = "$server" ] && before=1 && break
      [ "$s" = nginx ] && break
    done
    if [ $before -eq 1 ]; then first_ratios[$server]+=" $r"; else later_ratios[$server]+=" $r"; fi
  done
  echo "$line"
done

# Medians of the rounds, the least and the most in brackets.
for server in "${servers[@]}"; do
  echo "$server: $(echo "${all_rates[$server]}" | spread) requests/s," \
    "$(echo "${all_cpus[$server]}" | spread) CPU us/request"
done
# Ratios of two servers, not shares of a floor: nginx is not the least a
# request can cost, and either may be the faster.
for server in "${servers[@]}"; do
  [ "$server" = nginx ] && continue
  echo "$server: requests/s over nginx's $(echo "${all[$server]}" | spread)" \
    "(loaded before nginx $(echo "${first_ratios[$server]}" | spread)," \
    "after $(echo "${later_ratios[$server]}" | spread); target 0.90 or more);" \
    "nginx's CPU per request over $server's $(echo "${cpu_ratios[$server]}" | spread)"
done
