"""Starts `usbdaq serve` as a person would and reads the URL it prints; the
browser and the HTTP tests of the page share it."""
import json
import os
import re
import signal
import subprocess
import threading
import time
import urllib.parse

URL = re.compile(r"open (http://\S+) in a browser")


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("USBDAQ_")}
    env.update(extra)
    return env


class Served:
    """One run of `usbdaq serve` (args are the whole command line after the
    program, or a wrapper such as usbdaq-sim run), stopped with Ctrl-C."""

    def __init__(self, command, env=None, wait=10.0):
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env=env if env is not None else clean_env())
        self.printed = ""
        found = threading.Event()

        def read():  # the lines it prints, as they come; the URL is one of them
            for line in self.proc.stdout:
                self.printed += line
                match = URL.search(line)
                if match and not found.is_set():
                    self.url = match.group(1)
                    found.set()
            found.set()

        threading.Thread(target=read, daemon=True).start()
        if found.wait(wait) and hasattr(self, "url"):
            parts = urllib.parse.urlsplit(self.url)
            self.authority = parts.netloc
            self.host, self.port = parts.hostname, parts.port
            return
        self.proc.kill()
        raise AssertionError(f"usbdaq serve printed no URL: {self.printed!r} {self.proc.stderr.read()!r}")

    def api(self, path):
        """The URL of path, with the token the printed URL carries, if any."""
        query = urllib.parse.urlsplit(self.url).query
        return f"http://{self.authority}/{path}" + (f"?{query}" if query else "")

    def stop(self, sig=signal.SIGINT, timeout=10):
        """Ctrl-C (or sig); returns (exit status, seconds it took, stderr)."""
        if self.proc.poll() is None:
            started = time.monotonic()
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            took = time.monotonic() - started
        else:
            took = 0.0
        err = self.proc.stderr.read()
        self.proc.stderr.close()
        return self.proc.returncode, took, err


def events(served, count, timeout=10.0, headers=None):
    """The first `count` events the page's event stream sends, parsed, or
    those that came within `timeout` seconds."""
    import http.client
    conn = http.client.HTTPConnection(served.host, served.port, timeout=timeout)
    path = urllib.parse.urlsplit(served.api("api/events"))
    conn.request("GET", path.path + ("?" + path.query if path.query else ""), headers=headers or {})
    resp = conn.getresponse()
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        line = resp.fp.readline()
        if not line:
            break
        line = line.decode()
        if line.startswith("data: "):
            got.append(json.loads(line[6:]))
    conn.close()
    return got
