#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages, then configures
# and builds one build tree (all of it, or only the targets named; the tsan tree
# builds only the threaded tests and the programs they start unless told
# otherwise). Quick when everything is already present.
#   scripts/setup.sh [release|debug|asan|tsan|fuzz] [TARGET...]   (default: release, everything)
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-json1.81-dev libssl-dev libsecp256k1-dev libtomlplusplus-dev
  libcli11-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  libnats-dev nats-server librocksdb-dev
  python3 python3-websockets openssl curl prometheus zstd dpkg-dev adduser
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

kind="${1:-release}"
targets=("${@:2}")
sanitized=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr) ;;
  debug) args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  # No benchmarks under the sanitizers: no test runs them, and their figures
  # come from the release tree. -O1 and line tables only (file and line in
  # every report's stack, no variables): the coroutine-heavy files compiled
  # more than twice as fast as with -O2 -g.
  asan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitized[@]}" -DDW_SANITIZE=address,undefined
              -DDW_BUILD_BENCH=OFF) ;;
  tsan) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${sanitized[@]}" -DDW_SANITIZE=thread -DDW_BUILD_BENCH=OFF)
        ((${#targets[@]})) ||
          targets=(translator_tests driftwire-translator driftwire-tail driftwire-replay driftwire-decode) ;;
  fuzz) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
              -DDW_BUILD_FUZZ=ON -DDW_BUILD_TESTS=OFF -DDW_BUILD_TRANSLATOR=OFF -DDW_BUILD_TOOLS=OFF) ;;
  *) echo "usage: scripts/setup.sh [release|debug|asan|tsan|fuzz] [TARGET...]" >&2; exit 2 ;;
esac
build="build/$kind"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja "${args[@]}" >/dev/null
fi
if ((${#targets[@]})); then
  cmake --build "$build" --target "${targets[@]}"
else
  cmake --build "$build"
fi
