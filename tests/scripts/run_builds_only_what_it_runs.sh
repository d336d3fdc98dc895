#!/usr/bin/env bash
# scripts/run on a fresh clone builds the program, its packed page and the relay, and nothing of
# the tests or benchmarks: the build steps of its targets, read from a freshly configured folder.
set -euo pipefail
source_dir=${1:?usage: run_builds_only_what_it_runs.sh SOURCE_DIR}
fresh=$(mktemp -d)
trap 'rm -rf "$fresh"' EXIT

eval "$(grep '^targets=' "$source_dir/scripts/run")"
cmake -S "$source_dir" -B "$fresh" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
steps=$(ninja -C "$fresh" -t commands "${targets[@]}")
outputs=$(grep -o -- ' -o [^ ]*' <<<"$steps" | cut -c5- || true)
count=$(wc -l <<<"$steps")
everything=$(ninja -C "$fresh" -t commands all | wc -l)
echo "scripts/run builds ${targets[*]}: $count build steps of the $everything of a whole build"

fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$count" -lt "$everything" ] || fail "the run builds as much as a whole build"
for wanted in app/varnwick relay-server/varnwick-relay generated/app/packaged_table.cpp; do
  grep -q -- "$wanted" <<<"$steps" || fail "nothing builds $wanted"
done
if stray=$(grep -E '^(tests|bench)/' <<<"$outputs"); then fail "the run builds what it does not run: $stray"; fi
