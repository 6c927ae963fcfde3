#!/usr/bin/env python3
"""The names libqueuecore exports, from its headers.

A name the library's objects define is exported when the library's headers
declare it: a function or variable named in a header, a member (and the
vtable and type information) of a class, struct or namespace declared in a
header, an operator on such a type, and a template instance or inline copy
that names such a type. Everything defined only inside a source file stays
local. The headers are the one place that says a name is exported.

  queuecore_exports.py write OUTPUT --headers DIR... --objects FILE...
      writes the linker's version script.
  queuecore_exports.py check LIBRARY --headers DIR... --objects FILE...
      fails (status 1, the names on standard error) when a name the headers
      declare and the objects define is not exported by LIBRARY, or when
      LIBRARY exports a name defined only in a source file.

Weak names (inline functions and template instances) are listed apart: the
compiler emits them only where it did not inline them, so a build may lack
some of them, and another build may have more.
"""
import os
import re
import subprocess
import sys

NM = os.environ.get("NM", "nm")
CXXFILT = os.environ.get("CXXFILT", "c++filt")
STRONG_KINDS = set("TDBRGS")
ABI_TAG = re.compile(r"\[abi:\w+\]")
SPECIAL_PREFIXES = (
    "vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ", "guard variable for ",
    "construction vtable for ", "non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")
STD_SCOPES = ("std", "__gnu_cxx", "__cxxabiv1")


def header_files(dirs):
    for top in dirs:
        for folder, _, files in os.walk(top):
            for name in sorted(files):
                if name.endswith((".h", ".hpp")):
                    yield os.path.join(folder, name)


def declared_names(dirs):
    """(types, names): the classes, structs, unions, enums, namespaces and
    type aliases the headers declare, and the identifiers they declare as
    functions or variables."""
    types, names = set(), set()
    for path in header_files(dirs):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        text = re.sub(r"/\*.*?\*/", "", re.sub(r"//[^\n]*", "", text), flags=re.S)
        for m in re.finditer(r"\b(?:class|struct|union|enum(?:\s+class)?|namespace)\s+"
                             r"(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)", text):
            types.add(m.group(1))
        for m in re.finditer(r"\btypedef\b[^;{]*?\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])?\s*;", text):
            types.add(m.group(1))
        for m in re.finditer(r"\busing\s+([A-Za-z_]\w*)\s*=", text):
            types.add(m.group(1))
        for m in re.finditer(r"\b([A-Za-z_]\w*)\s*\(", text):
            names.add(m.group(1))
        for m in re.finditer(r"\b([A-Za-z_]\w*)\s*(?:\[[^\]]*\])*\s*(?:;|=[^=])", text):
            names.add(m.group(1))
    return types, names


def defined_symbols(objects):
    """{name: strong?} of the global names the objects define."""
    out = subprocess.run([NM, "-g", "--defined-only", *objects], capture_output=True, text=True, check=True)
    symbols = {}
    for line in out.stdout.splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        kind, name = fields[-2], fields[-1]
        symbols[name] = symbols.get(name, False) or kind in STRONG_KINDS
    return symbols


def demangled(names):
    out = subprocess.run([CXXFILT], input="\n".join(names) + "\n", capture_output=True, text=True, check=True)
    return dict(zip(names, out.stdout.split("\n")))


def outside_templates(text):
    kept, depth = [], 0
    for c in text:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0:
            kept.append(c)
    return "".join(kept)


def scope_of(plain):
    """The first component of a demangled name's qualified name (its class,
    namespace or function), or None for an operator outside any scope."""
    text = ABI_TAG.sub("", plain)
    again = True
    while again:
        again = False
        for prefix in SPECIAL_PREFIXES:
            if text.startswith(prefix):
                text, again = text[len(prefix):], True
    text = outside_templates(text)
    head = text.split("(", 1)[0].strip()
    if "operator" in head:
        head = head[:head.index("operator")]
        qualified = head.split(" ")[-1]
    else:
        qualified = head.split(" ")[-1]
    parts = [p for p in qualified.split("::") if p]
    return parts[0] if parts else None


def is_exported(name, plain, types, names):
    if not name.startswith("_Z"):
        return name in names or name in types
    scope = scope_of(plain)
    if scope is not None and scope not in STD_SCOPES:
        return scope in types or scope in names
    # A free operator or a standard template: exported when it names one of
    # the library's types.
    return any(word in types for word in re.findall(r"[A-Za-z_]\w*", ABI_TAG.sub("", plain)))


def exports(header_dirs, objects):
    """(strong, weak): the sorted names to export."""
    types, names = declared_names(header_dirs)
    symbols = defined_symbols(objects)
    plain = demangled(sorted(symbols))
    chosen = [n for n in sorted(symbols) if is_exported(n, plain[n], types, names)]
    return [n for n in chosen if symbols[n]], [n for n in chosen if not symbols[n]], symbols


def write(path, strong, weak):
    lines = ["/* The names libqueuecore exports, written by scripts/queuecore_exports.py",
             "   from the library's headers: programs and plug-ins built against it link",
             "   to these names. Everything else in the library is local. */",
             "{", "  global:"]
    lines += ["    %s;" % n for n in strong]
    lines += ["    /* weak: inline functions and template instances, emitted where the",
              "       compiler did not inline them, so a build may lack some of them */"]
    lines += ["    %s;" % n for n in weak]
    lines += ["  local:", "    *;", "};", ""]
    text = "\n".join(lines)
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def library_exports(library):
    out = subprocess.run([NM, "-D", "--defined-only", library], capture_output=True, text=True, check=True)
    return {line.split()[-1] for line in out.stdout.splitlines() if len(line.split()) >= 3}


def check(library, strong, weak, symbols):
    exported = library_exports(library)
    wanted = set(strong) | set(weak)
    missing = [n for n in strong if n not in exported]
    local_only = sorted(n for n in exported if n in symbols and n not in wanted)
    if missing:
        sys.stderr.write("declared in a header but not exported:\n  " + "\n  ".join(missing) + "\n")
    if local_only:
        sys.stderr.write("exported but declared in no header:\n  " + "\n  ".join(local_only) + "\n")
    return 1 if missing or local_only else 0


def main(argv):
    if len(argv) < 3 or argv[1] not in ("write", "check") or "--headers" not in argv or "--objects" not in argv:
        sys.stderr.write(__doc__)
        return 2
    mode, target = argv[1], argv[2]
    h, o = argv.index("--headers"), argv.index("--objects")
    header_dirs = argv[h + 1:o] if h < o else argv[h + 1:]
    objects = argv[o + 1:h] if o < h else argv[o + 1:]
    strong, weak, symbols = exports(header_dirs, objects)
    if mode == "write":
        write(target, strong, weak)
        return 0
    return check(target, strong, weak, symbols)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
