#!/usr/bin/python3
"""Writes the golden values the library's conversions are checked against.

    python3 tests/golden/make_golden.py          # remake sample_volts.txt and calibration.txt
    python3 tests/golden/make_golden.py --check  # exit 1 if the committed files differ

Everything here is made without the library: CPython's float is an IEEE 754
double and every operation on it rounds once, to nearest, ties to even, so

    volts  = (10.0 / gain) * raw / 8388607.0
    second = (field / 256.0) * 0.000001

are the library's arithmetic, operation by operation. Each value written is
also worked out a second way, with exact fractions rounded to 53 bits after
every operation, and the script stops if the two disagree.

The raw samples are the same for every gain 1..127: the boundaries of the
24-bit range and of every power of two, and values found by walking a fixed
pseudo-random sequence where another order of the same operations, or
80-bit x87 intermediates (a 32-bit build without SSE2 running under a host
whose precision control is at 64 bits), give other bits. The calibration
pairs likewise: boundary fields, and second fields where dividing by 10^6 or
an 80-bit product gives other bits than multiplying by the double nearest
10^-6. See README.md beside this script for the file formats.
"""

import argparse
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
VOLTS_FILE = "sample_volts.txt"
CALIBRATION_FILE = "calibration.txt"

FULL_SCALE_VOLTS = 10.0
FULL_SCALE_COUNT = 8388607.0  # 0x7FFFFF
GAINS = range(1, 128)
MICRO = 0.000001  # the double nearest 10^-6

# ---- exact arithmetic rounded to a given number of significant bits ---------
# A value is an exact fraction (numerator, denominator) of Python integers,
# the denominator positive and not necessarily reduced.


def round_bits(value, bits):
    """`value` rounded to `bits` significant bits, to nearest, ties to even."""
    n, d = value
    if n == 0:
        return (0, 1)
    negative = n < 0
    n = abs(n)
    e = n.bit_length() - d.bit_length() - bits  # 2^e is about one unit in the last place

    def scaled(e):  # n / d / 2^e
        return (n, d << e) if e >= 0 else (n << -e, d)

    sn, sd = scaled(e)
    while sn >= sd << bits:
        e += 1
        sn, sd = scaled(e)
    while sn < sd << (bits - 1):
        e -= 1
        sn, sd = scaled(e)
    q, rem = divmod(sn, sd)
    if 2 * rem > sd or (2 * rem == sd and q & 1):
        q += 1
    if negative:
        q = -q
    return (q << e, 1) if e >= 0 else (q, 1 << -e)


def exact(x):
    """An int, a float or a fraction as a fraction."""
    if isinstance(x, tuple):
        return x
    return x.as_integer_ratio() if isinstance(x, float) else (x, 1)


def chain(bits_steps, bits_last, first, *rest):
    """Folds operands left to right with the operators between them ("*" or
    "/"), rounding each intermediate to `bits_steps` bits and the result to
    `bits_last`."""
    n, d = exact(first)
    for i in range(0, len(rest), 2):
        on, od = exact(rest[i + 1])
        n, d = (n * on, d * od) if rest[i] == "*" else (n * od, d * on)
        if d < 0:
            n, d = -n, -d
        n, d = round_bits((n, d), bits_steps)
    return round_bits((n, d), bits_last)


def same(value, fraction):
    """Whether the float `value` is exactly the fraction."""
    n, d = fraction
    vn, vd = value.as_integer_ratio()
    return vn * d == n * vd


def double_of(fraction):
    """An exact 53-bit fraction as a float (the conversion is exact)."""
    value = fraction[0] / fraction[1]
    assert same(value, fraction)
    return value


def bits_hex(value):
    return struct.pack(">d", value).hex().upper()


def signed24(pattern):
    return pattern - (1 << 24) if pattern & 0x800000 else pattern


def signed32(pattern):
    return pattern - (1 << 32) if pattern & 0x80000000 else pattern


# ---- the library's arithmetic and the alternatives that differ from it ------


def volts(gain, raw):
    return (FULL_SCALE_VOLTS / gain) * raw / FULL_SCALE_COUNT


def volts_exact_steps(gain, raw):
    return double_of(chain(53, 53, 10, "/", gain, "*", raw, "/", 8388607))


def x87_volts(gain, raw):
    """Every intermediate in an 80-bit register (64-bit significand)."""
    return chain(64, 53, 10, "/", gain, "*", raw, "/", 8388607)


def x87_volts_scale_stored(gain, raw):
    """10/gain stored as a double first (as a loop over a series may), the rest in registers."""
    scale = round_bits((10, gain), 53)
    return chain(64, 53, scale, "*", raw, "/", 8388607)


def differs(value, fraction):
    return not same(value, fraction)


def second_value(field):
    return (signed24(field) / 256.0) * MICRO


def second_exact_steps(field):
    return double_of(chain(53, 53, signed24(field), "/", 256, "*", MICRO))


def x87_second(field):
    return chain(64, 53, signed24(field), "/", 256, "*", MICRO)


def first_value(field):
    return signed32(field) / 16777216.0


# ---- which values go in ------------------------------------------------------


def pseudo_random(seed, mask):
    """xorshift32: the same sequence on every machine and every Python."""
    state = seed
    while True:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        yield state & mask


def boundary_samples():
    values = {0, 1, 2, -1, -2, 8388607, 8388606, -8388608, -8388607, -8388606}
    for k in range(1, 23):
        for v in (1 << k, (1 << k) - 1, (1 << k) + 1):
            values.update((v, -v))
    return values


# (what shows, quota, predicate on a signed raw sample)
SAMPLE_KINDS = [
    ("80-bit intermediates change the result at gain 3", 20,
     lambda r: differs(volts(3, r), x87_volts(3, r))),
    ("80-bit intermediates change the result at gain 7", 20,
     lambda r: differs(volts(7, r), x87_volts(7, r))),
    ("80-bit intermediates change the result at gain 1 (10/gain exact)", 20,
     lambda r: differs(volts(1, r), x87_volts(1, r))),
    ("10/gain stored, the rest in 80-bit registers, changes the result at gain 100", 20,
     lambda r: differs(volts(100, r), x87_volts_scale_stored(100, r))),
    ("10*raw/8388607/gain differs at gain 3", 15,
     lambda r: volts(3, r) != FULL_SCALE_VOLTS * r / FULL_SCALE_COUNT / 3),
    ("(10/gain)*(raw/8388607) differs at gain 7", 15,
     lambda r: volts(7, r) != (FULL_SCALE_VOLTS / 7) * (r / FULL_SCALE_COUNT)),
    ("the once-rounded exact quotient 10*raw/(8388607*gain) differs at gain 127", 15,
     lambda r: volts(127, r) != FULL_SCALE_VOLTS * r / (FULL_SCALE_COUNT * 127)),
]

SECOND_KINDS = [
    ("dividing by 10^6 differs from multiplying by the double nearest 10^-6", 40,
     lambda f: second_value(f) != (signed24(f) / 256.0) / 1e6),
    ("an 80-bit product changes the result", 40,
     lambda f: differs(second_value(f), x87_second(f))),
]


def pick(kinds, stream, chosen, limit):
    """Walks the stream, giving each kind its quota of values not chosen yet."""
    counts = []
    for name, quota, shows in kinds:
        got = 0
        for tried, value in enumerate(stream):
            if tried >= limit:
                raise SystemExit(f"make_golden: only {got} of {quota} values found: {name}")
            if value not in chosen and shows(value):
                chosen.add(value)
                got += 1
                if got == quota:
                    break
        counts.append((name, got))
    return counts


def choose_samples():
    chosen = boundary_samples()
    boundaries = len(chosen)
    stream = (signed24(v) for v in pseudo_random(0x13579BDF, 0xFFFFFF))
    counts = pick(SAMPLE_KINDS, stream, chosen, limit=200000)
    return sorted(chosen), boundaries, counts


def choose_calibration():
    first_bounds = [0x00000000, 0x00000001, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x01000000,
                    0xFF000000, 0xFF800000, 0x00FFFFFF, 0x80000001, 0x00800000, 0xFFFFFFFE]
    second_bounds = [0x000000, 0x000001, 0xFFFFFF, 0x7FFFFF, 0x800000, 0x800001, 0x000100,
                     0xFFFF00, 0xFFFF80, 0xFFFF38, 0x0000FF, 0x7FFF00]
    seconds = set(second_bounds)
    stream = pseudo_random(0x2468ACE1, 0xFFFFFF)
    counts = pick(SECOND_KINDS, stream, seconds, limit=2000000)
    order = second_bounds + sorted(seconds - set(second_bounds))
    # The first value is exact in a double; its fields are the boundaries,
    # then a pseudo-random field per remaining pair.
    firsts = pseudo_random(0x0F1E2D3C, 0xFFFFFFFF)
    pairs = []
    for i, second in enumerate(order):
        first = first_bounds[i] if i < len(first_bounds) else next(firsts)
        pairs.append((first, second))
    return pairs, len(second_bounds), counts


# ---- the files ---------------------------------------------------------------


def volts_text():
    samples, boundaries, counts = choose_samples()
    x87_changed = {g: sum(differs(volts(g, r), x87_volts(g, r)) for r in samples) for g in GAINS}
    total_x87 = sum(x87_changed.values())
    lines = [
        "# Golden volts of the library's sample conversion, (10.0 / GAIN) * raw / 8388607.0",
        "# in IEEE 754 double arithmetic, one rounding per operation, in that order.",
        "# Made by tests/golden/make_golden.py; do not edit. Remake:",
        "#   python3 tests/golden/make_golden.py",
        "# Each line: GAIN RAW BITS",
        "#   GAIN  1 to 127, decimal",
        "#   RAW   the sample's three wire bytes, 6 hex digits, big-endian two's complement",
        "#         (7FFFFF is 8388607, 800000 is -8388608, FFFFFF is -1)",
        "#   BITS  the resulting double's 64 bits, 16 hex digits, sign bit first",
        f"# {len(samples)} samples for every gain, in order of their signed value:",
        f"#   {boundaries} boundaries (0, +-1, +-2, the range's ends, every +-2^k and +-(2^k +- 1))",
    ]
    lines += [f"#   {n} where {name}" for name, n in counts]
    lines += [
        f"# 80-bit x87 intermediates would change {total_x87} of these {len(samples) * len(GAINS)}"
        f" values (gain 3: {x87_changed[3]}, gain 7: {x87_changed[7]} of {len(samples)}).",
    ]
    for gain in GAINS:
        for raw in samples:
            value = volts(gain, raw)
            if bits_hex(value) != bits_hex(volts_exact_steps(gain, raw)):
                raise SystemExit(f"make_golden: float arithmetic is not IEEE double: {gain} {raw}")
            lines.append(f"{gain} {raw & 0xFFFFFF:06X} {bits_hex(value)}")
    return "\n".join(lines) + "\n"


def calibration_text():
    pairs, boundaries, counts = choose_calibration()
    lines = [
        "# Golden calibration pairs: the two values the library decodes from the",
        "# calibration reply's fixed-point fields, in IEEE 754 double arithmetic.",
        "# Made by tests/golden/make_golden.py; do not edit. Remake:",
        "#   python3 tests/golden/make_golden.py",
        "# Each line: FIRST SECOND FIRST_BITS SECOND_BITS",
        "#   FIRST        the first field's four wire bytes, 8 hex digits: signed 8.24 fixed point",
        "#   SECOND       the second field's three wire bytes, 6 hex digits: signed 16.8 fixed",
        "#                point, in millionths",
        "#   FIRST_BITS   the double FIRST / 2^24 (always exact), 16 hex digits",
        "#   SECOND_BITS  the double (SECOND / 256.0) * 0.000001, the quotient exact and the",
        "#                product by the double nearest 10^-6 rounded once, 16 hex digits",
        f"# {len(pairs)} pairs: {boundaries} with boundary second fields (first fields at their",
        "# boundaries too), then, in order of the field, second fields where",
    ]
    lines += [f"#   {name}: {n}" for name, n in counts]
    for first, second in pairs:
        first_v, second_v = first_value(first), second_value(second)
        if not same(first_v, (signed32(first), 1 << 24)):
            raise SystemExit(f"make_golden: first value {first:08X} not exact")
        if bits_hex(second_v) != bits_hex(second_exact_steps(second)):
            raise SystemExit(f"make_golden: float arithmetic is not IEEE double: {second:06X}")
        lines.append(f"{first:08X} {second:06X} {bits_hex(first_v)} {bits_hex(second_v)}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="compare with the files beside this script instead of writing them")
    parser.add_argument("--dir", type=Path, default=HERE, help="where the files are (default: here)")
    args = parser.parse_args()
    texts = {VOLTS_FILE: volts_text(), CALIBRATION_FILE: calibration_text()}
    stale = []
    for name, text in texts.items():
        path = args.dir / name
        if args.check:
            if not path.is_file() or path.read_text() != text:
                stale.append(name)
        else:
            path.write_text(text)
            print(f"wrote {path} ({text.count(chr(10))} lines)")
    if stale:
        print(f"make_golden: {', '.join(stale)} in {args.dir} differ from what this script makes;"
              " remake them with: python3 tests/golden/make_golden.py", file=sys.stderr)
        return 1
    if args.check:
        print(f"make_golden: {', '.join(texts)} match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
