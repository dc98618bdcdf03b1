#!/usr/bin/env bash
# Whole jobs as a user starts them: our host (n2host.exe under Wine) presses
# "Upload Now" or "Download Now" with the plug-in on a 5,000-card address book
# (1-4 KB each, a few subfolders), against pyftpdlib, vsftpd and nginx on
# 127.0.0.1, beside the standard tools doing the same work in the same run:
#   upload                    zip -9 -r (new archive) + curl -T
#   upload, one card changed  zip -FS -9 -r (Info-ZIP's incremental mode) + curl -T;
#                             ours first asks whether the server's archive is
#                             still the one it uploaded last (and fetches it
#                             only if not); once more after a download (as
#                             the 10-minute timer's), and once more without
#                             the agreed record (a first contact, which
#                             fetches the server's copy and compares every card)
#   download into an empty book            curl + unzip
#   download again right after it          curl + unzip -o; by hand: the whole
#                                          archive is fetched, no card is written
#   download, one card changed over the book   curl + unzip -o
#   download, nothing changed               curl + unzip -o; the download the
#                                          plug-in starts by itself every 10
#                                          minutes (here after a second), right
#                                          after the download that took the
#                                          change in: it asks the server whether
#                                          the archive changed and fetches nothing
# The last two run on a settled record (see "settle" below).
# Every timed job also counts what crossed the wire (bench/wire.py: the
# server's packets on the loopback, FTP data connections included), as TCP
# payload and as whole IP packets, beside the bytes its job log line counts
# (the archive's alone). The end compares with the issue's targets.
# "floor" is the least the first upload and the download into an empty book
# can cost here: Wine's file operations on the same book as floor_bench does
# them (the upload: list, then read and deflate every file at level 9 on three
# threads; the download: create every file under a new name on three
# threads), plus the transfer of the archive alone by curl, all measured in
# the same run.
# "job" is the time from the button press to the job's end as our host
# measures it; "+Wine" is the whole host process (Wine start-up, plug-in load,
# job, exit). "peak" is the host process's peak working set after the job
# (GetProcessMemoryInfo in the host; under Wine the peak resident size of the
# Wine process, Wine's own share included: "idle" is the peak before any job).
# Each figure is the median of RUNS runs.
#   N2_BUILD_DIR  build folder holding win/ (default: build/ in the checkout)
#   WINEPREFIX    Wine prefix to use
#   RUNS          repetitions (default 3)
#   BENCH_DIR     where the work folder goes (default /dev/shm, see work_folder.sh)
#   SERVERS       which servers, of "pyftpdlib vsftpd nginx" (default all three)
#   KEEP_WORK     set: the work folder (books, job logs) stays
#   BOOK          the address book: "cards" (default: the 5,000 cards above),
#                 "photos" (2,000 cards with a photo of 60-120 KB each,
#                 some 190 MB) or "many" (60,000 cards of 1-4 KB)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${N2_BUILD_DIR:-$root/build}
bin=$build/win/bin
floor_exe=$(find "$build/win" -name floor_bench.exe | head -1)
[ -f "$bin/n2host.exe" ] && [ -f "$bin/N2VelmEn.dll" ] && [ -n "$floor_exe" ] ||
  { echo "n2host.exe, N2VelmEn.dll or floor_bench.exe not built (cmake --build $build/win --target n2host floor_bench)"; exit 1; }
runs=${RUNS:-3}
servers=${SERVERS:-pyftpdlib vsftpd nginx}
case ${BOOK:-cards} in
  cards) book_kind=(5000) ;;
  photos) book_kind=(2000 photos) ;;
  many) book_kind=(60000) ;;
  *) echo "BOOK is one of cards, photos, many" >&2; exit 2 ;;
esac
source "$root/scripts/test-env.sh"
source "$root/bench/work_folder.sh"
work=$(bench_work_folder n2jobbench)
chmod 755 "$work"  # vsftpd serves it as the unprivileged user ftp
vsftpd_pid=
cleanup() {
  [ -z "$vsftpd_pid" ] || kill "$vsftpd_pid" 2>/dev/null || true
  /usr/bin/python3 "$root/tests/net/ftp_test_server.py" stop --state-dir "$work/pyftpdlib" >/dev/null 2>&1 || true
  /usr/bin/python3 "$root/tests/net/http_test_server.py" stop --state-dir "$work/nginx" >/dev/null 2>&1 || true
  [ -n "${KEEP_WORK:-}" ] && echo "work folder kept: $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
book="/usr/bin/python3 $root/bench/make_book.py"
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }
now() { date +%s.%N; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f\n", a - b }'; }
free_port() { /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# ---- servers: each gives type (0 FTP, 1 HTTP), server text, path, user, password, and a reference URL
declare -A type server_text path user password ref_url
start_pyftpdlib() {
  mkdir -p "$work/pyftpdlib-root/shared" "$work/pyftpdlib-root/ref"
  local port
  port=$(/usr/bin/python3 "$root/tests/net/ftp_test_server.py" real --state-dir "$work/pyftpdlib" \
           --root "$work/pyftpdlib-root" --lifetime 3600)
  type[pyftpdlib]=0 server_text[pyftpdlib]=127.0.0.1:$port path[pyftpdlib]=/shared/
  user[pyftpdlib]=n2user password[pyftpdlib]=n2pass
  ref_url[pyftpdlib]=ftp://n2user:n2pass@127.0.0.1:$port/ref/N2AddBook.zip
}
start_vsftpd() {
  local dir=$work/vsftpd port
  mkdir -p "$dir/root/shared" "$dir/root/ref" "$dir/empty"
  chown ftp "$dir/root/shared" "$dir/root/ref"
  port=$(free_port)
  cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=YES
no_anon_password=NO
local_enable=NO
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_umask=022
anon_root=$dir/root
pasv_enable=YES
pasv_address=127.0.0.1
connect_from_port_20=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
xferlog_enable=NO
dirmessage_enable=NO
secure_chroot_dir=$dir/empty
CONF
  /usr/sbin/vsftpd "$dir/vsftpd.conf" </dev/null >"$dir/log" 2>&1 &
  vsftpd_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null "ftp://127.0.0.1:$port/" && break; sleep 0.1; done
  type[vsftpd]=0 server_text[vsftpd]=127.0.0.1:$port path[vsftpd]=/shared/
  user[vsftpd]=anonymous password[vsftpd]=bench@example.org
  ref_url[vsftpd]=ftp://127.0.0.1:$port/ref/N2AddBook.zip
}
start_nginx() {
  local port
  port=$(/usr/bin/python3 "$root/tests/net/http_test_server.py" nginx --state-dir "$work/nginx" --lifetime 3600)
  type[nginx]=1 server_text[nginx]=127.0.0.1:$port path[nginx]=/dav/ user[nginx]= password[nginx]=
  ref_url[nginx]=http://127.0.0.1:$port/dav/ref/N2AddBook.zip
}

# sandbox DIR SERVER: a copy of the plug-in with its settings file for SERVER, and a data folder.
sandbox() {
  mkdir -p "$1/Data"
  cp "$bin/N2VelmEn.dll" "$1/"
  printf '[Setup]\r\nUserName=%s\r\nPasswd=%s\r\nChkUpload=0\r\nChkAuto=0\r\nChkStart=0\r\nChkClose=0\r\n\r\n[Server]\r\nType=%s\r\nChkPassive=1\r\nServerName=%s\r\nPath=%s\r\n' \
    "${user[$2]}" "${password[$2]}" "${type[$2]}" "${server_text[$2]}" "${path[$2]}" >"$1/N2VelmEn.ini"
}

# job NAME DIR COMMAND [SERVER]: runs our host on the sandbox DIR for one job;
# appends the job's time to NAME, the process's wall time to NAME_wall, the
# peak working set in MB to NAME_peak and the idle peak to idle. With SERVER,
# wire.py counts what crossed the loopback to and from that server during the
# job (control and data connections): TCP payload to NAME_wire, whole IP
# packets to NAME_wireip; the bytes the job log line counts (the archive's)
# go to NAME_log, and its result to NAME_result.
job() {
  local name=$1 dir=$2 command=$3 server=${4:-} t0 t1 out wire_pid=
  if [ -n "$server" ]; then
    /usr/bin/python3 "$root/bench/wire.py" "${server_text[$server]##*:}" >"$work/wire.out" &
    wire_pid=$!
    for _ in $(seq 100); do grep -q '^ready' "$work/wire.out" && break; sleep 0.05; done
  fi
  # "timer": the download the plug-in starts by itself every interval, here
  # shortened to a second, with "Download on Interval" on for this run only.
  local interval=
  if [ "$command" = timer ]; then
    interval=1000
    sed -i 's/^ChkAuto=0/ChkAuto=1/' "$dir/N2VelmEn.ini"
  fi
  t0=$(now)
  out=$(N2VELMEN_TEST_DOWNLOAD_INTERVAL_MS=$interval wine "$bin/n2host.exe" --answer-boxes --times --job-limit 900 --data "$(winpath "$dir/Data")" \
          --plugin "$(winpath "$dir/N2VelmEn.dll")" start memory "$command" memory exit unload | tr -d '\r')
  t1=$(now)
  [ "$command" != timer ] || sed -i 's/^ChkAuto=1/ChkAuto=0/' "$dir/N2VelmEn.ini"
  if [ -n "$wire_pid" ]; then
    sleep 0.3  # the closing handshakes' last packets
    kill -TERM "$wire_pid"
    wait "$wire_pid" || true
    sed -n 's/^packets .* ip \([0-9]*\) payload \([0-9]*\) .* drops \([0-9]*\)$/\2 \1 \3/p' "$work/wire.out" |
      while read -r payload ip drops; do
        echo "$payload" >>"$work/t/${name}_wire"
        echo "$ip" >>"$work/t/${name}_wireip"
        [ "$drops" = 0 ] || echo "WARNING: $name: the capture dropped $drops packets" >&2
      done
    tr -d '\r' <"$dir/Data/N2VelmEn.log" | grep '; sent ' | tail -1 >"$work/lastlog"
    sed -n 's/.*; sent \([0-9,]*\) bytes, received \([0-9,]*\) bytes$/\1 \2/p' "$work/lastlog" | tr -d , |
      awk '{ print $1 + $2 }' >>"$work/t/${name}_log"
    sed 's/^[-0-9]* [:0-9]* //; s/; sent .*//' "$work/lastlog" >>"$work/t/${name}_result"
  fi
  # A first contact keeps this computer's version of a card the office
  # holds in another as a conflict copy, and says so.
  [[ $name != *.up1x ]] || out=$(grep -v '^box: .*which this computer met for the first time' <<<"$out")
  if ! grep -q "^$command: done" <<<"$out" || grep -q '^box:' <<<"$out"; then
    echo "WARNING: $name: $(grep -E "^($command|box):" <<<"$out" | tr '\n' ' ')" >&2
  fi
  # "COMMAND: done BEGIN END", in milliseconds of the system clock
  sed -n "s/^$command: done \([0-9]*\) \([0-9]*\)$/\1 \2/p" <<<"$out" |
    awk '{ printf "%.3f\n", ($2 - $1) / 1000 }' >>"$work/t/$name"
  minus "$t1" "$t0" >>"$work/t/${name}_wall"
  grep '^memory:' <<<"$out" | sed -n '1s/.*working set \([0-9]*\) KB.*/\1/p' | awk '{ printf "%.1f\n", $1 / 1024 }' >>"$work/t/idle"
  grep '^memory:' <<<"$out" | sed -n '2s/.*working set \([0-9]*\) KB.*/\1/p' | awk '{ printf "%.1f\n", $1 / 1024 }' >>"$work/t/${name}_peak"
}
# tool NAME COMMAND...: times a native command line, appends the time to NAME.
tool() {
  local name=$1 t0 t1
  shift
  t0=$(now); "$@"; t1=$(now)
  minus "$t1" "$t0" >>"$work/t/$name"
}
median() { sort -g "$work/t/$1" | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
# floor SERVER: Wine's file operations of a full upload and of a download into
# an empty book, on a copy of the book, each added to the transfer alone.
floor() {
  local ops
  ops=$(wine "$floor_exe" "$(winpath "$work/floor")\\" list read_deflate create_threads | tr -d '\r' | tr '\n' ' ')
  awk -v ops="$ops" -v put="$(tail -1 "$work/t/$1.put")" 'BEGIN {
    n = split(ops, f, " "); for (i = 1; i < n; i += 2) t[f[i]] = f[i + 1]
    printf "%.3f\n", t["list"] + t["read_deflate"] + put }' >>"$work/t/$1.up_floor"
  awk -v ops="$ops" -v get="$(tail -1 "$work/t/$1.get")" 'BEGIN {
    n = split(ops, f, " "); for (i = 1; i < n; i += 2) t[f[i]] = f[i + 1]
    printf "%.3f\n", t["create_threads"] + get }' >>"$work/t/$1.down_floor"
}
same_book() {
  diff -rq "$1" "$2" >/dev/null || echo "WARNING: $3: the downloaded book differs from the uploaded one" >&2
}

# steal: CPU time (s) the machine's host took from this virtual machine so far.
steal() { awk '/^cpu / { print int($9 / 100) }' /proc/stat; }
steal0=$(steal)
mkdir -p "$work/t" "$work/master" "$work/floor"
$book make "$work/master/AddrBook" "${book_kind[@]}"
cp -a "$work/master/AddrBook" "$work/floor/AddrBook"
bash "$root/scripts/wine-session.sh" start >/dev/null 2>&1 || true
for s in $servers; do
  "start_$s"
  a=$work/$s-a b=$work/$s-b ra=$work/$s-ref-a rb=$work/$s-ref-b
  sandbox "$a" "$s"
  sandbox "$b" "$s"
  mkdir -p "$ra" "$rb"
  cp -a "$work/master/AddrBook" "$a/Data/AddrBook"
  cp -a "$work/master/AddrBook" "$ra/AddrBook"
  curl_ref=(curl -s -S --ftp-pasv)
  for ((r = 0; r < runs; r++)); do
    # Upload of the whole book, packed anew (without the index and the agreed
    # record of earlier runs: a first contact with the server's copy).
    rm -f "$a/Data/N2AddBook.index" "$a/Data/N2AddBook.agreed"
    job "$s.up" "$a" upload "$s"
    rm -f "$ra/N2AddBook.zip"
    tool "$s.up_ref" sh -c "cd '$ra' && zip -9 -r -q N2AddBook.zip AddrBook && ${curl_ref[*]} -T N2AddBook.zip '${ref_url[$s]}'"
    tool "$s.put" "${curl_ref[@]}" -T "$ra/N2AddBook.zip" "${ref_url[$s]}"
    # Download into an empty book.
    rm -rf "$b/Data/AddrBook" "$rb/AddrBook"
    job "$s.down" "$b" download "$s"
    same_book "$a/Data/AddrBook" "$b/Data/AddrBook" "$s download"
    tool "$s.down_ref" sh -c "cd '$rb' && ${curl_ref[*]} -o N2AddBook.zip '${ref_url[$s]}' && unzip -q N2AddBook.zip"
    tool "$s.get" "${curl_ref[@]}" -o "$rb/N2AddBook.zip" "${ref_url[$s]}"
    floor "$s"
    job "$s.down0" "$b" download "$s"
    tool "$s.down0_ref" sh -c "cd '$rb' && ${curl_ref[*]} -o N2AddBook.zip '${ref_url[$s]}' && unzip -o -q N2AddBook.zip"
    # A download that takes a change more than two seconds later settles the
    # record (not timed): the cards written in the last two seconds before
    # the download into the empty book are read once more, and from then on
    # the book's cards compare through the record, as in an office between
    # two changes. (A download that finds the archive unchanged reads no card.)
    sleep 2
    $book touch "$a/Data/AddrBook" "$s${r}s"
    job "$s.settle_up" "$a" upload
    job "$s.settle" "$b" download
    # One card changed: uploaded, then downloaded over the book.
    $book touch "$a/Data/AddrBook" "$s$r"
    $book touch "$ra/AddrBook" "$s$r"
    job "$s.up1" "$a" upload "$s"
    tool "$s.up1_ref" sh -c "cd '$ra' && zip -FS -9 -r -q N2AddBook.zip AddrBook && ${curl_ref[*]} -T N2AddBook.zip '${ref_url[$s]}'"
    job "$s.down1" "$b" download "$s"
    same_book "$a/Data/AddrBook" "$b/Data/AddrBook" "$s download of one changed card"
    tool "$s.down1_ref" sh -c "cd '$rb' && ${curl_ref[*]} -o N2AddBook.zip '${ref_url[$s]}' && unzip -o -q N2AddBook.zip"
    # Nothing changed since: the download every 10 minutes (by hand, a
    # download fetches the whole archive, so that cards gone from the
    # folder come back; the timer's asks the server first).
    job "$s.down00" "$b" timer "$s"
    tool "$s.down00_ref" sh -c "cd '$rb' && ${curl_ref[*]} -o N2AddBook.zip '${ref_url[$s]}' && unzip -o -q N2AddBook.zip"
    # A download on A (not timed) agrees on the server's archive as it
    # stands; the upload after one card changed then finds it unchanged and
    # fetches nothing.
    job "$s.settle_a" "$a" download
    $book touch "$a/Data/AddrBook" "$s${r}d"
    job "$s.up1d" "$a" upload "$s"
    cp "$work/t/$s.up1_ref" "$work/t/$s.up1d_ref"
    # The same upload without the agreed record: a first contact, which
    # fetches the server's copy and compares every card with it.
    $book touch "$a/Data/AddrBook" "$s${r}x"
    rm -f "$a/Data/N2AddBook.agreed"
    job "$s.up1x" "$a" upload "$s"
    cp "$work/t/$s.up1_ref" "$work/t/$s.up1x_ref"
  done
done

printf 'address book: %d files, %d bytes, archive %d bytes; median of %d runs; load average %s; the machine'"'"'s host took %s s of CPU time during the run\n' \
  "$(find "$work/master/AddrBook" -type f | wc -l)" "$(du -sb "$work/master/AddrBook" | cut -f1)" \
  "$(stat -c %s "$a/Data/N2AddBook.zip")" "$runs" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(( $(steal) - steal0 ))"
# "wire" is the TCP payload both ways (commands, replies, headers and data),
# "IP" the whole packets; "log" what the job log line counts as sent and received.
printf '%-62s %8s %8s %8s %8s %8s %8s %8s %10s %10s %10s\n' "seconds" "job" "+Wine" "tools" "ratio" "floor" "/floor" \
  "peak MB" "wire B" "IP B" "log B"
for s in $servers; do
  for w in "up:upload (zip -9 -r + curl -T)" "up1:one card changed (zip -FS + curl)" \
           "up1d:one card changed, after a download (zip -FS + curl)" \
           "up1x:one card changed, no record (zip -FS + curl)" \
           "down:download (curl + unzip)" "down0:again right after (curl + unzip -o)" \
           "down1:one card changed (curl + unzip -o)" "down00:nothing changed (curl + unzip -o)"; do
    k=${w%%:*} label="$s ${w#*:}"
    o=$(median "$s.$k"); ow=$(median "$s.${k}_wall"); t=$(median "$s.${k}_ref"); p=$(median "$s.${k}_peak")
    f=- of=-
    if [ -f "$work/t/$s.${k}_floor" ]; then
      f=$(median "$s.${k}_floor"); of=$(awk -v a="$o" -v b="$f" 'BEGIN { printf "%.2f", a / b }')
    fi
    printf '%-62s %8.3f %8.3f %8.3f %8.2f %8s %8s %8.1f %10s %10s %10s\n' "$label" "$o" "$ow" "$t" \
      "$(awk -v a="$o" -v b="$t" 'BEGIN { print a / b }')" "$f" "$of" "$p" \
      "$(median "$s.${k}_wire")" "$(median "$s.${k}_wireip")" "$(median "$s.${k}_log")"
  done
done
printf 'peak working set before any job (idle host with the plug-in started): %.1f MB\n' "$(median idle)"
# The issue's targets: the upload after one card changed at most 1.0 times
# zip -FS + curl -T; the unchanged download (right after a download that took
# the archive in, as the 10-minute timer meets it) below 0.2 times curl +
# unzip -o, and under 1 KB on the wire (TCP payload, both ways).
verdict() { awk -v v="$1" -v lim="$2" -v op="$3" 'BEGIN { ok = op == "<" ? v < lim : v <= lim; print ok ? "met" : "NOT met" }'; }
echo "targets:"
for s in $servers; do
  r1=$(awk -v a="$(median "$s.up1")" -v b="$(median "$s.up1_ref")" 'BEGIN { printf "%.2f", a / b }')
  r1d=$(awk -v a="$(median "$s.up1d")" -v b="$(median "$s.up1_ref")" 'BEGIN { printf "%.2f", a / b }')
  r0=$(awk -v a="$(median "$s.down00")" -v b="$(median "$s.down00_ref")" 'BEGIN { printf "%.2f", a / b }')
  wire=$(median "$s.down00_wire")
  printf '  %-9s upload after one change %s x tools, after a download %s x (at most 1.0: %s, %s); unchanged download %s x tools (below 0.2: %s), %s bytes on the wire, %s in IP packets (below 1024: %s)\n' \
    "$s" "$r1" "$r1d" "$(verdict "$r1" 1.0 "<=")" "$(verdict "$r1d" 1.0 "<=")" "$r0" "$(verdict "$r0" 0.2 "<")" "$wire" "$(median "$s.down00_wireip")" \
    "$(verdict "$wire" 1024 "<")"
  printf '  %-9s its job log: %s\n' "" "$(sort -u "$work/t/$s.down00_result" | tr '\n' ' ')"
  ! grep -v 'nothing moved' "$work/t/$s.down00_result" >/dev/null ||
    echo "WARNING: $s: an unchanged download moved the archive" >&2
done
