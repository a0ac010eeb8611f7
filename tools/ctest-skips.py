#!/usr/bin/env python3
"""Prints every test that did not run, with its reason, from ctest's JUnit file.

    ctest-skips.py JUNIT_XML

ctest lists a skipped test by name only; the reason is in the test's output.
For a GoogleTest case it is the message after "Skipped"; for a script that
exits with the skip code it is the last lines it printed. A test that skipped
without a word is named as such. Exit status 0, or 2 when the file cannot be
read.
"""

import sys
import xml.etree.ElementTree as ET

MAX_LINES = 3


def reason(output: str, ctest_message: str) -> str:
    lines = [line.strip() for line in output.splitlines()]
    # GoogleTest: "file:line: Skipped", then the message, then "[  SKIPPED ]".
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for text in lines[i + 1 :]:
                if text.startswith("[  SKIPPED ]"):
                    break
                if text:
                    message.append(text)
            if message:
                return " ".join(message)
            break
    said = [line for line in lines if line and not line.startswith("[")]
    if said:
        return " ".join(said[-MAX_LINES:])
    return f"NO REASON GIVEN ({ctest_message or 'skipped'})"


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: ctest-skips.py JUNIT_XML", file=sys.stderr)
        return 2
    try:
        cases = ET.parse(sys.argv[1]).getroot().iter("testcase")
    except (OSError, ET.ParseError) as error:
        print(f"ctest-skips: cannot read {sys.argv[1]}: {error}", file=sys.stderr)
        return 2
    skipped = []
    for case in cases:
        mark = case.find("skipped")
        if mark is None:
            continue
        output = case.findtext("system-out") or ""
        skipped.append((case.get("name", "?"), reason(output, mark.get("message", ""))))
    if not skipped:
        print("Every test ran (none skipped).")
        return 0
    print(f"{len(skipped)} test(s) did not run:")
    for name, why in skipped:
        print(f"  SKIPPED {name}: {why}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
