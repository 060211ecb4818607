// Mixed stones from the page against the browser test host: "Preview native mixed activation"
// turns a plain project into a mixed one (every stone with its identity and owner) and Apply commits
// it as one revision; "Preview native selected size" writes a size into the selected stones of a
// mixed project. Forged host replies are refused with the page's sentences and cancel the job once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { expireHeldPreview, files, holdCommand, lineWhileHeld, openEditor, queueDialogs, recordCommands, statusLine, usePageHost,
  waitForRevision, waitForStatus } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const ENABLE = 'native_project_enable_g158';
const SIZES = 'native_project_sizes_g157';
const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  opened: 'Native-owned project opened. Private supported actions only.',
  generationApplied: 'Native generation applied. Undo restores the previous layout.',
  enableReady: 'Native activation preview: centers and counts unchanged. Apply commits one undoable change.',
  enableApplied: 'Native mixed activation applied. Undo restores the previous project.',
  enablePreview: 'Invalid native activation preview.',
  sizesReady: 'Native size preview: centers and counts unchanged. Apply commits one undoable change.',
  sizesApplied: 'Native selected size applied. Undo restores the previous project.',
  savedPrefix: 'Native project saved: ',
  stale: 'The project changed since this preview. Preview it again.',
};

const OPTIONS = {
  bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0, cropL: 0, cropR: 0,
  cropT: 0, density: 100, detail: 65, diameter: 2.8, edge: 35, font: 'Arial', fontSize: 150, gap: 0.6,
  height: 160, holeExtra: 0.2, ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill',
  offsetX: 0, offsetY: 0, rotation: 0, scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE',
  threshold: 220, white: 245, width: 200,
};

// Five stones in a row 30 mm apart in a 200 × 160 mm frame.
const STONES = Array.from({ length: 5 }, (_, i) => ({ x: 20 + 30 * i, y: 80, color: 0 }));

usePageHost({ scratch: 'mixed-editing' });
let fileCounter = 0;

// Opens the editor on a plain project file holding STONES (or the editor alone with `file` false),
// records the mixed editing commands, and checks that the page raised no error.
async function withPage(body, { file = true } = {}) {
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_project_');
  try {
    if (file) {
      fileCounter += 1;
      const project = path.join(files, `plain-${fileCounter}.qmsproject`);
      writeFileSync(project, JSON.stringify({
        appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', layers: [{ color: '#aa3300', hidden: false }],
        name: 'Mixed fixture', options: OPTIONS, palette: [], source: null, stones: STONES, version: 1,
      }));
      await queueDialogs({ path: project });
      await page.click('#open');
      await waitForStatus(page, TEXT.opened);
      await waitForRevision(page, 0);
    }
    const calls = (name) => sent.filter((call) => call.name === name).map((call) => call.args.request);
    const applied = (name) => sent.find((call) => call.name === name && call.args.request.operation === 'apply').args;
    await body({ page, calls, applied });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// The name the host keeps with the step an undo would take next.
const hostUndoLabel = (page, session) => page.evaluate(async (id) => (await window.CorvensteadHost.invoke(
  'native_project_read_g139', { session: id, expectedRevision: null })).undoLabel, session);

const disabled = (page, id) => page.evaluate((i) => document.getElementById(i).disabled, id);
const idle = (page) => page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);

async function activate(page, revision) {
  await page.click('#enablePreview');
  await waitForStatus(page, TEXT.enableReady);
  await page.click('#mixedApply');
  await waitForStatus(page, TEXT.enableApplied);
  return waitForRevision(page, revision + 1);
}

test('a generated plain project activates, and its saved file opens as a mixed project', async () => {
  await withPage(async ({ page, calls, applied }) => {
    await page.click('#new');
    await waitForStatus(page, TEXT.created);
    const artwork = writeImage(files, 'mixed-square.png',
      png(400, 300, (x, y) => (x >= 150 && x < 250 && y >= 100 && y < 200 ? [30, 40, 160, 255] : [0, 0, 0, 0])));
    await queueDialogs({ path: artwork });
    await page.click('#artworkImport');
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor();
    await waitForRevision(page, 1);
    await page.click('#generationPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    assert.notEqual((await statusLine(page)).tone, 'error', (await statusLine(page)).text);
    await page.click('#generationApply');
    await waitForStatus(page, TEXT.generationApplied);
    const generated = await waitForRevision(page, 2);
    assert.ok(generated.project.stones.length > 0);
    assert.equal(await disabled(page, 'enablePreview'), false);

    const activated = await activate(page, 2);
    assert.deepEqual(calls(ENABLE).map((r) => r.operation), ['begin', 'preview', 'apply']);
    // The apply goes with the name of its step, which the host keeps for the other windows.
    assert.equal(applied(ENABLE).stepLabel, 'switch to mixed stones');
    assert.equal(await hostUndoLabel(page, activated.status.session), 'switch to mixed stones');
    assert.deepEqual(calls(ENABLE)[0], { operation: 'begin', session: activated.status.session, revision: 2 });
    assert.equal(activated.project.stones.length, generated.project.stones.length);
    assert.equal(await disabled(page, 'enablePreview'), true, 'a mixed project is not activated again');

    const saved = path.join(files, 'activated.qms70a');
    await queueDialogs({ path: saved });
    await page.click('#save');
    await waitForStatus(page, TEXT.savedPrefix);
    const document = JSON.parse(readFileSync(saved, 'utf8'));
    assert.equal(document.format, 'Corvenstead70ADevelopment');
    assert.ok(document.base.stones.every((stone) => /^s70a-\d+$/.test(stone.id70a) && stone.owner70a === 'image'));

    await queueDialogs({ path: saved });
    await page.click('#open');
    await waitForStatus(page, TEXT.opened);
    const reopened = await page.evaluate(() => window.QMSProjectAuthorityG139.document);
    assert.deepEqual(reopened.mixed.objects.image.kind, 'image');
    assert.equal(reopened.base.stones.length, generated.project.stones.length);
    assert.equal(await disabled(page, 'enablePreview'), true);
  }, { file: false });
});

test('the activation waits for a drag and for a running owned job', async () => {
  await withPage(async ({ page }) => {
    assert.equal(await disabled(page, 'enablePreview'), false);
    assert.equal(await disabled(page, 'sizesPreview'), true, 'a plain project has no stone sizes to change');

    // A drag in progress.
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    const box = await page.locator('#kv-stage-canvas').boundingBox();
    const at = await page.evaluate(() => window.KVEditorStage.toScreen(20, 80));
    const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
    await page.mouse.move(box.x + at.x, box.y + at.y);
    await page.mouse.down();
    await page.mouse.move(box.x + at.x, box.y + at.y + 5 * zoom, { steps: 3 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moving === true);
    assert.equal(await disabled(page, 'enablePreview'), true);
    const refused = await page.evaluate(() => Promise.resolve()
      .then(() => window.QMSProjectAuthorityG139.previewActivation())
      .then(() => 'sent', (failure) => failure.message));
    assert.equal(refused, 'Finish the pointer gesture first.');
    await page.keyboard.press('Escape');
    await page.mouse.up();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moving === false);
    await idle(page);

    // An activation preview still computing.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let reached;
    const previewing = new Promise((resolve) => { reached = resolve; });
    await page.route(`**/ipc/${ENABLE}`, async (route) => {
      if (JSON.parse(route.request().postData()).request.operation === 'preview') {
        reached();
        await held;
      }
      return route.continue();
    });
    await page.click('#enablePreview');
    await previewing;
    try {
      assert.equal(await disabled(page, 'enablePreview'), true);
      assert.equal(await disabled(page, 'generationPreview'), true);
    } finally {
      release();
    }
    await waitForStatus(page, TEXT.enableReady);
    // An Escape that closes a menu leaves the preview held.
    await page.click('details.kv-menu > summary');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    assert.equal(await disabled(page, 'mixedCancel'), false);
    // So does an Escape typed into the project's name.
    await page.focus('#projectName');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    assert.equal(await disabled(page, 'mixedCancel'), false, 'after the name field');
    await page.click('#mixedCancel');
    await idle(page);
    assert.equal(await disabled(page, 'enablePreview'), false);
  });
});

// The switch gives every stone of the layout its identity and owner, which on a large one takes the
// host seconds: from the press of Apply until its answer the line says so, and the answer's own line
// (the report, or the refusal) takes its place.
test('the switch to mixed stones says it is under way until the host answers', async () => {
  await withPage(async ({ page }) => {
    const refused = 'Native document owner or revision mismatch';
    const cases = [
      { refusal: refused, answer: { text: refused, tone: 'error' }, revision: 0 },
      { refusal: null, answer: { text: TEXT.enableApplied, tone: 'success' }, revision: 1 },
    ];
    for (const { refusal, answer, revision } of cases) {
      await page.click('#enablePreview');
      await waitForStatus(page, TEXT.enableReady);
      await idle(page);
      const line = await lineWhileHeld(page, ENABLE, () => page.click('#mixedApply'),
        { only: ({ request }) => request.operation === 'apply', refusal, answer: answer.text });
      assert.deepEqual(line, { waiting: { text: 'Switching the project to mixed stones…', tone: 'info', elements: 0 },
        answered: { ...answer, elements: 0 } }, String(refusal));
      await waitForRevision(page, revision);
    }
  });
});

test('a forged preview radius is refused and its job cancelled once', async () => {
  await withPage(async ({ page, calls }) => {
    await page.route(`**/ipc/${ENABLE}`, async (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.operation !== 'preview') return route.continue();
      const reply = await (await route.fetch()).json();
      reply.radii[2] = 7.0001;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    });
    await page.click('#enablePreview');
    assert.equal((await waitForStatus(page, TEXT.enablePreview)).tone, 'error');
    await idle(page);
    const requests = calls(ENABLE);
    assert.deepEqual(requests.map((r) => r.operation), ['begin', 'preview', 'cancel']);
    assert.equal(requests[2].job, requests[1].job);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.mixedEditPreview), null);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 0);
  });
});

test('the selected stones of a mixed project take a size, or their owner default', async () => {
  await withPage(async ({ page, calls, applied }) => {
    await activate(page, 0);
    assert.equal(await page.evaluate(() => document.getElementById('sizeTarget').value), 'SS6');
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [1, 3]; });
    await page.selectOption('#sizeTarget', 'default');
    await page.click('#sizesPreview');
    await waitForStatus(page, TEXT.sizesReady);
    const [begin] = calls(SIZES);
    assert.deepEqual(begin, { operation: 'begin', session: begin.session, revision: 1, selected: [1, 3], target: null });
    await page.click('#mixedApply');
    await waitForStatus(page, TEXT.sizesApplied);
    const sized = await waitForRevision(page, 2);
    assert.deepEqual(sized.project.stones.map((stone) => stone.size70a), [undefined, null, undefined, null, undefined]);
    assert.equal(applied(SIZES).stepLabel, 'change the selected stones\' size');
    assert.equal(await hostUndoLabel(page, sized.status.session), 'change the selected stones\' size');

    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
    await page.selectOption('#sizeTarget', 'SS10');
    await page.click('#sizesPreview');
    await waitForStatus(page, TEXT.sizesReady);
    assert.equal(calls(SIZES).at(-2).target, 'SS10');
  });
});

// The project activated (revision 1) and an SS10 size preview of stones 1 and 3 held: its job.
async function previewSizesOfTwo(page) {
  await activate(page, 0);
  await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [1, 3]; });
  await page.selectOption('#sizeTarget', 'SS10');
  await page.click('#sizesPreview');
  await waitForStatus(page, TEXT.sizesReady);
  return page.evaluate(() => window.QMSProjectAuthorityG139.mixedEditPreview.job);
}

test('a held size preview holds off Delete and Add in words; its Apply then writes the sizes', async () => {
  await withPage(async ({ page, calls }) => {
    const held = await previewSizesOfTwo(page);
    const box = await page.locator('#kv-stage-canvas').boundingBox();
    const refusals = [];
    for (const act of [
      () => page.evaluate(() => window.KVEditorStage.select([0])).then(() => page.focus('#kv-stage-canvas'))
        .then(() => page.keyboard.press('Delete')),
      () => page.click('.kv-stage-tools [data-tool="add"]').then(() => page.evaluate(() => window.KVEditorStage.toScreen(100, 140)))
        .then((at) => page.mouse.click(box.x + at.x, box.y + at.y)),
    ]) {
      await page.evaluate(() => window.status('Ready', 'info'));
      await act();
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== 'Ready');
      await idle(page);
      refusals.push((await statusLine(page)).text);
    }
    assert.deepEqual(refusals, ['Finish the current operation first.', 'Finish the current operation first.']);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.mixedEditPreview?.job), held);
    await page.click('#mixedApply');
    await waitForStatus(page, TEXT.sizesApplied);
    const sized = await waitForRevision(page, 2);
    assert.deepEqual(sized.project.stones.map((stone) => stone.size70a), [undefined, 'SS10', undefined, 'SS10', undefined]);
    assert.deepEqual(calls(SIZES).map((r) => r.operation), ['begin', 'preview', 'apply']);
  });
});

// A new name or an Undo is no stone edit and may go ahead over a held size preview; the preview was
// made of the project before it, so it goes, and the panel and the line say why instead of asking
// for an Apply that is off.
test('a held size preview the project moves on from is let go, and the note and the line say why', async () => {
  for (const c of [
    { name: 'a new name', step: () => window.QMSProjectAuthorityG139.rename('Renamed under the preview'), again: true },
    { name: 'a new name from the library panel, which puts up no line', again: false,
      step: () => window.QMSProjectAuthorityG139.rename('Renamed in the library', { line: false }) },
    { name: 'an undo', step: () => window.QMSProjectAuthorityG139.undo(), again: false },
  ]) {
    await withPage(async ({ page, calls }) => {
      const held = await previewSizesOfTwo(page);
      await page.evaluate(c.step);
      await waitForRevision(page, 2);
      await idle(page);
      const shown = await page.evaluate(() => ({
        preview: window.QMSProjectAuthorityG139.mixedEditPreview,
        apply: document.getElementById('mixedApply').disabled,
        note: document.getElementById('mixed-note').textContent,
        tone: document.getElementById('mixed-note').dataset.tone,
      }));
      assert.deepEqual(shown, { preview: null, apply: true, note: TEXT.stale, tone: 'warning' }, c.name);
      assert.notEqual((await statusLine(page)).text, TEXT.sizesReady, c.name);
      assert.deepEqual(calls(SIZES).filter((r) => r.operation === 'cancel').map((r) => r.job), [held], c.name);

      // A new preview starts from the project as it is now (still mixed after a new name), and the
      // note gives way to it.
      if (c.again) {
        await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [1]; });
        await page.click('#sizesPreview');
        await waitForStatus(page, TEXT.sizesReady);
        assert.match(await page.textContent('#mixed-note'), /ready to apply$/, c.name);
      }
    });
  }
});

test('a second press of the activation preview replaces the first: its job is let go before the second begins', async () => {
  await withPage(async ({ page, calls }) => {
    // Both presses come before the first has begun its job.
    await page.evaluate(() => {
      const button = document.getElementById('enablePreview');
      button.click();
      button.click();
    });
    await waitForStatus(page, TEXT.enableReady);
    await idle(page);
    const shown = await statusLine(page);
    assert.notEqual(shown.tone, 'error', shown.text);
    const requests = calls(ENABLE);
    const previewed = requests.filter((r) => r.operation === 'preview').map((r) => r.job);
    assert.equal(previewed.length, 2);
    const cancelled = requests.filter((r) => r.operation === 'cancel').map((r) => r.job);
    assert.deepEqual(cancelled, previewed.slice(0, 1));
    assert.equal(await disabled(page, 'mixedApply'), false);
    await page.click('#mixedApply');
    await waitForStatus(page, TEXT.enableApplied);
    assert.deepEqual(calls(ENABLE).filter((r) => r.operation === 'apply').map((r) => r.job), previewed.slice(1));
  });
});

// Discard or Escape pressed while the host still works on a preview lets the job go: the host then refuses the
// preview of the job it no longer holds, and that refusal is the user's own cancel, not a failure.
test('Discard or Escape while an activation or size preview is worked on says it was cancelled, whatever the host answers', async () => {
  await withPage(async ({ page, calls }) => {
    const discard = () => page.click('#mixedCancel');
    const escape = () => page.focus('#kv-stage-canvas').then(() => page.keyboard.press('Escape'));
    const cases = [
      { command: ENABLE, ready: async () => {}, preview: '#enablePreview', leave: discard, revision: 0 },
      { command: ENABLE, ready: async () => {}, preview: '#enablePreview', leave: escape, revision: 0 },
      { command: SIZES, ready: () => activate(page, 0).then(() => page.evaluate(() => window.KVEditorStage.select([1, 3]))),
        preview: '#sizesPreview', leave: discard, revision: 1 },
    ];
    for (const { command, ready, preview, leave, revision } of cases) {
      await ready();
      await idle(page);
      const held = await holdCommand(page, command, { only: ({ request }) => request.operation === 'preview' });
      try {
        await page.click(preview);
        await held.arrived;
        await leave();
        await waitForStatus(page, 'Native mixed edit preview cancelled. The project is unchanged.');
        const cancelled = calls(command).at(-1);
        assert.equal(cancelled.operation, 'cancel');
        const answered = page.waitForResponse((r) => r.url().endsWith(`/ipc/${command}`) &&
          JSON.parse(r.request().postData()).request.operation === 'preview');
        held.release();
        await answered;
        await idle(page);
        assert.deepEqual(await statusLine(page),
          { text: 'Native mixed edit preview cancelled. The project is unchanged.', tone: 'info', elements: 0 }, command);
        assert.deepEqual(calls(command).slice(-3).map((r) => r.operation), ['begin', 'preview', 'cancel'], command);
        assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.mixedEditPreview), null);
        assert.equal(await disabled(page, 'mixedApply'), true);
        assert.equal((await waitForRevision(page, revision)).status.revision, revision);
      } finally {
        await held.stop();
      }
    }
  });
});

// The host ends a mixed activation 120 s after its begin and then refuses its apply: a preview held
// that long is let go, with Apply off and the reason on the status line.
test('a held activation preview that outlives its job says so and turns Apply off', async () => {
  await withPage(async ({ page, calls }) => {
    await page.clock.install();
    const pressed = await page.evaluate(() => Date.now());
    await page.click('#enablePreview');
    await waitForStatus(page, TEXT.enableReady);
    assert.equal(await disabled(page, 'mixedApply'), false);
    await expireHeldPreview(page, pressed, 'mixedApply');
    assert.deepEqual(calls(ENABLE).map((r) => r.operation), ['begin', 'preview', 'cancel']);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 0);
  });
});
