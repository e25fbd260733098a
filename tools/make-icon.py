#!/usr/bin/env python3
"""Draws KTUpdate's icon and writes it as a .ico file: one 32x32 image, 32 bits per pixel.

The picture is a rounded blue square, lighter at the top, with a white upward arrow. Edges are
smoothed by sampling every pixel on an 8x8 grid and turning the covered share into alpha.

    tools/make-icon.py [OUTPUT]     (default: resources/KTUpdate.ico beside this folder)

The output depends on nothing but this file, so the committed icon can be checked against a fresh
run (tests/resources/check_resources.py does that).
"""

import pathlib
import struct
import sys

SIZE = 32
GRID = 8  # samples per pixel along each axis

# The rounded square, in pixel coordinates (0..32 across the image).
SQUARE_LOW, SQUARE_HIGH, CORNER_RADIUS = 1.0, 31.0, 7.0
TOP_BLUE, BOTTOM_BLUE = (0x4A, 0x9B, 0xF0), (0x1C, 0x5C, 0xC4)
WHITE = (0xFF, 0xFF, 0xFF)

# The arrow: a triangular head pointing up and a shaft below it.
HEAD = ((16.0, 6.0), (24.5, 16.0), (7.5, 16.0))
SHAFT_LEFT, SHAFT_RIGHT, SHAFT_TOP, SHAFT_BOTTOM = 12.75, 19.25, 15.5, 25.5


def in_square(x, y):
    centre = (SQUARE_LOW + SQUARE_HIGH) / 2
    straight = (SQUARE_HIGH - SQUARE_LOW) / 2 - CORNER_RADIUS
    dx = max(abs(x - centre) - straight, 0.0)
    dy = max(abs(y - centre) - straight, 0.0)
    return dx * dx + dy * dy <= CORNER_RADIUS * CORNER_RADIUS


def in_arrow(x, y):
    if SHAFT_LEFT <= x <= SHAFT_RIGHT and SHAFT_TOP <= y <= SHAFT_BOTTOM:
        return True
    # Inside the head when on the same side of all three edges (the corners run clockwise).
    for (ax, ay), (bx, by) in zip(HEAD, HEAD[1:] + HEAD[:1]):
        if (bx - ax) * (y - ay) - (by - ay) * (x - ax) < 0:
            return False
    return True


def sample_colour(x, y):
    """The colour at one sample point, or None where the image is transparent."""
    if not in_square(x, y):
        return None
    if in_arrow(x, y):
        return WHITE
    t = (y - SQUARE_LOW) / (SQUARE_HIGH - SQUARE_LOW)
    return tuple(top + (bottom - top) * t for top, bottom in zip(TOP_BLUE, BOTTOM_BLUE))


def draw():
    """Rows of (red, green, blue, alpha) pixels, top row first; colours are not premultiplied."""
    rows = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            covered, sums = 0, [0.0, 0.0, 0.0]
            for sy in range(GRID):
                for sx in range(GRID):
                    colour = sample_colour(px + (sx + 0.5) / GRID, py + (sy + 0.5) / GRID)
                    if colour is not None:
                        covered += 1
                        sums = [s + c for s, c in zip(sums, colour)]
            if covered == 0:
                row.append((0, 0, 0, 0))
            else:
                red, green, blue = (int(s / covered + 0.5) for s in sums)
                row.append((red, green, blue, int(255 * covered / (GRID * GRID) + 0.5)))
        rows.append(row)
    return rows


def ico_bytes(rows):
    """An .ico file holding the one image: a BITMAPINFOHEADER, the BGRA pixels bottom row first,
    then the 1-bit AND mask (set where the pixel is fully transparent) for displays without alpha."""
    pixels = b"".join(struct.pack("<4B", b, g, r, a) for row in reversed(rows) for r, g, b, a in row)
    mask_row_bytes = (SIZE + 31) // 32 * 4  # each mask row is padded to 32 bits
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_row_bytes)
        for x, (_, _, _, alpha) in enumerate(row):
            if alpha == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    # The header's height counts the colour image and the mask together, hence twice SIZE.
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, 2 * SIZE, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    image = header + pixels + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)  # reserved, type 1 (icon), one image
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


def main(argv):
    if len(argv) > 2:
        print("usage: make-icon.py [OUTPUT]", file=sys.stderr)
        return 2
    default = pathlib.Path(__file__).resolve().parent.parent / "resources" / "KTUpdate.ico"
    output = pathlib.Path(argv[1]) if len(argv) == 2 else default
    output.write_bytes(ico_bytes(draw()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
