#!/usr/bin/env python3
"""Lists the names that a unity batch would see twice: names two or more source files of one target
define at namespace scope where one of them is file-local (unnamed namespace, static, a const
variable, an unscoped enum's enumerator, a record, an alias, a using-declaration, a macro), and
file-local names of a file that a header declares which the file itself does not include but
another file of its target does. In a batch such names clash or, worse, quietly overload each
other. A target is one folder app/src/<area> (the area's library) or app/tests/<area> (its test
program). Files in CORV_UNITY_SKIP (cmake/areas.cmake) are compiled alone and marked with '*'.

    tools/unity_clashes.py [--all]

Exits 1 when a name is defined by two or more batched (not skipped) files of one target, or by a
batched file and a header it does not include, 0 when there is none, and 77 when Universal Ctags
(`ctags --output-format=json`, Debian's universal-ctags) is missing. Without --all only those lines
are printed; with --all also the ones with at most one batched file, and the skip-list entries
that clash with nothing.

Functions with external linkage take part only through a file-local namesake: two files may
overload one public function, but a file-local helper named like a function another file defines
would meet it in a batch. Names inside functions, lambdas and class bodies never count. A
`using namespace N;` at namespace scope brings the file's names in N out to that scope (and, in a
batch, to the files after it). Aliases and using-declarations of one and the same thing may repeat.
"""
import collections
import json
import os
import re
import shutil
import subprocess
import sys

SKIP_RETURN_CODE = 77
BASES = ('app/src', 'app/tests')
# Macro calls that ctags reads as function definitions (gtest's TEST and friends).
MACRO_CALL = re.compile(r'^[A-Z][A-Z0-9_]*$')
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
show_all = '--all' in sys.argv[1:]


def skip_list():
    text = open(os.path.join(root, 'cmake/areas.cmake')).read()
    text = '\n'.join(line.split('#', 1)[0] for line in text.splitlines())
    match = re.search(r'set\(CORV_UNITY_SKIP\b([^)]*)\)', text)
    return set(match.group(1).split()) if match else set()


def walk(suffix):
    """(target, path) of every file with the suffix under app/src/<area> and app/tests/<area>."""
    for base in BASES:
        top = os.path.join(root, base)
        for area in sorted(os.listdir(top)):
            folder = os.path.join(top, area)
            if os.path.isdir(folder):
                for d, _, names in os.walk(folder):
                    for f in sorted(names):
                        if f.endswith(suffix):
                            yield f'{base}/{area}', os.path.relpath(os.path.join(d, f), root)


def run_ctags(files):
    if shutil.which('ctags') is None:
        return None
    probe = subprocess.run(['ctags', '--version'], capture_output=True, text=True)
    if 'Universal Ctags' not in probe.stdout:
        return None
    result = subprocess.run(['ctags', '--output-format=json', '--fields=+{scope}{file}{typeref}', '--kinds-C++=+NAUp',
                             '--language-force=C++', '-L', '-', '-o', '-'],
                            cwd=root, input='\n'.join(files) + '\n', capture_output=True, text=True, check=True)
    return [t for t in map(json.loads, result.stdout.splitlines()) if t.get('_type') == 'tag']


def plain_scope(scope):
    """The named namespaces of a scope: unnamed namespaces add nothing to a name's reach."""
    return '::'.join(part for part in scope.split('::') if part and not part.startswith('__anon'))


def includes(paths):
    """Each file's project headers, directly or through others."""
    direct = {}
    for path in paths:
        found = []
        for name in INCLUDE.findall(open(os.path.join(root, path), errors='replace').read()):
            for where in (*BASES, os.path.dirname(path)):
                candidate = os.path.normpath(os.path.join(where, name))
                if candidate in paths:
                    found.append(candidate)
                    break
        direct[path] = found
    closure = {}

    def reach(path):
        if path not in closure:
            closure[path] = set()
            for h in direct[path]:
                closure[path] |= {h} | reach(h)
        return closure[path]
    for path in paths:
        reach(path)
    return closure


def entries(records):
    """(path, scope, name, kind, file-local, what an alias names) of every namespace-scope name."""
    # Unscoped enums at namespace scope: their enumerators join the namespace around them.
    open_enums = {(t['path'], (t.get('scope', '') + '::' + t['name']).strip(':')) for t in records
                  if t['kind'] == 'enum' and t.get('scopeKind') in (None, 'namespace')
                  and not re.search(r'\benum\s+(class|struct)\b', t.get('pattern', ''))}
    for t in records:
        name, kind, path = t['name'], t['kind'], t['path']
        scope = t.get('scope', '')
        header = path.endswith('.hpp')
        if name.startswith('__anon') or kind in ('namespace', 'using', 'local', 'parameter', 'member', 'externvar',
                                                   'label'):
            continue
        if kind == 'prototype' and not header:
            continue
        if kind == 'enumerator':
            if t.get('scopeKind') != 'enum' or (path, scope) not in open_enums:
                continue
            scope = scope.rpartition('::')[0]
        elif t.get('scopeKind') not in (None, 'namespace'):
            continue
        same_as = None
        local = not header
        if kind in ('function', 'prototype'):
            if MACRO_CALL.match(name):
                continue
            local = not header and (bool(t.get('file')) or '__anon' in scope)
        elif kind == 'name':  # using scope::name;
            match = re.search(r'\busing\s+((?:::)?[\w:]*\b' + re.escape(name) + r')\s*;', t.get('pattern', ''))
            same_as = match.group(1) if match else name
        elif kind == 'alias':  # namespace name = target;  (ctags names the tag after the target)
            match = re.search(r'\bnamespace\s+(\w+)\s*=\s*((?:::)?[\w:]+)\s*;', t.get('pattern', ''))
            if not match:
                continue
            name, same_as = match.group(1), match.group(2)
        elif kind == 'typedef':
            same_as = t.get('typeref', '').removeprefix('typename:')
        if same_as is not None:
            same_as = re.sub(r'^(::)?(corv::)?', '', same_as.replace(' ', ''))
        yield path, plain_scope(scope), name, kind, local, same_as


def main():
    sources = list(walk('.cpp'))
    headers = [path for _, path in walk('.hpp')]
    target_of = dict((path, target) for target, path in sources)
    files_of = collections.defaultdict(list)
    for target, path in sources:
        files_of[target].append(path)
    records = run_ctags(sorted(target_of) + sorted(headers))
    if records is None:
        print('unity_clashes: skipped, nothing was checked: `ctags` is missing or is not Universal Ctags (Debian '
              'package universal-ctags, which ./setup installs)', file=sys.stderr)
        return SKIP_RETURN_CODE
    skip = skip_list()
    reach = includes(set(target_of) | set(headers))

    # (target, namespace, name) -> {path: (kind, file-local, what an alias names)}; headers by name.
    defined = collections.defaultdict(dict)
    declared = collections.defaultdict(dict)
    for path, scope, name, kind, local, same_as in entries(records):
        if path in target_of:
            defined[(target_of[path], scope, name)][path] = (kind, local, same_as)
        else:
            declared[(scope, name)].setdefault(path, (kind, False, same_as))
    # `using namespace N;` at namespace scope S shows the file's names in N at S as well.
    for t in records:
        if t['kind'] != 'using' or t.get('scopeKind') not in (None, 'namespace') or t['path'] not in target_of:
            continue
        path, here = t['path'], plain_scope(t.get('scope', ''))
        nominated = {t['name'], f'{here}::{t["name"]}'.strip(':')}
        for (target, scope, name), by_path in list(defined.items()):
            if scope in nominated and path in by_path:
                defined[(target, here, name)].setdefault(path, by_path[path])
    # A header another file of the target includes, but the file defining a local namesake does not.
    seen_by = {target: set().union(*(reach[p] for p in files)) for target, files in files_of.items()}
    for (target, scope, name), by_path in list(defined.items()):
        for path, (kind, local, same_as) in list(by_path.items()):
            if not local:
                continue
            for header, entry in declared.get((scope, name), {}).items():
                if header in seen_by[target] and header not in reach[path]:
                    by_path.setdefault(header, entry)

    found = False
    clashing_files = set()
    for (target, scope, name), by_path in sorted(defined.items()):
        if len(by_path) < 2 or not any(local for _, local, _ in by_path.values()):
            continue
        if len({same_as for _, _, same_as in by_path.values()} - {None}) <= 1 and \
                all(same_as is not None for _, _, same_as in by_path.values()):
            continue  # aliases and using-declarations of one and the same thing
        paths = sorted(by_path)
        sources_here = [p for p in paths if p in target_of]
        clashing_files.update(sources_here)
        batched = [p for p in paths if p not in skip]
        clash = len(batched) >= 2 and any(p in target_of for p in batched)
        found = found or clash
        if clash or show_all:
            kinds = '/'.join(sorted({kind for kind, _, _ in by_path.values()}))
            marked = ' '.join((os.path.basename(p) if p in target_of else p) + ('*' if p in skip else '') for p in paths)
            print(f'{target}\t{kinds}\t{scope + "::" if scope else ""}{name}\t{marked}')
    if show_all:
        for path in sorted(skip - clashing_files):
            print(f'note: {path} is in CORV_UNITY_SKIP but clashes with nothing'
                  + ('' if os.path.exists(os.path.join(root, path)) else ' (no such file)'))
    if found:
        print('unity_clashes: rename the names above or move one shared definition into a header; a file that '
              'still cannot be batched goes into CORV_UNITY_SKIP in cmake/areas.cmake', file=sys.stderr)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
