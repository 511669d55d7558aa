#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-only
"""Compile one case with the flags a module is built with and compare with its first line.

"// expect: compiles" must compile; "// expect: REGEX" must fail with an error matching REGEX.
The line comes first, after the licence line.
usage: check.py CASE.cpp COMPILER INCLUDE_DIR
"""
import re
import subprocess
import sys

case, compiler, include_dir = sys.argv[1:4]
with open(case, encoding="utf-8") as source:
    first = source.readline()
    if "SPDX-License-Identifier" in first:
        first = source.readline()
match = re.match(r"// expect: (.*)$", first.rstrip("\n"))
if not match:
    sys.exit("%s: the first line after the licence line must be '// expect: compiles' or "
             "'// expect: REGEX'" % case)
expected = match.group(1)
result = subprocess.run([compiler, "-std=gnu++17", "-Wall", "-Wextra", "-Werror",
                         "-fsyntax-only", "-I", include_dir, case],
                        capture_output=True, text=True)
if expected == "compiles":
    if result.returncode != 0:
        sys.exit("%s should compile, but:\n%s" % (case, result.stderr))
    sys.exit(0)
if result.returncode == 0:
    sys.exit("%s compiled, but the platform headers must refuse it (%s)" % (case, expected))
if not re.search(expected, result.stderr):
    sys.exit("%s failed, but not with /%s/:\n%s" % (case, expected, result.stderr))
