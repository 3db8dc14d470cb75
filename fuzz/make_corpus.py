#!/usr/bin/env python3
"""Writes the fuzzers' seed corpora and named regression inputs from wire frames.

Run from anywhere: python3 fuzz/make_corpus.py. The files it writes are kept in
the repository; the fuzzers grow their own corpora from them elsewhere.
"""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def frame(payload):
    """A reply frame: sync, 24-bit big-endian length, payload."""
    return bytes([0xAA]) + struct.pack(">I", len(payload))[1:] + bytes(payload)


def h(text):
    return bytes.fromhex(text)


def sample(raw):
    return struct.pack(">i", raw)[1:]


# Replies of every read command, as the module sends them.
REPLIES = {
    "read_adc": frame(h("00 03 40 00 00")),
    "read_adc_ex": frame(h("48 03 01 00 00 64 00 00 C8") + sample(0x400000) * 4),
    "read_adcs": frame(h("28") + bytes([0]) + sample(0x7FFFFF) + bytes([1]) + sample(-1)),
    "read_dgt": frame(h("08 03 01")),
    "read_dgts": frame(h("30 02 01 00 00 07 01")),
    "read_cnter": frame(h("10 03 FF FF FF FE")),
    "read_cnters": frame(h("38 00 00 00 00 2A 01 80 00 00 00")),
    "read_all": frame(h("20 01 40 00 00 42 01 83 00 00 00 2A")),
    "read_calibrator": frame(h("F0 59 03 01 00 00 00 FF FF 80")),
    "echo_set_conf": frame(h("13 03 82")),
    "ping_echo": frame(h("03")),
}

# Function index of the read fuzzer, and the item each reply names.
READ_FUNCTIONS = [
    ("read_adc", 0, 3), ("read_adc_ex", 1, 3), ("read_adcs", 2, 0), ("read_dgt", 3, 3),
    ("read_dgts", 4, 0), ("read_cnter", 5, 3), ("read_cnters", 6, 0), ("read_all", 7, 0),
    ("read_calibrator", 8, 3),
]


# A stream that starts with this goes to the parser with its length fields as
# they come (fuzz/length_fields.h); otherwise the targets cut long claims.
AS_THEY_COME = b"as-they!"


def write(folder, name, data):
    path = os.path.join(HERE, folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def regression(target, name, data, seed=True):
    """A named regression input, and a seed too unless it is too slow to fuzz from."""
    write("regressions/" + target, name, data)
    if seed:
        write("corpus/" + target, "regression_" + name, data)


def read_input(function, item, reply, configured=0xFF, gain=1, seed=0, vanish=255, delay=0):
    return bytes([function, configured, gain, item, seed, vanish, delay]) + reply


def main():
    # Parser: chunk seed, mode byte (largest chunk in bits 0..2, bit 3 fresh
    # buffer, bits 4..7 E: length fields as they come on reused buffers), stream.
    for name, reply in REPLIES.items():
        for mode in (0x00, 0x05, 0x0E):
            write("corpus/parser", f"{name}_{mode:02x}", bytes([7, mode]) + reply)
    huge = bytes([0xAA, 0xFF, 0xFF, 0xFF]) + bytes(64)
    for mode in (0xE4, 0xEE):
        write("corpus/parser", f"length_field_16MiB_reused_{mode:02x}", bytes([3, mode]) + huge)
    write("corpus/parser", "length_field_past_the_end_then_frame",
          bytes([5, 0x0C]) + h("AA 00 01 00 07 07") + REPLIES["read_dgt"])
    write("corpus/parser", "noise_then_frame", bytes([1, 3]) + h("01 02 FF 55") + REPLIES["read_adc"])
    write("corpus/parser", "zero_length_then_frame", bytes([1, 2]) + h("AA 00 00 00") + REPLIES["ping_echo"])
    write("corpus/parser", "two_frames_one_chunk", bytes([0, 6]) + REPLIES["read_dgt"] + REPLIES["read_cnter"])

    # Read functions: one seed per function with its well-formed reply, and variants.
    for name, function, item in READ_FUNCTIONS:
        reply = REPLIES[name]
        write("corpus/read", name, read_input(function, item, reply))
        write("corpus/read", name + "_split", read_input(function, item, reply, seed=9))
        write("corpus/read", name + "_truncated", read_input(function, item, reply[:-1]))
        write("corpus/read", name + "_vanish", read_input(function, item, reply, vanish=0, delay=0))
    write("corpus/read", "read_adc_gain0", read_input(0, 3, REPLIES["read_adc"], gain=0))

    # Virtual module: options line, write seed, request packets.
    requests = h("AA 02 00 03  AA 03 13 03 82  AA 01 28  AA 01 30  AA 01 38  AA 01 20"
                 "AA 02 08 03  AA 02 10 01  AA 03 F0 07 02  AA 01 03  AA 05 02 01 01 12 34"
                 "AA 09 48 03 01 00 00 04 00 00 10")
    for options in ("seed=1", "seed=7 fault=split%0.5 fault=noise:3%0.3",
                    "fault=extra-records fault=bad-tag@ReadAll", "channels=64 fault=vanish#3",
                    "baud=57600 fault=late@ReadADC#2"):
        safe = options.replace(" ", "_").replace("=", "-").replace("%", "p").replace("@", "at").replace("#", "n")
        write("corpus/virtual_module", safe, options.encode() + b"\n" + bytes([5]) + requests)

    # Option texts: one per kind of item, and the combinations the READMEs show.
    for i, text in enumerate([
            "seed=7 fault=late@ReadADC", "channels=64 baud=57600 latency=0.5 bytetime=off clock=virtual",
            "ch3=sine:50:2 ch0=dc:-1.25 ch7=noise:0.01:2.5 ch9=dac:1",
            "seed=9 fault=noise:3%0.2 fault=split:4%0.2", "fault=wrong-echo@SetADCConf#2,fault=vanish#3",
            "fault=silence@all;fault=delay:250@Ping%0.5", "fault=huge-length fault=cut fault=truncate",
            "fault=extra-records fault=bad-tag@ReadAll fault=wrong-command fault=wrong-item"]):
        write("corpus/options", f"options_{i}", text.encode())

    # The tool's command lines, arguments separated by NUL bytes: one per
    # command, and the option forms the README shows.
    for i, line in enumerate([
            ["info"], ["--json", "snapshot", "--channels", "0-3,7"], ["read", "3", "--gain", "3=2"],
            ["capture", "3", "--samples", "2000", "--period", "100", "-o", "c.csv", "--plot", "c.svg"],
            ["live", "--count", "1", "--channels", "17"], ["dgt", "set", "5", "high"], ["dgt", "read", "16"],
            ["pwm", "3", "--period", "100", "--duty", "50"], ["counter", "config", "2", "on"],
            ["--sim-options", "fault=late@Ping#1", "read", "3"], ["--device", "/dev/ttyUSB1", "list"],
            ["dgt", "set", "--help"], ["--version"]]):
        write("corpus/arguments", f"arguments_{i}", "\0".join(line).encode())

    # The option target's dictionary: keys, words and separators of the
    # option text, command names from commands.h, fault names from the table of
    # virtual_module.h.
    root = os.path.dirname(HERE)
    with open(os.path.join(root, "src/protocol/commands.h")) as f:
        commands = sorted(set(re.findall(r'Command k\w+\{"(\w+)"', f.read())))
    with open(os.path.join(root, "simulator/model/virtual_module.h")) as f:
        faults = re.findall(r'\{FaultKind::\w+, "([\w-]+)"', f.read())
    words = ["seed=", "channels=", "baud=", "latency=", "bytetime=", "clock=", "fault=", "ch", "on", "off",
             "virtual", "real", "dc:", "sine:", "noise:", "dac:", "all", ":", "@", "%", "#", " ", ",", ";"]
    with open(os.path.join(HERE, "options.dict"), "w") as f:
        f.write("# Written by make_corpus.py: words of the virtual module's option text.\n")
        for w in words + faults + ["@" + c for c in commands]:
            f.write('"%s"\n' % w)

    # Recovery: steps of (what, how, argument); what 0..9 a request (4
    # ReadADC, 9 the series), 10 a handshake; how = answer | echo << 3 | pause << 5.
    PROMPT, PIECES, SLOW, LATE, NEVER, CUT = range(6)
    ECHO_PROMPT, ECHO_LATE, ECHO_FIRST_LOST = 0, 2, 3

    def step(what, answer=PROMPT, echo=ECHO_PROMPT, pause=0, arg=0):
        return bytes([what, answer | echo << 3 | pause << 5, arg])

    recovery = {
        "all_prompt": [step(10), step(0), step(4), step(5), step(9), step(8)],
        "late_then_same_request": [step(10), step(4, LATE, arg=128), step(4), step(4)],
        "late_then_pause_then_same": [step(4, LATE, arg=200), step(4, pause=5), step(4)],
        "late_echoes_then_set_command": [step(10, echo=ECHO_LATE, arg=150), step(0), step(4)],
        "late_then_lost_ping_then_prompt": [step(4, LATE), step(4, echo=ECHO_FIRST_LOST), step(4), step(4), step(4)],
        "cut_then_prompt": [step(5, CUT), step(5), step(5)],
        "never_then_series": [step(1, NEVER), step(9), step(9)],
        "slow_pieces_and_late_set_commands": [step(0, SLOW, arg=90), step(0, PIECES, arg=255), step(0, LATE, arg=3),
                                              step(0), step(0)],
    }
    for name, steps in recovery.items():
        write("corpus/recovery", name, b"".join(steps))
    # Found by the recovery fuzzer. A slow handshake's surplus echo came in
    # time but waited unread through a pause; the next handshake took it for
    # its own echo, and its own came as the set command's answer.
    regression("recovery", "surplus_echo_unread_until_the_next_handshake",
               step(10, echo=ECHO_LATE) + step(10, echo=ECHO_LATE, pause=7) + step(0))
    # The fake module skipped idle time past a limit when a poll's own cost
    # reached it right after an unrelated wake-up (the watchdog of the second
    # step's series, 30 s on), so a call seemed to run a second past its limit.
    regression("recovery", "wake_up_two_polls_before_a_limit",
               h("69 04 15 69 7E F9 75 15 F9") + h("75") * 20)
    # The lockout of the link before its owed-reply queue (its marker ping's
    # echo lost: every later call skipped its own answer), as the fuzzer found
    # it from the all-prompt seed alone; it must pass on today's link.
    regression("recovery", "lockout_after_a_lost_marker_echo",
               step(10) + step(1, LATE) + step(0, LATE, ECHO_FIRST_LOST, pause=7) + step(0) + step(0, arg=9) + step(0))
    regression("recovery", "series_never_returns_after_a_lost_marker_echo",
               step(10, arg=0x82) + step(0, CUT, pause=1, arg=0xC0) + step(0, LATE, ECHO_FIRST_LOST, pause=7) + step(9))

    # Named regressions: inputs that probe the limits, run on every smoke run.
    # Tagged: the parser allocates what the length field claims.
    regression("parser", "length_field_16MiB", bytes([3, 0x0F]) + AS_THEY_COME + huge, seed=False)
    regression("parser", "frame_then_length_field_16MiB", bytes([3, 0x07]) + AS_THEY_COME + REPLIES["read_adc"] + huge, seed=False)
    regression("read", "read_adc_length_field_16MiB", read_input(0, 3, AS_THEY_COME + huge), seed=False)
    regression("read", "read_adc_ex_length_field_16MiB_then_vanish", read_input(1, 3, AS_THEY_COME + huge), seed=False)
    for name, function, size in (("read_dgts", 4, 2), ("read_cnters", 6, 5), ("read_adcs", 2, 4)):
        code = REPLIES[name][4]
        records = b"".join(bytes([i % 4]) + bytes(size - 1) for i in range(257))
        regression("read", f"{name}_257_records", read_input(function, 0, frame(bytes([code]) + records)))
    snapshot = b"".join(bytes([0x40 | (i % 64), 1]) for i in range(65))
    regression("read", "read_all_65_digital_records", read_input(7, 0, frame(b"\x20" + snapshot)))
    regression("read", "read_all_bad_tag", read_input(7, 0, frame(h("20 C5 00 42 01"))))
    regression("read", "read_adcs_gain0", read_input(2, 0, REPLIES["read_adcs"], gain=0))
    # Option texts at the bounds of their numbers and names.
    for name, text in (("seed_at_uint64_max", "seed=18446744073709551615"),
                       ("seed_past_uint64", "seed=18446744073709551616"),
                       ("probability_above_one", "fault=split%1.0000001"),
                       ("nth_past_uint32", "fault=late#4294967296"),
                       ("channel_past_the_last", "ch64=dc:1"),
                       ("number_overflows_to_infinity", "latency=1e999"),
                       ("empty_command", "fault=late@")):
        regression("options", name, text.encode())
    # A series of 0xFFFFFF samples (the fuzzer caps the count), a request split
    # over writes after noise, and a zero-length packet.
    regression("virtual_module", "series_of_16M_samples_and_split_requests",
               b"seed=2 fault=split:2\n" + bytes([9]) + h("AA 09 48 00 01 FF FF FF 00 00 01 13 AA AA 00 AA 02 00 01"))


if __name__ == "__main__":
    main()
