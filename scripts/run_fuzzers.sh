#!/bin/bash
# Runs libFuzzer targets of the fuzz build, up to JOBS side by side, and
# prints one line per target in the order given once all have ended:
#   fuzz TARGET: N inputs in S s, R a second, cov C ft F, no failure (load A to B)
# (cov: the edges reached, ft: libFuzzer's features; load: the machine's
# one-minute load average when the target started and ended). A target that
# fails prints the end of its log and the path of the log and of the input
# that stopped it, and the script then exits 1.
#
# usage: run_fuzzers.sh BUILD JOBS LIMIT 'EXTRA ARGS' TARGET...
#   BUILD  the build directory: the targets are those of its sanitizer tree
#          (asan/fuzz/), corpora, logs and saved inputs go to its fuzz/
#   LIMIT  the libFuzzer limit: -max_total_time=S or -runs=N
set -u
build=$1 jobs=$2 limit=$3 extra=$4
shift 4
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
dir=$build/fuzz bin=$build/asan/fuzz
mkdir -p "$dir/artifacts" "$dir/logs"

load() { cut -d' ' -f1 /proc/loadavg; }

# One target: its log in logs/T.log, its summary line in logs/T.result and
# its exit status in logs/T.rc.
run_one() {
  local t=$1 mask=0 log=$dir/logs/$1.log
  mkdir -p "$dir/corpus/$t"
  # qelavi prints a line per file it reads: its targets run with the
  # program's stdout and stderr closed.
  case $t in qelavi_parse | qelavi_repair) mask=3 ;; esac
  local l0 t0 t1 rc
  l0=$(load)
  t0=$(date +%s.%N)
  # shellcheck disable=SC2086
  "$bin/${t}_fuzz" "$dir/corpus/$t" "fuzz/corpus/$t" $limit -print_final_stats=1 \
    -close_fd_mask=$mask -artifact_prefix="$dir/artifacts/$t-" $extra >"$log" 2>&1
  rc=$?
  t1=$(date +%s.%N)
  awk -v t="$t" -v t0="$t0" -v t1="$t1" -v l0="$l0" -v l1="$(load)" -v rc=$rc '
    /stat::number_of_executed_units/ { n = $2 }
    /stat::average_exec_per_sec/ { r = $2 }
    /(DONE|pulse|NEW|REDUCE|INITED) +cov: / {
      for (i = 1; i < NF; ++i) { if ($i == "cov:") c = $(i + 1); if ($i == "ft:") f = $(i + 1) }
    }
    END {
      printf "fuzz %s: %s inputs in %.0f s, %s a second, cov %s ft %s, %s (load %s to %s)\n",
             t, n, t1 - t0, r, c, f, rc == 0 ? "no failure" : "FAILED", l0, l1
    }' "$log" >"$dir/logs/$t.result"
  echo $rc >"$dir/logs/$t.rc"
}

running=0
for t in "$@"; do
  rm -f "$dir/logs/$t.rc" "$dir/logs/$t.result"
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_one "$t" &
  running=$((running + 1))
done
wait

failed=0
for t in "$@"; do
  cat "$dir/logs/$t.result"
  if [ "$(cat "$dir/logs/$t.rc" 2>/dev/null)" != 0 ]; then
    failed=1
    tail -40 "$dir/logs/$t.log"
    echo "fuzz $t FAILED: see $dir/logs/$t.log and $dir/artifacts"
  fi
done
exit $failed
