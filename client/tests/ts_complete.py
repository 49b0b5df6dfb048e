#!/usr/bin/env python3
"""Fails when a Russian text of the GUI has no finished English translation.

Two checks, because lupdate alone misses texts without a word:
1. lupdate runs over the GUI's sources into a copy of the committed .ts (the committed file is never
   touched); every message of the result that is unfinished or has an empty translation is listed, and
   so is anything lupdate complains about: it skips a whole QML file it cannot parse, and qsTr with a
   template literal, with only a warning and a zero exit status.
2. Every string literal of the sources that holds a Cyrillic letter must be the source text of a finished
   message of the committed .ts. This catches what lupdate never sees: a Russian literal outside qsTr or
   Lang::tr, or one inside a template literal. Literals joined by "+" (QML, JS) or written side by side
   (C++) count as one text, as lupdate reads them; such a chain also passes when each Cyrillic piece is
   a text of its own.

usage: ts_complete.py LUPDATE TS_FILE SOURCE_DIR...
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

LUPDATE_OPTIONS = ["-source-language", "ru_RU", "-target-language", "en_US", "-locations", "none",
                   "-no-obsolete", "-silent"]
SOURCE_SUFFIXES = {".qml": "js", ".js": "js", ".mjs": "js",
                   ".cpp": "cpp", ".h": "cpp", ".hpp": "cpp", ".cc": "cpp", ".cxx": "cpp"}
CYRILLIC = re.compile("[А-Яа-яЁё]")


def message_status(ts_path):
    """{(context, source): finished} for every message of a .ts file."""
    result = {}
    for context in ET.parse(ts_path).getroot().iter("context"):
        name = context.findtext("name", default="")
        for message in context.iter("message"):
            source = message.findtext("source", default="")
            translation = message.find("translation")
            finished = translation is not None and translation.get("type") not in (
                "unfinished", "vanished", "obsolete")
            if finished:
                forms = translation.findall("numerusform")
                texts = [f.text or "" for f in forms] if forms else [translation.text or ""]
                finished = all(t.strip() for t in texts)
            result[(name, source)] = finished
    return result


def incomplete_messages(ts_path):
    """(context, source) of every message without a finished, non-empty translation."""
    return [key for key, finished in message_status(ts_path).items() if not finished]


# ---- string literals of the sources

_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", "\\": "\\", "'": "'", '"': '"', "`": "`",
            "a": "\a", "b": "\b", "f": "\f", "v": "\v", "?": "?"}


def _unescape(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c != "\\" or i + 1 == len(body):
            out.append(c)
            i += 1
            continue
        n = body[i + 1]
        if n == "u" and re.fullmatch(r"[0-9a-fA-F]{4}", body[i + 2:i + 6]):
            out.append(chr(int(body[i + 2:i + 6], 16)))
            i += 6
        elif n == "\n":  # line continuation
            i += 2
        else:
            out.append(_ESCAPES.get(n, n))
            i += 2
    return "".join(out)


def string_literals(text, language):
    """Chains of string literals in source order: each chain is a list of (line, text) pieces.

    Comments are skipped. In C++ adjacent literals form one chain and character literals are skipped;
    in QML and JS literals joined by "+" form one chain, and a template literal is a chain of its static
    parts (its substitutions are scanned as code)."""
    chains = []
    chain = None  # the chain that the next literal may continue
    joinable = False  # only white space, comments (and in JS one "+") since the last literal
    plus_seen = False
    i, n, line = 0, len(text), 1
    template_depth = []  # brace depth of each open ${ ... } of a template literal

    def add(piece_line, piece):
        nonlocal chain, joinable, plus_seen
        if chain is not None and joinable and (language == "cpp" or plus_seen):
            chain.append((piece_line, piece))
        else:
            chain = [(piece_line, piece)]
            chains.append(chain)
        joinable, plus_seen = True, False

    def read_template(start):
        """Reads a template literal from just after its opening backquote; returns the end index."""
        nonlocal line
        j, parts, part_line, buf = start, [], line, []
        while j < n:
            c = text[j]
            if c == "\\" and j + 1 < n:
                buf.append(text[j:j + 2])
                j += 2
                continue
            if c == "`":
                parts.append((part_line, _unescape("".join(buf))))
                for pl, p in parts:
                    chains.append([(pl, p)])
                return j + 1, None
            if c == "$" and j + 1 < n and text[j + 1] == "{":
                parts.append((part_line, _unescape("".join(buf))))
                for pl, p in parts:
                    chains.append([(pl, p)])
                return j + 2, "substitution"
            if c == "\n":
                line += 1
            buf.append(c)
            j += 1
        return j, None

    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
            continue
        if c in " \t\r":
            i += 1
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if language == "cpp":
            raw = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:i + 24])
            if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                close = ")" + raw.group(1) + '"'
                start = i + raw.end()
                end = text.find(close, start)
                end = n if end < 0 else end
                add(line, text[start:end])
                line += text.count("\n", i, end)
                i = end + len(close)
                continue
            prefix = re.match(r'(?:u8|u|U|L)"', text[i:i + 3])
            if prefix and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
                i += prefix.end() - 1
                c = '"'
            if c == "'":
                # A character literal, or a digit separator (1'000) that is not one.
                if i > 0 and text[i - 1].isalnum():
                    i += 1
                    continue
                j = i + 1
                while j < n and text[j] != "'" and text[j] != "\n":
                    j += 2 if text[j] == "\\" else 1
                i = j + 1
                joinable = False
                continue
        if c == '"' or (c == "'" and language == "js"):
            j, start_line = i + 1, line
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            add(start_line, _unescape(text[i + 1:j]))
            i = j + 1
            continue
        if c == "`" and language == "js":
            i, state = read_template(i + 1)
            if state == "substitution":
                template_depth.append(0)
            joinable = False
            continue
        if language == "js" and template_depth:
            if c == "{":
                template_depth[-1] += 1
            elif c == "}":
                if template_depth[-1] == 0:
                    template_depth.pop()
                    i, state = read_template(i + 1)
                    if state == "substitution":
                        template_depth.append(0)
                    joinable = False
                    continue
                template_depth[-1] -= 1
        if language == "js" and c == "+" and joinable and not plus_seen:
            plus_seen = True
            i += 1
            continue
        joinable, plus_seen = False, False
        i += 1
    return chains


def untranslated_literals(source_dirs, ts_path):
    """(file, line, text) of every Cyrillic literal that is not a finished text of the .ts."""
    finished = {source for (_, source), ok in message_status(ts_path).items() if ok}
    missing = []
    for root_dir in source_dirs:
        if not os.path.exists(root_dir):
            continue
        for root, _, files in os.walk(root_dir):
            for name in sorted(files):
                language = SOURCE_SUFFIXES.get(os.path.splitext(name)[1])
                if language is None:
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for chain in string_literals(text, language):
                    pieces = [p for _, p in chain]
                    if not any(CYRILLIC.search(p) for p in pieces):
                        continue
                    if "".join(pieces) in finished:
                        continue
                    for piece_line, piece in chain:
                        if CYRILLIC.search(piece) and piece not in finished:
                            missing.append((path, piece_line, piece))
    return missing


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    lupdate, ts_file, sources = argv[1], argv[2], argv[3:]
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, os.path.basename(ts_file))
        shutil.copyfile(ts_file, copy)
        run = subprocess.run([lupdate, *LUPDATE_OPTIONS, *[s for s in sources if os.path.exists(s)],
                              "-ts", copy], capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr, file=sys.stderr)
            print(f"lupdate failed with status {run.returncode}", file=sys.stderr)
            return 1
        complaints = [l for l in (run.stdout + run.stderr).splitlines() if l.strip()]
        if complaints:
            failed = True
            print("lupdate could not read every text (a file it cannot parse is skipped whole):")
            for l in complaints:
                print(f"  {l}")
        missing = incomplete_messages(copy)
    if missing:
        failed = True
        print(f"{len(missing)} text(s) without a finished English translation in {ts_file}:")
        for context, source in missing:
            print(f"  [{context}] {source!r}")
    literals = untranslated_literals(sources, ts_file)
    if literals:
        failed = True
        print(f"{len(literals)} Russian literal(s) that are no finished text of {ts_file}"
              " (outside qsTr/Lang::tr, in a template literal, or not yet in the file):")
        for path, line, text in literals:
            print(f"  {path}:{line}: {text!r}")
    if failed:
        print("Pass every Russian text through qsTr or Lang::tr as a plain string literal, run the"
              " update_translations target and complete the entries (Qt Linguist or by hand).")
        return 1
    print(f"all texts of {ts_file} are translated")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
