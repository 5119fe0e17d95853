#!/usr/bin/env bash
# The main job: installs what is missing, builds, and shows a cold start of the sample game end
# to end. The app ships version 1 of the game; a local resource server (nginx) offers version 2
# and a local game server (the development server) points the app at it. The first start, with
# a fresh data folder, downloads the changed game module and runs version 2; the second start
# finds nothing to update and runs version 2 from the downloaded copy. A third start meets a new
# publication that adds two dozen files, fetched several at once (the sample deployment's
# parallel_downloads), and the script shows how they overlapped. The resource lists are
# signed: the settings hold the list-signing public key, and the client takes a list only with
# its signed metadata (Version.txt.sig). That metadata is valid for 7 days from the build; an
# older build tree has its lists signed anew first (examples/publish/refresh_lists.cmake). The
# changed game bundle comes as a delta patch against the packaged copy (Version.txt.patches),
# and the demo shows the bytes it saved.
#   scripts/demo.sh                  set-up, build (dev preset), run the demo
#   scripts/demo.sh --build-dir DIR  run it with what DIR has built (no set-up, no build)
#   ... --prefix DIR                 with the programs of an installed SDK (DIR/bin), the sample
#                                    published by the --build-dir build (scripts/sdk.sh)
# Everything listens on 127.0.0.1 only and is stopped when the script ends; the data folder and
# the settings live in a temporary folder that is removed afterwards.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

build=""
prefix=""
while [ $# -gt 0 ]; do
    case "$1" in
        --prefix)
            [ $# -ge 2 ] || { echo "demo.sh: --prefix needs a folder" >&2; exit 2; }
            prefix="$(cd "$2" && pwd)"
            shift 2 ;;
        --build-dir)
            [ $# -ge 2 ] || { echo "demo.sh: --build-dir needs a folder" >&2; exit 2; }
            build="$(cd "$2" && pwd)"
            shift 2 ;;
        -h|--help)
            sed -n '2,15s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
            exit 0 ;;
        *)
            echo "demo.sh: unknown option \"$1\" (see --help)" >&2
            exit 2 ;;
    esac
done

if [ -n "$prefix" ] && [ -z "$build" ]; then
    echo "demo.sh: --prefix needs --build-dir (the build that published the sample)" >&2
    exit 2
fi
if [ -z "$build" ]; then
    install_packages
    echo "== Building (dev preset)"
    configure_and_build dev
    build="$(build_dir dev)"
fi

examples="$build/examples"
programs="${prefix:-$build}/bin"
runner="$programs/game-runner"
dev_server="$programs/dev-server"
publish="$programs/publish"
for needed in "$runner" "$dev_server" "$publish"; do
    [ -x "$needed" ] || { echo "demo.sh: $needed is missing; build the project first" >&2; exit 1; }
done
for needed in packaged/VersionFile/Version.txt server/Version.txt server_async/Version_async.txt \
              server/Version.txt.sig server_async/Version_async.txt.sig keys/list-signing.pem \
              deploy/settings.template.json deploy/host-profiles/agree-and-enter.json; do
    [ -f "$examples/$needed" ] || { echo "demo.sh: $examples/$needed is missing; build the project first" >&2; exit 1; }
done

# Lists whose signed metadata runs out within two days are signed anew, as a build does.
cmake -DPUBLISH="$publish" -DEXAMPLES="$examples" -P "$ROOT/examples/publish/refresh_lists.cmake" ||
    { echo "demo.sh: the sample's lists could not be signed anew" >&2; exit 1; }

nginx=""
for candidate in "$(command -v nginx 2>/dev/null || true)" /usr/sbin/nginx /usr/local/sbin/nginx /sbin/nginx; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then nginx="$candidate"; break; fi
done
if [ -z "$nginx" ]; then
    echo "demo.sh: nginx is not installed (the nginx-light package provides it)" >&2
    exit 77
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/torva-demo-XXXXXX")"
chmod 700 "$work"
# The resource server's folder, a copy that the third start's publication goes into.
mkdir -p "$work/www"
cp -r "$examples/server" "$work/www/server"
nginx_pid=""
dev_server_pid=""
stop_servers() {
    local pid
    for pid in "$dev_server_pid" "$nginx_pid"; do
        [ -n "$pid" ] || continue
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    dev_server_pid=""
    nginx_pid=""
}
cleanup() {
    stop_servers
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
    echo >&2
    echo "demo.sh: FAILED: $*" >&2
    exit 1
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

pick_port() {
    local port
    for _ in $(seq 1 50); do
        port=$((20000 + RANDOM % 40000))
        port_in_use "$port" || { echo "$port"; return 0; }
    done
    return 1
}

# Waits for a started server to accept connections (up to 60 s: only a hang takes that long,
# but a busy machine may take seconds); false when it exited first.
wait_for_port() {
    local pid="$1" port="$2"
    for _ in $(seq 1 3000); do
        kill -0 "$pid" 2>/dev/null || return 1
        port_in_use "$port" && return 0
        sleep 0.02
    done
    return 1
}

# The resource server: nginx with a private configuration, serving the published server folder
# and the on-demand folder, nothing else.
start_nginx() {
    local dir="$work/nginx" port
    mkdir -p "$dir/tmp"
    for _ in 1 2 3 4 5; do
        port="$(pick_port)" || return 1
        {
            # A root master's workers would otherwise run as a user that may not read the build tree.
            [ "$(id -u)" -eq 0 ] && echo "user root root;"
            cat <<EOF
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 64; }
http {
  types { text/plain txt; application/octet-stream bytes; }
  default_type application/octet-stream;
  log_format demo '\$status \$request_method \$uri \$body_bytes_sent \$connection \$msec \$request_time \$args';
  access_log $dir/access.log demo;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    location /server/ { alias $work/www/server/; }
    # The third start's new files come at the pace of a slow mobile link.
    location /server/appres/news/ { alias $work/www/server/appres/news/; limit_rate 256k; }
    location /server_async/ { alias $examples/server_async/; }
    location / { return 404; }
  }
}
EOF
        } > "$dir/nginx.conf"
        : > "$dir/access.log"
        "$nginx" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" &
        nginx_pid=$!
        if wait_for_port "$nginx_pid" "$port"; then
            nginx_port="$port"
            return 0
        fi
        kill "$nginx_pid" 2>/dev/null || true
        wait "$nginx_pid" 2>/dev/null || true
        nginx_pid=""
    done
    echo "demo.sh: nginx did not start: $(tail -n 3 "$dir/error.log" 2>/dev/null)" >&2
    return 1
}

# The game server: the development server's version-check route, announcing nginx's folder.
start_dev_server() {
    local port
    for _ in 1 2 3 4 5; do
        port="$(pick_port)" || return 1
        sed "s#__GAME_SERVER__#http://127.0.0.1:$port#g" "$examples/deploy/settings.template.json" > "$work/settings.json"
        "$dev_server" --port "$port" --settings "$work/settings.json" \
            --resource-url "http://127.0.0.1:$nginx_port/server/" >"$work/dev-server.out" 2>"$work/dev-server.log" &
        dev_server_pid=$!
        if wait_for_port "$dev_server_pid" "$port"; then
            dev_server_port="$port"
            return 0
        fi
        kill "$dev_server_pid" 2>/dev/null || true
        wait "$dev_server_pid" 2>/dev/null || true
        dev_server_pid=""
    done
    echo "demo.sh: the development server did not start: $(tail -n 3 "$work/dev-server.log" 2>/dev/null)" >&2
    return 1
}

# The paths nginx served below a folder since the given access-log line, one per line; with
# "bytes" as third argument each followed by the bytes of its body.
served_since() {
    local from="$1" folder="$2" bytes="${3:-}"
    tail -n +"$((from + 1))" "$work/nginx/access.log" |
        awk -v prefix="/$folder/" -v bytes="$bytes" '$1 == 200 && $2 == "GET" && index($3, prefix) == 1 {
            path = substr($3, length(prefix) + 1); if (bytes == "bytes") print path, $4; else print path }'
}
# The listed files among served paths: not the lists, their metadata, the index or patches.
listed_files() { grep -vx 'Version.txt\(.sig\|.patches\)\{0,1\}' | grep -v '^patches/' || true; }

# The game's last line: its on-demand piece came (or did not).
on_demand_done='"text":"sample game: (on-demand note: |no on-demand note|the on-demand object .* is not available)'

# One start of the game, as a user would start it. It is stopped once the game has fetched its
# on-demand piece, after a pause on a terminal for the screen to be read; its own limits only
# end a run that hangs. Without a terminal its output is shown when it ends.
run_game() {
    local name="$1"
    local events="$work/$name.events"
    local args=(--settings "$work/settings.json"
                --host-profile "$examples/deploy/host-profiles/agree-and-enter.json"
                --data-dir "$work/data" --events "$events"
                --exit-after-entry 60 --timeout 60)
    : > "$events"
    if [ -t 1 ]; then
        "$runner" "${args[@]}" <&0 &
    else
        "$runner" "${args[@]}" --headless >"$work/$name.out" 2>&1 &
    fi
    local pid=$!
    while kill -0 "$pid" 2>/dev/null && ! grep -qE "$on_demand_done" "$events"; do sleep 0.05; done
    if kill -0 "$pid" 2>/dev/null; then
        [ -t 1 ] && sleep 3
        kill -TERM "$pid" 2>/dev/null || true
    fi
    local status=0
    wait "$pid" || status=$?
    [ -t 1 ] || sed 's/^/    | /' "$work/$name.out"
    return "$status"
}

logged() { grep -qF "\"text\":\"$2\"" "$work/$1.events"; }

list_version() { sed -n 's/^version,\(.*\)$/\1/p' "$1" | tail -n 1 | tr -d '\r'; }

packaged_version="$(list_version "$examples/packaged/VersionFile/Version.txt")"
server_version="$(list_version "$examples/server/Version.txt")"
expires_at() { date -u -d "@$(sed -n 's/^expires \([0-9]*\)$/\1/p' "$1")" '+%Y-%m-%d %H:%M UTC'; }

start_nginx || fail "the resource server could not be started"
start_dev_server || fail "the game server could not be started"

echo
echo "== Sample game demo"
echo "   packaged (in the app):  game version 1, resource list $packaged_version   $examples/packaged"
echo "   resource server:        game version 2, resource list $server_version   http://127.0.0.1:$nginx_port/server/ (nginx)"
echo "   on-demand folder:       http://127.0.0.1:$nginx_port/server_async/ (nginx)"
echo "   list signing:           on; Version.txt.sig valid until $(expires_at "$examples/server/Version.txt.sig"),"
echo "                           Version_async.txt.sig until $(expires_at "$examples/server_async/Version_async.txt.sig")"
echo "   game server:            http://127.0.0.1:$dev_server_port/tv3update (development server)"
echo "   data folder:            $work/data (fresh)"
parallel="$(sed -n 's/^ *"parallel_downloads": *\([0-9]*\).*$/\1/p' "$work/settings.json")"
cache_safe="$(sed -n 's/^ *"cache_safe_addresses": *\([a-z]*\).*$/\1/p' "$work/settings.json")"
echo "   downloads:              parallel_downloads ${parallel:-1}, cache_safe_addresses ${cache_safe:-false} (the sample deployment)"

echo
echo "== First start: a fresh install with version 1 packaged"
log_mark=$(wc -l < "$work/nginx/access.log")
status=0
run_game first || status=$?
[ "$status" -eq 0 ] || fail "the first start ended with status $status (no hand-over to the game)"
downloaded="$(served_since "$log_mark" server | listed_files)"
patches="$(served_since "$log_mark" server bytes | grep '^patches/' || true)"
on_demand="$(served_since "$log_mark" server_async | grep -vx 'Version_async.txt\(.sig\)\{0,1\}' || true)"
served_since "$log_mark" server | grep -qx 'Version.txt.sig' || fail "the first start did not fetch the list's signed metadata"
served_since "$log_mark" server_async | grep -qx 'Version_async.txt.sig' ||
    fail "the first start did not fetch the on-demand list's signed metadata"
logged first "sample game version 2 running" || fail "the first start did not run version 2 of the game"
! grep -qF 'refused (' "$work/first.events" || fail "the first start refused a list or a file: $(grep -oF 'refused (' "$work/first.events" | head -n 1)"
[ -n "$downloaded$patches" ] || fail "the first start downloaded nothing from the resource server"
[ -n "$patches" ] || fail "the first start took no delta patch (Version.txt.patches)"
grep -qF '"text":"Update: patched ' "$work/first.events" || fail "the client did not report a patched file"
grep -qx "version,$server_version" "$work/data/version.txt" || fail "the local download record is not at $server_version"
echo
echo "   downloaded from the resource server:"
whole_total=0
fetched_total=0
while IFS= read -r path; do
    [ -n "$path" ] || continue
    size="$(stat -c %s "$work/data/$path")"
    whole_total=$((whole_total + size))
    fetched_total=$((fetched_total + size))
    echo "     $path ($size bytes, whole, stored in the data folder)"
done <<< "$downloaded"
while read -r patch bytes; do
    [ -n "$patch" ] || continue
    path="${patch#patches/}"
    path="${path%/*}"
    size="$(stat -c %s "$work/data/$path")"
    whole_total=$((whole_total + size))
    fetched_total=$((fetched_total + bytes))
    echo "     $path ($size bytes, stored in the data folder): came as a delta patch of $bytes bytes"
done <<< "$patches"
index_bytes="$(served_since "$log_mark" server bytes | awk '$1 == "Version.txt.patches" { print $2 }' | head -n 1)"
fetched_total=$((fetched_total + ${index_bytes:-0}))
echo "   bytes for the changed files: $fetched_total with patches (the ${index_bytes:-0}-byte patch index included),"
echo "                                $whole_total without: $((whole_total - fetched_total)) bytes saved"
if [ -n "$on_demand" ]; then
    echo "   fetched on demand by the game:"
    while IFS= read -r path; do [ -n "$path" ] && echo "     $path"; done <<< "$on_demand"
fi
echo "   resource lists: taken with their signed metadata (Version.txt.sig, Version_async.txt.sig)"
if [ "$cache_safe" = true ]; then
    # The addresses as asked for: the lists and the patch index each with a value of its own (a
    # patch is named by its base and result MD5s and needs none).
    asked="$(tail -n +"$((log_mark + 1))" "$work/nginx/access.log" |
        awk '$1 == 200 && $2 == "GET" && index($3, "/server/Version.txt") == 1 { print $3 ($8 == "-" ? "" : "?" $8) }')"
    list_asked="$(printf '%s\n' "$asked" | grep '^/server/Version.txt?' | head -n 1)"
    [[ "$list_asked" == *"?t="* ]] || fail "cache-safe addresses are on, yet the list was asked for without a fresh value"
    echo "   cache-safe addresses (what nginx was asked for):"
    printf '%s\n' "$asked" | sed 's/^/     /'
fi
echo "   local download record: version $server_version"
echo "   -> version 2 downloaded and running"

echo
echo "== Second start: the same install again"
log_mark=$(wc -l < "$work/nginx/access.log")
status=0
run_game second || status=$?
[ "$status" -eq 0 ] || fail "the second start ended with status $status (no hand-over to the game)"
downloaded_again="$(served_since "$log_mark" server | grep -vx 'Version.txt\(.sig\)\{0,1\}' || true)"
on_demand_again="$(served_since "$log_mark" server_async | grep -vx 'Version_async.txt\(.sig\)\{0,1\}' || true)"
logged second "sample game version 2 running" || fail "the second start did not run version 2 of the game"
[ -z "$downloaded_again" ] || fail "the second start downloaded again: $downloaded_again"
[ -z "$on_demand_again" ] || fail "the second start fetched on-demand files again: $on_demand_again"
echo
echo "   downloaded: nothing (the resource server's list matches the local download record)"
echo "   -> nothing to update; version 2 runs from the downloaded copy"

echo
echo "== Third start: a new publication adds files"
news_count=24
next_version="${server_version%.*}.$(( ${server_version##*.} + 1 ))"
stage="$work/stage3"
cp -r "$examples/bundles/server" "$stage"
mkdir -p "$stage/appres/news"
for i in $(seq -w 1 "$news_count"); do head -c 65536 /dev/urandom > "$stage/appres/news/item$i.bin"; done
# New files first, the signed list last; the old patch index is not this publication's.
rm -f "$work/www/server/Version.txt.patches"
"$publish" lists --resources "$stage" --version "$next_version" --server-out "$work/www/server" \
    --list-key "$examples/keys/list-signing.pem" > "$work/publish3.log" 2>&1 ||
    fail "the third publication could not be written: $(tail -n 3 "$work/publish3.log")"
echo "   published: resource list $next_version with $news_count new files of 64 KiB (signed); nginx sends them"
echo "   at 256 KiB/s each, as a slow mobile link would; the settings say parallel_downloads ${parallel:-1}"
log_mark=$(wc -l < "$work/nginx/access.log")
status=0
run_game third || status=$?
[ "$status" -eq 0 ] || fail "the third start ended with status $status (no hand-over to the game)"
logged third "sample game version 2 running" || fail "the third start did not run the game"
grep -qx "version,$next_version" "$work/data/version.txt" || fail "the local download record is not at $next_version"
news="$(served_since "$log_mark" server | grep '^appres/news/' || true)"
[ "$(printf '%s\n' "$news" | grep -c .)" -eq "$news_count" ] || fail "the third start did not download the $news_count new files once each"
# Each answer's start and end from nginx's log ($msec is its end, $request_time its length):
# the most that were in flight at once, the connections, the time taken and the sum of the times.
overlap="$(tail -n +"$((log_mark + 1))" "$work/nginx/access.log" |
    awk '$1 == 200 && index($3, "/server/appres/news/") == 1 {
             n++; end[n] = $6; start[n] = $6 - $7; total += $7; connections[$5] = 1
             if (n == 1 || start[n] < first) first = start[n]
             if (n == 1 || end[n] > last) last = end[n]
         }
         END {
             most = 0
             for (i = 1; i <= n; i++) { at = 0; for (j = 1; j <= n; j++) if (start[j] <= start[i] && end[j] > start[i]) at++; if (at > most) most = at }
             c = 0; for (k in connections) c++
             printf "%d %d %.1f %.1f", most, c, last - first, total
         }')"
read -r most connections took one_by_one <<< "$overlap"
news_asked="$(tail -n +"$((log_mark + 1))" "$work/nginx/access.log" |
    awk '$1 == 200 && index($3, "/server/appres/news/") == 1 { print $3 ($8 == "-" ? "" : "?" $8) }' | head -n 1)"
if [ "$cache_safe" = true ]; then
    [[ "$news_asked" == *"?md5="* ]] || fail "cache-safe addresses are on, yet a file was asked for without its MD5: $news_asked"
fi
echo
echo "   downloaded in parallel from the resource server:"
printf '%s\n' "$news" | head -n 3 | sed 's/^/     /'
echo "     ... ($news_count files, each stored in the data folder)"
echo "   $news_count files in $took s, up to $most at once over $connections kept-alive connection(s) (HTTP/1.1);"
echo "   their answers took $one_by_one s together, what one after another would have waited"
[ "$cache_safe" = true ] && echo "   each asked for by its listed MD5 (cache-safe addresses): $news_asked"
echo "   local download record: version $next_version"
echo "   -> the new files downloaded in parallel"

stop_servers
echo
echo "Demo finished: version 1 packaged, version 2 downloaded as a delta patch and running, second start with nothing to update, third start fetching a publication's new files in parallel."
echo "Servers stopped. See examples/README.md for the published folders and README.md (Deployment) for serving them."
