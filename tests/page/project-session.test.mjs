// The project session layer on START.html against the browser test host: new, rename, undo and
// redo, a page started again taking back its project, projects opened through the host's file
// dialogs in place of others, and forged host replies that the page must refuse without losing the
// project it shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, holdCommand, host, queueDialogs, statusLine, usePageHost,
  withProjectPage as withSharedProjectPage } from './page-harness.mjs';
import { TEXT, authority, waitForStatus, withProjectPage, createProject } from './project-session-page.mjs';

usePageHost({ scratch: 'project-session' });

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

// Where the work was saved is the page's to know: the host's history counts revisions, not saves.
// The page going with it notes the saved points, and the page started in its place takes them back
// while the host is where that page left it and the file still holds what was written there: the
// work counts saved where it was, and an undo or redo back to the saved step counts it saved again.
test('a page started again counts the work saved where the page before it had saved it', async () => {
  const recoveredSaved = 'The open project was recovered after the page restarted.';
  const cases = [
    { name: 'saved as the page went', steps: [['#undo', { dirty: true }], ['#redo', { dirty: false }]],
      shown: { text: recoveredSaved, tone: 'success', dirty: false } },
    { name: 'changed after the save', after: async (page) => rename(page, 'Later ring', 2),
      shown: { text: TEXT.recovered, tone: 'success', dirty: true }, steps: [['#undo', { dirty: false }]] },
    { name: 'the file rewritten since', after: async (_page, saved) => writeFileSync(saved, '{}'),
      shown: { text: 'was changed on disk after this project was saved to it', tone: 'warning', dirty: true }, steps: [] },
  ];
  const rename = async (page, name, revision) => {
    await page.fill('#projectName', name);
    await page.press('#projectName', 'Tab');
    await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r &&
      window.QMSProjectAuthorityG139.busy === false, revision);
  };
  for (const entry of cases) {
    await withProjectPage(async ({ page }) => {
      await createProject(page);
      await rename(page, 'Kept ring', 1);
      const saved = path.join(files, `kept-saved-${Date.now()}.qmsproject`);
      const savedState = `Saved · ${path.basename(saved)}`;
      await queueDialogs({ path: saved });
      await page.click('#save');
      await waitForStatus(page, TEXT.savedPrefix + saved);
      if (entry.after) await entry.after(page, saved);
      await page.reload();
      await waitForStatus(page, entry.shown.text);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const line = await statusLine(page);
      let now = await authority(page);
      assert.deepEqual({ tone: line.tone, dirty: now.dirty, state: now.state },
        { tone: entry.shown.tone, dirty: entry.shown.dirty, state: entry.shown.dirty ? 'Unsaved changes' : savedState }, entry.name);
      for (const [button, expected] of entry.steps) {
        const revision = now.status.revision;
        await page.click(button);
        await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r + 1 &&
          window.QMSProjectAuthorityG139.busy === false, revision);
        now = await authority(page);
        assert.deepEqual({ dirty: now.dirty, state: now.state },
          { dirty: expected.dirty, state: expected.dirty ? 'Unsaved changes' : savedState }, `${entry.name}: ${button}`);
      }
    });
  }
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

// A project file names the release that wrote it. One written by a newer release than this program
// opens as any other, with a line saying so beside the opening's own (the host's reply names that
// release); what this release does not know of it (a member of the root, of the options, of a stone)
// is in the file it is saved to.
test('a project written by a newer release opens with a line saying so, and a save keeps what it does not know', async () => {
  await withProjectPage(async ({ page }) => {
    const newer = (version) => `This project was saved by a newer version of Corvenstead (${version}); what this ` +
      'version does not know is kept when you save, but may not show or work here.';
    const project = (appVersion) => ({ ...(appVersion === undefined ? {} : { appVersion }),
      format: 'CorvensteadDivurarozoRurade', name: 'Written elsewhere', version: 1,
      layers: [{ color: '#aa3300', hidden: false }], palette: [], source: null,
      options: { width: 50, height: 50, size: 'SS5', gap: 0.3, mode: 'fill', density: 100, diameter: 1.8,
        holeExtra: 0.2, spaceX: 0, spaceY: 0, glitterDepth: 3 },
      stones: [{ x: 10, y: 10, color: 0, facets: 'brilliant' }],
      laterMember: { kept: [1, 2] } });
    const cases = [
      { appVersion: '1.0.17', newer: false },
      { appVersion: '1.0.9', newer: false },
      { appVersion: '1.0.17-rc.1', newer: false },
      { appVersion: '1.0.17+build.9', newer: false },
      { appVersion: undefined, newer: false },
      { appVersion: 'future', newer: false },
      { appVersion: '01.0.18', newer: false },
      { appVersion: '1.0.18', newer: true },
      { appVersion: '1.0.100', newer: true },
      { appVersion: '1.1.0', newer: true },
      { appVersion: '2.0.0-beta.1', newer: true },
      { appVersion: '1.0.18-rc.1+nightly', newer: true },
    ];
    // Opens a project naming `appVersion` and waits for the opening's line.
    const openWrittenBy = async (appVersion) => {
      const file = path.join(files, 'written-by-another-release.qmsproject');
      writeFileSync(file, JSON.stringify(project(appVersion)));
      await page.evaluate(() => { window.dirty = false; window.status('', 'info'); });
      await queueDialogs({ path: file });
      await page.click('#open');
      await waitForStatus(page, TEXT.opened);
    };
    for (const { appVersion, newer: isNewer } of cases) {
      const name = `written by ${appVersion ?? 'no named release'}`;
      await openWrittenBy(appVersion);
      const expected = isNewer ? { text: `${TEXT.opened} ${newer(appVersion)}`, tone: 'warning', elements: 0 }
        : { text: TEXT.opened, tone: 'success', elements: 0 };
      assert.deepEqual(await statusLine(page), expected, name);
      assert.equal((await authority(page)).dirty, false, name);
    }

    const saved = path.join(files, 'saved-by-this-release.qmsproject');
    await queueDialogs({ path: saved });
    await page.click('#save');
    await waitForStatus(page, TEXT.savedPrefix + saved);
    const written = JSON.parse(readFileSync(saved, 'utf8'));
    assert.deepEqual([written.appVersion, written.laterMember, written.options.glitterDepth, written.stones[0].facets],
      ['1.0.18-rc.1+nightly', { kept: [1, 2] }, 3, 'brilliant']);

    // The host's open reply carries the verdict: the page names the release the reply names and
    // orders no release texts of its own, whatever the file says.
    const forged = [
      { appVersion: '1.0.18', member: undefined, line: { text: TEXT.opened, tone: 'success', elements: 0 } },
      { appVersion: '1.0.9', member: '3.0.0', line: { text: `${TEXT.opened} ${newer('3.0.0')}`, tone: 'warning', elements: 0 } },
    ];
    for (const { appVersion, member, line } of forged) {
      const name = `written by ${appVersion}, the reply naming ${member ?? 'none'}`;
      await page.route('**/ipc/native_project_open_g139', async (route) => {
        const response = await route.fetch();
        const reply = await response.json();
        delete reply.newerRelease;
        if (member !== undefined) reply.newerRelease = member;
        await route.fulfill({ response, json: reply });
      });
      await openWrittenBy(appVersion);
      assert.deepEqual(await statusLine(page), line, name);
      await page.unroute('**/ipc/native_project_open_g139');
    }
  });
});

// The session's read names no release: the page started again has the one the open named from the
// page before it, and says it again beside the recovery's line, as it said it beside the opening's.
test('a project written by a newer release is said to be so again after the page restarted', async () => {
  await withProjectPage(async ({ page }) => {
    const file = path.join(files, 'written-by-a-newer-release.qmsproject');
    writeFileSync(file, JSON.stringify({ appVersion: '1.0.18', format: 'CorvensteadDivurarozoRurade', name: 'Newer',
      version: 1, layers: [{ color: '#aa3300', hidden: false }], palette: [], source: null,
      options: { width: 50, height: 50, size: 'SS5', gap: 0.3, mode: 'fill', density: 100, diameter: 1.8,
        holeExtra: 0.2, spaceX: 0, spaceY: 0 },
      stones: [{ x: 10, y: 10, color: 0 }] }));
    const newer = 'This project was saved by a newer version of Corvenstead (1.0.18); what this version does not ' +
      'know is kept when you save, but may not show or work here.';
    await queueDialogs({ path: file });
    await page.click('#open');
    await waitForStatus(page, TEXT.opened);
    const lines = [await statusLine(page)];
    await page.reload();
    await page.waitForFunction(() => document.getElementById('kv-status').textContent.startsWith('The open project was recovered'));
    lines.push(await statusLine(page));
    assert.deepEqual(lines, [{ text: `${TEXT.opened} ${newer}`, tone: 'warning', elements: 0 },
      { text: `The open project was recovered after the page restarted. ${newer}`, tone: 'warning', elements: 0 }]);
    assert.equal((await authority(page)).dirty, false);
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
