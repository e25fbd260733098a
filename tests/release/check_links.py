#!/usr/bin/env python3
"""Checks that the Markdown pages under ROOT stand alone: every relative link of every page names a
file under ROOT and, with a #section, a heading of that page; and no page names a passage of
another page in words ("the README's ..." or "(README, ...)"), which no link can check.

    check_links.py ROOT

Prints one line per broken reference and exits 1 if there is any."""
import os
import re
import sys


def slug(heading):
    # The anchor GitHub gives a heading: lower case, punctuation dropped, spaces as hyphens.
    text = heading.strip().lower().replace("`", "")
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def prose(path):
    """The page's lines outside its code blocks, with their line numbers."""
    inside = False
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, 1):
            if line.lstrip().startswith("```"):
                inside = not inside
                continue
            if not inside:
                yield number, line


def anchors(path):
    seen = {}
    found = set()
    for _, line in prose(path):
        match = re.match(r"#{1,6} (.*)", line)
        if match:
            base = slug(match.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


def main():
    root = os.path.abspath(sys.argv[1])
    problems = []
    pages = []
    for folder, _, files in os.walk(root):
        pages += [os.path.join(folder, name) for name in sorted(files) if name.endswith(".md")]
    for page in sorted(pages):
        shown = os.path.relpath(page, root)
        for number, line in prose(page):
            for target in re.findall(r"\]\(([^)\s]+)\)", re.sub(r"`[^`]*`", "", line)):
                if "://" in target or target.startswith("mailto:"):
                    continue
                file, _, section = target.partition("#")
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), file)) if file else page
                if not resolved.startswith(root + os.sep) or not os.path.isfile(resolved):
                    problems.append(f"{shown}:{number}: links {target}, which is not in {root}")
                elif section and (not resolved.endswith(".md") or section not in anchors(resolved)):
                    problems.append(f"{shown}:{number}: links {target}, a section its page lacks")
            if re.search(r"README's \"|\(README, ", line):
                problems.append(f"{shown}:{number}: names a passage of a README in words: {line.strip()}")
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
