#!/usr/bin/python3
"""Wrap bionic declarations introduced after the sysroot's lowest API level in API guards.

Bionic's headers at an NDK tag carry `__INTRODUCED_IN(N)` annotations and rely on the NDK's
versioner to hide every declaration introduced after the API level being compiled for: the
legacy inline headers (android/legacy_*_inlines.h) redeclare or replace those functions for old
levels and only compile when the newer declaration is gone. This tool does the same job for one
target, 32-bit ARM, from the annotations as written in the header text:

    int f(void) __INTRODUCED_IN(21);   ->   #if __ANDROID_API__ >= 21
                                            int f(void) __INTRODUCED_IN(21);
                                            #endif

The annotation stays, so a guarded declaration is both invisible below its level and, at or above
it, still carries the availability attribute. Levels at or below --min-api are left unguarded.

Usage: api_guard_headers.py [--min-api 19] FILE...   (rewrites the files in place)
"""

import argparse
import re
import sys

# What each annotation means on 32-bit ARM: the introduced level, or None when it does not apply
# there (or asks for no guard, as the _NO_GUARD_FOR_NDK forms do so that libc++'s inlines may
# name the function; a use still fails to link against the API-level stubs).
# __RENAME_LDBL and __RENAME_STAT64 take the first level on LP32 (the renamed double/stat variant).
_INTRODUCED = {
    "__INTRODUCED_IN": lambda a: a[0],
    "__INTRODUCED_IN_32": lambda a: a[0],
    "__INTRODUCED_IN_ARM": lambda a: a[0],
    "__INTRODUCED_IN_64": lambda a: None,
    "__INTRODUCED_IN_X86": lambda a: None,
    "__INTRODUCED_IN_NO_GUARD_FOR_NDK": lambda a: None,
    "__INTRODUCED_IN_X86_NO_GUARD_FOR_NDK": lambda a: None,
    "__RENAME_LDBL": lambda a: a[1],
    "__RENAME_LDBL_NO_GUARD_FOR_NDK": lambda a: None,
    "__RENAME_STAT64": lambda a: a[1],
}
_ANNOTATION = re.compile(r"\b(" + "|".join(sorted(_INTRODUCED, key=len, reverse=True)) +
                         r"|__REMOVED_IN|__VERSIONER_NO_GUARD)\b\s*(?:\(([^()]*)\))?")
# Statement-like macros that end a declaration without a semicolon of their own.
_STANDALONE = re.compile(r"\b(__BEGIN_DECLS|__END_DECLS)\b")


class GuardError(Exception):
    pass


def _blank(text):
    """Returns the text with comments, literals and preprocessor lines replaced by spaces (newlines
    kept), so that offsets stay those of the text and only C code is left to scan, and the offsets
    and kinds of the conditional directives."""
    out = list(text)
    directives = []
    i, n = 0, len(text)
    at_line_start = True

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            i += 1
            continue
        if at_line_start and c == "#":
            j = i
            while j < n and text[j] != "\n":
                if text.startswith("/*", j):
                    end = text.find("*/", j + 2)
                    j = n if end < 0 else end + 2
                elif text.startswith("\\\n", j):
                    j += 2
                else:
                    j += 1
            kind = re.match(r"#\s*(\w*)", text[i:j]).group(1)
            if kind in ("if", "ifdef", "ifndef", "elif", "else", "endif"):
                directives.append((i, kind, " ".join(text[i:j].split())))
            blank(i, j)
            i = j
            continue
        at_line_start = c == "\n"
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out), directives


def _opens_aggregate(head):
    """Whether a top-level `{` after `head` opens a struct, union, enum or initializer rather than
    a function body (`struct rusage* r) {` is a body: the keyword must sit right before the brace,
    parameter lists and attribute arguments aside)."""
    flat = head
    while True:
        reduced = re.sub(r"\([^()]*\)", "", flat)
        if reduced == flat:
            break
        flat = reduced
    return re.search(r"\b(struct|union|enum)(\s+\w+)?\s*(:[^{]*)?$|=\s*$", flat) is not None


def _declarations(code, directives):
    """Yields (start, end) offsets of top-level declarations in blanked code: runs ended by a `;`
    outside braces, or by the `}` of a function body. Linkage blocks (`extern "C++" {`) are
    transparent. Each branch of a conditional is scanned from the state its `#if` saw, and the
    scan goes on after `#endif` from where the first branch ended: an inline body may open its
    brace in either branch (`#if A` `if (x) {` `#else` `if (y) {` `#endif`)."""
    stack = []  # one entry per open brace: "linkage", "body" or "aggregate"
    start = None
    conditionals = []  # per open #if: [state at #if, state at the end of its first branch]
    pending = {offset: kind for offset, kind, _ in directives}
    i = 0
    while i < len(code):
        kind = pending.get(i)
        if kind in ("if", "ifdef", "ifndef"):
            conditionals.append([(list(stack), start), None])
        elif kind in ("elif", "else"):
            if conditionals[-1][1] is None:
                conditionals[-1][1] = (list(stack), start)
            stack, start = list(conditionals[-1][0][0]), conditionals[-1][0][1]
        elif kind == "endif":
            at_if, first_end = conditionals.pop()
            if first_end is not None:
                stack, start = first_end
        c = code[i]
        if start is None and not c.isspace():
            m = _STANDALONE.match(code, i)
            if m:
                i = m.end()
                continue
            if c == "}" and stack and stack[-1] == "linkage":
                stack.pop()
                i += 1
                continue
            start = i
        if c == "{":
            head = code[start:i]
            if re.fullmatch(r'\s*extern\s+"\s*"\s*', head):
                stack.append("linkage")
                start = None
            elif _opens_aggregate(head) or (stack and stack[-1] != "linkage"):
                stack.append("aggregate")
            else:
                stack.append("body")
        elif c == "}":
            if not stack:
                raise GuardError("unbalanced '}'")
            kind = stack.pop()
            if kind == "body" and all(k == "linkage" for k in stack):
                yield start, i + 1
                start = None
        elif c == ";" and all(k == "linkage" for k in stack):
            if start is not None:
                yield start, i + 1
            start = None
        i += 1
    if start is not None:
        raise GuardError("declaration not ended at the end of the file: %r" % code[start:start + 80])


def _condition(decl, min_api):
    introduced, removed = None, None
    for name, args in _ANNOTATION.findall(decl):
        if name == "__VERSIONER_NO_GUARD":
            return None
        values = [a.strip() for a in args.split(",")] if args else []
        if name == "__REMOVED_IN":
            removed = int(values[0])
            continue
        level = _INTRODUCED[name](values)
        if level is not None:
            introduced = max(introduced or 0, int(level))
    terms = []
    if introduced is not None and introduced > min_api:
        terms.append("__ANDROID_API__ >= %d" % introduced)
    if removed is not None:
        terms.append("__ANDROID_API__ < %d" % removed)
    return " && ".join(terms) or None


def _enclosing_condition(directives, offset):
    """The directive opening the innermost conditional branch around offset."""
    open_branches = []
    for at, kind, directive in directives:
        if at >= offset:
            break
        if kind in ("if", "ifdef", "ifndef"):
            open_branches.append(directive)
        elif kind in ("elif", "else"):
            open_branches[-1] = directive
        elif kind == "endif":
            open_branches.pop()
    return open_branches[-1] if open_branches else None


def guard_text(text, min_api):
    """Returns the header text with guards, and the number of declarations guarded."""
    inserts = []  # (line index, opens?, condition)
    line_starts = [0] + [m.end() for m in re.finditer(r"\n", text)]

    def line_of(offset):
        lo, hi = 0, len(line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if line_starts[mid] <= offset:
                lo = mid
            else:
                hi = mid - 1
        return lo

    lines = text.split("\n")
    guarded = 0
    code, directives = _blank(text)
    for start, end in _declarations(code, directives):
        cond = _condition(code[start:end], min_api)
        if cond is None:
            continue
        first, last = line_of(start), line_of(end - 1)
        before = code[line_starts[first]:start]
        after = code[end:line_starts[last + 1] if last + 1 < len(line_starts) else len(code)]
        if before.strip() or after.strip():
            raise GuardError("line %d: a guarded declaration shares its line with other code" % (first + 1))
        if _enclosing_condition(directives, start) == "#if " + cond:
            # Already inside a hand-written guard for the same level (signal.h has some).
            continue
        depth = 0
        for line in lines[first:last + 1]:
            directive = re.match(r"\s*#\s*(if|ifdef|ifndef|endif)\b", line)
            if directive:
                depth += -1 if directive.group(1) == "endif" else 1
            if depth < 0:
                break
        if depth != 0:
            raise GuardError("line %d: a guarded declaration crosses a conditional's boundary" % (first + 1))
        inserts.append((first, 1, cond))
        inserts.append((last + 1, 0, cond))
        guarded += 1
    out = []
    # At one line, a guard that ends comes before one that opens.
    by_line = {}
    for no, is_open, cond in sorted(inserts, key=lambda x: (x[0], x[1])):
        by_line.setdefault(no, []).append((is_open, cond))
    for no in range(len(lines) + 1):
        for is_open, cond in by_line.get(no, []):
            endif = "#endif /* " + cond + " */"
            if not is_open:
                out.append(endif)
            elif out and out[-1] == endif:
                # Adjacent declarations under the same condition share one guard.
                out.pop()
            else:
                out.append("#if " + cond)
        if no < len(lines):
            out.append(lines[no])
    return "\n".join(out), guarded


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--min-api", type=int, default=19)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    total = 0
    for path in args.files:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            new_text, guarded = guard_text(text, args.min_api)
        except GuardError as e:
            print("%s: %s" % (path, e), file=sys.stderr)
            return 1
        total += guarded
        if new_text != text:
            with open(path, "w", encoding="utf-8") as f:
                f.write(new_text)
    print("guarded %d declarations in %d files" % (total, len(args.files)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
