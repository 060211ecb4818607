// The generation as the artwork panel sets it up, against the browser test host: one Generate
// follows the Colours section as shown and leaves it as the user set it; a one-colour layout can be
// cleared with Change layout settings and laid out again; a design that needs more stones than one
// layout holds is said before the generation starts and again on the cut-off preview.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { choose, createProject, files, importImage, statusLine, typeInto, usePageHost, waitForRevision, waitForStatus,
  withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const COMMAND = 'native_project_generation_g143';
const TEXT = {
  applied: 'Native generation applied. Undo restores the previous layout.',
  cleared: 'Layout cleared: change the settings, then generate again. Undo restores the removed layout.',
  stoneLimit: 'The design needs more than 50,000 stones; the layout stops there — choose larger stones, a wider gap or a smaller design area',
  notStarted: 'Generation not started: the design needs more than 50,000 stones.',
};

usePageHost({ scratch: 'generation-settings' });

// A new project (254 × 254 mm, mode "fill") with `file` imported: revision 1.
async function projectWithArtwork(page, file) {
  await createProject(page);
  return importImage(page, file, 1);
}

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
    assert.equal(await page.textContent('#generation-note'), `50,000 stones · ${TEXT.stoneLimit}`);
    assert.equal(await page.getAttribute('#generation-note', 'data-tone'), 'warning');
    assert.deepEqual(await statusLine(page), { text: TEXT.stoneLimit, tone: 'warning', elements: 0 });
    await page.click('#generationCancel');
  });
});

// Edges & contours cuts the holes of SS3 to SS30 stones with a 0.2 mm allowance: the panel does
// not offer SS34 and SS40 with it, nor it with them, and says why; a stone the panel cannot keep
// away (another hole allowance) is refused when the generation begins, in words, before the
// artwork is uploaded.
test('Edges & contours and the stone sizes its holes exclude: not offered together, and refused before any work', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await projectWithArtwork(page, twoSquares());
    const offered = (selector) => page.evaluate((id) => Object.fromEntries([...document.querySelector(id).options]
      .map((option) => [option.value, option.disabled ? option.title : ''])), selector);
    const note = () => page.evaluate(() => {
      const line = document.getElementById('artwork-contour-note');
      return line.hidden ? null : line.textContent;
    });
    const reason = 'Edges & contours lays SS3 to SS30 stones: SS34 and SS40 are not available for contour rows.';

    assert.equal(await note(), null);
    assert.ok(Object.values(await offered('#artwork-size')).every((title) => title === ''));
    await choose(page, '#artwork-mode', 'contour');
    const sizes = await offered('#artwork-size');
    assert.deepEqual(Object.keys(sizes).filter((size) => sizes[size] !== ''), ['SS34', 'SS40']);
    assert.equal(sizes.SS34, reason);
    assert.equal(await note(), reason);

    await choose(page, '#artwork-mode', 'fill');
    await choose(page, '#artwork-size', 'SS40');
    const modes = await offered('#artwork-mode');
    assert.deepEqual(Object.keys(modes).filter((mode) => modes[mode] !== ''), ['contour']);
    assert.equal(await note(), reason);
    assert.ok(Object.values(await offered('#artwork-size')).every((title) => title === ''));

    await choose(page, '#artwork-size', 'SS12');
    assert.equal(await note(), null);
    await choose(page, '#artwork-mode', 'contour');
    await typeInto(page, '#artwork-holeExtra', 0.3);
    sent.length = 0;
    await page.click('#generationPreview');
    const refused = await waitForStatus(page, 'SS12 stones with a 0.3 mm hole allowance are not available for contour rows: ' +
      'contour rows take SS3 to SS30 stones with a 0.2 mm hole allowance. Choose one of those, or another layout style.');
    assert.equal(refused.tone, 'error');
    const operations = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
    assert.ok(!operations.includes('chunk') && !operations.includes('generate'), operations.join());
  });
});
