#!/usr/bin/env bash
# Installs what morvell needs, builds and installs it (scripts/install.sh),
# and runs every test: the C++ tests through CTest and the Python tests
# through pytest.
#
#   scripts/test.sh              the release build in build/
#   scripts/test.sh --sanitize   an ASan+UBSan build in build-asan/, every
#                                test under the sanitizers; any report fails
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

if [[ ${1:-} != --sanitize ]]; then
  bash scripts/build.sh
  bash scripts/install.sh
  (cd build && ctest --output-on-failure -j"$(nproc)")
  MORVELL_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q tests
  exit 0
fi

build=$PWD/build-asan
MORVELL_BUILD_DIR=$build MORVELL_BUILD_TYPE=RelWithDebInfo bash scripts/build.sh \
  -DMORVELL_SANITIZE=ON -DMORVELL_BUILD_BENCH=OFF
logs=$build/sanitizer-logs
rm -rf "$logs" && mkdir -p "$logs"
# Reports go to files, so that a report in a child process (the program
# under test) fails the run even where the test expected a failure.
export ASAN_OPTIONS="log_path=$logs/asan:exitcode=86:detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="log_path=$logs/ubsan:halt_on_error=1:print_stacktrace=1:exitcode=86"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizers/lsan.supp:print_suppressions=0"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")
# The extension module is loaded by Debian's python3, which is built
# without the sanitizers: their runtimes are preloaded.
LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  MORVELL_BUILD_DIR=$build /usr/bin/python3 -m pytest -q tests
if grep -l -E "ERROR: |runtime error:" "$logs"/* 2>/dev/null; then
  echo "sanitizer reports:" >&2
  grep -l -E "ERROR: |runtime error:" "$logs"/* | xargs cat >&2
  exit 1
fi
echo "no sanitizer reports"
