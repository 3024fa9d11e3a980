#!/usr/bin/env python3
"""Checks that what mullwick tells its users agrees with README.md.

  check_docs.py manpage MAN README   the man page's PROTOCOL section says, word for word, what
                                     the README's "Protocol" section says, and its OPTIONS section
                                     has an entry for every option of the README's "Options" table
  check_docs.py help BINARY README   --help names every command, notice, option and variable that
                                     the README's tables name, each at the start of a line, exits 0 and never says "ready";
                                     --list on the simulator's built-in world prints the line the
                                     README's "Options" table shows

Formatting (Markdown and roff markup, table rules, line breaks) does not count; every word and
every punctuation mark does.
"""
import os
import re
import subprocess
import sys


def readme_section(readme, title):
    lines = open(readme, encoding="utf-8").read().splitlines()
    start = lines.index("## " + title) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def markdown_words(lines):
    words = []
    for line in lines:
        if line.startswith("```") or re.fullmatch(r"\|[-|: ]+\|", line):
            continue
        line = re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", line)
        line = line.replace("|", " ").replace("`", "").replace("**", "")
        words += line.split()
    return words


def man_section(man, title):
    lines = open(man, encoding="utf-8").read().splitlines()
    start = lines.index(".SH " + title) + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    return lines[start:end]


def roff_text(text):
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\[u2026]", "\u2026")
    return (text.replace("\\-", "-").replace("\\&", "").replace("\\(aq", "'")
            .replace("\\ ", " ").replace("\\e", "\\"))


def roff_words(lines):
    words = []
    in_table_format = False
    for line in lines:
        if line == ".TS":
            in_table_format = True
            continue
        if in_table_format:
            # Options and the column format, which ends with a full stop.
            in_table_format = not line.endswith(".")
            continue
        if line in ("T{", "T}") or line.startswith(".\\\""):
            continue
        if line.startswith("."):
            macro, _, rest = line.partition(" ")
            if macro in (".B", ".I", ".BI", ".IB", ".BR", ".RB"):
                words += roff_text(rest.replace('"', "")).split()
            continue
        # Table cells that wrap are written between T{ and T}.
        words += roff_text(line.replace("T}", "").replace("T{", "")).split()
    return words


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def check_manpage(man, readme):
    want = markdown_words(readme_section(readme, "Protocol"))
    have = roff_words(man_section(man, "PROTOCOL"))
    status = 0
    if want == have:
        print(f"the man page's protocol agrees with the README ({len(want)} words)")
    else:
        i = first_difference(want, have)
        print("the man page's PROTOCOL section differs from the README's Protocol section:")
        print("  README:   ..." + " ".join(want[max(0, i - 8):i + 8]))
        print("  man page: ..." + " ".join(have[max(0, i - 8):i + 8]))
        status = 1
    # Each option is an entry of its own: a .TP paragraph whose tag line names it first.
    lines = man_section(man, "OPTIONS")
    tags = [roff_text(lines[i + 1].partition(" ")[2].replace('"', "")).split()
            for i in range(len(lines) - 1) if lines[i] == ".TP"]
    options = table_first_cells(readme_section(readme, "Options"))
    for option in options:
        if not any(tag and tag[0] == option.split()[0] for tag in tags):
            print(f"the man page's OPTIONS section has no entry for {option.split()[0]!r}")
            status = 1
    if status == 0:
        print(f"the man page has an entry for each of the README's {len(options)} options")
    return status


def table_first_cells(lines):
    cells = []
    for line in lines:
        if line.startswith("| `"):
            cells.append(line.split("`")[1])
    return cells


def check_help(binary, readme):
    run = subprocess.run([binary, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=60)
    problems = []
    if run.returncode != 0:
        problems.append(f"--help exits with status {run.returncode}")
    if "ready" in run.stdout.splitlines():
        problems.append('--help says "ready"')
    if run.stderr:
        problems.append("--help writes to standard error: " + run.stderr.strip())
    names = (table_first_cells(readme_section(readme, "Protocol")) +
             table_first_cells(readme_section(readme, "Options")) +
             table_first_cells(readme_section(readme, "Environment")))
    for name in names:
        # "duck [LEVEL]" and "--only a,b": the words a user types, each at the start of a line.
        if not re.search(r"^\s*" + re.escape(name.split()[0]) + r"\b", run.stdout, re.M):
            problems.append(f"--help does not mention {name.split()[0]!r}")
    if len(names) < 15:
        problems.append(f"only {len(names)} names found in the README's tables")
    problems += check_list(binary, readme)
    for problem in problems:
        print(problem)
    if not problems:
        print(f"--help mentions all {len(names)} names of the README's tables, and --list "
              "prints what the README shows")
    return 1 if problems else 0


def check_list(binary, readme):
    rows = [line for line in readme_section(readme, "Options") if line.startswith("| `--list`")]
    if not rows:
        return ["the README's Options table has no --list"]
    shown = re.search(r"`(pid [^`]*)`", rows[0])
    if not shown:
        return ["the README's --list row shows no line of its output"]
    env = dict(os.environ, MULLWICK_AUDIO="sim")
    env.pop("MULLWICK_SIM_WORLD", None)
    run = subprocess.run([binary, "--list"], stdin=subprocess.DEVNULL, capture_output=True,
                         text=True, timeout=60, env=env)
    problems = []
    if run.returncode != 0:
        problems.append(f"--list exits with status {run.returncode}")
    if "ready" in run.stdout.splitlines():
        problems.append('--list says "ready"')
    if shown.group(1) not in run.stdout.splitlines():
        problems.append(f"--list does not print {shown.group(1)!r}: {run.stdout!r}")
    return problems


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "manpage":
        return check_manpage(sys.argv[2], sys.argv[3])
    if len(sys.argv) == 4 and sys.argv[1] == "help":
        return check_help(sys.argv[2], sys.argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
