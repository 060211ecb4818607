// The update panel's state machine with node alone: the updater bridge and the panel over a
// scripted host whose replies the test decides and delays, with a hand-moved clock for the waits.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeEvent, FakeStorage, ScriptedHost, loadUpdatePage, settle } from './update-panel-load.mjs';

const INSTALLED = '1.0.17';
const OFFER = { configured: true, currentVersion: INSTALLED, available: true, latestVersion: '1.0.18',
  notes: 'Sharper outlines.\nFaster export.', publishedAt: '2026-12-01T09:00:00Z' };
const NOTHING = { configured: true, currentVersion: INSTALLED, available: false, latestVersion: null, notes: null, publishedAt: null };
const TIMED_OUT = 'Update check timed out; continue working and try later.';
const PREPARED = 'Signed update prepared. Save your project, then reopen Corvenstead to launch installation.';
const ALREADY = 'A signed update is already prepared. Save your work and use the installer action, or restart the app to check again.';

// A host that answers the quick commands at once and leaves the check, preparation and restart to
// the test.
function hostWith(replies = {}) {
  return new ScriptedHost({
    update_version41: INSTALLED,
    update_history41: [{ version: INSTALLED, notes: 'Bundled notes.', date: 'Bundled release' }],
    update_settings41: { checkOnStartup: true },
    update_set_settings41: ({ settings }) => settings,
    ...replies,
  });
}

// A page whose start-up check has offered 1.0.18 and left the dialog open in "available".
async function offeredPage(options = {}) {
  const page = loadUpdatePage({ host: hostWith(), ...options });
  await settle();
  await page.host.answer('update_check41', OFFER);
  assert.equal(page.status(), 'available');
  return page;
}

async function preparedPage(options) {
  const page = await offeredPage(options);
  page.byId('kv-update-install').click();
  await settle();
  await page.host.answer('update_install41', null);
  assert.equal(page.status(), 'restart-needed');
  return page;
}

test('start-up without the check: the dialog opens, shows idle and closes, and the gate opens', async () => {
  const host = hostWith();
  delete host.replies.update_settings41;
  const page = loadUpdatePage({ host });
  await settle();
  assert.deepEqual([page.shown().open, page.shown().body], [true, 'Preparing the startup update check…']);
  assert.equal(page.pending(), true);
  await host.answer('update_settings41', { checkOnStartup: false });
  assert.equal(page.pending(), false);
  assert.equal(page.status(), 'idle');
  assert.equal(page.shown().open, false);
  assert.ok(!host.names().includes('update_check41'));
  assert.equal(page.text('kv-update-installed'), INSTALLED);
  assert.deepEqual(page.uiStates.map((entry) => entry.status), ['idle', 'checking', 'idle']);
  assert.ok(page.uiStates.every((entry) => entry.mode === 'native'));
});

test('start-up check offering a release keeps the dialog open with its notes, date and indicator', async () => {
  const page = loadUpdatePage({ host: hostWith() });
  await settle();
  assert.equal(page.pending(), true, 'the gate waits for the check');
  await page.host.answer('update_check41', OFFER);
  assert.equal(page.pending(), false);
  assert.deepEqual(page.shown(), { open: true, title: 'An update is ready', body: 'Review the release notes before installing.',
    install: true, retry: false, restart: null, indicator: '↥ Update available' });
  assert.equal(page.text('kv-update-latest'), '1.0.18');
  assert.equal(page.text('kv-update-notes'), OFFER.notes);
  assert.equal(page.text('kv-update-date'), OFFER.publishedAt);
  assert.equal(page.byId('kv-update-notes').parentElement.hidden, false);
});

test('start-up check that offers nothing closes the dialog in "current"', async () => {
  const page = loadUpdatePage({ host: hostWith() });
  await settle();
  await page.host.answer('update_check41', NOTHING);
  assert.equal(page.status(), 'current');
  assert.equal(page.shown().open, false);
  assert.equal(page.text('kv-update-latest'), INSTALLED);
  assert.equal(page.shown().indicator, null);
});

test('a check slower than 8 s ends offline with the time-limit sentence; the gate opens at 9 s', async () => {
  const page = loadUpdatePage({ host: hostWith() });
  await settle();
  await page.clock.advance(7999);
  assert.equal(page.status(), 'checking');
  await page.clock.advance(1);
  assert.equal(page.status(), 'offline');
  assert.equal(page.shown().body, TIMED_OUT);
  assert.equal(page.shown().open, false);
  assert.equal(page.text('kv-update-guidance'), 'You can create, edit and save projects normally. Release history is available separately.');
  // The host's check still runs: the gate holds until it settles or the fail-safe.
  assert.equal(page.pending(), true);
  await page.clock.advance(1000);
  assert.equal(page.pending(), false);
});

test('an unanswered preference counts as true after 2.5 s', async () => {
  const host = hostWith();
  delete host.replies.update_settings41;
  const page = loadUpdatePage({ host });
  await page.clock.advance(2499);
  assert.ok(!host.names().includes('update_check41'));
  await page.clock.advance(1);
  assert.ok(host.names().includes('update_check41'));
  assert.equal(page.pending(), true);
});

test('a failed preference read opens the gate and still checks', async () => {
  const page = loadUpdatePage({ host: hostWith({ update_settings41: () => { throw { code: 'settings-unavailable', message: 'x' }; } }) });
  await settle();
  assert.equal(page.pending(), false);
  assert.ok(page.host.names().includes('update_check41'));
});

test('without the host bridge the panel shows "error" and no gate holds New', async () => {
  const page = loadUpdatePage({ host: null });
  await settle();
  assert.equal(page.window.CorvensteadUpdaterNativeBridge, undefined);
  assert.equal(page.status(), 'error');
  assert.equal(page.shown().body, 'Native updater connection required.');
  assert.equal(page.text('kv-update-mode'), 'NATIVE UPDATER CONNECTION REQUIRED');
  assert.equal(page.text('kv-update-about-mode'), 'The native updater has not been connected.');
  assert.equal(page.pending(), false);
  page.byId('kv-update-check').click();
  await settle();
  assert.equal(page.shown().body, 'The native updater connection has not been installed.');
});

test('the start-up gate stops New and Open before any other handler until the check settles', async () => {
  const page = loadUpdatePage({ host: hostWith() });
  await settle();
  assert.equal(page.byId('guide70v').open, false, 'the first-run dialog gives way to the update dialog');
  assert.equal(page.shown().open, true);
  const reached = [];
  page.document.addEventListener('click', (event) => reached.push(event.target.id || event.target.dataset.kvAction), true);
  const held = ['new', 'open', 'kv-start-new', 'kv-start-open'].map(page.byId);
  held.push(...page.document.querySelectorAll('[data-kv-action="new"], [data-kv-action="open"]'));
  for (const control of held) control.click();
  page.byId('save').click();
  assert.deepEqual(reached, ['save']);
  assert.deepEqual(page.statusLine.map((entry) => entry.text),
    Array(held.length).fill('Finishing the local update configuration check…'));
  // Ctrl+N once the dialog is out of the way (the shell ignores shortcuts while a dialog is open).
  page.byId('kv-update-later').click();
  const shortcut = new FakeEvent('keydown', { key: 'n', ctrlKey: true, bubbles: true });
  page.byId('workspace').dispatchEvent(shortcut);
  assert.equal(shortcut.defaultPrevented, true);

  await page.host.fail('update_check41', { code: 'update-unavailable', message: 'No update service.' });
  assert.equal(page.pending(), false);
  const before = reached.length;
  for (const control of held) control.click();
  assert.equal(reached.length, before + held.length);
});

test('failures are classified by their code and shown cleaned', async (t) => {
  const long = 'x'.repeat(300);
  const cases = [
    [{ code: 'signature-invalid', message: 'Bad signature.' }, 'signature-invalid', 'Bad signature.'],
    [{ code: 'INVALID_SIGNATURE', message: 'm' }, 'signature-invalid', 'm'],
    [{ code: 'offline', message: 'm' }, 'offline', 'm'],
    [{ code: 'network_unavailable', message: 'm' }, 'offline', 'm'],
    [{ code: 'timeout', message: 'm' }, 'offline', 'm'],
    [{ code: 'dns', message: 'm' }, 'offline', 'm'],
    [{ code: 'interrupted', message: 'm' }, 'recovery', 'm'],
    [{ code: 'installer_failure', message: 'm' }, 'recovery', 'm'],
    [{ code: 'insufficient_disk', message: 'm' }, 'recovery', 'm'],
    [{ code: 'busy', message: 'Another update operation is running.' }, 'error', 'Another update operation is running.'],
    [{ code: 'update-unavailable', message: 'Unavailable.' }, 'error', 'Unavailable.'],
    [{ code: 'check-required', message: 'Check first.' }, 'error', 'Check first.'],
    [{ code: 'something-new', message: long }, 'error', 'x'.repeat(280)],
    [long, 'error', 'x'.repeat(280)],
    [42, 'error', 'An unexpected update error occurred.'],
  ];
  for (const [failure, status, message] of cases) {
    await t.test(JSON.stringify(failure).slice(0, 40), async () => {
      const page = loadUpdatePage({ host: hostWith() });
      await settle();
      await page.host.fail('update_check41', failure);
      assert.equal(page.status(), status);
      assert.equal(page.shown().body, message);
    });
  }
  await t.test('a reply that is not an object', async () => {
    const page = loadUpdatePage({ host: hostWith() });
    await settle();
    await page.host.answer('update_check41', ['1.0.18']);
    assert.deepEqual([page.status(), page.shown().body], ['error', 'Invalid updater response.']);
  });
  await t.test('the blocked indicator', async () => {
    const page = loadUpdatePage({ host: hostWith() });
    await settle();
    await page.host.fail('update_check41', { code: 'signature-invalid', message: 'Bad.' });
    assert.equal(page.shown().indicator, '⚠ Update blocked');
    assert.equal(page.byId('kv-update-indicator').dataset.status, 'signature-invalid');
  });
});

test('versions and texts from the host enter as cleaned text', async () => {
  const page = loadUpdatePage({ host: hostWith() });
  await settle();
  await page.host.answer('update_check41', { ...OFFER, currentVersion: '  ', latestVersion: ` ${'9'.repeat(90)} `, notes: '<b>bold</b>', publishedAt: 7 });
  assert.equal(page.text('kv-update-installed'), 'Unknown');
  assert.equal(page.text('kv-update-latest'), '9'.repeat(80));
  assert.equal(page.text('kv-update-notes'), '<b>bold</b>');
  assert.equal(page.byId('kv-update-notes').children.length, 0);
  assert.equal(page.text('kv-update-date'), '');
});

test('preparation: one install call for the offered version, progress, and the reply decides', async () => {
  const page = await offeredPage();
  const dialog = page.byId('kv-update-dialog');
  page.byId('kv-update-install').click();
  await settle();
  assert.deepEqual(page.host.calls.at(-1), { name: 'update_install41', args: { expectedVersion: '1.0.18' } });
  assert.equal(page.status(), 'downloading');
  assert.equal(page.shown().body, 'Requesting signed update from the trusted native updater.');
  assert.equal(page.byId('kv-update-install').hidden, true);
  // Dismissing is blocked while the download runs.
  assert.equal(page.byId('kv-update-later').disabled, true);
  assert.equal(page.byId('kv-update-close').disabled, true);
  dialog.pressEscape();
  assert.equal(dialog.open, true);
  dialog.close();
  assert.equal(dialog.open, true, 'a forced close is undone');
  // Project controls are held and given back as they were.
  assert.deepEqual(['new', 'open', 'save'].map((id) => page.byId(id).disabled), [true, true, true]);
  await page.host.answer('update_install41', null);
  assert.equal(page.status(), 'restart-needed');
  assert.equal(page.shown().body, PREPARED);
  assert.deepEqual(['new', 'open', 'save'].map((id) => page.byId(id).disabled), [false, false, false]);
  assert.equal(page.shown().restart, 'Reopen Corvenstead');
  assert.equal(page.byId('kv-update-later').disabled, false);
});

test('preparation failures: "download-failed" offers Retry download, which prepares only the same version again', async (t) => {
  await t.test('retry with the same version offered', async () => {
    const page = await offeredPage();
    page.byId('kv-update-install').click();
    await settle();
    await page.host.fail('update_install41', { code: 'download-failed', message: 'The download failed.' });
    assert.deepEqual([page.status(), page.shown().body, page.shown().retry], ['error', 'The download failed.', true]);
    page.byId('kv-update-retry-download').click();
    await settle();
    await page.host.answer('update_check41', OFFER);
    assert.deepEqual(page.host.calls.at(-1), { name: 'update_install41', args: { expectedVersion: '1.0.18' } });
    assert.equal(page.status(), 'downloading');
  });
  await t.test('retry when another version is offered', async () => {
    const page = await offeredPage();
    page.byId('kv-update-install').click();
    await settle();
    await page.host.fail('update_install41', { code: 'download-failed', message: 'The download failed.' });
    page.byId('kv-update-retry-download').click();
    await settle();
    await page.host.answer('update_check41', { ...OFFER, latestVersion: '1.0.19' });
    assert.equal(page.status(), 'available');
    assert.equal(page.host.names().filter((name) => name === 'update_install41').length, 1);
  });
  for (const code of ['stale-selection', 'package-too-large', 'check-required']) {
    await t.test(code, async () => {
      const page = await offeredPage();
      page.byId('kv-update-install').click();
      await settle();
      await page.host.fail('update_install41', { code, message: 'No.' });
      assert.deepEqual([page.status(), page.shown().retry], ['error', false]);
    });
  }
});

test('Cancel download: only while the installer downloads; a cancelled preparation offers the release again', async () => {
  const CANCELLED = 'The download was cancelled. Your installed application has not been changed.';
  const page = await offeredPage();
  const cancel = page.byId('kv-update-cancel');
  assert.equal(cancel.textContent, 'Cancel download');
  assert.equal(cancel.hidden, true, 'nothing downloads');
  page.byId('kv-update-install').click();
  await settle();
  assert.deepEqual([cancel.hidden, cancel.disabled], [false, false]);
  page.host.emit({ status: 'downloading', receivedBytes: 300, totalBytes: 1000, message: 'Downloading the approved Corvenstead installer.' });
  cancel.click();
  await settle();
  assert.deepEqual(page.host.calls.at(-1), { name: 'update_cancel41', args: {} });
  assert.equal(cancel.disabled, true, 'asked once');
  cancel.click();
  await settle();
  await page.host.answer('update_cancel41', { cancelled: true });
  assert.equal(page.host.names().filter((name) => name === 'update_cancel41').length, 1);
  assert.equal(page.status(), 'downloading', 'the preparation answers for itself');
  await page.host.fail('update_install41', { code: 'download-cancelled', message: CANCELLED });
  assert.deepEqual([page.status(), page.shown().body, page.shown().retry], ['available', CANCELLED, false]);
  assert.equal(cancel.hidden, true);
  assert.equal(page.byId('kv-update-install').disabled, false);
  assert.equal(page.byId('kv-update-later').disabled, false);
  assert.deepEqual(['new', 'open', 'save'].map((id) => page.byId(id).disabled), [false, false, false]);

  // Once the bytes are in and verification runs there is nothing left to stop.
  page.byId('kv-update-install').click();
  await settle();
  assert.deepEqual(page.host.calls.at(-1), { name: 'update_install41', args: { expectedVersion: '1.0.18' } });
  cancel.click();
  await settle();
  await page.host.answer('update_cancel41', { cancelled: false });
  assert.deepEqual([cancel.hidden, cancel.disabled], [false, false], 'a cancel that stopped nothing can be asked again');
  page.host.emit({ status: 'verifying', receivedBytes: 1000, totalBytes: 1000, message: 'Verifying the update signature and signed version.' });
  assert.equal(cancel.hidden, true);
  await page.host.answer('update_install41', null);
  assert.equal(page.status(), 'restart-needed');
  assert.equal(cancel.hidden, true);
});

test('progress events: bytes, percentages and labels', async (t) => {
  const cases = [
    [{ status: 'downloading', receivedBytes: 1048576, totalBytes: 2097152 }, '50', '50%', '1.0 MB of 2.0 MB'],
    [{ status: 'downloading', receivedBytes: 10240, totalBytes: 20480 }, '50', '50%', '10 KB of 20 KB'],
    [{ status: 'downloading', receivedBytes: 3000, totalBytes: 2000 }, '100', '100%', '3 KB of 2 KB'],
    [{ status: 'downloading', receivedBytes: -5, totalBytes: 2000 }, '0', '0%', '0 KB of 2 KB'],
    [{ status: 'downloading', receivedBytes: 1024, totalBytes: null }, null, '', ''],
    [{ status: 'downloading', receivedBytes: 1024, totalBytes: 0 }, null, '', ''],
    [{ status: 'verifying', receivedBytes: 10, totalBytes: 10 }, null, '', 'Authenticity checks run in the trusted native updater.'],
    [{ status: 'installing' }, null, '', 'Waiting for the native installer.'],
  ];
  const page = await offeredPage();
  page.byId('kv-update-install').click();
  await settle();
  for (const [payload, bar, percent, bytes] of cases) {
    await t.test(JSON.stringify(payload), () => {
      page.host.emit(payload);
      assert.equal(page.status(), payload.status);
      assert.equal(page.byId('kv-update-meter').getAttribute('value'), bar);
      assert.equal(page.text('kv-update-percent'), percent);
      assert.equal(page.text('kv-update-byte-label'), bytes);
      assert.equal(page.text('kv-update-stage'), page.text('kv-update-state-title'));
      assert.equal(page.byId('kv-update-progress-section').hidden, false);
    });
  }
  await t.test('a message of the host replaces the body, cut to 280 characters', () => {
    page.host.emit({ status: 'downloading', receivedBytes: 1, totalBytes: 2, message: 'm'.repeat(300) });
    assert.equal(page.shown().body, 'm'.repeat(280));
    // Cut in whole characters by the shell's helper, which every page script shares.
    assert.deepEqual(page.cuts.at(-1), { value: 'm'.repeat(300), limit: 280 });
  });
  await t.test('unknown statuses are ignored', () => {
    page.host.emit({ status: 'available' });
    page.host.emit(null);
    assert.equal(page.status(), 'downloading');
  });
  await t.test('"signature-invalid" ends the work with its guidance', () => {
    page.host.emit({ status: 'signature-invalid', receivedBytes: 0, totalBytes: null, message: 'Blocked.' });
    assert.equal(page.status(), 'signature-invalid');
    assert.equal(page.text('kv-update-guidance'),
      'No override is available. Contact Corvenstead support and retry only after the release is corrected.');
    assert.equal(page.byId('kv-update-later').disabled, false);
    assert.equal(page.byId('new').disabled, false);
  });
});

test('progress events while nothing runs are ignored, except recovery, signature-invalid and install-retry-available', async () => {
  const page = loadUpdatePage({ host: hostWith() });
  await settle();
  await page.host.answer('update_check41', NOTHING);
  for (const status of ['downloading', 'verifying', 'installing', 'restart-needed', 'error']) {
    page.host.emit({ status, receivedBytes: 1, totalBytes: 2 });
    assert.equal(page.status(), 'current', status);
  }
  for (const status of ['recovery', 'signature-invalid', 'install-retry-available']) {
    page.host.emit({ status });
    assert.equal(page.status(), status);
  }
});

test('a prepared update: no check, and the restart asks about unsaved work first', async (t) => {
  await t.test('checks only show the prepared sentence', async () => {
    const page = await preparedPage();
    assert.equal(page.byId('kv-update-check').disabled, true);
    const before = page.host.calls.length;
    const help = page.document.querySelectorAll('[data-kv-support183="updates"]').find((entry) => entry.textContent === 'Check for Updates…');
    help.click();
    page.document.dispatchEvent(new FakeEvent('kv:open-software-updates'));
    await settle();
    assert.equal(page.host.calls.length, before);
    assert.deepEqual([page.status(), page.shown().body], ['restart-needed', ALREADY]);
  });
  await t.test('Cancel in the unsaved-work question sends nothing', async () => {
    const asked = [];
    const page = await preparedPage({ unsaved: (title, note) => { asked.push([title, note]); return false; } });
    page.byId('kv-update-restart').click();
    await settle();
    assert.deepEqual(asked, [['Install the update now?',
      'Corvenstead closes to install the update. Save your project first, or discard the changes.']]);
    assert.ok(!page.host.names().includes('update_restart41'));
    assert.equal(page.status(), 'restart-needed');
    assert.equal(page.byId('new').disabled, false);
  });
  await t.test('without the file adapter the confirmation asks with its own button', async () => {
    const asked = [];
    const page = await preparedPage({ confirm: (...args) => { asked.push(args); return false; } });
    page.byId('kv-update-restart').click();
    await settle();
    assert.equal(asked[0][2], 'Install and restart');
    assert.ok(!page.host.names().includes('update_restart41'));
  });
  const outcomes = [
    ['installer_failure', 'install-retry-available', 'Retry verified installer'],
    ['retry-check-unavailable', 'install-retry-available', 'Retry verified installer'],
    ['signature-invalid', 'signature-invalid', null],
    ['busy', 'error', null],
  ];
  for (const [code, status, button] of outcomes) {
    await t.test(`the installer start fails with ${code}`, async () => {
      const page = await preparedPage({ unsaved: () => true });
      page.byId('kv-update-restart').click();
      await settle();
      assert.equal(page.status(), 'installing');
      assert.equal(page.shown().body, 'Launching the previously verified installer.');
      assert.equal(page.byId('kv-update-later').disabled, true);
      await page.host.fail('update_restart41', { code, message: 'Failed.' });
      assert.equal(page.status(), status);
      assert.equal(page.shown().restart, button);
      assert.equal(page.byId('new').disabled, false);
    });
  }
  await t.test('a restart call that returns leaves the update prepared', async () => {
    const page = await preparedPage({ unsaved: () => true });
    page.byId('kv-update-restart').click();
    await settle();
    await page.host.answer('update_restart41', null);
    assert.equal(page.status(), 'restart-needed');
    assert.equal(page.shown().restart, 'Reopen Corvenstead');
  });
});

test('post-update notice', async (t) => {
  const ACK = 'kv_updates_v41_last_ack_version';
  const start = async (storage) => {
    const page = loadUpdatePage({ host: hostWith({ update_settings41: { checkOnStartup: false } }), storage });
    await page.clock.advance(0);
    return page;
  };
  await t.test('a first run records the version and shows nothing', async () => {
    const storage = new FakeStorage();
    const page = await start(storage);
    assert.equal(storage.items.get(ACK), INSTALLED);
    assert.equal(page.byId('kv-update-history-dialog').open, false);
  });
  await t.test('a new version shows the history once and closing acknowledges it', async () => {
    const storage = new FakeStorage({ [ACK]: '1.0.16' });
    const page = await start(storage);
    const history = page.byId('kv-update-history-dialog');
    assert.equal(history.open, true);
    assert.equal(page.text('kv-update-history-title'), 'Updated to version 1.0.17');
    history.close();
    await settle();
    assert.equal(page.text('kv-update-history-title'), 'What’s new in Corvenstead');
    assert.equal(storage.items.get(ACK), INSTALLED);
    const again = await start(storage);
    assert.equal(again.byId('kv-update-history-dialog').open, false);
  });
  await t.test('storage that fails shows nothing', async () => {
    const storage = new FakeStorage({ [ACK]: '1.0.16' });
    storage.refuse = true;
    const page = await start(storage);
    assert.equal(page.byId('kv-update-history-dialog').open, false);
  });
  await t.test('after a start-up check that offers nothing', async () => {
    const storage = new FakeStorage({ [ACK]: '1.0.16' });
    const page = loadUpdatePage({ host: hostWith(), storage });
    await settle();
    await page.host.answer('update_check41', NOTHING);
    assert.equal(page.byId('kv-update-history-dialog').open, true);
  });
});

test('release history', async (t) => {
  const open = async (history) => {
    const page = loadUpdatePage({ host: hostWith({ update_settings41: { checkOnStartup: false }, update_history41: history }) });
    await page.clock.advance(0);
    page.document.querySelectorAll('[data-kv-support183="updates"]').find((entry) => entry.textContent === 'View Changelog…').click();
    await settle();
    assert.equal(page.byId('kv-update-history-dialog').open, true);
    return page.byId('kv-update-history-list');
  };
  await t.test('at most 80 entries with a text version', async () => {
    const entries = Array.from({ length: 90 }, (_, i) => ({ version: `1.0.${i}`, notes: i === 0 ? '' : `Note ${i}`, date: i === 1 ? '2026-01-02' : '' }));
    entries.splice(3, 0, { version: 5, notes: 'numeric version' }, 'text');
    const list = await open(entries);
    const articles = list.querySelectorAll('article');
    assert.equal(articles.length, 80);
    assert.equal(articles[0].querySelector('h3').textContent, 'Version 1.0.0');
    assert.equal(articles[0].querySelector('p').textContent, 'No details provided.');
    assert.deepEqual(articles[1].querySelectorAll('p').map((p) => p.textContent), ['2026-01-02', 'Note 1']);
  });
  await t.test('no entries', async () => {
    const list = await open([]);
    assert.equal(list.textContent, 'No release notes are bundled or cached on this device yet. ' +
      'The native application must ship its current notes and historical cache for offline access.');
  });
});

test('preferences', async (t) => {
  const openSettings = async (replies) => {
    const page = loadUpdatePage({ host: hostWith({ update_settings41: { checkOnStartup: false } }) });
    await page.clock.advance(0);
    Object.assign(page.host.replies, replies);
    page.document.querySelectorAll('[data-kv-support183="updates"]').find((entry) => entry.textContent === 'Updates…').click();
    await settle();
    assert.equal(page.byId('kv-update-settings-dialog').open, true);
    return page;
  };
  await t.test('saved', async () => {
    const page = await openSettings({ update_settings41: { checkOnStartup: true } });
    const box = page.byId('kv-update-autocheck');
    assert.equal(box.checked, true);
    box.checked = false;
    box.dispatchEvent(new FakeEvent('change'));
    await settle();
    assert.deepEqual(page.host.calls.at(-1), { name: 'update_set_settings41', args: { settings: { checkOnStartup: false } } });
    assert.equal(page.text('kv-update-settings-feedback'), 'Preference saved.');
    assert.equal(box.disabled, false);
  });
  await t.test('refused', async () => {
    const page = await openSettings({
      update_settings41: { checkOnStartup: true },
      update_set_settings41: () => { throw { code: 'settings-unavailable', message: 'Update settings are unavailable.' }; },
    });
    const box = page.byId('kv-update-autocheck');
    box.checked = false;
    box.dispatchEvent(new FakeEvent('change'));
    await settle();
    assert.equal(box.checked, true);
    assert.equal(page.text('kv-update-settings-feedback'), 'Could not save preference: Update settings are unavailable.');
  });
  await t.test('without the bridge the checkbox is off limits', async () => {
    const page = loadUpdatePage({ host: null });
    await settle();
    page.document.querySelectorAll('[data-kv-support183="updates"]').find((entry) => entry.textContent === 'Updates…').click();
    await settle();
    assert.equal(page.byId('kv-update-settings-dialog').open, true);
    assert.equal(page.byId('kv-update-autocheck').disabled, true);
    assert.equal(page.text('kv-update-settings-feedback'), 'Native settings are not connected.');
  });
});

test('menus, About and the page events', async () => {
  const page = loadUpdatePage({ host: hostWith({ update_settings41: { checkOnStartup: false } }) });
  await page.clock.advance(0);
  const menu = (name) => page.document.querySelectorAll('details.kv-menu').find((details) => details.querySelector('summary').textContent === name);
  const entries = (name) => menu(name).querySelectorAll('.kv-menu-items button').map((entry) => [entry.textContent, entry.dataset.kvSupport183]);
  assert.deepEqual(entries('Help'), [['Check for Updates…', 'updates'], ['View Changelog…', 'updates'], ['About Corvenstead Studio…', 'updates']]);
  assert.deepEqual(entries('Settings'), [['Updates…', 'updates']]);
  assert.equal(page.document.querySelector('[data-kv-action="unavailable"]'), null);
  assert.equal(page.byId('kv-update-indicator').hidden, true);
  assert.equal(page.byId('kv-update-indicator').parentElement, page.document.querySelector('.kv-menubar').parentElement);

  page.byId('save').focus();
  menu('Help').open = true;
  menu('Help').querySelectorAll('button')[2].click();
  await settle();
  assert.equal(menu('Help').open, false, 'an entry closes its menu');
  assert.equal(page.byId('kv-update-about-dialog').open, true);
  assert.equal(page.text('kv-update-about-version'), INSTALLED);
  assert.equal(page.text('kv-update-about-status'), 'Updates ready when you are');
  assert.equal(page.text('kv-update-about-mode'), 'Updates are managed by the native Corvenstead host.');
  // While a dialog is open no other one opens.
  page.document.dispatchEvent(new FakeEvent('kv:open-software-updates'));
  await settle();
  assert.equal(page.byId('kv-update-dialog').open, false);
  page.byId('kv-update-about-dialog').close();
  assert.equal(page.document.activeElement, page.byId('save'), 'closing gives the focus back');
  await page.host.answer('update_check41', NOTHING);

  const checks = page.host.names().filter((name) => name === 'update_check41').length;
  page.document.dispatchEvent(new FakeEvent('kv:open-software-updates'));
  await settle();
  assert.equal(page.byId('kv-update-dialog').open, true);
  assert.equal(page.host.names().filter((name) => name === 'update_check41').length, checks + 1);
  assert.equal(page.status(), 'checking');
  await page.host.answer('update_check41', NOTHING);
  assert.deepEqual(page.uiStates.slice(-2), [{ status: 'checking', mode: 'native' }, { status: 'current', mode: 'native' }]);
});
