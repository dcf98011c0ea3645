#!/bin/sh
# The host soak: whole sessions one after another in one host process, usage
# read after each, by either program that prints it per session:
#   session_bench SESSIONS 0 (bench/session; H.264, 2 s of video a session), or
#   ui_soak_tests (ui/tests/soak_test.cc; also checks threads and descriptors
#   after each session, and moves the pointer over the data channel),
# and a summary of its per-session lines: RSS and the heap in use at sessions
# 3, 50 and the last, their least-squares slope per session from session 3
# on, and whether threads and descriptors stayed flat. The load average is
# printed at start and end.
#
# Usage: bench/soak/soak.sh [sessions=100] [program=build/session_bench]
# The program's whole output is kept in soak-PID.log in the current folder.
# `bench/soak/soak.sh --summary LOG` summarises a log of an earlier run.
set -eu
status=0
if [ "${1:-}" = --summary ]; then
  log=$2
else
sessions=${1:-100}
bench=${2:-build/session_bench}
log=soak-$$.log
[ -x "$bench" ] || { echo "no $bench (build the session_bench or ui_soak_tests target)" >&2; exit 2; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
case "$(basename "$bench")" in
  ui_soak_tests*)
    # The allocator setting the host program makes at start (base/allocator.h),
    # for a build whose test program does not make it itself.
    DESKHELP_SOAK_SESSIONS=$sessions MALLOC_MMAP_THRESHOLD_=1048576 "$bench" | tee "$log" ||
      status=$? ;;
  *) "$bench" "$sessions" 0 | tee "$log" || status=$? ;;
esac
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

awk -v from=3 '
  match($0, /session +[0-9]+:/) {
    n = substr($0, RSTART, RLENGTH); gsub(/[^0-9]/, "", n); n += 0
    if (!match($0, /RSS +[0-9.]+ MB, +[0-9]+ threads, +[0-9]+ fds/)) next
    split(substr($0, RSTART, RLENGTH), f, /[ ,]+/)
    rss[n] = f[2]; threads[n] = f[4]; fds[n] = f[6]
    if (match($0, /(malloc|heap) in use +[0-9.]+/)) {
      m = substr($0, RSTART, RLENGTH); gsub(/[^0-9.]/, "", m); heap[n] = m + 0
    }
    if ($0 ~ /FAILED/) failed++
    if (n > last) last = n
  }
  function slope(v,    i, k, sx, sy, sxx, sxy) {
    for (i = from; i <= last; i++) if (i in v) {
      k++; sx += i; sy += v[i]; sxx += i * i; sxy += i * v[i]
    }
    return k > 1 ? (k * sxy - sx * sy) / (k * sxx - sx * sx) : 0
  }
  function at(v, i) { return (i in v) ? sprintf("%.1f", v[i]) : "-" }
  END {
    if (last < from) { print "fewer than " from " sessions in the output"; exit 1 }
    tmin = tmax = threads[from]; fmin = fmax = fds[from]
    for (i = from; i <= last; i++) if (i in threads) {
      if (threads[i] < tmin) tmin = threads[i]; if (threads[i] > tmax) tmax = threads[i]
      if (fds[i] < fmin) fmin = fds[i]; if (fds[i] > fmax) fmax = fds[i]
    }
    mid = last >= 50 ? 50 : int((from + last) / 2)
    printf "\nSoak summary, sessions %d-%d:\n", from, last
    printf "  RSS %s -> %s -> %s MB (sessions %d, %d, %d); slope %+.3f MB/session\n",
           at(rss, from), at(rss, mid), at(rss, last), from, mid, last, slope(rss)
    printf "  heap in use %s -> %s -> %s MB; slope %+.3f MB/session\n",
           at(heap, from), at(heap, mid), at(heap, last), slope(heap)
    # Fewer than at session 3 is no leak (library thread pools shrink).
    printf "  threads %d-%d (%s), fds %d-%d (%s)\n", tmin, tmax,
           tmin == tmax ? "flat" : tmax <= threads[from] ? "never above session " from : "GREW",
           fmin, fmax, fmin == fmax ? "flat" : fmax <= fds[from] ? "never above session " from : "GREW"
    if (failed) printf "  %d session(s) FAILED\n", failed
  }' "$log"
exit "$status"
