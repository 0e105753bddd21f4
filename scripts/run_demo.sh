#!/usr/bin/env bash
# Installs the dependencies, builds the library and the demo host in release
# mode, and runs the demo against the simulated robot, from examples/.
#   ./scripts/run_demo.sh                          the two arms (config/humanoid_demo.xml)
#   ./scripts/run_demo.sh config/upper_body.xml    the whole upper body
# A configuration path is taken relative to examples/, or else to the
# directory the script is called from.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/install_deps.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZUVO_BUILD_TESTS=OFF -DZUVO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target humanoid_demo

args=("$@")
if [[ ${#args[@]} -ge 1 && ! -e "$root/examples/${args[0]}" && -e "${args[0]}" ]]; then
  args[0]=$(realpath "${args[0]}")
fi
cd "$root/examples"
exec "$build/examples/humanoid_demo" "${args[@]}"
