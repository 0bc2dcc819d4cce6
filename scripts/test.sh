#!/usr/bin/env bash
# Installs what is missing, checks the shell scripts, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test with CTest, runs the browser tests of the
# administration pages, runs each fuzz target briefly from its seed corpus, and finally runs
# scripts/run.sh itself from a copy of the tree (check-run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh

# Every shell script in scripts/ and .ci/: syntax, then shellcheck's warnings.
mapfile -t scripts < <(find scripts .ci -maxdepth 1 -type f ! -name '*.mjs' | sort)
for script in "${scripts[@]}"; do bash -n "$script"; done
shellcheck "${scripts[@]}"

jobs=$(nproc)
build=build/test
# Every build here starts from scratch on a CI machine, so each compiles its targets in batches
# (CORVANTA_UNITY). Line tables (-g1) are all the sanitizers' reports need for file:line. The
# server's code is optimised (-O1) as the sanitizers advise; the test sources are not (-O0),
# which takes a third off their compile time and nothing off what they check.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANTA_SANITIZE=ON -DCORVANTA_UNITY=ON \
  -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCORVANTA_TEST_COMPILE_OPTIONS=-O0 >/dev/null
cmake --build "$build" -j "$jobs"

# The public API description is checked as OpenAPI, and the public API tests check live answers
# against it, with validators from npm kept in the build folder.
npm_dir="$build/npm"
if [ ! -d "$npm_dir/node_modules/ajv" ] || [ ! -d "$npm_dir/node_modules/@apidevtools/swagger-parser" ]; then
  npm install --prefix "$npm_dir" --no-audit --no-fund --silent ajv@8 @apidevtools/swagger-parser@10
fi
node scripts/validate-public-api.mjs "$npm_dir/node_modules" src/web/public/ui/openapi.json
export COR_PUBLIC_API_NODE_MODULES="$PWD/$npm_dir/node_modules"

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 300

# The administration pages in a real browser (the system Chromium), against the binary above.
bash tests/browser/run.sh "$build"

# Fuzz smoke: a parser that crashes on anything the fuzzer finds in a few seconds fails CI. The
# build compiles only the fuzz targets and the libraries they link, at -O1 with line tables
# (what libFuzzer's own documentation builds with); each target then runs single-threaded for
# its seconds, as many at a time as there are cores.
fuzz_build=build/fuzz
CXX=clang++-19 cmake -S . -B "$fuzz_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTA_UNITY=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" -DCORVANTA_FUZZ=ON >/dev/null
cmake --build "$fuzz_build" -j "$jobs" --target fuzzers
export CORVANTA_FUZZ_SECONDS=${CORVANTA_FUZZ_SECONDS:-8}
fuzz_one() {
  local target=$1 name work
  name=$(basename "$target")
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name"/. "$work"/
  echo "fuzz: $name for ${CORVANTA_FUZZ_SECONDS}s"
  if ! "$target" -max_total_time="$CORVANTA_FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "$work" >"$work.log" 2>&1; then
    { tail -n 60 "$work.log"; echo "fuzz: $name failed"; } >&2
    return 1
  fi
  rm -rf "$work" "$work.log"
}
export -f fuzz_one
# shellcheck disable=SC2016  # "$1" is for the inner bash: the target xargs hands it
find "$fuzz_build/fuzz" -maxdepth 1 -type f -executable -name 'fuzz_*' -print0 | sort -z \
  | xargs -0 -r -n 1 -P "$jobs" bash -c 'fuzz_one "$1"' fuzz_one
CORVANTA_JOBS=$jobs bash scripts/check-run.sh
echo "all tests passed"
