// Text Studio lettering through the Text and Effects dialog on START.html against the browser test
// host and its real studio commands: the layer editor opened on the project, its lettering reviewed
// on the artwork in the stone colours of its layer and applied as a Text Studio layer, on frames at
// the layer limits and on half pixels, and opened again from Effects and from Create from Text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, statusLine, usePageHost, withProjectPage } from './page-harness.mjs';
import { TEXT, LONG, artwork, session, waitForRevision, waitForStatus, listenForApplied, appliedEvents,
  studioLetteringInReview, previewRequests, openedProject } from './unified-page.mjs';

usePageHost({ scratch: 'unified-text-studio' });

test('Text Studio lettering: the layer editor is opened on the project, its lettering reviewed on the artwork and applied', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await page.click('#new');
    await waitForStatus(page, TEXT.created);
    await listenForApplied(page);
    // A text request with a project opens the Text Studio's layer editor, not the dialog.
    await page.click('#kv-ui01-text');
    const editor = page.locator('#ts04-layer-dialog');
    await editor.locator('#ts-continue').waitFor(LONG);
    assert.equal(await editor.locator('#ts04-layer-dialog-title').textContent(), 'Add lettering to artwork');
    assert.equal(await page.locator('#rr06-dialog[open]').count(), 0);

    // Its hand-on gives the lettering to the review on the artwork. "Back to Text Studio" cancels the
    // review's preview on the host and brings the editor back.
    await editor.locator('#ts-continue').click();
    await page.locator('#rr06-review[open]').waitFor(LONG);
    assert.equal(await page.textContent('#rr06-review-back'), 'Back to Text Studio');
    await page.click('#rr06-review-back');
    await page.waitForFunction(() => document.getElementById('ts04-layer-dialog')?.open === true, null, LONG);
    const abandoned = previewRequests(sent).at(-1).token;
    const cancelled = () => sent.some((call) => call.name === 'native_unified_cancel' && call.args.token === abandoned);
    for (let waited = 0; !cancelled() && waited < 5000; waited += 20) await page.waitForTimeout(20);
    assert.ok(cancelled(), 'the review preview is cancelled on the host');
    await editor.locator('#ts-continue').click();
    await page.locator('#rr06-review[open]').waitFor(LONG);
    assert.equal(await page.textContent('#rr06-review-title'), TEXT.reviewTitle);
    await page.waitForFunction(() => document.getElementById('rr06-review-note').dataset.tone !== 'info', null, LONG);
    const note = await page.evaluate(() => ({ text: document.getElementById('rr06-review-note').textContent,
      tone: document.getElementById('rr06-review-note').dataset.tone }));
    assert.equal(note.tone, 'success', note.text);
    assert.match(note.text, /^[\d,.\u00a0\u202f ]+ visible holes\. Original artwork retained; review and apply\.$/);
    assert.equal(await page.textContent('#rr06-review-apply'), 'Add lettering');
    const request = previewRequests(sent).at(-1);
    assert.equal(request.intent.action, 'studio_text');
    assert.equal(request.intent.layer, null);
    assert.deepEqual([request.intent.settings.mode, request.intent.settings.size], ['fill', 'SS6']);
    assert.equal(request.intent.settings.draft.frameWidthIn * 25.4, 254);
    // The default frame is square: the raster is 1000 pixels a side.
    assert.deepEqual([request.intent.raster.width, request.intent.raster.height], [1000, 1000]);
    assert.equal(Buffer.from(request.intent.raster.rgba, 'base64').length, 1000 * 1000 * 4);

    // Another script holds the page meanwhile: the page refuses before asking the host, which still
    // holds the lettering, so Apply stays on and applies once the page is free.
    await page.evaluate(() => { window.busy70a = true; });
    await page.click('#rr06-review-apply');
    await page.waitForFunction(() => document.getElementById('rr06-review-note').dataset.tone === 'error');
    assert.equal(await page.textContent('#rr06-review-note'), 'Finish the current editing operation first.');
    assert.equal(await page.isEnabled('#rr06-review-apply'), true);
    assert.ok(!sent.some((call) => call.name === 'native_unified_apply'));
    await page.evaluate(() => { window.busy70a = false; });
    await page.click('#rr06-review-apply');
    const applied = await waitForRevision(page, 1);
    assert.equal(applied.document.compositionRR06.layers[0].recipe.kind, 'studio_text');
    assert.equal(await page.locator('#rr06-review[open]').count(), 0);
    // Applied: the editor closes.
    await page.waitForFunction(() => document.getElementById('ts04-layer-dialog') === null);
    assert.equal((await appliedEvents(page)).length, 1);

    // Chosen in the Text and Effects dialog, the layer can be hidden or removed, but its letters are
    // recoloured in Text Studio only: the recolour controls are off and say so.
    const [lettering] = applied.document.compositionRR06.layers;
    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    await page.selectOption('#rr06-layer', lettering.id);
    const control = (id) => page.evaluate((name) => {
      const node = document.getElementById(name);
      return { disabled: node.disabled, title: node.title, reason: node.getAttribute('aria-description') };
    }, id);
    const off = { disabled: true, title: TEXT.studioRecolor, reason: TEXT.studioRecolor };
    assert.deepEqual([await control('rr06-layer-color'), await control('rr06-recolor')], [off, off]);
    assert.equal(await page.isEnabled('#rr06-visibility'), true);
    assert.equal(await page.isEnabled('#rr06-remove'), true);
    // Back on a new layer the controls are hidden with the layer actions and hold no reason.
    await page.selectOption('#rr06-layer', '');
    const on = { disabled: false, title: '', reason: null };
    assert.deepEqual([await control('rr06-layer-color'), await control('rr06-recolor')], [on, on]);
  });
});

// The Text Studio's live preview shows the stones its lettering is laid in on the artwork: the
// letters' colours matched to stone colours, in one colour or several, filled or outlined, with a
// shadow or without, as the review of the layer shows them.
test('Text Studio lettering: the live preview shows the stone colours the layer is laid in', async () => {
  await withProjectPage(async ({ page }) => {
    await page.click('#new');
    await waitForStatus(page, TEXT.created);
    const generated = [];
    // The page can show a preview ready before its reply's body has reached the test, which reads
    // it in a round of its own: a preview is read only once every request sent has been answered.
    const isGeneration = (request) => request.url().endsWith('/ipc/native_prepared_generate');
    let sent = 0;
    let settled = 0;
    page.on('request', (request) => { if (isGeneration(request)) sent += 1; });
    page.on('requestfailed', (request) => { if (isGeneration(request)) settled += 1; });
    page.on('response', async (response) => {
      if (!isGeneration(response.request())) return;
      try {
        const reply = await response.json();
        if (Array.isArray(reply.stones) && Array.isArray(reply.palette)) generated.push(reply);
      } catch { /* a cancelled preview has no reply to read */ } finally { settled += 1; }
    });
    await page.click('#kv-ui01-text');
    const editor = page.locator('#ts04-layer-dialog');
    await editor.locator('#ts-continue').waitFor(LONG);
    const status = editor.locator('#ts-preview-status');
    const ready = /^Rorizedoro preview ready · /;
    // The colours of the stones the live preview draws, once its preview of the current settings is ready.
    const previewed = async () => {
      await page.waitForTimeout(300);
      await status.filter({ hasText: ready }).waitFor(LONG);
      const until = Date.now() + LONG.timeout;
      while (settled < sent && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 20));
      const reply = generated.at(-1);
      return [...new Set(reply.stones.map((stone) => reply.palette[stone.color]))].sort();
    };
    // The colours of the layer's stones as the review on the artwork shows them.
    const reviewed = async () => {
      const answered = page.waitForResponse('**/ipc/native_unified_preview', LONG);
      await editor.locator('#ts-continue').click();
      const { preview } = await (await answered).json();
      await page.locator('#rr06-review[open]').waitFor(LONG);
      await page.click('#rr06-review-back');
      await page.waitForFunction(() => document.getElementById('ts04-layer-dialog')?.open === true, null, LONG);
      return [...new Set(preview.stones.map((stone) => stone[3]))].sort();
    };
    const cases = [['one colour', 'fill'], ['one colour', 'outline'], ['shadow', 'outline'], ['shadow', 'fill'],
      ['several colours', 'fill'], ['several colours', 'outline']];
    for (const [colours, mode] of cases) {
      if (colours === 'shadow') await editor.locator('#ts-shadow').check();
      if (colours === 'several colours') {
        await editor.locator('#ts-shadow').uncheck();
        await editor.locator('#ts-alternate').click();
      }
      await editor.locator('#ts-mode').selectOption(mode);
      const shown = await previewed();
      const laid = await reviewed();
      assert.deepEqual(shown, laid, `${colours}, ${mode}`);
    }
  });
});

// Text Studio lettering is laid out from the studio's draft, which the Text and Effects dialog does
// not edit: its layer there offers the Text Studio, opened on the layer with the words, layout and
// settings it was drawn with.
test('Effects opens the Text Studio on a Text Studio layer with its words and settings', async () => {
  await withProjectPage(async ({ page }) => {
    await page.click('#new');
    await waitForStatus(page, TEXT.created);
    await page.click('#kv-ui01-text');
    let editor = page.locator('#ts04-layer-dialog');
    await editor.locator('#ts-continue').waitFor(LONG);
    await editor.locator('#ts-words').fill('STAR');
    await page.waitForFunction(() => window.QMSTextStudioEntry.layerEditor().studio.getDraft().words === 'STAR');
    await editor.locator('#ts-layout').selectOption('Wave');
    await editor.locator('#ts-mode').selectOption('outline');
    await editor.locator('#ts-size').selectOption('SS10');
    await editor.locator('#ts-continue').click();
    await page.locator('#rr06-review-apply:not([disabled])').waitFor(LONG);
    await page.click('#rr06-review-apply');
    await waitForRevision(page, 1);
    await page.waitForFunction(() => document.getElementById('ts04-layer-dialog') === null, null, LONG);
    const [layer] = (await session(page)).document.compositionRR06.layers;
    assert.equal(layer.recipe.kind, 'studio_text');

    await page.click('#rr06-effects');
    await page.locator('#rr06-dialog[open]').waitFor();
    assert.equal(await page.isVisible('#rr06-studio-edit'), false, 'no layer chosen');
    await page.selectOption('#rr06-layer', layer.id);
    assert.equal(await page.textContent('#rr06-studio-edit'), 'Edit in Text Studio');
    await page.click('#rr06-studio-edit');
    editor = page.locator('#ts04-layer-dialog[open]');
    await editor.locator('#ts-continue').waitFor(LONG);
    assert.equal(await page.locator('#rr06-dialog[open]').count(), 0);
    assert.deepEqual({
      title: await editor.locator('#ts04-layer-dialog-title').textContent(),
      words: await editor.locator('#ts-words').inputValue(),
      layout: await editor.locator('#ts-layout').inputValue(),
      mode: await editor.locator('#ts-mode').inputValue(),
      size: await editor.locator('#ts-size').inputValue(),
    }, { title: 'Edit lettering', words: 'STAR', layout: 'Wave', mode: 'outline', size: 'SS10' });
    // The studio holds the layer's own draft, not a new one laid out from the words.
    assert.deepEqual(await page.evaluate(() => window.QMSTextStudioEntry.layerEditor().studio.getDraft()),
      layer.recipe.settings.draft);
    await editor.locator('#ts04-layer-dialog-close').click();
    await page.waitForFunction(() => document.getElementById('ts04-layer-dialog') === null);
  });
});

test('Text Studio lettering on frames whose shorter side falls on a half pixel: the review raster has the size the host checks', async () => {
  for (const [width, height, expected] of [[104, 74.1, [1000, 713]], [87.1, 107.2, [813, 1000]]]) {
    await withProjectPage(async ({ page, sent }) => {
      await openedProject(page, { width, height });
      await page.click('#kv-ui01-text');
      const editor = page.locator('#ts04-layer-dialog');
      await editor.locator('#ts-continue').waitFor(LONG);
      await editor.locator('#ts-continue').click();
      await page.locator('#rr06-review[open]').waitFor(LONG);
      await page.waitForFunction(() => document.getElementById('rr06-review-note').dataset.tone !== 'info', null, LONG);
      const { raster } = previewRequests(sent).at(-1).intent;
      assert.deepEqual([raster.width, raster.height], expected, `${width} × ${height} mm`);
      const note = await page.evaluate(() => document.getElementById('rr06-review-note').textContent);
      assert.doesNotMatch(note, /Lettering raster does not match the project frame\./);
      await page.click('#rr06-review-back');
    });
  }
});

// A design may be 600 mm a side, a little more than the 23.622 inches of a Text Studio draft, 10 mm
// high, or exactly 1.6 or 0.25 times as high as wide, a rounding past in inches: its lettering is
// reviewed and applied as a layer, its draft framed as the design, and the layer opens in the editor
// again. A design just past a limit is refused in words.
test('Text Studio lettering on designs at the layer limits is reviewed, applied and opened again', async () => {
  for (const [width, height] of [[600, 149.99], [40, 9.99], [14.3, 10]]) {
    await withProjectPage(async ({ page }) => {
      await openedProject(page, { width, height });
      await page.click('#kv-ui01-text');
      await page.waitForFunction(() => document.getElementById('kv-status').dataset.tone === 'error', null, LONG);
      assert.equal((await statusLine(page)).text, 'This design frame cannot be opened in Text Studio.', `${width} × ${height} mm`);
      assert.equal(await page.locator('#ts04-layer-dialog').count(), 0);
    });
  }
  for (const [width, height] of [[600, 400], [375, 600], [355, 568], [40, 10], [600, 150]]) {
    await withProjectPage(async ({ page }) => {
      // One stone, within the smallest of these designs.
      await openedProject(page, { width, height, stones: [{ x: 5, y: 5, color: 0 }] });
      await page.click('#kv-ui01-text');
      await page.waitForFunction(() => document.getElementById('ts04-layer-dialog')?.open === true ||
        document.getElementById('kv-status').dataset.tone === 'error', null, LONG);
      const refusal = await statusLine(page);
      assert.equal(refusal.tone === 'error' ? refusal.text : '', '', `${width} × ${height} mm`);
      const editor = page.locator('#ts04-layer-dialog');
      await editor.locator('#ts-continue').waitFor(LONG);
      await editor.locator('#ts-continue').click();
      await page.locator('#rr06-review[open]').waitFor(LONG);
      await page.waitForFunction(() => document.getElementById('rr06-review-note').dataset.tone !== 'info', null, LONG);
      assert.equal(await page.isDisabled('#rr06-review-apply'), false,
        `${width} × ${height} mm: ${await page.textContent('#rr06-review-note')}`);
      await page.click('#rr06-review-apply');
      const applied = await waitForRevision(page, 1);
      const [layer] = applied.document.compositionRR06.layers;
      assert.equal(layer.recipe.kind, 'studio_text');
      await page.waitForFunction(() => document.getElementById('ts04-layer-dialog') === null, null, LONG);
      await page.evaluate((id) => window.QMSUnifiedDialogRR07.open('text', id, false, false), layer.id);
      await page.waitForFunction(() => document.getElementById('ts04-layer-dialog')?.open === true ||
        document.getElementById('kv-status').dataset.tone === 'error', null, LONG);
      assert.equal(await page.textContent('#ts04-layer-dialog-title'), 'Edit lettering', `${width} × ${height} mm`);
      await page.locator('#ts04-layer-dialog #ts-continue').click();
      await page.locator('#rr06-review[open]').waitFor(LONG);
      await page.waitForFunction(() => document.getElementById('rr06-review-note').dataset.tone !== 'info', null, LONG);
      assert.equal(await page.isDisabled('#rr06-review-apply'), false,
        `${width} × ${height} mm again: ${await page.textContent('#rr06-review-note')}`);
      await page.click('#rr06-review-back');
    });
  }
});

// The host commits the lettering before its reply reaches the page: the review must not let the user
// back out into the editor meanwhile, or the editor offers the applied lettering a second time.
test('Text Studio lettering being applied: Back and Escape wait for the apply, which closes the editor once', async () => {
  await withProjectPage(async ({ page }) => {
    await studioLetteringInReview(page);
    // The apply's reply is held back until the test lets it through.
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    let committed;
    const atHost = new Promise((resolve) => { committed = resolve; });
    await page.route('**/ipc/native_unified_apply', async (route) => {
      const reply = await route.fetch();
      const body = await reply.text();
      committed();
      await released;
      await route.fulfill({ status: reply.status(), contentType: 'application/json', body });
    });
    await page.click('#rr06-review-apply');
    await atHost;
    try {
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.getElementById('rr06-review-back').click());
      assert.equal(await page.evaluate(() => document.getElementById('rr06-review').open), true);
      assert.equal(await page.evaluate(() => document.getElementById('ts04-layer-dialog').open), false);
    } finally {
      release();
    }
    const applied = await waitForRevision(page, 1);
    assert.equal(applied.document.compositionRR06.layers.length, 1);
    await page.waitForFunction(() => document.getElementById('ts04-layer-dialog') === null, null, LONG);
    assert.equal(await page.locator('#rr06-review[open]').count(), 0);
  });
});

// Lettering handed on from the layer editor is reviewed only on the design the editor was opened on,
// with the page free: otherwise the editor comes back with the reason on its own status line (the
// page's line is behind it), and nothing is previewed.
for (const { name, meanwhile } of [
  { name: 'the project changed since the editor opened',
    meanwhile: async (page) => {
      await page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'add', x: 40, y: 40, color: 0, zoom: 1 }));
      await waitForRevision(page, 1);
    } },
  { name: 'another operation holds the page', meanwhile: (page) => page.evaluate(() => { window.busy70a = true; }) },
]) {
  test(`Text Studio lettering is not reviewed when ${name}: the editor says so`, async () => {
    await withProjectPage(async ({ page, sent }) => {
      await page.click('#new');
      await waitForStatus(page, TEXT.created);
      await page.click('#kv-ui01-text');
      const editor = page.locator('#ts04-layer-dialog');
      await editor.locator('#ts-continue').waitFor(LONG);
      await meanwhile(page);
      await editor.locator('#ts-continue').click();
      const line = editor.locator('#ts-status');
      await line.filter({ hasText: 'The active design changed. Reopen Text Studio.' }).waitFor();
      assert.equal(await line.getAttribute('data-tone'), 'error');
      assert.equal(await page.evaluate(() => document.getElementById('ts04-layer-dialog').open), true);
      assert.equal(await page.locator('#rr06-review[open]').count(), 0);
      assert.deepEqual(previewRequests(sent), []);
      await page.evaluate(() => { window.busy70a = false; });
    });
  });
}

// "Create from Text" in the toolbar of an open project: its lettering can only become a layer of
// that project, so it opens the layer editor, as Text does; the design setup's Text Studio would
// refuse every hand-on while a project is open.
test('Create from Text in an open project opens the Text Studio layer editor on that project', async () => {
  await withProjectPage(async ({ page }) => {
    await page.click('#new');
    await waitForStatus(page, TEXT.created);
    await page.click('#ts04-toolbar');
    const editor = page.locator('#ts04-layer-dialog');
    await editor.locator('#ts-continue').waitFor(LONG);
    assert.equal(await editor.locator('#ts04-layer-dialog-title').textContent(), 'Add lettering to artwork');
    assert.equal(await page.evaluate(() => document.getElementById('ts04-dialog')?.open ?? false), false);
    await editor.locator('#ts-continue').click();
    await page.locator('#rr06-review-apply:not([disabled])').waitFor(LONG);
    await page.click('#rr06-review-apply');
    const applied = await waitForRevision(page, 1);
    assert.equal(applied.document.compositionRR06.layers[0].recipe.kind, 'studio_text');
    await page.click('#undo');
    await waitForRevision(page, 2);
    assert.equal((await statusLine(page)).text, 'Undid: add lettering');
  });
});
