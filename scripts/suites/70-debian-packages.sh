# Sourced by scripts/test. The Debian packages (debian/), built from a copy
# of the tree with dpkg-buildpackage into build-debs/, checked by lintian and
# for binaries as the packages ship them (no search path, stripped, their
# debug symbols in the -dbgsym packages), then installed on this machine
# with apt and used from outside the source tree only: the tool on a virtual
# module, a C program built with pkg-config, a CMake project through
# find_package, the Python package with a virtual module. Purging them must
# leave no file of theirs behind. The same packages cross-built for arm64 and
# armhf (build-debs-arm64/, build-debs-armhf/) are linted and checked too.

debs_sudo() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

# Every ELF file of the packages in DIR (their trees extracted there) carries
# no RPATH or RUNPATH and no symbol table, and its debug symbols are in a
# -dbgsym package under its build ID.
debs_binaries_as_shipped() {  # debs_binaries_as_shipped DEB-DIR ELF-FILES (how many at least)
  local tree=$1/tree dbg=$1/dbgsym f checked=0
  rm -rf "$tree" "$dbg"
  mkdir -p "$tree" "$dbg"
  local deb
  for deb in "$1"/*.deb; do
    case $deb in
      *-dbgsym_*) dpkg-deb -x "$deb" "$dbg" ;;
      *) dpkg-deb -x "$deb" "$tree" ;;
    esac
  done
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    local name=${f#"$tree"}
    if readelf -d "$f" | grep -Eq '\((RPATH|RUNPATH)\)'; then
      echo "packages: $name has a search path: $(readelf -d "$f" | grep -E 'RPATH|RUNPATH')"; return 1
    fi
    if readelf -S "$f" | grep -Eq ' \.(symtab|debug_info) '; then
      echo "packages: $name is not stripped"; return 1
    fi
    local id
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    if [ -z "$id" ] || [ ! -f "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ]; then
      echo "packages: $name has no debug symbols in a -dbgsym package (build ID '$id')"; return 1
    fi
    checked=$((checked + 1))
  done < <(find "$tree" -type f -print0)
  [ "$checked" -ge "$2" ] || { echo "packages: only $checked ELF files found"; return 1; }
  echo "packages: $checked ELF files, no search path, stripped, debug symbols split off"
}

# Files under /usr and /etc named for the project: what an install added and
# a purge must take away again.
debs_project_files() {
  find /usr /etc -xdev \( -iname '*usbdaq*' -o -path '*/usbdaq/*' \) 2>/dev/null | sort
}

# Builds the packages into OUT, lints them and checks their binaries.
debs_build_and_check() {  # debs_build_and_check OUT ELF-FILES [dpkg-buildpackage options]
  local out=$1 elf_files=$2
  shift 2
  local log=$out/build.log
  mkdir -p "$out"
  rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
  local start=$SECONDS
  USBDAQ_DEB_JOBS=$jobs "$root/scripts/build-debs" "$out" "$@" >"$log" 2>&1 || { tail -30 "$log"; return 1; }
  echo "packages built in $((SECONDS - start)) s: $(cd "$out" && ls ./*.deb | tr '\n' ' ')"
  local tags
  tags=$(lintian --fail-on error,warning "$out"/*.changes 2>&1) ||
    { grep -v '^running with root privileges' <<<"$tags"; echo "packages: lintian found the above"; return 1; }
  echo "lintian: no error or warning"
  debs_binaries_as_shipped "$out" "$elf_files"
}

debs_build_install_purge() {
  local out=$root/build-debs
  debs_build_and_check "$out" 4 || return 1

  local names=(libusbdaq1 libusbdaq-diagnosis1 libusbdaq-dev usbdaq python3-usbdaq)
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -q)
  debs_sudo "${apt[@]}" purge "${names[@]}" >/dev/null 2>&1
  local before
  before=$(debs_project_files)
  local work
  work=$(mktemp -d) || return 1
  # shellcheck disable=SC2064
  trap "rm -rf '$work'; debs_sudo ${apt[*]} purge ${names[*]} >/dev/null 2>&1" RETURN
  local debs=() package
  for package in "${names[@]}"; do debs+=("$(ls "$out/${package}"_*.deb)"); done
  debs_sudo "${apt[@]}" install --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 ||
    { tail -20 "$work/apt.log"; return 1; }
  echo "installed: ${names[*]}"

  # Everything below runs outside the source tree, with nothing pointing at it.
  cd "$work" || return 1
  local clean=(env -u USBDAQ_LIBRARY -u USBDAQ_SIM_PROGRAM -u PYTHONPATH -u LD_LIBRARY_PATH
    PATH=/usr/sbin:/usr/bin:/sbin:/bin)
  local out_info
  out_info=$("${clean[@]}" usbdaq --sim info) || { echo "usbdaq --sim info failed: $out_info"; return 1; }
  echo "usbdaq --sim info: $(head -1 <<<"$out_info")"
  [ "$("${clean[@]}" sh -c 'command -v usbdaq')" = /usr/bin/usbdaq ] || { echo "packages: usbdaq not in /usr/bin"; return 1; }
  [ -f /usr/lib/udev/rules.d/60-usbdaq.rules ] || { echo "packages: no udev rule in /usr/lib/udev/rules.d"; return 1; }
  [ -f /usr/share/bash-completion/completions/usbdaq ] || { echo "packages: no bash completion"; return 1; }
  "${clean[@]}" man -w usbdaq usbdaq-sim >/dev/null || { echo "packages: man pages missing"; return 1; }

  # C through pkg-config, with no search path of its own: the loader finds the library.
  # shellcheck disable=SC2046
  "${clean[@]}" cc -Wall -Werror -o "$work/read_series" "$root/examples/read_series.c" \
    $("${clean[@]}" pkg-config --cflags --libs usbdaq) || return 1
  local out_c
  out_c=$("${clean[@]}" usbdaq-sim run -- "$work/read_series" 2) || { echo "pkg-config program failed: $out_c"; return 1; }
  grep -q '^series of 100 samples' <<<"$out_c" || { echo "pkg-config program printed: $out_c"; return 1; }
  echo "pkg-config program: $(tail -1 <<<"$out_c")"
  # C++ through find_package, without a prefix path.
  "${clean[@]}" cmake -S "$root/examples/installed" -B "$work/consumer" -G Ninja >"$work/cmake.log" &&
    "${clean[@]}" cmake --build "$work/consumer" >>"$work/cmake.log" || { cat "$work/cmake.log"; return 1; }
  "${clean[@]}" usbdaq-sim run -- "$work/consumer/snapshot" | grep -Eq '^analog channel  0  [-+][0-9]+\.[0-9]{6} V$' ||
    { echo "find_package program failed"; return 1; }
  echo "find_package program: ok"

  # Python: the package, the library and usbdaq-sim as installed.
  local out_py
  out_py=$("${clean[@]}" /usr/bin/python3 -I -c '
import usbdaq, usbdaq._diagnosis as d
assert usbdaq.__file__.startswith("/usr/lib/python3/dist-packages/usbdaq/"), usbdaq.__file__
with usbdaq.simulated() as daq:
    daq.set_adc_conf(3, True, 1)
    volts = daq.read_adc(3)
cause = d.open_failure_cause(None, "/dev/usbdaq-no-such-tty")
assert "no such file" in cause.lower() or "does not exist" in cause.lower(), cause
print(f"import usbdaq from {usbdaq.__file__}; channel 3 on the virtual module: {volts:+.6f} V; diagnosis: {cause[:60]}")
') || { echo "python3 on the installed packages failed: $out_py"; return 1; }
  echo "$out_py"
  cd "$root" || return 1

  debs_sudo "${apt[@]}" purge "${names[@]}" >"$work/purge.log" 2>&1 || { tail -20 "$work/purge.log"; return 1; }
  local left
  left=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${names[@]}" 2>/dev/null | grep -v '^un ' | grep -v '^ *$')
  [ -z "$left" ] || { echo "packages: still known to dpkg after purge: $left"; return 1; }
  local after
  after=$(debs_project_files)
  if [ "$after" != "$before" ]; then
    echo "packages: purge left behind:"; comm -13 <(echo "$before") <(echo "$after"); return 1
  fi
  echo "purged: nothing left behind"
}

suite "debian packages: build, lintian, install, use, purge" debs_build_install_purge

# Cross-built for arm64 and armhf (their -dev libraries from Debian's
# packages of that architecture, the man pages written under qemu-user; the
# tool without HDF5, profile pkg.usbdaq.nohdf5: debian/rules says why):
# lintian and the binaries as shipped, built for the architecture named.
debs_cross() {  # debs_cross ARCH ELF-MACHINE
  DEB_BUILD_OPTIONS=nocheck debs_build_and_check "$root/build-debs-$1" 4 -a "$1" -Ppkg.usbdaq.nohdf5 || return 1
  local tree=$root/build-debs-$1/tree machine file
  for file in "$(find "$tree/usr/lib" -name 'libusbdaq.so.1.*' | head -1)" "$tree/usr/bin/usbdaq"; do
    [ -f "$file" ] || { echo "packages: ${file#"$tree"} missing from the $1 packages"; return 1; }
    machine=$(readelf -h "$file" | sed -n 's/ *Machine: *//p')
    [ "$machine" = "$2" ] || { echo "packages: ${file#"$tree"} for $1 is built for '$machine'"; return 1; }
  done
  echo "$1: libusbdaq and usbdaq built for $machine"
}

suite "debian packages for arm64 (cross)" debs_cross arm64 AArch64
suite "debian packages for armhf (cross)" debs_cross armhf ARM
