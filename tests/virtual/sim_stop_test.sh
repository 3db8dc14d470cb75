#!/bin/sh
# usbdaq-sim serves until SIGTERM or SIGINT, then exits 0, removes its link,
# and its pseudo-terminal is gone.  usage: sim_stop_test.sh USBDAQ-SIM OPEN-REPORT
# Other tests running at the same time may be given the same pts number as
# soon as it is free; a pts made since is told apart by its change time.
set -u
sim=$1
report=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

for sig in TERM INT; do
  : >"$dir/path"
  "$sim" --link "$dir/tty" >"$dir/path" &
  pid=$!
  i=0
  while [ ! -s "$dir/path" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  path=$(cat "$dir/path")
  case "$path" in /dev/pts/*) ;; *) fail "no pty path printed: '$path'" ;; esac
  [ -L "$dir/tty" ] || fail "no link at $dir/tty"
  USBDAQ_DEVICE="$dir/tty" "$report" || fail "open through the link"
  made=$(stat -c %z "$path")
  kill -s "$sig" "$pid"
  if wait "$pid"; then :; else fail "SIG$sig: exit status $?"; fi
  [ ! -e "$dir/tty" ] || fail "SIG$sig: link left behind"
  if [ "$(stat -c %z "$path" 2>/dev/null)" = "$made" ]; then fail "SIG$sig: $path is still there"; fi
  echo "SIG$sig: stopped cleanly"
done
