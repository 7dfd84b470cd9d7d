# Stages of a long run (sourced by scripts/test-all.sh and .ci/run): each
# prints its start time and length; the outermost run prints a table of
# them at the end, also when a stage fails.
#
#   . scripts/stages.sh
#   stages_begin FILE              (a run inside another keeps the outer file)
#   stage "Title" COMMAND [ARGS]   runs COMMAND; a failure ends the run
#
# COMMAND runs in a shell of its own, so that `set -e` holds inside it; CPU
# is the user and system time of its processes (from `times`), so that what
# a stage would take on fewer cores can be told from a run on many.

# Seconds of user+sys time of this shell's children so far. `times` runs in
# this shell itself (a command substitution would ask a subshell of its own).
stages_cpu() {
  times >"$TQ_STAGES_FILE.times"
  stages_cpu_now=$(awk 'NR == 2 {
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] }
    printf "%.0f\n", t
  }' "$TQ_STAGES_FILE.times")
}

stages_begin() {
  if [ -z "${TQ_STAGES_FILE:-}" ]; then
    TQ_STAGES_FILE=$1
    export TQ_STAGES_FILE
    : >"$TQ_STAGES_FILE"
    stages_started=$(date +%s)
    trap 'stages_table' EXIT
  fi
}

stage() {
  title=$1
  shift
  started=$(date +%s)
  stages_cpu
  cpu_before=$stages_cpu_now
  printf '\n==== %s (started %s)\n' "$title" "$(date -u +%H:%M:%S)"
  set +e
  "$@"
  status=$?
  set -e
  wall=$(($(date +%s) - started))
  stages_cpu
  cpu=$((stages_cpu_now - cpu_before))
  result=ok
  [ "$status" = 0 ] || result="FAILED ($status)"
  printf '%s\t%s\t%s\t%s\t%s\n' "$title" "$(date -u -d "@$started" +%H:%M:%S)" "$wall" "$cpu" \
    "$result" >>"$TQ_STAGES_FILE"
  printf '==== %s: %s in %d s (CPU %d s)\n' "$title" "$result" "$wall" "$cpu"
  [ "$status" = 0 ] || exit "$status"
}

stages_table() {
  status=$?
  [ -s "$TQ_STAGES_FILE" ] || return 0
  printf '\n==== Stages (%d cores)\n' "$(nproc)"
  awk -F '\t' -v total="$(($(date +%s) - stages_started))" '
    { printf "%-72.72s %s %6d s %7d s  %s\n", $1, $2, $3, $4, $5; cpu += $4 }
    END { printf "%-72s %8s %6d s %7d s\n", "All", "", total, cpu }' "$TQ_STAGES_FILE"
  printf '(start UTC, wall time, CPU time user+sys of the stage'"'"'s processes)\n'
  return "$status"
}
