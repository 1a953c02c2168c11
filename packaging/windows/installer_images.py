#!/usr/bin/env python3
"""The installer's own images, drawn from the program's icon (assets/app_icon.png) when the
installer is built: the header of the inner pages (150x57) and the side image of the welcome
and finish pages (164x314), as the 24-bit BMP files NSIS shows.

    installer_images.py ICON.png HEADER.bmp WIZARD.bmp

Python's own library only: the icon is an 8-bit RGBA PNG, read here, reduced by averaging the
source area under each pixel (alpha-weighted, so that transparent edges do not darken it) and
laid over the colours of the program's sidebar.
"""
import struct
import sys
import zlib

SIDEBAR = (0xDB, 0xDB, 0xDB)  # the sidebar's light background (src/ui/style/theme.h)
ACCENT = (0x2A, 0x6D, 0xBD)  # the accent of its buttons
WHITE = (0xFF, 0xFF, 0xFF)  # the header of NSIS's inner pages


def read_png(path):
    with open(path, "rb") as file:
        data = file.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG file")
    position, idat, header = 8, b"", None
    while position < len(data):
        (length,) = struct.unpack(">I", data[position : position + 4])
        kind = data[position + 4 : position + 8]
        body = data[position + 8 : position + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 6 or interlace != 0:
        sys.exit(f"{path}: an 8-bit RGBA PNG without interlacing is expected")
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, previous, offset = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[offset]
        line = bytearray(raw[offset + 1 : offset + 1 + stride])
        offset += 1 + stride
        for i in range(stride):
            left = line[i - 4] if i >= 4 else 0
            up = previous[i]
            corner = previous[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                a, b, c = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                predictor = left if a <= b and a <= c else up if b <= c else corner
                line[i] = (line[i] + predictor) & 0xFF
        rows.append(line)
        previous = line
    return width, height, rows


def reduce(image, size):
    """The icon at size x size pixels as premultiplied (r, g, b, a) floats, 0..1."""
    width, height, rows = image
    scale_x, scale_y = width / size, height / size
    out = []
    for y in range(size):
        top, bottom = y * scale_y, (y + 1) * scale_y
        line = []
        for x in range(size):
            left, right = x * scale_x, (x + 1) * scale_x
            total = [0.0, 0.0, 0.0, 0.0]
            area = 0.0
            for sy in range(int(top), min(height, int(bottom + 0.999999))):
                cover_y = min(bottom, sy + 1) - max(top, sy)
                for sx in range(int(left), min(width, int(right + 0.999999))):
                    weight = cover_y * (min(right, sx + 1) - max(left, sx))
                    r, g, b, a = rows[sy][sx * 4 : sx * 4 + 4]
                    alpha = a / 255.0
                    total[0] += weight * alpha * r / 255.0
                    total[1] += weight * alpha * g / 255.0
                    total[2] += weight * alpha * b / 255.0
                    total[3] += weight * alpha
                    area += weight
            line.append([value / area for value in total])
        out.append(line)
    return out


def canvas(width, height, colour):
    return [[list(colour) for _ in range(width)] for _ in range(height)]


def place(target, icon, left, top):
    for y, line in enumerate(icon):
        for x, (r, g, b, a) in enumerate(line):
            pixel = target[top + y][left + x]
            for k, value in enumerate((r, g, b)):
                pixel[k] = round(value * 255 + pixel[k] * (1 - a))


def write_bmp(path, pixels):
    height, width = len(pixels), len(pixels[0])
    stride = (width * 3 + 3) & ~3
    body = bytearray()
    for line in reversed(pixels):  # bottom row first
        row = bytearray()
        for r, g, b in line:
            row += bytes((b, g, r))
        body += row + bytes(stride - len(row))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    with open(path, "wb") as file:
        file.write(header + info + body)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: installer_images.py ICON.png HEADER.bmp WIZARD.bmp")
    image = read_png(sys.argv[1])

    # The inner pages: the icon at the right of NSIS's white header.
    header = canvas(150, 57, WHITE)
    place(header, reduce(image, 48), 150 - 48 - 6, (57 - 48) // 2)
    write_bmp(sys.argv[2], header)

    # Welcome and finish: the sidebar's colour with the icon above an accent line.
    wizard = canvas(164, 314, SIDEBAR)
    place(wizard, reduce(image, 112), (164 - 112) // 2, 56)
    for y in range(186, 190):
        for x in range(26, 138):
            wizard[y][x] = list(ACCENT)
    write_bmp(sys.argv[3], wizard)


if __name__ == "__main__":
    main()
