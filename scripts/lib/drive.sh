# shellcheck shell=bash
# Sourced by the scripts that drive mullwick as a controlling application does: started as a
# coprocess, each command and reply shown with the seconds since `drive_t0` (the time this file
# was sourced, unless the script sets it later).
#   drive_start COMMAND...   start it; its pid is in drive_pid
#   drive_send LINE          write one command; also noted as "SECONDS LINE" in $drive_marks
#   drive_reply              read one reply, 10 s at most, or end the script
# When drive_log names a file, what is shown is also appended there.

drive_t0=$(date +%s.%N)
drive_marks=${drive_marks:-}
drive_log=${drive_log:-/dev/null}

drive_since() { awk -v now="$(date +%s.%N)" -v t0="$drive_t0" 'BEGIN { printf "%.2f", now - t0 }'; }

drive_start() {
  coproc MW { exec "$@"; }
  # shellcheck disable=SC2034  # read by the script that sources this
  drive_pid=$MW_PID
}

drive_send() {
  echo "$(drive_since)s  > $1" | tee -a "$drive_log" >&2
  [ -z "$drive_marks" ] || echo "$(drive_since) $1" >>"$drive_marks"
  echo "$1" >&"${MW[1]}"
}

drive_reply() {
  local line
  IFS= read -r -t 10 line <&"${MW[0]}" || { echo "no reply from mullwick" >&2; exit 1; }
  echo "$(drive_since)s  < $line" | tee -a "$drive_log" >&2
}
