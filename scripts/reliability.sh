#!/usr/bin/env bash
# The reliability and security suite alone: builds the dev preset (or the one given), runs the
# tests labelled "reliability" (the crash harness, network faults, full and read-only disks,
# hostile input, the secret scan) and prints the figures of the run.
#   scripts/reliability.sh          the debug build
#   scripts/reliability.sh asan     the same under the sanitizers
# The disk tests mount a small tmpfs and read-only bind mounts; without root they are skipped.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
preset="${1:-dev}"
install_packages
configure_and_build "$preset"
cd "$ROOT"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
ctest --preset "$preset" -L reliability -j "$(nproc 2>/dev/null || echo 2)" --output-on-failure || status=$?

logs="$(build_dir "$preset")/reliability-logs"
echo
echo "Logs and events files of every run: $logs"
summary="$logs/CrashConsistency.EveryStartAfterAKillCompletesAndNothingTornIsEverUsed/summary.md"
[ -f "$summary" ] && cat "$summary"
[ -f "$logs/secret-scan.txt" ] && cat "$logs/secret-scan.txt"
exit "$status"
