#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a
# fixed time, all at once, on a seed corpus the project generates.
#
#   scripts/fuzz.sh [SECONDS]        default 600 per target
#
# Logs and findings go to build-fuzz/runs/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
targets=(clip document numbers recipe setup stream formats lossless
         oriented yolo manifest convex geojson)
bash scripts/setup.sh
if ! command -v clang++ >/dev/null || \
   ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q 'install ok installed'; then
  sudo_cmd=(); [[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q clang libclang-rt-14-dev </dev/null
fi
CXX=clang++ CC=clang cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMORVELL_FUZZ=ON -DMORVELL_BUILD_TESTS=OFF -DMORVELL_BUILD_BENCH=OFF \
  -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
/usr/bin/python3 fuzz/make_seeds.py build-fuzz/seeds
status=0
pids=()
for target in "${targets[@]}"; do
  run=build-fuzz/runs/$target
  mkdir -p "$run/corpus"
  (cd "$run" && "../../fuzz_$target" -max_total_time="$seconds" -print_final_stats=1 \
     corpus "../../seeds/$target" >log.txt 2>&1) &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for target in "${targets[@]}"; do
  run=build-fuzz/runs/$target
  execs=$(grep -m1 'stat::number_of_executed_units' "$run/log.txt" | awk '{print $2}')
  crashes=$(ls "$run" | grep -c -E '^(crash|leak|timeout|oom)-' || true)
  echo "fuzz_$target: ${execs:-?} executions in ${seconds}s, $crashes findings"
done
exit $status
