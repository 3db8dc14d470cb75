# Sourced by scripts/test. Installs the main build into a temporary prefix and
# builds programs against the installed tree only, as a user would: the C++
# example through find_package(usbdaq), the C example through pkg-config;
# then runs them under the installed usbdaq-sim, and the installed tool on a
# virtual module of its own. install_build names another build directory to
# install from (default: build/).

install_and_consume() {
  local prefix
  prefix=$(mktemp -d) || return 1
  # shellcheck disable=SC2064
  trap "rm -rf '$prefix'" RETURN
  local log=$prefix/log
  cmake --install "${install_build:-$root/build}" --prefix "$prefix/usr" >"$log" || { cat "$log"; return 1; }

  local lib
  lib=$(find "$prefix/usr" -name 'libusbdaq.so.*.*' | head -1)
  if ! readelf -d "$lib" | grep -q 'SONAME.*libusbdaq\.so\.1\]'; then
    echo "install: $lib has no versioned SONAME"; return 1
  fi
  [ -f "$prefix/usr/include/usbdaq.h" ] || { echo "install: no header"; return 1; }
  cmake -DBINARY="$lib" -P "$root/tests/check_no_simulator.cmake" || return 1
  # The tool's man page and bash completion, with every command in them.
  local page=$prefix/usr/share/man/man1/usbdaq.1 completion=$prefix/usr/share/bash-completion/completions/usbdaq
  [ -f "$page" ] || { echo "install: no man page"; return 1; }
  [ -f "$completion" ] || { echo "install: no bash completion"; return 1; }
  # usbdaq serve finds its page beside it in the installed tree.
  [ -f "$prefix/usr/share/usbdaq/web/serve.js" ] || { echo "install: no page for usbdaq serve"; return 1; }
  local commands
  commands=$(bash --norc -c "source '$completion'; COMP_WORDS=(usbdaq ''); COMP_CWORD=1; _usbdaq; echo \${COMPREPLY[*]}")
  for command in info list snapshot read capture log show plot live serve dgt counter pwm dac cal; do
    grep -qw -- "$command" <<<"$commands" || { echo "install: completion lacks $command: $commands"; return 1; }
    grep -q "usbdaq $command" "$page" || { echo "install: man page lacks $command"; return 1; }
  done
  echo "man page and bash completion: every command"
  [ -f "$prefix/usr/share/man/man1/usbdaq-sim.1" ] || { echo "install: no usbdaq-sim man page"; return 1; }

  # find_package from a project that knows nothing of the source tree.
  cmake -S "$root/examples/installed" -B "$prefix/consumer" -G Ninja \
    -DCMAKE_PREFIX_PATH="$prefix/usr" >"$log" || { cat "$log"; return 1; }
  cmake --build "$prefix/consumer" >"$log" || { cat "$log"; return 1; }
  local out
  out=$("$prefix/usr/bin/usbdaq-sim" run -- "$prefix/consumer/snapshot") || { echo "consumer failed: $out"; return 1; }
  grep -Eq '^analog channel  0  [-+][0-9]+\.[0-9]{6} V$' <<<"$out" || { echo "consumer printed: $out"; return 1; }
  echo "find_package consumer: $(grep -c . <<<"$out") inputs read"

  # pkg-config, moved prefix and all: the .pc file finds itself.
  mv "$prefix/usr" "$prefix/moved"
  local pc
  pc=$(dirname "$(find "$prefix/moved" -name usbdaq.pc | head -1)")
  # shellcheck disable=SC2046
  cc -o "$prefix/read_series" "$root/examples/read_series.c" \
    $(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs usbdaq) \
    -Wl,-rpath,"$(PKG_CONFIG_PATH=$pc pkg-config --variable=libdir usbdaq)" || return 1
  out=$("$prefix/moved/bin/usbdaq-sim" run -- "$prefix/read_series" 2) || { echo "pkg-config consumer failed: $out"; return 1; }
  grep -q '^series of 100 samples' <<<"$out" || { echo "pkg-config consumer printed: $out"; return 1; }
  echo "pkg-config consumer: $out" | head -1

  # The installed tool finds the installed library beside it.
  out=$("$prefix/moved/bin/usbdaq" --sim --json info) || { echo "installed tool failed: $out"; return 1; }
  python3 -c 'import json,sys; d=json.loads(sys.argv[1]); assert d["handshake"] is True, d' "$out" || return 1
  echo "installed tool: $out"
}

suite "install: find_package and pkg-config consumers of the installed tree" install_and_consume
