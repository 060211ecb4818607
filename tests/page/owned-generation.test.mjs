// Owned generation from the page against the browser test host: the generate button renders the
// imported artwork into the frame the host chose, uploads it in 1 MiB chunks and shows the preview;
// Apply commits it as one revision and Undo gives the document back byte for byte. The generation
// follows the Colours section as shown, leaves it as the user set it, and a one-colour layout can be
// cleared and laid out again. A design that needs more stones than one layout holds is said before
// the generation and again on the cut-off preview. Forged host replies (page.route) must be refused
// with the page's sentences and cancel the job once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { choose, files, queueDialogs, statusLine, typeInto, usePageHost,
  withProjectPage as withSharedProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const COMMAND = 'native_project_generation_g143';
const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  identity: 'Native generation identity mismatch.',
  frame: 'Rendered source frame differs from native generation frame.',
  applied: 'Native generation applied. Undo restores the previous layout.',
  cleared: 'Layout cleared: change the settings, then generate again. Undo restores the removed layout.',
  stoneLimit: 'The design needs more than 50,000 stones; the layout stops there — choose larger stones, a wider gap or a smaller design area',
  notStarted: 'Generation not started: the design needs more than 50,000 stones.',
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

// A new project (254 × 254 mm, mode "fill") with the test artwork (or `file`) imported: revision 1.
async function projectWithArtwork(page, file = artwork()) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  await queueDialogs({ path: file });
  await page.click('#artworkImport');
  await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor();
  return waitForRevision(page, 1);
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
    await page.waitForFunction(() => /\d+ stones?/.test(document.getElementById('generation-note').textContent) ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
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
    assert.match(await page.textContent('#generation-note'), new RegExp(`^${preview.stones} stones?`));
    assert.equal((await mirror(page)).status.revision, 1, 'a preview changes nothing');

    await page.click('#generationApply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, 2);
    assert.equal(applied.project.stones.length, preview.stones);

    await page.click('#undo');
    const undone = await waitForRevision(page, 3);
    assert.equal(undone.documentText, before);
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

// ---- The Colours section, the stone limit ----------------------------------------------------------

// Generates through the button and resolves with the host's generate reply once the preview shows.
async function generate(page) {
  const generated = page.waitForResponse((response) => response.url().endsWith(`/ipc/${COMMAND}`) &&
    JSON.parse(response.request().postData() || 'null')?.request?.operation === 'generate', { timeout: 180000 });
  await page.click('#generationPreview');
  const reply = await (await generated).json();
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null);
  return reply;
}

// 400 × 300: a blue square on the left and a red one on the right, on a transparent ground.
const twoSquares = () => writeImage(files, 'two-squares.png', png(400, 300, (x, y) => {
  if (y < 75 || y >= 225) return [0, 0, 0, 0];
  if (x >= 40 && x < 180) return [30, 40, 160, 255];
  if (x >= 220 && x < 360) return [200, 30, 30, 255];
  return [0, 0, 0, 0];
}));

test('one Generate uses the Colours section as shown, never changes it, and a one-colour layout can be laid out again', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page, twoSquares());
    assert.equal(await page.isVisible('#generationPreviewSaved'), false, 'one generate button');

    await choose(page, '#artwork-color_mode', 'single');
    await typeInto(page, '#artwork-single_color', '#112233');
    await waitForRevision(page, 3);
    // Controls that do nothing with one colour are off and say why.
    assert.equal(await page.isDisabled('#artwork-color_limit'), true);
    assert.equal(await page.getAttribute('#artwork-color_limit', 'title'),
      'One colour lays every stone in the single colour; there is no limit to set.');

    const single = await generate(page);
    assert.deepEqual(single.palette, ['#112233']);
    const begun = sent.filter((call) => call.name === COMMAND && call.args.request.operation.startsWith('begin'));
    assert.deepEqual(begun.map((call) => call.args.request.operation), ['begin_configured']);
    await page.click('#generationApply');
    await waitForStatus(page, TEXT.applied);
    let now = await waitForRevision(page, 4);
    assert.equal(now.project.source.colorSettings.mode, 'single');
    assert.equal(await page.inputValue('#artwork-color_mode'), 'single');
    // Locked while there are stones, and shown so.
    assert.equal(await page.isDisabled('#artwork-color_mode'), true);

    // Change layout settings clears the one-colour layout, so it can be laid out again.
    await page.click('#artworkPrepare');
    await page.click('#kv-confirm-ok');
    assert.equal((await waitForStatus(page, TEXT.cleared)).tone, 'success');
    now = await waitForRevision(page, 5);
    assert.equal(now.project.stones.length, 0);

    await choose(page, '#artwork-color_mode', 'limited');
    assert.equal(await page.isDisabled('#artwork-color_limit'), false);
    await choose(page, '#artwork-color_limit', 2);
    await waitForRevision(page, 7);
    const limited = await generate(page);
    assert.equal(limited.palette.length, 2);
    await page.click('#generationApply');
    now = await waitForRevision(page, 8);
    assert.equal(await page.inputValue('#artwork-color_mode'), 'limited');
    assert.equal(now.project.source.colorSettings.mode, 'limited');
    assert.equal(now.project.layers.length, 2);
  });
});

// 300 × 300 of colour everywhere: a photo that fills the whole design area.
const photo = () => writeImage(files, 'photo.png', png(300, 300, (x, y) => [(x * 7) % 200, (y * 5) % 200, 90, 255]));

test('a design that needs more than 50,000 stones is said before the generation and on the cut-off preview', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page, photo());
    await typeInto(page, '#artwork-width', 600);
    await typeInto(page, '#artwork-height', 600);
    await choose(page, '#artwork-size', 'SS3');
    const tightened = page.waitForResponse('**/ipc/native_project_edit_g139');
    await page.click('[data-kv-spacing="tight"]');
    await tightened;
    await waitForRevision(page, 5);

    // Before any work: the estimate, and the choice not to start.
    await page.click('#generationPreview');
    await page.locator('#kv-confirm[open]').waitFor();
    assert.equal(await page.textContent('#kv-confirm-title'), 'More stones than one layout holds');
    assert.match(await page.textContent('#kv-confirm-text'), /^This design needs about [\d,]+ stones, and a layout stops at 50,000/);
    await page.click('#kv-confirm-cancel');
    assert.equal((await waitForStatus(page, TEXT.notStarted)).tone, 'info');
    assert.equal(sent.filter((call) => call.name === COMMAND).length, 0);

    // Generated anyway: the preview stops at the limit and says so before Apply.
    const generated = page.waitForResponse((response) => response.url().endsWith(`/ipc/${COMMAND}`) &&
      JSON.parse(response.request().postData() || 'null')?.request?.operation === 'generate', { timeout: 180000 });
    await page.click('#generationPreview');
    await page.locator('#kv-confirm[open]').waitFor();
    await page.click('#kv-confirm-ok');
    const reply = await (await generated).json();
    assert.equal(reply.stones.length, 50000);
    assert.equal(reply.warning, TEXT.stoneLimit);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null);
    const preview = await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview);
    assert.equal(preview.limited, true);
    assert.equal(await page.textContent('#generation-note'), `50000 stones · ${TEXT.stoneLimit}`);
    assert.equal(await page.getAttribute('#generation-note', 'data-tone'), 'warning');
    assert.deepEqual(await statusLine(page), { text: TEXT.stoneLimit, tone: 'warning', elements: 0 });
    await page.click('#generationCancel');
  });
});
