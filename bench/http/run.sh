#!/usr/bin/env bash
# HTTP throughput of the platform server with the real request chain against a minimal Beast
# server sending the same answers, side by side in one run. Prints one line per route with
# requests per second, average latency and the ratio vorkel/beast.
#
#   bench/http/run.sh [seconds per run, default 10] [connections, default 32]
# Uses the release build in build/release (configured as scripts/run.sh does, with the
# benchmarks switched on).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
duration=${1:-10}
connections=${2:-32}
threads=2

# VORKEL_HTTP_BENCH_BIN names a bench binary built elsewhere (say, from an older commit) to
# run instead of building this tree's.
bin=${VORKEL_HTTP_BENCH_BIN:-}
if [ -z "$bin" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORKEL_BUILD_TESTS=OFF \
    -DVORKEL_BUILD_BENCH=ON \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds -Wno-error=stringop-overread" \
    >/dev/null
  ninja -C build/release -j "${JOBS:-4}" vorkel_http_bench >/dev/null
  bin=build/release/bench/vorkel_http_bench
fi

vport=${VORKEL_BENCH_PORT:-18281}
bport=$((vport + 1))
"$bin" vorkel "$vport" 2>/dev/null &
vpid=$!
"$bin" beast "$bport" 2>/dev/null &
bpid=$!
cleanup() {
  kill "$vpid" "$bpid" 2>/dev/null || true
  wait "$vpid" "$bpid" 2>/dev/null || true
}
trap cleanup EXIT
for port in "$vport" "$bport"; do
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/robots.txt" && break
    sleep 0.1
  done
done

# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

# One wrk run against the server `pid` listens for; prints "requests/s latency cpu-s/1000".
measure() {
  local pid=$1 port=$2 path=$3 script=$4
  local args=(-t"$threads" -c"$connections" -d"${duration}s" --latency)
  if [ -n "$script" ]; then args+=(-s "$script"); fi
  local before after
  before=$(cpu_ticks "$pid")
  local out
  out=$(wrk "${args[@]}" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks "$pid")
  echo "$out" | awk -v cpu=$((after - before)) -v hz="$hz" '
    /requests in/ {n=$1} /Requests\/sec/ {rps=$2} /^    Latency/ {lat=$2}
    END {printf "%s %s %.3f\n", rps, lat, cpu / hz * 1000 / n}'
}

echo "wrk -t$threads -c$connections -d${duration}s, $(nproc) cores"
printf '%-28s %12s %9s %10s %12s %9s %10s %7s\n' route vorkel_rps latency cpu-s/1k \
  beast_rps latency cpu-s/1k ratio
for route in "GET /robots.txt" "POST /api/locale/switch" "GET /" "GET /no-such-page"; do
  path=${route#* }
  script=""
  if [ "${route%% *}" = POST ]; then script=bench/http/post_locale.lua; fi
  read -r v_rps v_lat v_cpu < <(measure "$vpid" "$vport" "$path" "$script")
  read -r b_rps b_lat b_cpu < <(measure "$bpid" "$bport" "$path" "$script")
  ratio=$(awk -v a="$v_rps" -v b="$b_rps" 'BEGIN {printf "%.2f", a / b}')
  printf '%-28s %12s %9s %10s %12s %9s %10s %7s\n' "$route" "$v_rps" "$v_lat" "$v_cpu" \
    "$b_rps" "$b_lat" "$b_cpu" "$ratio"
done
