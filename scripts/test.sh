#!/usr/bin/env bash
# Runs every test: installs what is missing, configures, builds, runs ctest.
#   scripts/test.sh            the debug build
#   scripts/test.sh asan       the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
#   scripts/test.sh clang      the same suite built with clang
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
preset="${1:-dev}"
[ "$preset" = clang ] && EXTRA_PACKAGES=(clang)
install_packages
configure_and_build "$preset"
# ctest reads the presets from the source folder; the preset names the build folder.
cd "$ROOT"
# Leak checks are off: a task still waiting when a program ends keeps its frame by design.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --preset "$preset" -j "$(nproc 2>/dev/null || echo 2)" --output-on-failure
