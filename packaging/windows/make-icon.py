#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico with 16, 32, 48 and 256 px images.

The picture: three bullet comments, pills of different lengths in the console's colours, flying
left across a rounded purple tile. It is drawn from shapes, not copied from any image, and the
output depends on nothing but this file, so every build writes the same bytes.

Usage: make-icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
SAMPLES = 4  # per pixel side: 16 coverage samples smooth the edges

TILE = (0x52, 0x35, 0xD5)  # the audience page's button
LIME = (0xC8, 0xFF, 0x88)  # the console's buttons
WHITE = (0xFA, 0xF8, 0xFF)  # the console's text

# Pills in the unit square, painted in order: (left, top, right, bottom, colour).
PILLS = (
    (0.30, 0.20, 0.84, 0.35, LIME),
    (0.14, 0.425, 0.62, 0.575, WHITE),
    (0.70, 0.46, 0.86, 0.54, WHITE),  # a short trail behind the middle comment
    (0.40, 0.65, 0.84, 0.80, LIME),
)
TILE_RADIUS = 0.22


def in_rounded(x, y, left, top, right, bottom, radius):
    """Whether (x, y) lies inside the rectangle with rounded corners of the given radius."""
    if x < left or x > right or y < top or y > bottom:
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def shapes():
    yield (0.0, 0.0, 1.0, 1.0, TILE_RADIUS), TILE
    for left, top, right, bottom, colour in PILLS:
        yield (left, top, right, bottom, (bottom - top) / 2), colour


def render(size):
    """Returns rows of (r, g, b, a) pixels, top row first, straight (not premultiplied) alpha."""
    rows = []
    step = 1.0 / (size * SAMPLES)
    for py in range(size):
        row = []
        for px in range(size):
            red = green = blue = alpha = 0.0
            for sy in range(SAMPLES):
                y = (py * SAMPLES + sy + 0.5) * step
                for sx in range(SAMPLES):
                    x = (px * SAMPLES + sx + 0.5) * step
                    colour = None
                    for box, fill in shapes():
                        if in_rounded(x, y, *box):
                            colour = fill
                    if colour:
                        red += colour[0]
                        green += colour[1]
                        blue += colour[2]
                        alpha += 1
            n = SAMPLES * SAMPLES
            if alpha:
                row.append((round(red / alpha), round(green / alpha), round(blue / alpha), round(255 * alpha / n)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def bmp_image(size, rows):
    """A 32-bit DIB as an icon holds it: the header gives twice the height (colour + mask)."""
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b''.join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4  # 1 bit a pixel, rows padded to 4 bytes; alpha decides
    return header + pixels + bytes(mask_row * size)


def png_image(size, rows):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    raw = b''.join(b'\0' + b''.join(bytes(p) for p in row) for row in rows)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def ico(images):
    """images: (size, data) pairs. The 256 px entry writes 0 for width and height, as .ico does."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        side = 0 if size >= 256 else size
        out += struct.pack('<BBBBHHII', side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    images = []
    for size in SIZES:
        rows = render(size)
        # Large images as PNG keep the file small; small ones as DIB, which every reader takes.
        images.append((size, png_image(size, rows) if size >= 256 else bmp_image(size, rows)))
    with open(sys.argv[1], 'wb') as out:
        out.write(ico(images))


if __name__ == '__main__':
    main()
