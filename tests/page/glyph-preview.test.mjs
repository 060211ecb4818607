// A lettering preview of the owned lettering job on START.html against the browser test host, once
// it is made: one that outlives its job, one an undo leaves, one a field changed after it lets go,
// and a job discarded on its way. Each ends with one "cancel" and Apply off, and the project as it
// was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { statusLine, usePageHost, waitForRevision, expireHeldPreview,
  withProjectPage } from './page-harness.mjs';
import { GLYPH, mixedProject, openProject, fillDialog, glyphCalls, operations, heldPreview,
  previewLettering } from './glyph-page.mjs';

usePageHost({ scratch: 'glyph-preview' });

// The host refuses a lettering job's apply from 120 s after its begin on, whatever came between: a
// preview held that long is let go, with Apply off and the reason on the status line.
test('a held lettering preview that outlives its job says so and turns Apply off', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openProject(page, mixedProject());
    await page.clock.install();
    await fillDialog(page, { text: 'IL', em: 20, x: 127, y: 127, stone: 'SS10' });
    const pressed = await page.evaluate(() => Date.now());
    const held = await previewLettering(page);
    assert.equal(held?.canApply, true, (await statusLine(page)).text);
    assert.equal(await page.isDisabled('#letteringApply'), false);
    await expireHeldPreview(page, pressed, 'letteringApply');
    assert.equal(await heldPreview(page), null);
    assert.deepEqual(glyphCalls(sent).filter((request) => request.operation === 'cancel').map((request) => request.job),
      [held.job]);
    assert.equal((await page.evaluate(() => window.QMSProjectAuthorityG139.status)).revision, 0);
  }, GLYPH);
});

// An undo moves the project on under a held lettering preview, whose apply the host would refuse:
// the preview is let go, and the dialog it was made in says why its Apply went off until the
// lettering is previewed again.
test('a lettering preview left by an undo says so in the lettering dialog until it is previewed again', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const stale = 'The project changed since this preview. Preview it again.';
    const note = () => page.$eval('#lettering-note', (line) => ({ text: line.textContent, tone: line.dataset.tone }));
    await openProject(page, mixedProject());
    await fillDialog(page, { text: 'IL', em: 20, x: 127, y: 127, stone: 'SS10' });
    assert.equal((await previewLettering(page))?.canApply, true, (await statusLine(page)).text);
    await page.click('#letteringApply');
    const applied = await waitForRevision(page, 1);
    // The apply goes with the name of its step, which the host keeps for the other windows.
    assert.equal(sent.find((call) => call.args.request?.operation === 'apply').args.stepLabel, 'add lettering');
    const read = await page.evaluate((sessionId) => window.CorvensteadHost.invoke('native_project_read_g139',
      { session: sessionId, expectedRevision: null }), applied.status.session);
    assert.equal(read.undoLabel, 'add lettering');
    await fillDialog(page, { text: 'LI', em: 20, x: 127, y: 200, stone: 'SS10' });
    assert.equal((await previewLettering(page))?.canApply, true, (await statusLine(page)).text);
    assert.equal(await page.isDisabled('#letteringApply'), false);

    await page.click('#undo');
    await waitForRevision(page, 2);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null);
    assert.deepEqual(await note(), { text: stale, tone: 'warning' });
    assert.equal(await page.isDisabled('#letteringApply'), true);
    assert.equal((await statusLine(page)).text, 'Undid: add lettering');

    const again = await previewLettering(page);
    assert.equal(again?.canApply, true, (await statusLine(page)).text);
    assert.deepEqual(await note(), { text: `${again.lettering} lettering stones · ${again.stones} in the design`, tone: 'info' });
  }, GLYPH);
});

// "Discard lettering" is the dialog's way out of the job it started, also while that job is on its
// way: held at one step of the road, the user discards, the host is told once, and the project stays.
test('Discard lettering ends a lettering job on its way, at metrics or at generate', async () => {
  for (const step of ['metrics', 'generate']) {
    await withProjectPage(async ({ page, sent }) => {
      await openProject(page, mixedProject());
      const before = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
      let reached;
      const held = new Promise((resolve) => { reached = resolve; });
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      await page.route(`**/ipc/${GLYPH}`, async (route) => {
        const { request } = JSON.parse(route.request().postData());
        if (request.operation === step) {
          reached();
          await released;
        }
        return route.continue();
      });
      await fillDialog(page, { text: 'IL', em: 20, x: 127, y: 127 });
      await page.click('#letteringPreview');
      await held;
      try {
        assert.equal(await page.evaluate(() => document.getElementById('letteringCancel').disabled), false, step);
        await page.click('#letteringCancel');
        await page.locator('#kv-status').filter({ hasText: 'Lettering preview cancelled. The project is unchanged.' }).waitFor();
      } finally {
        release();
      }
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const ops = operations(sent);
      assert.equal(ops.filter((op) => op === 'cancel').length, 1, ops.join(' '));
      assert.ok(!ops.includes('apply'));
      assert.equal(await heldPreview(page), null);
      assert.equal((await statusLine(page)).text, 'Lettering preview cancelled. The project is unchanged.');
      assert.equal(await page.evaluate(() => document.getElementById('letteringCancel').disabled), true);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), before);
    }, GLYPH);
  }
});

// A field changed after a preview lets the preview go, so that Apply never commits lettering other
// than the one the fields show: at once for a preview held, on its arrival for one on its way. A
// field touched without a change keeps the preview.
test('a lettering field changed after its preview lets the preview go and says to preview again', async () => {
  const CHANGED = 'Settings changed. Preview again.';
  const cases = [
    { field: 'text', change: (page) => page.fill('#letteringText', 'XYZ') },
    { field: 'stone size', change: (page) => page.selectOption('#letteringStone', 'SS6') },
    { field: 'font', change: (page) => page.selectOption('#letteringFont', 'lora') },
    { field: 'place', change: (page) => page.fill('#letteringX', '100') },
    { field: 'colour', change: (page) => page.fill('#letteringColor', '#123456') },
  ];
  for (const c of cases) {
    await withProjectPage(async ({ page, sent }) => {
      await openProject(page, mixedProject());
      const before = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
      await fillDialog(page, { text: 'IL', em: 20, x: 127, y: 127, stone: 'SS10' });
      assert.notEqual(await previewLettering(page), null, c.field);
      // The same value again changes nothing.
      await page.locator('#letteringText').dispatchEvent('change');
      assert.notEqual(await heldPreview(page), null, c.field);
      await c.change(page);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null);
      await page.locator('#lettering-note').filter({ hasText: CHANGED }).waitFor();
      assert.equal((await statusLine(page)).text, CHANGED, c.field);
      assert.equal(await page.isDisabled('#letteringApply'), true, c.field);
      assert.equal(operations(sent).at(-1), 'cancel', c.field);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), before, c.field);
      // The next preview is of the fields as they stand.
      assert.notEqual(await previewLettering(page), null, c.field);
      assert.equal(await page.textContent('#lettering-note') === CHANGED, false, c.field);
    }, GLYPH);
  }
  // On its way: the preview that arrives after the change is let go with one cancel.
  await withProjectPage(async ({ page, sent }) => {
    await openProject(page, mixedProject());
    let reached;
    const arrived = new Promise((resolve) => { reached = resolve; });
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    await page.route(`**/ipc/${GLYPH}`, async (route) => {
      if (JSON.parse(route.request().postData()).request.operation === 'generate') {
        reached();
        await released;
      }
      return route.continue();
    });
    await fillDialog(page, { text: 'IL', em: 20, x: 127, y: 127 });
    await page.click('#letteringPreview');
    await arrived;
    await page.fill('#letteringText', 'XYZ');
    release();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.locator('#lettering-note').filter({ hasText: CHANGED }).waitFor();
    assert.equal(await heldPreview(page), null);
    assert.equal(operations(sent).filter((op) => op === 'cancel').length, 1, operations(sent).join(' '));
    assert.equal(await page.isDisabled('#letteringApply'), true);
  }, GLYPH);
});
