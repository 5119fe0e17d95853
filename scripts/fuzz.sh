#!/usr/bin/env bash
# Builds the fuzz preset (clang: libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# every fuzz target, one after another, from its committed seeds (fuzz/corpus/<target>/).
#   scripts/fuzz.sh                    about 20 s per target (CI)
#   scripts/fuzz.sh --long             10 minutes per target
#   scripts/fuzz.sh --seconds N        N seconds per target
#   scripts/fuzz.sh [option] TARGET..  only those targets (resource_list, bundle, ...)
# Inputs found on the way are kept in build-fuzz/corpus/<target>/ for the next run (never
# committed). An input that crashes, trips a sanitizer, hangs or runs out of memory is written
# to build-fuzz/artifacts/<target>/ and the script exits non-zero; replay it with
#   build-fuzz/bin/fuzz_<target> build-fuzz/artifacts/<target>/<file>
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds=20
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --long) seconds=600 ;;
        --seconds) seconds="$2"; shift ;;
        -h|--help) sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
        -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
        *) targets+=("$1") ;;
    esac
    shift
done
if [ ${#targets[@]} -eq 0 ]; then
    for source in "$ROOT"/fuzz/fuzz_*.cpp; do
        name="$(basename "$source" .cpp)"
        targets+=("${name#fuzz_}")
    done
fi

EXTRA_PACKAGES=(clang libclang-rt-14-dev)
install_packages
programs=()
for target in "${targets[@]}"; do programs+=("fuzz_$target"); done
configure_and_build fuzz --target "${programs[@]}"

build="$ROOT/build-fuzz"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
summary=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    artifacts="$build/artifacts/$target"
    log="$build/fuzz-$target.log"
    mkdir -p "$corpus" "$artifacts"
    echo "== fuzz_$target: $seconds s"
    set +e
    "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/" "$corpus" "$ROOT/fuzz/corpus/$target" >"$log" 2>&1
    rc=$?
    set -e
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    if [ $rc -eq 0 ]; then
        summary+=("fuzz_$target: ${runs:-?} runs, nothing found")
    else
        status=1
        summary+=("fuzz_$target: FAILED after ${runs:-?} runs (log $log)")
        grep -E "ERROR|SUMMARY|fuzz property broken|Test unit written" "$log" | head -20 || true
    fi
done
echo
printf '%s\n' "${summary[@]}"
exit $status
