// The library panel's item commands over the browser test host, whose library folder lies under the
// scratch $XDG_DATA_HOME the harness gives it: the listing, integrity check and recovery copies of an
// empty library, then a saved project's preview, edits and trash as the panel asks for them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';
import { decodePng } from './test-images.mjs';

usePageHost({ browser: false, scratch: 'library-items' });

const project = {
  format: 'Corvenstead70Development',
  version: 1,
  project: {
    name: 'Logo',
    options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, mode: 'fill' },
    layers: [{ color: '#112233', hidden: false }],
    stones: [{ x: 5, y: 5, color: 0 }, { x: 10, y: 5, color: 0 }],
  },
};

async function call(name, body = {}, headers = {}) {
  const reply = await fetch(host.base + 'ipc/' + name, {
    method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body), headers,
  });
  const bytes = Buffer.from(await reply.arrayBuffer());
  const binary = (reply.headers.get('content-type') || '').startsWith('application/octet-stream');
  return { status: reply.status, bytes, body: binary ? null : JSON.parse(bytes.toString('utf8')) };
}

test('an empty library lists nothing', async () => {
  const reply = await call('library_list_v1');
  assert.equal(reply.status, 200, JSON.stringify(reply.body));
  assert.deepEqual(Object.keys(reply.body), ['schemaVersion', 'catalogRevision', 'storageRoot', 'items', 'trash',
    'folders', 'totalBlobBytes', 'totalThumbBytes']);
  assert.deepEqual(reply.body.items, []);
  assert.deepEqual(reply.body.trash, []);
  assert.deepEqual(reply.body.folders, []);
  assert.equal(reply.body.catalogRevision, 0);

  const report = await call('library_verify_integrity_v1', { repair: false });
  assert.equal(report.status, 200, JSON.stringify(report.body));
  assert.equal(report.body.ok, true);
  assert.equal(report.body.orphanBlobsFound, 0);
  assert.deepEqual((await call('library_quarantine_list_v1')).body, []);
});

test('a saved project is previewed, starred, duplicated and trashed', async () => {
  const saved = await call('library_save_ordinary_v1', JSON.stringify(project), {
    'content-type': 'application/octet-stream', 'x-kv-lib-folder': 'Shirts',
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
  const id = saved.body.item.id;

  const png = await call('library_thumbnail_v1', { itemId: id });
  assert.equal(png.status, 200);
  assert.deepEqual([...png.bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const decoded = decodePng(png.bytes);
  assert.equal(decoded.width, 400);
  assert.equal(decoded.height, 280);

  const starred = await call('library_edit_meta_v1', { itemId: id, favorite: true });
  assert.equal(starred.body.favorite, true);
  const copy = await call('library_duplicate_v1', { itemId: id });
  assert.equal(copy.body.name, 'Logo (copy)');
  const trashed = await call('library_trash_v1', { itemId: copy.body.id });
  assert.equal(trashed.body.item.id, copy.body.id);

  const listed = await call('library_list_v1');
  assert.deepEqual(listed.body.items.map((item) => item.id), [id]);
  assert.deepEqual(listed.body.trash.map((entry) => entry.item.id), [copy.body.id]);
  assert.deepEqual(listed.body.folders, ['Shirts']);
  assert.ok(listed.body.totalBlobBytes > 0 && listed.body.totalThumbBytes > 0);

  const missing = await call('library_trash_v1', { itemId: copy.body.id });
  assert.equal(missing.status >= 400, true);
  assert.equal(missing.body, 'Library item not found');
  assert.equal((await call('library_purge_trash_v1', { itemId: null })).body, 1);
});
