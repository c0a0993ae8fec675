#!/usr/bin/env bash
# Installs the dependencies, builds all four configurations and runs every test, then builds the
# double-precision configuration without MPI under AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer and runs its unit and program tests: test.sh [extra cmake args]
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
dir=$(bash "$top/scripts/build.sh" double OFF "$@" -DZANTHO_SANITIZE=ON | tail -n 1)
echo "=== tests: FP_T=double USE_MPI=OFF with AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer"
(cd "$dir" && ctest --output-on-failure -j 6 -L 'unit|program') || status=1
exit $status
