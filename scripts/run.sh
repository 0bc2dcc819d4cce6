#!/usr/bin/env bash
# Installs what is missing, builds a release binary into build/release and runs the server with
# examples/corvanta.toml (listeners on 127.0.0.1, SQLite database under ./data).
#
# On a new database the bootstrap account "admin" needs a password. When you have not set
# COR_ADMIN_BOOTSTRAP_PASSWORD (nor chosen COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD), a random
# one is generated for this first start, shown once on the terminal and handed to the server in
# its environment only; it is never written to a file. The server makes you change it at the
# first login.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

build=build/release
# Only the server: no tests, no benchmarks, each library compiled in batches (CORVANTA_UNITY).
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTA_TESTS=OFF -DCORVANTA_BENCH=OFF \
  -DCORVANTA_UNITY=ON >/dev/null
cmake --build "$build" -j "${CORVANTA_JOBS:-$(nproc)}"

mkdir -p data

binary="$build/src/corvanta"
config=examples/corvanta.toml
database=data/corvanta.db  # the path in the database url of $config

if [ ! -x "$binary" ]; then
  echo "run: the build did not produce the server binary $binary. Nothing was started." >&2
  exit 1
fi

if [ -z "${COR_ADMIN_BOOTSTRAP_PASSWORD:-}" ] && [ -z "${COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD:-}" ] \
  && [ ! -e "$database" ]; then
  COR_ADMIN_BOOTSTRAP_PASSWORD="$(openssl rand -base64 24)"
  export COR_ADMIN_BOOTSTRAP_PASSWORD
  # A here-document, so that quotes in the text are only text.
  notice=$(cat <<EOF

run: new database $database: open http://localhost:8080/admin in a browser and log in as
     "admin" with this one-time password (shown only now, stored nowhere; you must change it
     at the first login).

     $COR_ADMIN_BOOTSTRAP_PASSWORD
EOF
)
  # Straight to the terminal when there is one, so that a redirected output keeps no copy.
  { printf '%s\n\n' "$notice" >/dev/tty; } 2>/dev/null || printf '%s\n\n' "$notice" >&2
fi

exec "$binary" -config "$config"
