// The portrait package commands over the browser test host, whose package root lies under the
// scratch $XDG_DATA_HOME the harness gives it: the status of an empty root, the status failure as
// the {code} object on the channel, an import whose chooser is closed, and the download's cancel with
// nothing to stop.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dialogLog, host, queueDialogs, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

async function command(name) {
  const reply = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: '{}' });
  return { status: reply.status, type: reply.headers.get('content-type'), body: await reply.json() };
}

async function portraitRoot(rootAvailable) {
  const reply = await fetch(host.base + '__host/portrait', { method: 'POST', body: JSON.stringify({ rootAvailable }) });
  assert.equal(reply.status, 200);
}

test('an empty root reads missing, and a root that cannot be found fails with the code object', async () => {
  const missing = await command('portrait_package_status');
  assert.equal(missing.status, 200, JSON.stringify(missing.body));
  // The program's placeholder pins: fifteen files of one byte, no download size.
  assert.deepEqual(missing.body, {
    state: 'missing', packageId: 'p06-p12-mi02-v2', source: 'optional-package', bytes: 15, privateOnly: true,
    installationAvailable: true, runtimeReady: true, downloadAvailable: true, downloadBytes: 0,
  });

  await portraitRoot(false);
  try {
    const failed = await command('portrait_package_status');
    assert.notEqual(failed.status, 200);
    assert.match(failed.type, /^application\/json/);
    assert.deepEqual(failed.body, { code: 'MONO_STATUS_ROOT' });
  } finally {
    await portraitRoot(true);
  }
  assert.equal((await command('portrait_package_status')).body.state, 'missing');
});

test('a closed chooser cancels the import and leaves the next one free', async () => {
  await queueDialogs({ cancel: true }, { cancel: true });
  for (let i = 0; i < 2; i += 1) {
    const closed = await command('portrait_package_import');
    assert.equal(closed.status, 200, JSON.stringify(closed.body));
    assert.deepEqual(closed.body, { cancelled: true });
  }
  const shown = (await dialogLog()).shown.at(-1);
  assert.equal(shown.save, false);
  assert.equal(shown.title, 'Install downloaded Divererara package');
  assert.equal(shown.filter, 'Corvenstead Divererara package');
  assert.deepEqual(shown.extensions, ['kvmp']);
});

test('the download cancel answers at once and stops nothing when no download runs', async () => {
  const idle = await command('portrait_package_download_cancel');
  assert.equal(idle.status, 200, JSON.stringify(idle.body));
  assert.deepEqual(idle.body, { cancelled: false });
  assert.equal((await command('portrait_package_status')).body.state, 'missing');
});
