// The Add tool's preview on the stage (START.html against the browser test host): a mouse moving
// over the canvas with the Add tool is shown where the new stone would land, through one add
// context of the drop bridge that holds the layout on the host; the context goes when the pointer
// leaves, the tool or colour changes or the design changes, and a click adds through it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, holdCommand, queueDialogs, sessionMirror, statusLine, usePageHost, waitForRevision, waitForStatus,
  withProjectPage } from './page-harness.mjs';
import { writeMixedImageProject } from './stone-stage.mjs';

const OPENED = 'Native-owned project opened. Private supported actions only.';

usePageHost({ scratch: 'stone-add-preview' });

// Two SS10 stones (holes of 3 mm, a gap of 0.6 mm) on a 120 × 80 mm design of two colours.
async function openTwoStones(page) {
  const file = path.join(files, `add-preview-${Date.now()}.qmsproject`);
  writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Add preview',
    layers: [{ color: '#aa3300', hidden: false }, { color: '#2255cc', hidden: false }], palette: [], source: null,
    version: 1, options: { width: 120, height: 80, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8,
      holeExtra: 0.2, spaceX: 0, spaceY: 0 },
    stones: [{ x: 40, y: 40, color: 0 }, { x: 60, y: 40, color: 0 }] }));
  await queueDialogs({ path: file });
  await page.click('#open');
  await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
  await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
}

// The page point of a design point on the stage.
async function pagePoint(page, x, y) {
  const box = await page.locator('#kv-stage-canvas').boundingBox();
  const at = await page.evaluate(([px, py]) => window.KVEditorStage.toScreen(px, py), [x, y]);
  return { x: box.x + at.x, y: box.y + at.y };
}

// Moves the mouse to the design point in a few steps and waits for the host's verdict on it.
async function hover(page, x, y) {
  const to = await pagePoint(page, x, y);
  await page.mouse.move(to.x, to.y, { steps: 4 });
  await page.waitForFunction(([px, py]) => {
    const preview = window.KVEditorStage.addPreview;
    const asked = preview && Array.isArray(preview.requested) ? preview.requested[0] : null;
    return preview !== null && preview.kind !== 'pending' && asked !== null &&
      Math.abs(asked.x - px) < 0.5 && Math.abs(asked.y - py) < 0.5;
  }, [x, y]);
  return page.evaluate(() => window.KVEditorStage.addPreview);
}

// The colour of the canvas pixel at a design point, as "#rrggbb", after a fresh draw.
function pixelAt(page, x, y) {
  return page.evaluate(([px, py]) => {
    const stage = window.KVEditorStage;
    stage.drawNow();
    const at = stage.toScreen(px, py);
    const { ratio } = stage.view;
    const data = stage.canvas.getContext('2d').getImageData(Math.floor(at.x * ratio), Math.floor(at.y * ratio), 1, 1).data;
    return '#' + [data[0], data[1], data[2]].map((v) => v.toString(16).padStart(2, '0')).join('');
  }, [x, y]);
}

async function chooseAdd(page) {
  await page.click('.kv-stage-tools button[data-tool="add"]');
}

const dropCalls = (sent, name) => sent.filter((call) => call.name === name);
const addEdits = (sent) => sent.filter((call) => call.name === 'native_project_edit_g139' && call.args.edit.action === 'add');

async function releaseOf(page, sent, handle) {
  await page.waitForFunction(() => window.QMSNativeDrop70Z.contexts === 0);
  for (let tries = 0; tries < 200; tries += 1) {
    if (dropCalls(sent, 'native_drop_release').some((call) => call.args.handle === handle)) return;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`no release of context ${handle}`);
}

test('hovering with the Add tool previews the stone under the pointer through one add context', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openTwoStones(page);
    await chooseAdd(page);
    const cases = [
      { name: 'free space', at: [20, 60], kind: 'valid', landsAt: [20, 60] },
      { name: 'further along', at: [25, 62], kind: 'valid', landsAt: [25, 62] },
      { name: 'on a stone', at: [40.5, 40], kind: 'invalid', blocker: 0 },
    ];
    for (const entry of cases) {
      const preview = await hover(page, ...entry.at);
      assert.equal(preview.kind, entry.kind, entry.name);
      if (entry.landsAt) {
        assert.equal(preview.changes.length, 1, entry.name);
        const [landed] = preview.changes;
        assert.ok(Math.hypot(landed.x - entry.landsAt[0], landed.y - entry.landsAt[1]) < 0.05, `${entry.name}: ${landed.x}, ${landed.y}`);
        assert.equal(landed.color, 0, `${entry.name}: the stone keeps the active colour`);
      } else {
        assert.ok(preview.blockers.some((blocker) => blocker.id === entry.blocker), entry.name);
        assert.equal(typeof preview.reason, 'string', entry.name);
      }
    }
    // The layout went to the host once; every move asked about the one new stone.
    const begins = dropCalls(sent, 'native_drop_begin');
    assert.equal(begins.length, 1);
    const { request } = begins[0].args;
    assert.deepEqual([request.request.ignore, request.request.points.length, request.protected], [[], 2, [false, false]]);
    assert.deepEqual(Object.keys(request.newStone).sort(), ['x', 'y']);
    const queries = dropCalls(sent, 'native_drop_query');
    assert.ok(queries.length >= cases.length, `${queries.length} queries`);
    for (const { args } of queries) {
      assert.equal(args.handle, queries[0].args.handle);
      assert.equal(args.query.operation, 'preview');
      assert.equal(args.query.changes.length, 1);
      assert.equal(args.query.changes[0].i, -1);
    }
    assert.equal(addEdits(sent).length, 0, 'hovering adds nothing');
  });
});

test('leaving the canvas, another tool, another colour or a change of the design lets the add context go', async () => {
  const cases = [
    { name: 'the pointer leaves the canvas', act: (page) => page.mouse.move(2, 2) },
    { name: 'another tool', act: (page) => page.evaluate(() => { window.KVEditorStage.tool = 'select'; }) },
    { name: 'another colour', act: (page) => page.selectOption('#kv-stage-layer', '1') },
    { name: 'an edit', act: (page) => page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'delete', selected: [1] })) },
    { name: 'an undo', before: (page) => page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'delete', selected: [1] })),
      act: (page) => page.evaluate(() => window.QMSProjectAuthorityG139.undo()) },
  ];
  for (const entry of cases) {
    await withProjectPage(async ({ page, sent }) => {
      await openTwoStones(page);
      if (entry.before) {
        await entry.before(page);
        await waitForRevision(page, 1);
      }
      await chooseAdd(page);
      await hover(page, 20, 60);
      assert.notEqual(await pixelAt(page, 20, 60), '#ffffff', `${entry.name}: the new stone shows where it would land`);
      const [begin] = dropCalls(sent, 'native_drop_begin');
      const { handle } = dropCalls(sent, 'native_drop_query')[0].args;
      assert.equal(begin.args.request.identity.session, dropCalls(sent, 'native_drop_query')[0].args.identity.session, entry.name);
      await entry.act(page);
      await releaseOf(page, sent, handle);
      assert.equal(await page.evaluate(() => window.KVEditorStage.addPreview), null, entry.name);
      assert.equal(await pixelAt(page, 20, 60), '#ffffff', `${entry.name}: the new stone is no longer shown`);

      // With the Add tool over the canvas again, the next move opens a new context.
      if (await page.evaluate(() => window.KVEditorStage.tool) !== 'add') await chooseAdd(page);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      await hover(page, 24, 60);
      const queries = dropCalls(sent, 'native_drop_query');
      assert.equal(dropCalls(sent, 'native_drop_begin').length, 2, entry.name);
      assert.notEqual(queries.at(-1).args.handle, handle, `${entry.name}: the old context is not asked again`);
    });
  }
});

test('a click after hovering adds one stone where the preview showed it, through the same context', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openTwoStones(page);
    await page.selectOption('#kv-stage-layer', '1');
    await chooseAdd(page);
    const preview = await hover(page, 20, 60);
    assert.equal(preview.kind, 'valid');
    const to = await pagePoint(page, 20, 60);
    await page.mouse.click(to.x, to.y);
    await waitForStatus(page, 'Stone added.');
    const { project, status } = await waitForRevision(page, 1);
    assert.equal(project.stones.length, 3);
    assert.deepEqual(project.stones[2], { color: 1, x: preview.changes[0].x, y: preview.changes[0].y });
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [2], 'the new stone is selected alone');
    assert.equal(status.revision, 1, 'one step');

    const edits = addEdits(sent);
    assert.equal(edits.length, 1);
    assert.deepEqual([edits[0].args.edit.x, edits[0].args.edit.y, edits[0].args.edit.color], [preview.changes[0].x, preview.changes[0].y, 1]);
    // The click's place and exact check came from the context the hover opened, which the add then let go.
    assert.equal(dropCalls(sent, 'native_drop_begin').length, 1);
    const queries = dropCalls(sent, 'native_drop_query');
    assert.deepEqual(queries.slice(-2).map((call) => call.args.query.operation), ['preview', 'check']);
    assert.ok(queries.every((call) => call.args.handle === queries[0].args.handle));
    await releaseOf(page, sent, queries[0].args.handle);
  });
});

test('a refused spot is said while hovering, and a click there adds nothing', async () => {
  const cases = [
    { name: 'on a stone', at: [60.5, 40], view: null },
    { name: 'outside the design', at: [300, 40], view: 0.5 },
  ];
  for (const entry of cases) {
    await withProjectPage(async ({ page, sent }) => {
      await openTwoStones(page);
      if (entry.view !== null) {
        await page.evaluate(([zoom, x, y]) => {
          const stage = window.KVEditorStage;
          stage.setView(zoom, stage.view.width / 2 - x * zoom, stage.view.height / 2 - y * zoom);
        }, [entry.view, ...entry.at]);
      }
      await chooseAdd(page);
      const preview = await hover(page, ...entry.at);
      assert.equal(preview.kind, 'invalid', entry.name);
      assert.ok(preview.reason.length > 0, entry.name);
      assert.deepEqual(await statusLine(page), { text: preview.reason, tone: 'warning', elements: 0 }, entry.name);

      const to = await pagePoint(page, ...entry.at);
      await page.evaluate(() => window.status('Ready', 'info'));
      await page.mouse.click(to.x, to.y);
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== 'Ready' &&
        window.QMSNativeDrop70Z.busy === 0);
      assert.deepEqual(await statusLine(page), { text: preview.reason, tone: 'error', elements: 0 }, entry.name);
      assert.equal(addEdits(sent).length, 0, entry.name);
      const { project, status } = await sessionMirror(page);
      assert.deepEqual([project.stones.length, status.revision], [2, 0], entry.name);
    });
  }
});

// The hover showed a free spot, but the host refuses the click's add (a full layout, say): the
// stone the hover drew is not left standing as though it had been added.
test('a click\'s add the host refuses leaves no previewed stone on the stage', async () => {
  const refusal = 'Native Add needs a visible existing color and available stone capacity';
  await withProjectPage(async ({ page, sent }) => {
    await openTwoStones(page);
    await page.selectOption('#kv-stage-layer', '1');
    await chooseAdd(page);
    const empty = await pixelAt(page, 20, 60);
    const preview = await hover(page, 20, 60);
    assert.equal(preview.kind, 'valid');
    assert.notEqual(await pixelAt(page, 20, 60), empty, 'the hover draws its stone');
    const held = await holdCommand(page, 'native_project_edit_g139', { only: (args) => args.edit.action === 'add', refusal });
    const to = await pagePoint(page, 20, 60);
    await page.mouse.click(to.x, to.y);
    await held.arrived;
    held.release();
    await waitForStatus(page, refusal);
    await page.waitForFunction(() => window.QMSNativeDrop70Z.busy === 0);
    assert.equal(await page.evaluate(() => window.KVEditorStage.addPreview), null);
    assert.equal(await pixelAt(page, 20, 60), empty, 'no stone where none was added');
    const { project, status } = await sessionMirror(page);
    assert.deepEqual([project.stones.length, status.revision, addEdits(sent).length], [2, 0, 1]);
    await held.stop();
  });
});

// The hover showed a free spot, but a Repair Stones edit is held for its Apply: the page refuses the
// click's add before it asks the host for a place, and that refusal takes the hovered stone off the
// stage as the host's refusal does.
test('a click\'s add refused before the host is asked leaves no previewed stone on the stage', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openTwoStones(page);
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [1]; });
    await page.click('#kv-stone-edit > summary');
    await page.selectOption('#stoneEditIntent', 'delete');
    await page.click('#stoneEditPreview');
    await waitForStatus(page, 'Native stone edit preview. Apply commits one undoable change.');
    await chooseAdd(page);
    const empty = await pixelAt(page, 20, 60);
    assert.equal((await hover(page, 20, 60)).kind, 'valid');
    assert.notEqual(await pixelAt(page, 20, 60), empty, 'the hover draws its stone');
    const checks = () => dropCalls(sent, 'native_drop_query').filter((call) => call.args.query.operation === 'check').length;
    const to = await pagePoint(page, 20, 60);
    await page.mouse.click(to.x, to.y);
    await waitForStatus(page, 'Finish the current operation first.');
    assert.equal(await page.evaluate(() => window.KVEditorStage.addPreview), null);
    assert.equal(await pixelAt(page, 20, 60), empty, 'no stone where none was added');
    const { project, status } = await sessionMirror(page);
    assert.deepEqual([project.stones.length, status.revision, addEdits(sent).length, checks()], [2, 0, 0, 0]);
    assert.notEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview), null, 'the held edit stays');
  });
});

// The host refused to open the add context (its contexts full, say): the context is opened once,
// so the moves after it say the refusal without asking again; the layout, the colour or the tool
// changed, or the pointer back over the canvas, the next move opens a fresh one.
test('an add context the host refused to open is opened afresh after a change or a new entry', async () => {
  const refusal = 'Native drop context resident limit exceeded';
  const cases = [
    { name: 'another colour', act: (page) => page.selectOption('#kv-stage-layer', '1') },
    { name: 'another tool and back', act: async (page) => {
      await page.click('.kv-stage-tools button[data-tool="select"]');
      await chooseAdd(page);
    } },
    { name: 'the pointer out and back', act: (page) => page.mouse.move(2, 2) },
    { name: 'an edit', act: async (page) => {
      await page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'delete', selected: [1] }));
      await waitForRevision(page, 1);
    } },
  ];
  const settled = (page) => page.waitForFunction(() => {
    const preview = window.KVEditorStage.addPreview;
    return preview !== null && preview.kind !== 'pending';
  }).then(() => page.evaluate(() => window.KVEditorStage.addPreview));
  for (const entry of cases) {
    await withProjectPage(async ({ page, sent }) => {
      await openTwoStones(page);
      const begin = await holdCommand(page, 'native_drop_begin', { refusal });
      await chooseAdd(page);
      const first = await pagePoint(page, 20, 60);
      await page.mouse.move(first.x, first.y, { steps: 2 });
      await begin.arrived;
      begin.release();
      assert.deepEqual(await settled(page), { kind: 'invalid', reason: refusal }, entry.name);
      const further = await pagePoint(page, 24, 60);
      await page.mouse.move(further.x, further.y, { steps: 2 });
      await page.waitForTimeout(200);
      assert.deepEqual([dropCalls(sent, 'native_drop_begin').length, (await settled(page)).reason], [1, refusal],
        `${entry.name}: the refused context is not opened again on every move`);
      await entry.act(page);
      const preview = await hover(page, 26, 62);
      assert.equal(preview.kind, 'valid', entry.name);
      assert.equal(dropCalls(sent, 'native_drop_begin').length, 2, entry.name);
      await begin.stop();
    });
  }
});

test('the select, pan and erase tools ask for no preview', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openTwoStones(page);
    for (const tool of ['select', 'pan', 'erase']) {
      await page.click(`.kv-stage-tools button[data-tool="${tool}"]`);
      for (const [x, y] of [[20, 60], [30, 62], [50, 30]]) {
        const to = await pagePoint(page, x, y);
        await page.mouse.move(to.x, to.y, { steps: 3 });
      }
      assert.equal(await page.evaluate(() => window.KVEditorStage.addPreview), null, tool);
    }
    const asked = (calls) => calls.filter((call) => call.name.startsWith('native_drop_')).map((call) => call.name);
    assert.deepEqual(asked(sent), []);
    // A move with the Add tool is what asks: the check above would pass on a page that never asks.
    await chooseAdd(page);
    await hover(page, 20, 60);
    assert.equal(asked(sent)[0], 'native_drop_begin');
  });
});

// The host keeps a hidden colour free of new stones: the pointer shows no stone of it, and the click
// says the host's reason.
test('with a hidden colour chosen the Add tool shows no stone and the click says why', async () => {
  await withProjectPage(async ({ page }) => {
    await openTwoStones(page);
    await page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'layer_visibility', layer: 1, hidden: true }));
    await waitForRevision(page, 1);
    await page.selectOption('#kv-stage-layer', '1');
    await chooseAdd(page);
    const to = await pagePoint(page, 20, 60);
    await page.mouse.move(to.x, to.y, { steps: 4 });
    assert.equal(await page.evaluate(() => window.KVEditorStage.addPreview), null);
    await page.mouse.click(to.x, to.y);
    const refusal = 'Native Add needs a visible existing color and available stone capacity';
    await waitForStatus(page, refusal);
    assert.deepEqual(await statusLine(page), { text: refusal, tone: 'error', elements: 0 });
    const { project, status } = await sessionMirror(page);
    assert.deepEqual([project.stones.length, status.revision], [2, 1]);
  });
});

// A pen or a finger has no hover: its tap adds straight through the edit at the tapped point, as it
// always has, and asks the drop bridge nothing.
test('a pen or touch tap with the Add tool adds through the edit without a preview', async () => {
  for (const pointerType of ['pen', 'touch']) {
    await withProjectPage(async ({ page, sent }) => {
      await openTwoStones(page);
      await chooseAdd(page);
      const tapped = await page.evaluate((type) => {
        const stage = window.KVEditorStage;
        const canvas = stage.canvas;
        const box = canvas.getBoundingClientRect();
        const at = stage.toScreen(20, 60);
        const fields = { pointerType: type, pointerId: 7, isPrimary: true, button: 0, buttons: 1, bubbles: true,
          clientX: box.left + at.x, clientY: box.top + at.y };
        for (const name of ['pointermove', 'pointerdown', 'pointermove', 'pointerup']) {
          canvas.dispatchEvent(new PointerEvent(name, fields));
        }
        return stage.toDesign(at.x, at.y);
      }, pointerType);
      await waitForStatus(page, 'Stone added.');
      await waitForRevision(page, 1);
      const edits = addEdits(sent);
      assert.equal(edits.length, 1, pointerType);
      assert.deepEqual([edits[0].args.edit.x, edits[0].args.edit.y], [tapped.x, tapped.y], pointerType);
      assert.deepEqual(sent.filter((call) => call.name.startsWith('native_drop_')), [], pointerType);
      assert.equal(await page.evaluate(() => window.KVEditorStage.addPreview), null, pointerType);
    });
  }
});

// The drop bridge opens no context for a layout of several stone sizes: the mouse shows no preview
// there, and its click adds through the session's own mixed-size add, as before the preview.
test('in a mixed-size design the Add tool\'s click adds through the edit and asks the host for no drop context', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await queueDialogs({ path: writeMixedImageProject('add-preview-mixed.qms70a', 4) });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    await chooseAdd(page);
    const to = await pagePoint(page, 100, 120);
    await page.mouse.move(to.x, to.y, { steps: 4 });
    assert.equal(await page.evaluate(() => window.KVEditorStage.addPreview), null);
    await page.mouse.click(to.x, to.y);
    await waitForStatus(page, 'Stone added.');
    await waitForRevision(page, 1);
    assert.deepEqual(sent.filter((call) => call.name.startsWith('native_drop_')), []);
    assert.equal(addEdits(sent).length, 1);
    const { project } = await sessionMirror(page);
    assert.equal(project.stones.length, 5);
    assert.equal(await page.evaluate(() => window.KVEditorStage.addPreview), null);
  });
});

// Once clicked, the add is the user's: the pointer wandering off the canvas or another tool chosen
// while the host checks the place lets go of the hover's preview, not of the add's own context.
test('a click\'s add still lands when the pointer leaves or the tool changes while the host checks it', async () => {
  const cases = [
    { name: 'the pointer leaves the canvas', act: (page) => page.mouse.move(2, 2) },
    { name: 'another tool', act: (page) => page.evaluate(() => { window.KVEditorStage.tool = 'select'; }) },
  ];
  for (const entry of cases) {
    await withProjectPage(async ({ page, sent }) => {
      await openTwoStones(page);
      await chooseAdd(page);
      const preview = await hover(page, 20, 60);
      assert.equal(preview.kind, 'valid', entry.name);
      const check = await holdCommand(page, 'native_drop_query', { only: (args) => args.query.operation === 'check' });
      const to = await pagePoint(page, 20, 60);
      await page.mouse.click(to.x, to.y);
      await check.arrived;
      await entry.act(page);
      check.release();
      await waitForStatus(page, 'Stone added.');
      const { project } = await waitForRevision(page, 1);
      assert.equal(project.stones.length, 3, entry.name);
      assert.equal(addEdits(sent).length, 1, entry.name);
      await releaseOf(page, sent, dropCalls(sent, 'native_drop_query')[0].args.handle);
      await check.stop();
    });
  }
});
