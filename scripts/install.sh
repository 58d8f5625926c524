#!/usr/bin/env bash
# Installs the built extension module into Debian's python3 site directory,
# so that `python3 -c "import morvell"` works.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${MORVELL_BUILD_DIR:-build}
site=$(/usr/bin/python3 -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
sudo_cmd=()
if [[ $(id -u) -ne 0 && ! -w "$site" ]]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" mkdir -p "$site"
"${sudo_cmd[@]}" install -m 0644 "$build_dir"/python/morvell*.so "$site"/
