#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the demo.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
install_packages
configure_and_build dev
exec "$ROOT/build/bin/engine-demo" "$@"
