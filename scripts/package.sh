#!/usr/bin/env bash
# Builds the Debian package of the server (Release, installed under /usr) into build/package/deb/ and checks
# it with lintian.
#   scripts/package.sh            version from KELT_VERSION, else git describe of the checkout, else
#                                 0.0.0~unknown (lib.sh: build_version)
set -euo pipefail
. "$(dirname "$0")/lib.sh"

install_packages "${KELT_PACKAGES[@]}"
fetch_swagger_ui
build_portal
cd "$KELT_ROOT"
version=$(build_version "$KELT_ROOT")
commit=$(build_commit "$KELT_ROOT")
# Debian's hardening of a package build: checked C library calls, stack protection, relocations read-only
# and bound at start.
build_tree "$KELT_ROOT/build/package" Release -DKELT_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr \
    -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection -fcf-protection" \
    -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,relro,-z,now" \
    -DKELT_VERSION="$version" -DKELT_COMMIT="$commit" -DKELT_BUILD_DATE="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
rm -rf "$KELT_ROOT/build/package/deb"
(cd "$KELT_ROOT/build/package" && cpack -G DEB -B "$KELT_ROOT/build/package/deb" >/dev/null)
deb=$(ls "$KELT_ROOT"/build/package/deb/*.deb)
lintian --fail-on error,warning "$deb"
echo "$deb (version $version)"
