#!/usr/bin/env bash
# Start-up cost of the short-lived roles: `quorlane mcp` (prints its usage and exits) against
# an empty C++ program and /bin/true, in one run. Hooks start one process per agent event and
# the agent waits for them, so roles that need no network should start within 3x of
# /bin/true. Usage: bench/startup/run.sh [build dir] [runs]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
runs=${2:-300}
quorlane=$build/src/app/quorlane
empty=$build/bench/startup/empty_cpp

time_runs() {  # prints the mean wall time of one run in microseconds
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  echo $(((end - start) / runs / 1000))
}

# Warm the page cache first.
for cmd in /bin/true "$empty" "$quorlane mcp"; do $cmd >/dev/null 2>&1 || true; done
t_true=$(time_runs /bin/true)
t_empty=$(time_runs "$empty")
t_mcp=$(time_runs "$quorlane" mcp)
printf '/bin/true          %6d us\n' "$t_true"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'empty C++ program  %6d us  (%sx /bin/true)\n' "$t_empty" "$(ratio "$t_empty" "$t_true")"
printf 'quorlane mcp       %6d us  (%sx /bin/true, %sx empty C++)\n' "$t_mcp" \
  "$(ratio "$t_mcp" "$t_true")" "$(ratio "$t_mcp" "$t_empty")"
