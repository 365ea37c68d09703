#!/usr/bin/env bash
# Installs every package the build, the tests and the local run need, fetches the documentation viewer's
# files, builds the portal (web/) into assets/public/dist, then builds the server.
#   scripts/setup.sh [release|test]   (default: release)
set -euo pipefail
. "$(dirname "$0")/lib.sh"

packages=("${KELT_PACKAGES[@]}")
# The suite's cluster test starts scripts/cluster.sh.
[ "${1:-release}" = test ] && packages+=("${KELT_CLUSTER_PACKAGES[@]}")
install_packages "${packages[@]}"
fetch_swagger_ui
build_portal
case "${1:-release}" in
    release) build_tree "$KELT_ROOT/build/release" Release -DKELT_TESTS=OFF ;;
    test) build_tree "$KELT_ROOT/build/test" Debug -DKELT_SANITIZE=ON -DKELT_TESTS=ON ;;
    *) echo "usage: $0 [release|test]" >&2; exit 2 ;;
esac
