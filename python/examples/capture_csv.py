#!/usr/bin/env python3
"""Captures a series of samples of one analog channel and writes it as CSV.

    python3 capture_csv.py --channel 0 --gain 1 series.csv

Columns: sample (0, 1, ...) and volts. Without a module attached, try it on the
virtual one served by usbdaq-sim: usbdaq-sim run -- python3 capture_csv.py series.csv
"""

import argparse
import csv
import sys

import usbdaq


def add_capture_arguments(parser):
    parser.add_argument("--channel", type=int, default=0, help="analog channel (default 0)")
    parser.add_argument("--gain", type=int, default=1,
                        help="gain; the input range is +-10 V / gain (default 1)")
    parser.add_argument("--rate", type=int, help="sample rate to set first, in the module's units")
    parser.add_argument("--flag", type=int, default=0, help="series flag, 0 or 1 (default 0)")
    parser.add_argument("--setting-a", type=int, default=100,
                        help="first series setting; the virtual module takes it as the "
                        "sample count (default 100)")
    parser.add_argument("--setting-b", type=int, default=0,
                        help="second series setting; with flag 1 the virtual module takes "
                        "it as the sample period in microseconds (default 0)")


def capture(args):
    """Opens the module, configures the channel and returns its series in volts."""
    with usbdaq.open() as daq:
        daq.set_adc_conf(args.channel, True, args.gain)
        if args.rate is not None:
            daq.set_adc_rate(args.rate)
        return daq.read_adc_ex(args.channel, args.flag, args.setting_a, args.setting_b)


def write_csv(f, series):
    writer = csv.writer(f)
    writer.writerow(["sample", "volts"])
    writer.writerows(enumerate(series.tolist()))  # floats at full precision


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_capture_arguments(parser)
    parser.add_argument("output", help="CSV file to write, or - for standard output")
    args = parser.parse_args(argv)
    try:
        series = capture(args)
    except (usbdaq.DaqError, usbdaq.LibraryNotFoundError) as error:
        print(f"capture failed: {error}", file=sys.stderr)
        return 1
    if args.output == "-":
        write_csv(sys.stdout, series)
    else:
        with open(args.output, "w", newline="") as f:
            write_csv(f, series)
    print(f"wrote {len(series)} samples of channel {args.channel} to {args.output}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
