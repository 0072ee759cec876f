#!/usr/bin/env bash
# Installs what the SDK and its tests need on a fresh Debian machine and the
# SDK itself into .venv (a normal install from this checkout).
set -euo pipefail
cd "$(dirname "$0")/.."

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends \
        g++ cmake ninja-build python3-venv python3-dev libgtest-dev libeigen3-dev \
        g++-aarch64-linux-gnu g++-mingw-w64-x86-64-posix qemu-user wine64 file \
        libgl1 libegl1 libxkbcommon0 libfontconfig1 libglib2.0-0 libdbus-1-3 >/dev/null
fi

python3 -m venv .venv
.venv/bin/python -m pip install -q --upgrade pip
.venv/bin/python -m pip install -q ".[test,viewer]"
