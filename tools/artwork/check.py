#!/usr/bin/env python3
"""Checks the committed logo (and its drawing at twice the size), icon, resource collections and
window-mask test picture.

Usage: check.py [repository root]   (default: two folders above this script)
Exits with status 1 and one line per fault when any file is off.
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ET
import zlib
from pathlib import Path

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
LOGO_SIZE = (450, 453)
LAST_OPAQUE_ROW = 330
ICON_SIZE = (256, 232)
ICO_FILE_SIZE = 245054

faults = []


def fault(message):
    faults.append(message)


def read_png(path):
    """Returns (header dict, rows of RGBA tuples) or None; checks chunk CRCs on the way."""
    data = path.read_bytes()
    if not data.startswith(PNG_SIGNATURE):
        fault(f"{path}: not a PNG file")
        return None
    pos, header, idat = len(PNG_SIGNATURE), None, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            fault(f"{path}: bad CRC in chunk {kind!r}")
            return None
        if kind == b"IHDR":
            w, h, depth, colour, comp, filt, interlace = struct.unpack(">IIBBBBB", body)
            header = dict(width=w, height=h, depth=depth, colour=colour, interlace=interlace)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length

    if header is None:
        fault(f"{path}: no IHDR chunk")
        return None
    if (header["depth"], header["colour"], header["interlace"]) != (8, 6, 0):
        fault(f"{path}: want bit depth 8, colour type 6 (RGBA), interlace 0, got "
              f"{header['depth']}, {header['colour']}, {header['interlace']}")
        return header, None
    return header, unfilter(zlib.decompress(idat), header["width"], header["height"])


def unfilter(raw, width, height, bpp=4):
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        previous = line
    return [[tuple(row[x * bpp:(x + 1) * bpp]) for x in range(width)] for row in rows]


def check_png_size(path, header, scale=1):
    want = (LOGO_SIZE[0] * scale, LOGO_SIZE[1] * scale)
    if (header["width"], header["height"]) != want:
        fault(f"{path}: want {want[0]}x{want[1]}, got {header['width']}x{header['height']}")
        return False
    return True


def check_logo(path, scale=1):
    """The logo's alpha; at scale 2 the same rules hold per device row. Returns the pixels."""
    result = read_png(path)
    if result is None or result[1] is None or not check_png_size(path, result[0], scale):
        return None
    alpha = [[px[3] for px in row] for row in result[1]]
    width, height = LOGO_SIZE[0] * scale, LOGO_SIZE[1] * scale
    last_opaque_row = (LAST_OPAQUE_ROW + 1) * scale - 1

    for y in range(last_opaque_row + 1):
        if min(alpha[y]) != 255:
            fault(f"{path}: row {y} is not fully opaque")
            break
    if any(0 in row for row in alpha):
        fault(f"{path}: has a fully transparent pixel; the window mask would get a hole")
    bottom = alpha[height - 1]
    if not all(5 <= a <= 47 for a in bottom):
        fault(f"{path}: bottom row alpha spans {min(bottom)}..{max(bottom)}, want 5..47")
    # Gradual: every column fades without going back up and without a sudden step.
    for x in range(width):
        column = [alpha[y][x] for y in range(last_opaque_row, height)]
        steps = [a - b for a, b in zip(column, column[1:])]
        if min(steps) < 0 or max(steps) > 8:
            fault(f"{path}: alpha of column {x} does not fall gradually below row "
                  f"{last_opaque_row}")
            break
    if alpha[last_opaque_row + 1] == alpha[last_opaque_row]:
        fault(f"{path}: alpha does not start falling right below row {last_opaque_row}")
    return result[1]


def mask_edge(mask, x, y):
    """A pixel of a mask whose eight neighbours are not all on its side of the outline."""
    rows, columns = len(mask), len(mask[0])
    return any(mask[j][i] != mask[y][x]
               for j in range(max(y - 1, 0), min(y + 2, rows))
               for i in range(max(x - 1, 0), min(x + 2, columns)))


def check_logo_2x(path, logo, logo_2x):
    """logotip@2x.png, which Qt shows at a device pixel ratio of 2, is the logo drawn again at
    twice the size: the same outline, the same picture, and sharper than the logo enlarged.

    - The window's shape comes from the logo (alpha not 0). The 2x picture's own mask is that
      mask doubled (each pixel a 2x2 block), give or take the anti-aliased edge: its blocks may
      differ only where the logo's pixel lies on the outline, i.e. has one of its eight
      neighbours on the other side.
    - The same picture: each 2x2 block averaged is the logo's pixel, off by 0.5 per channel on
      average, and by more than 32 in at most 0.1 % of the channel values. (Drawn one logo pixel
      askew, the average is off by 1 and 1 % of the values by more than 32.)
    - Sharp: at least 1 % of the blocks hold a hard edge, a step of more than 64 in a colour
      channel between two of their pixels. Pixel doubling leaves none; the logo enlarged
      smoothly leaves 0.4 %, the drawing at twice the size 1.4 %.
    """
    width, height = LOGO_SIZE
    mask = [[px[3] != 0 for px in row] for row in logo]
    for y in range(height):
        for x in range(width):
            block = [logo_2x[2 * y + j][2 * x + i][3] != 0 for j in (0, 1) for i in (0, 1)]
            if any(inside != mask[y][x] for inside in block) and not mask_edge(mask, x, y):
                fault(f"{path}: the mask at {2 * x},{2 * y} is not the logo's mask doubled "
                      f"(logo pixel {x},{y} is {'in' if mask[y][x] else 'out'}side it)")
                return

    total = off = large = sharp = 0
    for y in range(height):
        top, bottom = logo_2x[2 * y], logo_2x[2 * y + 1]
        for x in range(width):
            block = (top[2 * x], top[2 * x + 1], bottom[2 * x], bottom[2 * x + 1])
            for c in range(4):
                values = [px[c] for px in block]
                difference = abs(sum(values) / 4 - logo[y][x][c])
                total += difference
                large += difference > 32
            sharp += any(max(px[c] for px in block) - min(px[c] for px in block) > 64
                         for c in range(3))
    values = width * height * 4
    if total / values > 0.5 or large > values // 1000:
        fault(f"{path}: averaged in 2x2 blocks it is not the logo: off by {total / values:.2f} "
              f"on average, by more than 32 in {large} channel values")
    if sharp < width * height // 100:
        fault(f"{path}: only {sharp} of its 2x2 blocks hold a hard edge; it looks enlarged, not "
              f"drawn at twice the size")


def expected_holes_alpha(x, y):
    width = LOGO_SIZE[0]
    if 100 <= x <= 139 and 100 <= y <= 139:
        return 0
    if x + y < 30 or (width - 1 - x) + y < 30:
        return 0
    if (x, y) == (300, 300):
        return 0
    if (x, y) == (200, 200):
        return 1
    return 255


def check_holes(path):
    result = read_png(path)
    if result is None or result[1] is None or not check_png_size(path, result[0]):
        return
    for y, row in enumerate(result[1]):
        for x, px in enumerate(row):
            if px[3] != expected_holes_alpha(x, y):
                fault(f"{path}: pixel ({x}, {y}) has alpha {px[3]}, want "
                      f"{expected_holes_alpha(x, y)}")
                return


def check_ico(path):
    data = path.read_bytes()
    if len(data) != ICO_FILE_SIZE:
        fault(f"{path}: {len(data)} bytes, want {ICO_FILE_SIZE}")
        return
    reserved, kind, count = struct.unpack("<HHH", data[:6])
    if (reserved, kind, count) != (0, 1, 1):
        fault(f"{path}: ICONDIR is {reserved}, {kind}, {count}, want 0, 1 (icon), 1 image")
        return
    w, h, colours, pad, planes, bits, size, offset = struct.unpack("<BBBBHHII", data[6:22])
    want = (0, ICON_SIZE[1], 0, 0, 1, 32, ICO_FILE_SIZE - 22, 22)
    if (w, h, colours, pad, planes, bits, size, offset) != want:
        fault(f"{path}: directory entry {(w, h, colours, pad, planes, bits, size, offset)}, "
              f"want {want}")
        return
    image = data[offset:offset + size]
    if image.startswith(PNG_SIGNATURE):
        fault(f"{path}: holds a PNG, want a bitmap")
        return
    (bi_size, bi_width, bi_height, bi_planes, bi_bits, bi_compression,
     bi_image_size) = struct.unpack("<IiiHHII", image[:24])
    iw, ih = ICON_SIZE
    mask_stride = (iw + 31) // 32 * 4
    pixels, mask_size = iw * ih * 4, mask_stride * ih
    got = (bi_size, bi_width, bi_height, bi_planes, bi_bits, bi_compression)
    if got != (40, iw, 2 * ih, 1, 32, 0):
        fault(f"{path}: BITMAPINFOHEADER {got}, want {(40, iw, 2 * ih, 1, 32, 0)}")
        return
    if bi_image_size not in (0, pixels + mask_size):
        fault(f"{path}: biSizeImage {bi_image_size}, want {pixels + mask_size} or 0")
    if 40 + pixels + mask_size != size:
        fault(f"{path}: header, pixels and mask add up to {40 + pixels + mask_size}, not {size}")
        return

    xor, mask = image[40:40 + pixels], image[40 + pixels:]
    opaque = 0
    for row in range(ih):
        for x in range(iw):
            a = xor[(row * iw + x) * 4 + 3]
            transparent = mask[row * mask_stride + x // 8] >> (7 - x % 8) & 1
            if transparent != (a == 0):
                fault(f"{path}: AND mask disagrees with alpha at bitmap row {row}, column {x}")
                return
            opaque += a == 255
    if opaque < iw * ih // 4:
        fault(f"{path}: only {opaque} opaque pixels; the emblem seems missing")


def check_qrc(path, want):
    """want maps each file to the compression attribute it must carry (None: no attribute)."""
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as error:
        fault(f"{path}: {error}")
        return
    resources = root.findall("qresource")
    if len(resources) != 1 or resources[0].get("prefix") != "/":
        fault(f"{path}: want one qresource with prefix \"/\"")
        return
    files = {f.text: f.get("compression-algorithm") for f in resources[0].findall("file")}
    if files != want:
        fault(f"{path}: files {files}, want {want}")
    for name in files:
        if not (path.parent / name).is_file():
            fault(f"{path}: {name} does not exist")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("root", nargs="?", type=Path, default=Path(__file__).resolve().parents[2],
                        help="the repository's root (default: two folders above this script)")
    root = parser.parse_args().root
    logo = check_logo(root / "resources/images/logotip.png")
    logo_2x = check_logo(root / "resources/images/logotip@2x.png", 2)
    if logo and logo_2x:
        check_logo_2x(root / "resources/images/logotip@2x.png", logo, logo_2x)
    check_ico(root / "resources/images/log2.ico")
    check_qrc(root / "resources/resources.qrc",
              {"images/logotip.png": "none", "images/logotip@2x.png": "none",
               "images/log2.ico": "zlib"})
    check_holes(root / "tests/fixtures/holes/images/logotip.png")
    check_qrc(root / "tests/fixtures/holes/holes.qrc", {"images/logotip.png": None})
    for message in faults:
        print(message, file=sys.stderr)
    if faults:
        return 1
    print("artwork: all files as required")
    return 0


if __name__ == "__main__":
    sys.exit(main())
