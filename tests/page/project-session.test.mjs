// The project session layer on START.html against the browser test host: new, rename, undo and
// redo, save and reopen through the host's file dialogs, and forged host replies that the page must
// refuse without losing the project it shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { dialogLog, files, holdCommand, host, queueDialogs, statusLine, usePageHost,
  withProjectPage as withSharedProjectPage } from './page-harness.mjs';

const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  createdState: 'New native project · save to keep it',
  opened: 'Native-owned project opened. Private supported actions only.',
  recovered: 'The open project was recovered after the page restarted. Save it to keep your changes.',
  invalid: 'Invalid native project response.',
  unsupported: 'Unsupported native document view.',
  savedPrefix: 'Native project saved: ',
  saveCancelled: 'Save cancelled. Native project retained.',
};

usePageHost({ scratch: 'project-session' });

const authority = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  return {
    active: session.active,
    busy: session.busy,
    status: session.status,
    document: session.document,
    documentText: session.documentText,
    dirty: window.dirty,
    state: document.getElementById('projectState').textContent,
    name: document.getElementById('projectName').value,
    undoEnabled: !document.getElementById('undo').disabled,
    redoEnabled: !document.getElementById('redo').disabled,
    saveEnabled: !document.getElementById('save').disabled,
  };
});

async function waitForStatus(page, text) {
  await page.locator('#kv-status').filter({ hasText: text }).waitFor();
  return statusLine(page);
}

// Every session a test opens is closed again: the host keeps at most four.
// The project commands the page sends, in order.
const withProjectPage = (body) => withSharedProjectPage(body, 'native_project_');

async function createProject(page) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  return authority(page);
}

test('New sends an empty request and shows the new project', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const before = await authority(page);
    assert.equal(before.active, false);
    assert.equal(before.status, null);

    const created = await createProject(page);
    assert.deepEqual(sent[0], { name: 'native_project_create_g142', args: { request: {} } });
    assert.deepEqual(await statusLine(page), { text: TEXT.created, tone: 'success', elements: 0 });
    assert.equal(created.active, true);
    assert.equal(created.busy, false);
    assert.equal(created.status.revision, 0);
    assert.ok(Number.isSafeInteger(created.status.session) && created.status.session > 0);
    assert.deepEqual(created.document, JSON.parse(created.documentText));
    assert.equal(created.document.name, 'New native project');
    assert.deepEqual(created.document.options.width, 254);
    assert.equal(created.state, TEXT.createdState);
    assert.equal(created.name, 'New native project');
    assert.equal(created.dirty, true);
    assert.deepEqual([created.saveEnabled, created.undoEnabled, created.redoEnabled], [true, false, false]);
  });
});

// Undo and redo name the step the page shows next, the one the host gave the rename; the rename
// goes with the name the page gives its step, which an undo and a redo keep.
test('rename, undo and redo send the held revision, the step shown and job ids counting from 939000001', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { status: { session } } = await createProject(page);

    const edited = page.waitForResponse('**/ipc/native_project_edit_g139');
    await page.fill('#projectName', 'Brooch');
    await page.press('#projectName', 'Tab');
    await edited;
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 1);
    let now = await authority(page);
    assert.equal(now.document.name, 'Brooch');
    assert.deepEqual([now.undoEnabled, now.redoEnabled], [true, false]);

    for (const [button, revision, name] of [['#undo', 2, 'New native project'], ['#redo', 3, 'Brooch']]) {
      const answered = page.waitForResponse('**/ipc/native_project_edit_g139');
      await page.click(button);
      await answered;
      await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status.revision === r, revision);
      now = await authority(page);
      assert.equal(now.document.name, name);
      assert.equal(now.name, name);
    }
    assert.deepEqual([now.undoEnabled, now.redoEnabled], [true, false]);

    const edits = sent.filter((call) => call.name === 'native_project_edit_g139').map((call) => call.args);
    assert.deepEqual(edits, [
      { session, expectedRevision: 0, jobId: 939000001, edit: { action: 'rename', name: 'Brooch' }, stepLabel: 'rename' },
      { session, expectedRevision: 1, jobId: 939000002, edit: { action: 'undo', step: 1 } },
      { session, expectedRevision: 2, jobId: 939000003, edit: { action: 'redo', step: 1 } },
    ]);
  });
});

test('a refused name gives the name field back the project name, also when Enter keeps the field focused', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const cases = [
      { name: 'too long, left with Tab', typed: 'x'.repeat(161), key: 'Tab' },
      { name: 'too long, confirmed with Enter', typed: 'é'.repeat(81), key: 'Enter' },
      { name: 'control character, confirmed with Enter', typed: 'tab\there', key: 'Enter' },
    ];
    for (const { name, typed, key } of cases) {
      await page.evaluate(() => window.status('', 'info'));
      const answered = page.waitForResponse('**/ipc/native_project_edit_g139');
      await page.fill('#projectName', typed);
      await page.press('#projectName', key);
      await answered;
      await waitForStatus(page, 'Unsupported native project name');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const now = await authority(page);
      assert.equal(now.document.name, 'New native project', name);
      assert.equal(now.name, 'New native project', name);
      assert.equal(now.status.revision, 0, name);
    }
  });
});

// The desktop host starts the page again when its process is lost; the host's session lives on.
test('a page started again takes back the project it showed, as unsaved, and keeps no session aside', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const created = await createProject(page);
    await page.fill('#projectName', 'Kept ring');
    await page.press('#projectName', 'Tab');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 1 &&
      window.QMSProjectAuthorityG139.busy === false);
    // More restarts than the host keeps sessions: each takes the same session back.
    for (let restart = 1; restart <= 5; restart += 1) {
      await page.reload();
      const shown = await waitForStatus(page, TEXT.recovered);
      assert.deepEqual(shown, { text: TEXT.recovered, tone: 'success', elements: 0 }, `restart ${restart}`);
      const now = await authority(page);
      assert.deepEqual(now.status, { session: created.status.session, revision: 1 }, `restart ${restart}`);
      assert.equal(now.document.name, 'Kept ring');
      assert.equal(now.name, 'Kept ring');
      assert.equal(now.dirty, true);
      assert.equal(now.state, 'Unsaved changes');
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.fileName), 'new-native.qmsproject');
    }
    assert.equal(sent.filter((call) => call.name === 'native_project_create_g142').length, 1);
    await page.click('#new');
    await page.locator('#kv-confirm[open]').waitFor();
    await page.click('#kv-confirm-ok');
    await waitForStatus(page, TEXT.created);

    // A project closed before the restart is not taken back, and nothing is reported.
    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    await page.reload();
    await page.waitForFunction(() => typeof window.QMSProjectAuthorityG139 === 'object');
    await page.waitForTimeout(300);
    const fresh = await authority(page);
    assert.equal(fresh.active, false);
    assert.equal(fresh.state, 'No project open');
    assert.equal(sent.filter((call) => call.name === 'native_project_read_g139').length, 5);
  });
});

// The host makes the session of an open even when the page that asked is lost before the answer;
// such sessions must not pile up until no project can be opened any more.
test('a page lost while the host opens a project leaves no session behind', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const created = await createProject(page);
    const file = path.join(files, 'opened-while-lost.qmsproject');
    writeFileSync(file, created.documentText);
    // More lost opens than the host keeps sessions beside the one shown.
    for (let lost = 1; lost <= 3; lost += 1) {
      let answered;
      const reached = new Promise((resolve) => { answered = resolve; });
      await page.route('**/ipc/native_project_open_g139', async (route) => {
        const response = await route.fetch();
        answered(await response.json());
        // The page is gone before the answer reaches it.
        await new Promise(() => {});
      });
      await queueDialogs({ path: file });
      await page.click('#open');
      // The project taken back counts as unsaved.
      await page.locator('#kv-confirm[open]').waitFor();
      await page.click('#kv-confirm-ok');
      const reply = await reached;
      assert.equal(reply.revision, 0, `lost open ${lost}: ${JSON.stringify(reply).slice(0, 80)}`);
      await page.unroute('**/ipc/native_project_open_g139');
      await page.reload();
      await waitForStatus(page, TEXT.recovered);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const now = await authority(page);
      assert.deepEqual(now.status, created.status, `lost open ${lost}`);
      // The lost open's session is gone on the host.
      const left = await page.evaluate((session) => window.CorvensteadHost
        .invoke('native_project_read_g139', { session, expectedRevision: null })
        .then(() => 'read', (failure) => String(failure)), reply.session);
      assert.equal(left, 'Native project owner/session mismatch', `lost open ${lost}`);
    }
    const closes = sent.filter((call) => call.name === 'native_project_close_g139').map((call) => call.args);
    assert.equal(closes.length, 3);
    assert.ok(closes.every((args) => args.expectedRevision === 0 && args.session !== created.status.session));

    await queueDialogs({ path: file });
    await page.click('#open');
    await page.locator('#kv-confirm[open]').waitFor();
    await page.click('#kv-confirm-ok');
    await waitForStatus(page, TEXT.opened);
    assert.equal((await authority(page)).documentText, created.documentText);
  });
});

// Two tabs of one browser share the host's sessions: a tab started again after a refused open
// must not take the other tab's untouched project for one its own lost request made, also while
// that other tab is itself started again and has not yet taken its project back.
for (const { name, otherMeanwhile } of [
  { name: 'stays', otherMeanwhile: async () => null },
  {
    name: 'is started again at the same time',
    otherMeanwhile: async (other) => {
      // A late script holds the other tab's taking back of its project until the first tab has
      // looked for lost sessions.
      await other.route('**/assets/cutter-ct01.js', async (route) => {
        await new Promise((resolve) => setTimeout(resolve, 4000));
        await route.continue();
      });
      await other.reload({ waitUntil: 'commit' });
      // Shown again, or given up for lost once the host no longer had it.
      return () => other.waitForFunction(() => {
        const kept = window.sessionStorage.getItem('corvenstead.projectSession');
        return window.QMSProjectAuthorityG139?.busy === false &&
          (window.QMSProjectAuthorityG139.status !== null || kept === null);
      });
    },
  },
]) {
  test(`a page started again leaves the project another tab shows open when that tab ${name}`, async () => {
    await withProjectPage(async ({ context, page, sent }) => {
      const created = await createProject(page);
      const file = path.join(files, 'refused-beside-another-tab.qmsproject');
      writeFileSync(file, created.documentText);
      await page.route('**/ipc/native_project_open_g139', (route) => route.abort());
      await queueDialogs({ path: file });
      await page.click('#open');
      await page.locator('#kv-confirm[open]').waitFor();
      await page.click('#kv-confirm-ok');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      await page.unroute('**/ipc/native_project_open_g139');

      const other = await context.newPage();
      try {
        await other.goto(page.url());
        await other.waitForFunction(() => typeof window.KVEditorShell === 'object' &&
          window.QMSProjectAuthorityG139 !== undefined && window.QMSProjectAuthorityG139.busy === false);
        const shown = await createProject(other);
        assert.ok(shown.status.session > created.status.session);
        const otherBack = await otherMeanwhile(other);

        await page.reload();
        await waitForStatus(page, TEXT.recovered);
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
        assert.deepEqual((await authority(page)).status, created.status);
        if (otherBack !== null) await otherBack();
        const closed = sent.filter((call) => call.name === 'native_project_close_g139')
          .map((call) => call.args.session);
        assert.ok(!closed.includes(shown.status.session), `closed ${JSON.stringify(closed)}`);
        assert.deepEqual(await other.evaluate(() => window.QMSProjectAuthorityG139.status), shown.status);
        const read = await other.evaluate((session) => window.CorvensteadHost
          .invoke('native_project_read_g139', { session, expectedRevision: null })
          .then((reply) => reply.session, (failure) => String(failure)), shown.status.session);
        assert.equal(read, shown.status.session);
      } finally {
        await other.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
        await other.close();
      }
    });
  });
}

// A script's trial edits, undone and set aside, stand on the host's redo history; a page started
// again must not offer them as the user's to redo.
test('a page started again keeps the redo steps set aside out of Redo', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await page.fill('#projectName', 'Trial size');
    await page.press('#projectName', 'Tab');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 1 &&
      window.QMSProjectAuthorityG139.busy === false);
    await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.history?.redo === 1);
    await page.evaluate(() => window.QMSProjectAuthorityG139.setAsideRedo(1));
    assert.equal((await authority(page)).redoEnabled, false);
    await page.reload();
    await waitForStatus(page, TEXT.recovered);
    const now = await authority(page);
    assert.equal(now.document.name, 'New native project');
    assert.equal(now.redoEnabled, false);
    assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), { undo: 0, redo: 0 });
  });
});

// Undo and Redo name the step they take back; a page started again goes on naming them.
test('a page started again names the steps Undo and Redo take back', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    for (const [name, revision] of [['Brooch', 1], ['Brooch two', 2]]) {
      await page.fill('#projectName', name);
      await page.press('#projectName', 'Tab');
      await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r &&
        window.QMSProjectAuthorityG139.busy === false, revision);
    }
    await page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'layer_visibility', layer: 0, hidden: true }));
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 3 &&
      window.QMSProjectAuthorityG139.busy === false);
    const press = async (button, text) => {
      await page.evaluate(() => window.status('', 'info'));
      await page.click(button);
      await waitForStatus(page, text);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    };
    await press('#undo', 'Undid: hide colour');
    await page.reload();
    await waitForStatus(page, TEXT.recovered);
    for (const [button, text] of [['#redo', 'Redid: hide colour'], ['#undo', 'Undid: hide colour'],
      ['#undo', 'Undid: rename'], ['#undo', 'Undid: rename']]) {
      await press(button, text);
    }
    assert.equal((await authority(page)).document.name, 'New native project');
  });
});

test('save writes the session text; reopening it shows the file and closes the earlier session', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const first = await createProject(page);

    await queueDialogs({ cancel: true });
    await page.click('#save');
    assert.deepEqual(await waitForStatus(page, TEXT.saveCancelled), { text: TEXT.saveCancelled, tone: 'info', elements: 0 });
    assert.equal((await authority(page)).dirty, true);

    // No extension: the host adds the format's own.
    const chosen = path.join(files, 'saved-ring');
    const written = chosen + '.qmsproject';
    await queueDialogs({ path: chosen });
    await page.click('#save');
    const saved = await waitForStatus(page, TEXT.savedPrefix + written);
    assert.equal(saved.tone, 'success');
    const fileText = readFileSync(written, 'utf8');
    const afterSave = await authority(page);
    assert.equal(fileText, afterSave.documentText);
    assert.equal(afterSave.dirty, false);
    assert.deepEqual(sent.filter((call) => call.name === 'native_project_save_g139').map((call) => call.args), [
      { session: first.status.session, expectedRevision: 0 },
      { session: first.status.session, expectedRevision: 0 },
    ]);

    await queueDialogs({ path: written });
    await page.click('#open');
    assert.deepEqual(await waitForStatus(page, TEXT.opened), { text: TEXT.opened, tone: 'success', elements: 0 });
    const reopened = await authority(page);
    assert.notEqual(reopened.status.session, first.status.session);
    assert.deepEqual(reopened.document, JSON.parse(fileText));
    assert.equal(reopened.documentText, fileText);
    assert.equal(reopened.state, 'saved-ring.qmsproject');
    assert.equal(reopened.dirty, false);
    const closes = sent.filter((call) => call.name === 'native_project_close_g139').map((call) => call.args);
    assert.deepEqual(closes, [{ session: first.status.session, expectedRevision: 0 }]);
    // The host no longer knows the earlier session.
    const stale = await page.evaluate((session) => window.CorvensteadHost
      .invoke('native_project_read_g139', { session, expectedRevision: null })
      .then(() => 'read', (failure) => String(failure)), first.status.session);
    assert.equal(stale, 'Native project owner/session mismatch');
  });
});

// The line a save left tells of the project as the file holds it: once a change leaves the file
// behind, it no longer stands beside "Unsaved changes". A line some later step wrote stays.
test('a change after a save takes the save\'s report off the status line', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const file = path.join(files, 'then-changed.qmsproject');
    const cases = [
      { name: 'a rename', change: () => page.evaluate(() => window.QMSProjectAuthorityG139.rename('Changed after saving')) },
      { name: 'an undo past the saved state', change: () => page.click('#undo') },
      { name: 'a mark of a change kept outside the session', change: () => page.evaluate(() => window.markDirty()) },
    ];
    for (const { name, change } of cases) {
      await queueDialogs({ path: file });
      await page.click('#save');
      await waitForStatus(page, TEXT.savedPrefix + file);
      assert.equal((await authority(page)).dirty, false, name);
      await change();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      const after = await authority(page);
      assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes'], name);
      assert.notEqual((await statusLine(page)).text, TEXT.savedPrefix + file, name);
    }
    // A report written after the save is not the save's, and stays.
    await queueDialogs({ path: file });
    await page.click('#save');
    await waitForStatus(page, TEXT.savedPrefix + file);
    await page.evaluate(() => window.status('Another report', 'info'));
    await page.evaluate(() => window.markDirty());
    assert.equal((await statusLine(page)).text, 'Another report');
  });
});

// A new project takes the place of the one shown as an opened one does: with four projects live
// (three of other windows), New still makes one, and the one it replaced is closed once it shows.
test('New with four projects live takes the place of the one shown', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const first = await createProject(page);
    const others = [];
    try {
      for (let i = 0; i < 3; i += 1) {
        others.push((await page.evaluate(() => window.CorvensteadHost.invoke('native_project_create_g142', { request: {} }))).session);
      }
      await page.evaluate(() => { window.dirty = false; window.status('', 'info'); });
      await page.click('#new');
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '');
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      assert.deepEqual(await statusLine(page), { text: TEXT.created, tone: 'success', elements: 0 });
      const creates = sent.filter((call) => call.name === 'native_project_create_g142');
      assert.deepEqual(creates.at(-1).args, { request: {}, replacing: { session: first.status.session, expectedRevision: 0 } });
      const shown = await authority(page);
      assert.notEqual(shown.status.session, first.status.session);
      const closes = sent.filter((call) => call.name === 'native_project_close_g139').map((call) => call.args.session);
      assert.deepEqual(closes.slice(-1), [first.status.session]);
    } finally {
      for (const session of others) {
        await page.evaluate((id) => window.CorvensteadHost.invoke('native_project_close_g139', { session: id, expectedRevision: 0 }), session);
      }
    }
  });
});

// The project shown may be gone from the host (closed elsewhere) or moved on by another window by
// the time the page leaves it: New and Open show their project all the same, where every one of them
// used to fail on the close of the earlier project and leave the page on it. One another window
// moved on stays open on the host as that window left it.
test('New and Open leave a project closed or moved on elsewhere and show their own', async () => {
  await withProjectPage(async ({ page }) => {
    const file = path.join(files, 'opened-over-a-gone-project.qmsproject');
    writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Opened',
      layers: [{ color: '#aa3300', hidden: false }], palette: [], source: null, version: 1,
      options: { width: 50, height: 50, size: 'SS5', gap: 0.3, mode: 'fill', density: 100, diameter: 1.8,
        holeExtra: 0.2, spaceX: 0, spaceY: 0 },
      stones: [{ x: 10, y: 10, color: 0 }] }));
    const elsewhere = (how, session) => page.evaluate(([how, session]) => window.CorvensteadHost.invoke(
      how === 'close' ? 'native_project_close_g139' : 'native_project_edit_g139',
      how === 'close' ? { session, expectedRevision: 0 }
        : { session, expectedRevision: 0, jobId: 5, edit: { action: 'rename', name: 'Renamed elsewhere' } }), [how, session]);
    const cases = [
      { name: 'New over a project closed elsewhere', how: 'close', press: '#new', answer: TEXT.created },
      { name: 'New over a project another window renamed', how: 'rename', press: '#new', answer: TEXT.created },
      { name: 'Open over a project closed elsewhere', how: 'close', press: '#open', answer: TEXT.opened },
      { name: 'Open over a project another window renamed', how: 'rename', press: '#open', answer: TEXT.opened },
    ];
    for (const { name, how, press, answer } of cases) {
      await page.evaluate(() => { window.dirty = false; window.status('', 'info'); });
      const { session } = (await createProject(page)).status;
      await elsewhere(how, session);
      await page.evaluate(() => { window.dirty = false; window.status('', 'info'); });
      if (press === '#open') await queueDialogs({ path: file });
      await page.click(press);
      // Shown, or refused on the close of the earlier project.
      await page.waitForFunction((session) => {
        const shown = window.QMSProjectAuthorityG139;
        return !shown.busy && (document.getElementById('kv-status').dataset.tone === 'error' ||
          (shown.status !== null && shown.status.session !== session));
      }, session);
      assert.deepEqual(await statusLine(page), { text: answer, tone: 'success', elements: 0 }, name);
      assert.notEqual((await authority(page)).status.session, session, name);
      if (how === 'rename') {
        const kept = await page.evaluate((session) => window.CorvensteadHost
          .invoke('native_project_read_g139', { session, expectedRevision: null }), session);
        assert.deepEqual([kept.revision, JSON.parse(kept.documentText).name], [1, 'Renamed elsewhere'], name);
        await page.evaluate((session) => window.CorvensteadHost.invoke('native_project_close_g139',
          { session, expectedRevision: 1 }), session);
      }
    }
  });
});

// The host keeps room for 96 MB of projects: a 50 MB project replaces another as an opened file
// replaces the project shown, the earlier one kept until the new one shows, and kept on when it
// cannot be shown after all.
test('a large project opened in place of another large one replaces it; one that cannot be shown leaves it open', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { documentText } = await createProject(page);
    const large = (name) => {
      const file = path.join(files, name);
      writeFileSync(file, documentText + ' '.repeat(50_000_000 - documentText.length));
      return file;
    };
    const [first, second] = [large('large-first.qmsproject'), large('large-second.qmsproject')];
    const open = async (file, state) => {
      await queueDialogs({ path: file });
      await page.click('#open');
      await page.waitForFunction((name) => document.getElementById('projectState').textContent === name ||
        document.getElementById('kv-status').dataset.tone === 'error', state, { timeout: 60000 });
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      return authority(page);
    };
    await page.evaluate(() => { window.dirty = false; });
    const shownFirst = await open(first, 'large-first.qmsproject');
    assert.equal((await statusLine(page)).text, TEXT.opened);
    const shownSecond = await open(second, 'large-second.qmsproject');
    assert.deepEqual(await statusLine(page), { text: TEXT.opened, tone: 'success', elements: 0 });
    assert.equal(shownSecond.documentText.length, 50_000_000);
    const opens = sent.filter((call) => call.name === 'native_project_open_g139').map((call) => call.args.replacing);
    assert.deepEqual(opens.slice(1), [{ session: shownFirst.status.session, expectedRevision: 0 }]);
    const closes = sent.filter((call) => call.name === 'native_project_close_g139').map((call) => call.args.session);
    assert.deepEqual(closes.slice(-1), [shownFirst.status.session]);

    // The earlier project cannot be let go: the new one is closed again and the earlier one stays,
    // shown and open on the host.
    const held = await holdCommand(page, 'native_project_close_g139', { refusal: 'Native project lock unavailable',
      only: (args) => args.session === shownSecond.status.session });
    await queueDialogs({ path: first });
    await page.click('#open');
    await held.arrived;
    held.release();
    await waitForStatus(page, 'Native project lock unavailable');
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
    await held.stop();
    const kept = await authority(page);
    assert.deepEqual([kept.status, kept.state, kept.dirty], [shownSecond.status, 'large-second.qmsproject', false]);
    const read = await page.evaluate((session) => window.CorvensteadHost
      .invoke('native_project_read_g139', { session, expectedRevision: null }).then((reply) => reply.documentText.length),
    shownSecond.status.session);
    assert.equal(read, 50_000_000);
    // The one opened meanwhile is gone from the host, so another large one still fits.
    assert.equal((await open(first, 'large-first.qmsproject')).state, 'large-first.qmsproject');
  });
});

// Two windows saving one file: the last one wins, and the first, brought to the front again, no
// longer calls its project saved in a file that now holds another, so leaving it asks first.
test('a project whose file another window saved over counts as unsaved once its window comes to the front', async () => {
  await withProjectPage(async ({ page: first, sent }) => {
    await withProjectPage(async ({ page: second }) => {
      const file = path.join(files, 'shared.qmsproject');
      const toFront = async (page) => {
        const answered = page.waitForResponse('**/ipc/native_project_saved_file_check');
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        return (await answered).json();
      };
      const checks = () => sent.filter((call) => call.name === 'native_project_saved_file_check').length;
      await createProject(first);
      // Never saved: nothing to ask about.
      await first.evaluate(() => window.dispatchEvent(new Event('focus')));
      await first.waitForTimeout(200);
      assert.equal(checks(), 0);

      await queueDialogs({ path: file });
      await first.click('#save');
      await waitForStatus(first, TEXT.savedPrefix + file);
      assert.deepEqual(await toFront(first), { path: file, changed: false });
      const saved = await authority(first);
      assert.deepEqual([saved.dirty, saved.state], [false, 'Saved · shared.qmsproject']);

      await createProject(second);
      await second.evaluate(() => window.QMSProjectAuthorityG139.rename('The other window'));
      await queueDialogs({ path: file });
      await second.click('#save');
      await waitForStatus(second, TEXT.savedPrefix + file);
      assert.equal(JSON.parse(readFileSync(file, 'utf8')).name, 'The other window');
      assert.deepEqual(await toFront(second), { path: file, changed: false });
      assert.equal((await authority(second)).dirty, false);

      assert.deepEqual(await toFront(first), { path: file, changed: true });
      const stale = 'shared.qmsproject was changed on disk after this project was saved to it, by another window or ' +
        'program: it no longer holds this project. Save the project again to keep it.';
      assert.deepEqual(await waitForStatus(first, stale), { text: stale, tone: 'warning', elements: 0 });
      const after = await authority(first);
      assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes']);
      // Unsaved already: coming to the front again asks nothing more.
      const before = checks();
      await first.evaluate(() => window.dispatchEvent(new Event('focus')));
      await first.waitForTimeout(200);
      assert.equal(checks(), before);
      // Saved again, the file holds this window's project once more.
      await queueDialogs({ path: file });
      await first.click('#save');
      await waitForStatus(first, TEXT.savedPrefix + file);
      assert.equal(JSON.parse(readFileSync(file, 'utf8')).name, 'New native project');
      assert.deepEqual(await toFront(first), { path: file, changed: false });
      assert.equal((await authority(first)).dirty, false);

      // A look answered while the window's own save is on its way (the save may have replaced the
      // file after the host read the stamp) is not taken for another window's write; it is asked
      // again once the save has ended, and finds the file as that save left it, or, when the save
      // failed, as another program wrote it meanwhile.
      const look = '**/ipc/native_project_saved_file_check';
      for (const { name, refusal, written, line, dirty } of [
        { name: 'the save answered', refusal: null, written: false, line: TEXT.savedPrefix + file, dirty: false },
        { name: 'the save refused while another program wrote the file', refusal: 'Disk unavailable', written: true,
          line: stale, dirty: true },
      ]) {
        let answerLook;
        const looked = new Promise((resolve) => { answerLook = resolve; });
        let lookArrived;
        const lookHeld = new Promise((resolve) => { lookArrived = resolve; });
        let forged = true;
        await first.route(look, async (route) => {
          if (!forged) return route.continue();
          forged = false;
          lookArrived();
          await looked;
          return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: file, changed: true }) });
        });
        const saving = await holdCommand(first, 'native_project_save_g139', { refusal });
        try {
          await first.evaluate(() => window.dispatchEvent(new Event('focus')));
          await lookHeld;
          // A refused save never reaches the host's file dialog.
          if (refusal === null) await queueDialogs({ path: file });
          await first.click('#save');
          await saving.arrived;
          if (written) writeFileSync(file, JSON.stringify({ name: 'Written by another program' }));
          const answered = first.waitForResponse(look);
          answerLook();
          await answered;
          await first.waitForTimeout(200);
          assert.notEqual((await statusLine(first)).text, stale, name);
          const askedAgain = first.waitForResponse(look);
          saving.release();
          assert.equal((await (await askedAgain).json()).changed, written, name);
          await waitForStatus(first, line);
          await first.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
          const own = await authority(first);
          assert.deepEqual([own.dirty, own.state], [dirty, dirty ? 'Unsaved changes' : 'Saved · shared.qmsproject'], name);
        } finally {
          answerLook();
          saving.release();
          await saving.stop();
          await first.unroute(look);
        }
      }
    });
  });
});

// The window is brought to the front: the page asks the host about the file that holds the project.
async function lookAtFile(page) {
  const answered = page.waitForResponse('**/ipc/native_project_saved_file_check');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  return (await answered).json();
}

// An opened project is held by the file it came from until another window or program writes that
// file; a name may hold a backslash, which on this system separates no folders.
test('a project opened from a file another window or program then writes counts as unsaved at the front', async () => {
  await withProjectPage(async ({ page }) => {
    const { documentText } = await createProject(page);
    const cases = [
      { name: 'opened.qmsproject', write: (file) => writeFileSync(file, documentText + '\n', { flag: 'a' }) },
      { name: 'back\\slash.qmsproject', write: (file) => {
        const other = path.join(files, 'other-window.qmsproject');
        writeFileSync(other, documentText);
        renameSync(other, file);
      } },
    ];
    for (const { name, write } of cases) {
      const file = path.join(files, name);
      writeFileSync(file, documentText);
      await page.evaluate(() => { window.dirty = false; });  // the open asks nothing first
      await queueDialogs({ path: file });
      await page.click('#open');
      await waitForStatus(page, TEXT.opened);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      assert.deepEqual(await lookAtFile(page), { path: file, changed: false }, name);
      const opened = await authority(page);
      assert.deepEqual([opened.dirty, opened.state], [false, name], name);

      write(file);
      assert.deepEqual(await lookAtFile(page), { path: file, changed: true }, name);
      const warning = `${name} was changed on disk after this project was opened from it, by another window or ` +
        'program: it no longer holds this project. Save the project to keep it.';
      assert.deepEqual(await waitForStatus(page, warning), { text: warning, tone: 'warning', elements: 0 }, name);
      const after = await authority(page);
      assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes'], name);
    }
  });
});

// The saved file's name is its last part after "/": a backslash is part of the name.
test('a project saved to a file whose name holds a backslash is named by the whole name', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const name = 'ring\\gold.qmsproject';
    const file = path.join(files, name);
    await queueDialogs({ path: file });
    await page.click('#save');
    await waitForStatus(page, TEXT.savedPrefix + file);
    assert.equal((await authority(page)).state, 'Saved · ' + name);
    writeFileSync(file, '{}');
    assert.deepEqual(await lookAtFile(page), { path: file, changed: true });
    const warning = `${name} was changed on disk after this project was saved to it, by another window or ` +
      'program: it no longer holds this project. Save the project again to keep it.';
    await waitForStatus(page, warning);
  });
});

// A close can come before the look the window's coming to the front began has been answered (a
// click on the title bar's close just after another program wrote the file), or with no look under
// way at all: the close waits for the host's answer, and one that does not come in time counts the
// file as changed, so the window asks instead of closing over the only copy.
test('closing waits for the look at the saved file and asks when the file was written or the host is silent', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const file = path.join(files, 'closing.qmsproject');
    const closes = async () => (await (await fetch(host.base + '__host/window')).json()).closeRequests;
    const looks = () => sent.filter((call) => call.name === 'native_project_saved_file_check').length;
    const prompt = () => page.evaluate(() => {
      const dialog = document.getElementById('kv-unsaved-work');
      return dialog !== null && dialog.open ? { save: !document.getElementById('kv-unsaved-save').hidden } : null;
    });
    const cases = [
      { name: 'a look under way that finds the file written', focus: true, write: true, silent: false, asked: true },
      { name: 'no look under way, the file written', focus: false, write: true, silent: false, asked: true },
      { name: 'a host that does not answer', focus: false, write: false, silent: true, asked: true },
      { name: 'the file still holding the project', focus: false, write: false, silent: false, asked: false },
    ];
    for (const { name, focus, write, silent, asked } of cases) {
      await queueDialogs({ path: file });
      await page.click('#save');
      await waitForStatus(page, TEXT.savedPrefix + file);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && window.dirty === false);
      const look = await holdCommand(page, 'native_project_saved_file_check');
      try {
        if (write) writeFileSync(file, JSON.stringify({ name: 'Written by another program' }));
        const closedBefore = await closes();
        const looksBefore = looks();
        if (focus) {
          await page.evaluate(() => window.dispatchEvent(new Event('focus')));
          await look.arrived;
        }
        await page.evaluate(() => { window.__closing = window.KVUnsavedWork.requestClose(); });
        await look.arrived;
        if (!silent) {
          await page.waitForTimeout(300);
          assert.deepEqual([await prompt(), await closes()], [null, closedBefore], `${name}: waits for the answer`);
          look.release();
        }
        if (asked) await page.locator('#kv-unsaved-work[open]').waitFor();
        else await page.evaluate(() => window.__closing);
        assert.deepEqual([await prompt(), await closes()], [asked ? { save: true } : null, closedBefore + (asked ? 0 : 1)], name);
        assert.equal(looks(), looksBefore + 1, `${name}: one look serves the close`);
        if (asked) {
          await page.click('#kv-unsaved-cancel');
          await page.evaluate(() => window.__closing);
          assert.equal(await closes(), closedBefore, name);
        }
        if (write) assert.equal((await authority(page)).dirty, true, name);
        if (silent) {
          // Answered at last, the look finds the file as the page saved it.
          const answered = page.waitForResponse('**/ipc/native_project_saved_file_check');
          look.release();
          assert.equal((await (await answered).json()).changed, false, name);
        }
      } finally {
        look.release();
        await look.stop();
      }
    }
    // Never saved to a file: the close asks the host nothing and closes at once.
    await createProject(page);
    await page.evaluate(() => { window.dirty = false; });
    const closedBefore = await closes();
    const looksBefore = looks();
    await page.evaluate(() => window.KVUnsavedWork.requestClose());
    assert.deepEqual([await closes(), looks()], [closedBefore + 1, looksBefore]);
  });
});

// A change the page marks while a save writes its file is not in the file: the line names the file
// written and says the work is still unsaved, instead of calling it saved.
test('a change marked while a save runs leaves a line saying the project is still unsaved', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const file = path.join(files, 'changed-while-saving.qmsproject');
    const held = await holdCommand(page, 'native_project_save_g139');
    await queueDialogs({ path: file });
    const saving = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    await held.arrived;
    await page.evaluate(() => window.markDirty());
    held.release();
    assert.equal(await saving, file);
    await held.stop();
    const said = `Native project saved: ${file}. Changes made while it was being saved are not in the file and are ` +
      'still unsaved.';
    assert.deepEqual(await statusLine(page), { text: said, tone: 'warning', elements: 0 });
    const after = await authority(page);
    assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes']);
  });
});

// A second press of Save while the first save still waits for its file dialog would show the
// dialog again once the first was answered and write the project twice.
test('Save pressed again while a save runs joins it: one dialog, one file', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const written = path.join(files, 'once.qmsproject');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_save_g139', async (route) => {
      await held;
      await route.continue();
    });
    await queueDialogs({ path: written }, { path: path.join(files, 'twice.qmsproject') });
    await page.click('#save');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    await page.click('#save');
    await page.keyboard.press('Control+s');
    // The close question's save joins it too.
    const fromQuestion = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    release();
    assert.equal(await fromQuestion, written);
    await waitForStatus(page, TEXT.savedPrefix + written);
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
    await page.unroute('**/ipc/native_project_save_g139');
    assert.equal(sent.filter((call) => call.name === 'native_project_save_g139').length, 1);
    assert.equal((await dialogLog()).queued, 1);
    assert.equal((await authority(page)).dirty, false);

    // A joined press of a save that fails fails with it: nothing was written for either.
    await page.evaluate(() => window.markDirty());
    let failNow;
    const failing = new Promise((resolve) => { failNow = resolve; });
    await page.route('**/ipc/native_project_save_g139', async (route) => {
      await failing;
      await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('Disk unavailable') });
    });
    const outcome = () => page.evaluate(() => window.QMSProjectAuthorityG139.save().then(String, String));
    const firstPress = outcome();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    const secondPress = outcome();
    failNow();
    assert.deepEqual(await Promise.all([firstPress, secondPress]), ['Disk unavailable', 'Disk unavailable']);
    await page.unroute('**/ipc/native_project_save_g139');
    assert.equal((await authority(page)).dirty, true);
  });
});

// A change asked for while a save runs waits behind it, so the running save writes the project as
// it was before: a Save pressed after the change is a save of its own, never the running one's
// answer for a project it did not write.
test('Save pressed again after a change made while a save runs writes the changed project', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const first = path.join(files, 'before-rename.qmsproject');
    const second = path.join(files, 'after-rename.qmsproject');
    const saveHeld = await holdCommand(page, 'native_project_save_g139');
    await queueDialogs({ path: first }, { path: second });
    await page.click('#save');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    const renamed = page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed while saving'));
    const again = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    saveHeld.release();
    await renamed;
    assert.equal(await again, second);
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
    await saveHeld.stop();
    assert.equal(JSON.parse(readFileSync(first, 'utf8')).name, 'New native project');
    assert.equal(JSON.parse(readFileSync(second, 'utf8')).name, 'Renamed while saving');
    assert.deepEqual(sent.filter((call) => call.name === 'native_project_save_g139').map((call) => call.args.expectedRevision),
      [0, 1]);
    const after = await authority(page);
    assert.equal(after.dirty, false);
    assert.deepEqual(await statusLine(page), { text: TEXT.savedPrefix + second, tone: 'success', elements: 0 });
  });
});

// Undo and redo walk the host's history, and the host counts a revision for every step: the
// project is saved again exactly when the steps lead back to the state the file holds, and the
// state line and the close question follow. A machine chosen for the project is one of those
// steps. What the page cannot follow step by step (a change brought in from the host by Refresh)
// leaves it unsaved.
test('undo and redo back to the saved state show the project saved; every other state is unsaved', async () => {
  await withProjectPage(async ({ page }) => {
    const { status: { session } } = await createProject(page);
    const file = path.join(files, 'saved-point.qmsproject');
    const saved = 'Saved · saved-point.qmsproject';
    const unsaved = 'Unsaved changes';
    const actions = {
      rename: (name) => page.evaluate((n) => window.QMSProjectAuthorityG139.rename(n), name),
      undo: () => page.evaluate(() => window.QMSProjectAuthorityG139.undo()),
      redo: () => page.evaluate(() => window.QMSProjectAuthorityG139.redo()),
      save: async () => {
        await queueDialogs({ path: file });
        assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.save()), file);
      },
      // A machine chosen for the project, a step of the host's history like a rename.
      machine: () => page.evaluate(() => window.QMSCutterCT01.adopt({
        version: 1,
        profile: { name: 'Cricut Maker — 12 × 12 mat', manufacturer: 'Cricut', model: 'Maker (original)',
          materialWidth: 304.8, materialHeight: 304.8, usableWidth: 292.1, usableHeight: 292.1, margin: 2,
          operation: 'mat' },
        units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null,
      })),
      // An undo made on the host behind the page's back, brought in with Refresh.
      hostUndo: async () => {
        const revision = await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
        await page.evaluate((args) => window.CorvensteadHost.invoke('native_project_edit_g139', args),
          { session, expectedRevision: revision, jobId: 1, edit: { action: 'undo' } });
        await page.evaluate(() => window.QMSProjectAuthorityG139.refresh());
      },
    };
    const steps = [
      ['rename', 'A', 'A', unsaved],
      ['save', null, 'A', saved],
      ['undo', null, 'New native project', unsaved],
      ['redo', null, 'A', saved],
      ['rename', 'B', 'B', unsaved],
      ['undo', null, 'A', saved],
      ['redo', null, 'B', unsaved],
      ['undo', null, 'A', saved],
      // A new step made before the saved state drops it from the redo history for good.
      ['undo', null, 'New native project', unsaved],
      ['rename', 'C', 'C', unsaved],
      ['undo', null, 'New native project', unsaved],
      ['redo', null, 'C', unsaved],
      ['save', null, 'C', saved],
      ['rename', 'D', 'D', unsaved],
      ['machine', null, 'D', unsaved],
      // Undo takes the machine back first, then the name, which leads back to the saved state.
      ['undo', null, 'D', unsaved],
      ['undo', null, 'C', saved],
      ['redo', null, 'D', unsaved],
      ['redo', null, 'D', unsaved],
      ['save', null, 'D', saved],
      ['rename', 'E', 'E', unsaved],
      ['hostUndo', null, 'D', unsaved],
      ['redo', null, 'E', unsaved],
      ['undo', null, 'D', unsaved],
    ];
    for (const [action, argument, name, state] of steps) {
      await actions[action](argument);
      const now = await authority(page);
      const asks = await page.evaluate(() => window.KVUnsavedWork.pendingWork());
      const where = `${action} ${argument ?? ''}`;
      assert.deepEqual({ name: now.document.name, state: now.state, dirty: now.dirty, asks },
        { name, state, dirty: state === unsaved, asks: state === unsaved }, where);
    }
  });
});

// A save waiting for its file dialog changes nothing in the project: an export asked for meanwhile
// is told to wait for it, not to refresh the project.
test('an export asked for while a save runs is refused as busy, and writes nothing', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_save_g139', async (route) => {
      await held;
      await route.continue();
    });
    await queueDialogs({ cancel: true });
    const saving = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    const exported = await page.evaluate(() => window.QMSProjectAuthorityG139.exportLayout('svg').then(String, (failure) => failure.message));
    release();
    assert.equal(await saving, null);
    await page.unroute('**/ipc/native_project_save_g139');
    assert.equal(exported, 'Finish the current operation first.');
    assert.equal(sent.filter((call) => call.name === 'native_project_export_g150').length, 0);
  });
});

// The status line reports the last save: once a later one fails, from the close question too, the
// line of the earlier outcome is no longer true and the failure takes its place.
test('a failed save from the close question replaces the status line of the earlier save', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const failed = 'Cannot save here: No such file or directory';
    const vanished = path.join(files, 'vanished-folder', 'ring.qmsproject');
    // The close question, whose answer is awaited once the test has answered it.
    const askToClose = async () => {
      const closing = page.evaluate(() => KVUnsavedWork.requestClose());
      closing.catch(() => undefined);
      await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
      return { closing };
    };
    const closeQuestionSave = async () => {
      await page.click('#kv-unsaved-save');
      await page.waitForFunction((text) => document.getElementById('kv-unsaved-error').textContent === text &&
        !document.getElementById('kv-unsaved-save').disabled, failed);
      return statusLine(page);
    };
    const cases = [
      { earlier: { cancel: true }, shown: TEXT.saveCancelled },
      { earlier: { path: path.join(files, 'kept-ring.qmsproject') }, shown: TEXT.savedPrefix + path.join(files, 'kept-ring.qmsproject') },
    ];
    for (const { earlier, shown } of cases) {
      await queueDialogs(earlier);
      await page.click('#save');
      await waitForStatus(page, shown);
      // Unsaved again, so the close question offers its save.
      await page.evaluate(() => window.markDirty());
      await queueDialogs({ path: vanished });
      const { closing } = await askToClose();
      assert.deepEqual(await closeQuestionSave(), { text: failed, tone: 'error', elements: 0 }, shown);
      await page.click('#kv-unsaved-cancel');
      await closing;
    }
    // A line of anything else stays: the failure is the question's.
    await page.evaluate(() => window.status('Something else happened.', 'info'));
    await queueDialogs({ path: vanished });
    const { closing } = await askToClose();
    assert.equal((await closeQuestionSave()).text, 'Something else happened.');
    await page.click('#kv-unsaved-cancel');
    await closing;
    assert.equal(await page.evaluate(() => window.dirty), true);
  });
});

test('forged replies are refused, the shown project stays and the new session is closed', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const shown = await createProject(page);
    await page.evaluate(() => { window.dirty = false; });
    const valid = {
      schema: 1, algorithm: 'project-authority-g138-v1', session: 77, revision: 1, projectionRevision: 0,
      canUndo: true, canRedo: false, undoDepth: 1, redoDepth: 0, documentText: shown.documentText,
      legacyGridCertified: false,
    };
    const cases = [
      { name: 'schema 2', reply: { ...valid, schema: 2 }, text: TEXT.invalid },
      { name: 'projection ahead', reply: { ...valid, projectionRevision: 2 }, text: TEXT.invalid },
      { name: 'deep history', reply: { ...valid, undoDepth: 26 }, text: TEXT.invalid },
      { name: 'a step identity of 0', reply: { ...valid, undoStep: 0 }, text: TEXT.invalid },
      { name: 'a step identity that is text', reply: { ...valid, redoStep: '1' }, text: TEXT.invalid },
      { name: 'a step name that is not text', reply: { ...valid, undoLabel: 5 }, text: TEXT.invalid },
      { name: 'a step name with a line break', reply: { ...valid, redoLabel: 'delete\n1 stone' }, text: TEXT.invalid },
      { name: 'a step name past 120 bytes', reply: { ...valid, undoLabel: '\u00e9'.repeat(61) }, text: TEXT.invalid },
      { name: 'no stones', reply: { ...valid, documentText: '{"format":"CorvensteadDivurarozoRurade","version":1}' },
        text: TEXT.unsupported },
      { name: 'not JSON', reply: { ...valid, documentText: '{' }, text: TEXT.unsupported },
    ];
    await page.route('**/ipc/native_project_close_g139', async (route) => {
      const args = JSON.parse(route.request().postData());
      if (args.session === 77) await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
      else await route.continue();
    });
    for (const { name, reply, text } of cases) {
      await page.route('**/ipc/native_project_create_g142', (route) => route.fulfill({
        status: 200, contentType: 'application/json', body: JSON.stringify(reply),
      }));
      const closesBefore = sent.filter((call) => call.name === 'native_project_close_g139').length;
      await page.evaluate(() => window.status('', 'info'));
      await page.click('#new');
      assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 }, name);
      const now = await authority(page);
      assert.deepEqual(now.status, shown.status, name);
      assert.equal(now.documentText, shown.documentText, name);
      assert.equal(now.state, TEXT.createdState, name);
      assert.equal(now.busy, false, name);
      const closes = sent.filter((call) => call.name === 'native_project_close_g139').slice(closesBefore);
      assert.deepEqual(closes.map((call) => call.args), [{ session: 77, expectedRevision: 1 }], name);
      await page.unroute('**/ipc/native_project_create_g142');
    }
    // A reply to an edit must carry the job id it was sent with.
    await page.route('**/ipc/native_project_edit_g139', async (route) => {
      const args = JSON.parse(route.request().postData());
      const reply = { ...valid, session: shown.status.session, jobId: args.jobId + 1 };
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    });
    await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Forged').catch(() => undefined));
    assert.deepEqual((await authority(page)).status, shown.status);
  });
});

test('a busy project refuses to be replaced', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await page.evaluate(() => { window.dirty = false; });
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_edit_g139', async (route) => {
      await held;
      await route.continue();
    });
    await page.evaluate(() => { window.__edit = window.QMSProjectAuthorityG139.undo().catch((f) => (typeof f === 'string' ? f : f.message)); });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === true);
    await page.click('#new');
    const refused = await statusLine(page);
    assert.equal(refused.text, 'Finish the current operation before opening project workspace.');
    release();
    assert.equal(await page.evaluate(() => window.__edit), 'Nothing to undo');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.busy), false);
  });
});

test('a library project opens as a new session, asking first about unsaved work; a new design closes it', async () => {
  await withSharedProjectPage(async ({ page, sent }) => {
    const first = await createProject(page);
    const libraryOpens = () => sent.filter((call) => call.name === 'library_open_project_v1');
    const closes = () => sent.filter((call) => call.name === 'native_project_close_g139').map((call) => call.args);
    // The host's library is empty here: the reply is a real new session with the item's members.
    let forged = null;
    await page.route('**/ipc/library_open_project_v1', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(forged),
    }));
    await page.route('**/ipc/native_project_close_g139', async (route) => {
      const args = JSON.parse(route.request().postData());
      if (args.session === 77) await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
      else await route.continue();
    });
    const open = () => page.evaluate(() => window.QMSProjectAuthorityG139.openLibraryItem('item-7', 'Ring.qmsproject')
      .then((value) => ({ value }), (failure) => ({ failure: String(failure.message || failure) })));

    // Unsaved work: the question comes first, and Cancel sends nothing.
    await page.evaluate(() => { window.dirty = true; });
    const declined = open();
    await page.waitForFunction(() => document.getElementById('kv-confirm').open);
    assert.equal(await page.textContent('#kv-confirm-title'), 'Open project from My Library?');
    await page.click('#kv-confirm-cancel');
    assert.deepEqual(await declined, { value: false });
    assert.equal(libraryOpens().length, 0);

    // A reply that fails the attach checks: the earlier project stays, the new session is closed.
    await page.evaluate(() => { window.dirty = false; });
    forged = { schema: 2, algorithm: 'project-authority-g138-v1', session: 77, revision: 0, projectionRevision: 0,
      canUndo: false, canRedo: false, undoDepth: 0, redoDepth: 0, documentText: first.documentText };
    assert.deepEqual(await open(), { value: false });
    assert.deepEqual(await statusLine(page), { text: TEXT.invalid, tone: 'error', elements: 0 });
    assert.deepEqual((await authority(page)).status, first.status);
    assert.deepEqual(closes(), [{ session: 77, expectedRevision: 0 }]);
    // The shown project is named as the one the opened project takes the place of.
    assert.deepEqual(libraryOpens().map((call) => call.args),
      [{ itemId: 'item-7', replacing: { session: first.status.session, expectedRevision: 0 } }]);

    // A good reply shows the library project and closes the earlier session, without a question.
    const second = await page.evaluate(() => window.CorvensteadHost.invoke('native_project_create_g142', { request: {} }));
    forged = { ...second, libraryItemId: 'item-7', libraryItemName: 'Ring', libraryItemFolder: '', libraryItemRevision: 3 };
    assert.deepEqual(await open(), { value: true });
    const opened = await authority(page);
    assert.equal(opened.status.session, second.session);
    assert.equal(opened.state, 'Ring.qmsproject');
    assert.equal(opened.dirty, false);
    assert.deepEqual(closes().at(-1), { session: first.status.session, expectedRevision: 0 });

    // A new design: asked only with unsaved changes; declining keeps the project.
    await page.evaluate(() => { window.dirty = true; });
    const kept = page.evaluate(() => window.QMSProjectAuthorityG139.resetToNewWorkspace());
    await page.waitForFunction(() => document.getElementById('kv-confirm').open);
    assert.equal(await page.textContent('#kv-confirm-title'), 'Start a new design?');
    await page.click('#kv-confirm-cancel');
    assert.equal(await kept, false);
    assert.equal((await authority(page)).status.session, second.session);
    await page.evaluate(() => { window.dirty = false; });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.resetToNewWorkspace()), true);
    assert.equal((await authority(page)).active, false);
    assert.deepEqual(closes().at(-1), { session: second.session, expectedRevision: 0 });
    assert.equal(await page.evaluate(() => document.querySelector('dialog[open]')), null);
  }, '');
});
