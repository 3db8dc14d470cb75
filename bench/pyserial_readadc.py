#!/usr/bin/python3
"""The user's alternative to the library: one analog read written directly in
Python with pyserial, as a user would write it without usbdaq. Configures the
channel, then times COUNT reads in each of ROUNDS rounds, every read on its
own, and prints one JSON object: the median time of one read, and the median
over the rounds of reads per second.

usage: pyserial_readadc.py DEVICE COUNT ROUNDS
"""
import json
import statistics
import sys
import time

import serial

CHANNEL = 3
GAIN = 1
SYNC = 0xAA


def transact(port, request, reply_len):
    port.write(request)
    reply = port.read(reply_len)
    if len(reply) != reply_len:
        raise SystemExit("pyserial_readadc: no complete reply within the timeout")
    return reply


def configure(port):
    # SetADCConf: channel, enable bit | gain; the module echoes the payload.
    request = bytes([SYNC, 0x03, 0x13, CHANNEL, 0x80 | GAIN])
    reply = transact(port, request, len(request) + 2)
    if reply[4:] != request[2:]:
        raise SystemExit("pyserial_readadc: channel configuration not acknowledged")


def read_adc(port):
    reply = transact(port, bytes([SYNC, 0x02, 0x00, CHANNEL]), 9)
    if reply[0] != SYNC or reply[4] != 0x00 or reply[5] != CHANNEL:
        raise SystemExit("pyserial_readadc: unexpected reply " + reply.hex())
    raw = int.from_bytes(reply[6:9], "big", signed=True)
    return (10.0 / GAIN) * raw / 8388607.0


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    device, count, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with serial.Serial(device, 115200, timeout=5) as port:
        port.reset_input_buffer()
        configure(port)
        rates = []
        each_us = []
        clock = time.perf_counter
        for _ in range(rounds):
            start = clock()
            for _ in range(count):
                before = clock()
                read_adc(port)
                each_us.append((clock() - before) * 1e6)
            rates.append(count / (clock() - start))
    print(json.dumps({"median_us": statistics.median(each_us),
                      "transactions_per_s": statistics.median(rates),
                      "count": count, "rounds": rounds}))


if __name__ == "__main__":
    main()
