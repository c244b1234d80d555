#!/usr/bin/env bash
# Builds the optimised tessarin if needed and runs it with the given arguments.
# Set-up and build messages go to stderr: stdout belongs to the MCP protocol.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/setup"
build="$root/build/release"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTESSARIN_BUILD_TESTS=OFF -DTESSARIN_BUILD_BENCH=OFF >&2
fi
cmake --build "$build" --target tessarin >&2
exec "$build/tessarin" "$@"
