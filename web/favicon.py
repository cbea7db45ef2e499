#!/usr/bin/env python3
"""Writes the site's favicon: an ICO file with 16x16 and 32x32 images.

The picture is the banner's colour on a rounded square, tiled with four light
squares. Each image is stored as a 32-bit BMP (BGRA rows bottom-up plus the
1-bit AND mask that the ICO format still requires), which every browser reads.
"""
import struct
import sys

BANNER = (169, 74, 74)
TILE = (246, 241, 234)


def pixel(x, y, size):
    """RGBA of pixel (x, y), y counted from the top."""
    radius = size // 5
    # Transparent outside the rounded corners.
    cx = min(max(x, radius), size - 1 - radius)
    cy = min(max(y, radius), size - 1 - radius)
    if (x - cx) ** 2 + (y - cy) ** 2 > radius ** 2:
        return (0, 0, 0, 0)
    margin, gap = size // 5, max(1, size // 16)
    cell = (size - 2 * margin - gap) // 2
    for tx in (margin, margin + cell + gap):
        for ty in (margin, margin + cell + gap):
            if tx <= x < tx + cell and ty <= y < ty + cell:
                return TILE + (255,)
    return BANNER + (255,)


def bmp_image(size):
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = bytearray()
    for y in reversed(range(size)):
        for x in range(size):
            r, g, b, a = pixel(x, y, size)
            rows += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    return header + bytes(rows) + bytes(mask_row * size)


def ico(sizes):
    images = [bmp_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack('<BBBBHHII', size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(images)


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit('usage: favicon.py OUTPUT.ico')
    with open(sys.argv[1], 'wb') as f:
        f.write(ico([16, 32]))
