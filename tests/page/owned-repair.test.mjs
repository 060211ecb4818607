// Owned Smart Repair from the page against the browser test host, on a generated project the test
// changes in the project file it opens. With one stone pushed into its neighbour, "Analyze native
// repair" reports the collision and cancels its job, and the preview offers nothing to apply; with
// gaps, "Preview native repair" renders and uploads the frame in 65,536-byte chunks, prepares and
// proposes, Apply commits one revision and Undo gives the document back byte for byte. A retained
// mixed project with lettering, written from the mixed test fixture: the repair fills the gap in its
// image rows, leaves every lettering record as it was, numbers the added stones, and the repaired
// project opens again. With one of two colours hidden, only the visible colour's gap is filled.
// The host's reasons beside a preview's counts, the Edit menu's clean-ups and forged replies are in
// owned-repair-reasons.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { files, usePageHost, waitForStatus,
  waitForRevision } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';
import { COMMAND, TEXT, withProjectPage, squarePng, session, openDocument, generatedFrom, generatedProjects,
  waitForRepair, repairRequests } from './owned-repair-page.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

usePageHost({ scratch: 'owned-repair' });

test('analyse, preview, apply and undo a repair of a generated project', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps, crowded } = await generatedProjects(page);

    // The untouched generation breaks none of the repair's rules, its corner stones included.
    if (!(await page.evaluate(() => document.getElementById('kv-owned-repair').open))) {
      await page.click('#kv-owned-repair summary');
    }
    await page.click('#g153Analyze');
    const untouched = await waitForRepair(page, TEXT.analysis);
    assert.equal(JSON.parse(untouched.text.slice(TEXT.analysis.length)).boundaryViolations, 0, untouched.text);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    sent.length = 0;

    // Overlapping holes Smart Repair cannot resolve: the preview says so and offers no apply.
    const blocked = await openDocument(page, 'crowded.qmsproject', crowded);
    assert.equal(await page.evaluate(() => document.getElementById('g153Mode').value), 'balanced');
    assert.equal(await page.evaluate(() => document.getElementById('g153Fill').checked), true);
    await page.click('#g153Analyze');
    const analysed = await waitForRepair(page, TEXT.analysis);
    assert.equal(JSON.parse(analysed.text.slice(TEXT.analysis.length)).collisions, 1);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    let requests = repairRequests(sent);
    const { session: id, revision } = blocked.status;
    assert.deepEqual(requests[0], { operation: 'begin', session: id, revision, mode: 'balanced', fill_gaps: true });
    const chunks = requests.filter((r) => r.operation === 'chunk');
    assert.ok(chunks.length > 1);
    assert.ok(chunks.every((r, i) => r.offset === i * 65536 && Buffer.from(r.chunk, 'base64').length <= 65536));
    assert.deepEqual(requests.slice(1 + chunks.length).map((r) => (r.operation === 'run' ? `run ${r.action}` : r.operation)),
      ['prepare', 'run analyze', 'cancel']);
    await page.click('#g153Preview');
    const refused = await waitForRepair(page, TEXT.preview);
    assert.match(refused.text, / No safe change is available to apply\.$/);
    assert.equal(await page.isDisabled('#g153Apply'), true);

    // Gaps it can fill: the preview may be applied, as one undoable change.
    const opened = await openDocument(page, 'gaps.qmsproject', gaps);
    const before = opened.documentText;
    sent.length = 0;
    await page.click('#g153Preview');
    const shown = await waitForRepair(page, TEXT.preview);
    assert.match(shown.text, /^Native repair preview: \d+ moved, \d+ added\. Apply commits one undoable change\.$/);
    const preview = (await session(page)).repair;
    assert.ok(preview.moved + preview.added >= 1 && preview.canApply, shown.text);
    requests = repairRequests(sent);
    assert.deepEqual(requests.filter((r) => r.operation === 'run').map((r) => r.action), ['propose']);
    assert.equal((await session(page)).status.revision, opened.status.revision, 'a preview changes nothing');

    await page.click('#g153Apply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, opened.status.revision + 1);
    assert.equal(applied.project.stones.length, gaps.stones.length + preview.added);
    // The apply goes with the name of its step, which the host keeps for the other windows.
    const apply = sent.find((call) => call.name === COMMAND && call.args.request.operation === 'apply');
    assert.equal(apply.args.stepLabel, 'repair stones');
    const read = await page.evaluate((sessionId) => window.CorvensteadHost.invoke('native_project_read_g139',
      { session: sessionId, expectedRevision: null }), applied.status.session);
    assert.equal(read.undoLabel, 'repair stones');
    // The blocked preview's job was cancelled when this one began; the applied one needs none.
    const cancelled = repairRequests(sent).filter((r) => r.operation === 'cancel').map((r) => r.job);
    assert.ok(!cancelled.includes(preview.job), JSON.stringify(cancelled));

    await page.click('#undo');
    await waitForRevision(page, opened.status.revision + 2);
    assert.equal((await session(page)).documentText, before);
  });
});

// One proposal adds at most a preset's number of stones (16 for Balanced) and makes a bounded
// number of tests: a preview the bound cut short says more may be found, in the panel's words; one
// that found every gap it could fill does not (the test above).
test('a repair preview stopped at its search bound says further opportunities may remain', async () => {
  await withProjectPage(async ({ page }) => {
    const document = await generatedFrom(page, writeImage(files, 'square.png', squarePng()));
    // Every fourth stone taken away: far more gaps than one proposal fills.
    const sparse = { ...document, stones: document.stones.filter((_, i) => i % 4 !== 0) };
    assert.ok(document.stones.length - sparse.stones.length > 16);
    await openDocument(page, 'sparse.qmsproject', sparse);
    await page.click('#g153Preview');
    const shown = await waitForRepair(page, TEXT.preview);
    assert.match(shown.text, /^Native repair preview: \d+ moved, \d+ added\. Apply commits one undoable change\. /);
    assert.ok(shown.text.endsWith(' Local search budget reached; further opportunities may remain.'), shown.text);
    const preview = (await session(page)).repair;
    assert.equal(preview.limited, true);
    assert.ok(preview.added >= 1 && preview.added <= 16, shown.text);
    assert.equal(await page.evaluate(() => document.getElementById('owned-repair-note').textContent), shown.text);
  });
});

test('a mixed project keeps its lettering and numbers the stones a repair adds', async () => {
  await withProjectPage(async ({ page }) => {
    const fixture = JSON.parse(readFileSync(path.join(here, '..', '..', 'app', 'tests', 'data', 'owned', 'mixed_small.json'), 'utf8'));
    fixture.base.source.data = `data:image/png;base64,${squarePng().toString('base64')}`;
    const opened = await openDocument(page, 'mixed.qms70a', fixture);
    const lettering = (text) => JSON.parse(text).base.stones.filter((stone) => stone.text65);
    await page.click('#g153Preview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.repairPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    const preview = (await session(page)).repair;
    // Smart Repair fills the missing place of the image rows; nothing else changes.
    assert.ok(preview !== null && preview.canApply && preview.added >= 1, JSON.stringify(preview));
    await page.click('#g153Apply');
    await waitForStatus(page, TEXT.applied);
    await waitForRevision(page, opened.status.revision + 1);
    const after = JSON.parse((await session(page)).documentText).base.stones;
    assert.deepEqual(lettering((await session(page)).documentText), lettering(opened.documentText));
    const ids = after.map((stone) => stone.id70a);
    assert.equal(new Set(ids).size, ids.length);
    const added = after.filter((stone) => stone.repairAdded);
    assert.equal(added.length, preview.added);
    assert.ok(added.every((stone) => /^s70a-\d+$/.test(stone.id70a) && stone.owner70a === 'image' && stone.color === 1));
    // The repaired project saves and opens again.
    await openDocument(page, 'mixed-repaired.qms70a', JSON.parse((await session(page)).documentText));
  });
});

// Hidden colours are kept out of a repair: with the blue half of the design hidden, only the gap of
// the red half is filled, and the analysis counts the stones of the hidden colour and those the user
// protected from repair as fixed.
test('a hidden colour gets no added stones, and its stones and the protected ones count as fixed', async () => {
  await withProjectPage(async ({ page }) => {
    const halves = png(400, 300, (x, y) => {
      if (x < 100 || x >= 300 || y < 50 || y >= 250) return [0, 0, 0, 0];
      return x < 200 ? [30, 40, 160, 255] : [200, 40, 30, 255];
    });
    const generated = await generatedFrom(page, writeImage(files, 'halves.png', halves));
    assert.equal(generated.layers.length, 2);
    const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
    const centre = (color) => {
      const own = generated.stones.filter((stone) => stone.color === color);
      return { x: own.reduce((sum, s) => sum + s.x, 0) / own.length, y: own.reduce((sum, s) => sum + s.y, 0) / own.length };
    };
    const holes = [centre(0), centre(1)];
    const kept = generated.stones.filter((stone) => holes.every((hole) => distance(stone, hole) > 4.5));
    const stones = kept.map((stone) => (distance(stone, holes[1]) < 8 ? { ...stone, repairProtected: true } : stone));
    const protectedCount = stones.filter((stone) => stone.repairProtected).length;
    assert.ok(protectedCount > 0);
    const layers = generated.layers.map((layer, i) => ({ ...layer, hidden: i === 0 }));
    const opened = await openDocument(page, 'halves.qmsproject', { ...generated, layers, stones });

    await page.click('#g153Analyze');
    const analysed = await waitForRepair(page, TEXT.analysis);
    // The stones of the hidden colour stay fixed as well.
    const hiddenCount = stones.filter((stone) => stone.color === 0).length;
    assert.equal(JSON.parse(analysed.text.slice(TEXT.analysis.length)).protected, protectedCount + hiddenCount);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);

    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    const preview = (await session(page)).repair;
    assert.ok(preview.canApply && preview.added >= 1, JSON.stringify(preview));
    await page.click('#g153Apply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, opened.status.revision + 1);
    assert.equal(applied.project.stones.length, stones.length + preview.added);
    assert.deepEqual(applied.project.stones.slice(stones.length).map((stone) => stone.color),
      Array(preview.added).fill(1));
    assert.deepEqual(applied.project.stones.slice(0, stones.length).map(({ x, y }) => [x, y]),
      stones.map(({ x, y }) => [x, y]));

    await page.click('#undo');
    await waitForRevision(page, opened.status.revision + 2);
    assert.equal((await session(page)).documentText, opened.documentText);
  });
});

// Opened through Open rather than the repair inspection, a mixed project whose holes overlap is
// refused by the repair; the panel then offers the clean-up the refusal names, until it has run.
test('a repair refused for overlapping holes offers Remove overlapping stones in its panel', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const fixture = JSON.parse(readFileSync(path.join(here, '..', '..', 'app', 'tests', 'data', 'owned', 'mixed_small.json'), 'utf8'));
    fixture.base.source.data = `data:image/png;base64,${squarePng().toString('base64')}`;
    const crowded = fixture.base.stones.find((stone) => stone.x === 43.6 && stone.y === 40);
    crowded.x = 41;
    const opened = await openDocument(page, 'overlapping.qms70a', fixture);
    assert.equal(await page.isHidden('#g153RemoveOverlap'), true);
    await page.click('#g153Preview');
    const refusal = 'Remove overlaps with native cleanup before mixed Smart Repair';
    await page.locator('#kv-status').filter({ hasText: refusal }).waitFor({ timeout: 120000 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal(await page.isVisible('#g153RemoveOverlap'), true);
    assert.equal(await page.isEnabled('#g153RemoveOverlap'), true);

    sent.length = 0;
    await page.click('#g153RemoveOverlap');
    await page.locator('#kv-status').filter({ hasText: /^Removed \d+ stones?\.$/ }).waitFor({ timeout: 120000 });
    await waitForRevision(page, opened.status.revision + 1);
    const edits = sent.filter((call) => call.name === 'native_project_edit_g139').map((call) => call.args.edit);
    assert.deepEqual(edits, [{ action: 'cleanup', mode: 'remove_overlap' }]);
    assert.equal(await page.isHidden('#g153RemoveOverlap'), true);
  });
});
