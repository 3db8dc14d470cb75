# Sourced by scripts/test. The page of `usbdaq serve` in a real browser:
# Debian's headless Chromium driven by Selenium (scripts/setup --tests
# installs chromium, chromium-driver and python3-selenium) against the main
# build's tool on its virtual module. Screenshots go to build/screenshots/
# for review; they are not kept in the repository.
suite "browser" /usr/bin/python3 -W ignore::ResourceWarning "$root/tool/tests/test_serve_browser.py" \
  "$root/build/tool/usbdaq" "$root/build/sim/usbdaq-sim" "$root/build/screenshots"
