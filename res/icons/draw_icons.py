#!/usr/bin/env python3
"""Draws the program's tray and window icons as .ico files.

Plain coloured squares, so that the connection states can be told apart at a
glance (and by a screenshot's pixels): teal-blue "P" for the application,
four light-blue connecting frames with a white ring and three strokes that
turn a step per frame, green "OK" for connected, red with a white bar for a
failed connection. Every icon holds one image at each size the shell asks
for at 100 % to 300 % scaling of its small icons and at the window icon
sizes (16, 20, 24, 32, 40, 48 pixels), each drawn on its own pixel grid
rather than scaled, so none is blurred. Python 3 standard library only; run
it from anywhere:

    python3 res/icons/draw_icons.py [output folder]

The output is deterministic, so the committed files can be redrawn exactly.
"""
import math
import os
import struct
import sys

TEAL_BLUE = (0, 122, 153)
LIGHT_BLUE = (110, 180, 240)
GREEN = (0, 160, 60)
RED = (210, 30, 30)
WHITE = (255, 255, 255)

# 5x7 glyphs for the lettering.
GLYPHS = {
    "P": ["1111.", "1...1", "1...1", "1111.", "1....", "1....", "1...."],
    "O": [".11.", "1..1", "1..1", "1..1", "1..1", "1..1", ".11."],
    "K": ["1..1", "1.1.", "11..", "11..", "1.1.", "1..1", "1..1"],
}


def canvas(size, colour):
    return [[colour] * size for _ in range(size)]


def letter(img, ch, x0, y0, scale, colour=WHITE):
    for y, row in enumerate(GLYPHS[ch]):
        for x, c in enumerate(row):
            if c == "1":
                for dy in range(scale):
                    for dx in range(scale):
                        img[y0 + y * scale + dy][x0 + x * scale + dx] = colour


# Largest first, as the shell's own icons list them.
SIZES = (48, 40, 32, 24, 20, 16)
# Whole-pixel scales of the lettering per size: the glyphs stay crisp.
APP_SCALE = {16: 1, 20: 2, 24: 2, 32: 3, 40: 4, 48: 5}
OK_SCALE = {16: 1, 20: 1, 24: 2, 32: 2, 40: 3, 48: 3}


def app_icon(size):
    img = canvas(size, TEAL_BLUE)
    scale = APP_SCALE[size]
    w, h = 5 * scale, 7 * scale
    letter(img, "P", (size - w) // 2, (size - h) // 2, scale)
    return img


def connected_icon(size):
    img = canvas(size, GREEN)
    scale = OK_SCALE[size]
    w, h = 10 * scale, 7 * scale  # "O", a gap of two, "K"
    x0, y0 = (size - w + 1) // 2, (size - h) // 2
    letter(img, "O", x0, y0, scale)
    letter(img, "K", x0 + 6 * scale, y0, scale)
    return img


def failed_icon(size):
    img = canvas(size, RED)
    thickness = max(2, round(size / 8))
    margin = round(size * 3 / 16)
    top = (size - thickness) // 2
    for y in range(top, top + thickness):
        for x in range(margin, size - margin):
            img[y][x] = WHITE
    return img


def connecting_icon(frame, size=16):
    """A ring of radius ~2/16 of the size around the centre and three strokes
    at 120 degrees, turned by 30 degrees per frame (four frames make one
    120-degree turn). Lines grow a pixel wider per 16 pixels of size."""
    img = canvas(size, LIGHT_BLUE)
    f = size / 16.0
    cx = cy = (size - 1) / 2.0
    for y in range(size):
        for x in range(size):
            d = math.hypot(x - cx, y - cy)
            if 1.6 * f <= d <= 2.6 * f:
                img[y][x] = WHITE
    width = max(1, int(round(f)))
    for k in range(3):
        angle = math.radians(frame * 30 + k * 120 - 90)
        ux, uy = math.cos(angle), math.sin(angle)
        if width == 1:
            # One pixel wide: the points along the stroke.
            for r10 in range(int(45 * f), int(70 * f) + 1):
                r = r10 / 10.0
                x = int(round(cx + r * ux))
                y = int(round(cy + r * uy))
                if 0 <= x < size and 0 <= y < size:
                    img[y][x] = WHITE
            continue
        # Wider: every pixel whose centre lies within the stroke's band.
        for y in range(size):
            for x in range(size):
                along = (x - cx) * ux + (y - cy) * uy
                across = -(x - cx) * uy + (y - cy) * ux
                if 4.5 * f <= along <= 7.0 * f and abs(across) <= width / 2.0:
                    img[y][x] = WHITE
    return img


def dib(img, bits):
    """BITMAPINFOHEADER + (palette) + XOR bits + AND mask (all opaque)."""
    size = len(img)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, 0, 0)
    palette = b""
    rows = []
    if bits == 8:
        colours = []
        for row in img:
            for c in row:
                if c not in colours:
                    colours.append(c)
        colours += [(0, 0, 0)] * (256 - len(colours))
        palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in colours)
        for row in reversed(img):
            data = bytes(colours.index(c) for c in row)
            rows.append(data + b"\0" * (-len(data) % 4))
    else:
        for row in reversed(img):
            data = b"".join(struct.pack("<BBB", b, g, r) for (r, g, b) in row)
            rows.append(data + b"\0" * (-len(data) % 4))
    mask_stride = ((size + 31) // 32) * 4
    mask = b"\0" * (mask_stride * size)
    return header + palette + b"".join(rows) + mask


def write_ico(path, images):
    """images: list of (pixel rows, bits per pixel)."""
    blobs = [dib(img, bits) for img, bits in images]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for (img, bits), blob in zip(images, blobs):
        size = len(img)
        colours = 0 if bits >= 8 else 1 << bits
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colours, 0, 1, bits,
                           len(blob), offset)
        offset += len(blob)
    with open(path, "wb") as f:
        f.write(out + b"".join(blobs))


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(outdir, exist_ok=True)
    write_ico(os.path.join(outdir, "app.ico"), [(app_icon(s), 24) for s in SIZES])
    for frame in range(4):
        write_ico(os.path.join(outdir, "connecting%d.ico" % (frame + 1)),
                  [(connecting_icon(frame, s), 8) for s in SIZES])
    write_ico(os.path.join(outdir, "connected.ico"), [(connected_icon(s), 24) for s in SIZES])
    write_ico(os.path.join(outdir, "failed.ico"), [(failed_icon(s), 24) for s in SIZES])


if __name__ == "__main__":
    main()
