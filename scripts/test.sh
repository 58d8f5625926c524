#!/usr/bin/env bash
# Installs what morvell needs, builds it, and runs every test: the C++ tests
# through CTest and the Python tests through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/install.sh
(cd build && ctest --output-on-failure -j"$(nproc)")
MORVELL_BUILD_DIR="$PWD/build" /usr/bin/python3 -m pytest -q tests
