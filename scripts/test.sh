#!/usr/bin/env bash
# Runs every test: the Python suite (pytest, against the installed package) in
# .venv and in every .venv-3.* that scripts/setup.sh made, then the native
# GoogleTest suites through ctest and scripts/test_engine.sh (the native
# engine's cross builds under their emulators, sanitizers and fuzzing).
# Run scripts/setup.sh first.
#
#   scripts/test.sh             everything
#   scripts/test.sh --no-cross  everything but scripts/test_engine.sh
set -euo pipefail
cd "$(dirname "$0")/.."

cross=1
for arg in "$@"; do
    case $arg in
        --no-cross) cross=0 ;;
        *) echo "usage: scripts/test.sh [--no-cross]" >&2; exit 2 ;;
    esac
done

# The native tree first: besides the GoogleTest suites it builds the stand-in
# CAN adapter libraries that the Python suite's CAN box tests load.
printf '\n== building the native suites\n'
cmake -S . -B build/native -G Ninja -DHAND_BUILD_PYTHON=OFF -DHAND_BUILD_TESTS=ON \
      -DHAND_WERROR=ON -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/native
export HAND_ZLG_STANDIN_DIR=$PWD/build/native/zlg_standin

# Each suite's output is also kept under build/test-logs, so that what failed
# can be repeated at the very end, where a CI log's tail shows it.
logs=$PWD/build/test-logs
mkdir -p "$logs"
failed=()
summaries=()
for venv in .venv $(find . -maxdepth 1 -name '.venv-3.*' -type d -printf '%f\n' | sort -V); do
    py=$PWD/$venv/bin/python
    printf '\n== Python suite in %s: %s\n' "$venv" \
        "$("$py" -c 'import platform, sys; print(platform.python_implementation(), platform.python_version(), sys.executable)')"
    # The suite imports the installed package, never the source tree.
    log=$logs/pytest${venv#.venv}.log
    if ! (cd tests && "$py" -m pytest -q -p no:cacheprovider -rfE .) 2>&1 | tee "$log"; then
        failed+=("Python suite in $venv")
        summaries+=("$log")
    fi
done

printf '\n== native suites\n'
log=$logs/ctest.log
if ! ctest --test-dir build/native --output-on-failure --timeout 300 --no-tests=ignore 2>&1 | tee "$log"; then
    failed+=("native suites")
    summaries+=("$log")
fi

if [ "$cross" = 1 ]; then
    scripts/test_engine.sh || failed+=("scripts/test_engine.sh")
fi

if [ ${#failed[@]} -gt 0 ]; then
    for log in "${summaries[@]}"; do
        printf '\n== what failed, from %s\n' "${log#"$PWD"/}" >&2
        # pytest's short summary, or ctest's list of failed tests.
        sed -n -e '/short test summary info/,$p' -e '/tests FAILED:/,$p' "$log" >&2
    done
    printf '\nFAILED: %s\n' "${failed[@]}" >&2
    exit 1
fi
