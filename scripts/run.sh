#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts the server's main window.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
exec "${BUILD_DIR:-build}/console/OrvaneFTPServer" "$@"
