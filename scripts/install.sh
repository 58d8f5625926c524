#!/usr/bin/env bash
# Installs the build (cmake --install): the morvell program, the module for
# Debian's /usr/bin/python3, the core library with its headers, CMake
# package config, morvell.pc and the man page, under the configured prefix
# (/usr/local unless the build was configured otherwise). Through sudo
# when the prefix is not writable.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${MORVELL_BUILD_DIR:-build}
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build_dir/CMakeCache.txt")
sudo_cmd=()
if [[ $(id -u) -ne 0 && ! -w "$prefix" ]]; then sudo_cmd=(sudo); fi
"${sudo_cmd[@]}" cmake --install "$build_dir" >/dev/null
