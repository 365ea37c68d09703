#!/usr/bin/env bash
# Builds the libFuzzer drivers of tests/fuzz with clang and runs each for the given time, as many at once
# as there are cores, starting from its corpus in tests/fuzz/corpus/<driver>. Prints executions, coverage
# and findings per driver. New inputs stay in the scratch directory; crash inputs are kept under
# build/fuzz/findings/<driver> (minimise one with the driver's -minimize_crash=1 before adding it to the
# corpus). Exits non-zero when any driver found something.
#   scripts/fuzz.sh [seconds per driver (default 60)] [driver...]
set -euo pipefail
. "$(dirname "$0")/lib.sh"

seconds=${1:-60}
shift || true
install_packages "${KELT_PACKAGES[@]}" "${KELT_FUZZ_PACKAGES[@]}"
CC=clang-14 CXX=clang++-14 build_tree "$KELT_ROOT/build/fuzz" RelWithDebInfo -DKELT_FUZZ=ON -DKELT_TESTS=OFF >/dev/null

fuzz_dir=$KELT_ROOT/tests/fuzz
drivers=("$@")
if [ ${#drivers[@]} -eq 0 ]; then
    for dir in "$fuzz_dir"/corpus/*/; do drivers+=("$(basename "$dir")"); done
fi

# The dictionary of each driver, where tokens help.
dictionary() {
    case $1 in
        body) echo body ;;
        jwt) echo jwt ;;
        google_userinfo | oauth2_token) echo json ;;
        http_head) echo http ;;
        smtp_reply) echo smtp ;;
        http_date) echo date ;;
        duration | dotenv) echo duration ;;
        static_path) echo path ;;
        *) echo "" ;;
    esac
}

work=$(mktemp -d "${TMPDIR:-/tmp}/kelt-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
findings=$KELT_ROOT/build/fuzz/findings

run_one() {
    local name=$1
    local dict
    dict=$(dictionary "$name")
    rm -rf "${findings:?}/$name"
    mkdir -p "$work/$name" "$findings/$name"
    local args=(-max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10
        -artifact_prefix="$findings/$name/")
    [ -n "$dict" ] && args+=(-dict="$fuzz_dir/dict/$dict.dict")
    # The first directory takes the new inputs; the kept corpus is only read. The stack is a connection's
    # in the sanitizer build (1 MiB): the server parses outside input on a coroutine of that size, so input
    # that recurses deeper must crash here as well.
    (ulimit -s 1024 && exec "$KELT_ROOT/build/fuzz/tests/fuzz/fuzz_$name" "${args[@]}" "$work/$name" \
        "$fuzz_dir/corpus/$name") >"$work/$name.log" 2>&1 || true
}
export -f run_one dictionary
export seconds work findings fuzz_dir KELT_ROOT

echo "Fuzzing ${#drivers[@]} drivers for ${seconds}s each, $(nproc) at a time"
printf '%s\n' "${drivers[@]}" | xargs -P "$(nproc 2>/dev/null || echo 2)" -I{} bash -c 'run_one "$@"' _ {}

status=0
printf '%-18s %14s %8s %8s %9s\n' driver executions cov ft findings
for name in "${drivers[@]}"; do
    log=$work/$name.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    found=$(find "$findings/$name" -type f | wc -l)
    printf '%-18s %14s %8s %8s %9s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$found"
    if [ "$found" -gt 0 ]; then
        status=1
        grep -m1 -E 'ERROR: |runtime error|deadly signal' "$log" | sed "s|^|    $name: |" || true
        find "$findings/$name" -type f | sed "s|^|    |"
    fi
done
exit $status
