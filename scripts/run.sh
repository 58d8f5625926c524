#!/usr/bin/env bash
# Installs what morvell needs, builds and installs it (scripts/install.sh:
# `morvell` in /usr/local/bin, the module for /usr/bin/python3) and runs
# the tile pass.
#
#   scripts/run.sh                                  sample dataset, splits 2
#   scripts/run.sh [--jobs N] IN_DIR OUT_DIR SPLITS [NAMES_FILE]
#
# Without arguments it generates a small sample dataset in
# build/sample/dataset and writes the tiles to build/sample/tiles. Paths
# given are taken relative to the directory it is called from.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
bash "$repo/scripts/setup.sh"
bash "$repo/scripts/build.sh"
bash "$repo/scripts/install.sh"
if (($# == 0)); then
  sample=$repo/build/sample
  rm -rf "$sample"
  /usr/bin/python3 "$repo/tools/make_sample_dataset.py" "$sample/dataset" --count 4
  "$repo/build/morvell" "$sample/dataset" "$sample/tiles" 2
  echo "tiles written to $sample/tiles" >&2
else
  "$repo/build/morvell" "$@"
fi
