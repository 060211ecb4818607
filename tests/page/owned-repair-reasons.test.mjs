// Owned Smart Repair from the page against the browser test host, on a generated project.
// A preview gives the host's reasons under its counts, so one that moves nothing says why, and how
// many problems it leaves, so one that moves stones but may not be applied says why too.
// The Edit menu's clean-ups remove overlapping and isolated stones of a uniform project.
// Forged replies are refused with the page's sentences and cancel the job once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openEditor, statusLine, usePageHost, waitForStatus,
  waitForRevision } from './page-harness.mjs';
import { COMMAND, TEXT, withProjectPage, session, openDocument, generatedProjects,
  waitForRepair } from './owned-repair-page.mjs';

usePageHost({ scratch: 'owned-repair-reasons' });

// Answers `operation` of the repair command with `forge(request)`, records the "cancel"s, and lets
// every other operation through to the host.
async function forge(page, operation, reply) {
  const cancels = [];
  await page.route(`**/ipc/${COMMAND}`, async (route) => {
    const { request } = JSON.parse(route.request().postData());
    if (request.operation === 'cancel') cancels.push(request.job);
    if (request.operation === operation || (operation === 'run' && request.operation === 'run')) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply(request)) });
    }
    return route.continue();
  });
  return cancels;
}

// A preview that moves nothing, or that may not be applied, says why in the host's own words: with
// gap filling switched off the proposal gives the reason, shown under the preview's line; the reasons
// of a reply, whatever the host sent, are shown as sentences or not at all, followed by the count of
// problems the proposal leaves when its summary gives a whole number above 0.
test('a repair preview shows the host\'s reasons beside its counts', async () => {
  await withProjectPage(async ({ page }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'reasons.qmsproject', gaps);
    const reasons = () => page.evaluate(() => {
      const paragraph = document.getElementById('owned-repair-reasons');
      return paragraph.hidden ? null : paragraph.textContent;
    });
    assert.equal(await reasons(), null);
    await page.uncheck('#g153Fill');
    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    assert.match(await reasons() ?? '', /Gap filling disabled for outlines, explicit wider pitches, excluded sources or your setting\./);

    // The reply's warning, and the count of problems its summary says the proposal leaves (the
    // host's own when undefined).
    const cases = [
      [[], undefined, null],
      [null, undefined, null],
      [[3, '', ' ', { text: 'no' }], undefined, null],
      ['The retained lettering would overlap.', undefined, 'The retained lettering would overlap.'],
      [['Candidate introduced a new defect; proposal discarded.', 'Boundary bead 4 is protected.'], undefined,
        'Candidate introduced a new defect; proposal discarded. Boundary bead 4 is protected.'],
      [[], 1, '1 unresolved confirmed problem.'],
      [['Boundary bead 4 is protected.'], 6, 'Boundary bead 4 is protected. 6 unresolved confirmed problems.'],
      [[], 0, null],
      [[], 2.5, null],
      [[], -1, null],
      [[], '4', null],
    ];
    for (const [warning, unresolved, shown] of cases) {
      await page.route(`**/ipc/${COMMAND}`, async (route) => {
        if (JSON.parse(route.request().postData()).request.operation !== 'run') return route.continue();
        const response = await route.fetch();
        const reply = await response.json();
        const summary = unresolved === undefined ? reply.summary : { ...reply.summary, unresolved };
        return route.fulfill({ response, json: { ...reply, warning, summary } });
      });
      const previous = (await session(page)).repair.job;
      await page.click('#g153Preview');
      await page.waitForFunction((job) => window.QMSProjectAuthorityG139.repairPreview?.job > job ||
        document.getElementById('kv-status').dataset.tone === 'error', previous, { timeout: 120000 });
      await waitForRepair(page, TEXT.preview);
      assert.equal(await reasons(), shown, JSON.stringify([warning, unresolved]));
      await page.unroute(`**/ipc/${COMMAND}`);
    }
    // Discarding the preview takes its reasons with it.
    await page.click('#g153Cancel');
    await waitForStatus(page, 'Native repair cancelled or superseded');
    assert.equal(await reasons(), null);

    // Stones pushed closer than the spacing (their holes still clear): the proposal moves some of
    // them but leaves problems, so it may not be applied, and it says how many it leaves.
    await page.check('#g153Fill');
    await openDocument(page, 'near-misses.qmsproject', nearMisses(gaps));
    let summary = null;
    page.on('response', async (response) => {
      if (!response.url().endsWith(`/ipc/${COMMAND}`) || response.status() !== 200) return;
      const reply = await response.json().catch(() => null);
      if (reply !== null && typeof reply === 'object' && 'canApply' in reply) summary = reply.summary;
    });
    await page.click('#g153Preview');
    const blocked = await waitForRepair(page, TEXT.preview);
    assert.match(blocked.text, /^Native repair preview: [1-9]\d* moved, \d+ added\. No safe change is available to apply\.$/);
    await page.waitForFunction(() => !document.getElementById('owned-repair-reasons').hidden);
    assert.ok(summary !== null && summary.unresolved >= 1, JSON.stringify(summary));
    assert.equal(await reasons(), `${summary.unresolved} unresolved confirmed problem${summary.unresolved === 1 ? '' : 's'}.`);
  });
});

// `document` with three of its stones each pushed towards its nearest neighbour by 0.3, 0.2 and
// 0.1 mm: closer than the spacing allows, though their holes do not touch. A pushed stone's home
// moves with it, so that it does not count as placed by hand.
function nearMisses(document) {
  const stones = document.stones.map((stone) => ({ ...stone }));
  const round = (value) => Math.round(value * 10000) / 10000;
  for (const [index, push] of [[Math.floor(stones.length / 4), 0.3], [Math.floor(stones.length / 2), 0.2],
    [Math.floor((3 * stones.length) / 4), 0.1]]) {
    const stone = stones[index];
    const near = stones.filter((other) => other !== stone).reduce((best, other) =>
      (Math.hypot(other.x - stone.x, other.y - stone.y) < Math.hypot(best.x - stone.x, best.y - stone.y) ? other : best));
    const f = push / Math.hypot(near.x - stone.x, near.y - stone.y);
    stone.x = round(stone.x + (near.x - stone.x) * f);
    stone.y = round(stone.y + (near.y - stone.y) * f);
    if ('homeX' in stone) stone.homeX = stone.x;
    if ('homeY' in stone) stone.homeY = stone.y;
  }
  return { ...document, stones };
}

// The clean-ups of the Edit menu work on any project, not only in the repair inspection of a mixed
// one: overlapping holes the repair cannot settle, and a stone far from every other, are taken away
// as one undoable edit each, named after the clean-up alike in every window, and a layout with
// nothing to remove says so and stays as it was.
test('Edit menu clean-ups remove overlapping and isolated stones of a generated project', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const entry = (action) => `.kv-menu-items [data-kv-action="${action}"]`;
    assert.equal(await page.isDisabled(entry('removeOverlap')), true, 'no project yet');
    const { gaps, crowded } = await generatedProjects(page);
    const corner = { ...gaps.stones[0], x: 20, y: 20 };
    if ('homeX' in corner) Object.assign(corner, { homeX: 20, homeY: 20 });
    const lonely = { ...gaps, stones: [...gaps.stones, corner] };
    const cases = [
      ['removeOverlap', 'remove_overlap', crowded, 1, 'Removed 1 stone.', 'remove overlapping stones'],
      ['removeOverlap', 'remove_overlap', gaps, 0, 'No overlapping stones found.', null],
      ['removeIsolated', 'remove_isolated', lonely, 1, 'Removed 1 stone.', 'remove isolated stones'],
      ['removeIsolated', 'remove_isolated', gaps, 0, 'No isolated stones found.', null],
    ];
    for (const [action, mode, document, removed, said, step] of cases) {
      const label = `${action} of ${document.stones.length} stones`;
      const opened = await openDocument(page, `${action}-${document.stones.length}.qmsproject`, document);
      sent.length = 0;
      await page.click(`details.kv-menu:has(${entry(action)}) > summary`);
      await page.click(entry(action));
      await waitForStatus(page, said);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.deepEqual(sent.filter((call) => call.name === 'native_project_edit_g139').map((call) => call.args.edit),
        [{ action: 'cleanup', mode }], label);
      const after = await session(page);
      assert.equal(JSON.parse(after.documentText).stones.length, document.stones.length - removed, label);
      if (removed === 0) {
        assert.equal(after.status.revision, opened.status.revision, label);
        continue;
      }
      if (action === 'removeIsolated') {
        assert.ok(!JSON.parse(after.documentText).stones.some((stone) => stone.x === 20 && stone.y === 20), label);
      }
      const cleaned = after.documentText;
      await page.click('#undo');
      await waitForRevision(page, opened.status.revision + 2);
      assert.equal((await session(page)).documentText, opened.documentText, label);
      assert.equal((await statusLine(page)).text, `Undid: ${step}`, label);
      await page.click('#redo');
      await waitForRevision(page, opened.status.revision + 3);
      assert.equal((await session(page)).documentText, cleaned, label);
      assert.equal((await statusLine(page)).text, `Redid: ${step}`, label);
      // The host keeps the name this window gave the step: another window on the project, and this
      // one started again, name it as this one did.
      const other = await openEditor();
      try {
        const kept = await other.page.evaluate((id) => window.CorvensteadHost.invoke('native_project_read_g139',
          { session: id, expectedRevision: null }), after.status.session);
        assert.equal(kept.undoLabel, step, label);
      } finally {
        await other.context.close();
      }
      await page.reload();
      await waitForStatus(page, TEXT.recovered);
      await page.click('#undo');
      await waitForRevision(page, opened.status.revision + 4);
      assert.equal((await statusLine(page)).text, `Undid: ${step}`, label);
    }
    // A held repair preview is about these stones: the clean-ups wait until it is applied or let go.
    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    assert.equal(await page.isDisabled(entry('removeOverlap')), true);
    await page.click('#g153Cancel');
    await page.waitForFunction((selector) => !document.querySelector(selector).disabled, entry('removeOverlap'));
  });
});

test('forged replies are refused with the page\'s sentences and cancel the job once', async () => {
  await withProjectPage(async ({ page }) => {
    const { gaps } = await generatedProjects(page);
    const opened = await openDocument(page, 'forged.qmsproject', gaps);
    const { session: id, revision } = opened.status;
    const cases = [
      ['begin', () => ({ schema: 1, algorithm: 'owned-repair-g153-v1', job: 6000000000123, session: id, revision: revision + 1,
        width: 1000, height: 1000, options: gaps.options }), TEXT.identity],
      ['run', (request) => ({ schema: 1, algorithm: 'owned-repair-g153-v1', job: request.job + 1 }), TEXT.response],
      ['run', (request) => ({ schema: 1, algorithm: 'owned-repair-g153-v1', job: request.job, session: id, revision,
        stones: [{ x: 1, y: 1, color: 3 }], palette: ['#112233'], canApply: true }), TEXT.invalidPreview],
    ];
    for (const [operation, reply, refusal] of cases) {
      const cancels = await forge(page, operation, reply);
      await page.click('#g153Preview');
      assert.equal((await waitForStatus(page, refusal)).tone, 'error');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.equal(cancels.length, 1, refusal);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.repairPreview), null);
      await page.unroute(`**/ipc/${COMMAND}`);
    }
    assert.equal((await session(page)).status.revision, revision);
  });
});
