#!/usr/bin/env python3
"""Packs the built-in skill catalogue beside this script into one file that the build embeds.

    pack.py BLOB HEADER

The tables, in their fixed order:
  skills.txt   one skill name a line; its text is skills/<name>/SKILL.md
  files.txt    "<skill> <path>" a line: the file skills/<skill>/<path>
  media.txt    "<skill> <path> <sha256>" a line: fetched from the kit endpoint, not embedded
  blocks.txt   "<skill> <path>" a line: a block page, skills/<skill>/<path>
Blank lines and lines starting with "#" are skipped. SKILL.md texts are stored with CR LF
line ends. Each record of BLOB is its kind letter, its fields and the content's length, each
followed by a NUL byte, then the content. HEADER names BLOB and its digest, so a changed
catalogue changes the source that embeds it.
"""
import hashlib
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent


def rows(name, width):
    out = []
    for line in (HERE / name).read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split()
        if len(fields) != width:
            raise SystemExit(f"{name}: expected {width} fields: {line}")
        out.append(fields)
    return out


def record(kind, fields, content=b""):
    head = kind.encode() + b"\0" + b"".join(f.encode() + b"\0" for f in fields)
    return head + str(len(content)).encode() + b"\0" + content


def main():
    blob, header = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    parts = []
    for (name,) in rows("skills.txt", 1):
        text = (HERE / "skills" / name / "SKILL.md").read_bytes().replace(b"\r\n", b"\n")
        parts.append(record("S", [name], text.replace(b"\n", b"\r\n")))
    for skill, path in rows("files.txt", 2):
        parts.append(record("F", [skill, path], (HERE / "skills" / skill / path).read_bytes()))
    for skill, path, digest in rows("media.txt", 3):
        parts.append(record("M", [skill, path, digest]))
    for skill, path in rows("blocks.txt", 2):
        parts.append(record("B", [skill, path], (HERE / "skills" / skill / path).read_bytes()))
    data = b"".join(parts)
    blob.write_bytes(data)
    digest = hashlib.sha256(data).hexdigest()
    header.write_text(
        "// Written by pack.py at build time.\n"
        f'#define BRIND_CATALOGUE_BLOB "{blob.as_posix()}"\n'
        f'#define BRIND_CATALOGUE_DIGEST "{digest}"\n',
        encoding="utf-8",
    )


if __name__ == "__main__":
    main()
