// The documents and stone hole radii the host's document tests hold export to
// (app/tests/data/document/stone_holes.json): a page script that draws, pairs or plans holes must
// give the same radii for the same documents.
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const file = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'app', 'tests', 'data', 'document',
  'stone_holes.json');

export const stoneHoleRows = JSON.parse(readFileSync(file, 'utf8')).rows;

// The body holding the stones: the root, or reached through "project", else "base", as the session
// finds it.
export function bodyOf(root) {
  let node = root;
  while (node !== null && typeof node === 'object' && !Array.isArray(node.stones)) {
    node = node.project !== null && typeof node.project === 'object' ? node.project : node.base;
  }
  return node;
}
