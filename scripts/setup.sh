#!/usr/bin/env bash
# Installs what the SDK and its tests need on a fresh Debian machine and the
# SDK itself (a normal install from this checkout): into .venv with python3,
# and, where pyenv has CPython 3.12 or 3.13, into .venv-3.12 and .venv-3.13 with
# the newest of each. scripts/test.sh runs the Python suite in every one.
# With CI=true the extension modules build with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

# apt-get that waits for another apt run holding its locks (unattended
# upgrades on a fresh machine) instead of failing at once: dpkg's lock is
# waited for by apt itself, the package lists' lock by retrying.
apt_get() {
    local tries=0 errors
    errors=$(mktemp)
    until apt-get -o DPkg::Lock::Timeout=600 "$@" 2>"$errors"; do
        if ! grep -qiE 'could not get lock|unable to acquire|another process' "$errors" || [ $((tries += 1)) -gt 60 ]; then
            cat "$errors" >&2
            rm -f "$errors"
            return 1
        fi
        echo "apt-get $1: waiting for another apt run to finish" >&2
        sleep 10
    done
    rm -f "$errors"
}

if command -v apt-get >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt_get update -qq
    # clang and its runtime libraries: the coverage-guided fuzz runs (libFuzzer).
    # Then the tactile viewer: Qt's libraries, OpenGL with Mesa's software
    # renderer, a CJK font for its Chinese labels, the X libraries that Qt's
    # xcb platform plugin loads on a desktop, and Xvfb (with xauth for
    # xvfb-run), the X server on which the suite starts the viewer.
    apt_get install -y -qq --no-install-recommends \
        g++ cmake ninja-build python3-venv python3-dev libgtest-dev libeigen3-dev \
        g++-aarch64-linux-gnu g++-mingw-w64-x86-64-posix qemu-user wine64 file \
        clang libclang-rt-14-dev \
        libgl1 libegl1 libgl1-mesa-dri libxkbcommon0 libfontconfig1 libglib2.0-0 libdbus-1-3 fonts-wqy-microhei \
        libx11-6 libx11-xcb1 libxcb1 libxcb-cursor0 libxcb-icccm4 libxcb-image0 libxcb-keysyms1 \
        libxcb-randr0 libxcb-render0 libxcb-render-util0 libxcb-shape0 libxcb-shm0 libxcb-sync1 \
        libxcb-xfixes0 libxcb-xinerama0 libxcb-xkb1 libxkbcommon-x11-0 \
        xvfb xauth >/dev/null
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
