#!/usr/bin/env bash
# What tracing adds to a hook, which Claude Code waits for before it goes on: the mean wall
# time of `quorlane hook guard` with tracing off, with a collector that answers, with nothing
# listening at the endpoint, and with a collector that accepts and never answers (bounded by
# the hook's flush limit). Usage: bench/hooks/run.sh [build dir] [runs]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
runs=${2:-20}
quorlane=$build/src/app/quorlane
collector=$build/tests/telemetry/otlp_collector
tmp=$(mktemp -d /tmp/quorlane-hook-bench-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

start_collector() {  # name, options...; sets port to the collector's port
  local name=$1
  shift
  "$collector" --port-file "$tmp/$name.port" "$@" >/dev/null 2>"$tmp/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    if [ -s "$tmp/$name.port" ]; then
      port=$(cat "$tmp/$name.port")
      return
    fi
    sleep 0.05
  done
  echo "bench: the collector did not start" >&2
  exit 1
}

input='{"tool_name":"Bash","tool_input":{"command":"ls"}}'
parent=00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01

time_runs() {  # env entries...; prints the mean wall time of one hook in milliseconds
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do
    printf '%s' "$input" | env -i PATH=/usr/bin:/bin HOME="$tmp" TRACEPARENT=$parent "$@" \
      "$quorlane" hook guard >/dev/null 2>&1 || true
  done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000000))
}

start_collector answering
answering=$port
start_collector silent --delay-ms 600000
silent=$port
# A port nothing listens on: bind one and let it go.
refusing=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

printf 'tracing off                %6d ms\n' "$(time_runs)"
printf 'collector answers          %6d ms\n' \
  "$(time_runs QUORLANE_OTLP_ENDPOINT=http://127.0.0.1:$answering)"
printf 'nothing listening          %6d ms\n' \
  "$(time_runs QUORLANE_OTLP_ENDPOINT=http://127.0.0.1:$refusing)"
printf 'collector never answers    %6d ms\n' \
  "$(time_runs QUORLANE_OTLP_ENDPOINT=http://127.0.0.1:$silent)"
