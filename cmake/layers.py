#!/usr/bin/env python3
"""The layer check: fails when a lower folder uses a higher one.

  layers.py --table LAYERS --root SOURCE_DIR [--graph GRAPH]

LAYERS lists the layers lowest first (see cmake/layers.txt). A source or header may
include headers of its own layer and of the layers below it; a target may link, and
compile the sources of, its own layer and the layers below. GRAPH is the targets file the
configure step writes (cmake/HalvoLayers.cmake): "target", "test", "source" and "link" lines.

Test code (a path with a "tests" or "fuzz" folder, a test or fuzz program, or a target
made only of such sources) sits above every layer and is not checked. Each offence is printed as
"file:line: ..." or "target T (folder) ..."; the exit status is 1 when there is one.
"""
import argparse
import os
import re
import sys

SOURCE_SUFFIXES = ('.h', '.hpp', '.inc', '.ipp', '.c', '.cc', '.cpp')
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


class TableError(Exception):
    pass


def read_table(path):
    """Returns ({folder: (layer index, layer name)}, [(from folder, to folder)])."""
    folders, allowed = {}, []
    names = []
    with open(path, encoding='utf-8') as table:
        for number, raw in enumerate(table, 1):
            line = raw.split('#', 1)[0].split()
            if not line:
                continue
            if raw[0].isspace() and names and not allowed:
                line = [names.pop()] + line  # more folders of the layer above
            if line[0] == 'allow':
                if len(line) != 3:
                    raise TableError(f'{path}:{number}: "allow <from folder> <to folder>" expected')
                allowed.append((line[1].strip('/'), line[2].strip('/')))
                continue
            if len(line) < 2:
                raise TableError(f'{path}:{number}: "<layer> <folder>..." expected')
            if line[0] in names:
                raise TableError(f'{path}:{number}: layer {line[0]} listed twice')
            names.append(line[0])
            for folder in line[1:]:
                folder = folder.strip('/')
                if folder in folders:
                    raise TableError(f'{path}:{number}: folder {folder} listed twice')
                folders[folder] = (len(names) - 1, line[0])
    return folders, allowed


def under(path, folder):
    return path == folder or path.startswith(folder + '/')


class Layers:
    def __init__(self, folders, allowed):
        self.folders = folders
        self.allowed = allowed

    def folder_of(self, path):
        """The table's folder a path belongs to (longest prefix), or None."""
        best = None
        for folder in self.folders:
            if under(path, folder) and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def offence(self, user, used):
        """Why a file or target at `user` may not use `used`, or None when it may."""
        a, b = self.folder_of(user), self.folder_of(used)
        if a is None:
            return f'{user} is in no layer of the table'
        if b is None:
            return None  # outside the tree's own code (a generated or system file)
        if self.folders[b][0] <= self.folders[a][0]:
            return None
        if any(under(user, f) and under(used, t) for f, t in self.allowed):
            return None
        return f'layer {self.folders[a][1]} ({a}) uses the higher layer {self.folders[b][1]} ({b})'


def is_test_code(path):
    parts = path.split('/')
    return 'tests' in parts[:-1] or 'fuzz' in parts[:-1]


def source_files(root):
    for top, dirs, files in os.walk(root):
        # Build trees (anything CMake configured) and hidden folders are not sources.
        dirs[:] = sorted(d for d in dirs if not d.startswith('.')
                         and not os.path.exists(os.path.join(top, d, 'CMakeCache.txt')))
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(top, name), root).replace(os.sep, '/')


def check_includes(layers, root):
    offences = []
    for path in source_files(root):
        if is_test_code(path):
            continue
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as source:
            for number, line in enumerate(source, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                name = match.group(1)
                # As the compiler looks: beside the file, then from the tree's root.
                header = os.path.normpath(os.path.join(os.path.dirname(path), name)).replace(os.sep, '/')
                if not os.path.isfile(os.path.join(root, header)):
                    header = os.path.normpath(name).replace(os.sep, '/')
                    if header.startswith('../') or not os.path.isfile(os.path.join(root, header)):
                        continue
                why = layers.offence(path, header)
                if why:
                    offences.append(f'{path}:{number}: includes "{name}": {why}')
    return offences


def read_graph(path, root):
    """Returns {target: [folder, [sources], [linked targets]]} with tree-relative paths."""
    targets = {}
    root = os.path.realpath(root)

    def relative(p):
        p = os.path.realpath(p)
        return os.path.relpath(p, root).replace(os.sep, '/') if under(p, root) else None

    with open(path, encoding='utf-8') as graph:
        for line in graph:
            fields = line.rstrip('\n').split('\t')
            if len(fields) != 3:
                continue
            kind, name, value = fields
            if kind == 'target':
                targets[name] = [relative(value), [], [], False]
            elif kind == 'test' and name in targets:
                targets[name][3] = True
            elif kind == 'source' and name in targets:
                source = relative(value)
                if source is not None:
                    targets[name][1].append(source)
            elif kind == 'link' and name in targets:
                targets[name][2].append(value)
    for entry in targets.values():
        # A target defined by a call deferred to the top folder belongs where its sources are.
        if entry[0] in (None, '.') and entry[1]:
            entry[0] = os.path.dirname(entry[1][0])
    return targets


def check_targets(layers, targets):
    offences = []
    for name in sorted(targets):
        folder, sources, links, test = targets[name]
        if test or folder is None or folder == '.' or not sources or all(is_test_code(s) for s in sources):
            continue
        for source in sorted(set(sources)):
            if is_test_code(source):
                continue
            why = layers.offence(folder, source)
            if why:
                offences.append(f'target {name} ({folder}) compiles {source}: {why}')
        for linked in sorted(set(links)):
            if linked not in targets or targets[linked][0] in (None, '.'):
                continue
            why = layers.offence(folder, targets[linked][0])
            if why:
                offences.append(f'target {name} ({folder}) links {linked} ({targets[linked][0]}): {why}')
    return offences


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--table', required=True)
    parser.add_argument('--root', required=True)
    parser.add_argument('--graph')
    args = parser.parse_args(argv)
    try:
        folders, allowed = read_table(args.table)
    except (OSError, TableError) as error:
        print(f'layers: {error}', file=sys.stderr)
        return 2
    layers = Layers(folders, allowed)
    offences = check_includes(layers, args.root)
    if args.graph:
        try:
            targets = read_graph(args.graph, args.root)
        except OSError as error:
            print(f'layers: {error}', file=sys.stderr)
            return 2
        offences += check_targets(layers, targets)
    for offence in offences:
        print(offence, file=sys.stderr)
    if offences:
        print(f'layers: {len(offences)} use(s) of a higher layer; the order is in {args.table}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
