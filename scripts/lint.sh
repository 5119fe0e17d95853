#!/usr/bin/env bash
# Static checks: the clang-tidy preset builds everything (the tests and benchmarks included) with
# clang and runs clang-tidy on every file it compiles, with the checks .clang-tidy lists; any
# finding fails the build. With CI=true compiler warnings fail it as well.
#   scripts/lint.sh            configure and build build-tidy/
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
case "${1:-}" in
    -h|--help) sed -n '2,5s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    "") ;;
    *) echo "lint.sh: unknown option \"$1\" (see --help)" >&2; exit 2 ;;
esac
EXTRA_PACKAGES=(clang clang-tidy)
install_packages
configure_and_build clang-tidy
