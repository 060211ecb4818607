// The cutting-machine dialog on START.html against the browser test host's real commands: the SVG
// and share buttons through a verified single template, the refusals that open the dialog, the
// split preview and the page's own package, the stale and busy rules, the fit refusal, the
// presets' outside links and the tile package's machine list.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { dialogLog, files, holdCommand, host, openEditor, queueDialogs, recordCommands, usePageHost,
  waitForStatus } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';
import { TEXT, SMALL, MACHINE, nextFileNumber, scratch, openProject, openFile, withCutter, cutterStatus,
  useMachine, zipMembers, zipNames, storedMembers } from './cutter-page.mjs';

usePageHost({ scratch: 'cutter-dialog' });

// Wider and taller than a 12 × 12 mat: holes every 40 mm along two rows.
const LARGE = {
  options: { width: 600, height: 420 },
  stones: Array.from({ length: 30 }, (_, i) => ({ x: 20 + 40 * (i % 15), y: i < 15 ? 60 : 360, color: i % 2 })),
};

async function clickExport(page, button) {
  await page.click('#export');
  await page.locator('#kv-export[open]').waitFor();
  await page.click(button);
}

// Holds every cutting plan the page asks the host for until `release()`; `arrival` settles when the
// first one comes.
async function holdPlans(page) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let arrived;
  const arrival = new Promise((resolve) => { arrived = resolve; });
  await page.route('**/ipc/native_cutter_plan', async (route) => {
    arrived();
    await held;
    await route.continue();
  });
  return { arrival, release };
}

test('SVG uses the machine chosen in the Export dialog, says so at once, and saves one verified template in millimetres', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    // No project machine: the list's first machine is the one the check uses, and the panel says
    // what it does before the host answers.
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.config), null);
    const { release } = await holdPlans(page);
    const target = scratch('single.svg');
    await queueDialogs({ path: target });
    await clickExport(page, '#exportSVG');
    await page.locator('#kv-export-status').filter({ hasText: 'Checking every hole against Cricut Maker — 12 × 12 mat…' }).waitFor({ timeout: 5000 });
    assert.equal(await page.locator('#kv-cutter[open]').count(), 0, 'no machine dialog');
    // While the check runs the dialog stays, as its turned-off Close says: Escape waits too.
    assert.equal(await page.locator('#exportClose').isDisabled(), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#kv-export[open]').count(), 1, 'Escape during the check');
    release();
    await page.waitForFunction(() => /^Export saved: /.test(document.getElementById('kv-status').textContent));
    await page.unroute('**/ipc/native_cutter_plan');
    let plans = sent.filter((c) => c.name === 'native_cutter_plan').map((c) => c.args.request);
    assert.deepEqual(plans.map((r) => [r.split, r.seamsX, r.seamsY]), [[false, null, null], [true, null, null]]);
    assert.deepEqual(plans.map((r) => r.profile.name), ['Cricut Maker — 12 × 12 mat', 'Cricut Maker — 12 × 12 mat']);
    // The hidden layer's stone is left out; ids stay the design's indices.
    assert.deepEqual(plans[0].stones, [
      { id: 0, x: 20, y: 20, r: 1.5, color: '#ff0000' },
      { id: 1, x: 40, y: 20, r: 1.5, color: '#0000ff' },
      { id: 2, x: 60, y: 40, r: 1.5, color: '#ff0000' },
    ]);
    assert.deepEqual(Object.keys(plans[0].profile), Object.keys(MACHINE.profile));
    const svg = readFileSync(target, 'utf8');
    assert.match(svg, /<svg[^>]*\swidth="[0-9.]+mm"/);
    assert.equal((svg.match(/<circle\b/g) || []).length, 3);
    const last = await page.evaluate(() => window.QMSNative70X.last && window.QMSNative70X.last.validator);
    assert.equal(last, 'four-decimal-integer');
    assert.ok(JSON.stringify(await dialogLog()).includes('Cutter fixture.svg') || JSON.stringify(await dialogLog()).includes('.svg'));

    // Another machine chosen in the list is the one used.
    await queueDialogs({ path: scratch('brother.svg') });
    await page.selectOption('#tileMachine', { label: 'Brother SDX900 — 12 × 12 mat' });
    await page.click('#exportSVG');
    await page.waitForFunction(() => /^Export saved: .*brother\.svg$/.test(document.getElementById('kv-status').textContent));
    plans = sent.filter((c) => c.name === 'native_cutter_plan').map((c) => c.args.request);
    assert.deepEqual(plans.slice(2).map((r) => r.profile.name), ['Brother SDX900 — 12 × 12 mat', 'Brother SDX900 — 12 × 12 mat']);
    // The project's machine is not changed by an export.
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.config), null);
  });
});

test('"Export original SVG without machine verification" runs the ordinary export once: a file in points', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    await clickExport(page, '#exportCutter');
    await page.locator('#kv-cutter[open]').waitFor();
    const target = scratch('original.svg');
    await queueDialogs({ path: target });
    await page.click('#cutterUnverified');
    await page.waitForFunction(() => /^Native SVG exported: /.test(document.getElementById('kv-status').textContent));
    assert.equal(await page.locator('#kv-cutter[open]').count(), 0);
    const exports = sent.filter((c) => c.name === 'native_project_export_g150');
    assert.equal(exports.length, 1);
    assert.equal(exports[0].args.request.format, 'svg');
    assert.equal(sent.filter((c) => c.name === 'native_cutter_plan').length, 0);
    const svg = readFileSync(target, 'utf8');
    assert.doesNotMatch(svg, /<svg[^>]*\swidth="[0-9.]+mm"/);
  });
});

test('an export follows the open project with its unsaved edits, as the Export dialog says', async () => {
  await withCutter(SMALL, async ({ page }) => {
    const box = await page.locator('#kv-stage-canvas').boundingBox();
    const at = await page.evaluate(() => window.KVEditorStage.toScreen(20, 20));
    await page.mouse.click(box.x + at.x, box.y + at.y);
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones.length === 3);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    assert.equal(await page.locator('#kv-export .kv-dialog-text').textContent(),
      'Cutting files are written from the open project as it is now, unsaved changes included.');
    await page.click('#exportCutter');
    await page.locator('#kv-cutter[open]').waitFor();
    const target = scratch('unsaved.svg');
    await queueDialogs({ path: target });
    await page.click('#cutterUnverified');
    await page.waitForFunction(() => /^Native SVG exported: /.test(document.getElementById('kv-status').textContent));
    // Of the four stones one was deleted and one sits on a hidden layer.
    assert.equal((readFileSync(target, 'utf8').match(/<circle\b/g) || []).length, 2);
  });
});

// A project file may be named with characters, or at a length, that the save command refuses in a
// proposed name: its cutting files still reach the save dialog, proposed under its name with those
// characters replaced and cut short at a whole character.
test('a project file name the save command cannot propose still names its template and package', async () => {
  const long = '\u00e9'.repeat(120);
  const cases = [
    ['Love: "2027" a|b\\c*?<>.qmsproject', 'Love_ _2027_ a_b_c____'],
    [`${long}.qmsproject`, '\u00e9'.repeat(85)],
  ];
  for (const [fileName, stem] of cases) {
    await withCutter(SMALL, async ({ page }) => {
      await useMachine(page);
      const svg = scratch('named.svg');
      await queueDialogs({ path: svg });
      await clickExport(page, '#exportSVG');
      await waitForStatus(page, 'Export saved: ' + svg);
      assert.ok(existsSync(svg));
      const zip = scratch('named.zip');
      await queueDialogs({ path: zip });
      await page.evaluate(() => window.QMSCutterCT01.open());
      await page.click('#cutterPackage');
      await cutterStatus(page, 'Export saved: ' + zip);
      const proposed = (await dialogLog()).shown.slice(-2).map((shown) => shown.defaultName);
      assert.deepEqual(proposed, [`${stem}.svg`, `${stem}-Split.zip`]);
      assert.ok(proposed.every((name) => Buffer.byteLength(name) <= 180));
    }, { fileName });
  }
});

test('a design larger than the area: the dialog says so; Split previews sections and the package holds them', async () => {
  await withCutter(LARGE, async ({ page, sent }) => {
    await useMachine(page);
    await clickExport(page, '#exportSVG');
    await cutterStatus(page, TEXT.exceeds);
    assert.equal(sent.filter((c) => c.name === 'native_cutter_plan').length, 1);
    // The package needs no split preview first: it says it splits, and does.
    assert.ok(await page.locator('#cutterPackage').isEnabled());
    assert.ok(await page.locator('#cutterPackageNote').isVisible());

    const target = scratch('package.zip');
    await queueDialogs({ path: target });
    await page.check('#cutterPerColour');
    await page.click('#cutterPackage');
    await cutterStatus(page, 'Export saved: ');
    const plan = await page.evaluate(() => window.QMSCutterCT01.plan);
    assert.ok(plan.tiles.length > 1);
    const requests = sent.filter((c) => c.name === 'native_cutter_plan').map((c) => c.args.request.split);
    assert.deepEqual(requests, [false, true, true], 'the check, the split, and the package\'s own check of it');
    assert.equal(await page.locator('#cutterPackageNote').isVisible(), false, 'the split is shown now');
    const names = zipNames(readFileSync(target));
    const expected = [];
    for (const sheet of plan.tiles) {
      const base = `${String(sheet.number).padStart(3, '0')}_R${sheet.row + 1}_C${sheet.column + 1}`;
      for (const colour of [...new Set(sheet.stones.map((s) => s.color))].sort()) expected.push(`${base}_Color_${colour.slice(1)}.svg`);
    }
    expected.push('Tile_Layout.png', 'Assembly_Guide.pdf', 'Tile_Coordinates.json', 'Cutting_Information.txt');
    assert.deepEqual(names, expected);
    const log = await dialogLog();
    assert.ok(JSON.stringify(log).includes('Cutter fixture') || JSON.stringify(log).includes('-Split.zip'));
  });
});

test('an edit while packaging cancels the package; a second action while one runs waits', async () => {
  await withCutter(LARGE, async ({ page }) => {
    await useMachine(page);
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.click('#cutterSplit');
    await cutterStatus(page, TEXT.sections);

    // Hold the package's second plan until the project has been renamed.
    const { arrival, release } = await holdPlans(page);
    const outcome = page.evaluate(() => window.QMSCutterCT01.exportPackage().then(() => 'saved', (e) => e.message));
    await arrival;
    // The dialog says what it does meanwhile, no longer the split's result.
    assert.equal(await page.locator('#cutterStatus').textContent(), TEXT.packing);
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.check(false).then(() => 'ran', (e) => e.message)), TEXT.wait);
    await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed while packaging'));
    release();
    assert.equal(await outcome, TEXT.packagingChanged);
    await cutterStatus(page, TEXT.packagingChanged);
    await page.unroute('**/ipc/native_cutter_plan');
    // The kept split plan was made for the design before the rename: the package splits the renamed
    // design again before it packs anything.
    const splits = () => page.evaluate(() => window.QMSCutterCT01.plan);
    await queueDialogs({ cancel: true });
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.exportPackage().then((path) => path, (e) => e.message)), null);
    assert.ok((await splits()).tiles.length > 1);
  });
});

// The package gives the page its turns while it compares the plans and while it packs: an edit made
// in one of them is an edit of the design being packed, and nothing is saved.
for (const step of ['sameJson', 'create']) test(`an edit in the page's turns while the package runs ${step} cancels it`, async () => {
  await withCutter(LARGE, async ({ page }) => {
    await useMachine(page);
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.click('#cutterSplit');
    await cutterStatus(page, TEXT.sections);
    await page.evaluate((name) => {
      const packer = window.QMSCutterPackageCT01;
      window.QMSCutterPackageCT01 = Object.freeze({
        ...packer,
        [name]: async (...args) => {
          const result = packer[name](...args);
          await window.KVEditorShell.yieldToPage();
          await window.QMSProjectAuthorityG139.rename(`Renamed during ${name}`);
          return result;
        },
      });
    }, step);
    const target = scratch(`edited-during-${step}.zip`);
    await queueDialogs({ path: target });
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.exportPackage().then(() => 'saved', (e) => e.message)),
      TEXT.packagingChanged);
    await cutterStatus(page, TEXT.packagingChanged);
    assert.equal(existsSync(target), false);
  });
});

test('the window stays open while the dialog packs, and closes once the package is saved', async () => {
  await withCutter(LARGE, async ({ page }) => {
    const confirmed = recordCommands(page, 'confirm_main_window_close');
    await useMachine(page);
    await page.evaluate(() => { window.dirty = false; });
    await page.evaluate(() => window.QMSCutterCT01.open());
    const { arrival, release } = await holdPlans(page);
    const target = scratch('while-closing.zip');
    await queueDialogs({ path: target });
    await page.click('#cutterPackage');
    await arrival;
    const closes = () => confirmed.length;
    await page.evaluate(() => window.KVUnsavedWork.requestClose());
    await waitForStatus(page, 'Finish or cancel the current operation first. Your project is retained.');
    assert.equal(closes(), 0);
    release();
    await cutterStatus(page, 'Export saved: ');
    await page.unroute('**/ipc/native_cutter_plan');
    assert.ok(existsSync(target));
    await page.evaluate(() => window.KVUnsavedWork.requestClose());
    assert.equal(closes(), 1);
  });
});

for (const [kind, mark] of [['protected', { locked: true }], ['text-owned', { text65: { id: 't1' } }]]) test(`Fit refuses designs with ${kind} stones`, async () => {
  const protectedStones = { ...SMALL, stones: SMALL.stones.map((stone, i) => (i === 1 ? { ...stone, ...mark } : stone)) };
  await withCutter(protectedStones, async ({ page, sent }) => {
    await useMachine(page);
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.click('#cutterFit');
    await cutterStatus(page, TEXT.fitRefused);
    assert.equal(sent.filter((c) => c.name === 'native_cutter_plan').length, 0);
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.applyFit().then(() => 'applied', (e) => e.message)),
      'Preview is stale; regenerate it.');
  });
});

test('the form: a preset fills it and shows its maker\'s link; inches; the tile list offers the project machine and the presets', async () => {
  await withCutter(SMALL, async ({ page }) => {
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.selectOption('#cutterPreset', 'brother-sdx900-12');
    assert.equal(await page.inputValue('#cutterUsableHeight'), '298');
    const link = page.locator('#cutterSpecLink');
    assert.equal(await link.textContent(), TEXT.link);
    assert.match(await link.getAttribute('href'), /^https:\/\//);
    assert.equal(await link.getAttribute('rel'), 'noopener noreferrer');
    await page.selectOption('#cutterUnits', 'in');
    assert.equal(await page.inputValue('#cutterMaterialWidth'), String(Number((305 / 25.4).toFixed(6))));
    await page.fill('#cutterMaterialWidth', '12');
    await page.fill('#cutterSeamsX', '10, -5');
    await page.click('#cutterUse');
    await cutterStatus(page, 'Enter increasing seam positions in millimeters.');
    await page.fill('#cutterSeamsX', '');
    await page.fill('#cutterUsableWidth', '11.5');
    await page.click('#cutterUse');
    await cutterStatus(page, 'Project machine snapshot saved in this design. Artwork and hole sizes are unchanged.');
    const config = await page.evaluate(() => window.QMSCutterCT01.config);
    assert.equal(config.units, 'in');
    assert.equal(config.profile.materialWidth, 304.8);
    assert.equal(config.profile.usableWidth, 292.1);
    assert.equal(await page.evaluate(() => window.dirty), true);
    await page.click('#cutterClose');

    await page.click('#export');
    const options = await page.locator('#tileMachine option').allTextContents();
    assert.deepEqual(options, [`Project machine: ${config.profile.name}`, 'Cricut Maker — 12 × 12 mat',
      'Cricut Maker — 12 × 24 mat', 'Brother SDX900 — 12 × 12 mat']);
    await page.click('#exportClose');
  });
});

// A retained mixed design with `count` text objects of one SS8 stone each beside ten SS10 image
// stones; `settings` are written over its options.
function letteringDesign(count, settings = {}, owners = {}) {
  const image = { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3.0 };
  const owner = { kind: 'text', size: 'SS8', holeExtra: 0.2, diameter70s: 2.4, holeDiameter70s: 2.6 };
  const objects = { image, ...owners };
  const texts = [];
  const stones = Array.from({ length: 10 }, (_, i) => ({ x: 5 + 5 * i, y: 10, color: 0, owner70a: 'image', id70a: `s70a-${i + 1}` }));
  for (let t = 0; t < count; t += 1) {
    const id = `t65-${t + 1}`;
    objects[id] = owner;
    texts.push({ id, text: `T${t + 1}`, color: '#445566' });
    stones.push({ x: 10 + 5 * t, y: 40, color: 1, text65: id, owner70a: id, id70a: `s70a-${11 + t}`, textOrdinal65: 0,
      textTotal65: 1, textPhysical65: '[100,80,2.4,0.2,0.6,100,0,0]', homeX: 10 + 5 * t, homeY: 40, anchorId: `g-${id}:0` });
  }
  return {
    format: 'Corvenstead70ADevelopment', version: 1, integration: { color: { mode: 'legacy', cap: 8 } },
    mixed: { version: 1, catalog70s: 'nominal70s-v1', objects },
    base: {
      format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Lettering',
      options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0, spaceY: 0, mode: 'fill',
        ...settings },
      layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
      stones,
    },
    typography: { objects: texts, excluded: [] },
  };
}

// The cutting SVG the dialog verifies is of the same design the host's CSV and PNG are written
// from: a design whose text objects, density, spacing or owners the host's exports refuse is refused here
// with their sentence, and no file is written by either road.
// What the export panel's SVG (through the cutting machine) and CSV buttons said and wrote, each
// into `<stem>.svg` and `<stem>.csv` of the scratch folder.
async function svgAndCsvOutcomes(page, stem) {
  const outcomes = {};
  for (const kind of ['svg', 'csv']) {
    const target = scratch(`${stem}.${kind}`);
    await queueDialogs({ path: target });
    const answer = await page.evaluate((k) => window.KVExportPanel.run(k).then(
      (written) => ({ written }), (error) => ({ refused: window.KVEditorShell.failureText(error) })), kind);
    if (kind === 'svg' && answer.written === null) answer.refused = await page.textContent('#cutterStatus');
    outcomes[kind] = { refused: answer.refused ?? null, written: existsSync(target) };
    await page.evaluate(() => {
      window.QMSCutterCT01.close();
      window.KVExportPanel.close();
    });
  }
  return outcomes;
}

test('SVG through the cutting machine refuses the designs the host\'s exports refuse, with their sentence', async () => {
  const SPACING = 'Retained mixed export requires its accepted owner model, full density and zero axis spacing';
  const cases = [
    ['twelve', 12, {}, null],
    ['thirteen', 13, {}, 'Invalid mixed text objects'],
    ['density', 2, { density: 90 }, SPACING],
    ['spacing', 2, { spaceY: 0.5 }, SPACING],
    // A studio size whose record was given another hole than the studio writes for it.
    ['owner', 2, {}, 'Invalid retained mixed owner identity',
      { 'rr06-SS10': { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3.1 } }],
  ];
  for (const [name, count, settings, refusal, owners] of cases) {
    const editor = await openEditor();
    const { page } = editor;
    try {
      const file = scratch(`lettering-${name}.qms70a`);
      writeFileSync(file, JSON.stringify(letteringDesign(count, settings, owners)));
      await openFile(page, file);
      await useMachine(page);
      const outcomes = await svgAndCsvOutcomes(page, `lettering-${name}`);
      const expected = { refused: refusal, written: refusal === null };
      assert.deepEqual(outcomes, { svg: expected, csv: expected }, name);
      if (refusal !== null) assert.equal(await page.textContent('#kv-status'), refusal);
      const { pageErrors, consoleErrors, violations } = await editor.problems();
      assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
    } finally {
      await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
      await editor.context.close();
    }
  }
});

// The host's exports take one to eight colours; a project file may hold more, and SVG through the
// cutting machine refuses it with their sentence too.
test('SVG through the cutting machine refuses a ninth colour as the host\'s exports do', async () => {
  const PALETTE = 'Invalid native export palette/layout';
  const colours = ['#aa3300', '#00aa33', '#3300aa', '#aaaa00', '#00aaaa', '#aa00aa', '#111111', '#eeeeee', '#123456'];
  const layersOf = (count) => colours.slice(0, count).map((color) => ({ color, hidden: false }));
  const stonesOf = (count) => Array.from({ length: count }, (_, i) => ({ x: 10 + 10 * i, y: 40, color: i }));
  const cases = [
    ['eight', layersOf(8), stonesOf(8), null],
    ['nine', layersOf(9), stonesOf(9), PALETTE],
  ];
  for (const [name, layers, stones, refusal] of cases) {
    const editor = await openEditor();
    const { page } = editor;
    try {
      await openProject(page, { options: { width: 120, height: 80 }, stones }, { layers }, `palette-${name}.qmsproject`);
      await useMachine(page);
      const outcomes = await svgAndCsvOutcomes(page, `palette-${name}`);
      const expected = { refused: refusal, written: refusal === null };
      assert.deepEqual(outcomes, { svg: expected, csv: expected }, name);
      if (refusal !== null) assert.equal(await page.textContent('#kv-status'), refusal);
    } finally {
      await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
      await editor.context.close();
    }
  }
});

// 400 × 300: a red disc on white paper.
const disc = () => writeImage(files, `fit-${nextFileNumber()}.png`, png(400, 300, (x, y) => (
  (x - 200) ** 2 + (y - 150) ** 2 < 120 ** 2 ? [200, 30, 40, 255] : [255, 255, 255, 255])));

// A new project of the disc laid out by the generation, with a mat smaller than the design chosen
// for it (a step of its history): 120 × 100 usable with a 2 mm margin.
async function fittableProject(page) {
  const waitForLine = async (pattern) => {
    await page.waitForFunction((source) => {
      const line = document.getElementById('kv-status');
      return new RegExp(source).test(line.textContent) || line.dataset.tone === 'error';
    }, pattern.source, { timeout: 180000 });
    assert.match(await page.evaluate(() => document.getElementById('kv-status').textContent), pattern);
  };
  await page.click('#new');
  await waitForLine(/^Native empty project created\. /);
  await queueDialogs({ path: disc() });
  await page.click('#artworkImport');
  await waitForLine(/^Artwork imported: /);
  await page.click('#generationPreview');
  await page.waitForFunction(() => /\d+ stones?/.test(document.getElementById('generation-note').textContent) ||
    document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 180000 });
  await page.click('#generationApply');
  await waitForLine(/^Native generation applied\. /);
  await useMachine(page, { ...MACHINE, profile: { ...MACHINE.profile, name: 'Desk cutter', materialWidth: 130,
    materialHeight: 110, usableWidth: 120, usableHeight: 100 } });
}

// Waits for the dialog's line to match `pattern`, or to show an error other than the one it showed
// at the last wait: an error the line showed before the action is not the action's answer, and on
// a busy machine the wait can start before the click has replaced it.
function cutterWaiter(page) {
  let lastCutter = '';
  return async (pattern) => {
    await page.waitForFunction(([source, previous]) => {
      const line = document.getElementById('cutterStatus');
      if (new RegExp(source).test(line.textContent)) return true;
      return line.dataset.tone === 'error' && line.textContent !== previous;
    }, [pattern.source, lastCutter], { timeout: 180000 });
    lastCutter = await page.locator('#cutterStatus').textContent();
    assert.match(lastCutter, pattern);
  };
}

test('Fit regenerates the imported artwork at the fitted size, restores the project, and Apply commits it', async () => {
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_');
  const waitForCutter = cutterWaiter(page);
  try {
    await fittableProject(page);
    const before = await page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      return { text: session.documentText, history: session.history, options: session.project.options };
    });
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.click('#cutterCheck');
    await waitForCutter(/^Design Exceeds Cutting Area\. /);
    await page.click('#cutterFit');
    await waitForCutter(/^Preview \d+\.\d\d × \d+\.\d\d mm\. Artwork regenerated; hole diameter unchanged\. /);
    const plan = await page.evaluate(() => window.QMSCutterCT01.plan);
    assert.ok(plan.canvasFits && plan.geometryFits);
    assert.ok(plan.originalStones.length > 0);
    // The project is as it was: the same document and undo history; the size edits went through the
    // host and were undone.
    const after = await page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      return { text: session.documentText, history: session.history, options: session.project.options };
    });
    assert.equal(after.text, before.text);
    assert.equal(after.history.undo, before.history.undo);
    // The trial edits undone stand on the host's redo history, but they were never the user's:
    // Redo has nothing to bring back.
    assert.deepEqual(after.history, before.history);
    assert.equal(await page.locator('#redo').isDisabled(), true);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.redo()), null);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.documentText), before.text);
    const generations = sent.filter((c) => c.name === 'native_project_generation_g143').map((c) => c.args.request.operation);
    assert.deepEqual(generations.slice(-4).filter((op) => op !== 'chunk'), ['generate', 'cancel']);
    // The generated layout is removed, the size set, and all three undone.
    const edits = sent.filter((c) => c.name === 'native_project_edit_g139').map((c) => c.args.edit);
    assert.deepEqual(edits.map((e) => (e.action === 'artwork_setting' ? [e.intent.field, e.intent.value] : e.action)),
      ['cutting_machine', 'delete', ['width', plan.width], ['height', plan.height], 'undo', 'undo', 'undo']);

    // Apply sets the size and regenerates again, seconds on a large design: both lines say so
    // from the click until its report.
    await page.evaluate(() => {
      window.appliedLines = { page: [], dialog: [] };
      for (const [name, id] of [['page', 'kv-status'], ['dialog', 'cutterStatus']]) {
        const line = document.getElementById(id);
        new MutationObserver(() => window.appliedLines[name].push(line.textContent))
          .observe(line, { childList: true, characterData: true, subtree: true });
      }
    });
    await page.click('#cutterApply');
    await waitForCutter(/^Fitted artwork applied\. Undo restores the original\. Recheck before export\.$/);
    const applying = await page.evaluate(() => window.appliedLines);
    const APPLIED = 'Fitted artwork applied. Undo restores the original. Recheck before export.';
    assert.deepEqual(applying.dialog, ['Applying the fitted preview…', APPLIED]);
    assert.deepEqual([applying.page[0], applying.page.at(-1)], ['Applying the fitted preview…', APPLIED]);
    const applied = await page.evaluate(() => window.QMSProjectAuthorityG139.project);
    assert.equal(applied.options.width, plan.width);
    assert.equal(applied.options.height, plan.height);
    assert.equal(applied.stones.length, plan.originalStones.length);
    await page.click('#cutterCheck');
    await waitForCutter(/^Geometry fits Desk cutter/);

    // Back at the original design with the applied fit to redo: a fitted preview would clear that
    // redo history, so it is refused before it changes anything.
    for (let i = 0; i < 8; i += 1) {
      if (await page.evaluate(() => window.QMSProjectAuthorityG139.documentText) === before.text) break;
      await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
    }
    const undone = await page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      return { text: session.documentText, history: session.history };
    });
    assert.equal(undone.text, before.text);
    assert.ok(undone.history.redo > 0);
    await page.click('#cutterFit');
    await waitForCutter(/^Original state could not be restored exactly; preview refused\.$/);
    assert.deepEqual(await page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      return { text: session.documentText, history: session.history };
    }), undone);
    await page.click('#cutterClose');
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// The fitted preview's trial edits change the project the stage shows while they run: the page's
// line says what the dialog says runs, and gives its earlier line back once the project is as it
// was, with no word of the trial's own steps ("Undoing…", "Undid: …"). A refused undo of those
// edits is the dialog's to say; the page's line says the project was left changed.
test('the fitted preview\'s trial edits: the page\'s line says what runs, then what it said; a refused undo is the dialog\'s', async () => {
  const REGENERATING = 'Regenerating artwork at a smaller area; hole size is unchanged…';
  const NOT_RESTORED = 'Original state could not be restored exactly; preview refused.';
  const refusal = 'Refused for the test.';
  // The refused undo leaves the project changed, so it comes last.
  const cases = [
    { name: 'restored', refuseUndo: false, dialog: /^Preview \d+\.\d\d × \d+\.\d\d mm\. /,
      lines: [REGENERATING, 'Earlier words.'], now: { text: 'Earlier words.', tone: 'info' } },
    { name: 'undo refused', refuseUndo: true, dialog: new RegExp(`^${refusal.replace('.', '\\.')}$`),
      lines: [REGENERATING, NOT_RESTORED], now: { text: NOT_RESTORED, tone: 'error' } },
  ];
  const editor = await openEditor();
  const { page } = editor;
  const waitForCutter = cutterWaiter(page);
  try {
    await fittableProject(page);
    await page.evaluate(() => window.QMSCutterCT01.open());
    for (const example of cases) {
      let refused = false;
      if (example.refuseUndo) {
        await page.route('**/ipc/native_project_edit_g139', async (route) => {
          const { edit } = JSON.parse(route.request().postData());
          if (edit.action === 'undo' && !refused) {
            refused = true;
            await route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify(refusal) });
          } else {
            await route.continue();
          }
        });
      }
      await page.evaluate(() => {
        if (window.pageWatch) window.pageWatch.disconnect();
        window.status('Earlier words.', 'info');
        const line = document.getElementById('kv-status');
        window.pageLines = [];
        window.pageWatch = new MutationObserver(() => window.pageLines.push(line.textContent));
        window.pageWatch.observe(line, { childList: true, characterData: true, subtree: true });
      });
      await page.click('#cutterFit');
      await waitForCutter(example.dialog);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      if (example.refuseUndo) await page.unroute('**/ipc/native_project_edit_g139');
      const seen = await page.evaluate(() => {
        const line = document.getElementById('kv-status');
        return { lines: window.pageLines, now: { text: line.textContent, tone: line.dataset.tone } };
      });
      assert.deepEqual(seen, { lines: example.lines, now: example.now }, example.name);
      assert.equal(refused, example.refuseUndo, example.name);
    }
    await page.click('#cutterClose');
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

test('SVG and the package refuse while a generation preview is open: the canvas is not the project they would cut', async () => {
  const editor = await openEditor();
  const { page } = editor;
  const waitForStatus = (pattern) => page.waitForFunction((source) => new RegExp(source).test(document.getElementById('kv-status').textContent),
    pattern.source, { timeout: 180000 });
  try {
    await page.click('#new');
    await waitForStatus(/^Native empty project created\. /);
    await queueDialogs({ path: disc() });
    await page.click('#artworkImport');
    await waitForStatus(/^Artwork imported: /);
    await page.click('#generationPreview');
    await page.waitForFunction(() => /\d+ stones?/.test(document.getElementById('generation-note').textContent), null, { timeout: 180000 });
    await page.click('#generationApply');
    await waitForStatus(/^Native generation applied\. /);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    // The machine is chosen first: a step of the project, which would let go of a preview made of
    // the revision before it.
    await useMachine(page);
    // The plan is split over the applied layout: over the preview the split itself refuses.
    await page.evaluate(() => window.QMSCutterCT01.check(true));
    // A second preview over the applied layout, left open.
    await page.click('#generationPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null, null, { timeout: 180000 });
    const shownBefore = (await dialogLog()).shown.length;
    await clickExport(page, '#exportSVG');
    await cutterStatus(page, 'Finish or cancel the current native preview before exporting.');
    await page.click('#cutterSplit');
    await cutterStatus(page, 'Finish or cancel the native preview first.');
    await page.click('#cutterPackage');
    await cutterStatus(page, 'Finish or cancel the current native preview before exporting.');
    assert.equal((await dialogLog()).shown.length, shownBefore, 'no save dialog');
    await page.click('#cutterClose');
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

test('a fitting design checks green with the total stone count', async () => {
  await withCutter(SMALL, async ({ page }) => {
    await useMachine(page);
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.click('#cutterCheck');
    await cutterStatus(page, 'Geometry fits ');
    assert.equal(await page.locator('#cutterStatus').textContent(),
      'Geometry fits Cricut Maker — 12 × 12 mat. 4 total stones; visible holes checked.');
    assert.equal(await page.locator('#cutterStatus').getAttribute('data-tone'), 'success');
    // The preview is drawn: the frame's top-left corner is #555 on white.
    const corner = await page.evaluate(() => [...document.getElementById('cutterPreview').getContext('2d').getImageData(15, 15, 1, 1).data]);
    assert.ok(corner[0] < 200 && corner[3] === 255, JSON.stringify(corner));
  });
});

test('a host refusal of the SVG template opens the dialog with the host\'s sentence', async () => {
  await withCutter(SMALL, async ({ page }) => {
    const REFUSAL = 'Template 1 failed exact serialized circle geometry; original design retained';
    let plans = 0;
    // The whole-design check passes; the single template's plan is refused as the host refuses.
    await page.route('**/ipc/native_cutter_plan', async (route) => {
      plans += 1;
      if (plans === 2) await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(REFUSAL) });
      else await route.continue();
    });
    await clickExport(page, '#exportSVG');
    await page.locator('#kv-cutter[open]').waitFor();
    await cutterStatus(page, REFUSAL);
    assert.equal(await page.locator('#cutterStatus').textContent(), REFUSAL);
    assert.equal(await page.locator('#cutterStatus').getAttribute('data-tone'), 'error');
    assert.equal(plans, 2);
  });
});

// The page's line still held the report of the export before (a CSV written): left standing beside
// the dialog's refusal it reads as if this export had written its file too.
test('an SVG export the dialog refuses leaves the page\'s line saying why, not an earlier export\'s report', async () => {
  const REFUSAL = 'Template 1 failed exact serialized circle geometry; original design retained';
  const cases = [
    { name: 'the host refuses the single template', fixture: null, refusedPlan: 2, said: REFUSAL },
    { name: 'the design exceeds the cutting area', fixture: LARGE, refusedPlan: null, said: TEXT.exceeds },
  ];
  await withCutter(SMALL, async ({ page }) => {
    for (const { name, fixture, refusedPlan, said } of cases) {
      if (fixture !== null) await openProject(page, fixture);
      await queueDialogs({ path: scratch('earlier.csv') });
      await clickExport(page, '#exportCSV');
      await page.waitForFunction(() => /^Native CSV exported: /.test(document.getElementById('kv-status').textContent));
      let plans = 0;
      await page.route('**/ipc/native_cutter_plan', async (route) => {
        plans += 1;
        if (plans === refusedPlan) await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(REFUSAL) });
        else await route.continue();
      });
      await page.click('#exportSVG');
      await cutterStatus(page, said);
      await page.unroute('**/ipc/native_cutter_plan');
      const line = await page.evaluate(() => ({ text: document.getElementById('kv-status').textContent,
        tone: document.getElementById('kv-status').dataset.tone }));
      assert.deepEqual(line, { text: said, tone: 'error' }, name);
      await page.click('#cutterClose');
      await page.locator('#kv-cutter[open]').waitFor({ state: 'detached' });
    }
  });
});

test('a mirrored SVG of two holes exactly at the spacing limit saves, with x = width − x as exact decimals', async () => {
  // An outline's neighbours 3.6 mm apart, centre to centre: two 1.5 mm holes and the 0.6 mm gap.
  // In binary floating point 254 − 224.2993 is 29.700700000000012 and 254 − 220.6993 is
  // 33.300700000000006: 3.5999999999999943 apart, under the limit.
  const PAIR = {
    options: { width: 254, height: 254 },
    stones: [{ x: 224.2993, y: 95.739, color: 0 }, { x: 220.6993, y: 95.739, color: 0 }],
  };
  await withCutter(PAIR, async ({ page, sent }) => {
    const target = scratch('mirrored.svg');
    await queueDialogs({ path: target });
    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await page.check('#exportMirror');
    await page.click('#exportSVG');
    await page.waitForFunction(() => /^Export saved: /.test(document.getElementById('kv-status').textContent) ||
      document.querySelector('#kv-cutter[open]') !== null);
    assert.equal(await page.locator('#kv-cutter[open]').count(), 0,
      `no refusal dialog: ${await page.locator('#cutterStatus').textContent()}`);
    assert.match(await page.locator('#kv-status').textContent(), /^Export saved: .*mirrored\.svg$/);
    const plans = sent.filter((c) => c.name === 'native_cutter_plan').map((c) => c.args.request);
    assert.deepEqual(plans.map((r) => r.stones.map((stone) => stone.x)), [[29.7007, 33.3007], [29.7007, 33.3007]]);
    assert.equal((readFileSync(target, 'utf8').match(/<circle\b/g) || []).length, 2);
  });
});

test('create: per-colour members kept by fill or stroke, then the four fixed members; refusals', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const result = await page.evaluate(async () => {
      const colours = ['#112233', '#445566', '#778899'];
      const svgFor = (n) => `<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="100mm" viewBox="0 0 100 100">` +
        `<g><circle cx="1" cy="1" r="1" fill="#112233"/><circle cx="5" cy="1" r="1" fill="#445566" stroke="#112233"/>` +
        `<circle cx="9" cy="1" r="1" fill="none" stroke="#778899"/><circle cx="${n}" cy="9" r="1" stroke="#778899"/></g></svg>`;
      const tiles = Array.from({ length: 12 }, (_, i) => ({
        number: i + 1, row: Math.floor(i / 4), column: i % 4, originX: (i % 4) * 90, originY: Math.floor(i / 4) * 90,
        width: 100, height: 100, svg: svgFor(i + 2),
        stones: colours.map((color, k) => ({ id: i * 3 + k, x: 1 + k, y: 1, r: 1, color })),
      }));
      const plan = { version: 1, originalStones: [], profile: { name: 'Desk', usableWidth: 100, usableHeight: 100, margin: 1 },
        width: 400, height: 300, tiles, seamsX: [], seamsY: [], halo: 0.5, notice: 'Split.' };
      const canvas = document.createElement('canvas');
      canvas.width = 900;
      canvas.height = 420;
      const zip = new Uint8Array(await (await window.QMSCutterPackageCT01.create(plan, canvas, true)).arrayBuffer());
      const whole = await window.QMSCutterPackageCT01.create(plan, canvas, false);
      const refusal = async (body) => body().then(() => null, (e) => e.message);
      const broken = { ...plan, tiles: [{ ...tiles[0], svg: '<svg><circle' }] };
      const noCanvas = { toBlob: (done) => done(null) };
      return {
        zip: [...zip],
        wholeType: whole.type,
        invalid: await refusal(() => window.QMSCutterPackageCT01.create(broken, canvas, true)),
        wholeBroken: await refusal(() => window.QMSCutterPackageCT01.create(broken, canvas, false)),
        preview: await refusal(() => window.QMSCutterPackageCT01.create(plan, noCanvas, false)),
      };
    });
    const bytes = Uint8Array.from(result.zip);
    const names = zipNames(bytes);
    assert.equal(names.length, 40);
    assert.deepEqual(names.slice(0, 3), ['001_R1_C1_Color_112233.svg', '001_R1_C1_Color_445566.svg', '001_R1_C1_Color_778899.svg']);
    assert.equal(names[35], '012_R3_C4_Color_778899.svg');
    assert.deepEqual(names.slice(36), ['Tile_Layout.png', 'Assembly_Guide.pdf', 'Tile_Coordinates.json', 'Cutting_Information.txt']);
    // A circle belongs to its fill, or to its stroke only when it has no fill: "none" is a fill.
    const view = new DataView(bytes.buffer);
    const member = (index) => {
      let at = 0;
      for (let i = 0; ; i += 1) {
        const nameLength = view.getUint16(at + 26, true);
        const size = view.getUint32(at + 18, true);
        if (i === index) return bytes.subarray(at + 30 + nameLength, at + 30 + nameLength + size);
        at += 30 + nameLength + size;
      }
    };
    const text = (index) => new TextDecoder().decode(member(index));
    const circles = (svg) => (svg.match(/<circle\b/g) || []).length;
    assert.equal(circles(text(0)), 1);  // fill #112233; the stroke of the second circle does not count
    assert.equal(circles(text(1)), 1);
    assert.equal(circles(text(2)), 1);  // only the circle without a fill, by its stroke
    assert.deepEqual([...member(36).subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(new TextDecoder().decode(member(37)).startsWith('%PDF-1.4\n'));
    assert.equal(JSON.parse(text(38)).tiles.length, 12);
    assert.ok(text(38).startsWith('{\n  "version": 1,'));
    assert.ok(text(39).startsWith('Corvenstead private cutter preview\nDesign 400 x 300 mm\nMachine Desk\nSplit.\n'));
    assert.equal(result.wholeType, 'application/zip');
    assert.equal(result.invalid, 'Invalid native SVG.');
    assert.equal(result.wholeBroken, null, 'whole sheets are copied as they are');
    assert.equal(result.preview, 'Could not create layout preview.');
  } finally {
    await editor.context.close();
  }
});

// Each case makes one step of the package slow (25 ms, as on a large sheet); a timer that asks for
// a turn again each time it runs notes how many slow steps were done whenever the page gave it one.
const SLOW_PACKAGE_STEPS = [
  // Six sheets of one colour whose SVG takes 25 ms to hand over, as parsing a large sheet does.
  { name: 'between the sheets of a long package', sheets: 6, colours: 1, slow: 'sheet' },
  // One sheet of six colours whose every colour file takes 25 ms to write, as copying a sheet of
  // thousands of holes does.
  { name: 'between the colour files of one large sheet', sheets: 1, colours: 6, slow: 'colour' },
  // A plan whose every hole takes 25 ms to write into the coordinates file, as writing the
  // thousands of holes of a large plan does.
  { name: 'while the coordinates of a large plan are written', sheets: 1, colours: 1, slow: 'coordinates', holes: 6 },
  // A plan of four holes with long labels, whose coordinates file takes 25 ms a label to encode
  // into the archive, as a coordinates file of tens of megabytes does: counted in characters.
  { name: 'while a large coordinates file goes into the archive', sheets: 1, colours: 1, slow: 'archive', holes: 4, label: 300000 },
];

for (const steps of SLOW_PACKAGE_STEPS) test(`create: the page gets its turn ${steps.name}, the package unchanged`, async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const result = await page.evaluate(async ({ sheets, colours, slow, holes = 0, label = 0 }) => {
      const busy = () => {
        const until = performance.now() + 25;
        while (performance.now() < until);
      };
      let done = 0;
      const palette = Array.from({ length: colours }, (_, c) => `#11223${c}`);
      const circles = palette.map((colour, c) => `<circle cx="${5 + c}" cy="5" r="1" fill="${colour}"/>`).join('');
      const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="100mm">${circles}</svg>`;
      const makeSheet = (i) => {
        const sheet = { number: i + 1, row: 0, column: i, originX: i * 90, originY: 0, width: 100, height: 100,
          stones: palette.map((color, c) => ({ id: i * colours + c, x: 5 + c, y: 5, r: 1, color })) };
        Object.defineProperty(sheet, 'svg', {
          enumerable: true,
          get() {
            if (slow === 'sheet') {
              done += 1;
              busy();
            }
            return svg;
          },
        });
        return sheet;
      };
      const serialize = XMLSerializer.prototype.serializeToString;
      const encodeInto = TextEncoder.prototype.encodeInto;
      // Only the coordinates file holds texts this long.
      if (slow === 'archive') {
        TextEncoder.prototype.encodeInto = function slowly(text, target) {
          const written = encodeInto.call(this, text, target);
          if (text.length >= label) {
            done += written.read;
            busy();
          }
          return written;
        };
      }
      if (slow === 'colour') {
        XMLSerializer.prototype.serializeToString = function slowly(node) {
          done += 1;
          busy();
          return serialize.call(this, node);
        };
      }
      try {
        const tiles = Array.from({ length: sheets }, (_, i) => makeSheet(i));
        const originalStones = Array.from({ length: holes }, (_, id) => {
          const hole = { id, x: 5, y: 5, color: palette[0] };
          if (slow === 'archive') return { ...hole, r: 1, label: 'x'.repeat(label) };
          Object.defineProperty(hole, 'r', {
            enumerable: true,
            get() {
              done += 1;
              busy();
              return 1;
            },
          });
          return hole;
        });
        const plan = { version: 1, originalStones, profile: { name: 'Desk', usableWidth: 100, usableHeight: 100, margin: 1 },
          width: 540, height: 90, tiles, seamsX: [], seamsY: [], halo: 0.5, notice: 'Split.' };
        const canvas = document.createElement('canvas');
        const seen = [];
        let ticking = true;
        const tick = () => {
          seen.push(done);
          if (ticking) setTimeout(tick, 0);
        };
        setTimeout(tick, 0);
        const zip = await window.QMSCutterPackageCT01.create(plan, canvas, true).finally(() => { ticking = false; });
        const names = [];
        const bytes = new Uint8Array(await zip.arrayBuffer());
        const view = new DataView(bytes.buffer);
        for (let at = 0; view.getUint32(at, true) === 0x04034b50; at += 30 + view.getUint16(at + 26, true) + view.getUint32(at + 18, true)) {
          names.push(new TextDecoder().decode(bytes.subarray(at + 30, at + 30 + view.getUint16(at + 26, true))));
        }
        // For the archive, every character the slow encoder was given.
        const slowSteps = { sheet: sheets, colour: sheets * colours, coordinates: holes, archive: done }[slow];
        return { midway: seen.filter((count) => count > 0 && count < slowSteps), slowSteps, names };
      } finally {
        XMLSerializer.prototype.serializeToString = serialize;
        TextEncoder.prototype.encodeInto = encodeInto;
      }
    }, steps);
    assert.ok(result.midway.length > 0, `the page got no turn between the first and the last of ${result.slowSteps} slow steps`);
    const expected = [];
    for (let i = 0; i < steps.sheets; i += 1) {
      for (let c = 0; c < steps.colours; c += 1) expected.push(`${String(i + 1).padStart(3, '0')}_R1_C${i + 1}_Color_11223${c}.svg`);
    }
    assert.deepEqual(result.names, [...expected, 'Tile_Layout.png', 'Assembly_Guide.pdf', 'Tile_Coordinates.json', 'Cutting_Information.txt']);
  } finally {
    await editor.context.close();
  }
});

// Plans of the shapes the coordinates file has to write as JSON.stringify(plan, null, 2) does.
const COORDINATE_PLANS = [
  { name: 'sheets with holes, empty and nested lists', plan: {
    version: 1,
    originalStones: [{ id: 0, x: 1e-7, y: 5, r: 1.5, color: '#112233' }, { id: 7, x: 250.125, y: 0, r: 0.7999999999999999, color: '#ABCDEF' }],
    profile: { name: 'Desk \u2014 12 \u00d7 12 "mat"\nline\\two', usableWidth: 100, usableHeight: 100, margin: 0 },
    width: 540, height: 90, geometryBounds: [0, 3.5, 251.5, 6.5], geometryFits: false, canvasFits: false, nearLimit: true,
    tiles: [
      { number: 1, row: 0, column: 0, originX: -2.8, originY: -2.8, width: 100, height: 100,
        stones: [{ id: 0, x: 2.8000001, y: 7.8, r: 1.5, color: '#112233' }], svg: '<svg xmlns="http://www.w3.org/2000/svg"/>' },
      { number: 2, row: 0, column: 1, originX: 90, originY: -2.8, width: 100, height: 100, stones: [], svg: '' },
    ],
    seamsX: [0, 90, 540], seamsY: [], halo: 1.5, notice: 'Split.',
  } },
  { name: 'no holes, no sheets, a missing list', plan: {
    version: 1, originalStones: [], profile: { name: '', usableWidth: 1, usableHeight: 1, margin: 0 }, width: 1, height: 1,
    tiles: [], seamsX: null, halo: 0, notice: '',
  } },
  // Values JSON writes in forms of their own: -0 as 0, NaN and Infinity as null, large and tiny
  // numbers with exponents; strings and names that need escapes; lists of lists, empty lists and
  // objects inside a list, holes in a list, and members and entries JSON leaves out or writes null.
  { name: 'numbers, escapes, nested and empty values, members JSON leaves out', plan: {
    version: 1, width: 1, height: 1, profile: { name: 'Desk', usableWidth: 1, usableHeight: 1, margin: 0 }, tiles: [],
    originalStones: [
      { id: -0, x: 1e21, y: -1e-7, r: 5e-324, color: NaN, far: Infinity, near: -Infinity },
      { id: 1, x: 0.1 + 0.2, y: -1.5e-300, r: 123456789012345680000, color: '#112233', skipped: undefined },
    ],
    extras: [
      [[1, [2, []]], {}, [], null, 'tab\there "quoted" \\ \u2028 \u0001 \ud800 \ud83d\ude00'],
      {}, [], null, undefined, -0, NaN,
      { 'a "key"\n': { inner: [{}, { deeper: [[]] }] }, skipped: undefined },
    ],
    '': 'an empty name', 'line\nname': [undefined, null], seamsX: [], seamsY: {}, halo: -0, notice: 'Split.\n',
    missing: undefined, nested: { list: [1, 2], empty: {}, none: [] }, empties: [[], {}],
  } },
];

for (const { name, plan } of COORDINATE_PLANS) test(`create: the coordinates file is the plan as indented JSON: ${name}`, async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    // The text is written from the page's own copy of the plan, and held to what JSON.stringify
    // makes of that same copy there.
    const { bytes, expected } = await page.evaluate(async (given) => {
      const zip = await window.QMSCutterPackageCT01.create(given, document.createElement('canvas'), false);
      return { bytes: [...new Uint8Array(await zip.arrayBuffer())], expected: JSON.stringify(given, null, 2) };
    }, plan);
    assert.equal(expected, JSON.stringify(plan, null, 2), 'the page holds the plan as given');
    const written = new TextDecoder().decode(storedMembers(new Uint8Array(bytes)).get('Tile_Coordinates.json'));
    assert.equal(written, expected);
  } finally {
    await editor.context.close();
  }
});

test('create: colour texts that differ only in letter case share one per-colour member', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const result = await page.evaluate(async () => {
      const colours = ['#abcdef', '#00ff00', '#ABCDEF'];
      const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="100mm" height="100mm" viewBox="0 0 100 100">' +
        colours.map((c, k) => `<g id="color-${c.slice(1)}" fill="${c}"><circle cx="${5 + 5 * k}" cy="5" r="1" fill="${c}" stroke="none"/></g>`).join('') +
        '</svg>';
      const plan = { version: 1, originalStones: [], profile: { name: 'Desk', usableWidth: 100, usableHeight: 100, margin: 1 },
        width: 90, height: 90, seamsX: [], seamsY: [], halo: 1, notice: 'Split.',
        tiles: [{ number: 1, row: 0, column: 0, originX: -1, originY: -1, width: 100, height: 100, svg,
          stones: colours.map((color, k) => ({ id: k, x: 5 + 5 * k, y: 5, r: 1, color })) }] };
      const canvas = document.createElement('canvas');
      canvas.width = 900;
      canvas.height = 420;
      return [...new Uint8Array(await (await window.QMSCutterPackageCT01.create(plan, canvas, true)).arrayBuffer())];
    });
    const bytes = Uint8Array.from(result);
    assert.deepEqual(zipNames(bytes), ['001_R1_C1_Color_00ff00.svg', '001_R1_C1_Color_ABCDEF.svg',
      'Tile_Layout.png', 'Assembly_Guide.pdf', 'Tile_Coordinates.json', 'Cutting_Information.txt']);
    const view = new DataView(bytes.buffer);
    const second = (() => {
      const skip = 30 + view.getUint16(26, true) + view.getUint32(18, true);
      const nameLength = view.getUint16(skip + 26, true);
      return new TextDecoder().decode(bytes.subarray(skip + 30 + nameLength, skip + 30 + nameLength + view.getUint32(skip + 18, true)));
    })();
    assert.equal((second.match(/<circle\b/g) || []).length, 2, second);
  } finally {
    await editor.context.close();
  }
});

// Each sheet around and between its circles: the host's form (a title with an em dash, a group a
// colour), text, comments and entities between circles, circles first and last in their parents
// and at the root, a declaration, document type, comment and instruction around the root, circles
// of other prefixes and namespaces, paint in other letter case, by stroke, "none" or missing, a
// circle holding another element and one holding a circle.
const COLOUR_SHEETS = [
  ['host form', '<svg xmlns="http://www.w3.org/2000/svg" width="292.1mm" height="292.1mm" viewBox="0 0 292.1 292.1">' +
    '<title>Corvenstead cutting holes \u2014 keep original size</title>' +
    '<g id="color-112233" fill="#112233"><circle data-stone-id="0" cx="3" cy="3" r="1.5" fill="#112233" stroke="none"/>' +
    '<circle data-stone-id="2" cx="9" cy="3" r="1.5" fill="#112233" stroke="none"/></g>' +
    '<g id="color-445566" fill="#445566"><circle data-stone-id="1" cx="6" cy="3" r="1.5" fill="#445566" stroke="none"/></g></svg>'],
  ['between and around', '<svg xmlns="http://www.w3.org/2000/svg">\n  <circle cx="1" r="1" fill="#445566"/>\n' +
    '  <!-- holes --><g><circle cx="2" r="1" fill="#112233"/><circle cx="3" r="1" fill="#445566"/>tab &amp; &lt;' +
    '<circle cx="4" r="1" fill="#112233"/><![CDATA[ a < b ]]><g><g><circle cx="5" r="1" fill="#112233"/></g></g>' +
    '<circle cx="6" r="1" fill="#445566"/></g><text>x</text><circle cx="7" r="1" fill="#112233"/>\n</svg>'],
  ['around the root', '<?xml version="1.0" encoding="UTF-8" standalone="no"?>\n<!DOCTYPE svg>\n<!-- sheet -->' +
    '<?keep this?><svg xmlns="http://www.w3.org/2000/svg"><circle cx="1" r="1" fill="#112233"/>' +
    '<circle cx="2" r="1" fill="#445566"/></svg><!-- after -->'],
  ['prefixes and namespaces', '<s:svg xmlns:s="http://www.w3.org/2000/svg" xmlns:x="urn:other"><s:g>' +
    '<s:circle cx="1" r="1" fill="#112233"/><x:circle cx="2" r="1" fill="#445566"/></s:g>' +
    '<circle xmlns="urn:bare" cx="3" r="1" fill="#112233"/><x:ring cx="4" fill="#112233"/></s:svg>'],
  ['paint', '<svg xmlns="http://www.w3.org/2000/svg"><circle cx="1" r="1" fill="#AbCdEf"/>' +
    '<circle cx="2" r="1" stroke="#445566"/><circle cx="3" r="1" fill="none" stroke="#abcdef"/><circle cx="4" r="1"/>' +
    '<circle cx="5" r="1" fill="#445566" stroke="#ABCDEF"/></svg>', ['#abcdef', '#445566', 'none']],
  ['a circle holding an element', '<svg xmlns="http://www.w3.org/2000/svg"><circle cx="1" r="1" fill="#112233">' +
    '<title>one</title></circle><circle cx="2" r="1" fill="#445566"><desc/></circle><circle cx="3" r="1" fill="#112233"/></svg>'],
  ['a circle holding a circle', '<svg xmlns="http://www.w3.org/2000/svg"><circle cx="1" r="1" fill="#112233">' +
    '<circle cx="2" r="1" fill="#112233"/><circle cx="3" r="1" fill="#445566"/></circle><circle cx="4" r="1" fill="#445566"/></svg>'],
];

test('create: each per-colour file is its sheet with the circles of other colours left out, every other node as it was', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const results = await page.evaluate(async (sheets) => {
      const lower = (text) => text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());
      // The file as a copy of the whole document with the other colours' circles removed (a copy
      // of a document keeps no XML declaration).
      const expected = (svg, colour) => {
        const copy = new DOMParser().parseFromString(svg, 'image/svg+xml').cloneNode(true);
        for (const circle of [...copy.getElementsByTagNameNS('*', 'circle')]) {
          const paint = circle.hasAttribute('fill') ? circle.getAttribute('fill') : circle.getAttribute('stroke');
          if (paint === null || lower(paint) !== lower(colour)) circle.remove();
        }
        return new XMLSerializer().serializeToString(copy);
      };
      const canvas = document.createElement('canvas');
      canvas.width = 90;
      canvas.height = 90;
      const out = [];
      for (const [label, svg, colours = ['#112233', '#445566']] of sheets) {
        const plan = { version: 1, originalStones: [], profile: { name: 'Desk', usableWidth: 100, usableHeight: 100, margin: 1 },
          width: 90, height: 90, seamsX: [], seamsY: [], halo: 1, notice: 'Split.',
          tiles: [{ number: 1, row: 0, column: 0, originX: 0, originY: 0, width: 100, height: 100, svg,
            stones: colours.map((color, k) => ({ id: k, x: 5 + 5 * k, y: 5, r: 1, color })) }] };
        const zip = await window.QMSCutterPackageCT01.create(plan, canvas, true);
        out.push({ label, zip: [...new Uint8Array(await zip.arrayBuffer())], expected: [...colours].sort().map((colour) => expected(svg, colour)) });
      }
      return out;
    }, COLOUR_SHEETS);
    for (const { label, zip, expected } of results) {
      const files = zipMembers(Uint8Array.from(zip)).filter((member) => member.name.includes('_Color_'));
      assert.deepEqual(files.map((member) => new TextDecoder().decode(member.bytes)), expected, label);
    }
  } finally {
    await editor.context.close();
  }
});

// Seams are typed as text: a list a person can type whole is one the plan must get whole, up to the
// 63 positions an axis may have.
test('typed seam lists are taken whole, however long their text', async () => {
  await withCutter(SMALL, async ({ page }) => {
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.selectOption('#cutterPreset', 'cricut-maker-12');
    const cases = [
      { field: '#cutterSeamsX', seams: Array.from({ length: 45 }, (_, i) => 2 * (i + 1)), sheets: 46 },
      // 63 positions, a last one that a cut text would keep only in part.
      { field: '#cutterSeamsY', seams: [...Array.from({ length: 62 }, (_, i) => 0.5 + i), 75.25], sheets: 64 },
    ];
    for (const { field, seams, sheets } of cases) {
      await page.fill('#cutterSeamsX', '');
      await page.fill('#cutterSeamsY', '');
      await page.click(field);
      await page.keyboard.type(seams.join(', '));
      await page.click('#cutterSplit');
      await cutterStatus(page, `${sheets}${TEXT.sections}`);
      const plan = await page.evaluate(() => window.QMSCutterCT01.plan);
      const extent = field === '#cutterSeamsX' ? 100 : 80;
      assert.deepEqual(field === '#cutterSeamsX' ? plan.seamsX : plan.seamsY, [0, ...seams, extent], field);
    }
  });
});

test('lengths shown rounded in inches keep their millimetres unless typed in', async () => {
  await withCutter(SMALL, async ({ page }) => {
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.locator('#kv-cutter[open]').waitFor();
    await page.selectOption('#cutterPreset', 'cricut-maker-12');
    const margin = () => page.locator('#cutterMargin').inputValue();
    const used = async () => {
      await page.click('#cutterUse');
      // The machine becomes the project's once the host has taken the step.
      await page.waitForFunction(() => !window.QMSCutterCT01.busy);
      return page.evaluate(() => window.QMSCutterCT01.config.profile);
    };
    // 2 mm shows as 0.07874 in; neither switching back nor using the inch form moves it.
    await page.selectOption('#cutterUnits', 'in');
    assert.equal(await margin(), '0.07874');
    await page.selectOption('#cutterUnits', 'mm');
    assert.equal(await margin(), '2');
    await page.selectOption('#cutterUnits', 'in');
    const inInches = await used();
    assert.deepEqual([inInches.margin, inInches.materialWidth, inInches.usableWidth], [2, 304.8, 292.1]);
    // A length typed in inches is converted.
    await page.fill('#cutterUsableWidth', '11');
    await page.fill('#cutterMargin', '0.1');
    const typed = await used();
    assert.deepEqual([typed.usableWidth, typed.margin, typed.usableHeight], [279.4, 2.54, 292.1]);
    await page.selectOption('#cutterUnits', 'mm');
    assert.deepEqual(await Promise.all(['#cutterUsableWidth', '#cutterMargin', '#cutterUsableHeight'].map((id) => page.locator(id).inputValue())),
      ['279.4', '2.54', '292.1']);
  });
});

test('a package whose save is cancelled leaves the dialog saying what it split, not that it is still splitting', async () => {
  await withCutter(LARGE, async ({ page }) => {
    await useMachine(page);
    await clickExport(page, '#exportSVG');
    await cutterStatus(page, TEXT.exceeds);
    await queueDialogs({ cancel: true });
    await page.click('#cutterPackage');
    await page.locator('#kv-status').filter({ hasText: 'Export cancelled — design unchanged.' }).waitFor();
    const sheets = await page.evaluate(() => window.QMSCutterCT01.plan.tiles.length);
    assert.ok(sheets > 1);
    assert.equal(await page.locator('#cutterStatus').textContent(), `${sheets}${TEXT.sections}`);
  });
});

// A save waiting for its file dialog changes nothing in the project: the checked SVG export asked
// for meanwhile is told to wait for it, not to refresh the project, and asks the host for nothing.
test('the checked SVG export asked for while a save runs is refused as busy', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    await useMachine(page);
    const saveHeld = await holdCommand(page, 'native_project_save_g139');
    await queueDialogs({ cancel: true });
    const saving = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    await saveHeld.arrived;
    // The refusal is told in the machine dialog, as the export's other refusals are.
    const exported = await page.evaluate(() => window.KVExportPanel.run('svg'));
    const told = await page.evaluate(() => document.getElementById('cutterStatus').textContent);
    saveHeld.release();
    assert.equal(await saving, null);
    await saveHeld.stop();
    assert.equal(exported, null);
    assert.equal(told, 'Finish the current operation first.');
    assert.equal(sent.filter((c) => c.name === 'native_cutter_plan').length, 0);
  });
});
