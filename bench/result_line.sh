# Sourced by the bench/compare_*.sh scripts that time commands in the shell. Prints one line
# for bench/compare_all.sh:
#   RESULT|<job>|<peer's name> <peer's figure> <unit>|<our figure> <unit>|<ours over the peer's>x
# with three significant digits or more.
#
#   result_line JOB PEER_NAME PEER_FIGURE OUR_FIGURE UNIT
result_line() {
  awk -v job="$1" -v name="$2" -v peer="$3" -v ours="$4" -v unit="$5" '
    function figure(v) { return sprintf(v >= 100 ? "%.0f" : v >= 1 ? "%.2f" : "%.3f", v) }
    BEGIN {
      printf "RESULT|%s|%s %s %s|%s %s|%s\n", job, name, figure(peer), unit, figure(ours), unit,
        (peer > 0 ? figure(ours / peer) "x" : "-")
    }'
}
