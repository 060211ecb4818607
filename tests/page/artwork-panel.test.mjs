// The artwork panel complete, against the browser test host: every numeric setting and both flags
// with the host's own ranges, the colour settings the generation reads, the processed preview of
// the host's source preparation, and the bounds review dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { choose, createProject, files, importImage, queueDialogs, sessionMirror, statusLine, typeInto, usePageHost, waitForRevision, waitForStatus,
  withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const artifacts = process.env.CORV_PAGE_ARTIFACTS || path.join(process.cwd(), 'test-results');

const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  framingContract: 'Native framing result contract mismatch; original artwork retained.',
  boundsContract: 'Native bounds result contract mismatch; original artwork retained.',
  previewContract: 'The processed preview does not match what was asked for; the preview was not changed.',
  hexRefused: 'Choose a six-digit native stone color',
  budgetRefused: 'Unsupported native source-color budget',
};

const FRAMING_KEYS = ['cropL', 'cropR', 'cropT', 'cropB', 'scale', 'rotation', 'offsetX', 'offsetY'];

usePageHost({ scratch: 'artwork-panel' });

// ---- Helpers --------------------------------------------------------------------------------------

const edits = (sent) => sent.filter((call) => call.name === 'native_project_edit_g139');

// The range sentence the host answers, from the page's own table: the page shows the host's limits.
const rangeSentence = (key, limits) => `Native ${key} must be within ${limits.min}–${limits.max}`;

// 300 × 200: white paper with a 40-pixel border around a dark block with a mid-grey band.
const borderedPaper = () => png(300, 200, (x, y) => {
  if (x < 40 || x >= 260 || y < 40 || y >= 160) return [255, 255, 255, 255];
  return y < 100 ? [10, 10, 10, 255] : [150, 150, 150, 255];
});

// 400 × 400: a black letter L and a separate mid-grey square on white.
const letterPng = () => png(400, 400, (x, y) => {
  const stem = x >= 60 && x < 120 && y >= 60 && y < 340;
  const foot = x >= 60 && x < 260 && y >= 280 && y < 340;
  if (stem || foot) return [0, 0, 0, 255];
  if (x >= 280 && x < 360 && y >= 60 && y < 140) return [150, 150, 150, 255];
  return [255, 255, 255, 255];
});

// ---- Numeric settings and flags ---------------------------------------------------------------------

test('every numeric setting and both flags: one edit each, the host range, the refusal and the snap back', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const limits = await page.evaluate(() => window.KVSourceFrame.settingLimits);
    const keys = Object.keys(limits);
    assert.equal(keys.length, 21);
    // The controls carry the same range.
    for (const key of keys) {
      const shown = await page.evaluate((k) => {
        const input = document.getElementById(`artwork-${k}`);
        return { min: Number(input.min), max: Number(input.max), value: input.valueAsNumber };
      }, key);
      assert.deepEqual({ min: shown.min, max: shown.max }, { min: limits[key].min, max: limits[key].max }, key);
    }

    let revision = 0;
    for (const key of keys) {
      const { min, max } = limits[key];
      // One end of the range is accepted (the other when the project already holds it): exactly
      // one edit, the revision one higher.
      const held = (await sessionMirror(page)).project.options[key];
      const valid = held === max ? min : max;
      const before = edits(sent).length;
      await typeInto(page, `#artwork-${key}`, valid);
      const now = await waitForRevision(page, revision + 1);
      revision += 1;
      assert.equal(now.project.options[key], valid, key);
      assert.deepEqual(edits(sent).slice(before).map((call) => call.args.edit),
        [{ action: 'artwork_setting', intent: { setting: 'number', field: key, value: valid } }], key);
      assert.equal(await page.inputValue(`#artwork-${key}`), String(valid));

      // Just outside: the host's sentence, which names the same range; the field springs back.
      const outside = valid === max ? max + 1 : min - 1;
      await typeInto(page, `#artwork-${key}`, outside);
      const text = rangeSentence(key, limits[key]);
      assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 }, key);
      assert.equal((await sessionMirror(page)).status.revision, revision);
      assert.equal(await page.inputValue(`#artwork-${key}`), String(valid), key);
    }

    for (const key of ['invert', 'ignoreWhite']) {
      const was = await page.isChecked(`#artwork-${key}`);
      const before = edits(sent).length;
      const edited = page.waitForResponse('**/ipc/native_project_edit_g139');
      await page.click(`#artwork-${key}`);
      await edited;
      const now = await waitForRevision(page, revision + 1);
      revision += 1;
      assert.equal(now.project.options[key], !was);
      assert.equal(await page.isChecked(`#artwork-${key}`), !was);
      assert.deepEqual(edits(sent).slice(before).map((call) => call.args.edit.intent),
        [{ setting: 'flag', field: key, value: !was }]);
    }

    // Keys outside the list, and malformed numbers, never reach the host.
    const before = sent.length;
    const refusals = await page.evaluate(async () => {
      const out = [];
      for (const key of ['cropX', 'colors', 'text', '__proto__', 'constructor', 'Width']) {
        out.push(await window.KVSourceFrame.applySetting(key, 1).then(() => 'sent', (f) => f.message));
      }
      return out;
    });
    assert.deepEqual(refusals, ['cropX', 'colors', 'text', '__proto__', 'constructor', 'Width']
      .map((key) => `Unsupported artwork setting: ${key}`));
    assert.equal(sent.length, before);
  });
});

test('a refused value gives way on the line once the field holds the stored value again, which sends nothing', async () => {
  // `partial`: a value on the way to typing the stored one back.
  const cases = [
    { key: 'width', stored: 254, refused: 601, partial: '25' },
    { key: 'gap', stored: 0.6, refused: 11, partial: '0.' },
    { key: 'threshold', stored: 220, refused: -1, partial: '2' },
  ];
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const limits = await page.evaluate(() => window.KVSourceFrame.settingLimits);
    for (const { key, stored, refused, partial } of cases) {
      const field = `#artwork-${key}`;
      assert.equal((await sessionMirror(page)).project.options[key], stored, key);
      await typeInto(page, field, refused);
      const text = rangeSentence(key, limits[key]);
      assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 }, key);
      assert.equal(await page.inputValue(field), String(stored), key);

      const before = edits(sent).length;
      await page.fill(field, partial);
      assert.equal((await statusLine(page)).text, text, `${key}: a value other than the stored one leaves the refusal`);
      await page.fill(field, String(stored));
      assert.deepEqual(await statusLine(page), { text: '', tone: 'info', elements: 0 }, key);
      await page.press(field, 'Tab');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.equal(edits(sent).length, before, `${key}: the stored value is not sent again`);
      assert.equal((await statusLine(page)).text, '', key);
    }
  });
});

test('an entry equal in value to the stored setting sends nothing and shows the stored value again', async () => {
  // Each typed text reads as the number the project holds, written another way.
  const cases = [
    { key: 'gap', typed: '0.60', shown: '0.6' },
    { key: 'width', typed: '254.000', shown: '254' },
    { key: 'threshold', typed: '2.2e2', shown: '220' },
    { key: 'cropL', typed: '-0', shown: '0' },
    { key: 'holeExtra', typed: '.2', shown: '0.2' },
  ];
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const revision = (await sessionMirror(page)).status.revision;
    for (const { key, typed, shown } of cases) {
      const field = `#artwork-${key}`;
      assert.equal(await page.inputValue(field), shown, key);
      const before = sent.length;
      await page.fill(field, typed);
      await page.press(field, 'Tab');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.equal(sent.length, before, `${key}: "${typed}" calls the host`);
      assert.equal(await page.inputValue(field), shown, key);
    }
    const now = await sessionMirror(page);
    assert.equal(now.status.revision, revision, 'no edit was made');

    // A different value next to an equal one is still an edit, once.
    const before = edits(sent).length;
    await typeInto(page, '#artwork-gap', '0.61');
    assert.deepEqual(edits(sent).slice(before).map((call) => call.args.edit.intent),
      [{ setting: 'number', field: 'gap', value: 0.61 }]);

    // A file holding a gap outside the host's range: typed again, the gap goes to the host, whose
    // refusal says what is wrong with it.
    const { project } = await sessionMirror(page);
    const file = path.join(files, 'wide-gap.qmsproject');
    writeFileSync(file, JSON.stringify({ ...project, name: 'Wide gap', options: { ...project.options, gap: 0.05 } }));
    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    await queueDialogs({ path: file });
    await page.click('#open');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project?.name === 'Wide gap' &&
      window.QMSProjectAuthorityG139.busy === false);
    const limits = await page.evaluate(() => window.KVSourceFrame.settingLimits);
    await typeInto(page, '#artwork-gap', '0.050');
    const text = rangeSentence('gap', limits.gap);
    assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 });
  });
});

// ---- Colour settings ----------------------------------------------------------------------------------

test('colour settings are stored with the artwork, refused as the host says, and read by the generation', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    assert.equal(await page.isDisabled('#artwork-color_mode'), true, 'no colours before there is artwork');
    assert.equal(await page.textContent('#artwork-colors-note'), 'Import artwork to choose its stone colours.');
    await importImage(page, writeImage(files, 'letter.png', letterPng()), 1);
    assert.equal(await page.isDisabled('#artwork-color_mode'), false);

    const before = edits(sent).length;
    await choose(page, '#artwork-color_mode', 'limited');
    await choose(page, '#artwork-color_limit', 5);
    let now = await waitForRevision(page, 3);
    assert.equal(now.project.source.colorSettings.mode, 'limited');
    assert.equal(now.project.source.colorSettings.maxColors, 5);
    assert.equal(await page.inputValue('#artwork-color_limit'), '5');

    await choose(page, '#artwork-color_mode', 'single');
    await typeInto(page, '#artwork-single_color', '#ABCDEF');
    now = await waitForRevision(page, 5);
    assert.equal(now.project.source.colorSettings.singleColor, '#abcdef');
    assert.equal(await page.inputValue('#artwork-single_color'), '#abcdef', 'the field shows what the host stored');
    assert.equal(await page.inputValue('#artwork-single_color-picker'), '#abcdef');

    // A colour the host refuses: its sentence, and the stored colour back in the field.
    await typeInto(page, '#artwork-single_color', '#abc');
    assert.deepEqual(await waitForStatus(page, TEXT.hexRefused), { text: TEXT.hexRefused, tone: 'error', elements: 0 });
    assert.equal(await page.inputValue('#artwork-single_color'), '#abcdef');
    assert.equal((await sessionMirror(page)).status.revision, 5);
    // Typed back to the stored colour, the field holds what the host accepted: the refusal gives way.
    await page.fill('#artwork-single_color', '#abcdef');
    assert.equal((await statusLine(page)).text, '');

    await choose(page, '#artwork-foreground', 'stencil');
    // The outline colour belongs to outline layouts: off in a filled design, and saying so.
    assert.equal(await page.isDisabled('#artwork-outline_color'), true);
    assert.equal(await page.getAttribute('#artwork-outline_color', 'title'), 'Outline colour applies to the Outline layout style only.');
    await choose(page, '#artwork-mode', 'outline');
    await choose(page, '#artwork-outline_color', 'single');
    await choose(page, '#artwork-mode', 'fill');
    now = await waitForRevision(page, 9);
    assert.equal(now.project.source.colorSettings.foreground70d, 'stencil');
    assert.equal(now.project.source.colorSettings.outlineColor, 'single');

    assert.deepEqual(edits(sent).slice(before).map((call) => call.args.edit.intent), [
      { setting: 'color_mode', value: 'limited' },
      { setting: 'color_limit', value: 5 },
      { setting: 'color_mode', value: 'single' },
      { setting: 'single_color', hex: '#ABCDEF' },
      { setting: 'single_color', hex: '#abc' },
      { setting: 'foreground', value: 'stencil' },
      { setting: 'mode', value: 'outline' },
      { setting: 'outline_color', value: 'single' },
      { setting: 'mode', value: 'fill' },
    ]);
    // A budget outside the host's list is the host's to refuse.
    const refused = await page.evaluate(() => window.KVSourceFrame.applySetting('color_limit', 7).then(() => 'taken', (f) => f.message ?? f));
    assert.equal(refused, TEXT.budgetRefused);

    // The generation uses the Colours section: the stones come in the single colour stored here.
    const generated = page.waitForResponse((response) => response.url().endsWith('/ipc/native_project_generation_g143') &&
      JSON.parse(response.request().postData() || 'null')?.request?.operation === 'generate', { timeout: 60000 });
    await page.click('#generationPreview');
    const reply = await (await generated).json();
    const begin = sent.find((call) => call.name === 'native_project_generation_g143' &&
      call.args.request?.operation === 'begin_configured');
    assert.ok(begin, 'the generation begins with the configured colours');
    assert.ok(reply.stones.length > 0);
    assert.deepEqual(reply.palette, ['#abcdef']);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null);
    await page.click('#generationCancel');
  });
});

// ---- Processed preview ----------------------------------------------------------------------------------

// The processed mask at a point of the 400 × 400 artwork (1000 × 1000 raster: 2.5 raster pixels each).
const maskAt = (page, points) => page.evaluate((list) => {
  const canvas = window.KVArtworkReview.processed.canvas;
  const context = canvas.getContext('2d');
  return list.map(([x, y]) => context.getImageData(Math.round(x * 2.5), Math.round(y * 2.5), 1, 1).data[0] < 128);
}, points);

const settled = (page) => page.evaluate(() => window.KVArtworkReview.settled());

test('the processed preview follows the conversion settings, cancels what it supersedes and checks the reply', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    await importImage(page, writeImage(files, 'letter-preview.png', letterPng()), 1);
    await page.check('#artwork-processed');
    const first = await settled(page);
    assert.ok(first !== null);
    assert.equal(first.jobId, 890000001);
    assert.deepEqual([first.width, first.height], [1000, 1000]);
    const upload = sent.find((call) => call.name === 'native_source_upload_begin').args.request;
    assert.equal(upload.jobId, 890000001);
    assert.deepEqual(upload.settings, { threshold: 220, brightness: 0, contrast: 0, white: 245, ignoreWhite: true,
      invert: false, minFeature: 1, detail: 65 });
    // The foreground is the one stored with the artwork's colours, as the generation takes it.
    const stored = (await sessionMirror(page)).project.source.colorSettings?.foreground70d ?? null;
    const finish = sent.find((call) => call.name === 'native_source_preview_finish').args;
    assert.deepEqual(finish, { jobId: 890000001, policy: { colors: 1, foreground70d: null, independentForeground: true,
      config: { foreground70d: stored } } });
    assert.ok(sent.some((call) => call.name === 'native_source_upload_abort' && call.args.jobId === 890000001));
    // Black letter and grey square are both darker than the sensitivity 220; the paper is not.
    assert.deepEqual(await maskAt(page, [[90, 200], [320, 100], [200, 100]]), [true, true, false]);

    // A lower sensitivity: the grey square drops out, so fewer pixels become stones. The preview
    // asked for first is held at the host's door until the newer one has cancelled it.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let holding = true;
    await page.route('**/ipc/native_source_preview_finish', async (route) => {
      if (holding) {
        holding = false;
        await held;
      }
      await route.continue();
    });
    await typeInto(page, '#artwork-threshold', 200);
    await page.waitForFunction(() => window.KVArtworkReview.processed.running !== null);
    const heldJob = await page.evaluate(() => window.KVArtworkReview.processed.running);
    await typeInto(page, '#artwork-threshold', 100);
    await page.waitForFunction((job) => window.KVArtworkReview.processed.running !== null &&
      window.KVArtworkReview.processed.running !== job, heldJob);
    assert.ok(sent.some((call) => call.name === 'native_filled_cancel' && call.args.jobId === heldJob), 'the older preview is cancelled');
    release();
    const lower = await settled(page);
    assert.ok(lower.jobId > heldJob);
    assert.ok(lower.foreground < first.foreground, `${lower.foreground} < ${first.foreground}`);
    assert.deepEqual(await maskAt(page, [[90, 200], [320, 100], [200, 100]]), [true, false, false]);
    await page.unroute('**/ipc/native_source_preview_finish');

    // Invert: the grey square (lighter than 100) is now the foreground and the black letter is not;
    // the white paper stays out as near-white background.
    await page.click('#artwork-invert');
    await waitForRevision(page, 4);
    const inverted = await settled(page);
    assert.ok(inverted.jobId > lower.jobId);
    assert.deepEqual(await maskAt(page, [[90, 200], [320, 100], [200, 100]]), [false, true, false]);

    // A reply of another transport is refused and the preview stays as it was.
    await page.route('**/ipc/native_source_preview_finish', async (route) => {
      const { jobId } = JSON.parse(route.request().postData());
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({
        height: 1000, jobId, maskBits: Buffer.alloc(125000, 0xff).toString('base64'), nativeMs: 1, schema: 1,
        transport: 'source-upload70y-v1', width: 1000 }) });
    });
    await typeInto(page, '#artwork-threshold', 120);
    assert.deepEqual(await waitForStatus(page, TEXT.previewContract),
      { text: TEXT.previewContract, tone: 'error', elements: 0 });
    const kept = await settled(page);
    assert.equal(kept.jobId, inverted.jobId);
    assert.deepEqual(await maskAt(page, [[90, 200], [320, 100], [200, 100]]), [false, true, false]);
    await page.unroute('**/ipc/native_source_preview_finish');

    // Turned off, the stage shows the artwork again and nothing more is asked.
    await page.uncheck('#artwork-processed');
    assert.equal(await page.evaluate(() => window.KVArtworkReview.processed.shown), null);
  });
});

// ---- Bounds review --------------------------------------------------------------------------------------

async function openBounds(page) {
  await page.click('#artworkBounds');
  await page.waitForFunction(() => window.KVArtworkReview.review.plan !== null && !window.KVArtworkReview.review.busy);
  return page.evaluate(() => window.KVArtworkReview.review);
}

async function replan(page, action) {
  await action();
  await page.waitForFunction(() => !window.KVArtworkReview.review.busy);
  await page.waitForTimeout(50);
  await page.waitForFunction(() => !window.KVArtworkReview.review.busy);
  return page.evaluate(() => window.KVArtworkReview.review);
}

async function previewAndApply(page, revision) {
  await page.click('#boundsPreview');
  assert.equal(await page.isVisible('#boundsPreviewFrame'), true);
  await page.click('#boundsApply');
  await page.waitForFunction(() => !document.getElementById('kv-bounds').open);
  return waitForRevision(page, revision);
}

const others = (options) => Object.fromEntries(Object.entries(options).filter(([key]) => !FRAMING_KEYS.includes(key)));

test('the bounds review finds the artwork inside a white border, applies only the framing, and resets it', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const imported = await importImage(page, writeImage(files, 'paper.png', borderedPaper()), 1);
    const original = imported.project.options;
    if (process.env.CORV_PAGE_ARTIFACTS !== '') {
      mkdirSync(artifacts, { recursive: true });
      await page.screenshot({ path: path.join(artifacts, 'artwork-panel.png') });
    }

    let review = await openBounds(page);
    assert.equal(await page.textContent('#kv-bounds-title'), 'Review artwork bounds');
    // No transparent pixel: the white-paper rule; padding 2 and Fit Within on by default.
    assert.equal(review.mode, 'white');
    assert.equal(await page.inputValue('#boundsPadding'), '2');
    assert.equal(await page.isChecked('#boundsFit'), true);
    assert.deepEqual(review.analysis.box, { x: 40, y: 40, width: 220, height: 120 });
    const begin = sent.find((call) => call.name === 'native_bounds_begin').args;
    assert.ok(begin.jobId > 8000000000000);
    assert.deepEqual(begin.request, { schema: 1, algorithm: 'bounds70h-analysis-v1', width: 300, height: 200, mode: 'white', rgba: [] });
    assert.ok(sent.some((call) => call.name === 'native_bounds_abort' && call.args.jobId === begin.jobId), 'the job is always released');
    assert.equal(review.receipts.length, 1);

    // No padding: the window is the found box, within a pixel.
    review = await replan(page, async () => {
      await page.fill('#boundsPadding', '0');
      await page.press('#boundsPadding', 'Tab');
    });
    const rectangle = review.plan.rectangle;
    for (const [key, expected] of Object.entries({ x: 40, y: 40, width: 220, height: 120 })) {
      assert.ok(Math.abs(rectangle[key] - expected) <= 1, `${key} ${rectangle[key]}`);
    }
    assert.deepEqual(review.plan.errors, []);
    // The window is drawn in green over the imported pixels.
    const green = await page.evaluate(() => {
      const canvas = document.getElementById('boundsSource');
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      let count = 0;
      for (let i = 0; i < data.length; i += 4) if (data[i + 1] > 140 && data[i] < 80 && data[i + 2] < 120) count += 1;
      return count;
    });
    assert.ok(green > 100, `green pixels ${green}`);
    assert.equal(await page.isDisabled('#boundsApply'), true, 'preview comes before apply');

    // The framing goes in as one edit: one revision, one Undo step.
    const editsBefore = edits(sent).length;
    const applied = await previewAndApply(page, 2);
    assert.deepEqual(others(applied.project.options), others(original));
    for (const key of FRAMING_KEYS) assert.equal(applied.project.options[key], review.plan.options[key], key);
    assert.notEqual(applied.project.options.cropL, original.cropL);
    const framingEdits = edits(sent).slice(editsBefore).map((call) => call.args.edit);
    assert.equal(framingEdits.length, 1);
    assert.equal(framingEdits[0].action, 'artwork_settings');
    assert.deepEqual(framingEdits[0].intents.map((intent) => intent.field),
      FRAMING_KEYS.filter((key) => review.plan.options[key] !== original[key]));
    assert.ok(framingEdits[0].intents.every((intent) => intent.setting === 'number'));
    assert.equal((await statusLine(page)).text, 'Framing from the bounds review applied. Undo restores the previous framing.');
    // The one Undo it asks for takes the whole framing back; Redo brings it again.
    await page.click('#undo');
    const undone = await waitForRevision(page, 3);
    assert.deepEqual(undone.project.options, original);
    assert.equal((await statusLine(page)).text, 'Undid: change framing');
    await page.click('#redo');
    const redone = await waitForRevision(page, 4);
    assert.deepEqual(redone.project.options, applied.project.options);

    // Reset to original: the full picture again, every framing key as it was.
    review = await openBounds(page);
    review = await replan(page, () => page.click('#boundsReset'));
    assert.deepEqual(review.plan.rectangle, { x: 0, y: 0, width: 300, height: 200 });
    const revision = (await sessionMirror(page)).status.revision;
    const reset = await previewAndApply(page, revision + 1);
    for (const key of FRAMING_KEYS) assert.equal(reset.project.options[key], original[key], key);
    assert.deepEqual(others(reset.project.options), others(original));

    // A framing reply of another contract: the sentence, no proposal, the artwork unchanged.
    await page.route('**/ipc/native_bounds_framing', (route) => route.fulfill({ status: 200, contentType: 'application/json',
      body: JSON.stringify({ schema: 1, algorithm: 'bounds70h-framing-v2', result: { errors: [], options: {} } }) }));
    const refusedBefore = edits(sent).length;
    await page.click('#artworkBounds');
    await page.locator('#boundsStatus').filter({ hasText: TEXT.framingContract }).waitFor();
    assert.equal((await statusLine(page)).text, TEXT.framingContract);
    assert.equal(await page.isDisabled('#boundsPreview'), true);
    assert.equal(await page.isDisabled('#boundsApply'), true);
    await page.click('#boundsCancel');
    await page.unroute('**/ipc/native_bounds_framing');
    assert.equal(edits(sent).length, refusedBefore);
    assert.deepEqual((await sessionMirror(page)).project.options, reset.project.options);

    // An analysis answered for another job is not taken either.
    await page.route('**/ipc/native_bounds_finish', async (route) => {
      const { jobId } = JSON.parse(route.request().postData());
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ schema: 1, jobId: jobId + 1,
        algorithm: 'bounds70h-analysis-v1', result: { mode: 'white', width: 300, height: 200, box: null } }) });
    });
    await page.click('#artworkBounds');
    await page.locator('#boundsStatus').filter({ hasText: TEXT.boundsContract }).waitFor();
    assert.equal(await page.isDisabled('#boundsApply'), true);
    await page.click('#boundsCancel');
    assert.equal(edits(sent).length, refusedBefore);
  });
});

test('the bounds review runs one plan at a time and keeps only the newest waiting request', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    await importImage(page, writeImage(files, 'queue.png', borderedPaper()), 1);
    await openBounds(page);
    const plans = () => sent.filter((call) => call.name === 'native_bounds_framing').map((call) => call.args.request.padding);
    const before = plans().length;

    // The first request is held at the host's door while two more are asked for.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let holding = true;
    await page.route('**/ipc/native_bounds_framing', async (route) => {
      if (holding) {
        holding = false;
        await held;
      }
      await route.continue();
    });
    for (const padding of ['1', '3', '4']) {
      await page.fill('#boundsPadding', padding);
      await page.press('#boundsPadding', 'Tab');
    }
    await page.waitForTimeout(200);
    assert.deepEqual(plans().slice(before), [1], 'one request in flight, the others wait');
    release();
    await page.waitForFunction(() => !window.KVArtworkReview.review.busy);
    await page.waitForTimeout(200);
    // The request for 3 was replaced by the one for 4 before it was sent.
    assert.deepEqual(plans().slice(before), [1, 4]);
    const review = await page.evaluate(() => window.KVArtworkReview.review);
    // Padding 4 of the 220-pixel side: 9 pixels around the found box.
    assert.deepEqual(review.plan.rectangle, { x: 31, y: 31, width: 238, height: 138 });
    await page.click('#boundsCancel');
    await page.unroute('**/ipc/native_bounds_framing');
  });
});

test('a padding field left empty or without a number gets back the padding it last held, and the plan uses it', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    await importImage(page, writeImage(files, 'cleared.png', borderedPaper()), 1);
    await openBounds(page);
    const plans = () => sent.filter((call) => call.name === 'native_bounds_framing').map((call) => call.args.request.padding);
    // Padding 4 of the 220-pixel side: 9 pixels around the found box at 40, 40.
    const fourPercent = { x: 31, y: 31, width: 238, height: 138 };
    const cases = [
      { typed: '4', shown: '4', padding: 4, rectangle: fourPercent },
      { typed: '', shown: '4', padding: 4, rectangle: fourPercent },
      // Out of range is the host's to refuse; the field keeps what was typed.
      { typed: '25', shown: '25', padding: 25, rectangle: undefined },
      { typed: '', shown: '4', padding: 4, rectangle: fourPercent },
    ];
    for (const { typed, shown, padding, rectangle } of cases) {
      const before = plans().length;
      const review = await replan(page, async () => {
        await page.fill('#boundsPadding', typed);
        await page.press('#boundsPadding', 'Tab');
      });
      assert.equal(await page.inputValue('#boundsPadding'), shown, `typed ${JSON.stringify(typed)}`);
      assert.deepEqual(plans().slice(before), [padding], `typed ${JSON.stringify(typed)}`);
      assert.deepEqual(review.plan?.rectangle, rectangle, `typed ${JSON.stringify(typed)}`);
    }
    await page.click('#boundsCancel');
  });
});

// Previews the framing and applies it by the keyboard, holding the framing's edit on its way to the
// host; answers the function that lets it go on (to the host, or to `answer`).
async function applyWithFramingHeld(page, answer = (route) => route.continue()) {
  let release;
  let reached;
  const held = new Promise((resolve) => { release = resolve; });
  const sentOff = new Promise((resolve) => { reached = resolve; });
  let calls = 0;
  await page.route('**/ipc/native_project_edit_g139', async (route) => {
    calls += 1;
    if (calls !== 1) return route.continue();
    reached();
    await held;
    return answer(route);
  });
  await page.click('#boundsPreview');
  await page.focus('#boundsApply');
  await page.keyboard.press('Enter');
  await sentOff;
  return release;
}

// Escape or Cancel while the framing is on its way would close the review while the framing still
// went in, and the person would take it for cancelled.
test('Escape while the bounds review writes its framing leaves the review open until the framing is in', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await importImage(page, writeImage(files, 'escape.png', borderedPaper()), 1);
    const review = await openBounds(page);
    const release = await applyWithFramingHeld(page);
    // Whether the review was still writing (its Cancel off) each time its dialog closed.
    await page.evaluate(() => {
      window.boundsCloses = [];
      document.getElementById('kv-bounds').addEventListener('close', () => {
        window.boundsCloses.push(document.getElementById('boundsCancel').disabled);
      });
    });
    // Chromium lets a page refuse only the first of two Escapes in a row.
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    release();
    await waitForStatus(page, 'Framing from the bounds review applied.');
    await page.waitForFunction(() => !document.getElementById('kv-bounds').open);
    assert.deepEqual(await page.evaluate(() => window.boundsCloses), [false], 'closed once, when the framing was in');
    const { project } = await sessionMirror(page);
    for (const key of FRAMING_KEYS) assert.equal(project.options[key], review.plan.options[key], key);
    await page.unroute('**/ipc/native_project_edit_g139');
  });
});

// A new plan asked for while the framing is written would turn Apply on again for settings the
// project no longer has; the second Apply would then be refused. What would change the framing
// being written waits with it, and comes back if the host refuses it, with none of it in.
test('while the bounds review writes its framing, its choices wait, and come back when the writing fails', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await importImage(page, writeImage(files, 'choices.png', borderedPaper()), 1);
    const review = await openBounds(page);
    const choices = ['#boundsMode-alpha', '#boundsMode-white', '#boundsPadding', '#boundsFit', '#boundsReset', '#boundsPreview', '#boundsApply', '#boundsCancel'];
    const off = () => page.evaluate((ids) => ids.filter((id) => document.querySelector(id).disabled), choices);
    const undoDepth = () => page.evaluate(() => window.QMSProjectAuthorityG139.history.undo);
    const depthBefore = await undoDepth();
    const before = (await sessionMirror(page)).project.options;
    // The framing does not go in.
    const release = await applyWithFramingHeld(page, (route) =>
      route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('Disk unavailable') }));
    const whileWriting = await off();
    const saidWhileWriting = await page.textContent('#boundsStatus');
    release();
    assert.deepEqual(whileWriting, choices, 'every choice waits while the framing is written');
    assert.equal(saidWhileWriting, 'Applying the framing…', 'the review says the framing is under way');
    await page.waitForFunction(() => !document.getElementById('boundsCancel').disabled);
    assert.equal(await page.evaluate(() => document.getElementById('kv-bounds').open), true);
    assert.equal(await page.textContent('#boundsStatus'), 'Disk unavailable');
    assert.deepEqual((await sessionMirror(page)).project.options, before);
    assert.equal(await undoDepth(), depthBefore);
    // The choices are back, and the focus with Apply, which writes the framing again.
    assert.deepEqual(await off(), []);
    await page.waitForFunction(() => document.activeElement?.id === 'boundsApply');
    await page.unroute('**/ipc/native_project_edit_g139');
    await page.keyboard.press('Enter');
    await waitForStatus(page, 'Framing from the bounds review applied');
    await page.waitForFunction(() => !document.getElementById('kv-bounds').open);
    const { project } = await sessionMirror(page);
    for (const key of FRAMING_KEYS) assert.equal(project.options[key], review.plan.options[key], key);
    assert.equal((await undoDepth()) - depthBefore, 1);
    assert.equal((await statusLine(page)).text, 'Framing from the bounds review applied. Undo restores the previous framing.');
  });
});

// A framing the host finds already in place makes no Undo step: a report asking for one would
// have the person take back a change made before the review.
test('an applied framing the host finds already in place reports no Undo step', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await importImage(page, writeImage(files, 'unchanged.png', borderedPaper()), 1);
    await openBounds(page);
    const undoDepth = () => page.evaluate(() => window.QMSProjectAuthorityG139.history.undo);
    const depthBefore = await undoDepth();
    // Every setting is sent with the value the project already holds.
    let calls = 0;
    await page.route('**/ipc/native_project_edit_g139', async (route) => {
      calls += 1;
      const body = JSON.parse(route.request().postData());
      const options = (await sessionMirror(page)).project.options;
      for (const intent of body.edit.intents) intent.value = options[intent.field];
      return route.continue({ postData: JSON.stringify(body) });
    });
    await page.click('#boundsPreview');
    await page.click('#boundsApply');
    await waitForStatus(page, 'The project already has this framing.');
    await page.unroute('**/ipc/native_project_edit_g139');
    assert.equal(calls, 1);
    assert.equal((await undoDepth()) - depthBefore, 0);
  });
});

// ---- The quality check ------------------------------------------------------------------------------

// The quality dialog lists the layout's stone count as the page writes every count: grouped by
// thousands, one stone in the singular. The count is the host's own check of the layout, here
// rewritten on its way back so that one small project shows each form.
test('the quality check writes the current layout\'s stone count as the page writes counts', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await importImage(page, writeImage(files, 'letter.png', letterPng()), 1);
    let stones = 0;
    await page.route('**/ipc/native_quality_finish', async (route) => {
      const response = await route.fetch();
      const reply = await response.json();
      reply.result.post.stones = stones;
      await route.fulfill({ response, json: reply });
    });
    const cases = [[0, '0 stones'], [1, '1 stone'], [999, '999 stones'], [12345, '12,345 stones'], [1234567, '1,234,567 stones']];
    for (const [count, written] of cases) {
      stones = count;
      await page.evaluate(() => window.KVQualityDialog.close());
      await page.click('#artworkQuality');
      const fact = page.locator('#qualityFacts li', { hasText: 'Current layout:' });
      await fact.waitFor();
      assert.match(await fact.textContent(), new RegExp(`^Current layout: ${written}, bounds `), String(count));
    }
    await page.click('#qualityClose');
  });
});
