#!/usr/bin/env bash
# Installs the dependencies, builds all four configurations and runs every test:
# test.sh [extra cmake args]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1
status=0
for fp in double float; do
  for mpi in OFF ON; do
    dir=$(bash "$top/scripts/build.sh" "$fp" "$mpi" "$@" | tail -n 1)
    echo "=== tests: FP_T=$fp USE_MPI=$mpi"
    (cd "$dir" && ctest --output-on-failure -j 6) || status=1
  done
done
exit $status
