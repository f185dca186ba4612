# shellcheck shell=bash
# Sourced by the build scripts: the one way they run a step whose output goes to a log.
#
#   logged_step WHO LOG COMMAND...   runs COMMAND with its output in LOG. On failure it says, as WHO,
#                                    the step's command, the log's first errors and last lines, leaves
#                                    the log where it is and exits 1.
#   logged_script WHO LOGDIR         gives the sourcing script say (a line as WHO), die (that line on
#                                    standard error, then exit 1) and step NAME COMMAND... (COMMAND
#                                    logged in LOGDIR/NAME.log).
logged_step() {
  local who=$1 log=$2
  shift 2
  mkdir -p "$(dirname "$log")"
  if ! "$@" >"$log" 2>&1; then
    echo "$who: failed: $(printf '%q ' "$@")" >&2
    # A parallel build's last lines may be other jobs' output: its first errors come first.
    if grep -q -E '^FAILED: |[Ee]rror' "$log"; then
      echo "$who: first errors in $log:" >&2
      grep -m 20 -E '^FAILED: |[Ee]rror' "$log" >&2
    fi
    echo "$who: last lines of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
  fi
}

logged_script() {
  logged_who=$1
  logged_dir=$2
}
say() { echo "$logged_who: $*"; }
die() {
  say "$*" >&2
  exit 1
}
step() {
  local name=$1
  shift
  logged_step "$logged_who" "$logged_dir/$name.log" "$@"
}
