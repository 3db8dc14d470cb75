#!/bin/sh
# usbdaq-sim's man page, rendered as a user reads it: its sections, every
# option, the faults, the version, and no character lost to "?".
# usage: sim_man_page_test.sh PAGE USBDAQ-SIM
set -u
page=$1
sim=$2
fail() { echo "FAIL: $*"; exit 1; }
[ -s "$page" ] || fail "no man page at $page"
text=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -P cat -l "$page" 2>&1) || fail "man -l $page: $text"
for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT EXAMPLES "SEE ALSO"; do
  printf '%s\n' "$text" | grep -q "^$heading\$" || fail "no $heading section"
done
printf '%s\n' "$text" | grep -q "usbdaq-sim - serve a virtual USB data-acquisition module" || fail "no name line"
# Every option of --help, and the page's version is the program's.
for option in $("$sim" --help | sed -n 's/^  \(-h,\)\{0,1\}\(--[a-z-]*\).*/\2/p'); do
  printf "%s\n" "$text" | grep -q -E -- "^ *(-h,)?$option( |$)" || fail "option $option is not on the page"
done
version=$("$sim" --version)
printf '%s\n' "$text" | grep -q "$version" || fail "the page does not say '$version'"
printf '%s\n' "$text" | grep -q "NAME one of silence, delay" || fail "the faults are not listed"
printf '%s\n' "$text" | grep -q "exits with its command's status" || fail "no exit status"
if printf '%s\n' "$text" | grep -q '??'; then fail "characters lost: $(printf '%s\n' "$text" | grep '??' | head -3)"; fi
echo "usbdaq-sim.1: every section, option and fault is there"
