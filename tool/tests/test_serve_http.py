#!/usr/bin/env python3
"""`usbdaq serve` over plain HTTP, as another site's page or another machine
would reach it: who is refused, what the outputs answer without --control and
with it, the headers every answer carries, and the end on Ctrl-C.

Usage: test_serve_http.py USBDAQ_BINARY [unittest arguments]
"""
import http.client
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_fixture import Served, clean_env, events  # noqa: E402

TOOL = None

# The output endpoints and a body each would accept with --control.
OUTPUTS = [
    ("api/dgt", {"line": 3, "state": "high"}),
    ("api/pwm", {"line": 2, "period": 1000, "duty": 25}),
    ("api/dac/level", {"channel": 0, "level": 16384}),
    ("api/dac/wave", {"channel": 1, "waveform": "sine", "millihertz": 50000}),
]


def request(served, method, path, headers=None, body=None, host=None):
    conn = http.client.HTTPConnection(served.host, served.port, timeout=10)
    parts = urllib.parse.urlsplit(served.api(path) if not path.startswith("/") else f"http://x{path}")
    target = parts.path + ("?" + parts.query if parts.query else "")
    conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
    conn.putheader("Host", host if host is not None else served.authority)
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    data = json.dumps(body).encode() if body is not None else b""
    if body is not None:
        conn.putheader("Content-Type", "application/json")
        conn.putheader("Content-Length", str(len(data)))
    conn.endheaders(data if body is not None else None)
    resp = conn.getresponse()
    payload = resp.read()
    conn.close()
    return resp.status, dict(resp.getheaders()), payload


def serve(*args, sim_options=None):
    command = [TOOL, "--sim", *(["--sim-options", sim_options] if sim_options else []), "serve",
               "--http", "127.0.0.1:0", *args]
    return Served(command)


class Refusals(unittest.TestCase):
    """A page of another site, or a name pointed at loopback, reads nothing."""

    @classmethod
    def setUpClass(cls):
        cls.served = serve("2")
        cls.own = f"http://{cls.served.authority}"

    @classmethod
    def tearDownClass(cls):
        cls.served.stop()

    def test_foreign_origin_or_host_is_refused(self):
        port = self.served.port
        cases = [
            # (what, method, path, headers, host, status)
            ("own page", "GET", "api/info", {}, None, 200),
            ("own page by name", "GET", "api/info", {}, f"localhost:{port}", 200),
            ("own origin", "GET", "api/info", {"Origin": self.own}, None, 200),
            ("another site's page", "GET", "api/info", {"Origin": "http://evil.example"}, None, 403),
            ("another port of loopback", "GET", "api/info", {"Origin": f"http://127.0.0.1:{port + 1}"}, None, 403),
            ("a name pointed at loopback", "GET", "api/info", {}, f"evil.example:{port}", 403),
            ("the right name, another port", "GET", "api/info", {}, f"127.0.0.1:{port + 1}", 403),
            ("no Host at all", "GET", "api/info", {}, "", 403),
            ("the event stream to another site", "GET", "api/events", {"Origin": "http://evil.example"}, None, 403),
            ("the page itself by a foreign name", "GET", "/", {}, f"evil.example:{port}", 403),
            ("the chart library by a foreign name", "GET", "/lib/chart.js", {}, f"evil.example:{port}", 403),
            ("a change without Origin", "POST", "api/dgt", {}, None, 403),
            ("a change from another site", "POST", "api/dgt", {"Origin": "http://evil.example"}, None, 403),
        ]
        for what, method, path, headers, host, status in cases:
            with self.subTest(what):
                body = {"line": 3, "state": "high"} if method == "POST" else None
                got, _, payload = request(self.served, method, path, headers, body, host)
                self.assertEqual(got, status, payload)
                if status == 403:
                    self.assertIn("error", json.loads(payload))

    def test_outputs_answer_403_without_control(self):
        for path, body in OUTPUTS:
            with self.subTest(path):
                status, _, payload = request(self.served, "POST", path, {"Origin": self.own}, body)
                self.assertEqual(status, 403, payload)
                self.assertIn("--control", json.loads(payload)["error"])
                status, headers, _ = request(self.served, "GET", path)
                self.assertEqual(status, 405)
                self.assertEqual(headers.get("Allow"), "POST")
        # Nothing was driven: line 3 reads as the module's own pattern still.
        snapshot = json.loads(request(self.served, "GET", "api/info")[2])["snapshot"]
        self.assertNotIn("output", json.dumps(snapshot))

    def test_every_answer_forbids_inline_script_and_framing(self):
        for path in ["/", "/serve.js", "/lib/chart.js", "api/info", "api/nothing-here"]:
            with self.subTest(path):
                _, headers, _ = request(self.served, "GET", path)
                csp = headers["Content-Security-Policy"]
                directives = {d.split()[0]: d.split()[1:] for d in csp.split(";") if d.strip()}
                self.assertEqual(directives["script-src"], ["'self'"])
                self.assertNotIn("'unsafe-inline'", csp)
                self.assertEqual(directives["frame-ancestors"], ["'none'"])
                self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    def test_page_holds_no_inline_script(self):
        _, _, page = request(self.served, "GET", "/")
        for tag in re.findall(rb"<script[^>]*>", page):
            self.assertIn(b"src=", tag)
        self.assertNotRegex(page, rb"<script[^>]*>\s*[^<\s]")
        self.assertNotRegex(page, rb"\son\w+=")


class Control(unittest.TestCase):
    """With --control the page drives outputs, each value checked as the tool's arguments are."""

    @classmethod
    def setUpClass(cls):
        cls.served = serve("--control", "6")  # channel 6: analog output 0 looped back on the virtual module
        cls.own = f"http://{cls.served.authority}"

    @classmethod
    def tearDownClass(cls):
        cls.served.stop()

    def post(self, path, body):
        status, _, payload = request(self.served, "POST", path, {"Origin": self.own}, body)
        return status, json.loads(payload)

    def test_values_the_tool_refuses_are_refused_with_its_message(self):
        cases = [
            ("api/pwm", {"line": 2, "period": 1000, "duty": 100}, "must be 1..99, not 100"),
            ("api/dgt", {"line": 3, "state": "sideways"}, "high or low"),
            ("api/dgt", {"line": 300, "state": "high"}, "must be 0..255, not 300"),
            ("api/dac/level", {"channel": 0, "level": 40000}, "must be -32768..32767, not 40000"),
            ("api/dac/wave", {"channel": 0, "waveform": "sine", "millihertz": 0}, "must be 1..16777215, not 0"),
            ("api/dgt", {"line": "--help", "state": "high"}, "whole number or a word"),
            ("api/dgt", {"line": 3}, "'state'"),
            ("api/dgt", {"line": 20, "state": "high"}, "digital line 20 is not on this module"),
        ]
        for path, body, message in cases:
            with self.subTest(body=body):
                status, answer = self.post(path, body)
                self.assertEqual(status, 400, answer)
                self.assertIn(message, answer["error"])

    def test_outputs_are_driven(self):
        for path, body in OUTPUTS:
            with self.subTest(path):
                status, answer = self.post(path, body)
                self.assertEqual(status, 200, answer)
        # The level reaches the looped-back input: the virtual module drives +5 V on output 0.
        status, answer = self.post("api/dac/level", {"channel": 0, "level": 16384})
        self.assertEqual(status, 200, answer)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            block = next(e for e in events(self.served, 10) if e["type"] == "block")
            if abs(block["volts"][-1] - 5.0) < 1e-3:
                break
        self.assertAlmostEqual(block["volts"][-1], 5.0, places=3)


class Remote(unittest.TestCase):
    def test_an_address_other_than_loopback_needs_allow_remote(self):
        p = subprocess.run([TOOL, "--sim", "serve", "--http", "0.0.0.0:0"], capture_output=True, text=True,
                           env=clean_env(), timeout=30)
        self.assertEqual(p.returncode, 2, p.stderr)
        self.assertIn("--allow-remote", p.stderr)

    def test_allow_remote_needs_the_token(self):
        served = Served([TOOL, "--sim", "serve", "--http", "0.0.0.0:0", "--allow-remote"])
        try:
            token = urllib.parse.parse_qs(urllib.parse.urlsplit(served.url).query)["token"][0]
            self.assertRegex(token, r"^[0-9a-f]{32}$")
            port = served.port
            served.host = "127.0.0.1"
            host = f"0.0.0.0:{port}"
            cases = [
                ("the token in the URL", f"/api/info?token={token}", {}, 200),
                ("no token", "/api/info", {}, 403),
                ("a wrong token", f"/api/info?token={token[:-1]}0" if token[-1] != "0" else f"/api/info?token={token[:-1]}1", {}, 403),
                ("a shorter token", f"/api/info?token={token[:8]}", {}, 403),
                ("the token's cookie", "/api/info", {"Cookie": f"other=1; usbdaq_token={token}"}, 200),
                ("a wrong cookie", "/api/info", {"Cookie": "usbdaq_token=0"}, 403),
            ]
            for what, path, headers, status in cases:
                with self.subTest(what):
                    got, answer_headers, payload = request(served, "GET", path, headers, host=host)
                    self.assertEqual(got, status, payload)
            # On every address: any of the machine's by number, never a name.
            for what, name, status in [("loopback", "127.0.0.1", 200), ("another address", "192.0.2.7", 200),
                                       ("an IPv6 address", "[2001:db8::7]", 200), ("a name", "evil.example", 403),
                                       ("the number at another port", f"192.0.2.7:{port + 1}", 403)]:
                with self.subTest(what):
                    target = name if name.count(":") == 1 and not name.startswith("[") else f"{name}:{port}"
                    got, _, payload = request(served, "GET", f"/api/info?token={token}", host=target)
                    self.assertEqual(got, status, payload)
                    got, _, payload = request(served, "GET", f"/api/info?token={token}", host=target,
                                              headers={"Origin": "http://evil.example"})
                    self.assertEqual(got, 403, payload)
            _, headers, _ = request(served, "GET", f"/?token={token}", host=host)
            self.assertIn(f"usbdaq_token={token}", headers["Set-Cookie"])
            self.assertIn("HttpOnly", headers["Set-Cookie"])
            # A second run has a token of its own.
            other = Served([TOOL, "--sim", "serve", "--http", "0.0.0.0:0", "--allow-remote"])
            self.assertNotEqual(other.url.split("token=")[1], token)
            other.stop()
        finally:
            served.stop()


class Ending(unittest.TestCase):
    def test_ctrl_c_ends_at_once_and_tells_the_page(self):
        served = serve("2", "3")
        got = events(served, 3)
        self.assertEqual({"block", "snapshot"} & {e["type"] for e in got}, {"block", "snapshot"})
        import threading
        seen = []
        reader = threading.Thread(target=lambda: seen.extend(events(served, 1000, timeout=5)))
        reader.start()
        time.sleep(0.3)
        code, took, err = served.stop()
        reader.join(5)
        self.assertEqual(code, 0, err)
        self.assertLess(took, 1.0)
        self.assertEqual(seen[-1]["type"], "end", seen[-3:])
        self.assertIn("stopped", seen[-1]["text"])

    def test_a_series_not_answered_is_marked_and_ctrl_c_still_ends_it(self):
        # The library waits for a series without a limit: past --timeout the
        # page is told, and Ctrl-C ends the run although the call never returns.
        served = Served([TOOL, "--timeout", "1", "--sim", "--sim-options", "fault=silence@ReadADCEx#4", "serve",
                         "--http", "127.0.0.1:0", "3"])
        got = events(served, 1000, timeout=4)
        marks = [e for e in got if e["type"] == "mark"]
        self.assertEqual([m["kind"] for m in marks], ["timeout"], got[-3:])
        self.assertIn("cannot read a series of analog channel 3: the module has not answered for 1", marks[0]["text"])
        code, took, err = served.stop()
        self.assertEqual(code, 128 + signal.SIGINT, err)
        self.assertLess(took, 3.0)
        self.assertIn("interrupted by Ctrl-C: the module had not answered", err)

    def test_series_arrive_in_order_with_every_sample(self):
        served = serve("2", "3", "--block", "50")
        try:
            got = [e for e in events(served, 60) if e["type"] == "block"]
        finally:
            served.stop()
        for channel in (2, 3):
            blocks = [e for e in got if e["channel"] == channel]
            self.assertGreater(len(blocks), 10)
            for a, b in zip(blocks, blocks[1:]):
                self.assertEqual(b["first"], a["first"] + len(a["volts"]))
                self.assertEqual(len(a["volts"]), 50)
                self.assertGreaterEqual(b["t0"], a["t0"] + 50 * a["dt"])


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
