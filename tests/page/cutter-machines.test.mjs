// The machines of the cutting-machine dialog on START.html against the browser test host's real
// commands: the machine chosen in the Export dialog and the project's own, the machines saved on this
// computer (local storage that refuses or cannot be read, another window's), and the project machine
// a file carries, a restart brings back, Undo takes back and a save writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { files, holdCommand, host, openEditor, queueDialogs, usePageHost, waitForStartup,
  waitForStatus } from './page-harness.mjs';
import { TEXT, SMALL, MACHINE, scratch, openProject, openFile, withCutter, cutterStatus, useMachine,
  zipNames } from './cutter-page.mjs';

usePageHost({ scratch: 'cutter-machines' });

test('the machine chosen in the Export dialog stays chosen when the project gets a machine of its own', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    await page.click('#export');
    await page.selectOption('#tileMachine', { label: 'Brother SDX900 — 12 × 12 mat' });
    // The project's machine joins the list at its head while the dialog is away.
    await page.click('#exportCutter');
    await page.selectOption('#cutterPreset', 'cricut-maker-24');
    await page.click('#cutterUse');
    await cutterStatus(page, 'Project machine snapshot saved in this design. Artwork and hole sizes are unchanged.');
    await page.click('#cutterClose');
    await page.click('#export');
    const chosen = () => page.$eval('#tileMachine', (list) => list.selectedOptions[0].textContent);
    assert.equal(await chosen(), 'Brother SDX900 — 12 × 12 mat');
    const target = scratch('tiles.zip');
    await queueDialogs({ path: target });
    await page.click('#exportTiles');
    await waitForStatus(page, 'Native tiled ZIP exported: ');
    const tiles = sent.filter((c) => c.name === 'native_project_tiles_g151');
    assert.deepEqual(tiles.map((c) => c.args.request.choices.profile.name), ['Brother SDX900 — 12 × 12 mat']);
    assert.ok(existsSync(target));
    await page.click('#exportClose');
  });
});

test('until a machine is picked in the Export dialog, the project\'s own machine is the one the tile package is cut for', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    // The list's first entry shows while nothing is picked; the project has no machine yet.
    await page.click('#export');
    const chosen = () => page.$eval('#tileMachine', (list) => list.selectedOptions[0].textContent);
    assert.equal(await chosen(), 'Cricut Maker — 12 × 12 mat');
    await page.click('#exportCutter');
    await page.selectOption('#cutterPreset', 'cricut-maker-24');
    await page.click('#cutterUse');
    await cutterStatus(page, 'Project machine snapshot saved in this design. Artwork and hole sizes are unchanged.');
    await page.click('#cutterClose');
    await page.click('#export');
    assert.equal(await chosen(), 'Project machine: Cricut Maker — 12 × 24 mat');
    const target = scratch('project-machine.zip');
    await queueDialogs({ path: target });
    await page.click('#exportTiles');
    await waitForStatus(page, 'Native tiled ZIP exported: ');
    const tiles = sent.filter((c) => c.name === 'native_project_tiles_g151');
    assert.deepEqual(tiles.map((c) => c.args.request.choices.profile.materialHeight), [609.6]);
    await page.click('#exportClose');
  });
});

// The Export dialog's "Cutting machine…" sits beside its machine list: the cutting-machine dialog
// opens on the machine chosen there, so that its check and split are of that machine too.
test('"Cutting machine…" in the Export dialog opens on the machine its list has chosen', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    const shown = () => page.evaluate(() => ({ name: document.getElementById('cutterName').value,
      height: document.getElementById('cutterUsableHeight').value }));
    // The project has no machine: the list's first entry is the one its exports use.
    await page.click('#export');
    await page.click('#exportCutter');
    await page.locator('#kv-cutter[open]').waitFor();
    assert.deepEqual(await shown(), { name: 'Cricut Maker — 12 × 12 mat', height: '292.1' });
    await page.click('#cutterSplit');
    await cutterStatus(page, `1${TEXT.sections}`);
    assert.deepEqual(sent.filter((c) => c.name === 'native_cutter_plan').map((c) => c.args.request.profile.name),
      ['Cricut Maker — 12 × 12 mat']);
    await page.click('#cutterClose');

    // With a machine of the project's own, a different one picked in the list is the one shown, and
    // the package is split for it, not packed from the split made for the project's machine.
    await page.click('#export');
    await page.selectOption('#tileMachine', { label: 'Cricut Maker — 12 × 24 mat' });
    await page.click('#exportCutter');
    await page.locator('#kv-cutter[open]').waitFor();
    assert.deepEqual(await shown(), { name: 'Cricut Maker — 12 × 24 mat', height: '596.9' });
    const target = scratch('listed-machine.zip');
    await queueDialogs({ path: target });
    await page.click('#cutterPackage');
    await cutterStatus(page, `Export saved: ${target}`);
    const plans = sent.filter((c) => c.name === 'native_cutter_plan').map((c) => c.args.request.profile.usableHeight);
    assert.deepEqual(plans.slice(1), [596.9, 596.9]);
    await page.click('#cutterClose');
  });
});

// The units are how the dialog shows lengths, not a part of the machine: the project's own machine,
// listed first, opens as the project keeps it (in inches here), and the split made for it stays.
test('"Cutting machine…" on the project\'s own machine keeps its units and the split made for it', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.selectOption('#cutterPreset', 'cricut-maker-24');
    await page.selectOption('#cutterUnits', 'in');
    await page.click('#cutterSplit');
    await cutterStatus(page, `1${TEXT.sections}`);
    await page.click('#cutterClose');
    const plans = () => sent.filter((c) => c.name === 'native_cutter_plan').length;
    assert.equal(plans(), 1);

    await page.click('#export');
    assert.equal(await page.$eval('#tileMachine', (list) => list.selectedOptions[0].textContent),
      'Project machine: Cricut Maker — 12 × 24 mat');
    await page.click('#exportCutter');
    await page.locator('#kv-cutter[open]').waitFor();
    assert.equal(await page.$eval('#cutterUnits', (units) => units.value), 'in');
    // Packed from the kept split: the package plans only its own check again.
    const target = scratch('project-units.zip');
    await queueDialogs({ path: target });
    await page.click('#cutterPackage');
    await cutterStatus(page, `Export saved: ${target}`);
    assert.equal(plans(), 2);
    await page.click('#cutterClose');
  });
});

// The package splits for the machine the form shows, as Split does: a machine the Export dialog's
// list put in the form needs no "Use these measurements for project" first; an empty form does.
test('the package is offered for the machine the form shows, as Split is, and not for an empty form', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    const offered = () => page.evaluate(() => ({ package: !document.getElementById('cutterPackage').disabled,
      note: !document.getElementById('cutterPackageNote').hidden }));
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.locator('#kv-cutter[open]').waitFor();
    assert.deepEqual(await offered(), { package: false, note: false });
    await page.click('#cutterClose');

    await page.click('#export');
    await page.click('#exportCutter');
    await page.locator('#kv-cutter[open]').waitFor();
    assert.deepEqual(await offered(), { package: true, note: true });
    const target = scratch('shown-machine.zip');
    await queueDialogs({ path: target });
    await page.click('#cutterPackage');
    await cutterStatus(page, `Export saved: ${target}`);
    assert.ok(zipNames(new Uint8Array(readFileSync(target))).includes('Tile_Coordinates.json'));
    assert.deepEqual(sent.filter((c) => c.name === 'native_cutter_plan').map((c) => c.args.request.profile.name),
      ['Cricut Maker — 12 × 12 mat', 'Cricut Maker — 12 × 12 mat']);
    await page.click('#cutterClose');
  });
});

test('a machine saved on this computer is offered for the tile package, and the package is cut for it', async () => {
  await withCutter(SMALL, async ({ page, sent }) => {
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.selectOption('#cutterPreset', 'cricut-maker-12');
    await page.fill('#cutterName', 'Bench roll');
    await page.selectOption('#cutterManufacturer', 'Other / Custom');
    await page.fill('#cutterModel', 'R-1');
    await page.selectOption('#cutterOperation', 'roll');
    await page.fill('#cutterUsableWidth', '250');
    await page.click('#cutterSaveNew');
    await cutterStatus(page, 'Machine saved on this computer. Use measurements to attach a snapshot to this project.');
    await page.click('#cutterClose');
    await page.click('#export');
    const options = await page.locator('#tileMachine option').allTextContents();
    assert.deepEqual(options, ['Saved machine: Bench roll', 'Cricut Maker — 12 × 12 mat', 'Cricut Maker — 12 × 24 mat',
      'Brother SDX900 — 12 × 12 mat']);
    await page.selectOption('#tileMachine', { label: 'Saved machine: Bench roll' });
    const target = scratch('saved-machine.zip');
    await queueDialogs({ path: target });
    await page.click('#exportTiles');
    await waitForStatus(page, 'Native tiled ZIP exported: ');
    const tiles = sent.filter((c) => c.name === 'native_project_tiles_g151');
    assert.deepEqual(tiles.map((c) => c.args.request.choices.profile), [{
      name: 'Bench roll', manufacturer: 'Other / Custom', model: 'R-1', materialWidth: 304.8, materialHeight: 304.8,
      usableWidth: 250, usableHeight: 292.1, margin: 2, operation: 'roll',
    }]);
    assert.ok(existsSync(target));
    await page.click('#exportClose');
  });
});

test('a machine saved while local storage refuses stays in the list, selected, for the next step', async () => {
  const refuseStorage = (page) => page.addInitScript(() => {
    const kept = Storage.prototype.setItem;
    Storage.prototype.setItem = function setItem(key, value) {
      if (key === 'corvenstead.cutters.ct01') throw new DOMException('Quota exceeded', 'QuotaExceededError');
      return kept.call(this, key, value);
    };
  });
  const editor = await openEditor({ beforeLoad: refuseStorage });
  const { page } = editor;
  try {
    const refused = 'Local storage unavailable; project saves still preserve the selected machine.';
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.selectOption('#cutterPreset', 'brother-sdx900-12');
    await page.click('#cutterSaveNew');
    await cutterStatus(page, refused);
    const selected = () => page.$eval('#cutterSaved', (list) => list.selectedOptions[0].textContent);
    assert.equal(await selected(), 'Brother SDX900 — 12 × 12 mat');
    await page.click('#cutterDefault');
    await cutterStatus(page, refused);
    assert.equal(await selected(), 'Brother SDX900 — 12 × 12 mat (default)');
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
});

test('saved machines the page cannot read: the dialog says so once, lists the others, and a save keeps them', async () => {
  const readable = { id: '0b7c4a52-6a37-4c59-9d0f-2f1b1e0d9a11', profile: MACHINE.profile };
  const foreign = { id: 'c4d1c2e8-5b0e-4f57-8d11-3a8f4f6b2c01', profile: { ...MACHINE.profile, operation: 'vinyl' } };
  const record = { version: 1, profiles: [readable, foreign], defaultId: null };
  const seed = (page) => page.addInitScript((text) => {
    if (window.localStorage.getItem('corvenstead.cutters.ct01') === null) window.localStorage.setItem('corvenstead.cutters.ct01', text);
  }, JSON.stringify(record));
  const editor = await openEditor({ beforeLoad: seed });
  const { page } = editor;
  try {
    const unread = 'Some saved machines could not be read; they are kept unchanged on this computer.';
    await page.evaluate(() => window.QMSCutterCT01.open());
    await cutterStatus(page, unread);
    const listed = () => page.$$eval('#cutterSaved option', (options) => options.slice(1).map((option) => option.textContent));
    assert.deepEqual(await listed(), [MACHINE.profile.name]);
    await page.click('#cutterClose');
    await page.evaluate(() => window.QMSCutterCT01.open());
    assert.equal(await page.textContent('#cutterStatus'), '', 'said once');

    await page.selectOption('#cutterPreset', 'brother-sdx900-12');
    await page.click('#cutterSaveNew');
    await cutterStatus(page, 'Machine saved on this computer.');
    const stored = JSON.parse(await page.evaluate(() => window.localStorage.getItem('corvenstead.cutters.ct01')));
    assert.deepEqual(stored.profiles.map((entry) => entry.profile.name),
      [MACHINE.profile.name, 'Brother SDX900 — 12 × 12 mat', MACHINE.profile.name]);
    assert.deepEqual(stored.profiles[2], foreign);
    await page.click('#cutterClose');
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
});

// The program's shared storage refuses to read the record (its file damaged, say): the dialog says
// the machines could not be read, once, and a save is refused rather than written over them.
test('saved machines the storage cannot read at all: the dialog says so once, and a save is refused', async () => {
  const refuseReads = (page) => page.addInitScript(() => {
    const read = Storage.prototype.getItem;
    Object.defineProperty(Storage.prototype, 'getItem', {
      value(key) {
        if (String(key) === 'corvenstead.cutters.ct01') throw new DOMException('The shared page storage file cannot be read', 'QuotaExceededError');
        return read.apply(this, arguments);
      },
    });
  });
  const editor = await openEditor({ beforeLoad: refuseReads });
  const { page } = editor;
  try {
    await page.evaluate(() => window.QMSCutterCT01.open());
    await cutterStatus(page, 'Some saved machines could not be read; they are kept unchanged on this computer.');
    await page.click('#cutterClose');
    await page.evaluate(() => window.QMSCutterCT01.open());
    assert.equal(await page.textContent('#cutterStatus'), '', 'said once');

    await page.selectOption('#cutterPreset', 'brother-sdx900-12');
    await page.click('#cutterSaveNew');
    await cutterStatus(page, 'Local storage unavailable; project saves still preserve the selected machine.');
    assert.equal(await page.evaluate(() => Object.keys(window.localStorage).includes('corvenstead.cutters.ct01')), false);
    await page.click('#cutterClose');
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
});

// Two windows on one local storage, as the program's windows on one data folder: each lists what
// the other saved when its dialog opens, and a save in either keeps the other's machines.
test('two windows: the dialog lists the machines saved in the other, and a save in either keeps them all', async () => {
  const editor = await openEditor();
  const first = editor.page;
  const second = await editor.context.newPage();
  try {
    await second.goto(host.base + 'START.html');
    await waitForStartup(second);
    const listed = (page) => page.$$eval('#cutterSaved option', (options) => options.slice(1).map((option) => option.textContent));
    const saveMachine = async (page, preset, name) => {
      await page.evaluate(() => window.QMSCutterCT01.open());
      await page.selectOption('#cutterPreset', preset);
      await page.fill('#cutterName', name);
      await page.click('#cutterSaveNew');
      await cutterStatus(page, 'Machine saved on this computer.');
      await page.click('#cutterClose');
    };
    await saveMachine(first, 'cricut-maker-12', 'First window');
    await saveMachine(second, 'brother-sdx900-12', 'Second window');
    assert.deepEqual(await listed(second), ['First window', 'Second window']);
    await first.evaluate(() => window.QMSCutterCT01.open());
    assert.deepEqual(await listed(first), ['First window', 'Second window']);
    const stored = JSON.parse(await first.evaluate(() => window.localStorage.getItem('corvenstead.cutters.ct01')));
    assert.deepEqual(stored.profiles.map((entry) => entry.profile.name), ['First window', 'Second window']);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
});

// Another copy of the page filled the list with 30 machines this one cannot read: the list shows
// none, and the refusal of a save says why instead of only "Maximum 30 profiles.".
test('a list full of machines the page cannot read: a save is refused with the reason, and nothing is written', async () => {
  const profiles = Array.from({ length: 30 }, (_, i) => ({ id: `c4d1c2e8-5b0e-4f57-8d11-3a8f4f6b2c${String(i).padStart(2, '0')}`,
    profile: { ...MACHINE.profile, operation: 'Mat' } }));
  const text = JSON.stringify({ version: 1, profiles, defaultId: null });
  const seed = (page) => page.addInitScript((value) => {
    if (window.localStorage.getItem('corvenstead.cutters.ct01') === null) window.localStorage.setItem('corvenstead.cutters.ct01', value);
  }, text);
  const editor = await openEditor({ beforeLoad: seed });
  const { page } = editor;
  try {
    await page.evaluate(() => window.QMSCutterCT01.open());
    assert.deepEqual(await page.$$eval('#cutterSaved option', (options) => options.slice(1).map((option) => option.textContent)), []);
    await page.selectOption('#cutterPreset', 'brother-sdx900-12');
    await page.click('#cutterSaveNew');
    const refused = 'Maximum 30 profiles. 30 of them are saved machines this version cannot read, kept unchanged on this computer; ' +
      'remove them in the version that saved them.';
    await cutterStatus(page, refused);
    assert.equal(await page.textContent('#cutterStatus'), refused);
    assert.equal(await page.evaluate(() => window.localStorage.getItem('corvenstead.cutters.ct01')), text);
    await page.click('#cutterClose');
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
});

test('a project file that carries its machine brings it back when opened', async () => {
  const stored = { ...MACHINE, profile: { ...MACHINE.profile, manufacturer: 'Acme Cutters' }, units: 'in', seamsX: [150] };
  await withCutter(SMALL, async ({ page }) => {
    const config = await page.evaluate(() => window.QMSCutterCT01.config);
    assert.equal(config ? JSON.stringify(config.seamsX) : null, '[150]');
    assert.equal(config.units, 'in');
    // A maker the list does not offer is shown as it is, and the form keeps it.
    await page.evaluate(() => window.QMSCutterCT01.open());
    assert.equal(await page.inputValue('#cutterManufacturer'), 'Acme Cutters');
    assert.equal(await page.inputValue('#cutterMaterialWidth'), '12');
    await page.click('#cutterUse');
    await cutterStatus(page, 'Project machine snapshot saved in this design. Artwork and hole sizes are unchanged.');
    // The form shows inches to six decimals, but an untouched margin keeps its 2 mm.
    const adopted = await page.evaluate(() => window.QMSCutterCT01.config);
    assert.equal(adopted.profile.manufacturer, 'Acme Cutters');
    assert.equal(adopted.profile.margin, 2);
    await page.click('#cutterClose');
  }, { extra: { exportCutterCT01: stored } });
  assert.ok(existsSync(files));
});

test('a project file whose machine this page cannot read has no machine, and its save keeps the file\'s own', async () => {
  const unreadable = { ...MACHINE, version: 2, units: 'cm', profile: { ...MACHINE.profile, name: 'Machine of the second file' } };
  await withCutter(SMALL, async ({ page, sent }) => {
    assert.equal((await page.evaluate(() => window.QMSCutterCT01.config)).profile.name, MACHINE.profile.name);
    await openProject(page, SMALL, { exportCutterCT01: unreadable });
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.config), null);
    // The refusal follows the open's own words instead of being covered by them (the open's words
    // can be shown a moment before it).
    await page.locator('#kv-status').filter({ hasText: `${TEXT.opened} Unsupported saved cutter configuration.` }).waitFor();
    assert.deepEqual(await page.$eval('#kv-status', (line) => ({ text: line.textContent, tone: line.dataset.tone })),
      { text: `${TEXT.opened} Unsupported saved cutter configuration.`, tone: 'warning' });
    const saved = scratch('second.qmsproject');
    await queueDialogs({ path: saved });
    await page.click('#save');
    await waitForStatus(page, `Native project saved: ${saved}`);
    const saves = sent.filter((c) => c.name === 'native_project_save_g139').map((c) => c.args);
    assert.deepEqual(saves.map((args) => args.exportCutterCT01), [undefined]);
    assert.deepEqual(JSON.parse(readFileSync(saved, 'utf8')).exportCutterCT01, unreadable);
  }, { extra: { exportCutterCT01: MACHINE } });
});

// The page started again takes the session back; the machine the file brought lives only in the
// page, so it must come back from the document too, or the next Save would write the page's default.
test('a page started again over a project file brings back the file\'s machine, or the one chosen since', async () => {
  const stored = { ...MACHINE, profile: { ...MACHINE.profile, manufacturer: 'Acme Cutters' }, seamsX: [150] };
  await withCutter(SMALL, async ({ page }) => {
    assert.deepEqual(await page.evaluate(() => window.QMSCutterCT01.config), stored);
    // The cutting script comes late, as it can on a busy machine: the host's answer about the
    // session may come before it has run, and the machine must still follow the project.
    await page.route('**/assets/cutter-ct01.js', async (route) => {
      await new Promise((resolve) => setTimeout(resolve, 1500));
      await route.continue();
    });
    const recovered = async () => {
      await page.reload();
      await page.locator('#kv-status').filter({ hasText: 'The open project was recovered after the page restarted.' }).waitFor();
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.origin), 'file');
    };
    await recovered();
    assert.deepEqual(await page.evaluate(() => window.QMSCutterCT01.config), stored);
    // A machine chosen since, unsaved, is the project's too: its document holds it.
    const chosen = { ...stored, units: 'in', seamsX: null };
    await useMachine(page, chosen);
    await page.unroute('**/assets/cutter-ct01.js');
    await recovered();
    assert.deepEqual(await page.evaluate(() => ({ machine: window.QMSCutterCT01.config, dirty: window.dirty })),
      { machine: chosen, dirty: true });
  }, { extra: { exportCutterCT01: stored } });
});

// A new project is made with the page's machine (the saved default) and its document holds it: the
// first machine chosen for it is taken back to that one, which the dialog shows and a save writes,
// and a page started again over the unsaved project keeps it after the default changed meanwhile.
test('a new project holds the default machine from its creation: Undo, a restart and a save keep it', async () => {
  const entry = (id, name) => ({ id, profile: { ...MACHINE.profile, name } });
  const first = entry('0b7c4a52-6a37-4c59-9d0f-2f1b1e0d9a11', 'Default mat');
  const later = entry('5d1f0c3e-2a4b-4c6d-8e9f-0a1b2c3d4e5f', 'Later default');
  const seed = (page) => page.addInitScript((text) => {
    if (window.localStorage.getItem('corvenstead.cutters.ct01') === null) window.localStorage.setItem('corvenstead.cutters.ct01', text);
  }, JSON.stringify({ version: 1, profiles: [first, later], defaultId: first.id }));
  const editor = await openEditor({ beforeLoad: seed });
  const { page } = editor;
  const madeWith = { ...MACHINE, profile: first.profile };
  const shown = () => page.evaluate(() => ({
    machine: window.QMSCutterCT01.config,
    held: window.QMSProjectAuthorityG139.document.exportCutterCT01 ?? null,
  }));
  try {
    await page.click('#new');
    await waitForStatus(page, 'Native empty project created. Artwork/generation integration remains guarded.');
    assert.deepEqual(await shown(), { machine: madeWith, held: madeWith }, 'created');
    await useMachine(page, MACHINE);
    await page.click('#undo');
    await waitForStatus(page, 'Undid: choose cutting machine');
    assert.deepEqual(await shown(), { machine: madeWith, held: madeWith }, 'undone');
    await page.evaluate(() => window.QMSCutterCT01.open());
    assert.equal(await page.inputValue('#cutterName'), first.profile.name);
    await page.click('#cutterClose');

    await page.evaluate((id) => {
      const record = JSON.parse(window.localStorage.getItem('corvenstead.cutters.ct01'));
      window.localStorage.setItem('corvenstead.cutters.ct01', JSON.stringify({ ...record, defaultId: id }));
    }, later.id);
    await page.reload();
    await page.locator('#kv-status').filter({ hasText: 'The open project was recovered after the page restarted.' }).waitFor();
    assert.deepEqual(await shown(), { machine: madeWith, held: madeWith }, 'restarted');

    const saved = scratch('new-with-default.qmsproject');
    await queueDialogs({ path: saved });
    await page.click('#save');
    await waitForStatus(page, `Native project saved: ${saved}`);
    assert.deepEqual(JSON.parse(readFileSync(saved, 'utf8')).exportCutterCT01, madeWith);
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

test('the project machine is written into the saved project and comes back when the file is reopened', async () => {
  const chosen = { ...MACHINE, units: 'in', smart: false, seamsX: [120.5], seamsY: null };
  let saved = null;
  await withCutter(SMALL, async ({ page, sent }) => {
    await useMachine(page, chosen);
    saved = scratch('with-machine.qmsproject');
    await queueDialogs({ path: saved });
    await page.click('#save');
    await page.locator('#kv-status').filter({ hasText: `Native project saved: ${saved}` }).waitFor();
    const saves = sent.filter((c) => c.name === 'native_project_save_g139').map((c) => c.args);
    assert.deepEqual(saves.map((args) => args.exportCutterCT01), [chosen]);
    const file = JSON.parse(readFileSync(saved, 'utf8'));
    assert.deepEqual(file.exportCutterCT01, chosen);
    // The file is the session's document, which holds the machine chosen for the project.
    assert.deepEqual(file, await page.evaluate(() => window.QMSProjectAuthorityG139.document));
  });

  // A fresh page has no machine; opening the file brings the saved one back, and a file without
  // one leaves the page with none.
  const editor = await openEditor();
  const { page } = editor;
  try {
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.config), null);
    await queueDialogs({ path: saved });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: TEXT.opened }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.QMSCutterCT01.config), chosen);
    await openProject(page, SMALL);
    assert.equal(await page.evaluate(() => window.QMSCutterCT01.config), null);
    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
  } finally {
    await editor.context.close();
  }
});

// The save sends the machine the project had when it went to the host; one chosen while the save
// waits for its file dialog is not in the file, so the project stays unsaved, and a Save pressed
// after it writes a file of its own with the new machine.
test('a machine chosen while a save runs keeps the project unsaved, and the next Save writes it', async () => {
  const chosen = { ...MACHINE, units: 'in' };
  await withCutter(SMALL, async ({ page, sent }) => {
    const first = scratch('before-machine.qmsproject');
    const second = scratch('after-machine.qmsproject');
    const firstHeld = await holdCommand(page, 'native_project_save_g139');
    await queueDialogs({ path: first }, { path: second });
    const saving = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    await firstHeld.arrived;
    // The choice is a step of the project, which waits behind the running save.
    const choosing = useMachine(page, chosen);
    const again = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    firstHeld.release();
    assert.equal(await saving, first);
    assert.equal(await choosing, true);
    assert.equal(await again, second);
    await firstHeld.stop();
    assert.equal(JSON.parse(readFileSync(first, 'utf8')).exportCutterCT01, undefined);
    assert.deepEqual(JSON.parse(readFileSync(second, 'utf8')).exportCutterCT01, chosen);
    assert.deepEqual(sent.filter((c) => c.name === 'native_project_save_g139').map((c) => c.args.exportCutterCT01),
      [undefined, chosen]);
    assert.equal(await page.evaluate(() => window.dirty), false);

    // A machine chosen while the only save runs leaves the project unsaved once it has answered.
    const lastHeld = await holdCommand(page, 'native_project_save_g139');
    await queueDialogs({ path: first });
    const third = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    await lastHeld.arrived;
    const choosingAgain = useMachine(page, MACHINE);
    lastHeld.release();
    assert.equal(await third, first);
    assert.equal(await choosingAgain, true);
    await lastHeld.stop();
    assert.equal(await page.evaluate(() => window.dirty), true);
    assert.equal(await page.textContent('#projectState'), 'Unsaved changes');
  });
});

// "Use these measurements for project" is a step of the project's history, as a rename is: Undo takes
// back the machine (to the one the file brought, or to none) before the step ahead of it, leading
// back to the saved state; Redo brings it again; the saved file holds it and brings it back.
test('the machine chosen for a project is an undo step, and a save and reopen keep it', async () => {
  const brother = { ...MACHINE, profile: {
    name: 'Brother SDX900 — 12 × 12 mat', manufacturer: 'Brother', model: 'ScanNCut DX SDX900',
    materialWidth: 305, materialHeight: 305, usableWidth: 296, usableHeight: 298, margin: 2, operation: 'mat' } };
  for (const [label, brought] of [['a file with a machine', MACHINE], ['a file without one', null]]) {
    await withCutter(SMALL, async ({ page }) => {
      const state = () => page.evaluate(() => ({
        machine: window.QMSCutterCT01.config,
        name: window.QMSProjectAuthorityG139.document.name,
        dirty: window.dirty,
        state: document.getElementById('projectState').textContent,
      }));
      const opened = await state();
      assert.deepEqual({ machine: opened.machine, dirty: opened.dirty }, { machine: brought, dirty: false }, label);
      await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed'));
      await page.evaluate(() => window.QMSCutterCT01.open());
      await page.selectOption('#cutterPreset', 'brother-sdx900-12');
      await page.click('#cutterUse');
      await cutterStatus(page, 'Project machine snapshot saved in this design. Artwork and hole sizes are unchanged.');
      await page.click('#cutterClose');
      const unsaved = { dirty: true, state: 'Unsaved changes' };
      const steps = [
        ['#undo', 'Undid: choose cutting machine', { machine: brought, name: 'Renamed', ...unsaved }],
        ['#undo', 'Undid: rename', { machine: brought, name: 'Cutter fixture', dirty: false, state: opened.state }],
        ['#redo', 'Redid: rename', { machine: brought, name: 'Renamed', ...unsaved }],
        ['#redo', 'Redid: choose cutting machine', { machine: brother, name: 'Renamed', ...unsaved }],
      ];
      assert.deepEqual(await state(), { machine: brother, name: 'Renamed', ...unsaved }, label);
      for (const [button, said, expected] of steps) {
        await page.click(button);
        await waitForStatus(page, said);
        assert.deepEqual(await state(), expected, `${label}: ${said}`);
      }
      const saved = scratch('chosen-machine.qmsproject');
      await queueDialogs({ path: saved });
      await page.click('#save');
      await waitForStatus(page, `Native project saved: ${saved}`);
      assert.deepEqual(JSON.parse(readFileSync(saved, 'utf8')).exportCutterCT01, brother, label);
      // Another project has its own machine; the saved one brings the chosen machine back.
      await openProject(page, SMALL);
      assert.equal(await page.evaluate(() => window.QMSCutterCT01.config), null, label);
      await openFile(page, saved);
      assert.deepEqual(await page.evaluate(() => window.QMSCutterCT01.config), brother, label);
    }, { extra: brought === null ? {} : { exportCutterCT01: brought } });
  }
});

// The session layer answers a step whose project went away before the host's answer came with
// null: "Use these measurements for project" then says that no project holds the machine, instead
// of reporting it saved in the design.
test('a machine whose project closed while the host answered its step is not reported saved', async () => {
  await withCutter(SMALL, async ({ page }) => {
    await page.evaluate(() => {
      const real = window.QMSProjectAuthorityG139;
      window.QMSProjectAuthorityG139 = new Proxy(real, {
        get(target, key) {
          if (key === 'edit') return async () => { await target.close(); return null; };
          const value = Reflect.get(target, key);
          return typeof value === 'function' ? value.bind(target) : value;
        },
      });
    });
    await page.evaluate(() => window.QMSCutterCT01.open());
    await page.selectOption('#cutterPreset', 'brother-sdx900-12');
    await page.click('#cutterUse');
    // The step's working line stands until its answer; under load the wait can see it first.
    await page.waitForFunction(() => !['', 'Choosing the cutting machine…']
      .includes(document.getElementById('cutterStatus').textContent));
    assert.deepEqual(await page.evaluate(() => ({
      said: document.getElementById('cutterStatus').textContent,
      tone: document.getElementById('cutterStatus').dataset.tone,
      machine: window.QMSCutterCT01.config,
    })), { said: 'The project closed before its machine was recorded; nothing was changed.', tone: 'error', machine: null });
    await page.click('#cutterClose');
  });
});

// "Switch to mixed stones" wraps the plain project whole into the mixed document, its machine with
// it: the project keeps its machine through the switch, its Undo and Redo, a machine chosen for the
// mixed project and taken back, and a save and reopen; the dialog shows it.
test('the project machine stays through the switch to mixed stones, its undo and redo, and a save and reopen', async () => {
  const brother = { ...MACHINE, units: 'in', profile: {
    name: 'Brother SDX900 — 12 × 12 mat', manufacturer: 'Brother', model: 'ScanNCut DX SDX900',
    materialWidth: 305, materialHeight: 305, usableWidth: 296, usableHeight: 298, margin: 2, operation: 'mat' } };
  const later = { ...MACHINE, profile: { ...MACHINE.profile, name: 'Chosen after the switch' } };
  const rows = [
    ['a machine chosen for the project', { brought: null, chosen: brother }],
    ['the machine the file brought', { brought: MACHINE, chosen: null }],
  ];
  for (const [label, { brought, chosen }] of rows) {
    const kept = chosen ?? brought;
    await withCutter(SMALL, async ({ page, sent }) => {
      const machine = () => page.evaluate(() => window.QMSCutterCT01.config);
      const step = async (button, said) => {
        await page.click(button);
        await waitForStatus(page, said);
        assert.deepEqual(await machine(), kept, `${label}: ${said}`);
      };
      if (chosen !== null) await useMachine(page, chosen);
      await page.click('#enablePreview');
      await waitForStatus(page, 'Native activation preview: centers and counts unchanged. Apply commits one undoable change.');
      await step('#mixedApply', 'Native mixed activation applied. Undo restores the previous project.');
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.document.format), 'Corvenstead70ADevelopment');
      await page.evaluate(() => window.QMSCutterCT01.open());
      assert.equal(await page.inputValue('#cutterName'), kept.profile.name, label);
      assert.equal(await page.$eval('#cutterUnits', (units) => units.value), kept.units, label);
      await page.click('#cutterClose');
      await step('#undo', 'Undid: switch to mixed stones');
      await step('#redo', 'Redid: switch to mixed stones');
      // One chosen for the mixed project, taken back: the machine it had since before the switch.
      await useMachine(page, later);
      assert.deepEqual(await machine(), later, label);
      await step('#undo', 'Undid: choose cutting machine');

      const saved = scratch('switched.qms70a');
      await queueDialogs({ path: saved });
      await page.click('#save');
      await waitForStatus(page, `Native project saved: ${saved}`);
      assert.deepEqual(sent.filter((c) => c.name === 'native_project_save_g139').map((c) => c.args.exportCutterCT01),
        [kept], label);
      const file = JSON.parse(readFileSync(saved, 'utf8'));
      assert.deepEqual({ format: file.format, machine: file.exportCutterCT01 },
        { format: 'Corvenstead70ADevelopment', machine: kept }, label);
      await openProject(page, SMALL);
      assert.equal(await machine(), null, label);
      await openFile(page, saved);
      assert.deepEqual(await machine(), kept, `${label}: reopened`);
      await page.evaluate(() => window.QMSCutterCT01.open());
      assert.equal(await page.inputValue('#cutterName'), kept.profile.name, `${label}: reopened`);
      await page.click('#cutterClose');
    }, { extra: brought === null ? {} : { exportCutterCT01: brought } });
  }
});
