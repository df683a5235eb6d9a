#!/usr/bin/env python3
"""Writes regupcase.inc, the upper case of every UTF-16 code unit that has one of a single code
unit, as runs for regrules.cpp:

    python3 module/regupcase.py > module/regupcase.inc

The registry compares key and value names by their upper case, code unit by code unit, with a
table of Windows' own. Unicode's (here from Python's unicodedata) is taken for it: where the two
differ, the rules' reader folds more names together than the registry does, which makes it
refuse, never miss, a name the registry would take for another. Python 3 standard library.
"""

import sys
import unicodedata


def main():
    upper = {}
    for unit in range(0x10000):
        if 0xD800 <= unit <= 0xDFFF:
            continue
        mapped = chr(unit).upper()
        if len(mapped) == 1 and ord(mapped) != unit and ord(mapped) < 0x10000:
            upper[unit] = ord(mapped)
    # Runs of code units with the same distance to their upper case, next to each other (stride
    # 1) or every other one where upper and lower case alternate (stride 2); runs do not overlap.
    runs = []
    for unit in sorted(upper):
        delta = upper[unit] - unit
        if runs:
            first, last, run_delta, stride = runs[-1]
            if run_delta == delta and (unit == last + stride if stride else unit - last in (1, 2)):
                runs[-1] = (first, unit, delta, stride or unit - last)
                continue
        runs.append((unit, unit, delta, 0))
    out = sys.stdout
    out.write(f"// Made by regupcase.py from Unicode {unicodedata.unidata_version}: "
              "{first, last, distance to the upper case, stride}.\n")
    for first, last, delta, stride in runs:
        stride = stride or 1
        out.write(f"{{0x{first:04x}, 0x{last:04x}, {delta}, {stride}}},\n")


if __name__ == "__main__":
    main()
