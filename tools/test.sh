#!/usr/bin/env bash
# Builds the daemon and its tests in the ASan+UBSan and TSan builds and runs them: unit tests in
# both, the end-to-end tests once under ASan+UBSan (the TSan build leaves them out), the fuzz
# targets briefly when clang is there, and the browser tests (Chromium) in the normal build, which
# builds only what they need. Exits non-zero on any failure.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
bash tools/install-deps.sh

jobs=$(nproc)
# Tests run two per core: most end-to-end tests spend their time waiting for the daemon's timers
# (the mail task's start wait, DHCP and NTP intervals), not computing.
test_jobs=$((jobs * 2))
run_preset() {
  local preset=$1 labels=$2 target=${3:-all}
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target "$target"
  echo "== $preset tests ($labels)"
  ctest --test-dir "build/$preset" -L "$labels" -j "$test_jobs" --output-on-failure --timeout 300
}

run_preset asan 'unit|e2e'
run_preset tsan 'unit'
if command -v clang++ >/dev/null; then
  run_preset fuzz 'fuzz'
fi
# The normal build last: its summary closes the run.
run_preset default 'browser' browser_tests
