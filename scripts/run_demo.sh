#!/usr/bin/env bash
# Installs the dependencies, builds the library and the demo host in release
# mode, and runs the demo against the simulated robot.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/install_deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZUVO_BUILD_TESTS=OFF -DZUVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target humanoid_demo
cd "$root/examples"
exec "$build/examples/humanoid_demo" "$@"
