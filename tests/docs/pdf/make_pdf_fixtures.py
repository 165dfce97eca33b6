#!/usr/bin/python3
"""Writes the PDF fixtures of the PDF reading tests into the folder named by the argument.

Text pages, Info entries, pictures in every colour arrangement the page renderer reads and
the hostile files are built object by object with pikepdf (so each one holds exactly the
objects a case needs); scans come from img2pdf and the encrypted files from qpdf."""
import io
import subprocess
import sys
import zlib
from pathlib import Path

import pikepdf
from pikepdf import Array, Dictionary, Name, String
from PIL import Image

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda".split()


def save(pdf, name):
    pdf.save(out / name, compress_streams=False, stream_decode_level=pikepdf.StreamDecodeLevel.none)


def font(pdf):
    return Dictionary(F1=pdf.make_indirect(Dictionary(Type=Name.Font, Subtype=Name.Type1, BaseFont=Name.Helvetica,
                                                      Encoding=Name.WinAnsiEncoding)))


def text_pdf(pages, info=None):
    pdf = pikepdf.new()
    fonts = font(pdf)
    for n in range(1, pages + 1):
        page = pdf.add_blank_page(page_size=(612, 792))
        page.Resources = Dictionary(Font=fonts)
        lines = [f"Page {n} of {pages}", " ".join(WORDS[(n + i) % len(WORDS)] for i in range(8)), f"line{n} end"]
        ops = "BT /F1 14 Tf 72 720 Td " + " ".join(f"({l}) Tj 0 -20 Td" for l in lines) + " ET"
        page.Contents = pdf.make_stream(ops.encode())
    if info is not None:
        pdf.trailer.Info = pdf.make_indirect(info)
    return pdf


for n in (1, 3, 10, 1000):
    save(text_pdf(n), f"text-{n}.pdf")

utf16_title = String(b"\xfe\xff" + "Caf\u00e9 \u2713 report".encode("utf-16-be"))
save(text_pdf(2, Dictionary(Author=String("Ann Lee; ; Bo Chen;"), Title=utf16_title,
                            CreationDate=String("D:20230115093000+01'00'"))), "meta.pdf")
save(text_pdf(1, Dictionary(Title=String(b"Caf\xe9 cr\xe8me"), Author=String(b"\xfe\xff" + "J\u00fcrgen".encode("utf-16-be")))),
     "latin1.pdf")
save(text_pdf(1, Dictionary(Title=String("first line\nsecond line"))), "title-lf.pdf")
save(text_pdf(1, Dictionary(Title=String("   "), Author=Name.Nobody)), "blank-title.pdf")
save(text_pdf(1, Dictionary(Title=Name.NotAString)), "name-title.pdf")
for i, date in enumerate(["D:20230115093000+01'00'", "20230115", "D:2023", "D:2023-01-15", "D:20231399"]):
    save(text_pdf(1, Dictionary(CreationDate=String(date))), f"date-{i}.pdf")
# An Info entry that is an array: written as a dictionary and swapped in place (same length,
# so the cross-reference table still holds), since the writer refuses such a trailer.
save(text_pdf(1, Dictionary(Title=String("XXXXXXXX"))), "info-array.pdf")
raw = (out / "info-array.pdf").read_bytes()
marker = b"<< /Title (XXXXXXXX) >>"
assert raw.count(marker) == 1, "the Info dictionary is written as expected"
(out / "info-array.pdf").write_bytes(raw.replace(marker, b"[ 1 2 ]".ljust(len(marker))))

# Only white space as text, with complete metadata.
pdf = pikepdf.new()
page = pdf.add_blank_page()
page.Resources = Dictionary(Font=font(pdf))
page.Contents = pdf.make_stream(b"BT /F1 12 Tf 72 700 Td (   ) Tj ET")
pdf.trailer.Info = pdf.make_indirect(Dictionary(Title=String("Blank"), Author=String("Ann")))
save(pdf, "blank-text.pdf")

subprocess.run(["qpdf", "--encrypt", "", "owner-pw", "256", "--", str(out / "text-3.pdf"), str(out / "enc-empty.pdf")],
               check=True)
subprocess.run(["qpdf", "--encrypt", "secret", "owner-pw", "256", "--", str(out / "text-3.pdf"),
                str(out / "enc-secret.pdf")], check=True)


def jpeg(size, colour, quality=90):
    buf = io.BytesIO()
    Image.new("RGB", size, colour).save(buf, "JPEG", quality=quality)
    return buf.getvalue()


scan = out / "scan.jpg"
scan.write_bytes(jpeg((1240, 1754), (200, 30, 30)))
subprocess.run(["img2pdf", "-o", str(out / "scan.pdf"), str(scan), str(scan)], check=True)


def picture_page(pdf, images, rotate=None, parent_rotate=None, draw=True):
    """A page whose resources hold `images` ({name: stream}); drawn full page when `draw`."""
    page = pdf.add_blank_page(page_size=(612, 792))
    page.Resources = Dictionary(XObject=Dictionary({"/" + k: v for k, v in images.items()}))
    if draw:
        ops = " ".join(f"q 612 0 0 792 0 0 cm /{k} Do Q" for k in images)
        page.Contents = pdf.make_stream(ops.encode())
    if rotate is not None:
        page.Rotate = rotate
    return page


def image(pdf, data, w, h, **keys):
    return pikepdf.Stream(pdf, data, Type=Name.XObject, Subtype=Name.Image, Width=w, Height=h, **keys)


def one_picture(name, make, **page_keys):
    pdf = pikepdf.new()
    picture_page(pdf, {"Im0": make(pdf)}, **page_keys)
    save(pdf, name)


W, H = 32, 16  # pictures: left half one colour, right half another
def halves(left, right):
    row = bytes(left) * (W // 2) + bytes(right) * (W // 2)
    return row * H


one_picture("pic-cmyk.pdf", lambda p: image(p, halves([0, 0, 0, 0], [0, 0, 0, 255]), W, H,
                                           ColorSpace=Name.DeviceCMYK, BitsPerComponent=8))
one_picture("pic-indexed-gray.pdf", lambda p: image(p, halves([1], [5]), W, H, BitsPerComponent=8,
                                                   ColorSpace=Array([Name.Indexed, Name.DeviceGray, 2,
                                                                     String(b"\x00\x80\xff")])))
# 1 bit per sample, all ones, with Decode [1 0]: black once inverted (white without it).
one_picture("pic-1bit-decode.pdf", lambda p: image(p, b"\xff" * (W // 8) * H, W, H, BitsPerComponent=1,
                                                  ColorSpace=Name.DeviceGray, Decode=Array([1, 0])))
one_picture("pic-1bit.pdf", lambda p: image(p, b"\xff" * (W // 8) * H, W, H, BitsPerComponent=1,
                                           ColorSpace=Name.DeviceGray))
one_picture("pic-mask.pdf", lambda p: image(p, b"\xff" * (W // 8) * H, W, H, ImageMask=True, BitsPerComponent=1))
one_picture("pic-width0.pdf", lambda p: image(p, b"\x80" * W * H, 0, H, ColorSpace=Name.DeviceGray,
                                             BitsPerComponent=8))
one_picture("pic-width20001.pdf", lambda p: image(p, b"\x80" * W * H, 20001, 1, ColorSpace=Name.DeviceGray,
                                                 BitsPerComponent=8))
one_picture("pic-ahx.pdf", lambda p: image(p, (b"80" * W * H) + b">", W, H, ColorSpace=Name.DeviceGray,
                                          BitsPerComponent=8, Filter=Name.ASCIIHexDecode))
one_picture("pic-ahx-bad.pdf", lambda p: image(p, (b"80" * W * H)[:-4] + b"8g80>", W, H,
                                              ColorSpace=Name.DeviceGray, BitsPerComponent=8,
                                              Filter=Name.ASCIIHexDecode))
one_picture("pic-runlength.pdf", lambda p: image(p, bytes([257 - 128, 0x80]) * (W * H // 128) + b"\x80", W, H,
                                                ColorSpace=Name.DeviceGray, BitsPerComponent=8,
                                                Filter=Name.RunLengthDecode))
one_picture("pic-jbig2.pdf", lambda p: image(p, b"\x00" * 64, W, H, ColorSpace=Name.DeviceGray,
                                            BitsPerComponent=1, Filter=Name.JBIG2Decode))
one_picture("pic-flate-dct.pdf", lambda p: image(p, zlib.compress(jpeg((W, H), (0, 0, 255))), W, H,
                                                ColorSpace=Name.DeviceRGB, BitsPerComponent=8,
                                                Filter=Array([Name.FlateDecode, Name.DCTDecode])))
one_picture("pic-16bit.pdf", lambda p: image(p, b"\x80" * W * H * 2, W, H, ColorSpace=Name.DeviceGray,
                                            BitsPerComponent=16))
one_picture("pic-flate-rgb.pdf", lambda p: image(p, zlib.compress(halves([255, 0, 0], [0, 255, 0])), W, H,
                                                ColorSpace=Name.DeviceRGB, BitsPerComponent=8,
                                                Filter=Name.FlateDecode))


def scan_and_logo(damaged):
    pdf = pikepdf.new()
    scan = jpeg((4000, 3000), (20, 20, 200), 70)
    if damaged:
        scan = b"\xff\xd8 damaged" + scan[len(scan) // 2:]
    images = {"Logo": image(pdf, jpeg((100, 100), (250, 200, 0)), 100, 100, ColorSpace=Name.DeviceRGB,
                            BitsPerComponent=8, Filter=Name.DCTDecode),
              "Scan": image(pdf, scan, 4000, 3000, ColorSpace=Name.DeviceRGB, BitsPerComponent=8,
                            Filter=Name.DCTDecode)}
    picture_page(pdf, images)
    return pdf


save(scan_and_logo(False), "pic-scan-logo.pdf")
save(scan_and_logo(True), "pic-scan-damaged.pdf")


def nested(depth):
    """The picture inside `depth` forms, one in another."""
    pdf = pikepdf.new()
    inner = {"Im0": image(pdf, b"\x00" * W * H, W, H, ColorSpace=Name.DeviceGray, BitsPerComponent=8)}
    for _ in range(depth):
        form = pikepdf.Stream(pdf, b"", Type=Name.XObject, Subtype=Name.Form, BBox=Array([0, 0, 1, 1]),
                              Resources=Dictionary(XObject=Dictionary({"/" + k: v for k, v in inner.items()})))
        inner = {"Fm0": form}
    picture_page(pdf, inner, draw=False)
    return pdf


save(nested(2), "pic-forms-2.pdf")
save(nested(3), "pic-forms-3.pdf")

# Rotate -90 on the page tree's root, picture 32 x 16: written 16 x 32.
pdf = pikepdf.new()
picture_page(pdf, {"Im0": image(pdf, halves([0], [255]), W, H, ColorSpace=Name.DeviceGray, BitsPerComponent=8)})
pdf.Root.Pages.Rotate = -90
save(pdf, "pic-rotate.pdf")

# Pages 1 and 3 with a picture, page 2 without.
pdf = pikepdf.new()
picture_page(pdf, {"Im0": image(pdf, b"\x00" * W * H, W, H, ColorSpace=Name.DeviceGray, BitsPerComponent=8)})
pdf.add_blank_page()
picture_page(pdf, {"Im0": image(pdf, b"\xff" * W * H, W, H, ColorSpace=Name.DeviceGray, BitsPerComponent=8)})
save(pdf, "pic-gap.pdf")

# Hostile input.
(out / "empty.pdf").write_bytes(b"")
whole = (out / "text-3.pdf").read_bytes()
(out / "truncated.pdf").write_bytes(whole[: len(whole) // 2])
depth = 100_000
(out / "nested-arrays.pdf").write_bytes(
    b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\n"
    b"endobj\n3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots " + b"[" * depth + b"]" * depth +
    b" >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n")


def zeros_deflated(total):
    c = zlib.compressobj(1)
    chunk = b"\x00" * (16 << 20)
    parts = [c.compress(chunk) for _ in range(total // len(chunk))]
    parts.append(c.compress(b"\x00" * (total % len(chunk))))
    parts.append(c.flush())
    return b"".join(parts)


if "--bombs" in sys.argv:
    pdf = pikepdf.new()
    page = pdf.add_blank_page()
    page.Contents = pikepdf.Stream(pdf, zeros_deflated(2 << 30), Filter=Name.FlateDecode)
    save(pdf, "bomb-content.pdf")
    pdf = pikepdf.new()
    side = 20_000
    picture_page(pdf, {"Im0": image(pdf, zeros_deflated(side * side * 4), side, side, ColorSpace=Name.DeviceCMYK,
                                    BitsPerComponent=8, Filter=Name.FlateDecode)})
    save(pdf, "bomb-cmyk.pdf")
