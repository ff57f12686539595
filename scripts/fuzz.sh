#!/usr/bin/env bash
# scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# A longer libFuzzer run of one fuzz target (fuzz_spliturl, fuzz_formbody, fuzz_fileversion,
# fuzz_wave, fuzz_strtoint, fuzz_valuetotext) in build-fuzz (clang, ASan + UBSan). The inputs it
# finds are kept in build-fuzz/tests/fuzz/runs/TARGET/long for the next run; a failing input
# lands in build-fuzz/tests/fuzz/runs/TARGET/failures. Copy a failing input into
# tests/fuzz/corpus/TARGET/ once it is fixed, so every build replays it.
source "$(dirname "$0")/common.sh"
if [ $# -lt 2 ]; then
    echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
    exit 2
fi
TARGET="$1" SECONDS_TO_RUN="$2"
shift 2
ensure_packages
configure_build build-fuzz "${FUZZ_BUILD_OPTIONS[@]}" -- "$TARGET"
BUILD="$ROOT/build-fuzz"
WORK="$BUILD/tests/fuzz/runs/$TARGET"
mkdir -p "$WORK/long" "$WORK/failures"
mapfile -t OPTIONS <"$BUILD/tests/fuzz/$TARGET.options"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0}"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$BUILD/xdg-runtime" XDG_CONFIG_HOME="$BUILD/xdg-config"
cd "$WORK"
exec "$BUILD/tests/fuzz/$TARGET" "${OPTIONS[@]}" -max_total_time="$SECONDS_TO_RUN" \
    -artifact_prefix="$WORK/failures/" -print_final_stats=1 "$@" "$WORK/long" "$ROOT/tests/fuzz/corpus/$TARGET"
