// The sample designs that page tests publish from a collection server of their own, and what a
// catalog declares for one of their PNG files.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const designs = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets', 'design-library');

export const designPng = (name) => readFileSync(path.join(designs, `${name}.png`));

export const assetMeta = (bytes) => ({ sha256: createHash('sha256').update(bytes).digest('hex'), bytes: bytes.length,
  width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) });
