// Saving and importing into My Library over the browser test host, whose library folder lies under
// the scratch $XDG_DATA_HOME the harness gives it and whose file dialogs answer from a queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { dialogLog, files, host, queueDialogs, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false, scratch: 'library-intake' });

// A 1 x 1 RGBA PNG.
const onePixelPng = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

const project = {
  format: 'Corvenstead70Development',
  version: 1,
  project: {
    name: 'Test',
    options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, mode: 'fill' },
    layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
    stones: [{ x: 5, y: 5, color: 0 }, { x: 10, y: 5, color: 1 }],
  },
};

async function command(name, body, headers = {}) {
  const reply = await fetch(host.base + 'ipc/' + name, { method: 'POST', body, headers });
  return { status: reply.status, body: await reply.json() };
}

test('picked files are imported one by one', async () => {
  const good = path.join(files, 'logo.png');
  const broken = path.join(files, 'broken.png');
  writeFileSync(good, onePixelPng);
  writeFileSync(broken, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]));
  await queueDialogs({ paths: [good, broken] });
  const reply = await command('library_import_files_v1', JSON.stringify({ kind: 'artwork', folder: null }));
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.equal(reply.body.added, 1);
  assert.equal(reply.body.duplicates, 0);
  assert.equal(reply.body.failed.length, 1);
  assert.match(reply.body.failed[0], /^broken\.png: /);
  assert.equal(reply.body.items[0].filename, 'logo.png');
  const shown = (await dialogLog()).shown.at(-1);
  assert.equal(shown.selection, 'several');
  assert.equal(shown.title, 'Import personal artwork into My Library');
  assert.deepEqual(shown.extensions, ['png', 'jpg', 'jpeg', 'webp']);
});

test('a project the page serialised is saved from its raw bytes', async () => {
  const reply = await command('library_save_ordinary_v1', JSON.stringify(project), {
    'content-type': 'application/octet-stream',
    'x-kv-lib-mode': 'copy',
    'x-kv-lib-name': 'Caf%C3%A9',
  });
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.equal(reply.body.item.name, 'Café');
  assert.equal(reply.body.item.kind, 'project');
  assert.equal(reply.body.duplicate, false);
  assert.equal(reply.body.updatedExisting, false);
});
