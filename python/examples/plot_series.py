#!/usr/bin/env python3
"""Captures a series of samples of one analog channel and plots it.

    python3 plot_series.py --channel 3 --samples 400 --period-us 100   # opens a window
    python3 plot_series.py --channel 3 --output series.png             # writes a file

Needs matplotlib (Debian: python3-matplotlib). The capture options are those
of capture_csv.py, which must sit beside this file.
"""

import argparse
import sys

import usbdaq
from capture_csv import add_capture_arguments, capture


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    add_capture_arguments(parser)
    parser.add_argument("--output", help="image file to write instead of opening a window")
    args = parser.parse_args(argv)
    try:
        import matplotlib
        if args.output:
            matplotlib.use("Agg")  # no display needed to write a file
        import matplotlib.pyplot as plt
    except ImportError:
        print("plotting needs matplotlib: install python3-matplotlib "
              "or pip install matplotlib", file=sys.stderr)
        return 2
    try:
        series, period = capture(args)
    except (usbdaq.DaqError, usbdaq.LibraryNotFoundError, ValueError) as error:
        print(f"capture failed: {error}", file=sys.stderr)
        return 1
    figure, axes = plt.subplots()
    if period is None:
        axes.plot(range(len(series)), series, linewidth=0.8)
        axes.set_xlabel("sample")
    else:
        axes.plot([i * period * 1e3 for i in range(len(series))], series, linewidth=0.8)
        axes.set_xlabel("time (ms)")
    axes.set_ylabel("volts")
    axes.set_title(f"channel {args.channel}, gain {args.gain}: {len(series)} samples")
    if args.output:
        figure.savefig(args.output)
        print(f"wrote {args.output}", file=sys.stderr)
    else:
        plt.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
