// Dragging stones on START.html against the browser test host: a press on a stone begins a host move
// gesture, pointer moves ask for previews (one in flight, the latest position kept), the release
// drops the stones as one undoable change, and every other ending cancels the gesture.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, holdCommand, openEditor, queueDialogs, recordCommands, statusLine, usePageHost, waitForStartup } from './page-harness.mjs';
import { writeMixedImageProject } from './stone-stage.mjs';

const OPENED = 'Native-owned project opened. Private supported actions only.';
const MOVED = 'Native-owned stones moved. Undo restores the prior positions.';
const VIEW_CHANGED = 'View changed; native drag cancelled.';
const DRAG_CANCELLED = 'Drag cancelled; the stones stay where they were.';

const OPTIONS = {
  bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0, cropL: 0, cropR: 0,
  cropT: 0, density: 100, detail: 65, diameter: 4, edge: 35, font: 'Arial', fontSize: 150, gap: 1,
  height: 160, holeExtra: 2, ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill',
  offsetX: 0, offsetY: 0, rotation: 0, scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE',
  threshold: 220, white: 245, width: 200,
};

// Five stones in a row at x = 20, 50, 80, 110, 140 mm, y = 80 mm.
const STONES = Array.from({ length: 5 }, (_, i) => ({ x: 20 + 30 * i, y: 80, color: 0, tag: i }));

usePageHost({ scratch: 'move-gesture' });
let fileCounter = 0;

// A project file of `stones` on the fixture's frame, for the Open dialog to give.
function writeProject(stones) {
  fileCounter += 1;
  const file = path.join(files, `move-${fileCounter}.qmsproject`);
  writeFileSync(file, JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', layers: [{ color: '#ff0000', hidden: false }],
    name: 'Move fixture', options: OPTIONS, palette: [], source: null, stones, version: 1,
  }));
  return file;
}

async function withProject(body, stones = STONES) {
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_project_move_g141');
  try {
    await queueDialogs({ path: writeProject(stones) });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    const operations = () => sent.map((call) => call.args.request.operation);
    await body({ page, sent, operations });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// Page coordinates of a design point.
async function pageOf(page, x, y) {
  const box = await page.locator('#kv-stage-canvas').boundingBox();
  const at = await page.evaluate(([px, py]) => window.KVEditorStage.toScreen(px, py), [x, y]);
  return { x: box.x + at.x, y: box.y + at.y };
}

const stonesAt = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.map((s) => [s.x, s.y]));
const revision = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
const idle = (page) => page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving);

test('a drop of two stones into free space is one undoable change', async () => {
  await withProject(async ({ page, operations, sent }) => {
    const first = await pageOf(page, 20, 80);
    const second = await pageOf(page, 50, 80);
    await page.mouse.click(first.x, first.y);
    await page.keyboard.down('Shift');
    await page.mouse.click(second.x, second.y);
    await page.keyboard.up('Shift');
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [0, 1]);
    // The plain click on a stone began a gesture and, with no drag, cancelled it.
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moveReceipts.length === 2);
    assert.deepEqual(operations(), ['begin', 'cancel']);
    const clicked = sent.length;
    const dragOperations = () => operations().slice(clicked);

    const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
    await page.mouse.move(first.x, first.y);
    await page.mouse.down();
    await page.mouse.move(first.x, first.y + 2.5 * zoom, { steps: 3 });
    await page.mouse.move(first.x, first.y + 5 * zoom, { steps: 3 });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.moving), true);
    await page.mouse.up();
    await page.locator('#kv-status').filter({ hasText: MOVED }).waitFor();
    await idle(page);
    // The dragged stones stay the selection, and what shows or acts on the selection knows it.
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [0, 1]);
    assert.match(await page.textContent('#kv-project-summary'), / · 2 selected · /);
    assert.equal(await page.locator('#kv-stage-recolor').isEnabled(), true);

    assert.equal(await revision(page), 1);
    const moved = await stonesAt(page);
    for (const index of [0, 1]) {
      assert.equal(moved[index][0], STONES[index].x);
      assert.ok(Math.abs(moved[index][1] - 85) < 0.5, `stone ${index} at y ${moved[index][1]}`);
    }
    assert.deepEqual(moved.slice(2), STONES.slice(2).map((s) => [s.x, s.y]));
    assert.equal(dragOperations()[0], 'begin');
    assert.deepEqual(sent[clicked].args.request.selected, [0, 1]);
    assert.equal(dragOperations().at(-1), 'drop');
    // The drop goes with the name of its step, which the host keeps for the other windows.
    assert.equal(sent.filter((call) => call.args.request.operation === 'drop').at(-1).args.stepLabel, 'move 2 stones');
    assert.ok(!dragOperations().includes('cancel'), 'a successful drop sends no cancel');
    const receipts = await page.evaluate(() => window.QMSProjectAuthorityG139.moveReceipts);
    assert.deepEqual(receipts.map((r) => r.operation), operations());

    await page.click('#undo');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status.revision === 2);
    assert.deepEqual(await stonesAt(page), STONES.map((s) => [s.x, s.y]));
  });
});

// The release chooses the dragged stones again, so a choice made while the pointer is held would
// stand for stones the drag does not move: the keys and the button that choose stones wait for it.
test('choosing stones during a drag is refused in words; the drag moves and keeps its own stones', async () => {
  const FINISH = 'Finish the pointer gesture first.';
  await withProject(async ({ page }) => {
    const stone = await pageOf(page, 50, 80);
    const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
    await page.mouse.move(stone.x, stone.y);
    await page.mouse.down();
    await page.mouse.move(stone.x, stone.y + 5 * zoom, { steps: 3 });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.moving), true);
    const choices = [
      ['Control+a', () => page.keyboard.press('Control+a')],
      ['Select colour', () => page.evaluate(() => document.getElementById('kv-stage-select-layer').click())],
    ];
    for (const [name, choose] of choices) {
      await page.evaluate(() => window.status('', 'info'));
      await choose();
      assert.deepEqual(await statusLine(page), { text: FINISH, tone: 'error', elements: 0 }, name);
      assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [1], name);
    }
    await page.mouse.up();
    await page.locator('#kv-status').filter({ hasText: MOVED }).waitFor();
    await idle(page);
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [1]);
    const moved = await stonesAt(page);
    assert.ok(Math.abs(moved[1][1] - 85) < 0.5, `stone 1 at y ${moved[1][1]}`);
    assert.deepEqual([moved[0], ...moved.slice(2)], [STONES[0], ...STONES.slice(2)].map((s) => [s.x, s.y]));
  });
});

// A page lost mid-drag leaves its gesture on the host, which allows one per project; the page
// started again lets it go, or no stone of the project could be dragged for two minutes.
test('a page started again in the middle of a drag lets its gesture go, and the next drag drops', async () => {
  await withProject(async ({ page, operations, sent }) => {
    const stone = await pageOf(page, 20, 80);
    const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
    await page.mouse.move(stone.x, stone.y);
    await page.mouse.down();
    await page.mouse.move(stone.x, stone.y + 5 * zoom, { steps: 3 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moveReceipts.some((r) => r.operation === 'begin'));
    const gesture = sent.find((call) => call.args.request.operation === 'preview').args.request.gesture;
    const restarted = sent.length;
    await page.reload();
    await page.locator('#kv-status').filter({ hasText: 'The open project was recovered after the page restarted.' }).waitFor();
    // Until the start-up update check is over its dialog is open, and the stage takes no press.
    await waitForStartup(page);
    await page.mouse.up();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.evaluate(() => window.KVEditorStage.drawNow());

    const again = await pageOf(page, 50, 80);
    await page.mouse.move(again.x, again.y);
    await page.mouse.down();
    await page.mouse.move(again.x, again.y + 2.5 * zoom, { steps: 3 });
    await page.mouse.move(again.x, again.y + 5 * zoom, { steps: 3 });
    await page.mouse.up();
    await page.waitForFunction((moved) => document.getElementById('kv-status').textContent === moved ||
      document.getElementById('kv-status').dataset.tone === 'error', MOVED);
    assert.equal((await statusLine(page)).text, MOVED);
    await idle(page);
    const moved = await stonesAt(page);
    assert.ok(Math.abs(moved[1][1] - 85) < 0.5, `stone 1 at y ${moved[1][1]}`);
    assert.deepEqual(moved[0], [STONES[0].x, STONES[0].y]);
    // The earlier page's last preview may still reach the host after the reload began.
    const after = sent.slice(restarted).map((call) => call.args.request)
      .filter((request) => request.operation !== 'preview' || request.gesture !== gesture);
    assert.deepEqual(after[0], { operation: 'cancel', gesture });
    assert.equal(operations().at(-1), 'drop');
  });
});

test('ten pointer moves during one preview in flight send one further preview at the latest offset', async () => {
  await withProject(async ({ page, sent, operations }) => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let previews = 0;
    await page.route('**/ipc/native_project_move_g141', async (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.operation === 'preview') {
        previews += 1;
        if (previews === 1) await held;
      }
      await route.continue();
    });
    const from = await pageOf(page, 80, 80);
    const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 10, from.y);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moveReceipts !== undefined);
    // The first preview leaves once the begin is answered; under load that is later than any fixed
    // pause, and the ten moves below must all fall while it is held.
    for (const end = Date.now() + 15000; previews === 0 && Date.now() < end;) {
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    await page.waitForTimeout(100);
    assert.equal(previews, 1);
    let last = { x: from.x + 10, y: from.y };
    for (let i = 1; i <= 10; i += 1) {
      last = { x: from.x + 10 + 2 * i, y: from.y + i };
      await page.mouse.move(last.x, last.y);
    }
    release();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moveReceipts.filter((r) => r.operation === 'preview').length === 2);
    await page.waitForTimeout(150);
    const sentPreviews = sent.filter((call) => call.args.request.operation === 'preview');
    assert.equal(sentPreviews.length, 2);
    const latest = sentPreviews[1].args.request;
    assert.ok(Math.abs(latest.dx - (last.x - from.x) / zoom) < 1e-9, `dx ${latest.dx}`);
    assert.ok(Math.abs(latest.dy - (last.y - from.y) / zoom) < 1e-9, `dy ${latest.dy}`);
    assert.equal(latest.zoom, zoom);

    await page.keyboard.press('Escape');
    await idle(page);
    await page.mouse.up();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moveReceipts.some((r) => r.operation === 'cancel'));
    assert.deepEqual(operations().filter((op) => op === 'cancel' || op === 'drop'), ['cancel']);
    assert.equal(await revision(page), 0);
  });
});

test('a release after 0.04 mm drops nothing and cancels once; a view change cancels the drag', async () => {
  await withProject(async ({ page, operations }) => {
    // At 250 px/mm, 0.04 mm is 10 px: a real drag, but too short to move stones.
    await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.setView(250, stage.view.width / 2 - 110 * 250, stage.view.height / 2 - 80 * 250);
    });
    const from = await pageOf(page, 110, 80);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 10, from.y, { steps: 2 });
    await page.mouse.up();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moveReceipts.some((r) => r.operation === 'cancel'));
    await idle(page);
    await page.waitForTimeout(100);
    assert.equal(operations().filter((op) => op === 'cancel').length, 1);
    assert.ok(!operations().includes('drop'));
    assert.equal(await revision(page), 0);

    await page.evaluate(() => window.KVEditorStage.fit());
    const stone = await pageOf(page, 140, 80);
    await page.mouse.move(stone.x, stone.y);
    await page.mouse.down();
    await page.mouse.move(stone.x, stone.y + 20, { steps: 2 });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.moving), true);
    await assert.rejects(page.evaluate(() => window.QMSProjectAuthorityG139.rename('Other')),
      /Finish the pointer gesture first\./);
    await page.evaluate(() => window.KVEditorStage.zoomBy(1.25, 100, 100));
    assert.equal((await statusLine(page)).text, VIEW_CHANGED);
    await idle(page);
    await page.mouse.up();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moveReceipts.filter((r) => r.operation === 'cancel').length === 2);
    assert.ok(!operations().includes('drop'));
    assert.equal(await revision(page), 0);
  });
});

// A refused drop is always followed by a cancel: one refused before its step (here answered on the
// host's behalf, so that the gesture stays held) needs it to free the gesture, and the page cannot
// tell every such refusal from one the step gave, after which the host has let the gesture go and
// refuses the cancel quietly. Either way the refusal stays on the line and the next drag drops.
test('a refused drop sends its cancel and the next drag still drops', async () => {
  const cases = [
    { name: 'refused by its step', line: 'Unsupported native gesture offset', after: [['cancel', 'failed']],
      answer: (route, request) => route.continue({ postData: JSON.stringify({ request: { ...request, dx: 1300 } }) }) },
    { name: 'refused before its step', line: 'Native gesture expired', after: [['cancel', 'ok']],
      answer: (route) => route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('Native gesture expired') }) },
  ];
  for (const { name, line, after, answer } of cases) {
    await withProject(async ({ page }) => {
      let refused = false;
      await page.route('**/ipc/native_project_move_g141', (route) => {
        const { request } = JSON.parse(route.request().postData());
        if (request.operation !== 'drop' || refused) return route.continue();
        refused = true;
        return answer(route, request);
      });
      const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
      const drag = async (x) => {
        const stone = await pageOf(page, x, 80);
        await page.mouse.move(stone.x, stone.y);
        await page.mouse.down();
        await page.mouse.move(stone.x, stone.y + 2.5 * zoom, { steps: 3 });
        await page.mouse.move(stone.x, stone.y + 5 * zoom, { steps: 3 });
        await page.mouse.up();
      };
      await drag(20);
      await page.locator('#kv-status').filter({ hasText: line }).waitFor();
      assert.deepEqual(await statusLine(page), { text: line, tone: 'error', elements: 0 }, name);
      await drag(50);
      await page.locator('#kv-status').filter({ hasText: MOVED }).waitFor();
      await idle(page);
      const receipts = await page.evaluate(() => window.QMSProjectAuthorityG139.moveReceipts
        .filter((receipt) => receipt.operation !== 'preview').map((receipt) => [receipt.operation, receipt.outcome]));
      assert.deepEqual(receipts, [['begin', 'ok'], ['drop', 'failed'], ...after, ['begin', 'ok'], ['drop', 'ok']], name);
      const moved = await stonesAt(page);
      assert.deepEqual(moved[0], [STONES[0].x, STONES[0].y], name);
      assert.ok(Math.abs(moved[1][1] - 85) < 0.5, `${name}: stone 1 at y ${moved[1][1]}`);
    });
  }
});

// While stones are dragged the host's verdict on the spot under the pointer is said on the stage's
// status line and drawn: the neighbours that block a refused spot ringed in red, the spot a release
// would take as a teal ring. Zoomed in to 20 px/mm, the snap range is far smaller than the 3 mm a
// stone dragged to 76 mm would have to go back to clear the stone at 80 mm.
test('while dragging, the status line says whether the spot under the pointer takes the stone, and why not', async () => {
  const BLOCKER = [0xc4, 0x47, 0x24];
  const PLACED = [0x08, 0x7f, 0x8c];
  const cases = [
    { name: 'onto a neighbour', to: [76, 80], tone: 'warning',
      text: /^Cannot place here: bead 3 leaves 4\.00 mm; required 7\.00 mm\. /, blocker: [80, 80] },
    { name: 'off the frame', to: [50, -5], tone: 'warning',
      text: /^Outside the design bounds\. No valid slot found within snap range\.$/ },
    { name: 'into free space', to: [50, 95], tone: 'info', text: /^Placement ready$/, placed: [50, 95] },
    // Let go of with Escape, or brought back to where it began: the verdict does not stay behind.
    { name: 'then Escape', to: [76, 80], tone: 'warning', text: /^Cannot place here: /, blocker: [80, 80], end: 'Escape' },
    { name: 'then back home', to: [50, 95], tone: 'info', text: /^Placement ready$/, placed: [50, 95], end: 'home' },
  ];
  // Whether some pixel of the stage within a ring around a design point has `colour`.
  const ringHas = (page, [x, y], radiusPx, colour) => page.evaluate(({ x, y, radiusPx, colour }) => {
    const stage = window.KVEditorStage;
    const centre = stage.toScreen(x, y);
    const image = stage.canvas.getContext('2d').getImageData(0, 0, stage.canvas.width, stage.canvas.height);
    for (let step = 0; step < 360; step += 2) {
      for (let r = radiusPx - 1.5; r <= radiusPx + 1.5; r += 0.5) {
        const px = Math.round(centre.x + r * Math.cos(step * Math.PI / 180));
        const py = Math.round(centre.y + r * Math.sin(step * Math.PI / 180));
        const at = 4 * (py * image.width + px);
        if (colour.every((c, i) => Math.abs(image.data[at + i] - c) <= 24)) return true;
      }
    }
    return false;
  }, { x, y, radiusPx, colour });
  for (const entry of cases) {
    await withProject(async ({ page }) => {
      await page.evaluate(() => {
        const stage = window.KVEditorStage;
        stage.setView(20, stage.view.width / 2 - 65 * 20, stage.view.height / 2 - 85 * 20);
      });
      const from = await pageOf(page, 50, 80);
      const to = await pageOf(page, ...entry.to);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(to.x, to.y, { steps: 4 });
      await page.waitForFunction((pattern) => new RegExp(pattern).test(document.getElementById('kv-status').textContent),
        entry.text.source);
      assert.equal((await statusLine(page)).tone, entry.tone, entry.name);
      await page.evaluate(() => window.KVEditorStage.drawNow());
      // A hole of 6 mm: the blocker's ring lies 2 px outside it, the placed ring 1 px.
      if (entry.blocker) assert.ok(await ringHas(page, entry.blocker, 3 * 20 + 2, BLOCKER), entry.name);
      else assert.ok(!(await ringHas(page, [80, 80], 3 * 20 + 2, BLOCKER)), entry.name);
      if (entry.placed) assert.ok(await ringHas(page, entry.placed, 3 * 20 + 1, PLACED), entry.name);
      if (entry.end) {
        if (entry.end === 'Escape') await page.keyboard.press('Escape');
        else await page.mouse.move(from.x, from.y, { steps: 2 });
        await page.mouse.up();
        await idle(page);
        await page.locator('#kv-status').filter({ hasText: DRAG_CANCELLED }).waitFor();
        assert.equal((await statusLine(page)).tone, 'info', entry.name);
        assert.equal(await revision(page), 0, entry.name);
        return;
      }
      await page.mouse.up();
      await idle(page);
      if (!entry.placed) {
        await page.locator('#kv-status').filter({ hasText: 'No valid ordinary placement; native project retained' }).waitFor();
        assert.equal(await revision(page), 0, entry.name);
      } else {
        await page.locator('#kv-status').filter({ hasText: MOVED }).waitFor();
      }
    });
  }
});

// Stones move by a distance in millimetres, whatever the zoom: at 1 px/mm a release 3 px away is a
// drag of 3 mm, not a click.
test('at low zoom a release a few pixels from the press moves the stone by the millimetres they stand for', async () => {
  await withProject(async ({ page, operations }) => {
    await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.setView(1, stage.view.width / 2 - 110, stage.view.height / 2 - 80);
    });
    const from = await pageOf(page, 140, 80);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 3, from.y);
    await page.mouse.up();
    await page.locator('#kv-status').filter({ hasText: MOVED }).waitFor();
    await idle(page);
    const moved = await stonesAt(page);
    assert.ok(Math.abs(moved[4][0] - 143) < 0.5, `stone 4 at x ${moved[4][0]}`);
    assert.deepEqual(moved.slice(0, 4), STONES.slice(0, 4).map((s) => [s.x, s.y]));
    assert.deepEqual(operations().filter((op) => op !== 'preview'), ['begin', 'drop']);
    assert.equal(await revision(page), 1);
  });
});

test('a click on a stone and an immediate drag of it move the stone', async () => {
  await withProject(async ({ page, operations }) => {
    const from = await pageOf(page, 140, 80);
    const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
    // No pause: the drag's press comes while the click's gesture may still be held by the host.
    await page.mouse.click(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 2.5 * zoom, from.y, { steps: 3 });
    await page.mouse.move(from.x + 5 * zoom, from.y, { steps: 3 });
    await page.mouse.up();
    await page.locator('#kv-status').filter({ hasText: MOVED }).waitFor();
    await idle(page);
    const moved = await stonesAt(page);
    assert.ok(Math.abs(moved[4][0] - 145) < 0.5, `stone 4 at x ${moved[4][0]}`);
    assert.deepEqual(moved.slice(0, 4), STONES.slice(0, 4).map((s) => [s.x, s.y]));
    assert.deepEqual(operations().filter((op) => op !== 'preview'), ['begin', 'cancel', 'begin', 'drop']);
    assert.equal(await revision(page), 1);
  });
});

// The host refuses to move a protected stone. A click on it only selects it (the user may be about to
// unprotect it), even when the press wanders a little as a hand's does (less than the 0.05 mm that
// moves stones: at 100 px/mm, 3 px is 0.03 mm), so the refusal is said only when the stone is dragged.
test('a click selects a stone the host will not move without a refusal; a drag of it gives the reason', async () => {
  const stones = STONES.map((stone, i) => (i === 2 ? { ...stone, repairProtected: true } : stone));
  await withProject(async ({ page, operations }) => {
    await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.setView(100, stage.view.width / 2 - 80 * 100, stage.view.height / 2 - 80 * 100);
    });
    const protectedStone = await pageOf(page, 80, 80);
    // Every text the status line shows meanwhile, so that a refusal overwritten at the release counts.
    await page.evaluate(() => {
      window.shownTexts = [];
      new MutationObserver(() => window.shownTexts.push(document.getElementById('kv-status').textContent))
        .observe(document.getElementById('kv-status'), { childList: true, characterData: true, subtree: true });
    });
    for (const wander of [0, 3]) {
      await page.evaluate(() => window.KVEditorStage.clearSelection());
      const begun = page.waitForResponse((response) => response.url().endsWith('/ipc/native_project_move_g141'));
      await page.mouse.move(protectedStone.x, protectedStone.y);
      await page.mouse.down();
      assert.equal((await begun).status(), 400);
      if (wander > 0) await page.mouse.move(protectedStone.x + wander, protectedStone.y);
      await page.mouse.up();
      await idle(page);
      await page.waitForTimeout(100);
      assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.selection), [2], `wander ${wander} px`);
      const shown = await statusLine(page);
      assert.deepEqual([shown.text, shown.tone], ['1 stone selected', 'info'], `wander ${wander} px`);
    }
    assert.ok(!(await page.evaluate(() => window.shownTexts)).includes('Protected or hidden stones cannot be moved'));

    await page.evaluate(() => window.KVEditorStage.fit());
    const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
    const fitted = await pageOf(page, 80, 80);
    await page.mouse.move(fitted.x, fitted.y);
    await page.mouse.down();
    await page.mouse.move(fitted.x, fitted.y + 10 * zoom, { steps: 4 });
    await page.mouse.up();
    await page.locator('#kv-status').filter({ hasText: 'Protected or hidden stones cannot be moved' }).waitFor();
    assert.equal((await statusLine(page)).tone, 'error');
    assert.ok(!operations().includes('drop'));
    assert.equal(await revision(page), 0);
    assert.deepEqual(await stonesAt(page), STONES.map((s) => [s.x, s.y]));
  }, stones);
});

// The arrow keys nudge the selection as a drop of the host's move gesture: a tenth of a millimetre a
// press, a millimetre with Shift, each press its own undo step; presses made while one nudge is on
// its way go together in the next. Nothing selected, or a key typed into a field, moves nothing.
test('the arrow keys nudge the selected stones, each press one undoable move', async () => {
  await withProject(async ({ page, sent }) => {
    const press = async (key) => {
      const before = await revision(page);
      await page.keyboard.press(key);
      await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status.revision > r &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy, before);
    };
    const first = await pageOf(page, 20, 80);
    await page.mouse.click(first.x, first.y);
    await page.keyboard.down('Shift');
    await page.mouse.click((await pageOf(page, 50, 80)).x, first.y);
    await page.keyboard.up('Shift');
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
    const start = await stonesAt(page);
    const cases = [
      ['ArrowRight', [0.1, 0]], ['ArrowDown', [0, 0.1]], ['ArrowLeft', [-0.1, 0]], ['ArrowUp', [0, -0.1]],
      ['Shift+ArrowRight', [1, 0]], ['Shift+ArrowDown', [0, 1]],
    ];
    const offsets = [];
    for (const [key, [dx, dy]] of cases) {
      const before = await stonesAt(page);
      await press(key);
      const after = await stonesAt(page);
      offsets.push([key, after.slice(0, 2).map(([x, y], i) => [Math.round((x - before[i][0]) * 1e4) / 1e4,
        Math.round((y - before[i][1]) * 1e4) / 1e4]), after.slice(2)]);
      assert.deepEqual(offsets.at(-1), [key, [[dx, dy], [dx, dy]], start.slice(2)]);
    }
    assert.equal((await statusLine(page)).text, MOVED);
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [0, 1]);
    // Each press is one step of the history.
    for (let step = cases.length; step > 0; step -= 1) {
      await page.click('#undo');
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
    }
    assert.deepEqual(await stonesAt(page), start);
    assert.match((await statusLine(page)).text, /^Undid: move 2 stones$/);

    // Held down, the key repeats faster than the host answers: no press is lost.
    await page.evaluate(() => window.KVEditorStage.select([0, 1]));
    const drops = () => sent.filter((call) => call.args.request.operation === 'drop').length;
    const dropped = drops();
    for (let repeat = 0; repeat < 5; repeat += 1) await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones[0].x > 20.49 &&
      !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
    assert.deepEqual((await stonesAt(page)).slice(0, 2), [[20.5, 80], [50.5, 80]]);
    assert.ok(drops() - dropped <= 5);

    // A field or an open menu keeps its arrow keys; with nothing selected the keys move nothing.
    const kept = await stonesAt(page);
    await page.focus('#projectName');
    await page.keyboard.press('ArrowRight');
    await page.click('details.kv-menu:has([data-kv-action="undo"]) > summary');
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(300);
    assert.deepEqual(await stonesAt(page), kept);
    await page.keyboard.press('Escape');
    // So does a closed menu's button: Down or Up opens its menu instead of moving the stones.
    for (const key of ['ArrowDown', 'ArrowUp']) {
      await page.focus('details.kv-menu:has([data-kv-action="undo"]) > summary');
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.querySelector('details.kv-menu:has([data-kv-action="undo"])').open), true, key);
      await page.keyboard.press('Escape');
    }
    await page.waitForTimeout(300);
    assert.deepEqual(await stonesAt(page), kept);
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [0, 1]);
    await page.locator('#kv-stage-canvas').focus();
    await page.keyboard.press('Escape');
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(300);
    assert.deepEqual(await stonesAt(page), kept);
  });
});

// The host puts nudged stones at the nearest place they may take: against the frame's edge that is
// where they already are, which is no step of the history. The line says it is the edge, not that
// no change was needed; a generated stone in its slot there is told the same, not to keep pressing.
test('a nudge against the frame edge leaves the stones and says the edge holds them', async () => {
  const EDGE = 'The stone is at the frame\'s edge; it cannot move further that way.';
  const EDGES = 'The stones are at the frame\'s edge; they cannot move further that way.';
  const fixtures = [
    {
      name: 'a stone half a millimetre short of the right edge',
      stones: [{ x: 20, y: 80, color: 0 }, { x: 196.5, y: 80, color: 0 }],
      selected: [1],
      cases: [
        // Half a millimetre short of the edge: the stone goes as far as it may.
        { key: 'Shift+ArrowRight', stones: [[20, 80], [197, 80]], revision: 1, status: MOVED },
        { key: 'Shift+ArrowRight', stones: [[20, 80], [197, 80]], revision: 1, status: EDGE },
        { key: 'ArrowRight', stones: [[20, 80], [197, 80]], revision: 1, status: EDGE },
      ],
      history: { undo: 1, redo: 0 },
    },
    {
      name: 'two generated stones in their slots against the top edge',
      stones: [{ x: 20, y: 3, homeX: 20, homeY: 3, color: 0 }, { x: 50, y: 3, homeX: 50, homeY: 3, color: 0 }],
      selected: [0, 1],
      cases: [
        { key: 'ArrowUp', stones: [[20, 3], [50, 3]], revision: 0, status: EDGES },
        { key: 'ArrowUp', stones: [[20, 3], [50, 3]], revision: 0, status: EDGES },
        { key: 'Shift+ArrowUp', stones: [[20, 3], [50, 3]], revision: 0, status: EDGES },
      ],
      history: { undo: 0, redo: 0 },
    },
  ];
  for (const { name, stones, selected, cases, history } of fixtures) {
    await withProject(async ({ page }) => {
      await page.evaluate((indices) => window.KVEditorStage.select(indices), selected);
      for (const { key, ...expected } of cases) {
        await page.evaluate(() => window.status('', 'info'));
        await page.keyboard.press(key);
        await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
          !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
        assert.deepEqual({ stones: await stonesAt(page), revision: await revision(page), status: (await statusLine(page)).text },
          expected, `${name}: ${key}`);
      }
      assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), history, name);
    }, stones);
  }
});

// A stone ringed by six neighbours one pitch (7 mm) away has no room: the host puts it back where it
// was, which is no step of the history. The line says another stone is in the way, for a press and
// for a drag alike.
test('a nudge or a drop onto a neighbour leaves the stone and says another stone is in the way', async () => {
  const IN_WAY = 'Another stone is in the way; the stone stays where it was.';
  const IN_WAY_MANY = 'Another stone is in the way; the stones stay where they were.';
  const row = Math.round(7 * Math.sqrt(3) / 2 * 1e4) / 1e4;
  const ringed = [[27, 80], [20, 80], [34, 80], [23.5, 80 - row], [30.5, 80 - row], [23.5, 80 + row], [30.5, 80 + row]]
    .map(([x, y]) => ({ x, y, color: 0 }));
  // A lone neighbour one pitch away: the nearest place a pitch from it is the stone's own, where the
  // host puts it back.
  const lone = [[27, 80], [20, 80]].map(([x, y]) => ({ x, y, color: 0 }));
  // A neighbour the stone already stands too close to (a layout imported so): 6 mm away, short of
  // the pitch by less than the snap reach (at least 1 mm), and 3 mm away, by more than it.
  const near = [[27, 80], [21, 80]].map(([x, y]) => ({ x, y, color: 0 }));
  const deep = [[27, 80], [24, 80]].map(([x, y]) => ({ x, y, color: 0 }));
  const NO_PLACE = 'No valid ordinary placement; native project retained';
  const press = (key) => async (page) => page.keyboard.press(key);
  const drag = (dx, dy) => async (page) => {
    const from = await pageOf(page, 27, 80);
    const to = await pageOf(page, 27 + dx, 80 + dy);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 4 });
    await page.mouse.up();
  };
  const cases = [
    { name: 'a press', stones: ringed, selected: [0], move: press('ArrowLeft'), status: IN_WAY },
    { name: 'a press with Shift', stones: ringed, selected: [0], move: press('Shift+ArrowUp'), status: IN_WAY },
    { name: 'a drag', stones: ringed, selected: [0], move: drag(-2, 0), status: IN_WAY },
    { name: 'two stones pressed', stones: ringed, selected: [0, 3], move: press('ArrowRight'), status: IN_WAY_MANY },
    { name: 'a press towards a lone neighbour', stones: lone, selected: [0], move: press('ArrowLeft'), status: IN_WAY },
    // Held long enough for the drag's own look at the place to answer first (a loaded machine), the
    // release says what that look found instead; the stone stays either way.
    { name: 'a short drag towards a lone neighbour', stones: lone, selected: [0], move: drag(-1, 0), status: IN_WAY,
      orLooked: /^Cannot place here: bead 2 leaves 6\.00 mm; required 7\.00 mm\. / },
    { name: 'a press along a lone neighbour', stones: lone, selected: [0], move: press('ArrowUp'),
      status: MOVED, moved: [[27, 79.9], [20, 80]] },
    // A press away from a neighbour the stone overlaps is no press into it: the host takes the
    // stone on to the pitch where that is within reach, and where it is not, its refusal stands
    // (nothing moved); only a press further into it is told the neighbour is in the way.
    { name: 'a press away from a neighbour it overlaps', stones: near, selected: [0], move: press('ArrowRight'),
      status: MOVED, moved: [[28, 80], [21, 80]] },
    { name: 'a press away from a neighbour it overlaps deeply', stones: deep, selected: [0], move: press('ArrowRight'),
      status: NO_PLACE, tone: 'error' },
    { name: 'a press along a neighbour it overlaps deeply', stones: deep, selected: [0], move: press('ArrowUp'),
      status: NO_PLACE, tone: 'error' },
    { name: 'a press further into a neighbour it overlaps', stones: deep, selected: [0], move: press('ArrowLeft'),
      status: IN_WAY },
  ];
  for (const { name, stones, selected, move, status, moved = null, orLooked = null, tone = null } of cases) {
    const at = moved ?? stones.map((stone) => [stone.x, stone.y]);
    await withProject(async ({ page }) => {
      await page.evaluate((indices) => window.KVEditorStage.select(indices), selected);
      await page.evaluate(() => window.status('', 'info'));
      await move(page);
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      const steps = moved === null ? 0 : 1;
      const line = await statusLine(page);
      const expected = orLooked !== null && orLooked.test(line.text)
        ? { text: line.text, tone: 'warning', elements: 0 }
        : { text: status, tone: tone ?? (moved === null ? 'info' : 'success'), elements: 0 };
      assert.deepEqual({ stones: await stonesAt(page), revision: await revision(page), status: line },
        { stones: at, revision: steps, status: expected }, name);
      assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), { undo: steps, redo: 0 }, name);
    }, stones);
  }
});

// Open and New asked for while stones are dragged end the drag first, as a desktop tool finishes
// what the pointer holds before it asks anything, and then ask as they always do: a drag not let go
// yet is cancelled with its stones where they were; a drop already on its way lands first, and the
// question about unsaved work counts it. Nothing is dropped halfway and no stone is lost.
test('Open and New during a drag end the drag first, then ask about the unsaved work', async () => {
  const questions = [['Control+o', 'Open project workspace project?'], ['Control+n', 'Create a native project?']];
  const endings = [
    { name: 'held', released: false, stones: [[20, 79.9], ...STONES.slice(1).map((s) => [s.x, s.y])], revision: 1,
      status: DRAG_CANCELLED },
    { name: 'dropped', released: true, stones: [[30, 79.9], ...STONES.slice(1).map((s) => [s.x, s.y])], revision: 2,
      status: MOVED },
  ];
  for (const [key, title] of questions) {
    for (const { name, released, ...expected } of endings) {
      await withProject(async ({ page, operations }) => {
        // A press first, so that the project holds unsaved work the open asks about.
        await page.evaluate(() => window.KVEditorStage.select([0]));
        await page.keyboard.press('ArrowUp');
        await page.locator('#kv-status').filter({ hasText: MOVED }).waitFor();
        await idle(page);
        const drop = released
          ? await holdCommand(page, 'native_project_move_g141', { only: (body) => body.request.operation === 'drop' })
          : null;
        const from = await pageOf(page, 20, 79.9);
        const to = await pageOf(page, 30, 79.9);
        await page.mouse.move(from.x, from.y);
        await page.mouse.down();
        await page.mouse.move(to.x, to.y, { steps: 4 });
        if (released) {
          await page.mouse.up();
          await drop.arrived;
        }
        await page.keyboard.press(key);
        if (released) {
          await page.waitForTimeout(200);
          drop.release();
        }
        await page.locator('#kv-confirm[open]').waitFor();
        assert.equal(await page.textContent('#kv-confirm-title'), title, `${key} ${name}`);
        assert.deepEqual({ moving: await page.evaluate(() => window.QMSProjectAuthorityG139.moving),
          stones: await stonesAt(page), revision: await revision(page) },
        { moving: false, stones: expected.stones, revision: expected.revision }, `${key} ${name}: asked`);
        if (!released) await page.mouse.up();
        await page.click('#kv-confirm-cancel');
        await idle(page);
        await page.waitForTimeout(200);
        assert.deepEqual({ stones: await stonesAt(page), revision: await revision(page),
          status: (await statusLine(page)).text, drops: operations().filter((op) => op === 'drop').length },
        { stones: expected.stones, revision: expected.revision, status: expected.status, drops: released ? 2 : 1 },
        `${key} ${name}`);
        if (drop !== null) await drop.stop();
      });
    }
  }
});

// A generated stone in its slot pressed again and again towards a stone or the frame's edge that it
// meets before it leaves the slot's reach hears the same every time: what is in its way, not to keep
// pressing, since the presses kept would carry it only as far as that. The host puts it back in its
// slot while the presses add up within the reach, and where they were past it.
test('presses of a generated stone towards what it meets within its slot\'s reach say the same each time', async () => {
  const IN_WAY = 'Another stone is in the way; the stone stays where it was.';
  const EDGE = 'The stone is at the frame\'s edge; it cannot move further that way.';
  const row = Math.round(7 * Math.sqrt(3) / 2 * 1e4) / 1e4;
  const homed = (at) => at.map(([x, y]) => ({ x, y, homeX: x, homeY: y, color: 0 }));
  const fixtures = [
    { name: 'ringed by six neighbours one pitch away', key: 'Shift+ArrowLeft', status: IN_WAY,
      at: [[27, 80], [20, 80], [34, 80], [23.5, 80 - row], [30.5, 80 - row], [23.5, 80 + row], [30.5, 80 + row]] },
    { name: 'a lone neighbour one pitch away', key: 'Shift+ArrowLeft', status: IN_WAY, at: [[27, 80], [20, 80]] },
    { name: 'a lone neighbour half a millimetre beyond the pitch', key: 'Shift+ArrowLeft', status: IN_WAY,
      at: [[27.5, 80], [20, 80]] },
    { name: 'the frame\'s edge a quarter of a millimetre away', key: 'ArrowRight', status: EDGE,
      at: [[196.75, 80], [20, 80]] },
    // Half a millimetre from the edge, a neighbour off the way's line is met 0.13 mm along it.
    { name: 'a neighbour met before the edge', key: 'ArrowRight', status: IN_WAY, at: [[196.5, 80], [197, 86.99]] },
  ];
  for (const { name, key, status, at } of fixtures) {
    await withProject(async ({ page }) => {
      await page.evaluate(() => window.KVEditorStage.select([0]));
      const said = [];
      for (let presses = 0; presses < 4; presses += 1) {
        await page.evaluate(() => window.status('', 'info'));
        await page.keyboard.press(key);
        await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
          !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
        said.push((await statusLine(page)).text);
      }
      assert.deepEqual({ said, stones: await stonesAt(page), revision: await revision(page),
        history: await page.evaluate(() => window.QMSProjectAuthorityG139.history) },
      { said: Array(4).fill(status), stones: at, revision: 0, history: { undo: 0, redo: 0 } }, name);
    }, homed(at));
  }
});

// A generated stone keeps its slot (homeX, homeY), and a drop within the snap reach of that slot puts
// it back there, a reach longer than a press moves it. The presses that leave such a stone in its
// slot add up, while they go one way, until they carry it out; a press the other way starts again.
test('arrow presses carry a generated stone out of its slot, one way at a time', async () => {
  const HELD = 'Still in the original slot: a generated stone snaps back to it until it goes further. Keep pressing to move it out.';
  const stones = STONES.map((stone) => ({ ...stone, homeX: stone.x, homeY: stone.y }));
  await withProject(async ({ page }) => {
    await page.evaluate(() => window.KVEditorStage.select([2]));
    const press = async (key) => {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press(key);
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      return { at: (await stonesAt(page))[2], status: (await statusLine(page)).text };
    };
    // 1 mm is inside the slot's reach (at least a quarter of the 4 mm stone) at any zoom.
    const cases = [
      { key: 'Shift+ArrowRight', expected: { at: [80, 80], status: HELD } },
      // The other way: the press to the right is let go, so this one alone stays in the slot too.
      { key: 'Shift+ArrowLeft', expected: { at: [80, 80], status: HELD } },
    ];
    for (const { key, expected } of cases) assert.deepEqual(await press(key), expected, key);
    // A press the host refuses keeps its refusal on the line and carries nothing to the next press.
    const REFUSED = 'Native project lock unavailable';
    const refused = await holdCommand(page, 'native_project_move_g141', { refusal: REFUSED });
    await page.keyboard.press('Shift+ArrowLeft');
    await refused.arrived;
    refused.release();
    await page.locator('#kv-status').filter({ hasText: REFUSED }).waitFor();
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
    await page.waitForTimeout(300);
    assert.deepEqual(await statusLine(page), { text: REFUSED, tone: 'error', elements: 0 });
    await refused.stop();
    assert.deepEqual(await press('Shift+ArrowLeft'), { at: [80, 80], status: HELD });
    // Further presses to the left add up until the stone leaves its slot, by all of them at once.
    let shown = null;
    let presses = 1;
    while (presses < 6) {
      presses += 1;
      shown = await press('Shift+ArrowLeft');
      if (shown.status !== HELD) break;
      assert.deepEqual(shown.at, [80, 80]);
    }
    assert.deepEqual(shown, { at: [80 - presses, 80], status: MOVED });
    assert.ok(presses >= 2 && presses <= 3, `${presses} presses`);
    assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), { undo: 1, redo: 0 });
    // Out of its slot the stone follows each press.
    assert.deepEqual(await press('ArrowUp'), { at: [80 - presses, 79.9], status: MOVED });
  }, stones);
});

// Presses kept in a slot are a start on those stones, in that project, within the slot's pull: a
// choice of other stones, another project at the same revision, or a wall the stone rests against
// starts again from the press alone.
test('presses kept in a slot are not carried to other stones, another project or past the slot', async () => {
  const HELD = 'Still in the original slot: a generated stone snaps back to it until it goes further. Keep pressing to move it out.';
  const homed = (stones) => stones.map((stone) => ({ ...stone, homeX: stone.x, homeY: stone.y }));
  await withProject(async ({ page, sent }) => {
    const press = async (key) => {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press(key);
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      const drop = sent.filter((call) => call.args.request.operation === 'drop').at(-1).args.request;
      return { dx: drop.dx, status: (await statusLine(page)).text };
    };
    await page.evaluate(() => window.KVEditorStage.select([2]));
    const cases = [
      { name: 'other stones chosen and then these again', carried: false, between: async () => {
        await page.evaluate(() => { window.KVEditorStage.select([1]); window.KVEditorStage.select([2]); });
      } },
      { name: 'another project at the same revision', carried: false, between: async () => {
        const before = await revision(page);
        await queueDialogs({ path: writeProject(homed(STONES)) });
        await page.click('#open');
        await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
        assert.equal(await revision(page), before);
        await page.evaluate(() => window.KVEditorStage.select([2]));
      } },
      { name: 'nothing between', carried: true, between: async () => {} },
    ];
    for (const { name, carried, between } of cases) {
      const first = await press('ArrowRight');
      assert.equal(first.status, HELD, name);
      await between();
      const next = await press('ArrowRight');
      assert.deepEqual(next, { dx: carried ? Math.round((first.dx + 0.1) * 1e4) / 1e4 : 0.1, status: HELD }, name);
    }
  }, homed(STONES));
  // A generated stone whose slot is against the frame's edge: a press outwards stays where it is
  // however many are made, and the presses sent never add up past a stone's diameter (4 mm).
  await withProject(async ({ page, sent }) => {
    await page.evaluate(() => window.KVEditorStage.select([1]));
    const sentDx = [];
    for (let presses = 0; presses < 6; presses += 1) {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press('Shift+ArrowRight');
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      sentDx.push(sent.filter((call) => call.args.request.operation === 'drop').at(-1).args.request.dx);
      assert.deepEqual((await stonesAt(page))[1], [197, 80]);
    }
    assert.ok(sentDx.every((dx) => dx <= 4), JSON.stringify(sentDx));
  }, homed([{ x: 20, y: 80, color: 0 }, { x: 197, y: 80, color: 0 }]));
});

// A mixed-size project has no move gesture: its lettering moves as a whole, laid again by the
// host's lettering job where it was taken; its image stones stay where they were laid, and the
// page says so before it sends anything.
test('in a mixed-size project the arrow keys and a drag move the lettering as a whole; image stones stay', async () => {
  const MIXED_MOVE = 'In a mixed-size project only lettering moves, one text at a time: select stones of a single lettering.';
  const LETTERING_MOVED = 'Lettering moved. Undo restores it where it was.';
  const BLOCKED = 'The lettering would overlap cutting holes or leave the frame there. It stays where it was.';
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_project_');
  try {
    // Ten SS10 image stones along the top of a 254 × 254 mm frame, and lettering laid by the host.
    const file = writeMixedImageProject('move-mixed.qms70a', 10);
    await queueDialogs({ path: file });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await page.evaluate(async () => {
      const session = window.QMSProjectAuthorityG139;
      await session.previewGlyph({ text: 'IL', size: 'SS10', extra: 0.2, em: 20, x: 127, y: 127, color: '#22aa44',
        font: 'sans', align: 'center', spacing: 0, rotation: 0 });
      await session.applyGeneration();
    });
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    const lettering = () => page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      const [object] = session.document.typography.objects;
      const stones = session.project.stones.flatMap((stone, index) => (stone.text65 === object.id ? [index] : []));
      return { x: object.x, y: object.y, stones, imageStones: session.project.stones.filter((stone) => !stone.text65)
        .map((stone) => [stone.x, stone.y]) };
    });
    const settle = () => page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving &&
      !window.QMSProjectAuthorityG139.busy && document.getElementById('kv-status').textContent !== '');
    const start = await lettering();
    assert.ok(start.stones.length > 0);
    const glyphBegins = () => sent.filter((call) => call.name === 'native_project_glyph_g165' &&
      call.args.request.operation === 'begin').map((call) => call.args.request);
    const moveCalls = () => sent.filter((call) => call.name === 'native_project_move_g141');

    // Selections the page will not move: said at once, nothing sent.
    for (const [name, selected] of [['an image stone', [0]], ['image stones and lettering', [0, start.stones[0]]]]) {
      const before = sent.length;
      await page.evaluate((chosen) => window.KVEditorStage.select(chosen), selected);
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press('ArrowRight');
      await settle();
      assert.deepEqual([(await statusLine(page)).text, (await statusLine(page)).tone], [MIXED_MOVE, 'error'], name);
      assert.equal(sent.length, before, name);
    }

    // One stone of the lettering chosen: the whole text moves, and stays chosen for the next press.
    const cases = [['ArrowRight', 127.1, 127], ['Shift+ArrowDown', 127.1, 128]];
    await page.evaluate((chosen) => window.KVEditorStage.select(chosen), [start.stones[0]]);
    for (const [key, x, y] of cases) {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press(key);
      await settle();
      assert.equal((await statusLine(page)).text, LETTERING_MOVED, key);
      const now = await lettering();
      assert.deepEqual([now.x, now.y], [x, y], key);
      assert.deepEqual(now.imageStones, start.imageStones, key);
      assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), now.stones, key);
      assert.deepEqual([glyphBegins().at(-1).params.x, glyphBegins().at(-1).params.y], [x, y], key);
    }

    // A drag of a lettering stone moves the text by as far as the pointer went.
    const moved = await lettering();
    const from = await page.evaluate((index) => window.QMSProjectAuthorityG139.project.stones[index], moved.stones[0]);
    const press = await pageOf(page, from.x, from.y);
    const to = await pageOf(page, from.x + 10, from.y);
    await page.evaluate(() => window.status('', 'info'));
    await page.mouse.move(press.x, press.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    await settle();
    assert.equal((await statusLine(page)).text, LETTERING_MOVED);
    const dragged = await lettering();
    const travelled = await page.evaluate(([a, b]) => (b.x - a.x) / window.KVEditorStage.zoom, [press, to]);
    assert.ok(Math.abs(dragged.x - (moved.x + travelled)) < 0.01, `${dragged.x} after ${travelled} mm`);
    assert.equal(dragged.y, moved.y);
    assert.deepEqual(moveCalls(), [], 'no move gesture is asked of the host');

    // Each move is one step of the history.
    await page.click('#undo');
    await page.locator('#kv-status').filter({ hasText: 'Undid: move lettering' }).waitFor();
    assert.deepEqual([(await lettering()).x, (await lettering()).y], [moved.x, moved.y]);

    // Let go over the image stones, the lettering cannot stand: it stays, and its job is let go.
    const undone = await lettering();
    const stone = await page.evaluate((index) => window.QMSProjectAuthorityG139.project.stones[index], undone.stones[0]);
    const grip = await pageOf(page, stone.x, stone.y);
    const over = await pageOf(page, stone.x - (undone.x - 47), stone.y - (undone.y - 15));
    const cancels = () => sent.filter((call) => call.name === 'native_project_glyph_g165' &&
      call.args.request.operation === 'cancel').length;
    const cancelled = cancels();
    await page.evaluate(() => window.status('', 'info'));
    await page.mouse.move(grip.x, grip.y);
    await page.mouse.down();
    await page.mouse.move(over.x, over.y, { steps: 5 });
    await page.mouse.up();
    await page.locator('#kv-status').filter({ hasText: BLOCKED }).waitFor();
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && window.QMSProjectAuthorityG139.generationPreview === null);
    assert.deepEqual(await lettering(), undone);
    assert.equal(cancels(), cancelled + 1);

    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// Another window (here an edit sent straight to the host) changes the project while a stone is
// dragged, or before an arrow key nudges a stone this window chose on the project as it showed it:
// the host ends the gesture, or refuses it at the old revision. The page shows the project as it is
// now and says nothing moved, instead of the host's sentence over the old project.
test('a drag or a nudge that another window overtakes shows the project as it is now and says nothing moved', async () => {
  const said = 'The project changed outside this window; its latest state is now shown. Nothing was moved; ' +
    'move the stones again on the project as shown.';
  const elsewhere = (page, hex) => page.evaluate(async (colour) => {
    const { session, revision } = window.QMSProjectAuthorityG139.status;
    return window.CorvensteadHost.invoke('native_project_edit_g139',
      { session, expectedRevision: revision, jobId: 1, edit: { action: 'recolor', selected: [4], hex: colour } });
  }, hex);
  const cases = [
    {
      name: 'a drag', move: async (page) => {
        const first = await pageOf(page, 20, 80);
        const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
        await page.mouse.move(first.x, first.y);
        await page.mouse.down();
        await page.mouse.move(first.x, first.y + 2.5 * zoom, { steps: 3 });
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.moving);
        const changed = await elsewhere(page, '#00ff00');
        await page.mouse.move(first.x, first.y + 5 * zoom, { steps: 3 });
        await page.mouse.up();
        return changed;
      },
    },
    {
      name: 'a nudge', move: async (page) => {
        const first = await pageOf(page, 20, 80);
        await page.mouse.click(first.x, first.y);
        await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
        const changed = await elsewhere(page, '#0000ff');
        await page.keyboard.press('ArrowRight');
        return changed;
      },
    },
  ];
  for (const { name, move } of cases) {
    await withProject(async ({ page }) => {
      const changed = await move(page);
      await page.locator('#kv-status').filter({ hasText: said }).waitFor();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      assert.deepEqual([(await statusLine(page)).tone, await revision(page), await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones)],
        ['error', changed.revision, JSON.parse(changed.documentText).stones], name);
    });
  }
});
