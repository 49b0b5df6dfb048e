#!/usr/bin/env python3
"""ts_complete.py against small fixtures: it must pass a complete tree and name each kind of missing text.

usage: ts_complete_test.py LUPDATE
"""
import contextlib
import io
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ts_complete  # noqa: E402

TS = """<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>Lang</name>
    <message><source>Сеть отключена!
Весь трафик идет напрямую.</source><translation>Network off!
All traffic goes directly.</translation></message>
    <message><source>Первая часть вторая часть</source><translation>First part second part</translation></message>
</context>
<context>
    <name>Page</name>
    <message><source>Привязка</source><translation>Binding</translation></message>
    <message><source>В функции</source><translation>In a function</translation></message>
    <message><source>Нода</source><translation>Node</translation></message>
</context>
</TS>
"""

# A complete tree: texts in bindings, functions, arrow functions, a chain joined by "+", C++ with an
# escaped line break and adjacent literals, Cyrillic in comments and character literals.
GOOD = {
    "qml/Page.qml": """import QtQuick
// Комментарий: "не текст"
Item {
    property string a: qsTr("Привязка")
    function f(x) { return x ? qsTr("В функции") : qsTr("Нода") + ": " + x }
    property var g: (y) => qsTr("Нода") /* "и это не текст" */
}
""",
    "src/texts.cpp": """// "Комментарий"
#include "lang.h"
QString a() { return Lang::tr("Сеть отключена!\\nВесь трафик идет напрямую."); }
QString b() { return Lang::tr("Первая часть "
                              "вторая часть"); }
bool c(char16_t u) { return u >= u'А' && u <= u'я'; }
""",
}

# name -> (files added to GOOD, text the report must contain)
BAD = {
    "literal outside qsTr": ({"qml/Extra.qml": 'import QtQuick\nText { text: "Без перевода" }\n'},
                             "Без перевода"),
    "qsTr with a template literal": ({"qml/Extra.qml": "import QtQuick\nText { text: qsTr(`Шаблон`) }\n"},
                                     "Шаблон"),
    "qsTr inside a template substitution": (
        {"qml/Extra.qml": 'import QtQuick\nText { text: `${qsTr("Внутри")} x` }\n'}, "Внутри"),
    "a QML file lupdate cannot parse": (
        {"qml/Extra.qml": 'import QtQuick\nItem {\n    property string a: qsTr("Нода")\n'
                          '    function g() { return a +* 2 }\n}\n'}, "Extra.qml"),
    "C++ literal outside Lang::tr": ({"src/extra.cpp": 'QString f() { return QString::fromUtf8("Сырой"); }\n'},
                                     "Сырой"),
    "Lang::tr text missing from the .ts": ({"src/extra.cpp": 'QString f() { return Lang::tr("Новый"); }\n'},
                                           "Новый"),
}


def run(lupdate, files):
    with tempfile.TemporaryDirectory() as tmp:
        for path, text in files.items():
            full = os.path.join(tmp, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        ts = os.path.join(tmp, "en.ts")
        with open(ts, "w", encoding="utf-8") as f:
            f.write(TS)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
            status = ts_complete.main(["ts_complete.py", lupdate, ts, os.path.join(tmp, "src"),
                                       os.path.join(tmp, "qml")])
        return status, out.getvalue()


def main(argv):
    lupdate = argv[1]
    failures = []
    status, report = run(lupdate, GOOD)
    if status != 0:
        failures.append(f"complete tree: status {status}\n{report}")
    for name, (extra, expected) in BAD.items():
        status, report = run(lupdate, {**GOOD, **extra})
        if status == 0 or expected not in report:
            failures.append(f"{name}: status {status}, {expected!r} not reported\n{report}")
    for f in failures:
        print("FAIL", f)
    print(f"{1 + len(BAD) - len(failures)} of {1 + len(BAD)} fixtures behave")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
