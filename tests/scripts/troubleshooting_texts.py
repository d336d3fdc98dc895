#!/usr/bin/env python3
"""Checks the Troubleshooting table of README.md against the texts the code uses, so it cannot drift.

Every text in backticks in the table's second column is a log line or a status text as the user
sees it. Its parts must come from the code: the program's own prefix ("远程连接失败：") from a
string of the program's sources, an "HTTP error: {status} {phrase}: {reason}" from a refusal of
the relay's sources with that status and reason and the standard phrase of the status, an
operating-system error "{message} (os error {code})" from the system's own message, a TLS or
IO error from a test that expects exactly that text, and the rest, between placeholders such as
{serial}, from the program's sources.
"""
import http
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")


def sources(*folders):
    texts = []
    for folder in folders:
        for directory, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if name.endswith((".cpp", ".hpp")):
                    with open(os.path.join(directory, name), encoding="utf-8") as file:
                        texts.append(file.read())
    return "\n".join(texts)


program = sources("app", "control", "adb", "relay", "share", "connect")
relay = sources("relay-server")
tests = sources("tests")

with open(os.path.join(root, "README.md"), encoding="utf-8") as file:
    readme = file.read()
section = re.search(r"^## Troubleshooting\n(.*?)^## ", readme, re.S | re.M)
if not section:
    sys.exit("README.md has no Troubleshooting section")
rows = [line for line in section.group(1).splitlines() if line.startswith("| ") and not line.startswith("| Situation")]
if not rows:
    sys.exit("the Troubleshooting table has no rows")

failures = []
checked = 0


def fail(text, why):
    failures.append(f"{text!r}: {why}")


def check_error(text, error):
    refusal = re.fullmatch(r"HTTP error: (\d{3}) ([^:]+)(?:: (.+))?", error)
    if refusal:
        status, phrase, reason = int(refusal.group(1)), refusal.group(2), refusal.group(3)
        if http.HTTPStatus(status).phrase != phrase:
            fail(text, f"{status} is not {phrase!r}")
        if reason and not re.search(rf'\b{status},\s*"{re.escape(reason)}"', relay):
            fail(text, f"varnwick-relay refuses nothing with {status} {reason!r}")
        if '"HTTP error: "' not in program:
            fail(text, "the program writes no \"HTTP error: \"")
        return
    system = re.fullmatch(r"(.+) \(os error (\d+)\)", error)
    if system and error.startswith("IO error: "):
        if f'"{error}"' not in tests:
            fail(text, "no test expects this error")
        return
    if system:
        if os.strerror(int(system.group(2))) != system.group(1):
            fail(text, f"os error {system.group(2)} reads {os.strerror(int(system.group(2)))!r}")
        return
    if f'"{error}"' not in tests:
        fail(text, "no test expects this error")


def check_program_text(text, part):
    for piece in re.split(r"\{[a-z]+\}", part):
        piece = piece.strip().removeprefix(": ").strip()
        if piece and piece not in program:
            fail(text, f"the program has no text {piece!r}")


for row in rows:
    cells = row.split(" | ")
    if len(cells) < 3:
        fail(row, "not a row of three cells")
        continue
    for text in re.findall(r"`([^`]+)`", cells[1]):
        checked += 1
        line = text.removeprefix("错误：")
        error = re.search(r"(HTTP|TLS|IO) error: ", line) or re.search(r"(?<=：)[^：]+ \(os error \d+\)$", line)
        if error:
            check_program_text(text, line[: error.start()])
            check_error(text, line[error.start() :])
        else:
            check_program_text(text, line)

for failure in failures:
    print("FAIL:", failure, file=sys.stderr)
print(f"{checked} texts of the Troubleshooting table checked, {len(failures)} wrong")
sys.exit(1 if failures else 0)
