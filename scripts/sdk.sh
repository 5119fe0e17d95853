#!/usr/bin/env bash
# The installed SDK as a game team uses it: installs the dev build into a prefix (build-sdk/prefix),
# builds the sample game out of tree against it (build-sdk/sample: configure, build, publish), then
# runs the demo with the installed programs (a cold start that updates, and a start with nothing
# to update).
#   scripts/sdk.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
case "${1:-}" in
    -h|--help) sed -n '2,6s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    "") ;;
    *) echo "sdk.sh: unknown option \"$1\" (see --help)" >&2; exit 2 ;;
esac
install_packages
configure_and_build dev
prefix="$ROOT/build-sdk/prefix"
sample="$ROOT/build-sdk/sample"
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
rm -rf "$prefix"
echo "== Installing the SDK into $prefix"
cmake --install "$(build_dir dev)" --prefix "$prefix" >/dev/null
echo "== Building the sample game against it in $sample"
cmake -S "$ROOT/examples" -B "$sample" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$prefix" \
      -DTORVA_WARNINGS_AS_ERRORS="$werror" >/dev/null
cmake --build "$sample" -j "$(nproc 2>/dev/null || echo 2)"
echo "== The sample game with the installed programs"
bash "$ROOT/scripts/demo.sh" --build-dir "$sample" --prefix "$prefix"
