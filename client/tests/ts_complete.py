#!/usr/bin/env python3
"""Fails when a Russian text of the GUI has no finished English translation.

Runs lupdate over the GUI's sources into a copy of the committed .ts (the committed file is never
touched) and lists every message of the result that is unfinished or has an empty translation.

usage: ts_complete.py LUPDATE TS_FILE SOURCE_DIR...
"""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

LUPDATE_OPTIONS = ["-source-language", "ru_RU", "-target-language", "en_US", "-locations", "none",
                   "-no-obsolete", "-silent"]


def incomplete_messages(ts_path):
    """(context, source) of every message without a finished, non-empty translation."""
    result = []
    for context in ET.parse(ts_path).getroot().iter("context"):
        name = context.findtext("name", default="")
        for message in context.iter("message"):
            source = message.findtext("source", default="")
            translation = message.find("translation")
            if translation is None or translation.get("type") in ("unfinished", "vanished", "obsolete"):
                result.append((name, source))
                continue
            forms = translation.findall("numerusform")
            texts = [f.text or "" for f in forms] if forms else [translation.text or ""]
            if any(not t.strip() for t in texts):
                result.append((name, source))
    return result


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    lupdate, ts_file, sources = argv[1], argv[2], argv[3:]
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, os.path.basename(ts_file))
        shutil.copyfile(ts_file, copy)
        run = subprocess.run([lupdate, *LUPDATE_OPTIONS, *[s for s in sources if os.path.exists(s)],
                              "-ts", copy], capture_output=True, text=True)
        if run.returncode != 0:
            print(run.stdout + run.stderr, file=sys.stderr)
            print(f"lupdate failed with status {run.returncode}", file=sys.stderr)
            return 1
        missing = incomplete_messages(copy)
    if missing:
        print(f"{len(missing)} text(s) without a finished English translation in {ts_file}:")
        for context, source in missing:
            print(f"  [{context}] {source!r}")
        print("Run the update_translations target and complete the entries (Qt Linguist or by hand).")
        return 1
    print(f"all texts of {ts_file} are translated")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
