#!/usr/bin/env bash
# Fails when an object of the list library holds fewer prefetch instructions than its source
# asks for: the readers ask for the index slot of each entry they will insert (one request in
# each of the two readers), the comparison for the lines and table entries its two loops will
# read (two requests in the loop over the list, eight in the loop over the record). A compiler
# may drop such a request without a word (a function whose only effect is a prefetch counts as
# pure, and a call of it whose result is unused is removed), and only the timing of long lists
# would show it. Skipped (77) without objdump.
#   tests/checks/prefetches.sh OBJECT...   (the list library's objects)
set -euo pipefail
command -v objdump > /dev/null || { echo "objdump not found"; exit 77; }
declare -A least=([ResourceList.cpp.o]=2 [ListComparison.cpp.o]=10)
checked=0
status=0
for object in "$@"; do
    name="$(basename "$object")"
    [ -n "${least[$name]:-}" ] || continue
    checked=$((checked + 1))
    found=$(objdump -d "$object" | grep -Ec $'\t(prefetch[a-z0-9]*|prfm) ' || true)
    if [ "$found" -lt "${least[$name]}" ]; then
        echo "$object: $found prefetch instructions, fewer than the ${least[$name]} its source asks for"
        status=1
    fi
done
if [ "$checked" -ne "${#least[@]}" ]; then
    echo "expected the objects ${!least[*]}, found $checked of them"
    exit 1
fi
exit "$status"
