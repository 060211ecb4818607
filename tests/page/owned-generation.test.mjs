// Owned generation from the page against the browser test host: the generate button renders the
// imported artwork into the frame the host chose, uploads it in 1 MiB chunks and shows the preview;
// Apply commits it as one revision and Undo gives the document back byte for byte. Forged host
// replies (page.route) must be refused with the page's sentences and cancel the job once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { expireHeldPreview, files, holdCommand, queueDialogs, statusLine, typeInto, usePageHost,
  withProjectPage as withSharedProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const COMMAND = 'native_project_generation_g143';
const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  identity: 'Native generation identity mismatch.',
  frame: 'Rendered source frame differs from native generation frame.',
  applied: 'Native generation applied. Undo restores the previous layout.',
  ready: 'Native generation preview: apply it, or cancel to keep the project unchanged.',
  stale: 'The project changed since this preview. Preview it again.',
  cancelled: 'Native generation preview cancelled. The project is unchanged.',
};

usePageHost({ scratch: 'owned-generation' });

// 400 × 300: a dark blue square on a transparent ground.
const artwork = () => writeImage(files, 'square.png',
  png(400, 300, (x, y) => (x >= 100 && x < 300 && y >= 50 && y < 250 ? [30, 40, 160, 255] : [0, 0, 0, 0])));

// The project commands the page sends, in order.
const withProjectPage = (body) => withSharedProjectPage(body, 'native_project_');

const mirror = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  return { status: session.status, project: session.project, documentText: session.documentText };
});

async function waitForRevision(page, revision) {
  await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r &&
    window.QMSProjectAuthorityG139.busy === false, revision);
  return mirror(page);
}

async function waitForStatus(page, text) {
  await page.locator('#kv-status').filter({ hasText: text }).waitFor({ timeout: 120000 });
  return statusLine(page);
}

// A new project (254 × 254 mm, mode "fill") with the test artwork imported: revision 1.
async function projectWithArtwork(page) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  await queueDialogs({ path: artwork() });
  await page.click('#artworkImport');
  await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor();
  return waitForRevision(page, 1);
}

// Waits for the held preview's stone count in the note, or, with `orFailure`, for the failure the
// page reports instead.
async function waitForPreview(page, { orFailure = false } = {}) {
  await page.waitForFunction((failureToo) => /\d+ stones?/.test(document.getElementById('generation-note').textContent) ||
    (failureToo && document.getElementById('kv-status').dataset.tone === 'error'), orFailure, { timeout: 120000 });
}

// Answers the generation command's begin (either form) with `forge(request)`, counts the
// "cancel"s, and lets every other operation through to the host.
async function forgeBegin(page, forge) {
  const cancels = [];
  await page.route(`**/ipc/${COMMAND}`, async (route) => {
    const { request } = JSON.parse(route.request().postData());
    if (request.operation.startsWith('begin')) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(forge(request)) });
    }
    if (request.operation === 'cancel') {
      cancels.push(request.job);
      return route.fulfill({ status: 200, contentType: 'application/json', body: 'true' });
    }
    return route.continue();
  });
  return cancels;
}

function beginReply(request, project) {
  return {
    algorithm: 'owned-generation-g143-v1',
    color: request.color,
    height: 1000,
    job: 4000000000123,
    options: project.options,
    revision: request.revision,
    schema: 1,
    session: request.session,
    settings: null,
    sourceKind: 'image',
    width: 1000,
  };
}

test('a begin reply for another revision is refused and its job cancelled once', async () => {
  await withProjectPage(async ({ page }) => {
    const { project } = await projectWithArtwork(page);
    const cancels = await forgeBegin(page, (request) => ({ ...beginReply(request, project), revision: request.revision + 1 }));
    await page.click('#generationPreview');
    assert.equal((await waitForStatus(page, TEXT.identity)).tone, 'error');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.deepEqual(cancels, [4000000000123]);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null);
    assert.equal((await mirror(page)).status.revision, 1);
  });
});

test('a frame the page cannot render at the reply\'s size is refused and its job cancelled once', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { project } = await projectWithArtwork(page);
    const cancels = await forgeBegin(page, (request) => ({ ...beginReply(request, project), width: 999 }));
    await page.click('#generationPreview');
    assert.equal((await waitForStatus(page, TEXT.frame)).tone, 'error');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.deepEqual(cancels, [4000000000123]);
    const operations = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
    assert.deepEqual(operations, ['begin_configured', 'cancel']);
  });
});

test('Generate uploads the frame and shows the preview; Apply commits one revision; Undo restores the text', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { status: { session }, documentText: before } = await projectWithArtwork(page);
    await page.click('#generationPreview');
    // The preview, or the failure the page reports instead.
    await waitForPreview(page, { orFailure: true });
    const shown = await statusLine(page);
    assert.notEqual(shown.tone, 'error', shown.text);

    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    assert.deepEqual(requests.map((r) => r.operation), ['begin_configured', 'chunk', 'chunk', 'chunk', 'chunk', 'generate']);
    // The imported artwork carries colour settings: the generation takes them as the panel shows them.
    assert.deepEqual(requests[0], { operation: 'begin_configured', session, revision: 1 });
    const chunks = requests.filter((r) => r.operation === 'chunk');
    const sizes = chunks.map((r) => Buffer.from(r.chunk, 'base64').length);
    assert.deepEqual(sizes, [1048576, 1048576, 1048576, 854272]);
    assert.deepEqual(chunks.map((r) => r.offset), [0, 1048576, 2097152, 3145728]);
    const job = requests[0] && chunks[0].job;
    assert.ok(Number.isSafeInteger(job));

    const preview = await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview);
    assert.ok(preview.stones > 0);
    assert.match(await page.textContent('#generation-note'), new RegExp(`^${preview.stones.toLocaleString('en-US')} stones?`));
    assert.equal((await mirror(page)).status.revision, 1, 'a preview changes nothing');

    await page.click('#generationApply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, 2);
    assert.equal(applied.project.stones.length, preview.stones);
    // The apply goes with the name of its step, which the host keeps for the other windows.
    const apply = sent.find((call) => call.name === COMMAND && call.args.request.operation === 'apply');
    assert.equal(apply.args.stepLabel, 'apply generated layout');
    const read = await page.evaluate((id) => window.CorvensteadHost.invoke('native_project_read_g139',
      { session: id, expectedRevision: null }), session);
    assert.equal(read.undoLabel, 'apply generated layout');

    await page.click('#undo');
    const undone = await waitForRevision(page, 3);
    assert.equal(undone.documentText, before);
  });
});

// On a large layout the host writes the preview into the project for seconds: from the press until
// its answer the line says the apply is under way, and the answer's own line (the report, or the
// refusal) takes its place.
test('Apply says it is under way until the host answers, and its answer replaces the line', async () => {
  await withProjectPage(async ({ page }) => {
    await projectWithArtwork(page);
    const refusal = 'Native generation policy changed';
    const cases = [
      { refused: null, answer: { text: TEXT.applied, tone: 'success' }, revision: 2 },
      { refused: refusal, answer: { text: refusal, tone: 'error' }, revision: 2 },
    ];
    for (const { refused, answer, revision } of cases) {
      await page.click('#generationPreview');
      await waitForPreview(page);
      const apply = await holdCommand(page, COMMAND, { only: ({ request }) => request.operation === 'apply', refusal: refused });
      await page.click('#generationApply');
      await apply.arrived;
      // Let the answer go even when the line is wrong, or the page would wait for it past the test.
      const waiting = await statusLine(page).finally(apply.release);
      assert.deepEqual(waiting, { text: 'Applying the generated layout…', tone: 'info', elements: 0 }, String(refused));
      assert.deepEqual(await waitForStatus(page, answer.text), { ...answer, elements: 0 });
      await waitForRevision(page, revision);
      await apply.stop();
    }
  });
});

test('a held preview is left when the project changes under it: Apply is off and the note says why', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page);
    await page.click('#generationPreview');
    await waitForPreview(page);
    assert.equal(await page.locator('#generationApply').isEnabled(), true);
    // Undo takes the import back: the preview was made of a project state that is gone.
    await page.click('#undo');
    await waitForRevision(page, 2);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null);
    assert.equal(await page.locator('#generationApply').isEnabled(), false);
    assert.equal(await page.textContent('#generation-note'), 'The project changed since this preview. Preview it again.');
    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal(requests.filter((r) => r.operation === 'cancel').length, 1, 'the host lets the job go');
    // A new preview clears the note.
    await page.click('#generationPreview');
    await page.waitForFunction(() => document.getElementById('generation-note').textContent !==
      'The project changed since this preview. Preview it again.');
  });
});

// A setting typed while a preview is shown leaves the warning on the status line; the next preview
// takes it back as soon as it starts, not only when its stones arrive.
test('a preview begun again clears the status line\'s warning that the last one was left', async () => {
  await withProjectPage(async ({ page }) => {
    await projectWithArtwork(page);
    await page.click('#generationPreview');
    await waitForPreview(page);
    await typeInto(page, '#artwork-gap', 1.5);
    assert.deepEqual(await statusLine(page), { text: TEXT.stale, tone: 'warning', elements: 0 });

    const begin = await holdCommand(page, COMMAND);
    await page.click('#generationPreview');
    await begin.arrived;
    const note = await page.textContent('#generation-note');
    const running = await statusLine(page);
    begin.release();
    await waitForPreview(page);
    await begin.stop();
    assert.equal(note, 'Generating…');
    assert.notEqual(running.text, TEXT.stale);
    assert.deepEqual(await statusLine(page), { text: TEXT.ready, tone: 'info', elements: 0 });
  });
});

test('while a preview is begun again, the status line no longer tells how the last one ended', async () => {
  await withProjectPage(async ({ page }) => {
    await projectWithArtwork(page);
    const cases = [
      { last: 'discarded', shown: TEXT.cancelled, end: () => page.click('#generationCancel') },
      { last: 'held', shown: TEXT.ready, end: async () => undefined },
    ];
    for (const { last, shown, end } of cases) {
      await page.click('#generationPreview');
      await waitForPreview(page);
      await end();
      assert.equal((await waitForStatus(page, shown)).text, shown, last);

      const begin = await holdCommand(page, COMMAND, { only: (body) => body.request.operation.startsWith('begin') });
      await page.click('#generationPreview');
      await begin.arrived;
      const running = await statusLine(page);
      const note = await page.textContent('#generation-note');
      begin.release();
      await waitForPreview(page);
      await begin.stop();
      assert.equal(note, 'Generating…', last);
      assert.deepEqual(running, { text: '', tone: 'info', elements: 0 }, last);
      assert.equal((await statusLine(page)).text, TEXT.ready, last);
    }
  });
});

// The host keeps a held job for its session until it is let go or its life runs out; a page that
// starts again knows nothing of it and would find Generate refused for that whole life.
test('a page started again lets go the job its earlier page held, so Generate works at once', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page);
    await page.click('#generationPreview');
    await waitForPreview(page);
    const held = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request)
      .find((request) => request.operation === 'generate').job;

    const restarted = sent.length;
    await page.reload();
    await waitForStatus(page, 'The open project was recovered after the page restarted. Save it to keep your changes.');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.click('#generationPreview');
    await waitForPreview(page, { orFailure: true });
    const shown = await statusLine(page);
    assert.notEqual(shown.tone, 'error', shown.text);
    const cancels = sent.slice(restarted).filter((call) => call.name === COMMAND && call.args.request.operation === 'cancel');
    assert.deepEqual(cancels.map((call) => call.args.request), [{ operation: 'cancel', job: held }]);
    await page.click('#generationApply');
    await waitForStatus(page, TEXT.applied);
    // An applied job is not let go a second time.
    const again = sent.length;
    await page.reload();
    await waitForStatus(page, 'The open project was recovered after the page restarted. Save it to keep your changes.');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.deepEqual(sent.slice(again).filter((call) => call.name === COMMAND), []);
  });
});

test('a layout setting changed under a held preview: the status line no longer asks to apply it', async () => {
  await withProjectPage(async ({ page }) => {
    await projectWithArtwork(page);
    await page.click('#generationPreview');
    await waitForStatus(page, TEXT.ready);
    // A successful setting edit reports nothing of its own, so the line would keep asking for an
    // Apply that is already off.
    await typeInto(page, '#artwork-gap', 1.5);
    await waitForRevision(page, 2);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null);
    assert.equal(await page.locator('#generationApply').isEnabled(), false);
    assert.deepEqual(await statusLine(page), { text: TEXT.stale, tone: 'warning', elements: 0 });
    assert.equal(await page.textContent('#generation-note'), TEXT.stale);
  });
});

test('Cancel while the generation runs sends one cancel and leaves the project as it was', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let generating;
    const reached = new Promise((resolve) => { generating = resolve; });
    await page.route(`**/ipc/${COMMAND}`, async (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.operation === 'generate') {
        generating();
        await held;
      }
      return route.continue();
    });
    await page.click('#generationPreview');
    await reached;
    await page.click('#generationCancel');
    await page.locator('#kv-status').filter({ hasText: 'Native generation preview cancelled.' }).waitFor();
    release();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    const cancels = requests.filter((r) => r.operation === 'cancel');
    assert.equal(cancels.length, 1);
    assert.equal(cancels[0].job, requests[0] && requests.find((r) => r.operation === 'chunk').job);
    const shown = await statusLine(page);
    assert.notEqual(shown.tone, 'error', shown.text);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null);
    assert.equal((await mirror(page)).status.revision, 1);
  });
});

test('a second press of Generate replaces the first: its job is let go before the second begins', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page);
    // Both presses come before the first has begun its job.
    await page.evaluate(() => {
      const button = document.getElementById('generationPreview');
      button.click();
      button.click();
    });
    await waitForPreview(page, { orFailure: true });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const shown = await statusLine(page);
    assert.notEqual(shown.tone, 'error', shown.text);
    const kept = await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview);
    assert.ok(kept !== null);
    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    const generated = requests.filter((r) => r.operation === 'generate').map((r) => r.job);
    assert.equal(generated.length, 2);
    assert.deepEqual(requests.filter((r) => r.operation === 'cancel').map((r) => r.job),
      generated.filter((job) => job !== kept.job));
    assert.equal(await page.locator('#generationApply').isEnabled(), true);
  });
});

// The host ends a generation job 120 s after it stored the preview and then refuses its apply: a
// preview held that long is let go, with Apply off and the reason on the status line, counted from
// the moment the page asked for it.
test('a held preview that outlives its job says so and turns Apply off', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page);
    await page.clock.install();
    let asked = null;
    await page.route(`**/ipc/${COMMAND}`, (route) => {
      if (JSON.parse(route.request().postData()).request.operation === 'generate') asked = Date.now();
      return route.continue();
    });
    await page.click('#generationPreview');
    await waitForPreview(page);
    assert.equal(await page.isDisabled('#generationApply'), false);
    await expireHeldPreview(page, asked, 'generationApply');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null);
    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
    assert.deepEqual(requests.filter((operation) => operation !== 'chunk'), ['begin_configured', 'generate', 'cancel']);
    assert.equal((await mirror(page)).status.revision, 1);
    await page.unroute(`**/ipc/${COMMAND}`);
  });
});

// Escape does what "Discard preview" does, once the stage has no use for it (a drag, a selection)
// and no dialog or menu takes it.
test('Escape discards a held preview after a menu and the selection have had their Escape', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page);
    await page.click('#generationPreview');
    await waitForPreview(page);
    await page.click('#generationApply');
    await waitForStatus(page, TEXT.applied);
    await waitForRevision(page, 2);
    await page.click('#generationPreview');
    await waitForPreview(page);
    const cancels = () => sent.filter((call) => call.name === COMMAND && call.args.request.operation === 'cancel').length;
    const held = () => page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview !== null);

    // A menu closes on its Escape; the preview stays.
    await page.click('details.kv-menu > summary');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelector('details.kv-menu[open]')), null);
    assert.equal(await held(), true, 'after the menu');
    // The selection of the project's stones goes first.
    await page.evaluate(() => window.KVEditorShell.runAction('selectAll'));
    assert.ok((await page.evaluate(() => window.KVEditorStage.selection.length)) > 0);
    assert.equal(await held(), true, 'after select all');
    await page.keyboard.press('Escape');
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), []);
    await page.waitForTimeout(200);
    assert.equal(await held(), true);
    assert.equal(cancels(), 0);
    // An Escape typed into the project's name is the field's.
    await page.focus('#projectName');
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    assert.equal(await held(), true, 'after the name field');
    assert.equal(cancels(), 0);
    await page.evaluate(() => document.activeElement.blur());

    await page.keyboard.press('Escape');
    await waitForStatus(page, 'Native generation preview cancelled. The project is unchanged.');
    assert.equal(await held(), false);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal(cancels(), 1);
    assert.equal((await mirror(page)).status.revision, 2);
    // With nothing held, Escape sends nothing.
    await page.keyboard.press('Escape');
    await page.waitForTimeout(200);
    assert.equal(cancels(), 1);
  });
});

// A save pressed while Apply is on its way waits for it like any other change and writes the
// applied layout: the preview is no longer held once the apply has been asked for. The file
// dialog, cancelled here, shows that the save went ahead.
test('Save pressed while Apply is on its way saves after the apply instead of refusing', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page);
    await page.click('#generationPreview');
    await waitForPreview(page);
    const apply = await holdCommand(page, COMMAND, { only: ({ request }) => request.operation === 'apply' });
    await page.click('#generationApply');
    await apply.arrived;
    await queueDialogs({ cancel: true });
    const saved = page.evaluate(() => window.QMSProjectAuthorityG139.save().then(() => 'done', (failure) => failure.message));
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    apply.release();
    assert.equal(await saved, 'done');
    await waitForStatus(page, 'Save cancelled. Native project retained.');
    await waitForRevision(page, 2);
    assert.equal(sent.filter((call) => call.name === 'native_project_save_g139').length, 1);
    await apply.stop();
  });
});
