#!/usr/bin/python3
"""Writes the Office reading fixtures into the folder named by the first argument.

Real documents come from python-docx, openpyxl and LibreOffice (which also writes the old
binary .doc/.xls/.ppt files and the deck); hand-made archives (python's zipfile and the zip
program) hold the layouts, the bombs and the damage that the reader must refuse."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib
from datetime import date
from pathlib import Path

out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
MiB = 1 << 20

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
S = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
A = ('xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" '
     'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"')


def archive(name, parts, method=zipfile.ZIP_DEFLATED, level=9):
    with zipfile.ZipFile(out / name, "w", method, compresslevel=level) as z:
        for part, data in parts:
            z.writestr(part, data)


def word_body(inner):
    return f'<?xml version="1.0" encoding="UTF-8"?><w:document {W}><w:body>{inner}</w:body></w:document>'


def sheet(rows):
    return f'<worksheet {S}><sheetData>{rows}</sheetData></worksheet>'


def slide(paragraphs):
    ps = "".join(f"<a:p><a:r><a:t>{p}</a:t></a:r></a:p>" for p in paragraphs)
    return f'<p:sld {A}><p:cSld><p:spTree><p:sp><p:txBody>{ps}</p:txBody></p:sp></p:spTree></p:cSld></p:sld>'


def padded(head, tail, size):
    """An XML part of exactly `size` bytes: white space between elements fills the middle (the
    quickest markup for the parser to pass over)."""
    return head + " " * (size - len(head) - len(tail)) + tail


# --- layouts and the rules of the two walks ---
archive("word_and_sheets.zip", [("word/document.xml", word_body("<w:p><w:r><w:t>body</w:t></w:r></w:p>")),
                                ("xl/worksheets/sheet1.xml", sheet('<row><c t="inlineStr"><is><t>cell</t></is></c></row>'))])
archive("deck_named_docx.docx", [("ppt/slides/slide1.xml", slide(["one"])), ("ppt/slides/slide2.xml", slide([]))])
archive("plain.zip", [("readme.txt", "just a file"), ("data/x.bin", b"\x00\x01")])
archive("empty_body.docx", [("word/document.xml", word_body(""))])
archive("capital_word.docx", [("Word/Document.xml", word_body("<w:p><w:r><w:t>x</w:t></w:r></w:p>"))])
archive("sheets_1_2_10.xlsx", [(f"xl/worksheets/sheet{n}.xml", sheet(f'<row><c t="inlineStr"><is><t>s{n}</t></is></c></row>'))
                               for n in (10, 2, 1)] + [("xl/worksheets/_rels/sheet1.xml.rels", "<x/>"),
                                                       ("xl/worksheets/sheet.xml", sheet("")),
                                                       ("xl/worksheets/sheet+3.xml", sheet("")),
                                                       ("xl/worksheets/sheet-4.xml", sheet("")),
                                                       ("xl/worksheets/sheet007.xml", sheet("")),
                                                       ("xl/worksheets/sheet4294967296.xml", sheet(""))])
archive("sheets_2_5.xlsx", [("xl/worksheets/sheet5.xml", sheet("")), ("xl/worksheets/sheet2.xml", sheet(""))])
shared = ('<sst ' + S + '><si><t>zero</t></si><si></si><si><r><t>two</t></r><r><t>-b</t></r></si>'
          '<si><t>with, comma</t></si></sst>')
cells = ("<row><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"C1\" t=\"s\"><v>2</v></c></row>"     # gap
         "<row><c r=\"B2\"><v>7</v></c></row>"                                            # starts with a comma
         "<row><c r=\"D3\"><v>d</v></c><c><v>e</v></c></row>"                             # no r: next column
         "<row><c r=\"A4\"><v>first</v></c><c r=\"A4\"><v>later</v></c></row>"            # same column
         "<row><c t=\"s\"><v>4</v></c><c t=\"s\"><v></v></c><c t=\"s\"><v>x</v></c>"        # dropped
         "<c t=\"s\"><v> 1</v></c><c t=\"s\"><v>+3</v></c></row>"
         "<row></row><row><c r=\"A7\"><f>SUM(1,2)</f><v>3</v></c><c t=\"b\"><v>1</v></c>"
         "<c t=\"e\"><v>#DIV/0!</v></c><c t=\"str\"><f>\"a\"</f><v>a</v></c></row>"
         "<row><c r=\"a9\"><v>lower</v></c><c r=\"XFE9\"><v>beyond</v></c></row>")
archive("cells.xlsx", [("xl/sharedStrings.xml", shared), ("xl/worksheets/sheet1.xml", sheet(cells)),
                       ("xl/worksheets/sheet3.xml", sheet("")),
                       ("xl/worksheets/sheet4.xml", sheet('<row><c t="s"><v>1</v></c><c t="s"><v>3</v></c></row>'))])
runs = ('<w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/><w:tab w:val="left" w:pos="1440"/></w:tabs></w:pPr>'
        '<w:r><w:t>a</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t xml:space="preserve">b </w:t></w:r>'
        '<w:r><w:br/></w:r><w:r><w:t>c</w:t></w:r></w:p>'
        '<w:p/><w:p><w:r><w:t>&#65;&amp;&lt;&#x42;&#x1F600;</w:t></w:r></w:p>'
        '<w:p><w:r><w:t>line\r\nend</w:t></w:r><w:r><w:t><![CDATA[cdata]]></w:t></w:r></w:p>'
        '<w:p><w:r><w:t>outer </w:t></w:r><w:r><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p>'
        '</w:txbxContent></w:r><w:r><w:t> after</w:t></w:r></w:p>'
        '<w:p><w:r><w:instrText>PAGE</w:instrText><w:t>shown</w:t></w:r></w:p>')
archive("runs.docx", [("word/document.xml", word_body(runs))])
archive("deck.pptx", [("ppt/slides/slide2.xml", slide(["second", ""])), ("ppt/slides/slide1.xml", slide(["first"])),
                      ("ppt/slides/slide3.xml", slide([])), ("ppt/notesSlides/notesSlide1.xml", slide(["notes"]))])
# A comment late in each part: the quick walk leaves it to libxml2 only there, and the second
# walk must start from nothing (no text twice, the budget as it was).
late = "<!-- late -->"
archive("late_comment.xlsx", [("xl/sharedStrings.xml", f'<sst {S}><si><t>one</t></si><si><t>two</t></si>{late}</sst>'),
                              ("xl/worksheets/sheet1.xml", sheet(f'<row><c t="s"><v>1</v></c><c t="s"><v>0</v></c></row>{late}'))])
archive("late_comment.pptx", [("ppt/slides/slide1.xml", slide(["first", "second"]).replace("</p:sld>", late + "</p:sld>"))])
archive("late_comment.docx", [("word/document.xml", word_body(f"<w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/>{late}"))])
archive("zero_char_ref.docx", [("word/document.xml", word_body("<w:p><w:r><w:t>a&#0;b</w:t></w:r></w:p>"))])
archive("undeclared_entity.docx", [("word/document.xml", word_body("<w:p><w:r><w:t>a&nbsp;b</w:t></w:r></w:p>"))])
archive("mismatched_end.docx", [("word/document.xml", word_body("<w:p><w:r><w:t>a</w:r></w:t></w:p>"))])
archive("not_utf8.docx", [("word/document.xml", word_body("<w:p><w:r><w:t>caf\xe9</w:t></w:r></w:p>").encode("latin-1"))])
entity_bomb = ('<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">'
               + "".join(f'<!ENTITY lol{i} "{("&lol" + (str(i - 1) if i > 1 else "") + ";") * 10}">' for i in range(1, 10))
               + f']><w:document {W}><w:body><w:p><w:r><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>')
archive("entity_bomb.docx", [("word/document.xml", entity_bomb)])
# The same bomb in UTF-16: without a byte-order mark its "<!DOCTYPE" is no longer those ASCII bytes.
archive("entity_bomb_utf16le.docx", [("word/document.xml", entity_bomb.replace('"1.0"?>', '"1.0" encoding="UTF-16"?>', 1).encode("utf-16-le"))])
archive("entity_bomb_utf16le_bom.docx", [("word/document.xml", entity_bomb.replace('"1.0"?>', '"1.0" encoding="UTF-16"?>', 1).encode("utf-16"))])

# --- the allowance of one call, for a reader whose limits the test shrinks (see office_text_test) ---
# The shrunk limits: an allowance of 200 KiB in all and 64 KiB a part, as 200 MiB and 64 MiB are.
head, tail = f'<worksheet {S}><sheetData>', '</sheetData></worksheet>'
KiB = 1 << 10
# 4 x 50 KiB spends the allowance exactly; then an empty part still reads, a non-empty one not.
spent = [(f"xl/worksheets/sheet{n}.xml", padded(head, tail, 50 * KiB)) for n in range(1, 5)]
archive("allowance_then_empty.xlsx", spent + [("xl/worksheets/sheet5.xml", "")], level=1)
archive("allowance_then_more.xlsx", spent + [("xl/worksheets/sheet5.xml", "<x/>")], level=1)
# 10,000 central entries that all point at one compressed stream of 1 KiB.
data = padded(head, tail, KiB).encode()
comp = zlib.compressobj(9, zlib.DEFLATED, -15)
packed = comp.compress(data) + comp.flush()
crc = zlib.crc32(data)
local_name = b"xl/worksheets/sheet1.xml"
local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(packed), len(data), len(local_name), 0)
blob = bytearray(local + local_name + packed)
central = bytearray()
count = 10_000
for n in range(1, count + 1):
    name = b"xl/worksheets/sheet%d.xml" % n
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(packed), len(data),
                           len(name), 0, 0, 0, 0, 0, 0) + name
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(blob), 0)
(out / "overlapping_entries.xlsx").write_bytes(bytes(blob + central + end))
# 2,000 empty units a kind: each costs the budget a little, so 2,000 of them pass 32 KiB.
archive("empty_paragraphs.docx", [("word/document.xml", word_body("<w:p/>" * 2000))])
archive("empty_paragraphs.pptx", [("ppt/slides/slide1.xml", slide([]).replace("<p:txBody>", "<p:txBody>" + "<a:p/>" * 2000))])
# 600 paragraphs cost 19,200 bytes of the shrunk 32 KiB budget: read once they pass, twice not.
archive("late_comment_budget.docx", [("word/document.xml", word_body("<w:p/>" * 600 + late))])
archive("empty_shared_strings.xlsx", [("xl/sharedStrings.xml", f'<sst {S}>' + "<si/>" * 2000 + "</sst>"),
                                      ("xl/worksheets/sheet1.xml", sheet(""))])

# --- the unpack guard ---
if "--bombs" in sys.argv:
    head, tail = f'<worksheet {S}><sheetData>', '</sheetData></worksheet>'
    archive("part_64mib.xlsx", [("xl/worksheets/sheet1.xml", padded(head + '<row><c t="inlineStr"><is><t>ok</t></is></c></row>', tail, 64 * MiB))], level=1)
    archive("part_64mib_plus_1.xlsx", [("xl/worksheets/sheet1.xml", padded(head, tail, 64 * MiB + 1))], level=1)
    budget = 33_554_432
    archive("budget_exact.docx", [("word/document.xml", word_body(f"<w:p><w:r><w:t>{'a' * (budget - 1)}</w:t></w:r></w:p>"))], level=1)
    archive("budget_plus_1.docx", [("word/document.xml", word_body(f"<w:p><w:r><w:t>{'a' * budget}</w:t></w:r></w:p>"))], level=1)

# --- damage ---
good = (out / "runs.docx").read_bytes()
(out / "truncated.docx").write_bytes(good[: len(good) // 2])
flipped = bytearray(good)
with zipfile.ZipFile(out / "runs.docx") as z:
    info = z.getinfo("word/document.xml")
    flipped[info.header_offset + 14] ^= 0xFF  # the CRC in the local header
    central_at = bytes(flipped).rfind(b"PK\x01\x02")
    flipped[central_at + 16] ^= 0xFF          # and in the central directory
(out / "flipped_crc.docx").write_bytes(bytes(flipped))
with tempfile.TemporaryDirectory() as work:
    w = Path(work)
    (w / "word").mkdir()
    (w / "word" / "document.xml").write_text(word_body("<w:p><w:r><w:t>secret</w:t></w:r></w:p>"))
    for name, flags in (("encrypted.docx", ["-e", "-P", "pw"]), ("bzip2.docx", ["-Z", "bzip2"]),
                        ("stored.docx", ["-0"])):
        subprocess.run(["zip", "-q", "-X", *flags, str(out / name), "word/document.xml"], cwd=w, check=True)

# --- real documents: python-docx, openpyxl, then LibreOffice ---
import docx
from docx.oxml import parse_xml
from docx.shared import Inches
import openpyxl

d = docx.Document()
d.add_paragraph("First paragraph with words")
p = d.add_paragraph()
p.paragraph_format.tab_stops.add_tab_stop(Inches(1))
p.paragraph_format.tab_stops.add_tab_stop(Inches(2))
r = p.add_run("left")
r.add_tab()
r.add_text("right")
r.add_break()
r.add_text("next line")
d.add_paragraph("")
d.add_paragraph("")
boxed = d.add_paragraph("before box ")
boxed._p.append(parse_xml(
    '<w:r xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:pict><w:txbxContent>'
    '<w:p><w:r><w:t>inside box</w:t></w:r></w:p></w:txbxContent></w:pict></w:r>'))
d.add_paragraph("Last paragraph, with a comma & an ampersand")
d.save(out / "features.docx")

wb = openpyxl.Workbook()
ws = wb.active
ws.title = "Numbers"
ws.append(["name", "count", "price"])
ws.append(["apples", 3, 1.25])
ws.append(["pears", 10, 0.5])
ws["A5"] = "alpha"
ws["C5"] = "gamma"
ws2 = wb.create_sheet("Kinds")
ws2["A1"] = True
ws2["B1"] = False
ws2["C1"] = "=1+2"
ws2["D1"] = date(2024, 1, 31)
ws2["E1"] = "#N/A"
ws2["A2"] = "apples"  # shared with the first sheet
for n in range(3, 11):
    wb.create_sheet(f"S{n}")["A1"] = f"sheet {n} text"
wb.save(out / "workbook.xlsx")

deck = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" office:version="1.3"
 office:mimetype="application/vnd.oasis.opendocument.presentation"><office:body><office:presentation>
<draw:page draw:name="one"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box>
<text:p>Deck title</text:p><text:p>second line</text:p></draw:text-box></draw:frame></draw:page>
<draw:page draw:name="two"><draw:frame svg:x="1cm" svg:y="1cm" svg:width="20cm" svg:height="3cm"><draw:text-box>
<text:p>Slide two words</text:p></draw:text-box></draw:frame></draw:page>
</office:presentation></office:body></office:document>"""
(out / "deck.fodp").write_text(deck)

soffice = shutil.which("soffice")
if soffice:
    lo = out / "lo"
    lo.mkdir(exist_ok=True)
    with tempfile.TemporaryDirectory() as profile:
        def convert(fmt, *files):
            subprocess.run([soffice, "--headless", "--norestore", f"-env:UserInstallation=file://{profile}",
                            "--convert-to", fmt, "--outdir", str(lo), *map(str, files)],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
        convert("docx", out / "features.docx")
        convert("xlsx", out / "workbook.xlsx")
        convert("pptx", out / "deck.fodp")
        convert("doc", out / "features.docx")

# A PDF whose only text is page numbers: the residue a scanned picture leaves.
import pikepdf
from pikepdf import Dictionary, Name

pdf = pikepdf.new()
fonts = Dictionary(F1=pdf.make_indirect(Dictionary(Type=Name.Font, Subtype=Name.Type1, BaseFont=Name.Helvetica)))
for n in range(1, 4):
    page = pdf.add_blank_page(page_size=(612, 792))
    page.Resources = Dictionary(Font=fonts)
    page.Contents = pdf.make_stream(f"BT /F1 12 Tf 72 720 Td (Page {n} of 3) Tj ET".encode())
pdf.save(out / "residue.pdf")
