#!/usr/bin/env python3
"""What a library shares with the host layer's archives, by symbol name.

  host_symbols.py copies <nm> <library> <a.a|b.a> [<sym|sym>]
      Fails, and removes the library, when it defines a symbol that one of the archives
      defines globally (weak and unique symbols, i.e. inline functions and templates, are
      shared legitimately) or one of the symbols named.
  host_symbols.py exports <nm> <library|library> <a.a|b.a> <out>
      Writes the linker options that make a program carry and export every host call the
      libraries leave undefined (those an archive defines): one "--undefined" and one
      "--export-dynamic-symbol" per symbol. The file is left alone when unchanged.

The build's scripts did this in CMake, whose list look-ups made a large library's check
take seconds.
"""
import os
import re
import subprocess
import sys

BSD_LINE = re.compile(r"^[0-9a-f]+ [ABCDGRSTbcdgrst] (.+)$")
POSIX_LINE = re.compile(r"^([^ ]+) [A-Za-z]")


def nm(tool, path, options):
    run = subprocess.run([tool, *options, path], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{tool} failed on {path}: {run.stderr}")
    return run.stdout.splitlines()


def defined(tool, path, options):
    return [m.group(1) for m in map(BSD_LINE.match, nm(tool, path, ["--defined-only", *options])) if m]


def posix_names(tool, path, options):
    return [m.group(1).split("@", 1)[0] for m in map(POSIX_LINE.match, nm(tool, path, options)) if m]


def split(arg):
    return [a for a in arg.split("|") if a]


def copies(tool, library, archives, symbols=""):
    host = set(split(symbols))
    for archive in split(archives):
        host.update(defined(tool, archive, ["--extern-only"]))
    found = sorted({s for s in defined(tool, library, []) if s in host})
    if found:
        os.remove(library)
        sys.exit(f"{library} defines host symbols of its own; it must call the program's:\n  "
                 + "\n  ".join(found))


def exports(tool, libraries, archives, out):
    host = set()
    for archive in split(archives):
        host.update(posix_names(tool, archive, ["--defined-only", "--extern-only", "--format=posix"]))
    wanted = {}
    for library in split(libraries):
        for name in posix_names(tool, library, ["-D", "--undefined-only", "--format=posix"]):
            wanted.setdefault(name)
    text = "".join(f"-Wl,--undefined={s} -Wl,--export-dynamic-symbol={s}\n" for s in wanted if s in host)
    try:
        with open(out) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(out, "w") as f:
        f.write(text)


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "copies":
        copies(*sys.argv[2:6])
    elif len(sys.argv) == 6 and sys.argv[1] == "exports":
        exports(*sys.argv[2:6])
    else:
        sys.exit(__doc__)
