// The editor as a person uses it, against the browser test host: a clean start screen, the status
// line, the keyboard shortcuts, the selection, the tools on offer and the reasons of disabled
// controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createProject, files, holdCommand, host, importImage, launchBrowser, queueDialogs, sessionMirror,
  statusLine, typeInto, usePageHost, waitForRevision, waitForStatus,
  withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';
import { TEXT, squarePng, projectWithStones } from './editor-usability-page.mjs';

const artifacts = process.env.CORV_PAGE_ARTIFACTS || path.join(process.cwd(), 'test-results');

usePageHost({ scratch: 'usability' });

// 200 × 200 of opaque black.
const blackPng = () => png(200, 200, () => [0, 0, 0, 255]);

const stageSize = (page) => page.evaluate(() => {
  const canvas = document.getElementById('kv-stage-canvas');
  return { width: canvas.clientWidth, height: canvas.clientHeight, zoom: window.KVEditorStage.zoom };
});

// ---- Start screen -------------------------------------------------------------------------------------

test('START.html loads with no console error and no failed request, offers New and Open, and shows the icon', async () => {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await context.addInitScript({ content: await (await fetch(host.base + '__host/init.js')).text() });
    const page = await context.newPage();
    const consoleErrors = [];
    const failed = [];
    const requests = [];
    page.on('console', (message) => { if (message.type() === 'error') consoleErrors.push(message.text()); });
    page.on('pageerror', (error) => consoleErrors.push(String(error)));
    page.on('requestfailed', (request) => failed.push(request.url()));
    page.on('response', (response) => { if (response.status() >= 400) failed.push(`${response.status()} ${response.url()}`); });
    page.on('request', (request) => requests.push(new URL(request.url()).pathname));
    // The start-up update check is the one command at start; this build has no update channel,
    // so its answer is forged as a channel's that offers nothing.
    await page.route('**/ipc/update_check41', (route) => route.fulfill({ contentType: 'application/json',
      body: JSON.stringify({ configured: true, currentVersion: '1.0.17', available: false, latestVersion: null, notes: null, publishedAt: null }) }));
    await page.goto(host.base + 'START.html');
    await page.waitForFunction(() => window.KVEditorGuide !== undefined);
    await page.waitForFunction(() => window.QMSProfessionalHost41 && !window.QMSProfessionalHost41.startupPending);
    await page.waitForTimeout(500);
    assert.deepEqual({ consoleErrors, failed }, { consoleErrors: [], failed: [] });
    const commands = requests.filter((name) => name.startsWith('/ipc/'));
    const updateStart = new Set(['/ipc/update_settings41', '/ipc/update_version41', '/ipc/update_check41', '/ipc/update_history41']);
    assert.ok(commands.every((name) => updateStart.has(name)), `no command at start but the update check's: ${commands}`);
    assert.ok(requests.includes('/assets/icons/corvenstead.svg'), 'the page asks for its icon');
    assert.equal(await page.isVisible('#kv-start-new'), true);
    assert.equal(await page.isVisible('#kv-start-open'), true);
    assert.equal(await page.isVisible('#kv-start-status'), false, 'no developer message on a working start');
    for (const size of [16, 32, 48, 64, 128, 256]) {
      const icon = await fetch(host.base + `assets/icons/corvenstead-${size}.png`);
      assert.equal(icon.status, 200);
      const bytes = Buffer.from(await icon.arrayBuffer());
      assert.deepEqual([bytes.readUInt32BE(16), bytes.readUInt32BE(20)], [size, size]);
    }
    // The start screen's New is the project's New.
    await page.click('#kv-start-new');
    await page.locator('#kv-status').filter({ hasText: TEXT.created }).waitFor();
    assert.equal(await page.isVisible('#kv-start'), false);
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await context.close();
  } finally {
    await browser.close();
  }
});

// ---- Status line ------------------------------------------------------------------------------------------

test('the status line: an error goes with the next action, undo names what it undid, a long sentence keeps the stage still', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const cases = [];
    // error → successful edit → the error is gone.
    await page.fill('#artwork-gap', '0.05');
    await page.press('#artwork-gap', 'Tab');
    cases.push(['refused edit', await waitForStatus(page, TEXT.gapRange)]);
    await page.fill('#artwork-gap', '0.55');
    await page.press('#artwork-gap', 'Tab');
    await waitForRevision(page, 1);
    cases.push(['next edit', await statusLine(page)]);
    assert.equal(await page.textContent('#projectState'), 'Unsaved changes');

    // Undo of an import names the undo, not the file.
    await importImage(page, writeImage(files, 'undo-me.png', squarePng()), 2);
    cases.push(['import', await statusLine(page)]);
    await page.click('#undo');
    await waitForRevision(page, 3);
    cases.push(['undo', await statusLine(page)]);
    await page.click('#redo');
    await waitForRevision(page, 4);
    cases.push(['redo', await statusLine(page)]);
    // Undo of a setting names the setting as the panel does. The artwork goes first (undo), then
    // the gap (undo again): the import was the newest step, the gap the one before.
    await page.click('#undo');
    await waitForRevision(page, 5);
    await page.click('#undo');
    await waitForRevision(page, 6);
    cases.push(['undo setting', await statusLine(page)]);
    await page.click('#redo');
    await waitForRevision(page, 7);
    await page.click('#redo');
    await waitForRevision(page, 8);

    assert.deepEqual(cases.map(([name, line]) => [name, line.text, line.tone]), [
      ['refused edit', TEXT.gapRange, 'error'],
      ['next edit', '', 'info'],
      ['import', 'Artwork imported: undo-me.png', 'success'],
      ['undo', 'Undid: import artwork', 'info'],
      ['redo', 'Redid: import artwork', 'info'],
      ['undo setting', 'Undid: change gap between stones', 'info'],
    ]);

    // A 300-character host sentence: one line, cut on screen, whole in its title; the stage keeps its size.
    const before = await stageSize(page);
    const lineBefore = await page.evaluate(() => document.getElementById('kv-status').getBoundingClientRect().height);
    const sentence = 'The host refused this change because '.padEnd(300, 'x');
    await page.route('**/ipc/native_project_edit_g139', (route) => route.fulfill({ status: 400, contentType: 'application/json',
      body: JSON.stringify(sentence) }));
    await page.click('#artworkFit');
    await page.locator('#kv-status[data-tone="error"]').waitFor();
    const line = await page.evaluate(() => {
      const element = document.getElementById('kv-status');
      return { text: element.textContent, title: element.title, height: element.getBoundingClientRect().height,
        cut: element.scrollWidth > element.clientWidth };
    });
    assert.equal(line.text, sentence);
    assert.equal(line.title, sentence);
    assert.equal(line.height, lineBefore);
    assert.equal(line.cut, true);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    assert.deepEqual(await stageSize(page), before);
    await page.unroute('**/ipc/native_project_edit_g139');
  });
});

// Settings changed together (a design's recommendation, the lettering's style and stone size) go in
// as one step: Undo and Redo name one or two of them as the panel does, and count more.
test('undo and redo name the settings a change of several made', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const cases = [
      [{ size: 'SS6' }, 'change stone size'],
      [{ mode: 'outline', size: 'SS6' }, 'change layout style and stone size'],
      [{ mode: 'outline', gap: 1 }, 'change layout style and gap between stones'],
      [{ mode: 'outline', size: 'SS6', density: 80 }, 'change 3 settings'],
    ];
    let revision = 0;
    const said = [];
    for (const [values] of cases) {
      await page.evaluate((given) => window.KVSourceFrame.applySettings(given), values);
      await waitForRevision(page, revision += 1);
      const lines = [];
      for (const button of ['#undo', '#redo', '#undo']) {
        await page.click(button);
        await waitForRevision(page, revision += 1);
        lines.push((await statusLine(page)).text);
      }
      said.push(lines);
    }
    assert.deepEqual(said, cases.map(([, name]) => [`Undid: ${name}`, `Redid: ${name}`, `Undid: ${name}`]));
  });
});

// ---- Shortcuts ----------------------------------------------------------------------------------------------

test('each shortcut does what its button does, once; typing in the project name, only Save, Open and New act', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const count = (name, check = () => true) => sent.filter((call) => call.name === name && check(call.args)).length;
    const press = async (keys, settle) => {
      await page.keyboard.press(keys);
      if (settle) await settle();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && !window.busy70a);
    };

    await page.locator('body').click({ position: { x: 5, y: 300 } });
    await press('Control+n', () => waitForStatus(page, TEXT.created));
    assert.equal(count('native_project_create_g142'), 1);

    await importImage(page, writeImage(files, 'keys.png', squarePng()), 1);
    await page.click('#generationPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null, null, { timeout: 120000 });
    await page.click('#generationApply');
    await waitForRevision(page, 2);
    await page.focus('#kv-stage-canvas');

    const edits = (action) => count('native_project_edit_g139', (args) => args.edit.action === action);
    await press('Control+z', () => waitForRevision(page, 3));
    assert.equal(edits('undo'), 1);
    await press('Control+Shift+Z', () => waitForRevision(page, 4));
    assert.equal(edits('redo'), 1);
    await press('Control+z', () => waitForRevision(page, 5));
    await press('Control+y', () => waitForRevision(page, 6));
    assert.deepEqual([edits('undo'), edits('redo')], [2, 2]);

    const stones = (await sessionMirror(page)).project.stones.length;
    assert.ok(stones > 3);
    await press('Control+a');
    assert.equal(await page.evaluate(() => window.KVEditorStage.selection.length), stones);
    assert.equal((await statusLine(page)).text, `${stones.toLocaleString('en-US')} stones selected`);

    const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
    await press('+');
    const bigger = await page.evaluate(() => window.KVEditorStage.zoom);
    assert.ok(Math.abs(bigger / zoom - 1.25) < 1e-9, `${bigger} / ${zoom}`);
    await press('-');
    assert.ok(Math.abs((await page.evaluate(() => window.KVEditorStage.zoom)) - zoom) < 1e-9);
    await press('+');
    await press('0');
    assert.ok(Math.abs((await page.evaluate(() => window.KVEditorStage.zoom)) - zoom) < 1e-9, 'fit');

    await queueDialogs({ cancel: true });
    await press('Control+s', () => waitForStatus(page, 'Save cancelled. Native project retained.'));
    assert.equal(count('native_project_save_g139'), 1);

    await press('Delete', () => waitForRevision(page, 7));
    assert.equal(edits('delete'), 1);
    assert.equal((await statusLine(page)).text, `Deleted ${stones.toLocaleString('en-US')} stones.`);

    await queueDialogs({ cancel: true });
    await press('Control+o', () => page.locator('#kv-confirm[open]').waitFor());
    await page.click('#kv-confirm-ok');
    await waitForStatus(page, 'Open cancelled — working design unchanged.');
    assert.equal(count('pick_file', (args) => args.kind === 'project'), 1);

    // On a drop-down the Ctrl shortcuts still act on the project (locked while the design has
    // stones, the drop-down can take focus all the same); its plain keys stay its own.
    await page.focus('#kv-stage-layer');
    await press('Control+z', () => waitForRevision(page, 8));
    await press('Control+y', () => waitForRevision(page, 9));
    assert.deepEqual([edits('undo'), edits('redo')], [3, 3]);
    const zoomed = await page.evaluate(() => window.KVEditorStage.zoom);
    await page.keyboard.press('+');
    assert.equal(await page.evaluate(() => window.KVEditorStage.zoom), zoomed);

    // In the project name field the editing keys are the field's own.
    const before = sent.length;
    const view = await page.evaluate(() => window.KVEditorStage.zoom);
    await page.focus('#projectName');
    for (const keys of ['Control+z', 'Control+Shift+Z', 'Control+y', 'Control+a', '+', '-', '0', 'Delete']) {
      await page.keyboard.press(keys);
    }
    await page.waitForTimeout(300);
    assert.deepEqual(sent.slice(before).map((call) => call.name), []);
    assert.equal(await page.evaluate(() => window.KVEditorStage.zoom), view);
    assert.equal(await page.evaluate(() => document.querySelector('dialog[open]')), null);

    // Save, Open and New are no keys of the field's: they act from it, a name typed there and
    // saved at once is in the file, and the field keeps the focus and the caret.
    const named = path.join(files, 'named-in-field.qmsproject');
    await page.fill('#projectName', 'Typed then saved');
    await page.evaluate(() => document.getElementById('projectName').setSelectionRange(5, 5));
    await queueDialogs({ path: named });
    await press('Control+s', () => waitForStatus(page, `Native project saved: ${named}`));
    assert.equal(JSON.parse(readFileSync(named, 'utf8')).name, 'Typed then saved');
    assert.deepEqual(sent.slice(before).map((call) => call.name === 'native_project_edit_g139' ? call.args.edit.action : call.name),
      ['rename', 'native_project_save_g139']);
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id, document.activeElement.selectionStart]),
      ['projectName', 5]);
    await queueDialogs({ cancel: true });
    await press('Control+o', () => waitForStatus(page, 'Open cancelled — working design unchanged.'));
    assert.equal(count('pick_file', (args) => args.kind === 'project'), 2);
    await page.focus('#projectName');
    await press('Control+n', () => waitForStatus(page, TEXT.created));
    assert.equal(count('native_project_create_g142'), 2);

    // A name the host refuses stops the key there: the refusal stays on the line, and nothing is
    // saved, opened or created in its stead.
    for (const keys of ['Control+s', 'Control+o', 'Control+n']) {
      const asked = sent.length;
      await page.fill('#projectName', 'x'.repeat(161));
      await press(keys, () => waitForStatus(page, 'Unsupported native project name'));
      await page.waitForTimeout(300);
      assert.deepEqual(sent.slice(asked).map((call) => call.name === 'native_project_edit_g139' ? call.args.edit.action : call.name),
        ['rename'], keys);
      assert.equal((await statusLine(page)).text, 'Unsupported native project name', keys);
      await page.focus('#projectName');
    }

    // A second press while that name is still with the host waits for its answer too, pressed in
    // the field (which then commits nothing new) or elsewhere on the page; a key that does not
    // take the name (a zoom) acts at once.
    for (const { first, again, from, zooms = false } of [
      { first: 'Control+s', again: 'Control+s', from: '#projectName' },
      { first: 'Control+s', again: 'Control+s', from: '#kv-stage-canvas' },
      { first: 'Control+n', again: 'Control+s', from: '#projectName' },
      { first: 'Control+s', again: '+', from: '#kv-stage-canvas', zooms: true },
    ]) {
      const label = `${first} then ${again} in ${from}`;
      const asked = sent.length;
      const rename = await holdCommand(page, 'native_project_edit_g139', { only: (args) => args.edit.action === 'rename' });
      try {
        await page.fill('#projectName', 'x'.repeat(161));
        await page.keyboard.press(first);
        await rename.arrived;
        await page.focus(from);
        const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
        await page.keyboard.press(again);
        await page.waitForTimeout(300);
        assert.equal(await page.evaluate(() => window.KVEditorStage.zoom) !== zoom, zooms, label);
      } finally {
        rename.release();
      }
      await waitForStatus(page, 'Unsupported native project name');
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && !window.busy70a);
      await page.waitForTimeout(300);
      await rename.stop();
      assert.deepEqual(sent.slice(asked).map((call) => call.name === 'native_project_edit_g139' ? call.args.edit.action : call.name),
        ['rename'], label);
      assert.equal((await statusLine(page)).text, 'Unsupported native project name', label);
      await page.focus('#projectName');
    }

    // The menus name the shortcuts beside their entries.
    const accelerators = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.kv-menu-items [data-kv-action]')]
      .filter((item) => item.querySelector('.kv-accel')).map((item) => [item.dataset.kvAction, item.querySelector('.kv-accel').textContent])));
    assert.deepEqual(accelerators, { new: 'Ctrl+N', open: 'Ctrl+O', save: 'Ctrl+S', undo: 'Ctrl+Z', redo: 'Ctrl+Shift+Z',
      delete: 'Delete', selectAll: 'Ctrl+A', zoomIn: '+', zoomOut: '\u2212', fit: '0' });
  });
});

// While an artwork import the host is committing holds the project's revision, a name typed and
// saved at once is refused as every edit is then; the refusal stops the key as the host's own does.
test('Ctrl+S in the name field while an artwork import commits stops at the name\'s refusal', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const held = await holdCommand(page, 'native_project_import_image_g147');
    await queueDialogs({ path: writeImage(files, 'held-import.png', squarePng()) });
    const importing = page.evaluate(() => window.KVSourceFrame.importArtwork().then(() => 'imported', (f) => f.message));
    importing.catch(() => undefined);
    try {
      await held.arrived;
      await page.fill('#projectName', 'Named during the import');
      await page.keyboard.press('Control+s');
      await waitForStatus(page, 'Finish the current operation first.');
      await page.waitForTimeout(300);
    } finally {
      held.release();
    }
    assert.equal(await importing, 'imported');
    await held.stop();
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && !window.busy70a);
    await page.waitForTimeout(300);
    assert.deepEqual(sent.filter((call) => call.name === 'native_project_save_g139'), []);
    assert.notEqual((await sessionMirror(page)).project.name, 'Named during the import');
  });
});

// ---- Selection, tools and reasons -------------------------------------------------------------------------------

// Counts are grouped by thousands as the host's own sentences group their limits: a note reading
// "50000 stones · … more than 50,000 stones" reads as two ways of writing numbers.
test('stone counts are grouped by thousands on the status line, the summary and the notes', async () => {
  await withProjectPage(async ({ page }) => {
    const written = await page.evaluate(() => [0, 1, 999, 1000, 1234, 50000, 1234567]
      .map((count) => window.KVEditorShell.stonesText(count)));
    assert.deepEqual(written, ['0 stones', '1 stone', '999 stones', '1,000 stones', '1,234 stones', '50,000 stones',
      '1,234,567 stones']);

    const count = 1234;
    const columns = 40;
    const file = path.join(files, 'grouped.qmsproject');
    writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Grouped',
      layers: [{ color: '#aa3300', hidden: false }], palette: [], source: null, version: 1,
      options: { width: 130, height: 110, size: 'SS5', gap: 0.3, mode: 'fill', density: 100, diameter: 1.8,
        holeExtra: 0.2, spaceX: 0, spaceY: 0 },
      stones: Array.from({ length: count }, (_, i) => ({ x: 4 + (i % columns) * 3, y: 4 + Math.floor(i / columns) * 3, color: 0 })) }));
    await queueDialogs({ path: file });
    await page.click('#kv-start-open');
    await waitForStatus(page, 'Native-owned project opened.');
    await page.locator('#kv-stage-canvas').focus();
    await page.keyboard.press('Control+a');
    await page.waitForFunction((n) => window.QMSProjectAuthorityG139.selection.length === n, count);
    assert.equal((await statusLine(page)).text, '1,234 stones selected');
    assert.match(await page.textContent('#kv-project-summary'), /^1,234 stones · 1,234 selected · /);
  });
});

test('three selected stones are counted and ringed; on black artwork the ring still shows', async () => {
  await withProjectPage(async ({ page }) => {
    await projectWithStones(page, blackPng());
    const points = await page.evaluate(() => {
      const project = window.QMSProjectAuthorityG139.project;
      // Three stones apart from each other: the first, one in the middle and the last.
      const { stones } = project;
      return [stones[0], stones[Math.floor(stones.length / 2)], stones.at(-1)]
        .map((stone) => window.KVEditorStage.toScreen(stone.x, stone.y));
    });
    const box = await page.locator('#kv-stage-canvas').boundingBox();
    await page.mouse.click(box.x + points[0].x, box.y + points[0].y);
    await page.keyboard.down('Shift');
    await page.mouse.click(box.x + points[1].x, box.y + points[1].y);
    await page.mouse.click(box.x + points[2].x, box.y + points[2].y);
    await page.keyboard.up('Shift');
    assert.equal(await page.evaluate(() => window.KVEditorStage.selection.length), 3);
    assert.match(await page.textContent('#kv-project-summary'), / · 3 selected · /);
    assert.equal((await statusLine(page)).text, '3 stones selected');

    // Around the first stone: light and dark ring pixels both, over black artwork.
    const ring = await page.evaluate(({ x, y }) => {
      const view = window.KVEditorStage;
      view.drawNow();
      const ratio = window.devicePixelRatio || 1;
      const options = window.QMSProjectAuthorityG139.project.options;
      const rim = (options.diameter + options.holeExtra) / 2 * view.zoom;
      const context = view.canvas.getContext('2d');
      const sample = (radius) => {
        const [r, g, b] = context.getImageData(Math.round((x + radius) * ratio), Math.round(y * ratio), 1, 1).data;
        return r + g + b;
      };
      return { light: sample(rim), dark: sample(rim + 2) };
    }, points[0]);
    assert.ok(ring.light > 600, `light ring ${ring.light}`);
    assert.ok(ring.dark < 150, `dark ring ${ring.dark}`);
    mkdirSync(artifacts, { recursive: true });
    const clip = { x: box.x + points[1].x - 60, y: box.y + points[1].y - 60, width: 120, height: 120 };
    await page.screenshot({ path: path.join(artifacts, 'selected-stone-on-black.png'), clip });
  });
});

test('the stage keeps its room: the editing sections sit in the side panel, the fitted frame below the tool bar', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    // The first fit of a new project comes to rest where Fit puts it, clear of the tool bar (the
    // layer picker's colour names arrive after that fit).
    function measure() {
      const stage = window.KVEditorStage;
      const canvas = document.getElementById('kv-stage-canvas').getBoundingClientRect();
      return { top: Math.round(canvas.top + stage.toScreen(0, 0).y), zoom: stage.zoom,
        toolsBottom: Math.round(document.querySelector('.kv-stage-tools').getBoundingClientRect().bottom) };
    }
    const frame = () => page.evaluate(measure);
    await page.waitForFunction(`(() => { const f = (${measure})(); return f.top > f.toolsBottom; })()`, null, { timeout: 5000 })
      .catch(() => undefined);
    const first = await frame();
    assert.ok(first.top > first.toolsBottom, `frame top ${first.top} under the tool bar ending at ${first.toolsBottom}`);
    await page.click('.kv-stage-tools button[title="Fit the design in the view"]');
    assert.deepEqual(await frame(), first);

    const sections = ['kv-generation', 'kv-color-review', 'kv-stone-edit', 'kv-owned-repair', 'kv-mixed-editing'];
    const placed = () => page.evaluate((ids) => {
      const panel = document.getElementById('kv-artwork');
      const children = [...panel.children];
      return ids.map((id) => [id, document.getElementById(id)?.parentElement === panel ? children.indexOf(document.getElementById(id)) : -1]);
    }, sections);
    const where = await placed();
    assert.deepEqual(where.filter(([, index]) => index < 0), [], 'every section is a child of the artwork panel');
    const order = [...where].sort((a, b) => a[1] - b[1]).map(([id]) => id);
    assert.deepEqual(order, sections);
    const stage = await page.evaluate(() => {
      const workspace = document.getElementById('workspace').getBoundingClientRect().width;
      const panel = document.getElementById('kv-artwork').getBoundingClientRect().width;
      return { workspace, panel, stage: document.getElementById('kv-stage').getBoundingClientRect().width };
    });
    assert.equal(stage.stage, stage.workspace - stage.panel);

    const before = await stageSize(page);
    await page.click('#kv-stone-edit > summary');
    await page.click('#kv-owned-repair > summary');
    await page.evaluate(() => window.KVEditorStage.drawNow());
    assert.deepEqual(await stageSize(page), before);
  });
});

// The design frame's corners on the canvas, and the zoom.
const frameOnCanvas = (page) => page.evaluate(() => {
  const stage = window.KVEditorStage;
  const body = window.QMSProjectAuthorityG139.project.options;
  const canvas = document.getElementById('kv-stage-canvas');
  const far = stage.toScreen(body.width, body.height);
  const near = stage.toScreen(0, 0);
  return { zoom: stage.zoom, inside: near.x >= 0 && near.y >= 0 && far.x <= canvas.clientWidth && far.y <= canvas.clientHeight };
});

test('a fitted view follows a new design size; a view the person zoomed keeps its zoom', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    const first = await frameOnCanvas(page);
    assert.equal(first.inside, true);
    // 254 mm to 600 mm: the whole frame is still in view, smaller.
    await typeInto(page, '#artwork-width', 600);
    await typeInto(page, '#artwork-height', 600);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    const larger = await frameOnCanvas(page);
    assert.deepEqual(larger.inside, true);
    assert.ok(larger.zoom < first.zoom, `zoom ${larger.zoom} below ${first.zoom}`);
    // Undo brings the old height back, and the fitted view with it.
    await page.evaluate(() => window.KVEditorShell.runAction('undo'));
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.options.height === 254 &&
      window.QMSProjectAuthorityG139.busy === false);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    assert.ok((await frameOnCanvas(page)).zoom > larger.zoom);
    // Once the person zooms, the view is theirs.
    await page.evaluate(() => window.KVEditorShell.runAction('zoomIn'));
    const chosen = (await frameOnCanvas(page)).zoom;
    await typeInto(page, '#artwork-height', 500);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    assert.equal((await frameOnCanvas(page)).zoom, chosen);
  });
});

// The host names the layers' colours only after the picker is first filled. Were the tool bar to
// grow then, the frame fitted under it would jump down just after the project opened, away from a
// stone the person was about to click.
test('the tool bar keeps its height when the layer picker\'s colour names arrive, so the first fit stays where it is', async () => {
  await withProjectPage(async ({ page }) => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_palette_nearest', async (route) => {
      await held;
      await route.continue();
    });
    await createProject(page);
    const picker = () => page.$eval('#kv-stage-layer', (select) => select.selectedOptions[0]?.textContent ?? '');
    const placed = () => page.evaluate(() => ({
      tools: document.querySelector('.kv-stage-tools').offsetHeight,
      top: Math.round(window.KVEditorStage.toScreen(0, 0).y),
      zoom: window.KVEditorStage.zoom,
    }));
    await page.waitForFunction(() => !document.getElementById('kv-stage-layer').disabled);
    assert.match(await picker(), /^1 · #[0-9a-f]{6}$/, 'no name yet');
    const first = await placed();
    release();
    await page.waitForFunction(() => / · \S.* · #[0-9a-f]{6}$/.test(document.getElementById('kv-stage-layer').selectedOptions[0]?.textContent ?? ''));
    await page.evaluate(() => window.KVEditorStage.drawNow());
    assert.deepEqual(await placed(), first, `named ${await picker()}`);
  });
});

// Every control that is on and still carries a reason for being off, as "id or action: title".
const staleReasons = (page) => page.evaluate((reasons) =>
  [...document.querySelectorAll('button[title], input[title], select[title]')]
    .filter((control) => !control.disabled && reasons.includes(control.title))
    .map((control) => `${control.id || control.dataset.kvAction}: ${control.title}`),
[TEXT.noProject, 'Nothing to undo', 'Import artwork first.', 'An import is running.']);

test('a control that comes on again loses the reason it was off: menu entries after New, the panel after an import', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await page.waitForTimeout(400);
    assert.deepEqual(await staleReasons(page), []);
    await importImage(page, writeImage(files, 'stale-reasons.png', squarePng()), 1);
    await page.waitForTimeout(400);
    assert.deepEqual(await staleReasons(page), []);
    // The menu's Undo entry, off with a reason before the import, now says nothing of the sort.
    assert.equal(await page.getAttribute('.kv-menu-items [data-kv-action="undo"]', 'title'), null);
  });
});

test('tools the host cannot carry out are not offered; erasing nothing says so; disabled controls say why', async () => {
  await withProjectPage(async ({ page, context }) => {
    // Before a project: Export is off, and its reason reaches the accessibility tree.
    const cdp = await context.newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const exportNode = nodes.find((node) => node.role?.value === 'button' && node.name?.value === 'Export');
    assert.ok(exportNode, 'the Export button is in the tree');
    assert.equal(exportNode.description?.value, TEXT.noProject);

    await createProject(page);
    // The host's edit command takes "add": the Add tool is offered; one taken away cannot be chosen.
    assert.equal(await page.isVisible('.kv-stage-tools [data-tool="add"]'), true);
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.tools), ['select', 'pan', 'add', 'erase']);
    const refused = await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.offerTool('add', false);
      try { stage.tool = 'add'; return 'taken'; } catch (f) { return f.message; } finally { stage.offerTool('add', true); }
    });
    assert.equal(refused, 'The Add tool is not available yet.');

    // Reasons follow the state.
    const reason = (id) => page.evaluate((i) => {
      const element = document.getElementById(i);
      return element.disabled ? element.getAttribute('aria-description') : null;
    }, id);
    assert.equal(await reason('redo'), 'Nothing to redo');
    assert.equal(await reason('artworkPrepare'), 'Generate a layout first — there are no stones to clear.');
    assert.equal(await reason('artworkFit'), 'Import artwork first.');
    assert.equal(await page.getAttribute('#save', 'title'), 'Save the project (Ctrl+S)');
    await importImage(page, writeImage(files, 'reasons.png', squarePng()), 1);
    await page.click('#generationPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null, null, { timeout: 120000 });
    await page.click('#generationApply');
    await waitForRevision(page, 2);
    await page.waitForTimeout(400);
    assert.equal(await reason('artworkImport'),
      'Import artwork is available while the design has no stones — use Change layout settings to start over');
    assert.equal(await reason('artwork-gap'),
      'Settings can be changed while the design has no stones — use Change layout settings to start over');
    assert.equal(await reason('artworkPrepare'), null);
    // Locked drop-downs are disabled and look it; their row carries the reason too.
    const locked = await page.evaluate(() => {
      const select = document.getElementById('artwork-mode');
      const style = getComputedStyle(select);
      return { disabled: select.disabled, opacity: Number(style.opacity), cursor: style.cursor,
        row: select.closest('.kv-artwork-row').title };
    });
    assert.deepEqual(locked, { disabled: true, opacity: 0.55, cursor: 'not-allowed',
      row: 'Settings can be changed while the design has no stones — use Change layout settings to start over' });
    // Every drop-down of the panel shows its longest choice whole, and the panel does not scroll sideways.
    const fit = await page.evaluate(() => {
      const panel = document.getElementById('kv-artwork');
      const measure = document.createElement('canvas').getContext('2d');
      const cut = [];
      for (const select of panel.querySelectorAll('select')) {
        if (select.getClientRects().length === 0) continue;  // not shown for this project
        const style = getComputedStyle(select);
        measure.font = `${style.fontSize} ${style.fontFamily}`;
        const widest = Math.max(...[...select.options].map((option) => measure.measureText(option.text).width));
        // The text area: the box less its padding, border and the drop-down arrow.
        if (widest > select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16) cut.push(select.id);
      }
      return { cut, sideways: panel.scrollWidth > panel.clientWidth };
    });
    assert.deepEqual(fit, { cut: [], sideways: false });

    // The layer is named by its nearest stone colour.
    const layer = (await sessionMirror(page)).project.layers[0].color;
    await page.waitForFunction(() => /^1 · [A-Z]/.test(document.querySelector('#kv-stage-layer option')?.textContent ?? ''));
    assert.match(await page.textContent('#kv-stage-layer option'), new RegExp(`^1 · [A-Z][a-z -]* · ${layer}$`));

    // Recolouring needs a selection and no held layout preview: the preview replaces the stones it names.
    assert.equal(await reason('kv-stage-recolor'), 'Select stones first.');
    await page.evaluate(() => window.KVEditorShell.runAction('selectAll'));
    await page.waitForFunction(() => !document.getElementById('kv-stage-recolor').disabled);
    await page.click('#generationPreview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null, null, { timeout: 120000 });
    await page.waitForTimeout(400);
    assert.equal(await reason('kv-stage-recolor'), 'Apply or cancel the layout preview first.');
    assert.equal(await reason('kv-stage-recolor-color'), 'Apply or cancel the layout preview first.');
    await page.click('#generationCancel');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null);
    await page.waitForFunction(() => !document.getElementById('kv-stage-recolor').disabled);

    // Erase over empty space.
    await page.click('.kv-stage-tools [data-tool="erase"]');
    const box = await page.locator('#kv-stage-canvas').boundingBox();
    const corner = await page.evaluate(() => window.KVEditorStage.toScreen(2, 2));
    await page.mouse.click(box.x + corner.x, box.y + corner.y);
    assert.deepEqual(await statusLine(page), { text: 'No stone here', tone: 'info', elements: 0 });

    // Saved: the header says so, with the file name.
    const saved = path.join(files, 'usability.qmsproject');
    await queueDialogs({ path: saved });
    await page.click('#save');
    await page.locator('#kv-status').filter({ hasText: 'Native project saved: ' }).waitFor();
    assert.equal(await page.textContent('#projectState'), 'Saved · usability.qmsproject');
  });
});
