#!/usr/bin/env bash
# Installs what the SDK and its tests need on a fresh Debian machine and the
# SDK itself (a normal install from this checkout): into .venv with python3,
# and, where pyenv has CPython 3.12 or 3.13, into .venv-3.12 and .venv-3.13 with
# the newest of each. scripts/test.sh runs the Python suite in every one.
# With CI=true the extension modules build with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # clang and its runtime libraries: the coverage-guided fuzz runs (libFuzzer).
    # The last line: the tactile viewer's Qt libraries and a CJK font for its
    # Chinese labels.
    apt-get install -y -qq --no-install-recommends \
        g++ cmake ninja-build python3-venv python3-dev libgtest-dev libeigen3-dev \
        g++-aarch64-linux-gnu g++-mingw-w64-x86-64-posix qemu-user wine64 file \
        clang libclang-rt-14-dev \
        libgl1 libegl1 libxkbcommon0 libfontconfig1 libglib2.0-0 libdbus-1-3 fonts-wqy-microhei >/dev/null
fi

build_options=()
if [ "${CI:-}" = true ]; then
    build_options=(-C cmake.define.HAND_WERROR=ON)
fi

install_into() {  # install_into <venv folder> <python>
    echo "== installing the SDK into $1 ($("$2" -V 2>&1))"
    "$2" -m venv "$1"
    "$1/bin/python" -m pip install -q --upgrade pip
    "$1/bin/python" -m pip install -q "${build_options[@]}" ".[test,viewer]"
}

install_into .venv python3

if command -v pyenv >/dev/null 2>&1; then
    pyenv_root=$(pyenv root)
else
    pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
fi
if [ -d "$pyenv_root/versions" ]; then
    versions=$pyenv_root/versions
    own=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    for minor in 3.12 3.13; do
        [ "$minor" = "$own" ] && continue
        newest=$(find "$versions" -maxdepth 1 -name "$minor.*" -printf '%f\n' 2>/dev/null \
                 | grep -E "^$minor\.[0-9]+$" | sort -V | tail -n 1 || true)
        if [ -n "$newest" ] && [ -x "$versions/$newest/bin/python3" ]; then
            install_into ".venv-$minor" "$versions/$newest/bin/python3"
        fi
    done
fi
