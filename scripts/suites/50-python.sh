# The Python package's unittest tests, under Debian's python3, against the
# shared library of the main build and the virtual module its usbdaq-sim
# serves on a pseudo-terminal.
suite "python package" env USBDAQ_LIBRARY="$root/build/libusbdaq.so" \
  /usr/bin/python3 -m unittest discover -s "$root/python/tests" -t "$root/python"
