// Regenerating the image of a mixed project while its lettering stays, from the page against the
// browser test host: the image size controls drive the whole job (begin, chunks, generate, apply,
// undo), and the page checks a preview before it shows anything (forged host replies through
// page.route must be refused and the job cancelled once).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { writeFileSync } from 'node:fs';
import { createProject, expireHeldPreview, files, queueDialogs, statusLine, usePageHost, waitForStatus, withProjectPage } from './page-harness.mjs';
import { png } from './test-images.mjs';

const COMMAND = 'native_project_image_g160';
const OPENED = 'Native-owned project opened. Private supported actions only.';
const TEXT = {
  preview: 'Invalid native generation preview.',
  policy: 'Native retained regeneration policy mismatch.',
  conflict: 'Image size conflicts with retained text or cutting bounds. Choose a smaller size or move the text; the original project is retained.',
  stoneLimit: 'The design needs more than 50,000 stones; the layout stops there — choose larger stones, a wider gap or a smaller design area',
  ready: 'Image preview: the text stays as it is. Apply it, or cancel to keep the project unchanged.',
  stale: 'The project changed since this preview. Preview it again.',
};

usePageHost({ scratch: 'owned-image' });

const COLOR_SETTINGS = { mode: 'single', maxColors: 8, onlySelected: false, singleColor: '#112233', outlineColor: 'source',
  foreground70d: 'artwork', allowedIds: ['black'], clusters: [] };
let fileCounter = 0;

// The artwork covers the upper half of the frame only, so the image stones stay clear of the
// lettering below it.
const ARTWORK = `data:image/png;base64,${png(100, 80, (x, y) => (y < 40 ? [30, 40, 160, 255] : [0, 0, 0, 0])).toString('base64')}`;

// The framing the host's options carry (the new-project template's).
const FRAMING = { rotation: 0, scale: 100, offsetX: 0, offsetY: 0, cropL: 0, cropR: 0, cropT: 0, cropB: 0 };

// Artwork that covers the whole frame.
const FULL_ARTWORK = `data:image/png;base64,${png(100, 100, () => [30, 40, 160, 255]).toString('base64')}`;
const IMAGE_DIAMETERS = { SS3: 1.4, SS10: 2.8 };

// A retained mixed project: 40 image stones (SS10 unless `imageSize` says another) in a frame of
// `frame` mm and, with `lettering`, one text object with `textStones` SS8 stones (six unless said).
// `effectStones` more image stones belong to a Text and Effects layer.
// With `crowded` the second image stone stands `crowded` mm from the first, centre to centre.
function mixedProject({ lettering = true, imageSize = 'SS10', frame = [100, 80], artwork = ARTWORK, crowded = null,
  textStones = 6, effectStones = 0 } = {}) {
  const diameter = IMAGE_DIAMETERS[imageSize];
  const stones = [];
  let number = 0;
  for (let i = 0; i < 40; i += 1) {
    number += 1;
    stones.push({ x: 5 + 8 * (i % 10), y: 5 + 6 * Math.floor(i / 10), color: i % 2, owner70a: 'image', id70a: `s70a-${number}` });
  }
  if (crowded !== null) stones[1].x = stones[0].x + crowded;
  // Stones a Text and Effects layer placed: the image's own, named by their layer.
  for (let i = 0; i < effectStones; i += 1) {
    number += 1;
    stones.push({ x: 5 + 8 * i, y: 30, color: 0, owner70a: 'image', id70a: `s70a-${number}`, layerRR06: 'layer-1' });
  }
  for (let i = 0; i < (lettering ? textStones : 0); i += 1) {
    number += 1;
    // The first six in a row; any more on a grid below it, apart by more than their clearance.
    const [x, y] = i < 6 ? [10 + 6 * i, 60] : [10 + 3.2 * ((i - 6) % 170), 66 + 3.2 * Math.floor((i - 6) / 170)];
    stones.push({ x, y, color: 1, owner70a: 't65-title', id70a: `s70a-${number}`, text65: 't65-title' });
  }
  return {
    format: 'Corvenstead70ADevelopment',
    version: 1,
    integration: { color: { mode: 'legacy', cap: 8 } },
    mixed: {
      version: 1,
      catalog70s: 'nominal70s-v1',
      objects: {
        image: { kind: 'image', size: imageSize, diameter70s: diameter, holeExtra: 0.2, holeDiameter70s: Math.round((diameter + 0.2) * 10) / 10 },
        ...(lettering ? { 't65-title': { kind: 'text', size: 'SS8', holeExtra: 0.2, diameter70s: 2.4, holeDiameter70s: 2.6 } } : {}),
      },
    },
    base: {
      format: 'CorvensteadDivurarozoRurade',
      version: 1,
      name: 'Mixed',
      options: { width: frame[0], height: frame[1], diameter, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0, mode: 'fill',
        ...FRAMING },
      layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
      stones,
      source: { type: 'image', name: 'artwork.png', data: artwork, colorSettings: COLOR_SETTINGS },
    },
    typography: { objects: lettering ? [{ id: 't65-title', text: 'Title' }] : [], excluded: [] },
  };
}

async function openMixed(page, shape = {}) {
  fileCounter += 1;
  const file = path.join(files, `mixed-${fileCounter}.qms70a`);
  writeFileSync(file, JSON.stringify(mixedProject(shape)));
  await queueDialogs({ path: file });
  await page.click('#open');
  await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
}

// Answers the image command with `answer(request)` (a JSON value, or {failure}) and lets the rest
// through; returns the jobs it was asked to cancel.
async function forgeImage(page, answer) {
  const cancels = [];
  await page.route(`**/ipc/${COMMAND}`, async (route) => {
    const { request } = JSON.parse(route.request().postData());
    if (request.operation === 'cancel') cancels.push(request.job);
    const reply = answer(request);
    if (reply === undefined) return route.continue();
    const failed = reply !== null && typeof reply === 'object' && reply.failure !== undefined;
    return route.fulfill({ status: failed ? 400 : 200, contentType: 'application/json',
      body: JSON.stringify(failed ? reply.failure : reply) });
  });
  return cancels;
}

const JOB = 10000000000007;

function beginReply(request, project, extra = {}) {
  return { algorithm: 'owned-image-g160-v1', schema: 1, job: JOB, session: request.session, revision: request.revision,
    width: 1000, height: 800, options: { ...project.base.options, ...FRAMING }, ...extra };
}

function previewReply(radius, extra = {}) {
  const project = mixedProject();
  return { algorithm: 'owned-image-g160-v1', schema: 1, job: JOB, session: 1, revision: 0,
    stones: project.base.stones, palette: ['#112233', '#445566'], visible: [true, true],
    radii: project.base.stones.map(() => radius), model: project.mixed, check: { pass: true }, canApply: true, ...extra };
}

// A host stand-in for begin, chunk and generate of one job whose preview is `preview`.
function standIn(preview, begin = beginReply) {
  const project = mixedProject();
  let session = null;
  return (request) => {
    if (request.operation.startsWith('begin')) {
      session = request.session;
      return begin(request, project);
    }
    if (request.operation === 'chunk') return true;
    if (request.operation === 'generate') return { ...preview, session, revision: 0 };
    if (request.operation === 'cancel') return true;
    return undefined;
  };
}

// The lettering comes through a regeneration: its stones stay where and as they were, on a layer of
// the colour they had.
// The image size box belongs to mixed projects only; `hidden` must keep it (and every other hidden
// element of the page) out of sight even where a class gives it a layout.
test('the image size box is shown for a mixed project only', async () => {
  const shownWhileHidden = (page) => page.evaluate(() => [...document.querySelectorAll('[hidden]')]
    .filter((element) => getComputedStyle(element).display !== 'none')
    .map((element) => element.id || element.className || element.tagName));
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const box = page.locator('#kv-image-size');
    assert.equal(await box.getAttribute('hidden'), '');
    assert.equal(await box.evaluate((element) => getComputedStyle(element).display), 'none');
    assert.deepEqual(await shownWhileHidden(page), []);
  });
  await withProjectPage(async ({ page }) => {
    await openMixed(page);
    await page.locator('#kv-image-size').waitFor({ state: 'visible' });
    assert.deepEqual(await shownWhileHidden(page), []);
  });
});

test('a mixed project with lettering regenerates its image and keeps its text stones', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openMixed(page);
    const opened = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
    await page.selectOption('#imageTarget', 'SS8');
    await page.click('#imagePreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    const preview = await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview);
    assert.notEqual(preview, null, (await statusLine(page)).text);
    assert.equal(preview.canApply, true);
    assert.equal(sent.filter((call) => call.name === COMMAND && call.args.request.operation === 'cancel').length, 0);

    await page.click('#generationApply');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 1 &&
      window.QMSProjectAuthorityG139.busy === false, null, { timeout: 60000 });
    const before = JSON.parse(opened);
    const after = JSON.parse(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText));
    assert.deepEqual(after.typography, before.typography);
    const text = (doc) => doc.base.stones.filter((stone) => stone.text65);
    const kept = text(after);
    assert.equal(kept.length, 6);
    kept.forEach((stone, i) => {
      const { color, ...rest } = stone;
      const { color: was, ...stored } = text(before)[i];
      assert.deepEqual(rest, stored);
      assert.equal(after.base.layers[color].color.toLowerCase(), before.base.layers[was].color.toLowerCase());
    });
    assert.equal(after.mixed.objects.image.size, 'SS8');

    await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 2 &&
      window.QMSProjectAuthorityG139.busy === false);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), opened);
  }, COMMAND);
});

// An emptied clearance field holds no number; read as 0 it would regenerate with no clearance.
test('an emptied image clearance field is refused and nothing is begun', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openMixed(page, { lettering: false });
    const opened = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
    await page.selectOption('#imageTarget', 'SS8');
    await page.fill('#imageExtra', '');
    await page.click('#imagePreview');
    await page.locator('#kv-status').filter({ hasText: 'Invalid image hole allowance or precision' }).waitFor();
    assert.equal((await statusLine(page)).tone, 'error');
    assert.deepEqual(sent.filter((call) => call.name === COMMAND), []);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), opened);
  }, COMMAND);
});

// A new image would leave a Text and Effects layer's stones behind: the host refuses the job as it
// begins, so the sentence comes before any frame is sent or any image generated, and the project
// stays as it was. A project without such a layer begins (the tests around this one).
test('an image regeneration of a project holding Text and Effects layers is refused at its begin', async () => {
  const refused = 'Image regeneration cannot keep Text and Effects layers; remove them first. Project retained.';
  const roads = [
    { name: 'a new size', begin: 'begin', press: async (page) => {
      await page.selectOption('#imageTarget', 'SS8');
      await page.click('#imagePreview');
    } },
    { name: 'the current size', begin: 'begin_current', press: (page) => page.click('#generationPreview') },
  ];
  for (const road of roads) {
    await withProjectPage(async ({ page, sent }) => {
      await openMixed(page, { effectStones: 3 });
      const opened = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
      await road.press(page);
      await page.waitForFunction(() => document.getElementById('kv-status').dataset.tone === 'error' &&
        window.QMSProjectAuthorityG139.busy === false, null, { timeout: 60000 });
      assert.equal((await statusLine(page)).text, refused, road.name);
      const operations = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
      assert.equal(operations[0], road.begin, road.name);
      assert.deepEqual(operations.filter((operation) => operation === 'chunk' || operation === 'generate'), [], road.name);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null, road.name);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), opened, road.name);
    }, COMMAND);
  }
});

test('a mixed project regenerates its image at SS8: apply and undo', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openMixed(page, { lettering: false });
    const opened = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
    assert.equal(await page.isDisabled('#imagePreview'), true, 'no size chosen');
    // Off, it says what it waits for; on again, what it does.
    const explained = (text) => page.waitForFunction((expected) => {
      const button = document.getElementById('imagePreview');
      return button.title === expected && (button.disabled ? button.getAttribute('aria-description') === expected
        : !button.hasAttribute('aria-description'));
    }, text);
    await explained('Choose a stone size for the image first.');
    assert.equal(await page.inputValue('#imageExtra'), '0.2');
    await page.selectOption('#imageTarget', 'SS8');
    await explained('Lay the image out again with the chosen stone size, and show it before applying; the text stays as it is');
    const generated = page.waitForResponse((response) => response.url().endsWith(`/ipc/${COMMAND}`) &&
      JSON.parse(response.request().postData()).request.operation === 'generate', { timeout: 120000 });
    await page.click('#imagePreview');
    const radii = (await (await generated).json()).radii;
    assert.ok(radii.length > 0 && radii.every((radius) => radius === 1.3), 'SS8 (2.4 mm) with 0.2 mm: 1.3 mm holes');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    assert.notEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null,
      (await statusLine(page)).text);
    const calls = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    assert.deepEqual(calls[0], { operation: 'begin', session: calls[0].session, revision: 0, target: 'SS8', extra: 0.2 });
    assert.ok(calls.some((request) => request.operation === 'chunk'));
    const preview = await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview);
    assert.equal(preview.canApply, true);
    const reply = await page.evaluate(() => window.QMSProjectAuthorityG139.generationLayout());
    assert.ok(reply.stones.length > 6);

    await page.click('#generationApply');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 1 &&
      window.QMSProjectAuthorityG139.busy === false, null, { timeout: 60000 });
    const before = JSON.parse(opened);
    const after = JSON.parse(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText));
    assert.deepEqual(after.typography, before.typography);
    const text = (doc) => doc.base.stones.filter((stone) => stone.text65);
    assert.deepEqual(text(after), text(before));
    assert.equal(after.mixed.objects.image.size, 'SS8');
    assert.equal(after.mixed.objects.image.holeDiameter70s, 2.6);
    assert.ok(after.base.stones.filter((stone) => stone.owner70a === 'image').length > 0);
    // The apply goes with the name of its step, which the host keeps for the other windows.
    const apply = sent.find((call) => call.name === COMMAND && call.args.request.operation === 'apply');
    assert.equal(apply.args.stepLabel, 'regenerate image');
    const read = await page.evaluate((id) => window.CorvensteadHost.invoke('native_project_read_g139',
      { session: id, expectedRevision: null }), calls[0].session);
    assert.equal(read.undoLabel, 'regenerate image');

    await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 2 &&
      window.QMSProjectAuthorityG139.busy === false);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), opened);
  }, COMMAND);
});

test('the generate button regenerates a mixed project at its current size', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openMixed(page);
    const cancels = await forgeImage(page, standIn(previewReply(1.3), (request, project) => beginReply(request, project)));
    await page.click('#generationPreview');
    await page.locator('#kv-status').filter({ hasText: TEXT.policy }).waitFor();
    const operations = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
    assert.equal(operations[0], 'begin_current');
    assert.deepEqual(cancels, [JOB]);
    assert.equal(sent.filter((call) => call.name === 'native_project_generation_g143').length, 0);
  }, 'native_project_');
});

test('a preview is shown only when its radii and visibility are sound', async () => {
  const cases = [
    { name: 'a radius above 7 mm', preview: previewReply(7.0001), status: TEXT.preview, shown: false },
    { name: 'a zero radius', preview: previewReply(0), status: TEXT.preview, shown: false },
    { name: 'one visibility entry short', preview: previewReply(1.3, { visible: [true] }), status: TEXT.preview, shown: false },
    { name: 'a conflict with the lettering', preview: previewReply(1.3, { canApply: false }), status: TEXT.conflict, shown: true },
  ];
  for (const c of cases) {
    await withProjectPage(async ({ page }) => {
      await openMixed(page);
      const cancels = await forgeImage(page, standIn(c.preview));
      await page.selectOption('#imageTarget', 'SS8');
      await page.click('#imagePreview');
      await page.locator('#kv-status').filter({ hasText: c.status }).waitFor();
      const held = await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview);
      assert.equal(held !== null, c.shown, c.name);
      if (c.shown) {
        assert.equal(held.canApply, false, c.name);
        assert.equal(await page.isDisabled('#generationApply'), true, c.name);
        assert.equal(await page.textContent('#generation-note'), `46 stones · ${TEXT.conflict}`, c.name);
        await page.click('#generationCancel');
      }
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.deepEqual(cancels, [JOB], c.name);
      const line = await statusLine(page);
      assert.ok(line.text.length > 0, c.name);
    }, COMMAND);
  }
});

// An image laid out again over a design that plainly needs more stones than one layout holds is
// asked about before it begins, as a generation is, with the stone it would be laid with: declined,
// nothing is begun; asked for anyway, the job begins.
test('an image regeneration that plainly needs more than 50,000 stones is asked about first', async () => {
  const cases = [
    { name: 'Generate at the image\'s own SS3', imageSize: 'SS3', target: null, asks: true, operation: 'begin_current' },
    { name: 'a new image size of SS3', imageSize: 'SS10', target: 'SS3', asks: true, operation: 'begin' },
    { name: 'a new image size of SS10', imageSize: 'SS3', target: 'SS10', asks: false, operation: 'begin' },
    // One layout holds the image and the lettering kept beside it.
    { name: 'Generate at SS10 beside lettering that leaves too little room', imageSize: 'SS10', target: null, textStones: 18000,
      asks: true, operation: 'begin_current' },
    { name: 'Generate at SS10 beside a short lettering', imageSize: 'SS10', target: null, textStones: 6, asks: false,
      operation: 'begin_current' },
  ];
  const held = 'Image job held by the test.';
  for (const c of cases) {
    await withProjectPage(async ({ page, sent }) => {
      const textStones = c.textStones ?? 0;
      await openMixed(page, { lettering: textStones > 0, textStones, imageSize: c.imageSize, frame: [600, 600], artwork: FULL_ARTWORK });
      await forgeImage(page, (request) => (request.operation.startsWith('begin') ? { failure: held } : undefined));
      const press = async () => {
        if (c.target === null) return page.click('#generationPreview');
        await page.selectOption('#imageTarget', c.target);
        return page.click('#imagePreview');
      };
      const begun = () => sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
      if (c.asks) {
        await press();
        await page.locator('#kv-confirm[open]').waitFor();
        assert.equal(await page.textContent('#kv-confirm-title'), 'More stones than one layout holds', c.name);
        assert.match(await page.textContent('#kv-confirm-text'), /^This design needs about [\d,]+ stones, and a layout stops at 50,000/, c.name);
        await page.click('#kv-confirm-cancel');
        assert.deepEqual(await waitForStatus(page, 'Generation not started: the design needs more than 50,000 stones.'),
          { text: 'Generation not started: the design needs more than 50,000 stones.', tone: 'info', elements: 0 }, c.name);
        assert.deepEqual(begun(), [], c.name);
        await press();
        await page.locator('#kv-confirm[open]').waitFor();
        await page.click('#kv-confirm-ok');
      } else {
        await press();
      }
      await waitForStatus(page, held);
      assert.equal(await page.locator('#kv-confirm[open]').count(), 0, c.name);
      assert.deepEqual(begun(), [c.operation], c.name);
    }, COMMAND);
  }
});

// A layout that breaks its own cutting clearance (written elsewhere: opening does not check it) is
// refused when its image is to be laid out again; the page says which stones are too close instead
// of the host's sentence, which names a save. A layout whose stones keep their clearance begins.
test('an image regeneration of a layout that breaks its clearance names the stones too close', async () => {
  const tooClose = 'The image cannot be laid out again: the layout as it stands breaks its own cutting clearance. ' +
    's70a-1 and s70a-2: center distance 3.4000 mm; required 3.5000 mm. Hole-edge gap 0.4000 mm. Nothing was moved.';
  const cases = [
    { name: 'Generate, 3.4 mm apart', crowded: 3.4, target: null, status: { text: tooClose, tone: 'error' } },
    { name: 'a new image size, 3.4 mm apart', crowded: 3.4, target: 'SS8', status: { text: tooClose, tone: 'error' } },
    { name: 'a new image size, 3.5 mm apart', crowded: 3.5, target: 'SS8',
      status: { text: 'Image preview: the text stays as it is. Apply it, or cancel to keep the project unchanged.', tone: 'info' } },
  ];
  for (const c of cases) {
    await withProjectPage(async ({ page, sent }) => {
      await openMixed(page, { lettering: false, crowded: c.crowded });
      if (c.target === null) {
        await page.click('#generationPreview');
      } else {
        await page.selectOption('#imageTarget', c.target);
        await page.click('#imagePreview');
      }
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
        document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
      const { text, tone } = await statusLine(page);
      assert.deepEqual({ text, tone }, c.status, c.name);
      if (tone === 'error') {
        const operations = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
        assert.deepEqual(operations, [c.target === null ? 'begin_current' : 'begin'], c.name);
      } else {
        await page.click('#generationCancel');
      }
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    }, 'native_');
  }
});

// An image regenerated to the most stones one layout holds stopped there and left part of the
// artwork bare: the preview says so, as a generation's does, and one below the limit does not.
// The limit is the image layout's own: lettering stones that bring the design to that many leave
// a layout below it complete (one that would take the design past it the host refuses).
test('an image preview at the stone limit says the layout stops there', async () => {
  const row = (count, text) => Array.from({ length: count + text }, (_, i) => ({ x: 1 + (i % 250) * 0.4,
    y: 1 + Math.floor(i / 250) * 0.4, color: 0, ...(i < count ? { owner70a: 'image' } : { owner70a: 't65-title', text65: 't65-title' }) }));
  const ready = { text: 'Image preview: the text stays as it is. Apply it, or cancel to keep the project unchanged.', tone: 'info' };
  const cases = [
    { name: 'at the limit', count: 50000, text: 0, status: { text: TEXT.stoneLimit, tone: 'warning' }, note: `50,000 stones · ${TEXT.stoneLimit}` },
    { name: 'one below it', count: 49999, text: 0, status: ready, note: '49,999 stones' },
    { name: 'below it with lettering up to it', count: 49994, text: 6, status: ready, note: '50,000 stones' },
  ];
  for (const c of cases) {
    await withProjectPage(async ({ page }) => {
      await openMixed(page, { lettering: c.text > 0 });
      const stones = row(c.count, c.text);
      await forgeImage(page, standIn(previewReply(0.15, { stones, radii: stones.map(() => 0.15) })));
      await page.selectOption('#imageTarget', 'SS8');
      await page.click('#imagePreview');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
        document.getElementById('kv-status').dataset.tone === 'error');
      const { text, tone } = await statusLine(page);
      assert.deepEqual({ text, tone }, c.status, c.name);
      assert.equal(await page.textContent('#generation-note'), c.note, c.name);
      assert.equal(await page.isDisabled('#generationApply'), false, c.name);
      await page.click('#generationCancel');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    }, COMMAND);
  }
});

// One project holds 50,000 stones, the lettering kept beside a regenerated image among them. An
// image that with the lettering would pass that is asked about first and, generated anyway, refused
// by the host with its stone-limit sentence: no preview, the project as it was. Without lettering
// the same image stops at the limit and the preview says so.
test('an image regeneration past the stone limit beside lettering is refused whole', async () => {
  const refused = 'Combined artwork and text exceed the supported stone limit. Nothing changed.';
  const cases = [
    { name: 'beside lettering', lettering: true, status: { text: refused, tone: 'error' }, stones: null },
    { name: 'without lettering', lettering: false, status: { text: TEXT.stoneLimit, tone: 'warning' }, stones: 50000 },
  ];
  for (const c of cases) {
    await withProjectPage(async ({ page, sent }) => {
      await openMixed(page, { lettering: c.lettering, frame: [600, 600], artwork: FULL_ARTWORK });
      const opened = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
      await page.selectOption('#imageTarget', 'SS3');
      await page.click('#imagePreview');
      await page.locator('#kv-confirm[open]').waitFor();
      await page.click('#kv-confirm-ok');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
        document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 180000 });
      const { text, tone } = await statusLine(page);
      assert.deepEqual({ text, tone }, c.status, c.name);
      const held = await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview);
      if (c.stones === null) {
        assert.equal(held, null, c.name);
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
        const operations = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
        assert.ok(!operations.includes('apply'), c.name);
      } else {
        assert.notEqual(held, null, c.name);
        assert.equal(await page.textContent('#generation-note'), `50,000 stones · ${TEXT.stoneLimit}`, c.name);
        await page.click('#generationCancel');
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      }
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), opened, c.name);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status?.revision), 0, c.name);
    }, COMMAND);
  }
});

// The library panel renames the open project without a line of its own (its panel says what became
// of the name): the image preview was made of the project before, so it goes, and the line that
// asked for its Apply says why instead of pointing at an Apply that is off.
test('a held image preview the project moves on from leaves no line asking for its Apply', async () => {
  await withProjectPage(async ({ page }) => {
    await openMixed(page, { lettering: false });
    await page.selectOption('#imageTarget', 'SS8');
    await page.click('#imagePreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    assert.deepEqual(await statusLine(page), { text: TEXT.ready, tone: 'info', elements: 0 });
    await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed in the library', { line: false }));
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null &&
      window.QMSProjectAuthorityG139.busy === false);
    assert.equal(await page.isDisabled('#generationApply'), true);
    assert.equal(await page.textContent('#generation-note'), TEXT.stale);
    assert.deepEqual(await statusLine(page), { text: TEXT.stale, tone: 'warning', elements: 0 });
  }, COMMAND);
});

// The host ends an image job 120 s after it stored the preview and then refuses its apply: a
// preview held that long is let go, with Apply off and the reason on the status line.
test('a held image preview that outlives its job says so and turns Apply off', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openMixed(page, { lettering: false });
    await page.clock.install();
    let asked = null;
    await page.route(`**/ipc/${COMMAND}`, (route) => {
      if (JSON.parse(route.request().postData()).request.operation === 'generate') asked = Date.now();
      return route.continue();
    });
    await page.selectOption('#imageTarget', 'SS8');
    await page.click('#imagePreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    assert.equal(await page.isDisabled('#generationApply'), false, (await statusLine(page)).text);
    await expireHeldPreview(page, asked, 'generationApply');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null);
    const operations = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation);
    assert.deepEqual(operations.filter((operation) => operation !== 'chunk'), ['begin', 'generate', 'cancel']);
    await page.unroute(`**/ipc/${COMMAND}`);
  }, COMMAND);
});
