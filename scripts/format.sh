#!/usr/bin/env bash
# The code layout (.clang-format) of the C++ sources git tracks.
#   scripts/format.sh --check [FILE..]   lists the files clang-format would change; fails if any
#   scripts/format.sh [FILE..]           rewrites them in place
# Without files: every tracked .h and .cpp file.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
check=false
files=()
while [ $# -gt 0 ]; do
    case "$1" in
        --check) check=true ;;
        -h|--help) sed -n '2,5s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
        -*) echo "format.sh: unknown option \"$1\" (see --help)" >&2; exit 2 ;;
        *) files+=("$1") ;;
    esac
    shift
done
EXTRA_PACKAGES=(clang-format)
install_packages
cd "$ROOT"
if [ ${#files[@]} -eq 0 ]; then
    mapfile -t files < <(git ls-files '*.h' '*.cpp')
fi
if ! $check; then
    clang-format -i "${files[@]}"
    exit 0
fi
changed=()
for file in "${files[@]}"; do
    clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || changed+=("$file")
done
if [ ${#changed[@]} -gt 0 ]; then
    printf 'format.sh: not in the .clang-format layout: %s\n' "${changed[@]}" >&2
    echo "format.sh: ${#changed[@]} of ${#files[@]} files differ (scripts/format.sh FILE.. rewrites them)" >&2
    exit 1
fi
echo "format.sh: ${#files[@]} files in the .clang-format layout"
