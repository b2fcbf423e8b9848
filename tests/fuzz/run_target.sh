#!/usr/bin/env bash
# Runs one fuzz target: run_target.sh replay|fuzz BINARY NAME SECONDS
#   replay  every kept regression input of the target, once each
#   fuzz    SECONDS of fuzzing from the seeds, the kept regressions and the
#           corpus grown by earlier runs (kept in the build folder, so each
#           run goes on from where the last stopped); a crash, an input that
#           takes longer than VANTORIX_FUZZ_UNIT_TIMEOUT seconds (2) or more
#           than 256 MiB (-rss_limit_mb=256) fails it.
# The source and build folders come from VANTORIX_SOURCE_DIR and
# VANTORIX_FUZZ_DIR (the build's fuzz/ folder). A failing input is written
# to the build's fuzz/artifacts/NAME/.
set -euo pipefail
mode=$1 binary=$2 name=$3 seconds=${4:-10}
source_dir=${VANTORIX_SOURCE_DIR:?}
fuzz_dir=${VANTORIX_FUZZ_DIR:?}
regressions="$source_dir/tests/fixtures/fuzz-regressions/$name"
dict="$source_dir/tests/fuzz/dict/$name.dict"
limits=(-timeout="${VANTORIX_FUZZ_UNIT_TIMEOUT:-2}" -rss_limit_mb=256 -malloc_limit_mb=256)
# The sanitizer's quarantine of freed blocks (256 MiB by default) would count
# against the memory limit as if the parser held it; a small one keeps the
# limit about the parser's own memory. Options from the caller come last, so
# they win.
export ASAN_OPTIONS="detect_leaks=1:quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
# Parsers log through the service's logger: each target gets a platform root
# of its own in the build folder, so nothing reaches the machine's data folder.
export VANTORIX_PLATFORM_ROOT="$fuzz_dir/root/$name"
mkdir -p "$VANTORIX_PLATFORM_ROOT"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

case "$mode" in
  replay)
    shopt -s nullglob
    inputs=("$regressions"/*)
    if [ ${#inputs[@]} -eq 0 ]; then
      echo "$name: no regression inputs"
      exit 0
    fi
    exec "$binary" "${limits[@]}" "${inputs[@]}"
    ;;
  fuzz)
    corpus="$fuzz_dir/corpus/$name"
    artifacts="$fuzz_dir/artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    dirs=("$corpus" "$fuzz_dir/seeds/$name")
    [ -d "$regressions" ] && dirs+=("$regressions")
    dict_arg=()
    [ -f "$dict" ] && dict_arg=(-dict="$dict")
    # The sanitizer records the stack of every allocation with the fast
    # unwinder, which follows frame pointers; the Debian libraries a parser
    # calls (JsonCpp, libarchive) have none, so past the allocator's caller
    # the recorded frames are stale stack words, a new stack each time, and
    # the sanitizer's stack store, never freed, grew by kilobytes per input
    # (over 256 MiB in minutes of a JSON target). Two frames keep it bounded;
    # replaying a failing input reports its whole stacks.
    export ASAN_OPTIONS="malloc_context_size=2:$ASAN_OPTIONS"
    exec "$binary" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "${dict_arg[@]}" "${dirs[@]}"
    ;;
  *)
    echo "usage: run_target.sh replay|fuzz BINARY NAME [SECONDS]" >&2
    exit 2
    ;;
esac
