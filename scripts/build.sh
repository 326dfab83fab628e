#!/usr/bin/env bash
# Configures (once) and builds one flavour into build/<flavour>:
#   release  optimised with debug info: the program, tests and benchmarks
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   tsan     ThreadSanitizer
#   fuzz     clang + libFuzzer targets (with ASan + UBSan)
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
dir="build/$flavour"
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$flavour" in
  release) ;;
  asan) args+=(-DKEZ_SANITIZE=address,undefined -DKEZ_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
               -DCMAKE_CXX_FLAGS=-O1) ;;
  tsan) args+=(-DKEZ_SANITIZE=thread -DKEZ_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-O1) ;;
  fuzz) args+=(-DKEZ_BUILD_FUZZ=ON -DKEZ_BUILD_TESTS=OFF -DKEZ_BUILD_BENCH=OFF
               -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "build: unknown flavour '$flavour'" >&2; exit 2 ;;
esac

if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" "${args[@]}"
fi
cmake --build "$dir" -j "$(nproc)"
