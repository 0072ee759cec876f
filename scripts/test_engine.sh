#!/usr/bin/env bash
# Builds and tests the native SLCAN engine beyond the host build of
# scripts/test.sh: the Linux aarch64 build (tests under qemu-user), the Windows
# x86-64 build (tests under wine, COM ports joined to pseudo-terminals), the
# host tests under ThreadSanitizer and under AddressSanitizer with
# UndefinedBehaviorSanitizer, and a short coverage-guided fuzz run of every
# parser (libFuzzer, under AddressSanitizer and UndefinedBehaviorSanitizer).
# Each build holds only the engine, its codec kernel and their tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build/engine
jobs=$(nproc)
fuzz_seconds=${SLCAN_FUZZ_SECONDS:-30}
tests=(slcan_codec_test slcan_class_test slcan_engine_test)
exports="slcan_connect slcan_create slcan_destroy slcan_disconnect slcan_is_connected slcan_last_error slcan_receive_frame slcan_send_frame"

step() { printf '\n== %s\n' "$*"; }

build() {  # build <name> <cmake options...>
    local dir=$out-$1; shift
    cmake -S slcan_engine -B "$dir" -G Ninja -Wno-dev -Wno-deprecated -DCMAKE_BUILD_TYPE=Release -DHAND_WERROR=ON \
          -DSLCAN_ENGINE_TESTS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" --target slcan_engine "${tests[@]}" >/dev/null
}

expect_file() {  # expect_file <path> <pattern of `file`'s description>
    local what; what=$(file -b "$1")
    echo "$1: $what"
    grep -qE "$2" <<<"$what" || { echo "unexpected file type for $1" >&2; exit 1; }
}

expect_exports() {  # expect_exports <sorted exported names...>
    local got; got=$(sort | tr '\n' ' ' | sed 's/ $//')
    [ "$got" = "$exports" ] || { echo "exports differ: $got" >&2; exit 1; }
    echo "exports: $got"
}

# ---- host library of the normal build (scripts/test.sh built build/native)
host_lib=$(ls build/native/slcan_engine/libslcan_engine_linux_x86_64.so .venv/lib/python*/site-packages/hand/can_utils/slcan/libslcan_engine_linux_x86_64.so 2>/dev/null | head -n1 || true)
if [ -n "$host_lib" ]; then
    step "host library"
    expect_file "$host_lib" 'ELF 64-bit LSB shared object, x86-64'
    nm -D --defined-only "$host_lib" | awk '$2 == "T" {print $3}' | expect_exports
fi

# ---- Linux aarch64: shared library, static test binaries under qemu-user
step "aarch64 build"
build aarch64 -DCMAKE_TOOLCHAIN_FILE="$root/slcan_engine/cmake/aarch64-linux-gnu.cmake" -DSLCAN_STATIC_TESTS=ON
lib=$out-aarch64/bin/libslcan_engine_linux_aarch64.so
expect_file "$lib" 'ELF 64-bit LSB shared object, ARM aarch64'
aarch64-linux-gnu-nm -D --defined-only "$lib" | awk '$2 == "T" {print $3}' | expect_exports
for t in "${tests[@]}"; do
    step "aarch64 $t (qemu-user)"
    timeout 600 qemu-aarch64 "$out-aarch64/bin/$t" --gtest_brief=1
done

# ---- Windows x86-64: DLL without runtime DLLs beside it, tests under wine
step "Windows x86-64 build"
build win64 -DCMAKE_TOOLCHAIN_FILE="$root/slcan_engine/cmake/x86_64-w64-mingw32.cmake"
dll=$out-win64/bin/slcan_engine_windows_x86_64.dll
expect_file "$dll" 'PE32\+ executable \(DLL\).*x86-64'
x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
    | awk '/^[[:space:]]*\[ *[0-9]+\]/ {print $NF}' | expect_exports
imports=$(x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ {print tolower($3)}' | sort -u | tr '\n' ' ')
echo "imports: $imports"
for dep in $imports; do
    case $dep in kernel32.dll|msvcrt.dll|advapi32.dll|user32.dll|ws2_32.dll|api-ms-win-*) ;;
        *) echo "the DLL needs $dep beside it" >&2; exit 1 ;;
    esac
done

wine=$(command -v wine64 || command -v wine || ls /usr/lib/wine/wine64 2>/dev/null || true)
if [ -z "$wine" ]; then
    echo "wine is not installed: the Windows tests cannot run" >&2
    exit 1
fi
export WINEPREFIX=$root/$out-wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
export WINEARCH=win64
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
step "wine prefix"
mkdir -p "$WINEPREFIX"
timeout 300 "$wine" wineboot -i >/dev/null 2>&1 || { echo "wine prefix set-up failed or timed out" >&2; exit 1; }
# The relay joins COM31 (the engine's port) and COM32 (the fake adapter's) through
# two pseudo-terminals. High numbers, because wine maps COM1... to the machine's
# own serial ports at start.
g++ -std=c++20 -O2 -o "$out-wineprefix/slcan_pty_relay" tests/native/slcan_pty_relay.cpp
"$out-wineprefix/slcan_pty_relay" "$WINEPREFIX/dosdevices/com31" "$WINEPREFIX/dosdevices/com32" \
    > "$out-wineprefix/relay.log" 2>&1 &
relay=$!
cleanup() { kill "$relay" 2>/dev/null || true; timeout 30 "$wineserver" -k 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 50); do grep -q ready "$out-wineprefix/relay.log" && break; sleep 0.1; done
grep -q ready "$out-wineprefix/relay.log" || { echo "the pseudo-terminal relay did not start" >&2; exit 1; }
for t in "${tests[@]}"; do
    step "Windows $t (wine)"
    (cd "$out-win64/bin" && SLCAN_TEST_PORT=COM31 SLCAN_TEST_PEER=COM32 timeout 600 "$wine" "./$t.exe" --gtest_brief=1)
done
cleanup
trap - EXIT

# ---- host tests under the sanitizers
step "ThreadSanitizer build"
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="-fsanitize=thread" \
      -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread"
for t in "${tests[@]}"; do
    step "ThreadSanitizer $t"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" timeout 900 "$out-tsan/bin/$t" --gtest_brief=1
done

step "AddressSanitizer + UndefinedBehaviorSanitizer build"
san="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
build asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$san" \
      -DCMAKE_EXE_LINKER_FLAGS="$san" -DCMAKE_SHARED_LINKER_FLAGS="$san"
for t in "${tests[@]}"; do
    step "AddressSanitizer + UndefinedBehaviorSanitizer $t"
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
        timeout 900 "$out-asan/bin/$t" --gtest_brief=1
done

# ---- fuzz every parser, coverage-guided by libFuzzer under the sanitizers
# Each target starts from its seeds in tests/fuzz/corpus and writes the inputs
# it finds into a scratch folder in build/, so the checked-in seeds stay as they
# are; a crash, a sanitizer report or a slow input (-timeout) fails the run and
# leaves the input in build/fuzz-clang/artifacts.
step "fuzz (${fuzz_seconds}s per target, libFuzzer)"
cmake -S tests/fuzz -B build/fuzz-clang -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz-clang -j "$jobs" >/dev/null
mkdir -p build/fuzz-clang/artifacts
for target in slcan_line motorbus_frame tactile_line; do
    step "fuzz $target"
    found=build/fuzz-clang/found-$target
    mkdir -p "$found"
    timeout $((fuzz_seconds + 120)) "build/fuzz-clang/${target}_fuzz" -max_total_time="$fuzz_seconds" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=build/fuzz-clang/artifacts/"$target"- \
        "$found" "tests/fuzz/corpus/$target"
done

step "engine builds and tests passed"
