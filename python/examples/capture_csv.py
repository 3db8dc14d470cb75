#!/usr/bin/env python3
"""Captures a series of samples of one analog channel and writes it as CSV.

    python3 capture_csv.py --channel 0 --samples 500 --period-us 100 series.csv

Columns: sample (0, 1, ...), time_s (from the first sample; empty when no
period is known) and volts. Without a module attached, try it on the virtual
one: USBDAQ_DEVICE=sim python3 capture_csv.py series.csv
"""

import argparse
import csv
import sys

import usbdaq


def add_capture_arguments(parser):
    parser.add_argument("--channel", type=int, default=0, help="analog channel (default 0)")
    parser.add_argument("--gain", type=int, default=1,
                        help="gain; the input range is +-10 V / gain (default 1)")
    parser.add_argument("--samples", type=int, default=100,
                        help="how many samples the module takes (default 100)")
    timing = parser.add_mutually_exclusive_group()
    timing.add_argument("--period-us", type=int,
                        help="microseconds between samples")
    timing.add_argument("--rate", type=int,
                        help="samples per second, set as the module's rate (without either, the "
                        "module samples at the rate it has)")


def capture(args):
    """Opens the module, configures the channel and returns its series in
    volts and the period in seconds (None when the module's own rate is used)."""
    with usbdaq.open() as daq:
        daq.set_adc_conf(args.channel, True, args.gain)
        if args.rate is not None:
            daq.set_adc_rate(args.rate)
        # The series read: with its flag set, the second setting is the period.
        timed = args.period_us is not None
        series = daq.read_adc_ex(args.channel, timed, args.samples, args.period_us if timed else 0)
    period = args.period_us / 1e6 if args.period_us else (1 / args.rate if args.rate else None)
    return series, period


def write_csv(f, series, period):
    writer = csv.writer(f)
    writer.writerow(["sample", "time_s", "volts"])
    for i, volts in enumerate(series.tolist()):  # floats at full precision
        writer.writerow([i, "" if period is None else f"{i * period:.9f}", volts])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_capture_arguments(parser)
    parser.add_argument("output", help="CSV file to write, or - for standard output")
    args = parser.parse_args(argv)
    try:
        series, period = capture(args)
    except (usbdaq.DaqError, usbdaq.LibraryNotFoundError, ValueError) as error:
        print(f"capture failed: {error}", file=sys.stderr)
        return 1
    if args.output == "-":
        write_csv(sys.stdout, series, period)
    else:
        with open(args.output, "w", newline="") as f:
            write_csv(f, series, period)
    print(f"wrote {len(series)} samples of channel {args.channel} to {args.output}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
