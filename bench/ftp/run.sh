#!/usr/bin/env bash
# Our FTP client under Wine and curl, side by side against one pyftpdlib
# server on 127.0.0.1, passive mode:
#   - the full job sequence (open, log in, CWD, TYPE I, STOR or RETR, close)
#     for a 1 MB file, median of RUNS runs;
#   - the transfer of a 50 MB file, up and down, in MB/s;
#   - the longest delay a message posted to the main thread suffered during
#     the 50 MB transfers (ours only: curl has no message loop).
#   N2_BUILD_DIR  build folder holding win/ (default: build/ in the checkout)
#   WINEPREFIX    Wine prefix to use
#   RUNS          repetitions of the 1 MB sequence (default 9)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${N2_BUILD_DIR:-$root/build}
bench_exe=$(find "$build/win" -name ftp_bench.exe | head -1)
[ -n "$bench_exe" ] || { echo "ftp_bench.exe not built (cmake --build $build/win --target ftp_bench)"; exit 1; }
runs=${RUNS:-9}
source "$root/scripts/test-env.sh"
server="$root/tests/net/ftp_test_server.py"
work=$(mktemp -d /tmp/n2ftpbench.XXXXXX)
cleanup() { /usr/bin/python3 "$server" stop --state-dir "$work/state" || true; rm -rf "$work"; }
trap cleanup EXIT
mkdir -p "$work/root/bench" "$work/local"
head -c $((1 << 20)) /dev/urandom > "$work/local/one.bin"
head -c $((50 << 20)) /dev/urandom > "$work/local/fifty.bin"
port=$(/usr/bin/python3 "$server" real --state-dir "$work/state" --root "$work/root" --lifetime 900)
url="ftp://n2user:n2pass@127.0.0.1:$port/bench"

# curl: every run is a whole session (connect, USER, PASS, CWD, TYPE I, transfer, QUIT).
curl_time() { curl -s -S --ftp-pasv --ftp-method singlecwd -o /dev/null -w '%{time_total}\n' "$@"; }
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
c_put1=$(for i in $(seq "$runs"); do curl_time -T "$work/local/one.bin" "$url/curl-one.bin"; done | median)
c_get1=$(for i in $(seq "$runs"); do curl_time "$url/curl-one.bin"; done | median)
c_put50=$(curl_time -T "$work/local/fifty.bin" "$url/curl-fifty.bin")
c_get50=$(curl_time "$url/curl-fifty.bin")

winpath() { echo "Z:$(echo "$1" | tr / '\\')\\"; }
ours=$(wine "$bench_exe" "$port" "$(winpath "$work/local")" "$runs" | tr -d '\r')
get() { echo "$ours" | awk -v k="$1" '$1 == k {print $2}'; }
cmp -s "$work/local/fifty.bin" "$work/root/bench/ours-fifty.bin" || echo "WARNING: 50 MB upload differs"
cmp -s "$work/local/fifty.bin" "$work/local/ours-fifty-down.bin" || echo "WARNING: 50 MB download differs"

awk -v cp1="$c_put1" -v cg1="$c_get1" -v cp50="$c_put50" -v cg50="$c_get50" \
    -v op1="$(get seq1_put_ms)" -v og1="$(get seq1_get_ms)" -v op50="$(get put50_mbps)" -v og50="$(get get50_mbps)" \
    -v login="$(get login_ms)" -v stall_put="$(get max_stall_put50_ms)" -v stall_get="$(get max_stall_get50_ms)" 'BEGIN {
  printf "%-34s %12s %12s %8s\n", "", "ours", "curl", "ratio"
  printf "%-34s %9.1f ms %9.1f ms %7.2fx\n", "1 MB sequence, STOR (median)", op1, cp1 * 1000, op1 / (cp1 * 1000)
  printf "%-34s %9.1f ms %9.1f ms %7.2fx\n", "1 MB sequence, RETR (median)", og1, cg1 * 1000, og1 / (cg1 * 1000)
  printf "%-34s %7.1f MB/s %7.1f MB/s %7.2f\n", "50 MB STOR throughput", op50, 50 / cp50, op50 / (50 / cp50)
  printf "%-34s %7.1f MB/s %7.1f MB/s %7.2f\n", "50 MB RETR throughput", og50, 50 / cg50, og50 / (50 / cg50)
  printf "%-34s %9.1f ms\n", "ours: open to TYPE I (median)", login
  printf "%-34s %9.1f ms\n", "longest main-thread delay, STOR 50", stall_put
  printf "%-34s %9.1f ms\n", "longest main-thread delay, RETR 50", stall_get
}'
