#!/usr/bin/env python3
"""Writes the picture fixtures of the raster tests into OUT_DIR, with Pillow's own reading
of each one, so the tests compare the decoder and the filters with an independent peer.

  raster_fixtures.py OUT_DIR

Files written:
  NAME.png / NAME.jpg      the encoded fixture
  NAME.ref                 the pixels Pillow reads from it (8-bit, rows top to bottom)
  manifest.json            {"decode": [...], "filters": [...], "broken": [...]}
Exits 77 when Pillow is missing, so the tests can skip.
"""

import io
import json
import math
import os
import random
import struct
import sys
import zlib

try:
    from PIL import Image, ImageDraw, ImageFilter
except ImportError:
    sys.exit(77)

CHANNELS = {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}


def photo(width, height, seed):
    """A picture with what photos have: smooth light, fine texture and hard edges."""
    rnd = random.Random(seed)
    fractal = Image.effect_mandelbrot((width, height), (-2.0, -1.2, 0.8, 1.2), 60)
    noise = Image.effect_noise((width, height), 40).filter(ImageFilter.GaussianBlur(1.2))
    ramp = Image.linear_gradient("L").resize((width, height))
    r = Image.blend(ramp, noise, 0.5)
    g = Image.blend(fractal, noise, 0.4)
    b = Image.blend(ramp.transpose(Image.Transpose.FLIP_LEFT_RIGHT), fractal, 0.5)
    picture = Image.merge("RGB", (r, g, b))
    draw = ImageDraw.Draw(picture)
    for _ in range(12):
        x, y = rnd.randrange(width), rnd.randrange(height)
        s = rnd.randrange(8, max(9, width // 5))
        colour = tuple(rnd.randrange(256) for _ in range(3))
        draw.ellipse((x, y, x + s, y + s * 2 // 3), fill=colour)
    return picture


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def write_png(samples, width, height, colour_type, depth, interlaced):
    """A PNG from rows of integer samples, written by hand: Pillow writes neither Adam7 nor
    16-bit colour."""
    per_pixel = {0: 1, 2: 3, 4: 2, 6: 4}[colour_type]
    fmt = ">H" if depth == 16 else ">B"

    def row_bytes(row):
        return b"\0" + b"".join(struct.pack(fmt, v) for v in row)

    raw = b""
    if not interlaced:
        for y in range(height):
            raw += row_bytes(samples[y])
    else:
        for x0, y0, dx, dy in ADAM7:
            for y in range(y0, height, dy):
                row = []
                for x in range(x0, width, dx):
                    row.extend(samples[y][x * per_pixel:(x + 1) * per_pixel])
                if row:
                    raw += row_bytes(row)
    ihdr = struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 1 if interlaced else 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + png_chunk(b"IDAT", zlib.compress(raw)) +
            png_chunk(b"IEND", b""))


def reference(picture):
    """Pillow's reading as 8-bit samples and their layout."""
    if picture.mode == "P":
        picture = picture.convert("RGBA" if "transparency" in picture.info else "RGB")
    elif picture.mode in ("I;16", "I;16B", "I"):
        data = bytes(min(255, round(v / 257)) for v in picture.getdata())
        return data, 1
    elif picture.mode == "CMYK":
        picture = picture.convert("RGB")
    elif picture.mode == "1":
        picture = picture.convert("L")
    return picture.tobytes(), CHANNELS[picture.mode]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    manifest = {"decode": [], "filters": [], "broken": []}

    def save_decode(name, data, tolerance):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        picture = Image.open(io.BytesIO(data))
        picture.load()
        pixels, channels = reference(picture)
        with open(os.path.join(out, name + ".ref"), "wb") as f:
            f.write(pixels)
        manifest["decode"].append({"file": name, "width": picture.width, "height": picture.height,
                                   "channels": channels, "tolerance": tolerance})

    def encoded(picture, fmt, **options):
        buffer = io.BytesIO()
        picture.save(buffer, fmt, **options)
        return buffer.getvalue()

    base = photo(97, 61, 1)
    grey = base.convert("L")
    alpha = Image.linear_gradient("L").resize(base.size)
    save_decode("grey.png", encoded(grey, "PNG"), 0)
    save_decode("grey_alpha.png", encoded(Image.merge("LA", (grey, alpha)), "PNG"), 0)
    save_decode("rgba.png", encoded(Image.merge("RGBA", (*base.split(), alpha)), "PNG"), 0)
    palette = base.quantize(colors=37)
    save_decode("palette.png", encoded(palette, "PNG", transparency=3), 0)
    save_decode("palette_opaque.png", encoded(base.quantize(colors=5), "PNG"), 0)
    save_decode("bits1.png", encoded(grey.convert("1"), "PNG"), 0)
    wide = [[(x * 677 + y * 1031) % 65536 for x in range(41)] for y in range(23)]
    save_decode("grey16.png", encoded(Image.frombytes("I;16", (41, 23),
                b"".join(struct.pack("<H", v) for row in wide for v in row)), "PNG"), 1)
    rgb_samples = [list(base.tobytes()[y * 97 * 3:(y + 1) * 97 * 3]) for y in range(61)]
    save_decode("interlaced.png", write_png(rgb_samples, 97, 61, 2, 8, True), 0)
    rgb16 = [[(v * 257 + (x * 31 + y) % 257) for x, v in enumerate(row)] for y, row in enumerate(rgb_samples)]
    save_decode("rgb16_interlaced.png", write_png(rgb16, 97, 61, 2, 16, True), 1)
    save_decode("grey.jpg", encoded(grey, "JPEG", quality=90), 0)
    save_decode("rgb.jpg", encoded(base, "JPEG", quality=90), 0)
    save_decode("cmyk.jpg", encoded(base.convert("CMYK"), "JPEG", quality=95), 0)
    save_decode("progressive.jpg", encoded(base, "JPEG", quality=85, progressive=True), 0)

    big = photo(640, 480, 2)
    with open(os.path.join(out, "photo.png"), "wb") as f:
        f.write(encoded(big, "PNG"))
    filters = [
        ("triangle", (200, 150), Image.Resampling.BILINEAR),
        ("triangle", (613, 331), Image.Resampling.BILINEAR),
        ("triangle", (1000, 700), Image.Resampling.BILINEAR),
        ("lanczos3", (213, 97), Image.Resampling.LANCZOS),
        ("lanczos3", (640, 160), Image.Resampling.LANCZOS),
        ("lanczos3", (777, 555), Image.Resampling.LANCZOS),
    ]
    for i, (kind, size, how) in enumerate(filters):
        name = "resize%d.ref" % i
        with open(os.path.join(out, name), "wb") as f:
            f.write(big.resize(size, how).tobytes())
        manifest["filters"].append({"kind": kind, "width": size[0], "height": size[1], "ref": name})
    for i, sigma in enumerate((1.0, 2.5, 6.0)):
        name = "blur%d.ref" % i
        with open(os.path.join(out, name), "wb") as f:
            f.write(big.filter(ImageFilter.GaussianBlur(sigma)).tobytes())
        manifest["filters"].append({"kind": "blur", "sigma": sigma, "width": 640, "height": 480, "ref": name})

    def save_broken(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        manifest["broken"].append(name)

    png = encoded(base, "PNG")
    jpg = encoded(base, "JPEG", quality=90)
    save_broken("cut.png", png[:len(png) // 2])
    save_broken("cut_header.png", png[:20])
    flipped = bytearray(png)
    idat = png.index(b"IDAT")
    flipped[idat + 10] ^= 0x55
    save_broken("bad_crc.png", bytes(flipped))
    # 100,000 × 100,000 pixels in about a kilobyte: the header claims them, the data is short.
    ihdr = struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)
    bomb = (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) +
            png_chunk(b"IDAT", zlib.compress(random.Random(3).randbytes(900))) + png_chunk(b"IEND", b""))
    save_broken("bomb.png", bomb)
    save_broken("cut.jpg", jpg[:len(jpg) // 2])
    # The frame header's size fields patched to 65,000 × 65,000.
    claims = bytearray(jpg)
    sof = claims.index(b"\xff\xc0")
    claims[sof + 5:sof + 9] = struct.pack(">HH", 65000, 65000)
    save_broken("huge.jpg", bytes(claims))
    save_broken("not_a_picture.png", b"GIF89a" + b"\0" * 40)
    # Just over the default bound of 100,000,000 pixels.
    claims[sof + 5:sof + 9] = struct.pack(">HH", 10001, 10001)
    save_broken("claims_10001.jpg", bytes(claims))

    # 10,000 x 10,000 pixels claimed by files of a few hundred bytes, whose data holds far fewer.
    # A decoder that trusts the header spends seconds and hundreds of megabytes on each.
    short_idat = png_chunk(b"IDAT", zlib.compress(b"\0" * 100_000, 9))
    for name, colour_type, interlace in (("claim_grey.png", 0, 0), ("claim_rgba_interlaced.png", 6, 1)):
        ihdr = struct.pack(">IIBBBBB", 10000, 10000, 8, colour_type, 0, 0, interlace)
        save_broken(name, b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr) + short_idat + png_chunk(b"IEND", b""))
    small = Image.new("L", (16, 16), 128)
    for name, data in (("claim.jpg", encoded(small, "JPEG", quality=90)),
                       ("claim_progressive.jpg", encoded(small, "JPEG", quality=90, progressive=True))):
        patched = bytearray(data)
        frame = max(patched.find(b"\xff\xc0"), patched.find(b"\xff\xc2"))
        patched[frame + 5:frame + 9] = struct.pack(">HH", 10000, 10000)
        save_broken(name, bytes(patched))
        if name == "claim.jpg":
            save_broken("claim_without_end.jpg", bytes(patched[:-2]))

    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=1)


if __name__ == "__main__":
    main()
