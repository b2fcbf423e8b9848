#!/usr/bin/env bash
# Fuzzes every parser target (tests/fuzz/) for SECONDS each (default 600),
# VANTORIX_FUZZ_JOBS targets at a time (default 1), with a time-out of 2 s
# per input and at most 256 MiB, and prints for each target the executions
# per second, the corpus size, the peak memory and the failing inputs found.
# A failing input (crash, time-out, memory limit, leak) is kept under
# tests/fixtures/fuzz-regressions/<target>/, from where the parser's unit test
# and the test command's replay run it. Exits 1 when any target failed.
#
#   bench/fuzz/run.sh [SECONDS]
#
# Builds the fuzz preset first (build-fuzz/, or $VANTORIX_FUZZ_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}
jobs=${VANTORIX_FUZZ_JOBS:-1}
dir=${VANTORIX_FUZZ_BUILD_DIR:-build-fuzz}
source_dir=$PWD

[ -f "$dir/build.ninja" ] || cmake --preset fuzz -B "$dir" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" --target fuzz_targets >/dev/null

fuzz_dir=$(cd "$dir" && pwd)/fuzz
logs="$fuzz_dir/logs"
mkdir -p "$logs"

run_one() {
  local binary=$1 name
  name=$(basename "$binary")
  name=${name#fuzz_}
  rm -rf "$fuzz_dir/artifacts/$name"
  VANTORIX_SOURCE_DIR="$source_dir" VANTORIX_FUZZ_DIR="$fuzz_dir" \
    tests/fuzz/run_target.sh fuzz "$binary" "$name" "$seconds" >"$logs/$name.log" 2>&1 || true
}

targets=("$fuzz_dir"/fuzz_*)
running=0
for binary in "${targets[@]}"; do
  [ -x "$binary" ] || continue
  run_one "$binary" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

stat() {  # the value of a -print_final_stats line, "-" when absent
  local value
  value=$(sed -n "s/^stat::$2: *//p" "$1" | tail -1)
  echo "${value:--}"
}

failed=0
printf '%-20s %10s %8s %8s %s\n' target exec/s corpus rss_mb failures
for binary in "${targets[@]}"; do
  [ -x "$binary" ] || continue
  name=$(basename "$binary")
  name=${name#fuzz_}
  log="$logs/$name.log"
  corpus=$(find "$fuzz_dir/corpus/$name" -type f 2>/dev/null | wc -l)
  found=()
  if [ -d "$fuzz_dir/artifacts/$name" ]; then
    while IFS= read -r -d '' file; do found+=("$file"); done \
      < <(find "$fuzz_dir/artifacts/$name" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' \
        -o -name 'leak-*' \) -print0)
  fi
  kept=""
  if [ ${#found[@]} -gt 0 ]; then
    failed=1
    mkdir -p "tests/fixtures/fuzz-regressions/$name"
    for file in "${found[@]}"; do
      cp "$file" "tests/fixtures/fuzz-regressions/$name/"
      kept+=" $(basename "$file")"
    done
  fi
  printf '%-20s %10s %8s %8s %s\n' "$name" "$(stat "$log" average_exec_per_sec)" "$corpus" \
    "$(stat "$log" peak_rss_mb)" "${#found[@]}${kept}"
done
echo "seconds per target: $seconds; logs in $logs"
exit "$failed"
