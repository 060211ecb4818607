// Dragging stones on START.html against the browser test host: a press on a stone begins a host move
// gesture, pointer moves ask for previews (one in flight, the latest position kept), the release
// drops the stones as one undoable change, and every other ending cancels the gesture.
// The arrow keys' nudges, and moves onto a neighbour, in a slot, in a mixed-size project or
// overtaken by another window, are in move-gesture-nudge.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { holdCommand, statusLine, usePageHost, waitForStartup, waitForStatus } from './page-harness.mjs';
import { MOVED, STONES, withProject, pageOf, stonesAt, revision } from './move-gesture-page.mjs';

const VIEW_CHANGED = 'View changed; native drag cancelled.';
const DRAG_CANCELLED = 'Drag cancelled; the stones stay where they were.';

usePageHost({ scratch: 'move-gesture' });

const idle = (page) => page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving);

// Presses stone 1 (at 50, 80 mm) and drags it 5 mm down, the button still held: the host's gesture
// holds the stone until `dropHeldDrag`.
async function holdDragOfStone1(page) {
  const stone = await pageOf(page, 50, 80);
  const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
  await page.mouse.move(stone.x, stone.y);
  await page.mouse.down();
  await page.mouse.move(stone.x, stone.y + 5 * zoom, { steps: 3 });
  assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.moving), true);
}

// Lets go of a held drag and waits until its move has landed.
async function dropHeldDrag(page) {
  await page.mouse.up();
  await page.locator('#kv-status').filter({ hasText: MOVED }).waitFor();
  await idle(page);
}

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
    await dropHeldDrag(page);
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
    await holdDragOfStone1(page);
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
    await dropHeldDrag(page);
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [1]);
    const moved = await stonesAt(page);
    assert.ok(Math.abs(moved[1][1] - 85) < 0.5, `stone 1 at y ${moved[1][1]}`);
    assert.deepEqual([moved[0], ...moved.slice(2)], [STONES[0], ...STONES.slice(2)].map((s) => [s.x, s.y]));
  });
});

test('the keys that delete or nudge stones are refused in words during a drag, which then moves only its own stone', async () => {
  const FINISH = 'Finish the pointer gesture first.';
  await withProject(async ({ page }) => {
    await holdDragOfStone1(page);
    const presses = [
      ['Delete', () => page.keyboard.press('Delete')],
      ['Backspace', () => page.keyboard.press('Backspace')],
      ['ArrowRight', () => page.keyboard.press('ArrowRight')],
      ['Shift+ArrowUp', () => page.keyboard.press('Shift+ArrowUp')],
      ['Delete button', () => page.evaluate(() => document.getElementById('deleteSelected').click())],
    ];
    for (const [name, press] of presses) {
      await page.evaluate(() => window.status('', 'info'));
      await press();
      assert.deepEqual(await statusLine(page), { text: FINISH, tone: 'error', elements: 0 }, name);
    }
    await dropHeldDrag(page);
    const moved = await stonesAt(page);
    assert.equal(moved.length, STONES.length);
    assert.ok(Math.abs(moved[1][1] - 85) < 0.5 && moved[1][0] === 50, `stone 1 at ${moved[1]}`);
    assert.deepEqual([moved[0], ...moved.slice(2)], [STONES[0], ...STONES.slice(2)].map((s) => [s.x, s.y]));
    assert.equal(await revision(page), 1);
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

// A selection above the live-preview limit is told that its placement waits for the release; a drag
// of it that ends without one must not leave that promise on the line.
test('a drag of a large selection ended by Escape or a lost window focus says it was cancelled', async () => {
  const grid = Array.from({ length: 130 }, (_, i) => ({ x: 10 + 8 * (i % 13), y: 10 + 8 * Math.floor(i / 13), color: 0 }));
  const endings = [
    ['Escape', (page) => page.keyboard.press('Escape')],
    ['window blur', (page) => page.evaluate(() => window.dispatchEvent(new Event('blur')))],
  ];
  for (const [name, end] of endings) {
    await withProject(async ({ page, operations }) => {
      await page.locator('#kv-stage-canvas').focus();
      await page.keyboard.press('Control+a');
      const from = await pageOf(page, 50, 10);
      const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      await page.mouse.move(from.x, from.y + 2 * zoom, { steps: 3 });
      await waitForStatus(page, 'Large selection: exact placement checked on release.');
      await end(page);
      await page.mouse.up();
      await idle(page);
      assert.deepEqual(await statusLine(page), { text: DRAG_CANCELLED, tone: 'info', elements: 0 }, name);
      assert.ok(!operations().includes('drop'), name);
      assert.deepEqual(await stonesAt(page), grid.map((s) => [s.x, s.y]), name);
    }, grid);
  }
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
    await dropHeldDrag(page);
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
    await dropHeldDrag(page);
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
