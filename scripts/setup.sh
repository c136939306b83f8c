#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, run and test the
# server; does nothing when everything is already there.
set -euo pipefail

packages=(build-essential cmake ninja-build qt6-base-dev libxkbcommon-dev
          python3 curl lftp wget rclone ncftp xvfb xauth)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
