#!/usr/bin/env python3
"""Draws the site icons into static/: favicon.ico (16, 32 and 48 px) and the PNG sizes that
browsers and home screens ask for. The picture is the default logo: a white V on a rounded
square in the logo colour. Standard library only, so it runs wherever Python 3 does.

    scripts/draw_favicon.py            # writes into static/ beside this checkout's scripts/
"""
import os
import struct
import sys
import zlib

BLUE = (0x00, 0x2F, 0xA7)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 6  # per pixel and axis; enough for smooth edges at 16 px


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    ex, ey = px - (ax + t * dx), py - (ay + t * dy)
    return (ex * ex + ey * ey) ** 0.5


def in_rounded_square(x, y, radius):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius * radius


def in_v(x, y, half_width):
    top, bottom = 0.25, 0.77
    if y < top:  # flat tops on both arms
        return False
    return (seg_dist(x, y, 0.26, top, 0.5, bottom) <= half_width or
            seg_dist(x, y, 0.74, top, 0.5, bottom) <= half_width)


def draw(size, radius):
    """RGBA rows of one icon; `radius` is the corner radius as a fraction of the side."""
    half_width = 0.085 if size <= 32 else 0.07  # small icons need a bolder stroke
    rows = []
    n = SAMPLES * SAMPLES
    for j in range(size):
        row = bytearray()
        for i in range(size):
            bg = fg = 0
            for sj in range(SAMPLES):
                for si in range(SAMPLES):
                    x = (i + (si + 0.5) / SAMPLES) / size
                    y = (j + (sj + 0.5) / SAMPLES) / size
                    if radius == 0 or in_rounded_square(x, y, radius):
                        bg += 1
                        if in_v(x, y, half_width):
                            fg += 1
            if bg == 0:
                row += bytes(4)
                continue
            f = fg / bg
            rgb = [round(BLUE[k] * (1 - f) + WHITE[k] * f) for k in range(3)]
            row += bytes(rgb + [round(255 * bg / n)])
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """An ICO file holding PNG images, which every current browser reads."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    blobs = []
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs.append(data)
    return out + b"".join(blobs)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "static")
    os.makedirs(out_dir, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)

    write("favicon.ico", ico([(s, png(s, draw(s, 0.22))) for s in (16, 32, 48)]))
    write("favicon-32x32.png", png(32, draw(32, 0.22)))
    write("icon-192.png", png(192, draw(192, 0.22)))
    write("icon-512.png", png(512, draw(512, 0.22)))
    # Home screens round the corners themselves and want no transparency.
    write("apple-touch-icon.png", png(180, draw(180, 0)))


if __name__ == "__main__":
    main()
