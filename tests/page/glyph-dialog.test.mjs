// The lettering dialog on START.html against the browser test host: the page refuses text its font
// cannot draw before anything is sent; new lettering runs the owned lettering job (begin, metrics, the
// raster in consecutive chunks, generate), shows the preview and applies it as one undoable change;
// a rebuild names its text object; and every reply the page cannot trust, or a project that changed
// under the job, ends the job with one "cancel" and leaves the project as it was.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { createProject, files, queueDialogs, statusLine, usePageHost, waitForRevision, waitForStatus,
  withProjectPage } from './page-harness.mjs';
import { GLYPH, OPENED, mixedProject, openProject, fillDialog, glyphCalls, operations, heldPreview,
  previewLettering } from './glyph-page.mjs';

const UNCOVERED = 'Native fresh text currently supports up to four bounded lines of supported Latin lettering';
const ALGORITHM = 'owned-glyph-g165-v1';

usePageHost({ scratch: 'glyph-dialog' });

// The colour the stage shows at a design point, as "#rrggbb", after a fresh draw.
const stageColorAt = (page, x, y) => page.evaluate(([px, py]) => {
  const stage = window.KVEditorStage;
  stage.drawNow();
  const point = stage.toScreen(px, py);
  const ratio = stage.view.ratio;
  const data = stage.canvas.getContext('2d').getImageData(Math.floor(point.x * ratio), Math.floor(point.y * ratio), 1, 1).data;
  return '#' + [data[0], data[1], data[2]].map((v) => v.toString(16).padStart(2, '0')).join('');
}, [x, y]);

test('text the chosen font cannot draw is refused before anything is sent; a font that draws it is asked', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    await fillDialog(page, { text: '\u014A', font: 'bebasneue' });
    await page.click('#letteringPreview');
    assert.deepEqual(await waitForStatus(page, UNCOVERED), { text: UNCOVERED, tone: 'error', elements: 0 });
    assert.deepEqual(glyphCalls(sent), []);
    // Liberation Sans draws it: the host is asked (and refuses a project without lettering owners).
    await page.selectOption('#letteringFont', 'sans');
    const answered = page.waitForResponse(`**/ipc/${GLYPH}`);
    await page.click('#letteringPreview');
    await answered;
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const [begin] = glyphCalls(sent);
    assert.equal(begin.operation, 'begin');
    assert.equal(begin.params.text, '\u014A');
    assert.equal(begin.id, null);
  }, GLYPH);
});

// The host lays lettering only into a mixed project: on an ordinary one the dialog says how to make
// it one, and on a mixed one it says nothing of it.
test('the lettering dialog of an ordinary project points to the mixed activation', async () => {
  await withProjectPage(async ({ page }) => {
    const hint = 'Lettering goes into a mixed project: use \u201cPreview native mixed activation\u201d and apply it first.';
    await createProject(page);
    const note = () => page.textContent('#lettering-note');
    assert.equal(await note(), hint);
    assert.equal(await page.textContent('#enablePreview'), 'Preview native mixed activation');
    // The new project is unsaved: opening another asks first.
    const file = path.join(files, 'glyph-ordinary-then-mixed.qms70a');
    writeFileSync(file, JSON.stringify(mixedProject()));
    await queueDialogs({ path: file });
    await page.click('#open');
    await page.click('#kv-confirm-ok');
    await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    assert.equal(await note(), '');
  }, GLYPH);
});

// New lettering starts as a name under the design: "NAME" at 24 mm in SS6 stones, centred across the
// frame at 0.82 of its height, whatever frame the opened project has; the text takes at most 100
// characters, as the host lays no more.
test('new lettering in an opened project starts from the dialog\'s defaults, placed by the project\'s frame', async () => {
  const frames = [
    { width: 254, height: 254, x: '127', y: '208.28' },
    { width: 120, height: 80, x: '60', y: '65.6' },
    { width: 254, height: 177.8, x: '127', y: '145.796' },
    { width: 120, height: 120, x: '60', y: '98.4' },
  ];
  for (const frame of frames) {
    await withProjectPage(async ({ page }) => {
      const project = mixedProject();
      project.base.options = { ...project.base.options, width: frame.width, height: frame.height };
      await openProject(page, project);
      await page.click('#kv-lettering > summary');
      const fields = await page.evaluate(() => Object.fromEntries(['Text', 'Font', 'Em', 'Stone', 'Extra', 'X', 'Y', 'Color',
        'Align', 'Spacing', 'Rotation'].map((name) => [name, document.getElementById(`lettering${name}`).value])));
      assert.deepEqual(fields, { Text: 'NAME', Font: 'sansbold', Em: '24', Stone: 'SS6', Extra: '0.2', X: frame.x, Y: frame.y,
        Color: '#22aa44', Align: 'center', Spacing: '0', Rotation: '0' }, `${frame.width} × ${frame.height}`);
      assert.equal(await page.evaluate(() => document.getElementById('letteringText').maxLength), 100);
    }, GLYPH);
  }
});

// A keyboard may type an accented letter as the letter and a combining mark: the font draws the
// composed letter, so that is what is sent. A mark with no composed form stays refused.
test('a letter typed with a combining mark is sent composed; a mark with no composed form is refused', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    await fillDialog(page, { text: 'q\u0301', font: 'sans' });
    await page.click('#letteringPreview');
    assert.deepEqual(await waitForStatus(page, UNCOVERED), { text: UNCOVERED, tone: 'error', elements: 0 });
    assert.deepEqual(glyphCalls(sent), []);

    await fillDialog(page, { text: 'Cafe\u0301\nA\u030A', font: 'sans' });
    const answered = page.waitForResponse(`**/ipc/${GLYPH}`);
    await page.click('#letteringPreview');
    await answered;
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const [begin] = glyphCalls(sent);
    assert.equal(begin.operation, 'begin');
    assert.equal(begin.params.text, 'Caf\u00e9\n\u00c5');
  }, GLYPH);
});

// ---- Forged host replies ------------------------------------------------------------------------------

// A plan the page accepts for the project at `status`: the lettering "IL" in a 50 × 50 mm frame
// (300 × 300 pixels, 6 chunks).
function forgedPlan(status, changes = {}) {
  return {
    schema: 1, algorithm: ALGORITHM, job: 12000000000001, session: status.session, revision: status.revision,
    spec: { id: 't65-native-1-0-0', text: 'IL', font: 'sans', size: 20, x: 25, y: 25, spacing: 0, align: 'center', rotation: 0,
      color: '#22aa44', stoneSize70a: 'SS10', holeExtra70a: 0.2 },
    options: { width: 50, height: 50, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, mode: 'fill' },
    width: 300, height: 300, axes: [1, 0], ...changes,
  };
}

function forgedPreview(status, changes = {}) {
  return {
    schema: 1, algorithm: ALGORITHM, job: 12000000000001, session: status.session, revision: status.revision,
    stones: [{ x: 24, y: 20, color: 1 }, { x: 26, y: 30, color: 1 }], palette: ['#112233', '#22aa44'],
    radii: [1.5, 1.5], visible: [true, true], canApply: true, warning: null, ...changes,
  };
}

// Answers the lettering command from `plan` and `preview` (functions of the request) and records
// every request it sees.
async function forgeGlyph(page, { plan, preview }) {
  const seen = [];
  await page.route(`**/ipc/${GLYPH}`, async (route) => {
    const { request } = JSON.parse(route.request().postData());
    seen.push(request);
    const answers = { begin: plan, generate: preview };
    const value = answers[request.operation] ? answers[request.operation](request) : true;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });
  });
  return seen;
}

test('forged plans and previews end the job with one cancel; the project stays as it was', async () => {
  const cases = [
    { name: 'schema 2', plan: { schema: 2 }, text: 'Invalid native lettering plan.' },
    { name: 'a font the page lacks', plan: { spec: { text: 'IL', font: 'anton', size: 20, x: 25, y: 25 } },
      text: 'Invalid native lettering plan.' },
    { name: 'one pixel wider', plan: { width: 301 }, text: 'Font raster differs from native frame.' },
    { name: '50,001 stones', preview: { stones: Array.from({ length: 50001 }, () => ({ x: 1, y: 1, color: 0 })),
      radii: Array(50001).fill(1) }, text: 'Invalid native lettering preview.' },
    { name: 'a radius of 7.5', preview: { radii: [1.5, 7.5] }, text: 'Invalid native lettering preview.' },
    { name: 'a colour past the palette', preview: { stones: [{ x: 1, y: 1, color: 2 }, { x: 2, y: 2, color: 0 }] },
      text: 'Invalid native lettering preview.' },
    { name: 'visible shorter than the palette', preview: { visible: [true] }, text: 'Invalid native lettering preview.' },
  ];
  await withProjectPage(async ({ page }) => {
    const { status } = await createProject(page);
    const before = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
    let current = null;
    const seen = await forgeGlyph(page, {
      plan: () => forgedPlan(status, current.plan),
      preview: () => forgedPreview(status, current.preview),
    });
    for (const forged of cases) {
      current = forged;
      seen.length = 0;
      await fillDialog(page, { text: 'IL' });
      await page.click('#letteringPreview');
      await page.waitForFunction((text) => document.getElementById('kv-status').textContent === text, forged.text);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const ops = seen.map((request) => request.operation);
      assert.equal(ops.at(-1), 'cancel', forged.name);
      assert.equal(ops.filter((op) => op === 'cancel').length, 1, forged.name);
      assert.equal(seen.at(-1).job, 12000000000001, forged.name);
      assert.ok(!ops.includes('apply'), forged.name);
      if (forged.preview) assert.deepEqual(ops.slice(0, 2), ['begin', 'metrics'], forged.name);
      assert.equal(await heldPreview(page), null, forged.name);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), before, forged.name);
      assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.status), status, forged.name);
    }
  });
});

test('a forged preview is drawn with its own radii, hidden layers left out; Apply follows canApply', async () => {
  await withProjectPage(async ({ page }) => {
    const { status } = await createProject(page);
    let preview = forgedPreview(status, { visible: [true, false], canApply: false, warning: 'The lettering color layer is hidden. Show that layer or choose another color to see it.' });
    const seen = await forgeGlyph(page, { plan: () => forgedPlan(status), preview: () => preview });
    await fillDialog(page, { text: 'IL' });
    await page.click('#letteringPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null);
    const held = await heldPreview(page);
    assert.equal(held.kind, 'glyph');
    assert.equal(held.canApply, false);
    assert.match(held.warning, /The lettering color layer is hidden/);
    assert.equal(await page.evaluate(() => document.getElementById('letteringApply').disabled), true);
    assert.notEqual(await stageColorAt(page, 24, 20), '#22aa44', 'a hidden layer is not drawn');
    const chunks = seen.filter((request) => request.operation === 'chunk');
    assert.deepEqual(chunks.map((request) => request.offset), [0, 1, 2, 3, 4, 5].map((k) => k * 65536));
    assert.deepEqual(chunks.map((request) => request.chunk.length), [...Array(5).fill(87384), 4 * Math.ceil((360000 - 5 * 65536) / 3)]);
    const metrics = seen.find((request) => request.operation === 'metrics');
    assert.deepEqual(metrics.boxes.map((box) => Object.keys(box)), [['text', 'inkHeight', 'left', 'right', 'top', 'bottom']]);
    assert.deepEqual(metrics.glyphs.map((glyph) => [glyph.char, glyph.line, glyph.index]), [['I', 1, 1], ['L', 1, 2]]);

    preview = forgedPreview(status);
    await page.click('#letteringPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview?.canApply === true);
    assert.equal(await page.evaluate(() => document.getElementById('letteringApply').disabled), false);
    assert.equal(await stageColorAt(page, 24, 20), '#22aa44', 'the preview stone in its palette colour');
    // The second preview cancelled the first job before it began.
    assert.ok(seen.some((request) => request.operation === 'cancel'));
    assert.equal((await statusLine(page)).tone, 'info');

    // A preview that can be applied but carries a warning shows the warning as one.
    const warning = 'The lettering color layer is hidden. Show that layer or choose another color to see it.';
    preview = forgedPreview(status, { warning });
    await page.click('#letteringPreview');
    await page.waitForFunction((text) => document.getElementById('kv-status').textContent === text, warning);
    assert.equal((await statusLine(page)).tone, 'warning');
    assert.equal(await page.evaluate(() => document.getElementById('letteringApply').disabled), false);
    await page.click('#letteringCancel');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null);
  });
});

// ---- Against the host's lettering job ----------------------------------------------------------------

// "IL" lettered into the open project and applied (revision 1), then chosen in the text-object list
// with the dialog set to rebuild it; its id.
async function letteringChosenForRebuild(page, fields) {
  await fillDialog(page, { text: 'IL', em: 20, x: 127, y: 127, ...fields });
  await previewLettering(page);
  await page.click('#letteringApply');
  await waitForRevision(page, 1);
  const id = await page.evaluate(() => window.QMSProjectAuthorityG139.document.typography.objects[0].id);
  await page.click('#kv-stone-edit > summary');
  await page.selectOption('#nativeTextObject', id);
  await page.selectOption('#letteringTarget', 'rebuild');
  return id;
}

test('new lettering: begin, metrics, the raster in 142 consecutive chunks, generate; apply, then undo', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openProject(page, mixedProject());
    const before = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
    await fillDialog(page, { text: 'IL', em: 20, x: 127, y: 127, stone: 'SS10' });
    const held = await previewLettering(page);
    assert.notEqual(held, null, (await statusLine(page)).text);
    const requests = glyphCalls(sent);
    const chunks = requests.filter((request) => request.operation === 'chunk');
    assert.deepEqual(operations(sent), ['begin', 'metrics', ...Array(142).fill('chunk'), 'generate']);
    chunks.forEach((request, k) => assert.equal(request.offset, k * 65536));
    assert.ok(chunks.every((request) => request.job === requests[0].job || request.job === chunks[0].job));
    assert.equal(held.kind, 'glyph');
    assert.ok(held.stones > 10);
    // The preview holds the design's ten image stones too; the dialog counts the lettering's own.
    assert.equal(held.lettering, held.stones - 10);
    assert.equal(await page.textContent('#lettering-note'), `${held.lettering} lettering stones · ${held.stones} in the design`);
    assert.equal(await page.evaluate(() => document.getElementById('letteringApply').disabled), held.canApply !== true);
    assert.equal(held.canApply, true);

    await page.click('#letteringApply');
    const applied = await waitForRevision(page, 1);
    assert.equal(operations(sent).at(-1), 'apply');
    const project = await page.evaluate(() => JSON.parse(window.QMSProjectAuthorityG139.documentText));
    assert.equal(project.typography.objects.length, 1);
    assert.equal(project.typography.objects[0].text, 'IL');
    const id = project.typography.objects[0].id;
    assert.equal(applied.project.stones.filter((stone) => stone.text65 === id).length, held.stones - 10);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null);

    await page.click('#undo');
    await waitForRevision(page, 2);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), before);
  }, GLYPH);
});

// The rebuild fields show the chosen text object as it stands: after a recolour, an undo and a redo
// of it, so that rebuilding the words afterwards keeps the colour the text has.
test('the rebuild fields follow a recolour of the chosen text object and its undo and redo', async () => {
  await withProjectPage(async ({ page }) => {
    await openProject(page, mixedProject());
    await letteringChosenForRebuild(page, { color: '#ff0000' });

    await page.fill('#nativeTextColor', '#00aa00');
    await page.click('#nativeTextRecolor');
    await waitForRevision(page, 2);
    assert.equal(await page.inputValue('#letteringColor'), '#00aa00');
    await page.click('#undo');
    await waitForRevision(page, 3);
    assert.equal(await page.inputValue('#letteringColor'), '#ff0000');
    await page.click('#redo');
    await waitForRevision(page, 4);
    assert.equal(await page.inputValue('#letteringColor'), '#00aa00');

    await page.fill('#letteringText', 'LI');
    assert.equal((await previewLettering(page))?.canApply, true, (await statusLine(page)).text);
    await page.click('#letteringApply');
    await waitForRevision(page, 5);
    const [object] = await page.evaluate(() => window.QMSProjectAuthorityG139.document.typography.objects);
    assert.deepEqual([object.text, object.color], ['LI', '#00aa00']);
  }, GLYPH);
});

test('a rebuild names its text object; a change of colour alone is the host\'s to refuse', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openProject(page, mixedProject());
    const id = await letteringChosenForRebuild(page, {});
    assert.equal(await page.inputValue('#letteringText'), 'IL', 'the fields show the chosen text object');
    await page.fill('#letteringEm', '22');
    await previewLettering(page);
    const begin = glyphCalls(sent).filter((request) => request.operation === 'begin').at(-1);
    assert.equal(begin.id, id);
    assert.equal(begin.params.em, 22);
    await page.click('#letteringCancel');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null);

    await page.fill('#letteringEm', '20');
    await page.fill('#letteringColor', '#3355ff');
    await page.click('#letteringPreview');
    const refused = 'No lettering geometry change requested; use native recolor to preserve existing circles';
    assert.equal((await waitForStatus(page, refused)).text, refused);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 1);
  }, GLYPH);
});

test('a project edited between metrics and generate stops the job with one cancel', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { status } = await (async () => {
      await openProject(page, mixedProject());
      return { status: await page.evaluate(() => window.QMSProjectAuthorityG139.status) };
    })();
    // Another control commits an edit while the metrics are on their way.
    await page.route(`**/ipc/${GLYPH}`, async (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.operation !== 'metrics') return route.continue();
      const response = await route.fetch();
      await page.evaluate((s) => window.CorvensteadHost.invoke('native_project_edit_g139',
        { session: s.session, expectedRevision: s.revision, jobId: 939999001, edit: { action: 'delete', selected: [0] } }), status);
      return route.fulfill({ response });
    });
    await fillDialog(page, { text: 'IL', em: 20, x: 127, y: 127 });
    await page.click('#letteringPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false &&
      document.getElementById('kv-status').dataset.tone === 'error');
    const ops = operations(sent);
    assert.equal(ops.at(-1), 'cancel');
    assert.equal(ops.filter((op) => op === 'cancel').length, 1);
    assert.ok(!ops.includes('apply'));
    assert.equal(await heldPreview(page), null);
  }, GLYPH);
});

// A font file the page cannot load (here: bytes that are no font) would be drawn in a fallback face:
// the job ends with one cancel, the user is told which font failed rather than the browser's words
// for a failed download, and another font letters as before.
test('lettering in a font whose file does not load names the font and ends its job; the project stays', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await page.route('**/assets/fonts65/lora.ttf', (route) => route.fulfill({ status: 200, contentType: 'font/ttf', body: 'not a font' }));
    await openProject(page, mixedProject());
    const before = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
    await fillDialog(page, { text: 'IL', font: 'lora', em: 20, x: 127, y: 127 });
    assert.equal(await previewLettering(page), null);
    const refusal = 'Font could not be loaded: Noto Serif. Choose another font.';
    assert.deepEqual(await statusLine(page), { text: refusal, tone: 'error', elements: 0 });
    assert.deepEqual(operations(sent), ['begin', 'cancel']);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), before);
    await page.selectOption('#letteringFont', 'sans');
    assert.notEqual(await previewLettering(page), null, (await statusLine(page)).text);
    assert.equal(operations(sent).at(-1), 'generate');
  }, GLYPH);
});
