#!/usr/bin/env bash
# Installs the Debian packages that morvell needs to build, test and run.
# Idempotent: packages already installed are skipped, and `apt-get update`
# runs at most once per call, only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libopencv-dev libpugixml-dev libexpat1-dev libgtest-dev libturbojpeg0-dev libjpeg62-turbo-dev
  libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev
  libgdal-dev gdal-bin
  python3-dev python3-numpy python3-opencv python3-pytest
  python3-torch python3-torchvision python3-shapely
  strace
  help2man dpkg-dev file
  slurm-wlm munge
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q </dev/null
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
