#!/usr/bin/env bash
# Runs scripts/run.sh the way a new operator does, from a copy of the tree with an empty data/
# folder and no bootstrap variables: it must build, start, show the one-time password once, and
# that password must log in and ask for a rotation; SIGINT must end it with exit code 0. Then a
# second start on the database the first one left: no notice, serving at once.
#
# The copy lives in build/run-check/tree and keeps its build/release between runs, so only the
# first run pays for a release build. Its configuration is the example with three free ports
# instead of the README's, so the check never meets a server a developer runs on those.
set -euo pipefail
cd "$(dirname "$0")/.."

work=build/run-check
copy=$work/tree
mkdir -p "$copy"
find "$copy" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
tar -C . --exclude=./build --exclude=./data --exclude=./.git --exclude=./node_modules -cf - . \
  | tar -C "$copy" -xf -

# Ports below Linux's ephemeral range (32768 and up), where the tests' own port-0 listeners
# land; a port is taken only when nothing answers on it.
declare -A taken=()
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((20000 + RANDOM % 12000))
    [ -n "${taken[$p]:-}" ] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      taken[$p]=1
      echo "$p"
      return
    fi
  done
  echo "check-run: no free port found" >&2
  exit 1
}
admin_port=$(free_port)
public_port=$(free_port)
metrics_port=$(free_port)
sed -i -e "s/127\.0\.0\.1:8080/127.0.0.1:$admin_port/" -e "s/127\.0\.0\.1:8081/127.0.0.1:$public_port/" \
  -e "s/127\.0\.0\.1:9090/127.0.0.1:$metrics_port/" "$copy/examples/corvanta.toml"
for p in "$admin_port" "$public_port" "$metrics_port"; do
  grep -q "127.0.0.1:$p\"" "$copy/examples/corvanta.toml" \
    || { echo "check-run: the example configuration no longer has the listen addresses this check replaces" >&2; exit 1; }
done

pid=""
fail() {
  echo "check-run: $*" >&2
  for log in "$work"/start-*.log; do
    [ -e "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  exit 1
}

# Starts run.sh without a terminal (setsid: the notice must fall back to standard error) and
# without the bootstrap variables. setsid execs in place here, and run.sh execs the server, so
# $pid is the server's process once it runs.
start() {
  setsid env -u COR_ADMIN_BOOTSTRAP_PASSWORD -u COR_ADMIN_ALLOW_DEFAULT_BOOTSTRAP_PASSWORD \
    bash "$copy/scripts/run.sh" >"$1" 2>&1 </dev/null &
  pid=$!
}

# Waits until all three listeners answer; the first start may include a whole release build.
wait_ready() {
  local limit=$1 started=$SECONDS
  until curl -fsS -o /dev/null "http://127.0.0.1:$admin_port/healthz" 2>/dev/null \
    && curl -fsS -o /dev/null "http://127.0.0.1:$public_port/healthz" 2>/dev/null \
    && curl -fsS -o /dev/null "http://127.0.0.1:$metrics_port/metrics" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || fail "run.sh ended before its listeners answered"
    ((SECONDS - started < limit)) || fail "the listeners did not answer within ${limit}s"
    sleep 0.2
  done
  echo $((SECONDS - started))
}

stop() {
  kill -INT "$pid"
  local rc=0
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "SIGINT ended the server with exit code $rc, not 0"
}

rm -rf "$copy/data"
first=$work/start-1.log
second=$work/start-2.log
rm -f "$first" "$second"

start "$first"
seconds=$(wait_ready 1800)
grep -q 'one-time password' "$first" || fail "the first start on a new database showed no one-time password"
password=$(sed -n 's/^     \([A-Za-z0-9+/]\{32\}\)$/\1/p' "$first")
[ -n "$password" ] || fail "no password line in the notice"
[ "$(grep -c -F -- "$password" "$first")" -eq 1 ] || fail "the one-time password appears more than once in the output"
answer=$(curl -sS -H 'Content-Type: application/json' \
  -d "{\"username\":\"admin\",\"password\":\"$password\"}" "http://127.0.0.1:$admin_port/api/admin/v2/auth/login")
grep -q '"must_rotate":true' <<<"$answer" || fail "the one-time password did not log in asking for a rotation: $answer"
stop
echo "check-run: first start (build included) served after ${seconds}s; login asks for a rotation; SIGINT exit 0"

start "$second"
seconds=$(wait_ready 60)
grep -q 'one-time password' "$second" && fail "the second start showed a one-time password again"
stop
echo "check-run: second start on the existing database served after ${seconds}s without a notice; SIGINT exit 0"
