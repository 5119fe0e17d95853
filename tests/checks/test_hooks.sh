#!/usr/bin/env bash
# Fails when a production header offers a test-only entry point (a name with "ForTests" or
# "for_tests") outside a private or protected section. Tests reach those through the test
# access headers (engine/testing/, game/testing/), which are the only headers left out.
#   tests/checks/test_hooks.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
cd "$root"
mapfile -t headers < <(find engine game sdk host app tools -name '*.h' -not -path '*/testing/*' | sort)

# Tracks the access of the class body each line is in (a stack, for nested classes); a hook
# declared at namespace scope or under "public:" is reported.
found=$(awk '
FNR == 1 { depth = 0; top = 0; pending = "" }
{
    line = $0
    sub(/\/\/.*/, "", line)
    if (line ~ /^[ \t]*(class|struct)[ \t]+[A-Za-z_][A-Za-z_0-9]*[^;(]*$/)
        pending = (line ~ /^[ \t]*class/) ? "private" : "public"
    if (top > 0 && match(line, /^[ \t]*(public|protected|private)[ \t]*:/)) {
        label = substr(line, RSTART, RLENGTH)
        gsub(/[ \t:]/, "", label)
        access[top] = label
    }
    if (line ~ /ForTests|for_tests/ && line !~ /^[ \t]*friend[ \t]/ && (top == 0 || access[top] == "public"))
        printf "%s:%d: %s\n", FILENAME, FNR, $0
    n = length(line)
    for (i = 1; i <= n; i++) {
        c = substr(line, i, 1)
        if (c == "{") {
            depth++
            if (pending != "") { top++; access[top] = pending; opened[top] = depth; pending = "" }
        } else if (c == "}") {
            if (top > 0 && opened[top] == depth) top--
            depth--
        }
    }
}' "${headers[@]}")

if [[ -n "$found" ]]; then
    echo "test-only entry points in the public surface of production headers:"
    echo "$found"
    echo "make them private and befriend the test access struct (engine::TestAccess, SystemTestAccess)"
    exit 1
fi
echo "no test-only entry point in a public section of ${#headers[@]} production headers"
