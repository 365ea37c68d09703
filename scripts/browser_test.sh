#!/usr/bin/env bash
# Installs Debian's Chromium (a large download, so it is not part of the packages every run installs) and
# runs the browser tests. scripts/test.sh runs them too whenever a Chromium is found; otherwise it skips them.
#   scripts/browser_test.sh [ctest arguments...]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

[ -n "${KELT_CHROMIUM:-}" ] || install_packages chromium
exec "$KELT_ROOT/scripts/test.sh" -L browser "$@"
