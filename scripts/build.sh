#!/usr/bin/env bash
# Configures and builds one configuration: build.sh <float|double> <ON|OFF> [extra cmake args]
# into build/<precision>-<mpi|serial>, or build/<precision>-<mpi|serial>-sanitize when the extra
# arguments turn the sanitizers on (-DZANTHO_SANITIZE=ON).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
fp=${1:-double}
mpi=${2:-OFF}
shift 2 || true
name="$fp-$([ "$mpi" = ON ] && echo mpi || echo serial)"
case " $* " in *" -DZANTHO_SANITIZE=ON "*) name="$name-sanitize" ;; esac
dir="$top/build/$name"
cmake -S "$top" -B "$dir" -DFP_T="$fp" -DUSE_MPI="$mpi" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
echo "$dir"
