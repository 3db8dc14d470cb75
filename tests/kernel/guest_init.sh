#!/bin/sh
# /init of the kernel suite's guest (tests/kernel/kernel_guest.py builds the
# initramfs around it). Debian's kernel, its FTDI serial driver bound to
# QEMU's emulated chip, Debian's systemd-udevd with the project's rule, and
# the project's build. Results go to the console as "@@ ..." lines; the host
# acts on "@@ HOST unplug" and "@@ HOST replug".
PATH=/bin
export PATH
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
# shellcheck source=/dev/null
. /etc/kernel-suite.env

say() { echo "@@ $*"; }
check() {  # check NAME STATUS SEEN: STATUS 0 passes
  if [ "$2" -eq 0 ]; then say "CHECK ok $1: $3"; else say "CHECK FAIL $1: $3"; fi
}
finish() {
  say "DONE"
  sync
  poweroff -f
}
uptime_s() { cut -d' ' -f1 /proc/uptime; }
# The one tty of the FTDI serial driver, once it is there.
ftdi_tty() {
  for t in /sys/class/tty/ttyUSB*; do
    [ -e "$t/device/driver" ] || continue
    [ "$(basename "$(readlink "$t/device/driver")")" = ftdi_sio ] && basename "$t" && return 0
  done
  return 1
}
wait_tty() {  # wait_tty TENTHS
  i=0
  while [ "$i" -lt "$1" ]; do
    tty=$(ftdi_tty) && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
wait_file() {  # wait_file PATH TENTHS
  i=0
  while [ ! -e "$1" ] && [ "$i" -lt "$2" ]; do sleep 0.1; i=$((i + 1)); done
  [ -e "$1" ]
}
as_user() {  # as_user USER COMMAND: the command as a login without root
  su -s /bin/sh "$1" -c "$2"
}
node_access() { stat -L -c '%G %a' "/dev/$1"; }

for m in $MODULES; do
  insmod "/lib/modules/usbdaq/$m.ko" || say "CHECK FAIL insmod $m: failed"
done
if ! wait_tty 150; then
  say "CHECK FAIL the chip appears as a tty of ftdi_sio: none after 15 s"
  dmesg | tail -20
  finish
fi
say "READY $tty $(uptime_s)"

# Discovery, the latency timer, baud search and the kept rate.
"$CHECKS" open "$tty"

# A session recorded through the chip's tty: usbdaq record opens it as the
# library does (by discovery: no USBDAQ_DEVICE) and gives the program a
# pseudo-terminal. The trace and what the program printed go to the host,
# which replays the trace and compares. (A guest without the tool: none.)
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
if [ -n "$TOOL" ]; then
  "$TOOL" record -o /tmp/session.trace -- "$TOOL" --json snapshot >/tmp/session.out 2>/tmp/session.err
  rc=$?
  serial=$(sed -n 's/^serial //p' /tmp/session.trace)
  [ "$rc" -eq 0 ] && [ "$serial" = "$SERIAL" ]
  check "a session recorded through ftdi_sio names the chip's serial" $? \
    "record exited $rc, serial '$serial': $(tr '\n' ' ' </tmp/session.err)"
  sed 's/^/@@ SESSION-TRACE /' /tmp/session.trace
  sed 's/^/@@ SESSION-OUT /' /tmp/session.out
  say "SESSION-END $rc"
fi

# A long series through the emulated chip.
"$CHECKS" capture "$CAPTURE_COUNT" "$CAPTURE_CHANNEL" "$CAPTURE_GAIN"

# Two programs on one tty, as root: the second must be refused. TIOCEXCL
# alone lets root in; an exclusive lock on the tty keeps it out too.
refused_while_held() {  # refused_while_held NAME HOLDER-USER SECOND-USER DEVICE
  rm -f /tmp/held
  hold="USBDAQ_DEVICE=$4 $CHECKS hold /tmp/held 60000"
  if [ "$2" = root ]; then sh -c "$hold" & else as_user "$2" "$hold" & fi
  holder=$!
  if ! wait_file /tmp/held 100; then
    check "$1" 1 "the first program did not open the module"
  else
    second="USBDAQ_DEVICE=$4 $TOOL info"
    if [ "$3" = root ]; then sh -c "$second"; else as_user "$3" "$second"; fi >/tmp/second.out 2>&1
    rc=$?
    seen="usbdaq info exited $rc (11: no module opened): $(tr '\n' ' ' </tmp/second.out)"
    if [ "$rc" -ne 11 ] && [ "$3" = root ]; then
      seen="$seen -- root opened a tty that another program holds: TIOCEXCL does not stop root; the backend needs an exclusive lock on the tty (flock)"
    fi
    [ "$rc" -eq 11 ]
    check "$1" $? "$seen"
  fi
  # The holder is the only one of its kind now; it leaves without closing.
  for p in $(pidof usbdaq_kernel_checks); do kill "$p"; done
  wait "$holder"
  rm -f /tmp/held
}
[ -n "$TOOL" ] && refused_while_held "a second program as root is refused" root root "/dev/$tty"

# What needs udev in the guest (UDEV=0: a guest without it, kernel_guest_arm64.py).
if [ "$UDEV" = 1 ]; then
# The udev rule, applied by Debian's systemd-udevd to the coldplugged chip.
echo 16 >"/sys/class/tty/$tty/device/latency_timer"  # so that the rule's write shows
/lib/systemd/systemd-udevd --daemon 2>/tmp/udevd.log
udevadm trigger --action=add
udevadm settle --timeout=60
udev_checks() {  # udev_checks WHEN
  seen=$(node_access "$tty")
  [ "$seen" = "dialout 660" ]
  check "udev rule at $1 gives $tty to dialout, mode 0660" $? "$seen"
  seen=$(readlink "/dev/usbdaq-$SERIAL")
  [ "$seen" = "$tty" ]
  check "udev rule at $1 links /dev/usbdaq-$SERIAL to $tty" $? "'$seen'"
  seen=$(cat "/sys/class/tty/$tty/device/latency_timer")
  [ "$seen" = 2 ]
  check "udev rule at $1 sets the latency timer to 2" $? "$seen"
  seen=$(udevadm info -q property -n "/dev/$tty" | grep '^TAGS=')
  case "$seen" in *:uaccess:*) ok=0 ;; *) ok=1 ;; esac
  check "udev rule at $1 tags the tty uaccess for the logged-in user" $ok "$seen"
}
udev_checks coldplug
# A "change" keeps the link and the access, and leaves the latency timer alone.
echo 5 >"/sys/class/tty/$tty/device/latency_timer"
udevadm trigger --action=change --subsystem-match=tty
udevadm settle --timeout=60
seen="link '$(readlink "/dev/usbdaq-$SERIAL")', $(node_access "$tty"), latency $(cat "/sys/class/tty/$tty/device/latency_timer")"
[ "$seen" = "link '$tty', dialout 660, latency 5" ]
check "a change event keeps the link and access and writes no latency" $? "$seen"
echo 2 >"/sys/class/tty/$tty/device/latency_timer"

# Access without root through the link: a dialout member opens it; anyone
# else is refused; and a second program of the member is refused.
link=/dev/usbdaq-$SERIAL
as_user daq "USBDAQ_DEVICE=$link $TOOL info" >/tmp/user.out 2>&1
check "a dialout member opens the module through $link" $? "$(tr '\n' ' ' </tmp/user.out)"
as_user nobody "USBDAQ_DEVICE=$link $TOOL info" >/tmp/other.out 2>&1
rc=$?
[ "$rc" -eq 11 ]
check "a user outside dialout is refused" $? "usbdaq info exited $rc: $(tr '\n' ' ' </tmp/other.out)"
refused_while_held "a second program of a dialout member is refused" daq daq "$link"

# Exclusive use ends with its holder however the holder ends: on a real tty
# the kernel clears TIOCEXCL at the last close, which a SIGKILL'd program's
# exit makes too (usbdaq-sim does the same for its pseudo-terminal).
exclusive_use_ends_with_a_killed_holder() {  # exclusive_use_ends_with_a_killed_holder DEVICE
  rm -f /tmp/held
  as_user daq "USBDAQ_DEVICE=$1 $CHECKS hold /tmp/held 60000" &
  holder=$!
  if ! wait_file /tmp/held 100; then
    check "a dialout member opens the module next after its holder was killed (SIGKILL)" 1 \
      "the holder did not open the module"
    return
  fi
  held_by=$(cat /tmp/held)
  as_user daq "USBDAQ_DEVICE=$1 $TOOL info" >/tmp/while.out 2>&1
  while_rc=$?
  kill -9 "$held_by"
  wait "$holder"
  rm -f /tmp/held
  as_user daq "USBDAQ_DEVICE=$1 $TOOL info" >/tmp/next.out 2>&1
  rc=$?
  [ "$while_rc" -eq 11 ] && [ "$rc" -eq 0 ]
  check "a dialout member opens the module next after its holder was killed (SIGKILL)" $? \
    "while held: exit $while_rc (11: refused); after kill -9 of PID $held_by: exit $rc: $(tr '\n' ' ' </tmp/next.out)"
}
exclusive_use_ends_with_a_killed_holder "$link"
fi

# Unplug during an unlimited series read: the host runs device_del.
"$CHECKS" unplug "$tty"
if [ "$UDEV" = 1 ]; then
  udevadm settle --timeout=30
  [ ! -e "/dev/$tty" ] && [ ! -e "$link" ]
  check "the unplug removes /dev/$tty and $link" $? "$(ls /dev | grep -E 'ttyUSB|usbdaq' | tr '\n' ' ')"
else
  wait_gone=0
  while [ -e "/dev/$tty" ] && [ "$wait_gone" -lt 50 ]; do sleep 0.1; wait_gone=$((wait_gone + 1)); done
  [ ! -e "/dev/$tty" ]
  check "the unplug removes /dev/$tty" $? "$(ls /dev | grep -E 'ttyUSB' | tr '\n' ' ')"
fi

# Replug: a new chip on a new chardev; the rule applies on the hotplug event.
say "HOST replug"
if wait_tty 200; then
  if [ "$UDEV" = 1 ]; then
    udevadm settle --timeout=30
    udev_checks hotplug
  fi
  "$CHECKS" reopen
  # Every instrument function, as a dialout member through the link (as
  # root through the tty without udev).
  sim_options="--sim-options=$SIM2_OPTIONS"
  if [ "$UDEV" = 1 ]; then
    as_user daq "$FUNCTIONS --device=$link '$sim_options' --gtest_filter=Functions.*"
  else
    "$FUNCTIONS" "--device=/dev/$tty" "$sim_options" --gtest_filter=Functions.*
  fi >/tmp/functions.out 2>&1
  rc=$?
  if grep -q -E 'SKIPPED|Running 0 tests' /tmp/functions.out; then rc=1; fi
  check "every instrument function through the chip (Functions.*)" $rc \
    "$(grep -E '^\[  (PASSED|FAILED) ' /tmp/functions.out | tr '\n' ' ')"
  [ "$rc" -eq 0 ] || sed 's/^/functions: /' /tmp/functions.out
else
  check "the replugged chip appears as a tty of ftdi_sio" 1 "none after 20 s"
fi
if [ "$UDEV" = 1 ] && [ -n "$TOOL" ]; then
# Two modules at once, each reached by its chip's serial number whatever its
# tty; list --watch through unplugs and plugs; a Python script reading both.
serial_of() { cat "$(readlink -f "/sys/class/tty/$1/device")/../../serial" 2>/dev/null; }
tty_of_serial() {
  for t in /sys/class/tty/ttyUSB*; do
    [ -e "$t/device" ] || continue
    [ "$(serial_of "${t##*/}")" = "$1" ] && echo "${t##*/}" && return 0
  done
  return 1
}
wait_serial() {  # wait_serial SERIAL present|gone TENTHS
  i=0
  while [ "$i" -lt "$3" ]; do
    if tty_of_serial "$1" >/dev/null; then [ "$2" = present ] && return 0; else [ "$2" = gone ] && return 0; fi
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
plug() {  # plug attach|detach CHIP SERIAL: the host acts, the guest waits for the kernel
  say "HOST $1 $2"
  if [ "$1" = attach ]; then wait_serial "$3" present 200; else wait_serial "$3" gone 200; fi
  udevadm settle --timeout=30
}
near() { awk -v v="$1" -v w="$2" 'BEGIN { d = v - w; exit !(d < 0.001 && d > -0.001) }'; }
reaches() {  # reaches SERIAL VOLTS WHEN: serial: opens the module of that chip
  out=$("$TOOL" --device "serial:$1" --json read "$TWO_CHANNEL" 2>&1)
  volts=$(echo "$out" | sed -n 's/.*"volts":\([-0-9.e]*\).*/\1/p')
  near "$volts" "$2" && [ "$(readlink "/dev/usbdaq-$1")" = "$(tty_of_serial "$1")" ]
  check "serial:$1 reaches its module, $3" $? "on /dev/$(tty_of_serial "$1") (the udev rule's /dev/usbdaq-$1 -> $(readlink "/dev/usbdaq-$1")), channel $TWO_CHANNEL reads '$volts' V (its module's level is $2 V): $out"
}
plug detach chip1 "$SERIAL"
plug attach chipA "$SERIAL_A"
plug attach chipB "$SERIAL_B"
seen="$SERIAL_A on $(tty_of_serial "$SERIAL_A"), $SERIAL_B on $(tty_of_serial "$SERIAL_B")"
[ "$seen" = "$SERIAL_A on ttyUSB0, $SERIAL_B on ttyUSB1" ]
check "two chips of different serial numbers, $SERIAL_A attached first" $? "$seen"
reaches "$SERIAL_A" "$VOLTS_A" "attached first"
reaches "$SERIAL_B" "$VOLTS_B" "attached second"

out=$(PYTHONPATH=/opt/usbdaq/python USBDAQ_LIBRARY=$USBDAQ_LIBRARY /usr/bin/python3 /opt/usbdaq/two_modules.py \
  "$TWO_CHANNEL" "$SERIAL_A" "$SERIAL_B" 2>&1)
rc=$?
a=$(echo "$out" | sed -n "s/.*\"$SERIAL_A\": \([-0-9.e]*\).*/\1/p")
b=$(echo "$out" | sed -n "s/.*\"$SERIAL_B\": \([-0-9.e]*\).*/\1/p")
[ "$rc" -eq 0 ] && near "$a" "$VOLTS_A" && near "$b" "$VOLTS_B"
check "a Python script reads both modules in one run" $? "exit $rc: $(echo "$out" | tail -3 | tr '\n' ' ')"

# Both away, then back the other way round: DAQ0077 now takes ttyUSB0.
"$TOOL" --json list --watch >/tmp/watch.jsonl 2>/tmp/watch.err &
watcher=$!
wait_lines() { i=0; while [ "$(wc -l </tmp/watch.jsonl)" -lt "$1" ] && [ "$i" -lt 300 ]; do sleep 0.1; i=$((i + 1)); done; }
started=$(uptime_s)
wait_lines 2
started="the watch printed $(wc -l </tmp/watch.jsonl) lines within $(awk -v a="$started" -v b="$(uptime_s)" 'BEGIN { print b - a }') s;"
plug detach chipA "$SERIAL_A"
plug detach chipB "$SERIAL_B"
plug attach chipB "$SERIAL_B"
plug attach chipA "$SERIAL_A"
wait_lines 6
kill -INT "$watcher"
wait "$watcher"
rc=$?
seen=$(sed -n 's/.*"event":"\([a-z]*\)".*"serial":"\([^"]*\)","tty":"\/dev\/\([^"]*\)".*/\1 \2 \3/p' /tmp/watch.jsonl | tr '\n' ',')
want="present $SERIAL_A ttyUSB0,present $SERIAL_B ttyUSB1,detached $SERIAL_A ttyUSB0,detached $SERIAL_B ttyUSB1,attached $SERIAL_B ttyUSB0,attached $SERIAL_A ttyUSB1,"
[ "$seen" = "$want" ] && [ "$rc" -eq 130 ]
check "list --watch shows each detach and attach in order" $? "$started exit $rc (130: Ctrl-C), $seen $(cat /tmp/watch.err)"
[ "$seen" = "$want" ] || sed 's/^/watch: /' /tmp/watch.jsonl
reaches "$SERIAL_B" "$VOLTS_B" "attached first"
reaches "$SERIAL_A" "$VOLTS_A" "attached second"

# A capture through a few seconds' unplug of its chip: it waits for the same
# serial, opens and configures it again and goes on.
rm -f /tmp/rc.csv
"$TOOL" --device "serial:$SERIAL_B" --json capture "$TWO_CHANNEL" -n "$RECONNECT_COUNT" --block "$RECONNECT_BLOCK" \
  --period "$RECONNECT_PERIOD" --reconnect 60 -o /tmp/rc.csv >/tmp/rc.json 2>/tmp/rc.err &
capturer=$!
i=0
while [ "$(cat /tmp/rc.csv 2>/dev/null | wc -l)" -le $((2 * RECONNECT_BLOCK)) ] && [ "$i" -lt 300 ]; do
  sleep 0.1
  i=$((i + 1))
done
say "HOST away chipB $RECONNECT_AWAY"
wait "$capturer"
rc=$?
rows=$(tail -n +2 /tmp/rc.csv | wc -l)
# Every sample in order, each the level of chip B's module; the widest step of time_s is the gap.
seen=$(awk -F, -v level="$VOLTS_B" 'NR > 1 {
    if ($1 != NR - 2) order++
    d = $4 - level; if (d > 0.001 || d < -0.001) foreign++
    if (NR > 2 && $3 - last > gap) { gap = $3 - last; at = $1 }
    last = $3
  } END { printf "%d out of order, %d not its level, widest step %.3f s before sample %d", order, foreign, gap, at }' /tmp/rc.csv)
gap=$(echo "$seen" | sed -n 's/.*widest step \([0-9.]*\) s.*/\1/p')
reconnects=$(sed -n 's/.*"reconnects":\(\[[^]]*\]\).*/\1/p' /tmp/rc.json)
back_to_resumed=$(echo "$reconnects" | sed -n 's/.*"back_to_resumed_s":\([0-9.e-]*\).*/\1/p')
# The capture's record (the CSV's sidecar) holds both events, in that order.
recorded=$(grep -o '"kind": *"[a-z_]*"' /tmp/rc.csv.json 2>/dev/null | tr -d ' ' | grep -v -e block_boundary -e '"capture"' |
  tr '\n' ' ')
[ "$rc" -eq 0 ] && [ "$rows" -eq "$RECONNECT_COUNT" ] && echo "$seen" | grep -q "^0 out of order, 0 not its level" &&
  awk -v g="$gap" -v a="$RECONNECT_AWAY" 'BEGIN { exit !(g >= a) }' && [ -n "$back_to_resumed" ] &&
  [ "$recorded" = '"kind":"unplug" "kind":"replug" ' ]
check "capture --reconnect keeps every sample through a ${RECONNECT_AWAY} s unplug, the gap marked" $? \
  "exit $rc, $rows of $RECONNECT_COUNT rows, $seen; reconnects $reconnects; events $recorded; $(tr '\n' ' ' </tmp/rc.err)"
[ -n "$back_to_resumed" ] && say "FIGURE reappearance-to-capture-going-on $(awk -v s="$back_to_resumed" 'BEGIN { printf "%.3f", s }') s"
fi

[ -s /tmp/udevd.log ] && sed 's/^/udevd: /' /tmp/udevd.log | tail -20
finish
