#!/usr/bin/env bash
# The service's main job on a local default (placeholder: builds and shows --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release >&2
build/release/bin/driftwire-translator --help
