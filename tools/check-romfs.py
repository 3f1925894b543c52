#!/usr/bin/env python3
"""Checks the application image's web files: every text marked for translation in a template
(ML("...") or Ml("...")) has a translation in each language's catalogue sources (romfs/po/LANG*.po),
every placeholder of a template is closed and every conditional has its '|', no served file name ends in "_" + two letters (the server would take them for a language and
strip them), and pictures are PNG, GIF or JPEG.

  check-romfs.py ROMFS_DIR     prints every fault and exits 1 when there is one
"""
import os
import re
import sys

TEMPLATE_SUFFIXES = (".html", ".htm", ".cgi", ".mlc", ".php")
PICTURE_SUFFIXES = (".png", ".gif", ".jpg", ".jpeg")
LANGUAGE_SUFFIX = re.compile(r"_[a-z]{2}(\.[^/]*)?$")


NAME_STOPS = "}]<>=!\t\n"


class TemplateError(Exception):
    pass


def check_syntax(text):
    """None when the placeholders of a template are well formed, else the first fault with its
    line. Follows the engine: '\\' escapes, braces are plain text inside script elements, a
    conditional reads its then-branch up to '|' and its else-branch up to the closing brace."""
    pos = 0

    def fail(message, at):
        raise TemplateError(f"line {text.count(chr(10), 0, at) + 1}: {message}")

    def expand(terminator, opened):
        # Reads up to the terminator ("" = end of text); returns the position after it.
        nonlocal pos
        script = False
        while pos < len(text):
            c = text[pos]
            if c == "<":
                if script and text.startswith("</script", pos):
                    script = False
                elif not script and text.startswith("<script ", pos):
                    script = True
                pos += 1
                continue
            if terminator and c == terminator and not script:
                pos += 1
                return
            if script:
                pos += 1
            elif c == "\\":
                pos += 2
            elif c == "{":
                placeholder()
            elif c == "}" and terminator == "|":
                fail("conditional without '|'", opened)
            else:
                pos += 1
        if terminator:
            fail("placeholder not closed", opened)

    def placeholder():
        nonlocal pos
        start = pos
        pos += 1
        name = ""
        while pos < len(text) and text[pos] not in NAME_STOPS and not (text[pos] == "?" and name):
            name += text[pos]
            pos += 1
        if pos >= len(text):
            fail("placeholder not closed", start)
        stop = text[pos]
        pos += 1
        if not name and stop in "\t\n":
            return
        if name.startswith("["):
            expand("}", start)
            return
        if stop == "}":
            return
        if stop != "?":
            # The comparison's operand up to '?', with nested references.
            while pos < len(text) and text[pos] != "?":
                if text[pos] == "\\":
                    pos += 1
                elif text[pos] == "{":
                    end = text.find("}", pos)
                    if end < 0:
                        fail("placeholder not closed", start)
                    pos = end
                pos += 1
            if pos >= len(text):
                fail("comparison without '?'", start)
            pos += 1
        expand("|", start)
        expand("}", start)

    try:
        expand("", 0)
    except TemplateError as error:
        return str(error)
    return None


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
                content = f.read()
            fault = check_syntax(content)
            if fault:
                faults.append(f"{rel}: {fault}")
            for text in marked_texts(content):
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
