#!/usr/bin/env bash
# Runs every test: pytest against the installed package in .venv, then the
# native GoogleTest suites through ctest. Run scripts/setup.sh first.
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python

# The suite imports the installed package, never the source tree.
(cd tests && ../$py -m pytest -q -p no:cacheprovider .)

cmake -S . -B build/native -G Ninja -DHAND_BUILD_PYTHON=OFF -DHAND_BUILD_TESTS=ON \
      -DHAND_WERROR=ON -DPython_EXECUTABLE="$PWD/$py" >/dev/null
cmake --build build/native
ctest --test-dir build/native --output-on-failure --timeout 300 --no-tests=ignore
scripts/test_engine.sh
