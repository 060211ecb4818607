// Two windows of START.html on one project session against the browser test host: Undo, Redo, Save,
// an export and a delete in a window the other stepped past, the steps' names in either window, and
// a window brought to the front showing the step made elsewhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { files, queueDialogs, statusLine, usePageHost } from './page-harness.mjs';
import { shown, withProjectPage, press, pageEdit, refreshed, openFixture, hostEdit } from './project-refresh-page.mjs';

usePageHost({ scratch: 'project-refresh-windows' });

// Two windows on one session: the second takes the first's project as a page started again takes
// it back. `first` and `second`: the edits each window makes in turn, on a line of three stones.
const twoWindowLine = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }];
async function inTwoWindows(name, first, second, body) {
  await withProjectPage(async ({ context, page }) => {
    await openFixture(page, 'two-windows.qmsproject', twoWindowLine);
    for (const edit of first) await pageEdit(page, edit);
    const { status: { session } } = await shown(page);
    const other = await context.newPage();
    try {
      await other.addInitScript((kept) => window.sessionStorage.setItem('corvenstead.projectSession', kept),
        JSON.stringify({ session }));
      await other.goto(page.url());
      await other.locator('#kv-status').filter({ hasText: 'The open project was recovered' }).waitFor();
      await other.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.equal((await shown(other)).status.session, session, name);
      for (const edit of second) await pageEdit(other, edit);
      await body({ page, other });
    } finally {
      await other.close();
    }
  });
}

// After the second window made a step and undid it, the project is as the first window shows it,
// but the host's history is not: the step a redo would bring back is the second window's, which
// the first never showed. The first window's Redo then shows the session and says so instead of
// bringing back a step other than the one it named; pressed again, it brings that one back, named
// as the window that made it named it. An Undo whose step is still the one the window showed goes
// through.
test('Undo and Redo in one window after the other window made a step and undid it take only the step shown', async () => {
  const all = twoWindowLine.map((s) => [s.x, s.y]);
  const deleteFirst = { action: 'delete', selected: [0] };
  const deleteSecond = { action: 'delete', selected: [1] };
  const cases = [
    {
      name: 'Redo of the step this window undid',
      first: [deleteFirst, { action: 'undo' }], second: [deleteSecond, { action: 'undo' }], button: '#redo',
      said: 'The project changed outside this window; its latest state is now shown. Redo again to bring back its newest undone step.',
      tone: 'warning', stones: all, revision: 4,
      again: ['Redid: delete 1 stone', [[20, 30], [60, 30]]],
    },
    {
      name: 'Undo of the step this window made',
      first: [deleteFirst], second: [deleteSecond, { action: 'undo' }], button: '#undo',
      said: 'Undid: delete 1 stone', tone: 'info', stones: all, revision: 4,
    },
  ];
  for (const { name, first, second, button, said, tone, stones, revision, again = null } of cases) {
    await inTwoWindows(name, first, second, async ({ page, other }) => {
      // The project is as this window shows it; only the history differs.
      assert.deepEqual((await shown(other)).stones, (await shown(page)).stones, name);
      const text = await press(page, button);
      const after = await shown(page);
      assert.deepEqual([text, (await statusLine(page)).tone, after.stones, after.status.revision],
        [said, tone, stones, revision], name);
      if (again !== null) {
        assert.deepEqual([await press(page, button), (await shown(page)).stones], again, `${name}, pressed again`);
      }
    });
  }
});

// Each window sends the name of a step it makes with it, and the host keeps it with the step: the
// other window, once it shows the session as it is, names that step as its maker did, and so does
// a window started again, which has lost the names it kept itself. A step the host holds no name
// for (an edit sent without one) is still the last change.
test('Undo and Redo name a step as the window that made it did, in another window and after a reload', async () => {
  const hide = { action: 'layer_visibility', layer: 0, hidden: true };
  const deleteSecond = { action: 'delete', selected: [1] };
  const cases = [
    {
      name: 'the other window\'s step, after a refresh',
      first: [hide], second: [deleteSecond], refresh: true,
      presses: [['#undo', 'Undid: delete 1 stone'], ['#undo', 'Undid: hide colour'], ['#redo', 'Redid: hide colour'],
        ['#redo', 'Redid: delete 1 stone']],
    },
    {
      name: 'the other window\'s undone step, after a refresh',
      first: [hide], second: [deleteSecond, { action: 'undo' }], refresh: true,
      presses: [['#redo', 'Redid: delete 1 stone'], ['#undo', 'Undid: delete 1 stone'], ['#undo', 'Undid: hide colour']],
    },
    {
      name: 'both windows\' steps, after this window is started again',
      first: [hide], second: [deleteSecond], reload: true,
      presses: [['#undo', 'Undid: delete 1 stone'], ['#undo', 'Undid: hide colour'], ['#redo', 'Redid: hide colour']],
    },
    {
      name: 'a step sent without a name',
      first: [hide], second: [], host: [deleteSecond], reload: true,
      presses: [['#undo', 'Undid: the last change'], ['#undo', 'Undid: hide colour']],
    },
  ];
  for (const { name, first, second, host = [], refresh = false, reload = false, presses } of cases) {
    await inTwoWindows(name, first, second, async ({ page }) => {
      const { status: { session } } = await shown(page);
      for (const edit of host) await hostEdit(page, session, (await shown(page)).status.revision, edit);
      if (refresh) await refreshed(page);
      if (reload) {
        await page.reload();
        await page.locator('#kv-status').filter({ hasText: 'The open project was recovered' }).waitFor();
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      }
      const said = [];
      for (const [button] of presses) said.push(await press(page, button));
      assert.deepEqual(said, presses.map(([, text]) => text), name);
    });
  }
});

// A save, an export or an edit of chosen stones pressed in a window that another window has stepped
// past: the host refuses each at the revision shown, and the window shows the project as it is now,
// counts it unsaved (the file it was opened from does not hold the other window's change) and says
// that nothing was saved, written or changed, instead of the host's refusal over the old project, still
// shown saved. Pressed again, each is made of the project as it is now shown.
test('Save, an export and a delete in a window the other window stepped past show the project as it is now', async () => {
  const moved = 'The project changed outside this window; its latest state is now shown. ';
  const target = (name) => path.join(files, name);
  // The dialog stays open after the export: its Close would take the failure's line away.
  const exportCsv = async (page) => {
    if (!(await page.locator('#kv-export').evaluate((dialog) => dialog.open))) await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await page.click('#exportCSV');
  };
  const cases = [
    {
      name: 'Save', file: 'moved.qmsproject', act: (page) => page.click('#save'),
      said: `${moved}Nothing was saved; save again to keep it.`,
      written: (text) => JSON.parse(text).stones.map((s) => [s.x, s.y]), holds: [[20, 30], [60, 30]],
    },
    {
      name: 'CSV export', file: 'moved.csv', act: exportCsv,
      said: `${moved}Nothing was written; export again to cut it as shown.`,
      written: (text) => text.split('\r\n').slice(1).map((row) => row.split(',')[4]), holds: ['2'],
    },
    {
      name: 'Delete', act: async (page) => {
        await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
        await page.click('#deleteSelected');
      },
      said: `${moved}Nothing was changed; make the change again on the project as shown.`,
    },
  ];
  for (const { name, file = null, act, said, written, holds } of cases) {
    await inTwoWindows(name, [], [{ action: 'delete', selected: [1] }], async ({ page, other }) => {
      const before = await shown(page);
      assert.deepEqual([before.stones.length, before.dirty, before.status.revision], [3, false, 0], name);
      if (file !== null) await queueDialogs({ path: target(file) }, { path: target(file) });
      await page.evaluate(() => window.status('', 'info'));
      await act(page);
      await page.locator('#kv-status').filter({ hasText: moved }).waitFor();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const after = await shown(page);
      assert.deepEqual([(await statusLine(page)).text, (await statusLine(page)).tone, after.stones, after.status.revision,
        after.dirty, after.state], [said, 'error', (await shown(other)).stones, 1, true, 'Unsaved changes'], name);
      if (file === null) return;
      assert.equal(existsSync(target(file)), false, `${name}: nothing written`);
      await act(page);
      await page.waitForFunction((f) => document.getElementById('kv-status').textContent.endsWith(f), file);
      assert.deepEqual(written(readFileSync(target(file), 'utf8')), holds, name);
    });
  }
});

// Undo pressed twice at once in a window the other window stepped past: the first press finds the
// session moved on, shows it and says so; the second was pressed on the project as it was shown
// before, and taking the other window's step now would undo what the user has not seen. It sends
// nothing, and the line saying what changed stands. Pressed again, Undo takes that step.
test('a double Undo in a window the other window stepped past takes back nothing it has not shown', async () => {
  await inTwoWindows('double Undo', [{ action: 'delete', selected: [0] }], [{ action: 'delete', selected: [0] }],
    async ({ page, other }) => {
      const undone = (revision) => page.evaluate((r) => window.CorvensteadHost.invoke('native_project_read_g139',
        { session: window.QMSProjectAuthorityG139.status.session, expectedRevision: r }), revision);
      await page.evaluate(() => {
        window.status('', 'info');
        window.QMSProjectAuthorityG139.undo().catch(() => undefined);
        window.QMSProjectAuthorityG139.undo().catch(() => undefined);
      });
      await page.locator('#kv-status').filter({ hasText: 'The project changed outside this window' }).waitFor();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const after = await shown(page);
      assert.deepEqual([(await statusLine(page)).text, after.status.revision, after.stones, (await undone(2)).undoDepth],
        ['The project changed outside this window; its latest state is now shown. Undo again to take back its newest step.',
          2, (await shown(other)).stones, 2]);
      assert.equal(await press(page, '#undo'), 'Undid: delete 1 stone');
      assert.deepEqual((await shown(page)).stones, [[40, 30], [60, 30]]);
    });
});

// Undo's and Redo's tooltips name the step each takes next, as its report names it once taken: the
// window's own steps by its names, the other window's by the name its maker gave it, and a step the
// host holds no name for as the last change.
test('the Undo and Redo tooltips name the step each would take, in either window', async () => {
  const tips = (page) => page.evaluate(() => ['undo', 'redo'].map((id) => document.getElementById(id).title));
  const tipsBecome = (page, expected) => page.waitForFunction((want) => JSON.stringify(['undo', 'redo']
    .map((id) => document.getElementById(id).title)) === JSON.stringify(want), expected).then(() => tips(page), () => tips(page));
  await inTwoWindows('tooltips', [{ action: 'layer_visibility', layer: 0, hidden: true }], [{ action: 'delete', selected: [1] }],
    async ({ page, other }) => {
      const steps = [
        [other, null, ['Undo delete 1 stone (Ctrl+Z)', 'Nothing to redo']],
        [page, '#refreshProject', ['Undo delete 1 stone (Ctrl+Z)', 'Nothing to redo']],
        [page, '#undo', ['Undo hide colour (Ctrl+Z)', 'Redo delete 1 stone (Ctrl+Shift+Z)']],
        [page, '#undo', ['Nothing to undo', 'Redo hide colour (Ctrl+Shift+Z)']],
        [other, '#refreshProject', ['Nothing to undo', 'Redo hide colour (Ctrl+Shift+Z)']],
        [other, '#redo', ['Undo hide colour (Ctrl+Z)', 'Redo delete 1 stone (Ctrl+Shift+Z)']],
      ];
      for (const [window, button, expected] of steps) {
        if (button !== null) await press(window, button);
        assert.deepEqual(await tipsBecome(window, expected), expected, `${window === page ? 'this' : 'the other'} window, ${button}`);
      }
      // A step made without a name (a host job's) is the last change.
      const { status: { session, revision } } = await shown(other);
      await hostEdit(other, session, revision, { action: 'delete', selected: [0] });
      await press(other, '#refreshProject');
      const unnamed = ['Undo the last change (Ctrl+Z)', 'Nothing to redo'];
      assert.deepEqual(await tipsBecome(other, unnamed), unnamed);
    });
});

// Two windows on one session: a step the second makes shows in the first once that comes to the
// front (a focus or the window shown again), with Undo able to take it back under the second's name.
// A window holding a preview, or a value typed in a field and not yet taken, keeps what it shows
// until its next action; a field merely holding the focus keeps nothing.
test('a window brought to the front shows the step another window made, unless it holds a preview or typing', async () => {
  const behind = 'The project changed outside this window; its latest state is now shown.';
  const line = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }];
  await withProjectPage(async ({ page: first, sent }) => {
    await withProjectPage(async ({ page: second }) => {
      const reads = () => sent.filter((call) => call.name === 'native_project_read_g139').length;
      const toFront = async (how) => {
        await first.evaluate((how) => {
          if (how === 'focus') window.dispatchEvent(new Event('focus'));
          else document.dispatchEvent(new Event('visibilitychange'));
        }, how);
        await first.waitForTimeout(300);
        await first.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      };
      // A step of the second window's, under the name that window gives it.
      const stepElsewhere = (session, expectedRevision, selected) => second.evaluate((args) => window.CorvensteadHost
        .invoke('native_project_edit_g139', args), { session, expectedRevision, jobId: 7, stepLabel: 'delete 1 stone',
        edit: { action: 'delete', selected } }).then((reply) => reply.revision);

      for (const how of ['focus', 'visibilitychange']) {
        await first.evaluate(() => { window.dirty = false; });
        await openFixture(first, `behind-${how}.qmsproject`, line);
        const { status: { session } } = await shown(first);
        await first.evaluate(() => window.status('', 'info'));
        // Nothing moved: coming to the front changes nothing and says nothing.
        await toFront(how);
        assert.deepEqual([(await shown(first)).dirty, (await statusLine(first)).text], [false, ''], how);

        assert.equal(await stepElsewhere(session, 0, [1]), 1);
        await toFront(how);
        const after = await shown(first);
        assert.deepEqual(after.status, { session, revision: 1 }, how);
        assert.deepEqual(after.stones, [[20, 30], [60, 30]], how);
        assert.deepEqual([after.undoEnabled, after.dirty, after.state], [true, true, 'Unsaved changes'], how);
        assert.deepEqual(await statusLine(first), { text: behind, tone: 'warning', elements: 0 }, how);
        assert.equal(await first.evaluate(() => document.getElementById('undo').title), 'Undo delete 1 stone (Ctrl+Z)', how);
        assert.equal(await press(first, '#undo'), 'Undid: delete 1 stone', how);
        assert.equal((await shown(first)).stones.length, 3, how);
      }

      // A held preview, or a value typed in a field and not yet taken, stays: nothing is read or
      // replaced, and the step shows once the window is quiet again.
      await first.evaluate(() => { window.dirty = false; });
      await openFixture(first, 'behind-held.qmsproject', line);
      const { status: { session } } = await shown(first);
      await first.click('#kv-stone-edit > summary');
      await first.selectOption('#stoneEditIntent', 'delete');
      await first.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
      await first.click('#stoneEditPreview');
      await first.locator('#kv-status').filter({ hasText: 'Native stone edit preview.' }).waitFor();
      assert.equal(await stepElsewhere(session, 0, [2]), 1);
      const readsBefore = reads();
      await toFront('focus');
      assert.equal(reads(), readsBefore);
      const held = await shown(first);
      assert.deepEqual([held.status.revision, held.stones.length], [0, 3]);
      assert.notEqual(await first.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview), null);
      await first.click('#stoneEditCancel');
      await first.waitForFunction(() => window.QMSProjectAuthorityG139.stoneEditPreview === null);

      // A field merely holding the focus, with nothing typed, holds nothing of the user's: the step shows.
      await first.focus('#projectName');
      const taken = await first.inputValue('#projectName');
      await toFront('focus');
      assert.equal((await shown(first)).status.revision, 1, 'focused, nothing typed');
      assert.equal(await stepElsewhere(session, 1, [0]), 2);

      await first.fill('#projectName', 'Typed and not yet taken');
      const readsTyping = reads();
      await toFront('focus');
      assert.equal(reads(), readsTyping);
      assert.equal((await shown(first)).status.revision, 1);
      assert.equal(await first.inputValue('#projectName'), 'Typed and not yet taken');

      // Typing taken back to the value the page took is nothing new either.
      await first.fill('#projectName', taken);
      await toFront('focus');
      assert.equal((await shown(first)).status.revision, 2, 'typed back to the taken value');
      assert.equal(await first.evaluate(() => document.activeElement.id), 'projectName');
    });
  });
});

// Another window only renamed the project (a rename there, the linked library entry renamed, or an
// undo of a rename made here): the window brought to the front takes the new name, Undo and Redo as
// the host has them, and keeps its stage, the stones chosen and the zoom and pan it shows, instead of
// showing the whole project again. A step that changes more shows it all, as before.
test('a window brought to the front after a rename elsewhere keeps its stage, selection and view', async () => {
  const line = [{ x: 20, y: 30, color: 0 }, { x: 40, y: 30, color: 0 }, { x: 60, y: 30, color: 0 }];
  await withProjectPage(async ({ page: first }) => {
    await withProjectPage(async ({ page: second }) => {
      const elsewhere = (args) => second.evaluate((a) => window.CorvensteadHost.invoke('native_project_edit_g139', a),
        { jobId: 7, ...args }).then((reply) => reply.revision);
      const cases = [
        { name: 'renamed elsewhere', kept: true, undo: 'Undo rename project (Ctrl+Z)', step: (session, revision) =>
          elsewhere({ session, expectedRevision: revision, stepLabel: 'rename project', edit: { action: 'rename', name: 'Crest gold' } }),
        named: 'Crest gold' },
        { name: 'a rename made here undone elsewhere', kept: true, undo: 'Nothing to undo', step: async (session) => {
          await first.evaluate(() => window.QMSProjectAuthorityG139.rename('Crest silver'));
          await first.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 1 && !window.QMSProjectAuthorityG139.busy);
          await first.evaluate(() => { window.__shownBody = window.QMSProjectAuthorityG139.project; });
          return elsewhere({ session, expectedRevision: 1, edit: { action: 'undo' } });
        }, named: 'untitled' },
        { name: 'a stone deleted as well', kept: false, step: async (session, revision) => {
          await elsewhere({ session, expectedRevision: revision, edit: { action: 'rename', name: 'Crest trimmed' } });
          return elsewhere({ session, expectedRevision: revision + 1, edit: { action: 'delete', selected: [2] } });
        }, named: 'Crest trimmed' },
      ];
      for (const { name, kept, undo, step, named } of cases) {
        await first.evaluate(() => { window.dirty = false; });
        await openFixture(first, 'renamed-elsewhere.qmsproject', line, (root) => { root.name = 'untitled'; });
        const { status: { session, revision } } = await shown(first);
        await first.evaluate(() => {
          const authority = window.QMSProjectAuthorityG139;
          authority.selection = [0, 2];
          window.KVEditorShell.runAction('zoomIn');
          window.__shownBody = authority.project;
        });
        const view = await first.evaluate(() => window.KVEditorStage.view);
        const stepped = await step(session, revision);
        await first.evaluate(() => window.dispatchEvent(new Event('focus')));
        await first.waitForFunction((r) => window.QMSProjectAuthorityG139.status.revision === r &&
          !window.QMSProjectAuthorityG139.busy, stepped);
        const after = await first.evaluate(() => {
          const authority = window.QMSProjectAuthorityG139;
          return { name: document.getElementById('projectName').value, documentName: JSON.parse(authority.documentText).name,
            selection: authority.selection, sameBody: authority.project === window.__shownBody, view: window.KVEditorStage.view,
            undo: document.getElementById('undo').title };
        });
        assert.deepEqual([after.name, after.documentName], [named, named], name);
        assert.equal((await statusLine(first)).text, 'The project changed outside this window; its latest state is now shown.', name);
        if (kept) {
          assert.deepEqual({ selection: after.selection, sameBody: after.sameBody, view: after.view, undo: after.undo },
            { selection: [0, 2], sameBody: true, view, undo }, name);
        } else {
          assert.deepEqual([after.selection, after.sameBody, (await shown(first)).stones.length], [[], false, 2], name);
        }
      }
    });
  });
});
