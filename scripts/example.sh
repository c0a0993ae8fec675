#!/usr/bin/env bash
# Installs the dependencies, builds zantho (double precision, one process), simulates a small
# scan from a known object and probe, reconstructs it by difference map, and prints where the
# solution went and how close it came to the known object.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
dir=$(bash "$top/scripts/build.sh" double OFF | tail -n 1)
work="$top/example"
mkdir -p "$work"
"$dir/tools/zantho_scan" simulate "$work"
"$dir/zantho" --max_mlh_iterations=0 --feedback_interval=50 --debug_flags=8192 \
  "$work/measurements.h5" "$work/initial.h5" "$work/solution.h5"
echo "Solution written to $work/solution.h5"
echo "Before: $("$dir/tools/zantho_scan" compare "$work/truth.h5" "$work/initial.h5")"
echo "After:  $("$dir/tools/zantho_scan" compare "$work/truth.h5" "$work/solution.h5")"
