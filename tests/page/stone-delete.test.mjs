// Deleting stones on START.html against the browser test host: Delete and the eraser (a click, a
// box) on project files opened through the host's file dialog. The host answers every delete, so
// protected stones are refused in its words, and a delete pressed twice or queued behind another
// takes no more than the stones chosen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lineWhileHeld, statusLine, usePageHost } from './page-harness.mjs';
import { BIG, RED, BLUE, rowOfFive, withStage, openProject, stoneCount, tags, selection, screenOf,
  clickCanvas, dragCanvas, settle } from './stone-stage.mjs';

const PROTECTED = 'Protected native stones cannot be deleted';

usePageHost({ scratch: 'stone-delete' });

test('protected stones are refused by the host; the eraser deletes what it touches', async () => {
  await withStage(async ({ page, edits }) => {
    await openProject(page, {
      stones: rowOfFive((i) => (i === 2 ? { locked: true } : {})),
      layers: [{ color: RED, hidden: false }],
      options: BIG,
    });
    const at = [];
    for (let i = 0; i < 5; i += 1) at.push(await screenOf(page, 20 + 30 * i, 80));

    await clickCanvas(page, at[1]);
    await clickCanvas(page, at[2], ['Shift']);
    await page.keyboard.press('Delete');
    await page.locator('#kv-status').filter({ hasText: PROTECTED }).waitFor();
    assert.deepEqual(await statusLine(page), { text: PROTECTED, tone: 'error', elements: 0 });
    assert.equal(await stoneCount(page), 5);
    assert.deepEqual(await selection(page), [1, 2], 'a refused delete keeps the selection');

    // The eraser says what it deleted, as the toolbar's Delete does, replacing the refusal.
    await page.click('.kv-stage-tools button[data-tool="erase"]');
    await clickCanvas(page, at[0]);
    await page.locator('#kv-status').filter({ hasText: 'Deleted 1 stone.' }).waitFor();
    assert.deepEqual(await statusLine(page), { text: 'Deleted 1 stone.', tone: 'success', elements: 0 });
    assert.deepEqual(await tags(page), [1, 2, 3, 4]);
    // A rectangle of the eraser deletes every stone inside it, in document order.
    await dragCanvas(page, { x: at[3].x - 20, y: at[3].y - 20 }, { x: at[4].x + 20, y: at[4].y + 20 });
    await page.locator('#kv-status').filter({ hasText: 'Deleted 2 stones.' }).waitFor();
    assert.deepEqual(await statusLine(page), { text: 'Deleted 2 stones.', tone: 'success', elements: 0 });
    assert.deepEqual(await tags(page), [1, 2]);
    // The eraser on a protected stone alone sends nothing and says why, in the host's words.
    await page.evaluate(() => window.status('', 'info'));
    await clickCanvas(page, at[2]);
    await page.locator('#kv-status').filter({ hasText: PROTECTED }).waitFor();
    assert.deepEqual(await tags(page), [1, 2]);
    // A click of the eraser on empty space sends nothing.
    await clickCanvas(page, { x: at[0].x, y: at[0].y - 60 });
    await settle(page);
    assert.deepEqual(edits, [
      { action: 'delete', selected: [1, 2] },
      { action: 'delete', selected: [0] },
      { action: 'delete', selected: [2, 3] },
    ]);
  });
});

// An eraser box over the row of five, with the flags and colours of each case: the eraser takes the
// stones the host may delete and leaves the protected ones (each of the four flags, read as the host
// reads them), and a stone of a hidden colour is neither taken nor counted, as it is not shown.
test('an eraser box takes the unprotected stones under it and keeps the protected ones', async () => {
  const flagged = (marks) => (i) => marks[i] ?? {};
  const cases = [
    { name: 'unprotected only', marks: {}, sent: [0, 1, 2, 3, 4], left: [],
      line: 'Deleted 5 stones.' },
    { name: 'flags that are not set', marks: { 0: { locked: false }, 1: { protected: 0 }, 2: { repairLocked: '' },
      3: { repairProtected: null } }, sent: [0, 1, 2, 3, 4], left: [], line: 'Deleted 5 stones.' },
    // What keeps a stone through a repair (placed by hand, or moved off its generated home) does not
    // keep it from a delete.
    { name: 'placed by hand or off its home', marks: { 1: { placementRole: 'manual' },
      3: { anchorId: 'a-3', generationId: 'g-1', homeX: 100, homeY: 60 } }, sent: [0, 1, 2, 3, 4], left: [], line: 'Deleted 5 stones.' },
    ...[['locked', true], ['protected', 1], ['repairLocked', 'yes'], ['repairProtected', true], ['locked', {}],
      ['repairProtected', []], ['protected', 'false']].map(([flag, value]) => ({
      name: `${flag} = ${JSON.stringify(value)}`, marks: { 2: { [flag]: value } }, sent: [0, 1, 3, 4], left: [2],
      line: 'Deleted 4 stones; 1 protected stone kept.',
    })),
    { name: 'mixed, two kept', marks: { 0: { repairProtected: true }, 3: { locked: 1 } }, sent: [1, 2, 4], left: [0, 3],
      line: 'Deleted 3 stones; 2 protected stones kept.' },
    { name: 'hidden colour beside a protected stone', marks: { 1: { color: 1 }, 2: { locked: true }, 4: { color: 1, locked: true } },
      sent: [0, 3], left: [1, 2, 4], line: 'Deleted 2 stones; 1 protected stone kept.' },
    { name: 'protected only', marks: { 0: { locked: true }, 1: { protected: true }, 2: { repairLocked: true },
      3: { repairProtected: true }, 4: { locked: 'yes' } }, sent: null, left: [0, 1, 2, 3, 4], line: PROTECTED },
  ];
  for (const { name, marks, sent, left, line } of cases) {
    await withStage(async ({ page, edits }) => {
      await openProject(page, {
        stones: rowOfFive(flagged(marks)),
        layers: [{ color: RED, hidden: false }, { color: BLUE, hidden: true }],
        options: BIG,
      });
      const first = await screenOf(page, 20, 80);
      const last = await screenOf(page, 140, 80);
      await page.click('.kv-stage-tools button[data-tool="erase"]');
      await page.evaluate(() => window.status('Earlier report.', 'info'));
      const box = () => dragCanvas(page, { x: first.x - 20, y: first.y - 20 }, { x: last.x + 20, y: last.y + 20 });
      if (sent === null) {
        await box();
        await page.locator('#kv-status').filter({ hasText: line }).waitFor();
        await settle(page);
        assert.deepEqual(await statusLine(page), { text: line, tone: 'error', elements: 0 }, name);
      } else {
        // The working line counts the stones sent, not the stones under the box.
        const shown = await lineWhileHeld(page, 'native_project_edit_g139', box, { answer: line });
        assert.deepEqual(shown, {
          waiting: { text: `Deleting ${sent.length} ${sent.length === 1 ? 'stone' : 'stones'}…`, tone: 'info', elements: 0 },
          answered: { text: line, tone: 'success', elements: 0 },
        }, name);
      }
      assert.deepEqual(edits, sent === null ? [] : [{ action: 'delete', selected: sent }], name);
      assert.deepEqual(await tags(page), left, name);
    });
  }
});

// A click of the eraser near a protected stone (holes 6 mm across): the click's reach, the hole's
// radius, holds stones 1 and 2 at some points, stone 1 alone at others.
test('an eraser click takes the nearest deletable stone in its reach, passing over a nearer protected one', async () => {
  const stones = [{ x: 20, tag: 0 }, { x: 50, tag: 1, locked: true }, { x: 54, tag: 2 }, { x: 110, tag: 3, repairProtected: true },
    { x: 140, tag: 4 }].map((stone) => ({ y: 80, color: 0, ...stone }));
  const cases = [
    { name: 'a protected stone nearest, a deletable one in reach', x: 51.5, sent: [2], line: 'Deleted 1 stone.', tone: 'success' },
    { name: 'the deletable stone nearest', x: 53, sent: [2], line: 'Deleted 1 stone.', tone: 'success' },
    { name: 'protected stones only in reach', x: 47.5, sent: null, line: PROTECTED, tone: 'error' },
    { name: 'on a protected stone alone', x: 110, sent: null, line: PROTECTED, tone: 'error' },
    { name: 'no stone in reach', x: 80, sent: null, line: 'No stone here', tone: 'info' },
  ];
  for (const { name, x, sent, line, tone } of cases) {
    await withStage(async ({ page, edits }) => {
      await openProject(page, { stones, layers: [{ color: RED, hidden: false }], options: BIG });
      await page.click('.kv-stage-tools button[data-tool="erase"]');
      await page.evaluate(() => window.status('Earlier report.', 'info'));
      await clickCanvas(page, await screenOf(page, x, 80));
      await page.locator('#kv-status').filter({ hasText: line }).waitFor();
      await settle(page);
      assert.deepEqual(await statusLine(page), { text: line, tone, elements: 0 }, name);
      assert.deepEqual(edits, sent === null ? [] : [{ action: 'delete', selected: sent }], name);
      const left = [0, 1, 2, 3, 4].filter((tag) => sent === null || !sent.includes(tag));
      assert.deepEqual(await tags(page), left, name);
    });
  }
});

test('a second delete queued behind the first never removes another stone', async () => {
  await withStage(async ({ page }) => {
    await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
    // Two presses of the toolbar's Delete with one stone selected: the second still names index 1,
    // which after the first delete would be another stone. It must be refused, not applied.
    const outcomes = await page.evaluate(async () => {
      const session = window.QMSProjectAuthorityG139;
      session.selection = [1];
      const first = session.deleteSelection();
      const second = session.deleteSelection();
      const settled = await Promise.allSettled([first, second]);
      return settled.map((result) => result.status);
    });
    assert.deepEqual(outcomes, ['fulfilled', 'rejected']);
    assert.deepEqual(await tags(page), [0, 2, 3, 4]);
  });
});

// A double click on the toolbar's Delete: the second press comes while the first delete is applied
// and is ignored, as the Delete key is, rather than sent for the list as it was and refused.
test('a double click on Delete deletes the selected stone once and reports no failure', async () => {
  await withStage(async ({ page, edits }) => {
    await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [1]; });
    // The host's answer waits until both presses are in: on a loaded machine the browser may hand
    // over the second press only after a quick first delete has ended, and that one is then a press
    // on no selection, which says so.
    let answer;
    const answered = new Promise((resolve) => { answer = resolve; });
    await page.route('**/ipc/native_project_edit_g139', async (route) => { await answered; await route.continue(); });
    await page.dblclick('#deleteSelected');
    answer();
    await page.locator('#kv-status').filter({ hasText: 'Deleted 1 stone.' }).waitFor();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await settle(page);
    assert.deepEqual(await tags(page), [0, 2, 3, 4]);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 1);
    assert.equal(edits.filter((edit) => edit.action === 'delete').length, 1);
    const shown = await statusLine(page);
    assert.deepEqual([shown.text, shown.tone], ['Deleted 1 stone.', 'success']);
  });
});

// Two presses of Delete that reach the page in one turn of its event loop (a script's key events, or
// a key and a click handled together): the first delete is on its way before the second is looked
// at, so the second is ignored rather than sent for the list as it was and refused by the host.
test('two presses of Delete in one turn of the page send one delete and report it once', async () => {
  const cases = [
    { name: 'two Delete keys', presses: ['key', 'key'] },
    { name: 'a Delete key and the toolbar button', presses: ['key', 'button'] },
    { name: 'two clicks on the toolbar button', presses: ['button', 'button'] },
  ];
  for (const { name, presses } of cases) {
    await withStage(async ({ page, edits }) => {
      await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
      await page.evaluate(() => {
        window.QMSProjectAuthorityG139.selection = [1];
        const shown = [];
        window.shownLines = shown;
        const previous = window.status;
        window.status = (text, tone) => {
          shown.push([String(text), tone]);
          return previous(text, tone);
        };
      });
      await page.evaluate((kinds) => {
        for (const kind of kinds) {
          if (kind === 'key') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Delete', bubbles: true, cancelable: true }));
          else document.getElementById('deleteSelected').click();
        }
      }, presses);
      await page.locator('#kv-status').filter({ hasText: 'Deleted 1 stone.' }).waitFor();
      await settle(page);
      assert.equal(edits.filter((edit) => edit.action === 'delete').length, 1, name);
      assert.deepEqual(await tags(page), [0, 2, 3, 4], name);
      const after = await page.evaluate(() => ({
        revision: window.QMSProjectAuthorityG139.status.revision,
        undo: window.QMSProjectAuthorityG139.history.undo,
        shown: window.shownLines.filter(([text]) => text !== ''),
      }));
      // One delete under way and one report of it.
      assert.deepEqual(after, { revision: 1, undo: 1,
        shown: [['Deleting the selected stones…', 'info'], ['Deleted 1 stone.', 'success']] }, name);
    });
  }
});

// A person's double click on a quick host: the first click's edit has ended before the second click
// comes, which the browser still counts as part of the one press (its `detail` is 2). The toolbar's
// Delete takes it as that press, not as a second edit over the first one's report (a second delete,
// with the selection gone, said "Select stones first."); Undo and Redo take every quick click as a
// step, as a user walking back several steps clicks; a click from the keyboard (Enter on the focused
// button) acts every time.
test('the second click of a double click on Delete does nothing more; on Undo or Redo it takes a further step', async () => {
  const clickOnce = async (page, selector, count) => {
    const box = await page.locator(selector).boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down({ clickCount: count });
    await page.mouse.up({ clickCount: count });
  };
  const historyOf = (page) => page.evaluate(() => ({ ...window.QMSProjectAuthorityG139.history }));
  const cases = [
    { name: 'Delete', button: '#deleteSelected', steps: 0, report: 'Deleted 1 stone.', tags: [0, 2, 3, 4], history: { undo: 1, redo: 0 } },
    { name: 'Undo', button: '#undo', steps: 2, report: 'Undid: delete 1 stone', tags: [0, 1, 2, 3, 4], history: { undo: 0, redo: 2 } },
    { name: 'Redo', button: '#redo', steps: 2, undone: 2, report: 'Redid: delete 1 stone', tags: [0, 3, 4], history: { undo: 2, redo: 0 } },
  ];
  for (const { name, button, steps, undone = 0, report, tags: left, history } of cases) {
    await withStage(async ({ page }) => {
      await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
      // The steps that Undo and Redo walk: two deletes, the newest taken back `undone` times.
      await page.evaluate(async ({ steps: count, undone: back }) => {
        const session = window.QMSProjectAuthorityG139;
        for (let step = 0; step < count; step += 1) {
          session.selection = [1];
          await session.deleteSelection();
        }
        for (let step = 0; step < back; step += 1) await session.undo();
        session.selection = [1];
      }, { steps, undone });
      await settle(page);
      await page.evaluate(() => window.status('', 'info'));
      await clickOnce(page, button, 1);
      await page.locator('#kv-status').filter({ hasText: report }).waitFor();
      await settle(page);
      await clickOnce(page, button, 2);
      await page.waitForTimeout(300);
      await settle(page);
      assert.deepEqual({ tags: await tags(page), history: await historyOf(page), status: (await statusLine(page)).text },
        { tags: left, history, status: report }, name);
    });
  }
  // Enter on the focused Delete button clicks it with no pointer (detail 0): it deletes.
  await withStage(async ({ page }) => {
    await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [1]; });
    await page.focus('#deleteSelected');
    await page.keyboard.press('Enter');
    await page.locator('#kv-status').filter({ hasText: 'Deleted 1 stone.' }).waitFor();
    assert.deepEqual(await tags(page), [0, 2, 3, 4]);
  });
});
