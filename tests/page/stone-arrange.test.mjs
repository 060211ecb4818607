// Duplicate and Align / distribute, entries of the Edit menu, on an open project (START.html against
// the browser test host): each is one host edit and one undo step; where the host finds no room the project is
// left as it was and the status line says why, and stones already in their places change nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { answerCommand, createProject, files, holdCommand, importImage, lineWhileHeld, queueDialogs, statusLine, usePageHost, waitForRevision,
  withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const OPENED = 'Native-owned project opened. Private supported actions only.';
const NO_CHANGE = 'No change was needed; the project is unchanged.';

usePageHost({ scratch: 'stone-arrange' });

// SS10 stones (2.8 mm, holes of 3 mm, a gap of 0.6 mm) on a 120 × 80 mm design.
async function openStones(page, stones) {
  const file = path.join(files, `arrange-${Date.now()}.qmsproject`);
  writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Arrange',
    layers: [{ color: '#aa3300', hidden: false }, { color: '#2255cc', hidden: false }], palette: [], source: null,
    version: 1, options: { width: 120, height: 80, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8,
      holeExtra: 0.2, spaceX: 0, spaceY: 0 }, stones }));
  await queueDialogs({ path: file });
  await page.click('#open');
  await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
}

const shown = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  return { stones: session.project.stones.map((s) => [s.x, s.y, s.color]), selection: session.selection,
    revision: session.status.revision };
});

// Selects `indices`, runs `act` and returns the status line once the session is idle again.
async function arrange(page, indices, act) {
  await page.evaluate((chosen) => window.KVEditorStage.select(chosen), indices);
  await page.evaluate(() => window.status('', 'info'));
  await act();
  await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
    window.QMSProjectAuthorityG139.busy === false);
  return statusLine(page);
}

const entry = (action) => `.kv-menu-items [data-kv-action="${action}"]`;

// Chooses an entry of the Edit menu, as a person does.
async function choose(page, action) {
  await page.click('.kv-menubar summary:text-is("Edit")');
  await page.click(entry(action));
}

test('Duplicate copies the selection beside it and selects the copies, as one undo step', async () => {
  await withProjectPage(async ({ page }) => {
    await openStones(page, [{ x: 20, y: 20, color: 0 }, { x: 30, y: 20, color: 1 }]);
    assert.equal(await page.isDisabled(entry('duplicate')), true);
    const before = await shown(page);
    const said = await arrange(page, [0, 1], () => choose(page, 'duplicate'));
    assert.deepEqual([said.text, said.tone], ['Duplicated 2 stones.', 'success']);
    const after = await shown(page);
    assert.equal(after.stones.length, 4);
    assert.deepEqual(after.stones.slice(0, 2), before.stones);
    assert.deepEqual(after.stones.slice(2).map((s) => s[2]), [0, 1]);
    assert.deepEqual(after.selection, [2, 3]);
    await page.click('#undo');
    await page.locator('#kv-status').filter({ hasText: 'Undid: duplicate 2 stones' }).waitFor();
    assert.deepEqual((await shown(page)).stones, before.stones);
  });
});

test('Duplicate with no room anywhere near says so and changes nothing', async () => {
  await withProjectPage(async ({ page }) => {
    // A 3.6 mm pitch leaves no free place for a copy of the middle stone of a packed block.
    const packed = [];
    for (let row = 0; row < 21; row += 1) for (let column = 0; column < 32; column += 1) {
      packed.push({ x: 3 + column * 3.6, y: 3 + row * 3.6, color: 0 });
    }
    await openStones(page, packed);
    const before = await shown(page);
    const said = await arrange(page, packed.map((_, i) => i), () => choose(page, 'duplicate'));
    assert.deepEqual([said.text, said.tone],
      ['No nearby space for a duplicate. Enlarge the design area or move some stones.', 'error']);
    assert.deepEqual((await shown(page)).stones, before.stones);
    assert.equal((await shown(page)).revision, before.revision);
  });
});

test('Align / distribute lines up or spreads the selection, or says why it cannot', async () => {
  const stones = [{ x: 20, y: 20, color: 0 }, { x: 30, y: 26, color: 0 }, { x: 50, y: 32, color: 1 },
    { x: 20, y: 60, color: 0 }, { x: 22, y: 70, color: 1 }, { x: 30, y: 70.5, color: 0 }];
  const cases = [
    // mode, selection, status, tone, the selected stones' centres afterwards (null: unchanged)
    ['left', [0, 1, 2], 'Aligned 3 stones.', 'success', [[20, 20], [20, 26], [20, 32]]],
    ['top', [0, 1, 2], 'Aligned 3 stones.', 'success', [[20, 20], [30, 20], [50, 20]]],
    ['horizontal', [0, 1, 2], 'Aligned 3 stones.', 'success', [[20, 26], [30, 26], [50, 26]]],
    ['vertical', [0, 1, 2], 'Aligned 3 stones.', 'success', [[35, 20], [35, 26], [35, 32]]],
    ['distributeX', [0, 1, 2], 'Distributed 3 stones.', 'success', [[20, 20], [35, 26], [50, 32]]],
    ['distributeY', [0, 1, 3], 'Distributed 3 stones.', 'success', [[20, 20], [30, 40], [20, 60]]],
    // Already evenly spaced, and already lined up.
    ['distributeY', [0, 2, 1], NO_CHANGE, 'info', null],
    // Stone 5 would land on stone 4.
    ['left', [3, 5], 'This alignment would overlap holes. Select stones with more space between them.', 'error', null],
    ['left', [0, 3], NO_CHANGE, 'info', null],
  ];
  for (const [mode, selected, text, tone, centres] of cases) {
    await withProjectPage(async ({ page }) => {
      await openStones(page, stones);
      const before = await shown(page);
      const said = await arrange(page, selected, () => choose(page, `align-${mode}`));
      assert.deepEqual([said.text, said.tone], [text, tone], `${mode} of ${selected}`);
      const after = await shown(page);
      const expected = before.stones.map((stone) => [...stone]);
      if (centres !== null) selected.forEach((index, k) => { expected[index] = [...centres[k], before.stones[index][2]]; });
      assert.deepEqual(after.stones, expected, `${mode} of ${selected}`);
      assert.deepEqual(after.selection, selected, 'the same stones stay selected');
      if (centres !== null) {
        await page.click('#undo');
        // The step is named as its report names it.
        const step = mode.startsWith('distribute') ? 'distribute' : 'align';
        await page.locator('#kv-status').filter({ hasText: `Undid: ${step} ${selected.length} stones` }).waitFor();
        assert.deepEqual((await shown(page)).stones, before.stones);
      }
    });
  }
});

// Whether an unchanged alignment or duplicate was a refusal is the host's word, not a guess of the
// page's own: its answer says when it found no place for the stones. Here the answers are rewritten
// so that the page's own reckoning would say the opposite.
test('an alignment or duplicate the host answers unchanged is a refusal only when the host says it found no place', async () => {
  const stones = [{ x: 20, y: 20, color: 0 }, { x: 30, y: 26, color: 0 }, { x: 20, y: 60, color: 0 }];
  const cases = [
    // menu entry, selection, how the answer is rewritten, status, tone
    ['align-left', [0, 2], 'flag the unchanged answer', 'This alignment would overlap holes. Select stones with more space between them.', 'error'],
    ['align-top', [0, 1, 2], 'ask for nothing that moves', NO_CHANGE, 'info'],
    ['duplicate', [0, 1], 'flag the unchanged answer',
      'No nearby space for a duplicate. Enlarge the design area or move some stones.', 'error'],
    // A copy that leaves the project as it was is no refusal unless the host says so.
    ['duplicate', [0, 1], 'ask for nothing that moves', NO_CHANGE, 'info'],
  ];
  for (const [action, selected, rewrite, text, tone] of cases) {
    await withProjectPage(async ({ page }) => {
      await openStones(page, stones);
      const before = await shown(page);
      await page.route('**/ipc/native_project_edit_g139', async (route) => {
        const body = JSON.parse(route.request().postData());
        if (rewrite === 'flag the unchanged answer') {
          // Asked of the host as nothing that changes the project, answered as a refusal.
          body.edit = { action: 'rename', name: 'Arrange' };
          const response = await route.fetch({ postData: JSON.stringify(body) });
          const reply = await response.json();
          return route.fulfill({ response, body: JSON.stringify({ ...reply, noPlacement: true }) });
        }
        body.edit = { action: 'rename', name: 'Arrange' };
        return route.continue({ postData: JSON.stringify(body) });
      });
      const said = await arrange(page, selected, () => choose(page, action));
      assert.deepEqual([said.text, said.tone], [text, tone], `${action} of ${selected}, ${rewrite}`);
      const after = await shown(page);
      assert.deepEqual(after.stones, before.stones);
      assert.equal(after.revision, before.revision);
      assert.deepEqual(after.selection, selected, 'the same stones stay selected');
    });
  }
});

test('the Edit menu offers Duplicate for one stone and Align / distribute for two', async () => {
  await withProjectPage(async ({ page }) => {
    await openStones(page, [{ x: 20, y: 20, color: 0 }, { x: 30, y: 26, color: 0 }]);
    const modes = ['left', 'top', 'horizontal', 'vertical', 'distributeX', 'distributeY'];
    const offered = () => page.evaluate((names) => names.map((name) => {
      const item = document.querySelector(`.kv-menu-items [data-kv-action="${name}"]`);
      return [name, item.textContent, item.disabled, item.title];
    }), ['duplicate', ...modes.map((mode) => `align-${mode}`)]);
    await page.evaluate(() => window.KVEditorStage.select([0]));
    await page.evaluate(() => window.KVEditorGuide.refresh());
    const labels = ['Duplicate', 'Left edges', 'Top edges', 'Horizontal centers',
      'Vertical centers', 'Distribute horizontally', 'Distribute vertically'];
    // The six alignments stand under their group's name, after Duplicate.
    assert.deepEqual(await page.evaluate(() => {
      const group = document.querySelector('.kv-menu-items .kv-menu-group');
      return [group.textContent, group.previousElementSibling.dataset.kvAction, group.nextElementSibling.dataset.kvAction];
    }), ['Align / distribute…', 'duplicate', 'align-left']);
    assert.deepEqual(await offered(), labels.map((label, i) => [i === 0 ? 'duplicate' : `align-${modes[i - 1]}`, label,
      i > 0, i > 0 ? 'Select at least two stones to align or distribute.' : '']));
    await page.evaluate(() => window.KVEditorStage.select([0, 1]));
    await page.evaluate(() => window.KVEditorGuide.refresh());
    assert.ok((await offered()).every(([, , disabled]) => disabled === false));
    await waitForRevision(page, 0);
  });
});

// The clean-ups look at every stone of the layout: on a large one the host works for seconds, and
// from the moment one is sent the line says so, until the host's answer (what was removed, or that
// nothing was) takes its place.
test('a clean-up of the Edit menu says it is under way until the host answers', async () => {
  await withProjectPage(async ({ page }) => {
    // A pair 1 mm apart, a stone 3.5 mm on, and one far from every other.
    await openStones(page, [{ x: 20, y: 20, color: 0 }, { x: 21, y: 20, color: 0 }, { x: 24.5, y: 20, color: 0 },
      { x: 60, y: 60, color: 1 }]);
    const cases = [
      { action: 'removeOverlap', working: 'Removing overlapping stones…', answer: { text: 'Removed 1 stone.', tone: 'success' },
        stones: 3 },
      { action: 'removeIsolated', working: 'Removing isolated stones…', answer: { text: 'Removed 1 stone.', tone: 'success' },
        stones: 2 },
      { action: 'removeIsolated', working: 'Removing isolated stones…', answer: { text: 'No isolated stones found.', tone: 'info' },
        stones: 2 },
    ];
    for (const { action, working, answer, stones } of cases) {
      await page.evaluate(() => window.status('', 'info'));
      const edit = await holdCommand(page, 'native_project_edit_g139');
      await choose(page, action);
      await edit.arrived;
      // Let the answer go even when the line is wrong, or the page would wait for it past the test.
      const waiting = await statusLine(page).finally(edit.release);
      assert.deepEqual(waiting, { text: working, tone: 'info', elements: 0 }, `${action} → ${answer.text}`);
      await page.locator('#kv-status').filter({ hasText: answer.text }).waitFor();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      await edit.stop();
      assert.deepEqual([await statusLine(page), (await shown(page)).stones.length], [{ ...answer, elements: 0 }, stones]);
    }
    await waitForRevision(page, 2);
  });
});

// Every edit of the selected stones and of the colours, and every Undo and Redo, sends the host the
// change and takes back the whole layout: on a large one that is seconds, and from the moment the
// edit is sent the line says what is under way, until the host's answer (its report, or its
// refusal) takes its place.
test('the edits of the selection and of the colours, Undo and Redo say they are under way until the host answers', async () => {
  await withProjectPage(async ({ page }) => {
    // The third stone keeps where it was generated, for Restore original positions after the alignment.
    await openStones(page, [{ x: 20, y: 20, color: 0 }, { x: 30, y: 20, color: 1 },
      { x: 40, y: 30, color: 0, homeX: 40, homeY: 30 }, { x: 60, y: 60, color: 1 }]);
    const refused = 'Native document owner or revision mismatch';
    const menu = (action) => () => choose(page, action);
    const button = (id) => () => page.click(id);
    const cases = [
      { chosen: [0], press: menu('duplicate'), working: 'Duplicating the selected stones…',
        answer: { text: 'Duplicated 1 stone.', tone: 'success' } },
      { chosen: [0, 2], press: menu('align-top'), working: 'Aligning the selected stones…',
        answer: { text: 'Aligned 2 stones.', tone: 'success' } },
      { chosen: [0, 1, 2], press: menu('align-distributeX'), working: 'Distributing the selected stones…', refusal: refused,
        answer: { text: refused, tone: 'error' } },
      { chosen: [1], press: button('#kv-stage-recolor'), working: 'Recoloring the selected stones…',
        answer: { text: 'Recolored 1 stone.', tone: 'success' } },
      { chosen: [0], press: button('#kv-stage-protect'), working: 'Protecting the selected stones from repair…',
        answer: { text: 'Selected stones protected from Smart Repair.', tone: 'success' } },
      { chosen: [0], press: button('#kv-stage-protect'), working: 'Removing the selected stones\' repair protection…',
        answer: { text: 'Repair protection removed. Manual edits still stay fixed.', tone: 'success' } },
      { chosen: [2], press: menu('restorePositions'), working: 'Restoring the selected stones\' positions…',
        answer: { text: 'Restored 1 stone to its original position.', tone: 'success' } },
      { chosen: [3], press: menu('delete'), working: 'Deleting the selected stones…',
        answer: { text: 'Deleted 1 stone.', tone: 'success' } },
      { chosen: [], press: button('#kv-stage-remove-unused'), working: 'Removing unused colours…',
        answer: { text: 'Removed 1 unused colour. Undo brings it back.', tone: 'success' } },
      { chosen: [], press: button('#kv-stage-layer-visibility'), working: 'Hiding colour 1…',
        answer: { text: 'Colour 1 hidden.', tone: 'success' } },
      { chosen: [], press: button('#kv-stage-layer-visibility'), working: 'Showing colour 1…',
        answer: { text: 'Colour 1 shown.', tone: 'success' } },
      { chosen: [], press: button('#undo'), working: 'Undoing…', answer: { text: 'Undid: show colour', tone: 'info' } },
      { chosen: [], press: button('#redo'), working: 'Redoing…', answer: { text: 'Redid: show colour', tone: 'info' } },
    ];
    for (const { chosen, press, working, refusal = null, answer } of cases) {
      await page.evaluate((indices) => window.KVEditorStage.select(indices), chosen);
      await page.evaluate(() => window.status('', 'info'));
      const line = await lineWhileHeld(page, 'native_project_edit_g139', press, { refusal, answer: answer.text });
      assert.deepEqual(line, { waiting: { text: working, tone: 'info', elements: 0 }, answered: { ...answer, elements: 0 } },
        working);
    }
  });
});

// The stage's eraser and Add tool, the artwork panel's settings, fitting and clearing, a new name and
// the cutting machine the project takes are each one host edit, and the host sends the whole layout
// back: seconds on a large project. From the moment the edit is sent the line says what is under way,
// until the host's answer (its report, or nothing) or its refusal takes its place; an eraser box that
// takes many stones is one edit and one line.
test('the stage\'s, the artwork panel\'s, the name\'s and the cutting machine\'s edits say they are under way', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const created = await createProject(page);
    // 400 × 300 with a 50-pixel transparent border around blue: fitting crops the border away.
    const art = writeImage(files, 'under-way.png',
      png(400, 300, (x, y) => (x >= 50 && x < 350 && y >= 50 && y < 250 ? [30, 60, 200, 255] : [0, 0, 0, 0])));
    await importImage(page, art, created.status.revision + 1);
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    const stage = page.locator('#kv-stage-canvas');
    const screen = (x, y) => page.evaluate(([px, py]) => window.KVEditorStage.toScreen(px, py), [x, y]);
    const tool = (name) => page.click(`.kv-stage-tools button[data-tool="${name}"]`);
    const clickAt = async (name, x, y) => {
      await tool(name);
      await stage.click({ position: await screen(x, y) });
    };
    // A box of the eraser from one design point to another, in steps as a hand drags it.
    const eraseBox = async (from, to) => {
      await tool('erase');
      const box = await stage.boundingBox();
      const [a, b] = [await screen(from.x, from.y), await screen(to.x, to.y)];
      await page.mouse.move(box.x + a.x, box.y + a.y);
      await page.mouse.down();
      for (let step = 1; step <= 8; step += 1) {
        await page.mouse.move(box.x + a.x + (b.x - a.x) * step / 8, box.y + a.y + (b.y - a.y) * step / 8);
      }
      await page.mouse.up();
    };
    const rename = async (name) => {
      await page.fill('#projectName', name);
      await page.press('#projectName', 'Enter');
    };
    // A machine chosen in the dialog, taken by `button`: "Use these measurements", or a check, which
    // takes the form first.
    const cutter = async (preset, button = '#cutterUse') => {
      await page.evaluate(() => { if (!document.getElementById('kv-cutter')?.open) window.QMSCutterCT01.open(); });
      await page.selectOption('#cutterPreset', preset);
      await page.click(button);
    };
    const refused = 'Native document owner or revision mismatch';
    const machineRefused = 'Invalid cutting machine snapshot; project unchanged.';
    const stones = [[40, 40], [80, 40], [120, 40], [160, 40], [200, 40]];
    const cases = [
      { press: async () => { await page.fill('#artwork-gap', '0.8'); await page.press('#artwork-gap', 'Tab'); },
        working: 'Applying the artwork setting…', answer: { text: '', tone: 'info' } },
      { press: () => page.click('#artworkFit'), working: 'Fitting the artwork to the design area…',
        answer: { text: 'Artwork fitted to the design area. Undo restores the previous framing.', tone: 'success' } },
      ...stones.map(([x, y]) => ({ press: () => clickAt('add', x, y), working: 'Adding a stone…',
        answer: { text: 'Stone added.', tone: 'success' } })),
      { press: async () => { await page.click('#artworkPrepare'); await page.click('#kv-confirm-ok'); },
        working: 'Clearing the layout…', refusal: refused, answer: { text: refused, tone: 'error' } },
      { press: () => clickAt('erase', 40, 40), working: 'Deleting 1 stone…', answer: { text: 'Deleted 1 stone.', tone: 'success' } },
      // Three stones under one box: one edit, one line, however far the pointer travelled.
      { press: () => eraseBox({ x: 70, y: 30 }, { x: 170, y: 50 }), working: 'Deleting 3 stones…',
        answer: { text: 'Deleted 3 stones.', tone: 'success' } },
      { press: () => rename('Under way'), working: 'Renaming the project…', answer: { text: '', tone: 'info' } },
      { press: () => rename('Refused'), working: 'Renaming the project…', refusal: 'Unsupported native project name',
        answer: { text: 'Unsupported native project name', tone: 'error' } },
      { press: () => cutter('cricut-maker-12'), working: 'Choosing the cutting machine…', answer: { text: '', tone: 'info' },
        dialog: 'Project machine snapshot saved in this design. Artwork and hole sizes are unchanged.' },
      { press: () => cutter('cricut-maker-24', '#cutterCheck'), working: 'Choosing the cutting machine…',
        answer: { text: '', tone: 'info' }, dialog: /^Geometry fits Cricut Maker — 12 × 24 mat/ },
      { press: () => cutter('brother-sdx900-12', '#cutterSplit'), working: 'Choosing the cutting machine…', refusal: machineRefused,
        answer: { text: machineRefused, tone: 'error' }, dialog: machineRefused },
    ];
    for (const { press, working, refusal = null, answer, dialog = null } of cases) {
      await page.evaluate(() => window.status('Earlier report.', 'info'));
      const before = sent.length;
      const line = await lineWhileHeld(page, 'native_project_edit_g139', press, { refusal, answer: answer.text });
      assert.deepEqual(line, { waiting: { text: working, tone: 'info', elements: 0 }, answered: { ...answer, elements: 0 } },
        working);
      assert.equal(sent.slice(before).filter((call) => call.name === 'native_project_edit_g139').length, 1, working);
      // The dialog says what followed the step: its own report, a check's result, or the refusal.
      if (dialog !== null) await page.locator('#cutterStatus').filter({ hasText: dialog }).waitFor();
    }
    assert.equal((await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length)), 1);
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.config.profile.name), 'Cricut Maker — 12 × 24 mat');

    // A check the dialog refuses changes nothing of the project: the dialog says why, and the page's
    // line keeps what it said.
    await page.selectOption('#cutterPreset', 'cricut-maker-24');
    await page.evaluate(() => window.status('Earlier report.', 'info'));
    const before = sent.length;
    await answerCommand(page, 'native_cutter_plan', { failure: 'Cutter planning stopped' });
    await page.click('#cutterCheck');
    await page.locator('#cutterStatus').filter({ hasText: 'Cutter planning stopped' }).waitFor();
    assert.deepEqual(await statusLine(page), { text: 'Earlier report.', tone: 'info', elements: 0 });
    assert.deepEqual(sent.slice(before).map((call) => call.name), ['native_cutter_plan']);
  });
});

// A step pressed while an edit is on its way (a second Undo, an Undo right after Delete) waits its
// turn behind it: once the first is answered and reported, the line says the second is under way
// until its own answer.
test('an Undo or Redo queued behind another edit says it is under way until its own answer', async () => {
  await withProjectPage(async ({ page }) => {
    await openStones(page, [{ x: 20, y: 20, color: 0 }, { x: 30, y: 20, color: 1 }]);
    for (const answer of ['Colour 1 hidden.', 'Colour 1 shown.']) {
      await page.click('#kv-stage-layer-visibility');
      await page.locator('#kv-status').filter({ hasText: answer }).waitFor();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    }
    const cases = [
      { chosen: [], first: 'undo', then: 'undo', working: 'Undoing…', answer: 'Undid: hide colour' },
      { chosen: [], first: 'redo', then: 'redo', working: 'Redoing…', answer: 'Redid: show colour' },
      { chosen: [0], first: 'deleteSelection', then: 'undo', working: 'Undoing…', answer: 'Undid: delete 1 stone' },
    ];
    for (const { chosen, first, then, working, answer } of cases) {
      await page.evaluate((indices) => window.KVEditorStage.select(indices), chosen);
      let seen = 0;
      const held = await holdCommand(page, 'native_project_edit_g139',
        { only: ({ edit }) => edit.action === then && (seen += 1) === (first === then ? 2 : 1) });
      try {
        await page.evaluate(([one, two]) => {
          window.QMSProjectAuthorityG139[one]();
          window.QMSProjectAuthorityG139[two]();
        }, [first, then]);
        // The second is sent once the first is answered and reported.
        await held.arrived;
        const waiting = await statusLine(page).finally(held.release);
        await page.locator('#kv-status').filter({ hasText: answer }).waitFor();
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
        assert.deepEqual(waiting, { text: working, tone: 'info', elements: 0 }, `${first} then ${then}`);
      } finally {
        await held.stop();
      }
    }
  });
});

// An Undo pressed while the stage's eraser or Add tool is on its way waits behind it: the tool's report
// and the stone Add chooses are done in its own turn, and so is a refusal, which is not said again
// once the Undo has started, so the line then says the Undo is under way until its answer.
test('an Undo queued behind the eraser or the Add tool says it is under way until its own answer', async () => {
  await withProjectPage(async ({ page }) => {
    await openStones(page, [{ x: 20, y: 20, color: 0 }, { x: 30, y: 20, color: 1 }]);
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    const stage = page.locator('#kv-stage-canvas');
    const cases = [
      { tool: 'erase', at: [20, 20], answer: 'Undid: delete 1 stone' },
      { tool: 'add', at: [60, 50], answer: 'Undid: add 1 stone' },
      // A stone added first, for the Undo behind the refused stroke to take back.
      { added: [60, 50], tool: 'erase', at: [20, 20], refusal: 'Native document owner or revision mismatch',
        answer: 'Undid: add 1 stone' },
    ];
    for (const { added = null, tool, at, refusal = null, answer } of cases) {
      if (added !== null) {
        await page.click('.kv-stage-tools button[data-tool="add"]');
        await stage.click({ position: await page.evaluate(([x, y]) => window.KVEditorStage.toScreen(x, y), added) });
        await page.locator('#kv-status').filter({ hasText: 'Stone added.' }).waitFor();
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      }
      await page.click(`.kv-stage-tools button[data-tool="${tool}"]`);
      const edit = await holdCommand(page, 'native_project_edit_g139', { refusal });
      let undo = null;
      try {
        await stage.click({ position: await page.evaluate(([x, y]) => window.KVEditorStage.toScreen(x, y), at) });
        await edit.arrived;
        await page.evaluate(() => { window.QMSProjectAuthorityG139.undo(); });
        undo = await holdCommand(page, 'native_project_edit_g139');
        edit.release();
        await undo.arrived;
        const waiting = await statusLine(page).finally(undo.release);
        await page.locator('#kv-status').filter({ hasText: answer }).waitFor();
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
        assert.deepEqual(waiting, { text: 'Undoing…', tone: 'info', elements: 0 }, tool);
      } finally {
        edit.release();
        if (undo !== null) {
          undo.release();
          await undo.stop();
        }
        await edit.stop();
      }
    }
  });
});

// Undo pressed twice over the last step (the second while the first is on its way) takes that step
// back once: the second finds nothing of the user's left to undo, as Redo does, sends nothing, and
// the report of what was undone stands instead of a refusal.
test('a second Undo or Redo pressed over the last step leaves the first one\'s report', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openStones(page, [{ x: 20, y: 20, color: 0 }, { x: 30, y: 20, color: 1 }]);
    await page.click('#kv-stage-layer-visibility');
    await page.locator('#kv-status').filter({ hasText: 'Colour 1 hidden.' }).waitFor();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.click('#kv-stage');
    for (const [keys, answer] of [['Control+z', 'Undid: hide colour'], ['Control+Shift+z', 'Redid: hide colour']]) {
      const steps = () => sent.filter(({ name }) => name === 'native_project_edit_g139').length;
      const before = steps();
      const held = await holdCommand(page, 'native_project_edit_g139');
      try {
        await page.keyboard.press(keys);
        await held.arrived;
        await page.keyboard.press(keys);
        held.release();
        // Both presses wait in one queue: idle once the second is through.
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      } finally {
        await held.stop();
      }
      assert.deepEqual([await statusLine(page), steps() - before], [{ text: answer, tone: 'info', elements: 0 }, 1], keys);
    }
  });
});
