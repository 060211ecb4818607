// Adding stones with the stage's Add tool on a new project, against the browser test host: the host
// places each stone (at the click or the nearest free slot) and the page shows what it placed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createProject, sessionMirror, statusLine, usePageHost, waitForRevision, waitForStatus, withProjectPage } from './page-harness.mjs';

// The host's drop search, asked before the edit is sent, finds no place for a stone far outside.
const NO_SLOT = 'Outside the design bounds. No valid slot found within snap range.';

usePageHost({ scratch: 'stone-add' });

const screenOf = (page, x, y) => page.evaluate(([px, py]) => window.KVEditorStage.toScreen(px, py), [x, y]);

async function clickAt(page, design) {
  const point = await screenOf(page, design.x, design.y);
  await page.locator('#kv-stage-canvas').click({ position: point });
}

test('the Add tool places stones clear of each other and a click outside the design is refused', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const created = await createProject(page);
    const { diameter, holeExtra, gap, width } = created.project.options;
    assert.equal(width, 254);
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    assert.equal(await page.isVisible('.kv-stage-tools [data-tool="add"]'), true);
    await page.click('.kv-stage-tools button[data-tool="add"]');

    // Free space, the second click a little more than one pitch from the first stone.
    const clicks = [{ x: 100, y: 100 }, { x: 104, y: 100.5 }];
    for (const [n, design] of clicks.entries()) {
      await clickAt(page, design);
      const mirror = await waitForRevision(page, created.status.revision + n + 1);
      assert.equal(mirror.project.stones.length, n + 1);
    }
    const adds = sent.filter((command) => command.name === 'native_project_edit_g139').map((command) => command.args.edit);
    assert.equal(adds.length, 2);
    for (const [n, edit] of adds.entries()) {
      assert.equal(edit.action, 'add');
      assert.equal(edit.color, 0);
      assert.ok(Math.abs(edit.x - clicks[n].x) < 0.5 && Math.abs(edit.y - clicks[n].y) < 0.5, `${edit.x}, ${edit.y}`);
    }

    const { project, status } = await sessionMirror(page);
    const pitch = diameter + holeExtra + gap;
    const [first, second] = project.stones;
    for (const [n, stone] of project.stones.entries()) {
      assert.ok(Math.hypot(stone.x - adds[n].x, stone.y - adds[n].y) < 1e-4, 'a click on free space keeps its place');
    }
    assert.ok(Math.hypot(second.x - first.x, second.y - first.y) >= pitch - 1e-9,
      `(${second.x}, ${second.y}) is ${Math.hypot(second.x - first.x, second.y - first.y)} mm from (${first.x}, ${first.y})`);
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [1], 'the new stone is selected');

    // Far outside the 254 mm design: the host finds no slot and the revision stays.
    await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.setView(0.5, stage.view.width / 2 - 1000 * 0.5, stage.view.height / 2 - 100 * 0.5);
    });
    await clickAt(page, { x: 1000, y: 100 });
    await waitForStatus(page, NO_SLOT);
    assert.deepEqual(await statusLine(page), { text: NO_SLOT, tone: 'error', elements: 0 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal(sent.filter((command) => command.name === 'native_project_edit_g139').length, 2, 'no edit is sent');
    const after = await sessionMirror(page);
    assert.equal(after.status.revision, status.revision);
    assert.equal(after.project.stones.length, 2);

    // Undo and Redo name the step as the other edits do, by what it did to how many stones.
    await page.click('#undo');
    await waitForRevision(page, status.revision + 1);
    assert.deepEqual(await statusLine(page), { text: 'Undid: add 1 stone', tone: 'info', elements: 0 });
    await page.click('#redo');
    await waitForRevision(page, status.revision + 2);
    assert.deepEqual(await statusLine(page), { text: 'Redid: add 1 stone', tone: 'info', elements: 0 });
  });
});
