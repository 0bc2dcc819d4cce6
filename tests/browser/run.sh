#!/usr/bin/env bash
# Runs the browser tests of the administration pages against a built corvanta binary:
#   tests/browser/run.sh <build dir>
# Installs the npm packages pinned in package-lock.json into <build dir>/browser (once per
# lock-file change; npm's cache keeps later installs offline-capable), then runs every
# *.test.mjs with node's test runner. The browser is the system Chromium; Playwright's own
# browser download is never used.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh <build dir>}" && pwd)"
binary="$build/src/corvanta"
[ -x "$binary" ] || { echo "browser tests: $binary is missing; build the corvanta target first" >&2; exit 1; }

deps="$build/browser"
mkdir -p "$deps"
if ! cmp -s "$here/package-lock.json" "$deps/package-lock.json" || [ ! -d "$deps/node_modules/playwright-core" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$deps/"
  # PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: playwright-core downloads nothing itself; the variable
  # keeps it that way should a later version grow an install step.
  (cd "$deps" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
fi

export CORVANTA_BINARY="$binary"
export CORVANTA_BROWSER_MODULES="$deps/node_modules"
export CORVANTA_CHROMIUM="${CORVANTA_CHROMIUM:-/usr/bin/chromium}"
cd "$here"
exec node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
