#!/usr/bin/env bash
# Builds the optimised preset and runs every benchmark program, printing their figures.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
configure_and_build release
status=0
for bench in "$ROOT"/build-release/bin/bench-*; do
    [ -x "$bench" ] || continue
    echo "== $(basename "$bench")"
    "$bench" "$@" || status=1
done
exit $status
