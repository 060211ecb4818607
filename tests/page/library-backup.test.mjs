// Backing up My Library and restoring the backup over the browser test host, whose library folder
// lies under the scratch $XDG_DATA_HOME the harness gives it and whose file dialogs answer from a queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { dialogLog, files, host, queueDialogs, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false, scratch: 'library-backup' });

async function command(name) {
  const reply = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: '{}' });
  return { status: reply.status, body: await reply.json() };
}

test('an empty library backs up into a gzip file at the chosen path and restores as nothing', async () => {
  const archive = path.join(files, 'backup.tgz');
  await queueDialogs({ path: archive });
  const exported = await command('library_backup_export_v1');
  assert.equal(exported.status, 200, JSON.stringify(exported.body));
  assert.deepEqual(exported.body, { items: 0, path: archive });
  assert.deepEqual([...readFileSync(archive).subarray(0, 3)], [0x1f, 0x8b, 0x08]);
  const saved = (await dialogLog()).shown.at(-1);
  assert.equal(saved.save, true);
  assert.equal(saved.title, 'Export Personal Library Backup (.tar.gz)');
  assert.equal(saved.filter, 'Corvenstead Library Backup');
  assert.deepEqual(saved.extensions, ['gz', 'tgz']);
  assert.equal(saved.defaultName, 'Corvenstead-Library-Backup.tar.gz');

  await queueDialogs({ path: archive });
  const restored = await command('library_backup_restore_v1');
  assert.equal(restored.status, 200, JSON.stringify(restored.body));
  assert.deepEqual(restored.body, { imported: 0, skippedExisting: 0, verifiedBlobs: 0 });
  assert.equal((await dialogLog()).shown.at(-1).title, 'Restore Personal Library Backup (.tar.gz)');

  // A closed dialog answers null.
  await queueDialogs({});
  const closed = await command('library_backup_export_v1');
  assert.equal(closed.status, 200);
  assert.equal(closed.body, null);
});
