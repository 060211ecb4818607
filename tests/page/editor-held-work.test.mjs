// The editor as a person uses it while work is held or on its way, against the browser test host:
// Save and Open wait for a change still on its way, and a held layout, Repair Stones or native repair
// preview is ended only by Apply, Discard or Escape, refuses the stone tools in words, and is asked
// about when the window closes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { createProject, files, queueDialogs, sessionMirror, statusLine, usePageHost, waitForRevision,
  waitForStatus, withProjectPage } from './page-harness.mjs';
import { TEXT, projectWithStones } from './editor-usability-page.mjs';

usePageHost({ scratch: 'held-work' });

// A name still with the host when Save or Open is pressed: past a moment the line says what the
// command waits for, so it never waits unseen. A name the host refuses, or whose request never
// reaches it, leaves the command undone with the failure on the line; a name the host takes lets the
// command go on.
test('Save and Open say they wait for a change still on its way, and stay undone when it fails', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const waiting = 'Waiting for the last change to finish…';
    const saved = path.join(files, 'saved-after-waiting.qmsproject');
    const refused = 'x'.repeat(161);
    const shortcut = (keys) => () => page.keyboard.press(keys);
    const button = () => page.click('#save');
    const cases = [
      { what: 'Ctrl+S, refused', press: shortcut('Control+s'), name: refused, line: 'Unsupported native project name' },
      { what: 'the Save button, refused', press: button, name: refused, line: 'Unsupported native project name' },
      { what: 'Ctrl+O, request lost', press: shortcut('Control+o'), name: 'Lost on its way', lost: true },
      { what: 'the Save button, request lost', press: button, name: 'Lost on its way', lost: true },
      { what: 'the Save button, made', press: button, name: 'Saved after waiting', line: `Native project saved: ${saved}`,
        then: 'native_project_save_g139' },
    ];
    for (const c of cases) {
      if (c.then) await queueDialogs({ path: saved });
      const asked = sent.length;
      const rename = '**/ipc/native_project_edit_g139';
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let arrive;
      const arrived = new Promise((resolve) => { arrive = resolve; });
      await page.route(rename, async (route) => {
        arrive();
        await held;
        return c.lost ? route.abort() : route.continue();
      });
      try {
        await page.fill('#projectName', c.name);
        await c.press();
        await arrived;
        await page.locator('#kv-status').filter({ hasText: waiting }).waitFor({ timeout: 10000 });
      } finally {
        release();
      }
      if (c.lost) await page.waitForFunction(() => document.getElementById('kv-status').dataset.tone === 'error');
      else await waitForStatus(page, c.line);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && !window.busy70a);
      await page.waitForTimeout(300);
      await page.unroute(rename);
      const line = await statusLine(page);
      if (!c.then) assert.equal(line.tone, 'error', c.what);
      assert.notEqual(line.text, waiting, c.what);
      assert.deepEqual(sent.slice(asked).map((call) => call.name === 'native_project_edit_g139' ? call.args.edit.action : call.name),
        c.then ? ['rename', c.then] : ['rename'], c.what);
    }
    assert.equal(JSON.parse(readFileSync(saved, 'utf8')).name, 'Saved after waiting');
  });
});

// A change cancelled on its way (a lettering move whose preview ended while Save waited) leaves
// the save unmade, as a refusal does, and the line says why nothing was saved instead of nothing:
// also when it is the commit of the field Ctrl+S was pressed in. Ctrl+O and Ctrl+N pressed in such a
// field leave the work as it is and say so in their own words.
test('Save, Open and New stopped by a change cancelled on its way say that nothing was done', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const notSaved = 'The last change was cancelled; the project was not saved. Save again to save it as it is now.';
    const inField = (key) => async () => {
      await page.fill('#projectName', `Cancelled before ${key}`);
      await page.keyboard.press(key);
    };
    const cases = [
      { what: 'the Save button', press: () => page.click('#save'), line: notSaved, command: 'native_project_save_g139' },
      { what: 'Ctrl+S', press: async () => { await page.locator('#kv-stage-canvas').focus(); await page.keyboard.press('Control+s'); },
        line: notSaved, command: 'native_project_save_g139' },
      { what: 'Ctrl+S in a field whose commit is cancelled', inField: true, press: inField('Control+s'), line: notSaved,
        command: 'native_project_save_g139' },
      { what: 'Ctrl+O in a field whose commit is cancelled', inField: true, press: inField('Control+o'),
        line: 'The last change was cancelled; nothing was opened. Open again to open a project in place of the work as it is now.',
        command: 'pick_file' },
      { what: 'Ctrl+N in a field whose commit is cancelled', inField: true, press: inField('Control+n'),
        line: 'The last change was cancelled; no new project was started. Choose New again to start one in place of the work '
          + 'as it is now.',
        command: 'native_project_create_g142' },
    ];
    for (const c of cases) {
      const asked = sent.length;
      await page.evaluate((inField) => {
        const shell = window.KVEditorShell;
        window.cancelChange = null;
        const change = () => {
          shell.trackEdit(new Promise((_, reject) => { window.cancelChange = () => reject(shell.abortError()); }))
            .catch(() => undefined);
        };
        if (inField) document.getElementById('projectName').addEventListener('change', change, { once: true });
        else change();
      }, c.inField === true);
      await c.press();
      await page.locator('#kv-status').filter({ hasText: 'Waiting for the last change to finish…' }).waitFor({ timeout: 10000 });
      await page.evaluate(() => window.cancelChange());
      await waitForStatus(page, c.line);
      assert.equal((await statusLine(page)).tone, 'error', c.what);
      await page.waitForTimeout(200);
      assert.deepEqual(sent.slice(asked).filter((call) => call.name === c.command), [], c.what);
    }
  });
});

// Tries every stone tool while a preview is held: each must refuse in words, send no edit and leave
// the held job (read by `heldJob` in the page) and the project's revision as they were. A press on
// a stone still selects it as a click does, and draws no box.
async function stoneToolsRefusedWhileHeld(page, sent, heldJob, revision) {
  const held = await page.evaluate(heldJob);
  assert.ok(Number.isSafeInteger(held), 'a preview is held');
  const box = await page.locator('#kv-stage-canvas').boundingBox();
  const stoneAt = (index) => page.evaluate((i) => {
    const { stones } = window.QMSProjectAuthorityG139.project;
    const stone = stones.at(i);
    const at = window.KVEditorStage.toScreen(stone.x, stone.y);
    return { index: (i + stones.length) % stones.length, x: at.x, y: at.y };
  }, index);
  const first = await stoneAt(0);
  const last = await stoneAt(-1);
  const tool = (name) => page.click(`.kv-stage-tools [data-tool="${name}"]`);
  const cases = [
    ['add a stone', async () => {
      await tool('add');
      const empty = await page.evaluate(() => window.KVEditorStage.toScreen(2, 2));
      await page.mouse.click(box.x + empty.x, box.y + empty.y);
    }],
    ['erase a stone', async () => {
      await tool('erase');
      await page.mouse.click(box.x + first.x, box.y + first.y);
    }],
    ['toolbar Delete', async () => {
      await tool('select');
      await page.evaluate(() => window.KVEditorStage.select([0]));
      await page.click('#deleteSelected');
    }],
    ['Delete key', async () => {
      await page.evaluate(() => window.KVEditorStage.select([0]));
      await page.focus('#kv-stage-canvas');
      await page.keyboard.press('Delete');
    }],
    ['drag from a stone', async () => {
      await page.evaluate(() => window.KVEditorStage.clearSelection());
      await page.mouse.move(box.x + first.x, box.y + first.y);
      await page.mouse.down();
      await page.mouse.move(box.x + last.x, box.y + last.y, { steps: 5 });
      await page.mouse.up();
    }],
  ];
  const seen = [];
  for (const [name, act] of cases) {
    await page.evaluate(() => window.status('Ready', 'info'));
    sent.length = 0;
    await act();
    await page.waitForFunction(() => document.getElementById('kv-status').textContent !== 'Ready');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const state = await page.evaluate(() => ({
      revision: window.QMSProjectAuthorityG139.status.revision,
      selection: window.KVEditorStage.selection,
    }));
    state.job = (await page.evaluate(heldJob)) ?? null;
    seen.push({
      name, status: await statusLine(page), job: state.job, revision: state.revision,
      edits: sent.filter((call) => call.name === 'native_project_edit_g139').length,
      // The pressed stone is selected as a click selects it; no box took in the stones it crossed.
      ...(name === 'drag from a stone' ? { selection: state.selection } : {}),
    });
  }
  const refused = { tone: 'error', text: 'Finish the current operation first.', elements: 0 };
  assert.deepEqual(seen, cases.map(([name]) => ({
    name, status: refused, job: held, revision, edits: 0,
    ...(name === 'drag from a stone' ? { selection: [first.index] } : {}),
  })));

  // Hiding or showing a colour changes what the held preview is about to replace: Hide colour is
  // off, and the session refuses its edit as it refuses the other stone edits.
  assert.deepEqual(await page.evaluate(async () => {
    const session = window.QMSProjectAuthorityG139;
    const refusal = await Promise.resolve().then(() => session.edit({ action: 'layer_visibility', layer: 0, hidden: true }))
      .then(() => null, (failure) => failure.message);
    return { off: document.getElementById('kv-stage-layer-visibility').disabled, refusal, revision: session.status.revision };
  }), { off: true, refusal: refused.text, revision });

  // A click on a stone still selects it.
  await page.mouse.click(box.x + last.x, box.y + last.y);
  assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [last.index]);

  // The refused press is a drag by the millimetres the stones would have moved, whatever the zoom:
  // 3 px at 1 px/mm is 3 mm, and 5 px at 250 px/mm is 0.02 mm, a hand's wander on a click.
  const wanders = [
    ['3 px at 1 px/mm', 1, 3, refused],
    ['5 px at 250 px/mm', 250, 5, { tone: 'info', text: '1 stone selected', elements: 0 }],
  ];
  for (const [name, zoom, wander, expected] of wanders) {
    await page.evaluate(() => window.KVEditorStage.clearSelection());
    const at = await page.evaluate(([z, i]) => {
      const stage = window.KVEditorStage;
      const stone = window.QMSProjectAuthorityG139.project.stones[i];
      stage.setView(z, stage.view.width / 2 - stone.x * z, stage.view.height / 2 - stone.y * z);
      return stage.toScreen(stone.x, stone.y);
    }, [zoom, first.index]);
    await page.evaluate(() => window.status('Ready', 'info'));
    await page.mouse.move(box.x + at.x, box.y + at.y);
    await page.mouse.down();
    await page.mouse.move(box.x + at.x + wander, box.y + at.y, { steps: 2 });
    await page.mouse.up();
    await page.waitForFunction(() => document.getElementById('kv-status').textContent !== 'Ready');
    const selection = await page.evaluate(() => window.KVEditorStage.selection);
    assert.deepEqual({ status: await statusLine(page), selection }, { status: expected, selection: [first.index] }, name);
  }
  await page.evaluate(() => window.KVEditorStage.fit());
}

test('a held layout preview is ended only by Apply or Discard: the stone tools refuse in words, a press on a stone draws no box', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithStones(page);
    await page.click('#generationPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null, null, { timeout: 120000 });
    await stoneToolsRefusedWhileHeld(page, sent, () => window.QMSProjectAuthorityG139.generationPreview?.job, 2);
    // Apply takes the held layout as always.
    await page.click('#generationApply');
    await waitForStatus(page, TEXT.applied);
    await waitForRevision(page, 3);
  });
});

test('a held Repair Stones preview is ended only by Apply or Discard: the stone tools refuse in words, an undo that lets it go says why', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { project } = await projectWithStones(page);
    const previewDelete = async () => {
      await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
      await page.click('#stoneEditPreview');
      await waitForStatus(page, TEXT.stoneEditReady);
    };
    await page.click('#kv-stone-edit > summary');
    await page.selectOption('#stoneEditIntent', 'delete');
    await previewDelete();
    await stoneToolsRefusedWhileHeld(page, sent, () => window.QMSProjectAuthorityG139.stoneEditPreview?.job, 2);
    // Apply takes the held edit, of the two stones chosen before the preview, as always.
    await page.click('#stoneEditApply');
    await waitForStatus(page, TEXT.stoneEditApplied);
    const { project: edited } = await waitForRevision(page, 3);
    assert.equal(edited.stones.length, project.stones.length - 2);
    assert.equal(await page.textContent('#stone-edit-note'), '');

    // Undo may still change the project under a held preview: the preview goes, in words.
    await previewDelete();
    await page.click('#undo');
    const { project: undone } = await waitForRevision(page, 4);
    assert.equal(undone.stones.length, project.stones.length);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.stoneEditPreview === null);
    assert.deepEqual(await page.evaluate(() => {
      const note = document.getElementById('stone-edit-note');
      return { text: note.textContent, tone: note.dataset.tone, apply: document.getElementById('stoneEditApply').disabled };
    }), { text: 'The project changed since this preview. Preview it again.', tone: 'warning', apply: true });
  });
});

// The library panel renames the open project without a line of its own: the line of a Repair Stones
// preview it lets go says why, instead of still saying what an Apply that is off would commit.
test('a held Repair Stones preview let go by a rename from the library panel leaves no line of its own', async () => {
  await withProjectPage(async ({ page }) => {
    await projectWithStones(page);
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
    await page.click('#kv-stone-edit > summary');
    await page.selectOption('#stoneEditIntent', 'delete');
    await page.click('#stoneEditPreview');
    await waitForStatus(page, TEXT.stoneEditReady);
    await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed in the library', { line: false }));
    await waitForRevision(page, 3);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.stoneEditPreview === null);
    assert.deepEqual(await statusLine(page),
      { text: 'The project changed since this preview. Preview it again.', tone: 'warning', elements: 0 });
  });
});

// Escape does what the Discard button of a held Repair Stones edit or native repair preview does, as
// it does for a held layout or mixed preview: once the selection has had its Escape, and never for
// one typed into a field.
// The held previews of a selection that the project session tracks besides a layout preview.
const heldSelectionPreviews = (page) => [
  { name: 'Repair Stones edit', command: 'native_project_stones_g154', details: '#kv-stone-edit', held: 'stoneEditPreview',
    cancelled: 'Native stone edit preview cancelled. The project is unchanged.',
    async preview() {
      await page.selectOption('#stoneEditIntent', 'delete');
      await page.click('#stoneEditPreview');
      await waitForStatus(page, TEXT.stoneEditReady);
    } },
  { name: 'native repair', command: 'native_project_repair_g153', details: '#kv-owned-repair', held: 'repairPreview',
    cancelled: 'Native repair cancelled or superseded',
    async preview() {
      await page.click('#g153Preview');
      await waitForStatus(page, 'Native repair preview: ');
    } },
];

async function previewSelection(page, { details, preview }) {
  if (!(await page.evaluate((id) => document.querySelector(id).open, details))) await page.click(`${details} > summary`);
  await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
  await preview();
}

test('Escape discards a held Repair Stones edit and a held native repair preview after the selection has had its Escape', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithStones(page);
    for (const heldCase of heldSelectionPreviews(page)) {
      const { name, command, held, cancelled } = heldCase;
      await previewSelection(page, heldCase);
      const holding = () => page.evaluate((key) => window.QMSProjectAuthorityG139[key] !== null, held);
      const cancels = () => sent.filter((call) => call.name === command && call.args.request.operation === 'cancel').length;
      const before = cancels();
      assert.equal(await holding(), true, name);
      await page.focus('#kv-stage-canvas');
      await page.keyboard.press('Escape');
      assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [], name);
      await page.waitForTimeout(200);
      assert.equal(await holding(), true, `${name}: the selection took the first Escape`);
      await page.focus('#projectName');
      await page.keyboard.press('Escape');
      await page.waitForTimeout(200);
      assert.equal(await holding(), true, `${name}: an Escape typed into the name field`);
      // An Escape in a dialog, typed into its field or not, closes the dialog and nothing behind it.
      for (const target of ['#cutterName', '#kv-cutter button']) {
        await page.evaluate(() => window.QMSCutterCT01.open());
        await page.focus(target);
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.getElementById('kv-cutter').open);
        await page.waitForTimeout(200);
        assert.equal(await holding(), true, `${name}: an Escape in the cutting-machine dialog at ${target}`);
      }
      await page.focus('#kv-stage-canvas');
      await page.keyboard.press('Escape');
      await waitForStatus(page, cancelled);
      assert.equal(await holding(), false, name);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.equal(cancels(), before + 1, name);
      assert.equal((await sessionMirror(page)).status.revision, 2, name);
    }
  });
});

// A preview held on the stage is work the saved file does not hold: closing the window asks about
// it, whichever kind it is, as it asks over a layout preview. A repair proposal the host may not
// apply (the untouched layout leaves the repair nothing to do) holds nothing: the window closes.
test('closing the window asks while a Repair Stones edit or a native repair preview is held', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithStones(page);
    const confirmations = () => sent.filter((call) => call.name === 'confirm_main_window_close_rr15').length;
    const repair = heldSelectionPreviews(page).find((heldCase) => heldCase.held === 'repairPreview');
    await previewSelection(page, repair);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.repairPreview?.canApply), false);
    await page.evaluate(() => { window.dirty = false; });
    const closed = confirmations();
    await page.evaluate(() => window.KVUnsavedWork.requestClose());
    assert.equal(await page.isVisible('#kv-unsaved-work'), false, 'nothing to apply: no question');
    assert.equal(confirmations(), closed + 1, 'nothing to apply: the window closes');
    await page.click('#g153Cancel');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.repairPreview === null &&
      window.QMSProjectAuthorityG139.busy === false);

    // The host's proposals made ones it may apply.
    await page.route('**/ipc/native_project_repair_g153', async (route) => {
      if (JSON.parse(route.request().postData()).request.operation !== 'run') return route.continue();
      const response = await route.fetch();
      return route.fulfill({ response, json: { ...(await response.json()), canApply: true } });
    });
    for (const heldCase of heldSelectionPreviews(page)) {
      await previewSelection(page, heldCase);
      // Nothing unsaved but the preview.
      await page.evaluate(() => { window.dirty = false; });
      const before = confirmations();
      await page.evaluate(() => { window.__closing = window.KVUnsavedWork.requestClose(); });
      await page.locator('#kv-unsaved-work').waitFor({ state: 'visible', timeout: 10000 });
      assert.equal(await page.isVisible('#kv-unsaved-save'), true, heldCase.name);
      await page.click('#kv-unsaved-cancel');
      await page.evaluate(() => window.__closing);
      assert.equal(confirmations(), before, heldCase.name);
      assert.notEqual(await page.evaluate((key) => window.QMSProjectAuthorityG139[key], heldCase.held), null, heldCase.name);
    }
  });
});
