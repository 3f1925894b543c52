#!/usr/bin/env python3
"""Checks the application image's web files: every text marked for translation in a template
(ML("...") or Ml("...")) has a translation in each language's catalogue sources (romfs/po/LANG*.po),
no served file name ends in "_" + two letters (the server would take them for a language and
strip them), and pictures are PNG, GIF or JPEG.

  check-romfs.py ROMFS_DIR     prints every fault and exits 1 when there is one
"""
import os
import re
import sys

TEMPLATE_SUFFIXES = (".html", ".htm", ".cgi", ".mlc", ".php")
PICTURE_SUFFIXES = (".png", ".gif", ".jpg", ".jpeg")
LANGUAGE_SUFFIX = re.compile(r"_[a-z]{2}(\.[^/]*)?$")


def marked_texts(text):
    """The argument texts of ML( and Ml( as the template engine collects them."""
    found = []
    pos = 0
    while True:
        m = re.compile(r"M[Ll]\(").search(text, pos)
        if not m:
            return found
        i = m.end() + 1  # the opening quote is dropped
        depth, collected, quoted = 0, "", False
        while i < len(text):
            c = text[i]
            if c == "(":
                depth += 1
            elif c == ")":
                if depth == 0:
                    break
                depth -= 1
            if c == '"':
                if collected:
                    quoted = True
                i += 1
                continue
            if not quoted:
                collected += c
            i += 1
        found.append(collected[:254])
        pos = i


def unquote(text):
    return (text.replace('\\"', '"').replace("\\n", "\n").replace("\\t", "\t")
            .replace("\\\\", "\\"))


def catalogue(paths):
    """msgid -> msgstr of the .po files; the first file that has a msgid wins."""
    entries = {}
    for path in paths:
        key, msgid, msgstr, context = None, [], [], None
        def flush():
            if msgid is not None and msgstr is not None:
                ident = "".join(msgid)
                if ident and context is None and ident not in entries:
                    entries[ident] = "".join(msgstr)
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("#") or not line:
                    continue
                if line.startswith("msgctxt "):
                    flush()
                    msgid, msgstr, context, key = [], [], unquote(line[9:-1]), "ctx"
                elif line.startswith("msgid "):
                    if key != "ctx":
                        flush()
                        context = None
                    msgid, msgstr, key = [unquote(line[7:-1])], [], "id"
                elif line.startswith("msgid_plural "):
                    key = "plural"
                elif line.startswith("msgstr"):
                    msgstr, key = [unquote(line[line.index('"') + 1:-1])], "str"
                elif line.startswith('"'):
                    {"id": msgid, "str": msgstr}.get(key, []).append(unquote(line[1:-1]))
            flush()
    return entries


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    romfs = sys.argv[1]
    faults = []
    texts = {}
    for top, _, files in os.walk(romfs):
        for name in sorted(files):
            path = os.path.join(top, name)
            rel = os.path.relpath(path, romfs)
            if rel.startswith(("po" + os.sep, "locale" + os.sep)) or rel == "README":
                continue
            if LANGUAGE_SUFFIX.search(name):
                faults.append(f"{rel}: a name ending in _xx is served without it")
            lower = name.lower()
            if lower.endswith((".svg", ".ico", ".bmp", ".webp")):
                faults.append(f"{rel}: pictures are PNG, GIF or JPEG")
            if lower.endswith(PICTURE_SUFFIXES) or not lower.endswith(TEMPLATE_SUFFIXES):
                continue
            with open(path, encoding="utf-8") as f:
                for text in marked_texts(f.read()):
                    texts.setdefault(text, rel)
    po_dir = os.path.join(romfs, "po")
    languages = {}
    for name in sorted(os.listdir(po_dir)) if os.path.isdir(po_dir) else []:
        if name.endswith(".po"):
            languages.setdefault(re.split(r"[-.]", name)[0], []).append(os.path.join(po_dir, name))
    if not languages:
        faults.append("no catalogue sources in po/")
    for language, paths in sorted(languages.items()):
        translated = catalogue(paths)
        for text, where in sorted(texts.items()):
            if not translated.get(text):
                faults.append(f"{where}: no {language} translation of \"{text}\"")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
