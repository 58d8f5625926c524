#!/usr/bin/env bash
# Installs what morvell needs, builds it and runs the tile pass.
#
#   scripts/run.sh                                  sample dataset, splits 2
#   scripts/run.sh IN_DIR OUT_DIR SPLITS [NAMES_FILE]
#
# Without arguments it generates a small sample dataset in
# build/sample/dataset and writes the tiles to build/sample/tiles.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/install.sh
if (($# == 0)); then
  sample=build/sample
  rm -rf "$sample"
  /usr/bin/python3 tools/make_sample_dataset.py "$sample/dataset" --count 4
  set -- "$sample/dataset" "$sample/tiles" 2
fi
./build/morvell "$@"
echo "output written to $2" >&2
