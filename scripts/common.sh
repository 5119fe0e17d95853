# Shared set-up for the project's scripts: Debian packages, configure, build.
# Sourced by demo.sh, test.sh and bench.sh; safe to run again (each step is skipped when done).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PACKAGES=(cmake ninja-build g++ pkg-config curl tmux
          libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsqlite3-dev libcpp-httplib-dev
          libgtest-dev libgmock-dev libbenchmark-dev nginx-light openjdk-17-jdk-headless
          libhowardhinnant-date-dev libzstd-dev libcli11-dev rclone)
EXTRA_PACKAGES=()

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local missing=()
    for package in "${PACKAGES[@]}" "${EXTRA_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

java_home() {
    local javac_path
    javac_path="$(readlink -f "$(command -v javac 2>/dev/null || true)" 2>/dev/null || true)"
    if [ -d /usr/lib/jvm/java-17-openjdk-amd64 ]; then
        echo /usr/lib/jvm/java-17-openjdk-amd64
    elif [ -n "$javac_path" ]; then
        dirname "$(dirname "$javac_path")"
    fi
}

# configure_and_build PRESET [targets...]
configure_and_build() {
    local preset="$1"; shift
    local werror=OFF
    [ "${CI:-}" = "true" ] && werror=ON
    local jobs
    jobs="$(nproc 2>/dev/null || echo 2)"
    TORVA_WERROR="$werror" cmake --preset "$preset" -S "$ROOT" -DJAVA_HOME="$(java_home)" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" "$@"
}

build_dir() {
    case "$1" in
        dev) echo "$ROOT/build" ;;
        release) echo "$ROOT/build-release" ;;
        asan) echo "$ROOT/build-asan" ;;
        clang) echo "$ROOT/build-clang" ;;
    esac
}
