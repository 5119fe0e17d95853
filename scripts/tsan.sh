#!/usr/bin/env bash
# Builds the ThreadSanitizer preset (only test_tsan and the libraries it links) and runs the
# cross-thread tests under it: callback messages posted from many threads while the main thread
# delivers, and the Java host's answers from Java threads through JNI. Any data race fails.
# The JVM's own libraries are not instrumented; tests/tsan/tsan.supp ignores the calls they
# make, not our code on their threads.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
configure_and_build tsan
# ctest reads the presets from the source folder; the preset names the build folder and the tests.
cd "$ROOT"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$ROOT/tests/tsan/tsan.supp}"
ctest --preset tsan --output-on-failure
