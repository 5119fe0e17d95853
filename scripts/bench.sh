#!/usr/bin/env bash
# Builds the optimised preset and runs every benchmark program, printing their figures, then a
# summary of every goal line (PASS or SHORT) they printed. Exits non-zero when a benchmark could
# not measure; a goal that is short is reported, not an error.
#   scripts/bench.sh                 every benchmark
#   scripts/bench.sh md5 hot-load    those whose name contains one of the words
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
configure_and_build release
# The build's writes are still going to disk: the first benchmark would pay for them.
sync
sleep 3
status=0
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT
for bench in "$ROOT"/build-release/bin/bench-*; do
    [ -x "$bench" ] || continue
    name="$(basename "$bench")"
    if [ $# -gt 0 ]; then
        wanted=0
        for word in "$@"; do [[ "$name" == *"$word"* ]] && wanted=1; done
        [ $wanted -eq 1 ] || continue
    fi
    echo "== $name"
    "$bench" | tee -a "$summary" || { echo "$name: FAILED"; echo "FAILED $name" >>"$summary"; status=1; }
done
echo
echo "== summary"
grep -E '^(PASS|SHORT|FAILED) ' "$summary" || echo "(no goal lines)"
exit $status
