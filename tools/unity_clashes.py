#!/usr/bin/env python3
"""Lists the file-local names (unnamed namespace or static, at namespace scope) that two or more
files of one target define: in a unity build such files can land in one batch, where the names
clash or, worse, quietly overload each other. Files in CORV_UNITY_SKIP (cmake/areas.cmake) are
compiled alone and marked with '*'; a line with at most one unmarked file is safe.

    tools/unity_clashes.py [--all]

Needs Universal Ctags (`ctags --output-format=json`). Without --all, only lines with two or more
batched files are printed.
"""
import collections
import json
import os
import re
import subprocess
import sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
show_all = '--all' in sys.argv[1:]
areas_cmake = open(os.path.join(root, 'cmake/areas.cmake')).read()
skip = set(re.search(r'set\(CORV_UNITY_SKIP(.*?)\)', areas_cmake, re.S).group(1).split())
found = False
for base in ('app/src', 'app/tests'):
    for area in sorted(os.listdir(os.path.join(root, base))):
        folder = os.path.join(root, base, area)
        if not os.path.isdir(folder):
            continue
        files = sorted(os.path.relpath(os.path.join(d, f), root)
                       for d, _, names in os.walk(folder) for f in names if f.endswith('.cpp'))
        if len(files) < 2:
            continue
        tags = subprocess.run(['ctags', '--output-format=json', '--fields=+{scope}{file}', '-o', '-'] + files,
                              cwd=root, capture_output=True, text=True, check=True).stdout
        defined = collections.defaultdict(set)
        for line in tags.splitlines():
            tag = json.loads(line)
            if tag.get('_type') != 'tag' or tag['name'].startswith('__anon'):
                continue
            if tag['kind'] in ('namespace', 'typedef', 'local', 'parameter', 'member', 'prototype'):
                continue
            if tag['name'] in ('TEST', 'TEST_F', 'TEST_P'):
                continue
            if tag.get('scopeKind') not in (None, 'namespace'):
                continue
            local = tag.get('file') or '__anon' in tag.get('scope', '') or tag.get('pattern', '').startswith('/^static ')
            if local or tag['kind'] == 'macro':
                defined[(tag['kind'], tag['name'])].add(tag['path'])
        for (kind, name), paths in sorted(defined.items()):
            batched = [p for p in paths if p not in skip]
            if len(paths) < 2 or (len(batched) < 2 and not show_all):
                continue
            found = found or len(batched) >= 2
            marked = ' '.join(os.path.basename(p) + ('*' if p in skip else '') for p in sorted(paths))
            print(f'{base}/{area}\t{kind}\t{name}\t{marked}')
sys.exit(1 if found else 0)
