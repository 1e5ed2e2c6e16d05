#!/usr/bin/env bash
# Start-up cost of the short-lived roles (`quorlane mcp` printing its usage, `quorlane hook
# prompt` outside a broadcast) against /bin/true and an empty C++ program, as medians of
# alternating runs. Target: hooks within 2x of /bin/true.
# Usage: bench/startup/run.sh [build dir] [pairs]
set -euo pipefail
build=${1:-$(cd "$(dirname "$0")/../.." && pwd)/build}
exec "$build/bench/startup/startup_bench" "$build/src/app/quorlane" "$build/bench/startup/empty_cpp" "${2:-200}"
