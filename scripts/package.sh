#!/usr/bin/env bash
# Builds the Debian package of the server (Release, installed under /usr) into build/package/.
#   scripts/package.sh            version from KELT_VERSION, else from the checkout's tag on HEAD
set -euo pipefail
. "$(dirname "$0")/lib.sh"

install_packages "${KELT_PACKAGES[@]}"
fetch_swagger_ui
build_portal
cd "$KELT_ROOT"
version=${KELT_VERSION:-$(git describe --tags --exact-match 2>/dev/null || true)}
commit=$(git rev-parse --short HEAD 2>/dev/null || true)
build_tree "$KELT_ROOT/build/package" Release -DKELT_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DKELT_VERSION="$version" -DKELT_COMMIT="$commit" -DKELT_BUILD_DATE="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
(cd "$KELT_ROOT/build/package" && cpack -G DEB -B "$KELT_ROOT/build/package/deb" >/dev/null)
ls "$KELT_ROOT"/build/package/deb/*.deb
