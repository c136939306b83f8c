#!/usr/bin/env bash
# Side by side, in one run: every ftpbench.py workload against the project's engine test host,
# then against vsftpd and pure-ftpd (peers.sh unpacks them from Debian's packages under /tmp and
# stops them afterwards), and one table of the results.
#
#   bench/compare.sh build/tests/orvane_testhost      (from the project's root)
#   REPS=1 BIG_MIB=256 SERVERS=vsftpd bench/compare.sh build/tests/orvane_testhost
#   WORKLOADS=e bench/compare.sh build/tests/orvane_testhost   (listings only)
#
# Workloads (ftpbench.py --help): a big download, b big upload, c many small files,
# d concurrent downloads, e LIST/MLSD of a large folder, f logins. Absolute figures are noisy on
# shared machines; compare the ratios within one run. Replies of several lines against one-line
# replies: bench/reply_bench.py.
set -u
here=$(cd "$(dirname "$0")" && pwd)
host=${1:?usage: compare.sh PATH-TO-TEST-HOST}
[ -x "$host" ] || { echo "not an executable: $host"; exit 1; }
REPS=${REPS:-3}; MIB=${BIG_MIB:-1024}; SMALL=${SMALL:-50}; SERVERS=${SERVERS:-"vsftpd pure-ftpd"}
WORKLOADS=${WORKLOADS:-abcdef}
out=$(mktemp -d /tmp/compare.XXXX); root=$out/root; mkdir -p "$root"
port=$((20000 + RANDOM % 20000))
"$host" $port tester 'S3cret!' "$root" >/dev/null 2>"$out/host.err" & hpid=$!
trap 'kill $hpid 2>/dev/null' EXIT
for i in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.1; done
common=(--big-mib "$MIB" --reps "$REPS" --small-count "$SMALL" --workloads "$WORKLOADS")
echo "this server ..." >&2
python3 "$here/ftpbench.py" --port $port --user tester --password 'S3cret!' --root "$root" --label this-server \
  "${common[@]}" --peak-rss-pid $hpid --out "$out/this-server.jsonl" >/dev/null 2>"$out/this-server.err" \
  || { tail -5 "$out/this-server.err"; }
kill $hpid 2>/dev/null
echo "peers: $SERVERS ..." >&2
SERVERS=$SERVERS REPS=$REPS BIG_MIB=$MIB RESULTS=$out bash "$here/peers.sh" -- --small-count "$SMALL" \
  --workloads "$WORKLOADS" >/dev/null 2>"$out/peers.err" || tail -5 "$out/peers.err"
files=("$out/this-server.jsonl")
for s in $SERVERS; do [ -s "$out/$s.jsonl" ] && files+=("$out/$s.jsonl"); done
python3 "$here/ftpbench.py" --table "${files[@]}"
echo "results: $out"
