#!/bin/sh
# Records the committed traces again: session.py's calls for each fault class
# against the virtual module with that class's faults, through `usbdaq
# record`, with what the calls returned beside each trace (NAME.out).
# Usage: tests/traces/make_traces.sh [BUILD_DIR]   (default: build)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
export USBDAQ_LIBRARY="$build/libusbdaq.so" PYTHONPATH="$here/../../python"
for name in $(/usr/bin/python3 -c "import sys; sys.path.insert(0, '$here'); import session; print(' '.join(session.FAULTS))"); do
  faults=$(/usr/bin/python3 -c "import sys; sys.path.insert(0, '$here'); import session; print(session.FAULTS['$name'])")
  (cd "$here" && "$build/tool/usbdaq" --sim-options "$faults" record -o "$name.trace" -- \
     /usr/bin/python3 session.py "$name" > "$name.out") &
done
wait
ls -l "$here"/*.trace
