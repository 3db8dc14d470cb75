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
[ -s /tmp/udevd.log ] && sed 's/^/udevd: /' /tmp/udevd.log | tail -20
finish
