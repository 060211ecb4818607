// "Inspect project for repair" on START.html against the browser test host: a project with two
// overlapping holes opens in the repair inspection mode, and forged inspection replies are refused
// without changing what the page shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, holdCommand, host, openEditor, queueDialogs, recordCommands, statusLine, usePageHost } from './page-harness.mjs';

const TEXT = {
  notice: 'Overlapping holes: remove overlaps before saving or cutting. Cleanup and Undo/Redo are available; your original layout is retained.',
  revision: 'Repair inspection revision changed; refresh the native project.',
  invalid: 'Invalid native repair inspection response.',
  metadata: 'Native repair display changed project metadata.',
};

usePageHost({ scratch: 'project-repair' });

// A retained mixed project: two stones 1 mm apart whose 3 mm holes overlap, one far away.
const FIXTURE = {
  version: 1, format: 'Corvenstead70ADevelopment', integration: { color: { mode: 'legacy', cap: 8 } },
  mixed70a: { version: 1, catalog70s: 'nominal70s-v1', objects: { image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3 } } },
  base: {
    stones: [
      { x: 5, y: 5, color: 0, owner70a: 'image', id70a: 's70a-1' },
      { x: 6, y: 5, color: 0, owner70a: 'image', id70a: 's70a-2' },
      { x: 50, y: 40, color: 0, owner70a: 'image', id70a: 's70a-3' },
    ],
    options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0 },
    layers: [{ hidden: false, color: '#112233' }], version: 1, format: 'CorvensteadDivurarozoRurade',
  },
};

// The session at `revision` with nothing on its way.
const settledAt = (page, revision) => page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r &&
  window.QMSProjectAuthorityG139.busy === false, revision);
// The arguments of every close the page sent.
const closesSent = (sent) => sent.filter((call) => call.name === 'native_project_close_g139').map((call) => call.args);

const shown = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  const enabled = [...document.querySelectorAll('button, input, select')]
    .filter((control) => !control.disabled && control.offsetParent !== null && !control.closest('dialog'))
    .map((control) => control.id || control.dataset.tool || control.textContent);
  return {
    active: session.active,
    status: session.status,
    repair: session.repairInspection,
    dragging: session.dragging,
    shownStones: session.active ? session.project.stones.length : null,
    notice: document.getElementById('kv-repair-notice')?.textContent ?? '',
    enabled,
  };
});

async function withRepairPage(body, fixture = FIXTURE) {
  const editor = await openEditor();
  const sent = recordCommands(editor.page, 'native_project_');
  const file = path.join(files, 'overlaps.qmsproject');
  writeFileSync(file, JSON.stringify(fixture));
  try {
    await body({ ...editor, sent, file });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

async function inspect(page, file) {
  await queueDialogs({ path: file });
  await page.click('#inspectProject');
  await page.click('#kv-confirm-ok');
}

test('an overlapping project opens in the repair inspection mode and Escape leaves it, once no menu takes it', async () => {
  await withRepairPage(async ({ page, sent, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    const now = await shown(page);
    const { session } = now.status;
    const reads = sent.filter((call) => call.name === 'native_project_read_g139').map((call) => call.args);
    assert.deepEqual(reads, [{ session, expectedRevision: 0, repairInspection: true }]);
    assert.equal(now.notice, TEXT.notice);
    assert.deepEqual(now.repair, { pairs: [[5, 5, 6, 5]] });
    assert.equal(now.dragging, false);
    assert.equal(now.shownStones, 0, 'the stone-less shell is shown');
    assert.deepEqual(now.enabled.sort(), ['inspectProject', 'pan', 'refreshProject', 'repairClose', 'repairRemoveIsolated',
      'repairRemoveOverlap', 'select', 'Fit', '+', '\u2212'].sort());
    // The pair is in view, clear of the notice over the canvas.
    await page.waitForFunction(() => {
      const view = window.KVEditorStage;
      const box = view.canvas.getBoundingClientRect();
      const notice = document.getElementById('kv-repair').getBoundingClientRect();
      const at = view.toScreen(5.5, 5);
      return at.x > 0 && at.x < box.width && box.top + at.y > notice.bottom && at.y < box.height;
    });
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const outline = await page.evaluate(() => {
      const view = window.KVEditorStage;
      const at = view.toScreen(5, 5 - 1.5);  // the top of the first hole's outline
      const ratio = view.canvas.width / view.canvas.getBoundingClientRect().width;
      const data = view.canvas.getContext('2d').getImageData(Math.round(at.x * ratio) - 2, Math.round(at.y * ratio) - 2, 5, 5).data;
      for (let i = 0; i < data.length; i += 4) if (data[i] > 180 && data[i + 1] < 120 && data[i + 2] < 60) return true;
      return false;
    });
    assert.equal(outline, true, 'the first hole of the pair is outlined in the warning colour');
    if (process.env.CORV_PAGE_ARTIFACTS) await page.screenshot({ path: path.join(process.env.CORV_PAGE_ARTIFACTS, 'repair-inspection.png') });

    // An Escape that closes a menu only closes the menu.
    await page.click('details.kv-menu > summary');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelector('details.kv-menu[open]')), null);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.active), true);
    assert.deepEqual(sent.filter((call) => call.name === 'native_project_close_g139'), []);

    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.active);
    const after = await shown(page);
    assert.equal(after.notice, '');
    assert.ok(after.enabled.includes('new') && after.enabled.includes('open'));
    // Leaving gives back what the mode held, as far as a closed project allows.
    assert.ok(!after.enabled.includes('save') && !after.enabled.includes('refreshProject'));
    const closes = sent.filter((call) => call.name === 'native_project_close_g139').map((call) => call.args);
    assert.deepEqual(closes, [{ session, expectedRevision: 0 }]);
  });
});

// A stone resized to a size of its own is paired by that size's hole, as the host cuts it: the far
// stone grown to SS40 reaches a neighbour its owner's hole would keep clear of.
test('the repair inspection pairs a resized stone by its own size\'s hole', async () => {
  const fixture = structuredClone(FIXTURE);
  fixture.base.stones[2].size70a = 'SS40';
  fixture.base.stones.push({ x: 55, y: 40, color: 0, owner70a: 'image', id70a: 's70a-4' });
  await withRepairPage(async ({ page, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    assert.deepEqual((await shown(page)).repair, { pairs: [[5, 5, 6, 5], [50, 40, 55, 40]] });
  }, fixture);
});

// The record in the body and no size catalogue: holes come from the earlier table and the owner's
// allowance (4.2 mm for SS16 with 0.2), as the host cuts them, not from the 4.1 mm the owner stores
// nor the project's 3 mm, so two stones 4.15 mm apart are paired.
test('the repair inspection pairs holes from the body\'s record by the size table', async () => {
  const fixture = structuredClone(FIXTURE);
  delete fixture.mixed70a;
  fixture.base.mixed70a = { version: 1, objects: { image: { kind: 'image', size: 'SS16', holeExtra: 0.2, holeDiameter70s: 4.1 } } };
  fixture.base.stones[1].x = 9.15;
  await withRepairPage(async ({ page, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    assert.deepEqual((await shown(page)).repair, { pairs: [[5, 5, 9.15, 5]] });
  }, fixture);
});

// An edit sent straight to the host, as another window or a host job would change the session.
const hostEdit = (page, args) => page.evaluate((a) => window.CorvensteadHost.invoke('native_project_edit_g139', a), args);

test('a refresh in the mode reads with the inspection again, and the mode ends once nothing overlaps', async () => {
  await withRepairPage(async ({ page, sent, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    const { status: { session } } = await shown(page);

    // The far stone goes: the pair still overlaps.
    await hostEdit(page, { session, expectedRevision: 0, jobId: 1, edit: { action: 'delete', selected: [2] } });
    await page.click('#refreshProject');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 1);
    let now = await shown(page);
    assert.deepEqual(now.repair, { pairs: [[5, 5, 6, 5]] });
    assert.equal(now.notice, TEXT.notice);
    assert.ok(now.enabled.includes('undo'));

    // Undo in the mode: its reply is read with the inspection again, and the mode stays.
    await page.click('#undo');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 2);
    now = await shown(page);
    assert.deepEqual(now.repair, { pairs: [[5, 5, 6, 5]] });
    assert.equal(now.notice, TEXT.notice);

    // One of the pair goes: the layout passes and the project shows as an ordinary one.
    await hostEdit(page, { session, expectedRevision: 2, jobId: 2, edit: { action: 'delete', selected: [1] } });
    await page.click('#refreshProject');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 3);
    now = await shown(page);
    assert.equal(now.repair, null);
    assert.equal(now.dragging, true);
    assert.equal(now.notice, '');
    assert.equal(now.shownStones, 2);
    assert.ok(now.enabled.includes('save') && now.enabled.includes('new'));

    const reads = sent.filter((call) => call.name === 'native_project_read_g139').map((call) => call.args);
    assert.deepEqual(reads, [
      { session, expectedRevision: 0, repairInspection: true },
      { session, expectedRevision: null },
      { session, expectedRevision: 1, repairInspection: true },
      { session, expectedRevision: 2, repairInspection: true },
      { session, expectedRevision: null },
      { session, expectedRevision: 3, repairInspection: true },
    ]);
  });
});

// Two presses handled in one turn of the page (a double press a script or a loaded machine hands
// over together) send one clean-up: the second finds the first on its way.
test('"Remove overlapping stones" sends the clean-up once, and the mode ends once nothing overlaps', async () => {
  await withRepairPage(async ({ page, sent, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    const { status: { session } } = await shown(page);
    await page.evaluate(() => {
      const button = document.getElementById('repairRemoveOverlap');
      button.click();
      button.click();
    });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 1);
    const now = await shown(page);
    assert.equal(now.repair, null);
    assert.equal(now.notice, '');
    assert.equal(now.shownStones, 2);
    assert.equal(now.dragging, true);
    await page.locator('#kv-status').filter({ hasText: 'Removed 1 stone.' }).waitFor();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.deepEqual(await statusLine(page), { text: 'Removed 1 stone.', tone: 'success', elements: 0 });
    const edits = sent.filter((call) => call.name === 'native_project_edit_g139').map((call) => call.args);
    assert.equal(edits.length, 1);
    assert.deepEqual({ ...edits[0], jobId: undefined },
      { session, expectedRevision: 0, jobId: undefined, edit: { action: 'cleanup', mode: 'remove_overlap' },
        stepLabel: 'remove overlapping stones' });
    const ids = JSON.parse(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText)).base.stones.map((s) => s.id70a);
    assert.deepEqual(ids, ['s70a-1', 's70a-3']);
  });
});

// The notice offers Undo and Redo: an undo that brings the overlapping holes back brings the mode
// back with its clean-ups, and a redo of the clean-up ends it again, so the project is never shown
// as an ordinary one while its holes overlap (its save would be refused).
test('an undo of the clean-up that ended the mode brings the mode back, and its redo ends it again', async () => {
  await withRepairPage(async ({ page, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    await page.click('#repairRemoveOverlap');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 1);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal((await shown(page)).repair, null);
    const steps = [
      ['#undo', 2, { overlapping: true, shownStones: 0, notice: TEXT.notice, dragging: false, cleanup: true }],
      ['#redo', 3, { overlapping: false, shownStones: 2, notice: '', dragging: true, cleanup: false }],
      ['#undo', 4, { overlapping: true, shownStones: 0, notice: TEXT.notice, dragging: false, cleanup: true }],
    ];
    for (const [button, revision, expected] of steps) {
      await page.click(button);
      await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status.revision === r &&
        window.QMSProjectAuthorityG139.busy === false, revision);
      const now = await shown(page);
      assert.deepEqual({ overlapping: now.repair !== null, shownStones: now.shownStones, notice: now.notice,
        dragging: now.dragging, cleanup: now.enabled.includes('repairRemoveOverlap') }, expected, `${button} to ${revision}`);
    }
    // The mode it came back to cleans up as before.
    await page.click('#repairRemoveOverlap');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 5);
    await page.locator('#kv-status').filter({ hasText: 'Removed 1 stone.' }).waitFor();
    assert.equal((await shown(page)).repair, null);

    // A page started again takes the session back as an ordinary project; an undo there still
    // brings the mode back while the holes overlap.
    await page.reload();
    await page.locator('#kv-status').filter({ hasText: 'The open project was recovered after the page restarted.' }).waitFor();
    assert.equal((await shown(page)).repair, null);
    await page.click('#undo');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 6 &&
      window.QMSProjectAuthorityG139.busy === false);
    const recovered = await shown(page);
    assert.deepEqual({ overlapping: recovered.repair !== null, notice: recovered.notice,
      cleanup: recovered.enabled.includes('repairRemoveOverlap') }, { overlapping: true, notice: TEXT.notice, cleanup: true });
  });
});

// A double click: the second press comes while the first clean-up is applied and is ignored, rather
// than sent for the layout as it was and refused by the host after the first had done the work.
test('a double click on "Remove overlapping stones" cleans up once and reports no failure', async () => {
  await withRepairPage(async ({ page, sent, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    await page.dblclick('#repairRemoveOverlap');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 1);
    await page.locator('#kv-status').filter({ hasText: 'Removed 1 stone.' }).waitFor();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.waitForTimeout(200);
    assert.equal(sent.filter((call) => call.name === 'native_project_edit_g139').length, 1);
    const line = await page.evaluate(() => ({ text: document.getElementById('kv-status').textContent,
      tone: document.getElementById('kv-status').dataset.tone }));
    assert.deepEqual(line, { text: 'Removed 1 stone.', tone: 'success' });
  });
});

// The clean-up over the command channel alone, as the page sends it: one stone fewer at the next
// revision, and the same revision when nothing more overlaps.
const UNIFORM_PAIR = {
  format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Pair', source: null, palette: [],
  layers: [{ color: '#112233', hidden: false }],
  options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, mode: 'fill' },
  stones: [{ x: 10, y: 10, color: 0 }, { x: 11, y: 10, color: 0 }, { x: 40, y: 40, color: 0 }],
};

async function call(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, reply: await response.json() };
}

test('a clean-up edit over the command channel removes the later stone of an overlapping pair, once', async () => {
  for (const [name, document, stonesOf] of [['uniform', UNIFORM_PAIR, (d) => d.stones], ['mixed', FIXTURE, (d) => d.base.stones]]) {
    const file = path.join(files, `${name}-pair.qmsproject`);
    writeFileSync(file, JSON.stringify(document));
    await queueDialogs({ path: file });
    const picked = await call('pick_file', { kind: 'project' });
    assert.equal(picked.status, 200, JSON.stringify(picked.reply));
    const opened = await call('native_project_open_g139', { grant: picked.reply.grant });
    assert.equal(opened.status, 200, JSON.stringify(opened.reply));
    const { session, revision } = opened.reply;
    const edit = { action: 'cleanup', mode: 'remove_overlap' };
    const first = await call('native_project_edit_g139', { session, expectedRevision: revision, jobId: 939000101, edit });
    assert.equal(first.status, 200, `${name}: ${JSON.stringify(first.reply)}`);
    assert.equal(first.reply.revision, revision + 1, name);
    assert.equal(stonesOf(JSON.parse(first.reply.documentText)).length, 2, name);
    const second = await call('native_project_edit_g139', { session, expectedRevision: revision + 1, jobId: 939000102, edit });
    assert.equal(second.status, 200, `${name}: ${JSON.stringify(second.reply)}`);
    assert.equal(second.reply.revision, revision + 1, name);
    await call('native_project_close_g139', { session, expectedRevision: revision + 1 });
  }
});

test('forged inspection replies are refused and the shown project stays', async () => {
  await withRepairPage(async ({ page, file }) => {
    const forge = (change) => page.route('**/ipc/native_project_read_g139', async (route) => {
      const reply = await (await route.fetch()).json();
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(change(reply)) });
    });
    const cases = [
      { text: TEXT.revision, change: (r) => ({ ...r, documentText: r.documentText.replace('"x":50', '"x":51') }) },
      { text: TEXT.invalid, change: (r) => ({ ...r, repairInspection175: { ...r.repairInspection175, count: 2 } }) },
      { text: TEXT.invalid, change: (r) => ({ ...r, repairInspection175: { ...r.repairInspection175, unsafe: false } }) },
      { text: TEXT.metadata, change: (r) => ({ ...r, repairInspection175: { ...r.repairInspection175,
        shellText: r.repairInspection175.shellText.replace('"width":100', '"width":101') } }) },
    ];
    for (const { text, change } of cases) {
      const before = await shown(page);
      await forge(change);
      await page.evaluate(() => window.status('', 'info'));
      await inspect(page, file);
      await page.locator('#kv-status').filter({ hasText: text }).waitFor();
      assert.deepEqual(await shown(page), before, text);
      await page.unroute('**/ipc/native_project_read_g139');
    }
  });
});

const prompt = (page) => page.evaluate(() => {
  const dialog = document.getElementById('kv-unsaved-work');
  const error = document.getElementById('kv-unsaved-error');
  return dialog === null ? null : { open: dialog.open, title: document.getElementById('kv-unsaved-title').textContent,
    error: error.hidden ? null : error.textContent,
    buttons: [...dialog.querySelectorAll('button')].filter((button) => !button.hidden).map((button) => button.textContent) };
});

// Leaving closes the inspected session: its clean-ups and the steps undone after them would go with
// it unasked, so leaving asks as closing the window does, and refuses while a clean-up is on its way.
test('leaving an inspection with unsaved clean-ups or redo steps asks first, and waits for a running clean-up', async () => {
  await withRepairPage(async ({ page, sent, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    const { status: { session } } = await shown(page);

    // Escape while the clean-up is on its way: refused as busy, and the clean-up lands in the open
    // session, which then passes and shows as an ordinary project.
    const held = await holdCommand(page, 'native_project_edit_g139');
    await page.click('#repairRemoveOverlap');
    await held.arrived;
    await page.keyboard.press('Escape');
    const refused = await page.locator('#kv-status')
      .filter({ hasText: 'Finish or cancel the current operation first. Your project is retained.' })
      .waitFor({ timeout: 10000 }).then(() => true, () => false);
    held.release();  // before any check: the project's close at the end waits behind the held edit
    assert.equal(refused, true);
    await settledAt(page, 1);
    await held.stop();
    assert.equal((await shown(page)).repair, null);
    // Undone, the clean-up is a redo step, and the overlapping holes bring the mode back.
    await page.click('#undo');
    await settledAt(page, 2);
    assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), { undo: 0, redo: 1 });
    assert.notEqual((await shown(page)).repair, null);

    const asked = { open: true, title: 'Close inspection?', error: null, buttons: ['Cancel', 'Discard changes', 'Save project'] };
    // The button and Escape ask; Cancel, Escape in the question and a refused save keep the inspection.
    await page.click('#repairClose');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
    assert.deepEqual(await prompt(page), asked);
    await page.click('#kv-unsaved-save');
    await page.waitForFunction(() => !document.getElementById('kv-unsaved-error').hidden);
    assert.deepEqual(await prompt(page), { ...asked, error: 'Not available while the project is open for repair inspection.' });
    await page.click('#kv-unsaved-cancel');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'hidden' });
    await page.keyboard.press('Escape');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
    assert.deepEqual(await prompt(page), asked);
    await page.keyboard.press('Escape');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'hidden' });
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.active), true);
    assert.deepEqual(closesSent(sent), []);

    // Discard closes the session.
    await page.click('#repairClose');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
    await page.click('#kv-unsaved-discard');
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.active);
    assert.deepEqual(closesSent(sent), [{ session, expectedRevision: 2 }]);
    assert.equal(await page.evaluate(() => window.dirty), false);
  });
});

// The inspection holds every control but looking, the clean-ups, undo, redo, refresh and leaving:
// the Smart Repair entries, which follow the design and the selection on their own, stay off
// through a selection made in it, and say why.
test('the Smart Repair entries stay off through an inspection, a selection in it included', async () => {
  await withRepairPage(async ({ page, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
    await page.waitForTimeout(400);  // past the entries' own re-reading of the design
    const entries = await page.evaluate(() => ['smartRepair', 'protectRepair'].map((id) => {
      window.KVEditorGuide.refresh();
      const button = document.getElementById(id);
      return [id, button.disabled, button.title];
    }));
    const refused = 'Not available while the project is open for repair inspection.';
    assert.deepEqual(entries, [['smartRepair', true, refused], ['protectRepair', true, refused]]);
  });
});

// A page started again (a reload, or the host starting the page anew) while the inspection is in its
// mode comes back into it with the session and its steps: nothing done there is dropped unasked, and
// the overlapping holes are still shown only in the mode.
test('a page started again in the mode comes back into it with its steps, and leaving still asks', async () => {
  await withRepairPage(async ({ page, sent, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    const { status: { session }, enabled: atFirst } = await shown(page);
    // The clean-up undone: the mode is back, holding the clean-up as a redo step.
    await page.click('#repairRemoveOverlap');
    await settledAt(page, 1);
    await page.click('#undo');
    await settledAt(page, 2);
    assert.notEqual((await shown(page)).repair, null);

    for (const restart of [1, 2]) {
      await page.reload();
      await page.locator('#kv-status').filter({ hasText: 'The open project was recovered after the page restarted.' }).waitFor();
      await settledAt(page, 2);
      const now = await shown(page);
      assert.deepEqual({ status: now.status, repair: now.repair, notice: now.notice, dragging: now.dragging,
        shownStones: now.shownStones, enabled: now.enabled.sort() },
      { status: { session, revision: 2 }, repair: { pairs: [[5, 5, 6, 5]] }, notice: TEXT.notice, dragging: false,
        shownStones: 0, enabled: [...atFirst, 'redo'].sort() }, `restart ${restart}`);
      assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), { undo: 0, redo: 1 });
      const reads = sent.filter((call) => call.name === 'native_project_read_g139').map((call) => call.args);
      assert.deepEqual(reads.slice(-2), [{ session, expectedRevision: null }, { session, expectedRevision: 2, repairInspection: true }]);
    }
    assert.deepEqual(closesSent(sent), []);

    // Leaving asks, and Cancel keeps the inspection; its redo still ends the mode.
    await page.click('#repairClose');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
    assert.equal((await prompt(page)).title, 'Close inspection?');
    await page.click('#kv-unsaved-cancel');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'hidden' });
    assert.deepEqual(closesSent(sent), []);
    await page.click('#redo');
    await settledAt(page, 3);
    await page.locator('#kv-status').filter({ hasText: 'Redid ' }).waitFor();
    const after = await shown(page);
    assert.deepEqual([after.repair, after.shownStones, after.dragging], [null, 2, true]);
  });
});

// An edit the earlier page sent may still be committing when the page starts again: the kept
// session is read, and the host's history moves on before the inspection read of that revision
// comes. The session is read again at its new revision instead of being closed with the work in it.
test('a page started again while its last edit still commits takes the session back at the new revision', async () => {
  await withRepairPage(async ({ page, sent, file }) => {
    await inspect(page, file);
    await page.locator('#kv-status').filter({ hasText: TEXT.notice }).waitFor();
    const { status: { session } } = await shown(page);
    await page.click('#repairRemoveOverlap');
    await settledAt(page, 1);
    await page.click('#undo');
    await settledAt(page, 2);

    // The inspection read of the kept revision waits until the host has made the next one.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let arrive;
    const arrived = new Promise((resolve) => { arrive = resolve; });
    await page.route('**/ipc/native_project_read_g139', async (route) => {
      if (JSON.parse(route.request().postData() || '{}').repairInspection === true) {
        arrive();
        await held;
      }
      await route.continue();
    });
    const reloaded = page.reload();
    await arrived;
    const redone = await page.evaluate((s) => window.CorvensteadHost.invoke('native_project_edit_g139',
      { session: s, expectedRevision: 2, jobId: 1, edit: { action: 'redo' } }), session);
    assert.equal(redone.revision, 3);
    release();
    await reloaded;
    await page.locator('#kv-status').filter({ hasText: 'The open project was recovered after the page restarted.' }).waitFor();
    await settledAt(page, 3);
    await page.unroute('**/ipc/native_project_read_g139');
    // The redo made the layout pass: the project comes back outside the mode, with every stone.
    const now = await shown(page);
    assert.deepEqual([now.status, now.repair, now.shownStones], [{ session, revision: 3 }, null, 2]);
    assert.equal(await page.evaluate(() => window.dirty), true);
    assert.deepEqual(closesSent(sent), []);
  });
});
