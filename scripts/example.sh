#!/usr/bin/env bash
# Installs the dependencies, builds zantho (double precision, one process) and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/install-deps.sh"
dir=$(bash "$top/scripts/build.sh" double OFF | tail -n 1)
"$dir/zantho" --version
"$dir/zantho" --help
