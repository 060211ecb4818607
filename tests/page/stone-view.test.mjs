// The stone view on START.html against the browser test host: project files written here are opened
// through the host's file dialog, then the canvas is read back pixel by pixel and driven with the
// mouse and keys. Edits go to the real host, so recolours, protection and refusals are the host's
// own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { files, queueDialogs, statusLine, usePageHost } from './page-harness.mjs';
import { BIG, RED, BLUE, rowOfFive, withStage, openProject, stoneCount, tags, selection, screenOf,
  clickCanvas, dragCanvas, settle, writeMixedImageProject } from './stone-stage.mjs';

usePageHost({ scratch: 'stone-view' });

// The colour of the canvas pixel under a canvas point, as "#rrggbb", after a fresh draw.
function pixelAt(page, point) {
  return page.evaluate(({ x, y }) => {
    const stage = window.KVEditorStage;
    stage.drawNow();
    const ratio = stage.view.ratio;
    const data = stage.canvas.getContext('2d').getImageData(Math.floor(x * ratio), Math.floor(y * ratio), 1, 1).data;
    return '#' + [data[0], data[1], data[2]].map((v) => v.toString(16).padStart(2, '0')).join('');
  }, point);
}

test('visible stones are discs of their layer colour; hidden stones, portraits and the selection ring', async () => {
  const stones = [{ x: 50, y: 50, color: 0 }, { x: 100, y: 80, color: 0 }, { x: 150, y: 120, color: 1 }];
  const layers = [{ color: RED, hidden: false }, { color: BLUE, hidden: true }];
  const cases = [
    { name: 'plain', source: null, background: '#ffffff' },
    { name: 'portrait', source: { type: 'image', data: '', divereraraMI02: { schema: 1 } }, background: '#080808' },
  ];
  for (const { name, source, background } of cases) {
    await withStage(async ({ page }) => {
      await openProject(page, { stones, layers, options: BIG, source });
      assert.equal(await page.locator('#kv-start').isVisible(), false, name);
      assert.equal(await page.locator('#kv-stage-canvas').isVisible(), true, name);
      assert.equal(await page.evaluate(() => window.KVEditorStage.background), background, name);
      const centres = [];
      for (const stone of stones) centres.push(await screenOf(page, stone.x, stone.y));
      assert.deepEqual([await pixelAt(page, centres[0]), await pixelAt(page, centres[1]), await pixelAt(page, centres[2])],
        [RED, RED, background], name);
      // The whole frame is in view after opening.
      const view = await page.evaluate(() => window.KVEditorStage.view);
      const corner = await screenOf(page, 200, 160);
      assert.ok(corner.x <= view.width && corner.y <= view.height && (await screenOf(page, 0, 0)).x >= 0, name);

      // Two rings mark a selected stone, a light one on the hole outline (radius 3 mm) and a dark
      // one just outside it, so one of them stands out from any background; the disc (2 mm) stays
      // its colour.
      const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
      const onHole = { x: centres[0].x + 3 * zoom, y: centres[0].y };
      const outside = { x: onHole.x + 2, y: onHole.y };
      assert.deepEqual([await pixelAt(page, onHole), await pixelAt(page, outside)], [background, background], name);
      await page.evaluate(() => window.KVEditorStage.select([0]));
      const ring = [await pixelAt(page, onHole), await pixelAt(page, outside)];
      assert.ok(ring.some((pixel) => pixel !== background), `${name}: ${ring}`);
      assert.equal(await pixelAt(page, centres[0]), RED, name);
      // Underlays (the artwork) lie under the frame and the stones, overlays over everything.
      await page.evaluate(() => {
        const stage = window.KVEditorStage;
        window.__removeHooks = [
          stage.addUnderlay((context) => {
            context.fillStyle = '#00ff00';
            context.fillRect(0, 0, 200, 160);
          }),
          stage.addOverlay((context) => {
            context.fillStyle = '#ffff00';
            context.fillRect(99, 79, 2, 2);
          }),
        ];
      });
      assert.deepEqual([await pixelAt(page, centres[0]), await pixelAt(page, centres[1]), await pixelAt(page, centres[2])],
        [RED, '#ffff00', '#00ff00'], name);
      await page.evaluate(() => window.__removeHooks.forEach((remove) => remove()));
      assert.equal(await pixelAt(page, centres[2]), background, name);
      // A hidden stone can be neither picked nor drawn selected.
      assert.equal(await page.evaluate(([x, y]) => window.KVEditorStage.hitTest(x, y), [centres[2].x, centres[2].y]), -1, name);
    });
  }
});

test('click, shift- or ctrl-click, rectangle and Escape build the ordered selection that delete sends', async () => {
  await withStage(async ({ page, edits }) => {
    await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
    const at = [];
    for (let i = 0; i < 5; i += 1) at.push(await screenOf(page, 20 + 30 * i, 80));

    // Shift and Ctrl add a stone to the selection and take it out again alike; Meta does not.
    const steps = (key) => [
      { act: () => clickCanvas(page, at[3]), want: [3] },
      { act: () => clickCanvas(page, at[1], [key]), want: [3, 1] },
      { act: () => clickCanvas(page, at[4], [key]), want: [3, 1, 4] },
      { act: () => clickCanvas(page, at[1], [key]), want: [3, 4] },
      { act: () => clickCanvas(page, { x: at[0].x, y: at[0].y - 60 }, [key]), want: [3, 4] },
      { act: () => clickCanvas(page, { x: at[0].x, y: at[0].y - 60 }), want: [] },
      { act: () => dragCanvas(page, { x: at[1].x - 20, y: at[1].y - 20 }, { x: at[2].x + 20, y: at[2].y + 20 }), want: [1, 2] },
      { act: () => dragCanvas(page, { x: at[0].x - 20, y: at[0].y + 20 }, { x: at[0].x + 20, y: at[0].y - 20 }, { hold: key }), want: [1, 2, 0] },
      { act: () => page.keyboard.press('Escape'), want: [] },
    ];
    const meta = [
      { act: () => clickCanvas(page, at[2]), want: [2] },
      { act: () => clickCanvas(page, at[3], ['Meta']), want: [3] },
      { act: () => page.keyboard.press('Escape'), want: [] },
    ];
    const last = [
      { act: () => clickCanvas(page, at[4]), want: [4] },
      { act: () => clickCanvas(page, at[0], ['Control']), want: [4, 0] },
    ];
    for (const [name, run] of [['Shift', steps('Shift')], ['Control', steps('Control')], ['Meta', meta], ['last', last]]) {
      for (const [index, { act, want }] of run.entries()) {
        await act();
        assert.deepEqual(await selection(page), want, `${name} step ${index}`);
      }
    }
    assert.deepEqual(edits, [], 'selecting sends nothing');

    // An open menu has the keyboard: its delete keys delete no stones behind it.
    await page.click('details.kv-menu:has([data-kv-action="undo"]) > summary');
    for (const key of ['Delete', 'Backspace']) await page.keyboard.press(key);
    await settle(page);
    assert.deepEqual(edits, [], 'a delete key in an open menu sends nothing');
    assert.deepEqual(await selection(page), [4, 0]);
    await page.keyboard.press('Escape');
    await page.locator('details.kv-menu[open]').waitFor({ state: 'detached' });
    await page.locator('#kv-stage-canvas').focus();

    await page.keyboard.press('Delete');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones.length === 3);
    assert.deepEqual(edits, [{ action: 'delete', selected: [4, 0] }]);
    assert.deepEqual(await tags(page), [1, 2, 3]);
    assert.deepEqual(await selection(page), []);
    // The reloaded mirror is what is drawn: the deleted stones' places are empty.
    assert.equal(await pixelAt(page, at[0]), '#ffffff');
    assert.equal(await pixelAt(page, at[1]), RED);
  });
});

test('a selection set by a script keeps each stone once, where it first comes, and drops what names no stone', async () => {
  await withStage(async ({ page }) => {
    await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
    const CASES = [
      { given: [3, 1, 3, 4, 1], want: [3, 1, 4] },
      { given: [5, -1, 2, 1.5, '2', null, NaN, 2 ** 53, 0], want: [2, 0] },
      { given: [4, 3, 2, 1, 0, 0, 1, 2, 3, 4], want: [4, 3, 2, 1, 0] },
      { given: 'not a list', want: [] },
      { given: [], want: [] },
    ];
    for (const { given, want } of CASES) {
      const kept = await page.evaluate((given) => {
        window.QMSProjectAuthorityG139.selection = given;
        return window.QMSProjectAuthorityG139.selection;
      }, given);
      assert.deepEqual(kept, want, JSON.stringify(given));
    }
  });
});

test('a new name keeps the stones chosen while it was typed: the click that ends the typing selects, and Delete takes that stone', async () => {
  await withStage(async ({ page, edits }) => {
    await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
    const at = await screenOf(page, 50, 80);
    await page.fill('#projectName', 'Renamed fixture');
    // The click on the stage leaves the field: the rename goes to the host while the stone is chosen.
    const renamed = page.waitForResponse('**/ipc/native_project_edit_g139');
    await clickCanvas(page, at);
    await renamed;
    await settle(page);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.project.name), 'Renamed fixture');
    assert.deepEqual(await selection(page), [1]);
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones.length === 4);
    assert.deepEqual(edits, [{ action: 'rename', name: 'Renamed fixture' }, { action: 'delete', selected: [1] }]);
    assert.deepEqual(await tags(page), [0, 2, 3, 4]);
  });
});

// An undo or redo of a step that left every stone at its index keeps the stones the user has
// chosen; one that added or took stones renumbered them and lets the choice go, as does a colour it
// hid for the stones of that colour (a delete of the selection would reach stones nobody sees).
test('undo and redo keep the chosen stones where the step kept their indices, and only the visible ones', async () => {
  const cases = [
    { name: 'a protection', steps: [{ action: 'toggle_repair_protection', selected: [1, 3] }], chosen: [1, 3],
      undone: [1, 3], redone: [1, 3] },
    { name: 'a duplicate', steps: [{ action: 'duplicate', selected: [1] }], chosen: [1, 5], undone: [], redone: [] },
    { name: 'a colour shown again', steps: [{ action: 'layer_visibility', layer: 1, hidden: true },
      { action: 'layer_visibility', layer: 1, hidden: false }], chosen: [3, 1], undone: [1], redone: [1] },
  ];
  for (const { name, steps, chosen, undone, redone } of cases) {
    await withStage(async ({ page }) => {
      await openProject(page, {
        stones: rowOfFive((i) => ({ color: i < 3 ? 0 : 1 })),
        layers: [{ color: RED, hidden: false }, { color: BLUE, hidden: false }],
        options: BIG,
      });
      const walk = (action) => page.evaluate(async (step) => {
        const session = window.QMSProjectAuthorityG139;
        await (step === 'undo' ? session.undo() : session.redo());
        return window.KVEditorStage.selection;
      }, action);
      await page.evaluate(async (edits) => {
        for (const change of edits) await window.QMSProjectAuthorityG139.edit(change);
      }, steps);
      await page.evaluate((indices) => window.KVEditorStage.select(indices), chosen);
      assert.deepEqual(await selection(page), chosen, name);
      assert.deepEqual(await walk('undo'), undone, `${name}: undone`);
      assert.deepEqual(await walk('redo'), redone, `${name}: redone`);
      assert.match(await page.textContent('#kv-project-summary'),
        redone.length === 0 ? /^\d+ stones · \d/ : new RegExp(`^\\d+ stones · ${redone.length} selected · `), name);
    });
  }
});

// A step that kept the number of stones may still have put other stones at their indices: a new
// layout of the same count, whose stones carry new stable identities. A chosen stone whose identity
// the undo changed is let go; the others stay chosen.
test('an undo that put a stone of another identity at a chosen index lets that one go', async () => {
  await withStage(async ({ page }) => {
    await openProject(page, {
      stones: rowOfFive((i) => ({ id70a: `s70a-${i + 1}` })),
      layers: [{ color: RED, hidden: false }],
      options: BIG,
    });
    await page.evaluate(() => window.QMSProjectAuthorityG139.edit({ action: 'toggle_repair_protection', selected: [1, 3] }));
    await page.route('**/ipc/native_project_edit_g139', async (route) => {
      const response = await route.fetch();
      const reply = await response.json();
      const project = JSON.parse(reply.documentText);
      project.stones[1].id70a = 's70a-9';
      return route.fulfill({ response, body: JSON.stringify({ ...reply, documentText: JSON.stringify(project) }) });
    });
    await page.evaluate(() => window.KVEditorStage.select([1, 3]));
    const kept = await page.evaluate(async () => {
      await window.QMSProjectAuthorityG139.undo();
      return window.KVEditorStage.selection;
    });
    assert.deepEqual(kept, [3]);
  });
});

const recolorButton = (page) => page.evaluate(() => {
  const button = document.getElementById('kv-stage-recolor');
  return { visible: button.offsetParent !== null, disabled: button.disabled };
});
const layerOptions = (page) => page.$$eval('#kv-stage-layer option', (options) => options.map((option) => option.textContent));
const documentText = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.documentText);

async function recolorTo(page, hex) {
  await page.fill('#kv-stage-recolor-color', hex);
  await page.click('#kv-stage-recolor');
  await settle(page);
}

test('clicked stones take a new colour as a new layer that the layer picker lists; undo gives back the document', async () => {
  await withStage(async ({ page, edits }) => {
    await openProject(page, {
      stones: rowOfFive((i) => ({ color: i === 2 || i === 3 ? 1 : 0 })),
      layers: [{ color: RED, hidden: false }, { color: BLUE, hidden: false }],
      options: BIG,
    });
    const at = [];
    for (let i = 0; i < 5; i += 1) at.push(await screenOf(page, 20 + 30 * i, 80));
    assert.deepEqual(await recolorButton(page), { visible: true, disabled: true }, 'nothing selected');
    const before = await documentText(page);

    await clickCanvas(page, at[0]);
    await clickCanvas(page, at[3], ['Shift']);
    assert.deepEqual(await recolorButton(page), { visible: true, disabled: false });
    await recolorTo(page, '#00aa44');
    assert.deepEqual(await statusLine(page), { text: 'Recolored 2 stones.', tone: 'success', elements: 0 });
    assert.deepEqual(edits, [{ action: 'recolor', selected: [0, 3], hex: '#00aa44' }]);
    assert.deepEqual(await selection(page), [0, 3], 'the recoloured stones stay selected');
    const project = await page.evaluate(() => window.QMSProjectAuthorityG139.project);
    assert.deepEqual(project.layers, [{ color: RED, hidden: false }, { color: BLUE, hidden: false }, { color: '#00aa44', hidden: false }]);
    assert.deepEqual(project.stones.map((stone) => [stone.color, stone.perStoneManual59 ?? null]),
      [[2, '#00aa44'], [0, null], [1, null], [2, '#00aa44'], [0, null]]);
    await page.waitForFunction(() => document.querySelectorAll('#kv-stage-layer option').length === 3);
    assert.match((await layerOptions(page))[2], /^3 · (.+ · )?#00aa44$/);
    assert.equal(await pixelAt(page, at[3]), '#00aa44');

    // The same colour again changes nothing; the host's plan keeps the document as it is.
    const recoloured = await documentText(page);
    await recolorTo(page, '#00AA44');
    assert.equal(await documentText(page), recoloured);
    assert.equal((await statusLine(page)).text, 'No change was needed; the project is unchanged.');

    await page.click('#undo');
    await page.waitForFunction((text) => window.QMSProjectAuthorityG139.documentText === text, before);
    assert.equal((await statusLine(page)).text, 'Undid: recolour 2 stones');
    await page.waitForFunction(() => document.querySelectorAll('#kv-stage-layer option').length === 2);
    assert.equal(await pixelAt(page, at[3]), BLUE);
  });
});

const protectButton = (page) => page.evaluate(() => {
  const button = document.getElementById('kv-stage-protect');
  return { visible: button.offsetParent !== null, disabled: button.disabled, label: button.textContent };
});
const repairFlags = (page) => page.evaluate(() =>
  window.QMSProjectAuthorityG139.project.stones.map((stone) => stone.repairProtected ?? null));

// Which stones wear the protection ring inside their disc (at 0.55 of the 2 mm radius), read from the
// canvas; the centre of every disc keeps its own colour.
async function markedStones(page, at) {
  const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
  const marked = [];
  for (const centre of at) {
    assert.equal(await pixelAt(page, centre), RED, 'a disc keeps its colour at its centre');
    marked.push((await pixelAt(page, { x: centre.x + 1.1 * zoom, y: centre.y })) !== RED);
  }
  return marked;
}

test('selected stones are protected from repair and released again from the toolbar; undo gives back the document', async () => {
  await withStage(async ({ page, edits }) => {
    // Stone 0 is locked, which keeps it out of a repair as well; stone 4's flag is not set.
    await openProject(page, {
      stones: rowOfFive((i) => [{ locked: true }, {}, {}, { repairProtected: true }, { repairProtected: 0 }][i]),
      layers: [{ color: RED, hidden: false }],
      options: BIG,
    });
    const at = [];
    for (let i = 0; i < 5; i += 1) at.push(await screenOf(page, 20 + 30 * i, 80));
    assert.deepEqual(await protectButton(page), { visible: true, disabled: true, label: 'Protect selected stones from repair' }, 'nothing selected');
    assert.deepEqual(await markedStones(page, at), [true, false, false, true, false], 'opened');
    const before = await documentText(page);

    // A selection with one protected stone: every selected stone is protected.
    await clickCanvas(page, at[1]);
    await clickCanvas(page, at[3], ['Shift']);
    assert.deepEqual(await protectButton(page), { visible: true, disabled: false, label: 'Protect selected stones from repair' });
    await page.click('#kv-stage-protect');
    await settle(page);
    assert.deepEqual(await statusLine(page), { text: 'Selected stones protected from Smart Repair.', tone: 'success', elements: 0 });
    assert.deepEqual(await repairFlags(page), [null, true, null, true, 0]);
    assert.deepEqual(await selection(page), [1, 3], 'the protected stones stay selected');
    assert.deepEqual(await markedStones(page, at), [true, true, false, true, false], 'protected');
    assert.equal((await protectButton(page)).label, 'Unprotect selected stones from repair');

    // All of them protected: the click takes the protection away again.
    await page.click('#kv-stage-protect');
    await settle(page);
    assert.deepEqual(await statusLine(page), { text: 'Repair protection removed. Manual edits still stay fixed.', tone: 'success', elements: 0 });
    assert.deepEqual(await repairFlags(page), [null, false, null, false, 0]);
    assert.deepEqual(await markedStones(page, at), [true, false, false, false, false], 'released');
    assert.equal((await protectButton(page)).label, 'Protect selected stones from repair');
    assert.deepEqual(edits, [
      { action: 'toggle_repair_protection', selected: [1, 3] },
      { action: 'toggle_repair_protection', selected: [1, 3] },
    ]);

    // The undo and redo reports say which of the two each step did.
    await page.click('#undo');
    await settle(page);
    assert.equal((await statusLine(page)).text, 'Undid: release 2 stones from repair protection');
    await page.click('#undo');
    await page.waitForFunction((text) => window.QMSProjectAuthorityG139.documentText === text, before);
    assert.equal((await statusLine(page)).text, 'Undid: protect 2 stones from repair');
    assert.deepEqual(await markedStones(page, at), [true, false, false, true, false], 'undone');
    await page.click('#redo');
    await settle(page);
    assert.equal((await statusLine(page)).text, 'Redid: protect 2 stones from repair');
    assert.deepEqual(await repairFlags(page), [null, true, null, true, 0]);
  });
});

// A file may carry the flag as 1 or a text. The ring shows it, so the button offers to release the
// stones and the click does release them, writing the flag back as a real boolean.
test('stones whose repair flag a file wrote as 1 or a text read as protected, and one click releases them', async () => {
  await withStage(async ({ page, edits }) => {
    await openProject(page, {
      stones: rowOfFive((i) => [{ repairProtected: 1 }, {}, { repairProtected: 'yes' }, {}, {}][i]),
      layers: [{ color: RED, hidden: false }],
      options: BIG,
    });
    const at = [];
    for (let i = 0; i < 5; i += 1) at.push(await screenOf(page, 20 + 30 * i, 80));
    assert.deepEqual(await markedStones(page, at), [true, false, true, false, false], 'opened');
    await clickCanvas(page, at[0]);
    await clickCanvas(page, at[2], ['Shift']);
    assert.equal((await protectButton(page)).label, 'Unprotect selected stones from repair');
    await page.click('#kv-stage-protect');
    await settle(page);
    assert.deepEqual(await statusLine(page), { text: 'Repair protection removed. Manual edits still stay fixed.', tone: 'success', elements: 0 });
    assert.deepEqual(await repairFlags(page), [false, null, false, null, null]);
    assert.deepEqual(await markedStones(page, at), [false, false, false, false, false], 'released');
    assert.deepEqual(edits, [{ action: 'toggle_repair_protection', selected: [0, 2] }]);
  });
});

// A stone too small on the screen to hold the ring inside its disc shows no ring: drawn anyway, its
// dark edge would spread past the disc over the stones around it and hide the stone's own colour.
test('the protection ring never reaches past its disc, at any zoom', async () => {
  await withStage(async ({ page }) => {
    await openProject(page, {
      stones: rowOfFive((i) => (i === 0 ? { locked: true } : {})),
      layers: [{ color: RED, hidden: false }],
      options: BIG,
    });
    // Zooms at which the two stones, 30 mm apart, lie a whole number of pixels apart.
    for (const zoom of [1, 1.5, 2, 3, 5, 20]) {
      const outside = await page.evaluate((z) => {
        const stage = window.KVEditorStage;
        stage.setView(z, 4, 4);
        stage.drawNow();
        const ratio = stage.view.ratio;
        const rim = 2 * z * ratio;
        const reach = Math.ceil(rim + 4);
        const context = stage.canvas.getContext('2d');
        // Pixels around a stone's centre that lie wholly outside its disc, as "#rrggbb".
        const around = (x) => {
          const p = stage.toScreen(x, 80);
          const sx = p.x * ratio;
          const sy = p.y * ratio;
          const left = Math.floor(sx) - reach;
          const top = Math.floor(sy) - reach;
          const data = context.getImageData(left, top, 2 * reach + 1, 2 * reach + 1).data;
          const found = [];
          for (let j = 0; j <= 2 * reach; j += 1) {
            for (let i = 0; i <= 2 * reach; i += 1) {
              if (Math.hypot(left + i + 0.5 - sx, top + j + 0.5 - sy) <= rim) continue;
              const k = 4 * (j * (2 * reach + 1) + i);
              found.push([data[k], data[k + 1], data[k + 2], data[k + 3]].join(','));
            }
          }
          return found;
        };
        return { guarded: around(20), plain: around(50) };
      }, zoom);
      assert.deepEqual(outside.guarded, outside.plain, `zoom ${zoom}`);
    }
    // Large enough, the ring shows again.
    await page.evaluate(() => window.KVEditorStage.setView(8, 4, 4));
    const at = [await screenOf(page, 20, 80), await screenOf(page, 50, 80)];
    assert.deepEqual(await markedStones(page, at), [true, false]);
  });
});

test('recolouring: every stone of a colour takes the new one in place, a ninth colour is refused, a running edit or export disables it', async () => {
  await withStage(async ({ page }) => {
    const eight = ['#111111', '#222222', '#333333', '#444444', '#555555', '#666666', '#777777', '#888888'];
    // Stones 0 and 1 on the first layer, one stone on each of the other seven.
    const stones = Array.from({ length: 9 }, (_, i) => ({ x: 10 + 20 * i, y: 80, color: Math.max(0, i - 1), tag: i }));
    await openProject(page, { stones, layers: eight.map((color) => ({ color, hidden: false })), options: BIG });
    const at = [];
    for (let i = 0; i < 9; i += 1) at.push(await screenOf(page, 10 + 20 * i, 80));
    const rows = [
      { name: 'part of a colour, no ninth layer', pick: [0], hex: '#abcdef',
        status: { text: 'This project supports eight colors. Choose an existing visible design color, or select every stone of one color to replace it.', tone: 'error', elements: 0 },
        layers: eight, colors: [0, 0, 1, 2, 3, 4, 5, 6, 7] },
      { name: 'an existing visible colour', pick: [0], hex: '#888888',
        status: { text: 'Recolored 1 stone.', tone: 'success', elements: 0 },
        layers: eight, colors: [7, 0, 1, 2, 3, 4, 5, 6, 7] },
      { name: 'every stone of a colour', pick: [1, 0], hex: '#abcdef',
        status: { text: 'Recolored 2 stones.', tone: 'success', elements: 0 },
        layers: ['#abcdef', ...eight.slice(1)], colors: [0, 0, 1, 2, 3, 4, 5, 6, 7] },
    ];
    for (const row of rows) {
      if (row.name === 'every stone of a colour') await page.click('#undo');
      await settle(page);
      await clickCanvas(page, at[row.pick[0]]);
      for (const index of row.pick.slice(1)) await clickCanvas(page, at[index], ['Shift']);
      await recolorTo(page, row.hex);
      assert.deepEqual(await statusLine(page), row.status, row.name);
      const project = await page.evaluate(() => window.QMSProjectAuthorityG139.project);
      assert.deepEqual(project.layers.map((layer) => layer.color), row.layers, row.name);
      assert.deepEqual(project.stones.map((stone) => stone.color), row.colors, row.name);
    }

    // While an edit runs the control is off; it comes back with the reply.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_edit_g139', async (route) => { await held; await route.continue(); });
    await clickCanvas(page, at[4]);
    await page.fill('#kv-stage-recolor-color', '#123456');
    await page.click('#kv-stage-recolor');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    assert.deepEqual(await recolorButton(page), { visible: true, disabled: true });
    release();
    await settle(page);
    await page.unroute('**/ipc/native_project_edit_g139');
    assert.deepEqual(await recolorButton(page), { visible: true, disabled: false });

    // So it is while an export writes the project: a recolour then would change what the export
    // was asked for, and the host would refuse the export.
    let written;
    const writing = new Promise((resolve) => { written = resolve; });
    await page.route('**/ipc/native_project_export_g150', async (route) => { await writing; await route.continue(); });
    await queueDialogs({ path: path.join(files, 'while-recolouring.png') });
    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await page.click('#exportPNG');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.exporting);
    await page.waitForFunction(() => document.getElementById('kv-stage-recolor').disabled);
    assert.deepEqual(await recolorButton(page), { visible: true, disabled: true });
    assert.equal(await page.locator('#kv-stage-recolor-color').isDisabled(), true);
    written();
    await page.locator('#kv-status').filter({ hasText: 'Native PNG exported: ' }).waitFor();
    await page.unroute('**/ipc/native_project_export_g150');
    await page.waitForFunction(() => !document.getElementById('kv-stage-recolor').disabled);
  });
});

test('Restore original positions puts the selected stones back home, or names what blocks them', async () => {
  await withStage(async ({ page, edits }) => {
    // Stone 1 was dragged from x 50 to 65; stone 3 from x 110 to 95 and its home is now behind stone 2's
    // new place at x 112.
    const moved = { 1: { x: 65, homeX: 50 }, 2: { x: 112, homeX: 80 }, 3: { x: 95, homeX: 110 } };
    await openProject(page, {
      stones: rowOfFive((i) => ({ homeX: 20 + 30 * i, homeY: 80, ...(moved[i] || {}) })),
      layers: [{ color: RED, hidden: false }],
      options: BIG,
    });
    const restore = async () => {
      await page.click('.kv-menu summary:text-is("Edit")');
      await page.click('.kv-menu-items [data-kv-action="restorePositions"]');
    };
    const xs = () => page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.map((stone) => stone.x));

    await restore();
    await page.locator('#kv-status').filter({ hasText: 'Select generated stones with saved original positions' }).waitFor();
    await clickCanvas(page, await screenOf(page, 95, 80));
    await restore();
    await page.locator('#kv-status').filter({ hasText: 'Original positions are occupied or no longer fit' }).waitFor();
    assert.deepEqual(await xs(), [20, 65, 112, 95, 140]);

    await clickCanvas(page, await screenOf(page, 65, 80));
    await restore();
    await page.locator('#kv-status').filter({ hasText: 'Restored 1 stone to its original position.' }).waitFor();
    assert.deepEqual(await xs(), [20, 50, 112, 95, 140]);
    assert.deepEqual(edits.map((sent) => sent.selected), [[], [3], [1]]);
    assert.ok(edits.every((sent) => sent.action === 'restore_positions'));

    // Stones already at home are part of the selection but not of what was restored: the report
    // and the undo step count the one stone that went back.
    await page.click('#undo');
    await page.locator('#kv-status').filter({ hasText: 'Undid: restore 1 stone' }).waitFor();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1, 4]; });
    await restore();
    await page.locator('#kv-status').filter({ hasText: /^Restored / }).waitFor();
    assert.deepEqual(await statusLine(page), { text: 'Restored 1 stone to its original position.', tone: 'success', elements: 0 });
    assert.deepEqual(await xs(), [20, 50, 112, 95, 140]);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.click('#undo');
    await page.locator('#kv-status').filter({ hasText: /^Undid: / }).waitFor();
    assert.equal((await statusLine(page)).text, 'Undid: restore 1 stone');
  });
});

// The host's place for the stone under a mouse click is asked for before the edit: a free spot is
// the clicked point on the host's 0.0001 mm grid.
test('the add tool sends the clicked design point, the active layer and the zoom', async () => {
  await withStage(async ({ page, edits }) => {
    await openProject(page, {
      stones: rowOfFive(),
      layers: [{ color: RED, hidden: false }, { color: BLUE, hidden: false }],
      options: BIG,
    });
    await page.click('.kv-stage-tools button[data-tool="add"]');
    await page.selectOption('#kv-stage-layer', '1');
    const point = { x: 333.5, y: 222.25 };
    const expected = await page.evaluate(([x, y]) => ({ ...window.KVEditorStage.toDesign(x, y), zoom: window.KVEditorStage.zoom }),
      [point.x, point.y]);
    const answered = page.waitForResponse('**/ipc/native_project_edit_g139');
    await clickCanvas(page, point);
    const reply = await answered;
    await settle(page);
    assert.equal(edits.length, 1);
    const { action, x, y, color, zoom } = edits[0];
    assert.deepEqual({ action, color, zoom }, { action: 'add', color: 1, zoom: expected.zoom });
    assert.ok(Math.abs(x - expected.x) <= 0.00005 + 1e-9 && Math.abs(y - expected.y) <= 0.00005 + 1e-9, `${x}, ${y}`);
    assert.deepEqual([x, y], [Math.round(x * 10000) / 10000, Math.round(y * 10000) / 10000]);
    // Whatever the host answers is the user's answer: a refusal is shown, a new stone would load.
    if (reply.status() === 200) assert.equal(await stoneCount(page), 6);
    else {
      const refusal = await reply.json();
      assert.deepEqual(await statusLine(page), { text: refusal, tone: 'error', elements: 0 });
      assert.equal(await stoneCount(page), 5);
    }
  });
});

// A recolour that empties a layer, and its undo, renumber the layers: the colour the user chose to
// add with stays chosen under its new number, and the next added stone gets it.
test('the chosen add colour follows its layer when a recolour or an undo renumbers the layers', async () => {
  const GREEN = '#00aa44';
  await withStage(async ({ page, edits }) => {
    await openProject(page, {
      stones: rowOfFive((i) => ({ color: [0, 1, 2, 1, 2][i] })),
      layers: [{ color: RED, hidden: false }, { color: BLUE, hidden: false }, { color: GREEN, hidden: false }],
      options: BIG,
    });
    const chosen = () => page.evaluate(() => ({ index: window.KVEditorStage.activeLayer,
      text: document.getElementById('kv-stage-layer').selectedOptions[0].textContent }));
    await page.selectOption('#kv-stage-layer', '2');
    // The only red stone turns green (red stays, empty); then a blue one does, and red is dropped.
    for (const stone of [0, 1]) {
      await clickCanvas(page, await screenOf(page, 20 + 30 * stone, 80));
      await recolorTo(page, GREEN);
    }
    assert.deepEqual((await page.evaluate(() => window.QMSProjectAuthorityG139.project.layers)).map((layer) => layer.color),
      [BLUE, GREEN]);
    const cases = [
      ['after the recolour', async () => undefined, 1],
      ['after undo', async () => { await page.click('#undo'); await settle(page); }, 2],
      ['after redo', async () => { await page.click('#redo'); await settle(page); }, 1],
    ];
    for (const [when, step, index] of cases) {
      await step();
      const now = await chosen();
      assert.equal(now.index, index, when);
      assert.match(now.text, new RegExp(`^${index + 1} · (.+ · )?${GREEN}$`), when);
    }
    await page.click('.kv-stage-tools button[data-tool="add"]');
    // The edit goes out once the host has found the stone's place.
    const answered = page.waitForResponse('**/ipc/native_project_edit_g139');
    await clickCanvas(page, await screenOf(page, 80, 130));
    await answered;
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal(edits.at(-1).action, 'add');
    assert.equal(edits.at(-1).color, 1);
  });
});

// A chosen colour an edit drops is still the one the user chose: the undo that brings it back shows
// it chosen again, not whatever colour stood in for it meanwhile.
test('a chosen colour that a recolour drops is chosen again when undo brings it back', async () => {
  const GREEN = '#00aa44';
  await withStage(async ({ page }) => {
    await openProject(page, {
      stones: rowOfFive((i) => ({ color: i === 0 ? 1 : 0 })),
      layers: [{ color: BLUE, hidden: false }, { color: RED, hidden: false }],
      options: BIG,
    });
    const chosen = () => page.evaluate(() => ({ index: window.KVEditorStage.activeLayer,
      colour: window.QMSProjectAuthorityG139.project.layers[window.KVEditorStage.activeLayer].color }));
    await page.selectOption('#kv-stage-layer', '1');
    // The only red stone turns green (red stays, empty); then a blue one does, and red is dropped.
    for (const stone of [0, 1]) {
      await clickCanvas(page, await screenOf(page, 20 + 30 * stone, 80));
      await recolorTo(page, GREEN);
    }
    const undo = async () => { await page.click('#undo'); await settle(page); };
    const cases = [
      ['the first undo: red is back, empty', undo, { index: 1, colour: RED }],
      ['the second undo: red holds its stone again', undo, { index: 1, colour: RED }],
    ];
    for (const [when, step, expected] of cases) {
      await step();
      assert.deepEqual(await chosen(), expected, when);
    }
  });
});

// A file may come with a colour hidden, and a colour review can leave stones on one: without a way
// to show it again its stones stay undrawn, unaddable and out of every export.
test('the chosen colour is hidden and shown again from the toolbar, one undoable edit each', async () => {
  await withStage(async ({ page, edits }) => {
    await openProject(page, {
      stones: rowOfFive((i) => ({ color: i < 2 ? 1 : 0 })),
      layers: [{ color: RED, hidden: false }, { color: BLUE, hidden: true }],
      options: BIG,
    });
    const toggle = () => page.evaluate(() => {
      const button = document.getElementById('kv-stage-layer-visibility');
      return button && { visible: button.offsetParent !== null, disabled: button.disabled, label: button.textContent };
    });
    const hiddenFlags = () => page.evaluate(() => window.QMSProjectAuthorityG139.project.layers.map((layer) => layer.hidden));
    const blueStone = await screenOf(page, 20, 80);
    assert.deepEqual(await toggle(), { visible: true, disabled: false, label: 'Hide colour' }, 'red is chosen');
    assert.notEqual(await pixelAt(page, blueStone), BLUE);

    await page.selectOption('#kv-stage-layer', '1');
    assert.equal((await toggle()).label, 'Show colour');
    const steps = [
      ['show blue', () => page.click('#kv-stage-layer-visibility'), [false, false], 'Colour 2 shown.', 'Hide colour'],
      ['hide it again', () => page.click('#kv-stage-layer-visibility'), [false, true], 'Colour 2 hidden.', 'Show colour'],
      ['undo', () => page.click('#undo'), [false, false], 'Undid: hide colour', 'Hide colour'],
    ];
    for (const [step, act, flags, text, label] of steps) {
      await act();
      await settle(page);
      assert.deepEqual(await hiddenFlags(), flags, step);
      assert.equal((await statusLine(page)).text, text, step);
      assert.equal((await toggle()).label, label, step);
    }
    assert.equal(await pixelAt(page, blueStone), BLUE, 'a shown colour is drawn');
    assert.deepEqual(edits, [
      { action: 'layer_visibility', layer: 1, hidden: false },
      { action: 'layer_visibility', layer: 1, hidden: true },
      { action: 'undo', step: 2 },  // the step the page shows next
    ]);

    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    await page.waitForFunction(() => document.getElementById('kv-stage-layer-visibility').disabled);
    assert.equal(await page.evaluate(() => window.KVEditorGuide.reasonFor('kv-stage-layer-visibility')),
      'Create or open a project first.');
  });
});

// A design with eight colours takes a ninth only in place of one whose stones are all selected, and
// merging a colour into another starts from all its stones: clicking each one is no way to get there.
test('Select colour takes every stone of the chosen colour, so a colour can be merged or replaced', async () => {
  const palette = ['#ff0000', '#00ff00', '#0000ff', '#ffff00', '#ff00ff', '#00ffff', '#808080', '#800000'];
  await withStage(async ({ page }) => {
    const selectButton = () => page.evaluate(() => document.getElementById('kv-stage-select-layer').disabled);
    assert.equal(await selectButton(), true, 'no project, no colour');
    await openProject(page, {
      // Ten stones on eight colours; colour 3 holds stones 2, 8 and 9.
      stones: Array.from({ length: 10 }, (_, i) => ({ x: 12 + 19 * i, y: 80, color: i < 8 ? i : 2, tag: i })),
      layers: palette.map((color, i) => ({ color, hidden: i === 7 })),
      options: BIG,
    });
    const reason = () => page.evaluate(() => window.KVEditorGuide.reasonFor('kv-stage-select-layer'));
    await page.selectOption('#kv-stage-layer', '7');
    assert.equal(await selectButton(), true, 'a hidden colour has no stones to pick');
    assert.equal(await reason(), 'The chosen colour is hidden.');

    await page.selectOption('#kv-stage-layer', '2');
    await page.click('#kv-stage-select-layer');
    assert.deepEqual(await selection(page), [2, 8, 9]);
    assert.equal((await statusLine(page)).text, '3 stones selected');
    await recolorTo(page, '#123456');
    assert.equal((await statusLine(page)).text, 'Recolored 3 stones.', 'the ninth colour replaces the selected one');
    let layers = await page.evaluate(() => window.QMSProjectAuthorityG139.project.layers.map((layer) => layer.color));
    assert.deepEqual(layers, [...palette.slice(0, 2), '#123456', ...palette.slice(3)]);

    // Merging: every stone of the first colour takes the second's.
    await page.selectOption('#kv-stage-layer', '0');
    await page.click('#kv-stage-select-layer');
    assert.deepEqual(await selection(page), [0]);
    await recolorTo(page, palette[1]);
    const project = await page.evaluate(() => window.QMSProjectAuthorityG139.project);
    assert.equal(project.stones[0].color, 1);
    assert.equal(project.stones.filter((stone) => stone.color === 0).length, 0);
    assert.equal(project.layers[0].color, palette[0], 'the emptied colour stays until the next recolour');
    assert.equal(await selectButton(), true, 'an emptied colour has nothing to select');
    assert.equal(await reason(), 'The chosen colour has no stones.');

    // A closed project leaves no colour to select, and none of its colours in the picker.
    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.active);
    assert.deepEqual(await page.evaluate(() => ({ select: document.getElementById('kv-stage-select-layer').disabled,
      colours: document.getElementById('kv-stage-layer').options.length })), { select: true, colours: 0 });
    assert.equal(await reason(), 'Create or open a project first.');
  });
});

test('wheel zoom keeps the point under the cursor; pan, zoom buttons and Fit work even while busy', async () => {
  await withStage(async ({ page }) => {
    await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }], options: BIG });
    const box = await page.locator('#kv-stage-canvas').boundingBox();
    const fitted = await page.evaluate(() => window.KVEditorStage.view);

    // A point off the stones as well as a stone centre stays under the cursor, zooming in and out.
    for (const [design, wheel] of [[{ x: 110, y: 80 }, -400], [{ x: 96.3, y: 74.9 }, 250], [{ x: 110, y: 80 }, 120]]) {
      const cursor = await screenOf(page, design.x, design.y);
      const zoomBefore = await page.evaluate(() => window.KVEditorStage.zoom);
      await page.mouse.move(box.x + cursor.x, box.y + cursor.y);
      await page.mouse.wheel(0, wheel);
      await page.waitForFunction((z) => window.KVEditorStage.zoom !== z, zoomBefore);
      const after = await screenOf(page, design.x, design.y);
      const zoomAfter = await page.evaluate(() => window.KVEditorStage.zoom);
      assert.ok(wheel < 0 ? zoomAfter > zoomBefore : zoomAfter < zoomBefore, `zoom ${zoomBefore} → ${zoomAfter}`);
      assert.ok(Math.hypot(after.x - cursor.x, after.y - cursor.y) <= 1, `moved to ${after.x}, ${after.y} from ${cursor.x}, ${cursor.y}`);
    }
    assert.equal(await pixelAt(page, await screenOf(page, 110, 80)), RED);

    // The pan tool moves the view by the drag.
    await page.click('.kv-stage-tools button[data-tool="pan"]');
    const panBefore = await page.evaluate(() => window.KVEditorStage.pan);
    await dragCanvas(page, { x: 400, y: 300 }, { x: 460, y: 270 });
    const panAfter = await page.evaluate(() => window.KVEditorStage.pan);
    // Pan is kept in floating point after the wheel zooms: equal to the drag within rounding.
    assert.ok(Math.abs(panAfter.x - panBefore.x - 60) < 1e-9 && Math.abs(panAfter.y - panBefore.y + 30) < 1e-9,
      `pan moved by ${panAfter.x - panBefore.x}, ${panAfter.y - panBefore.y}`);

    // With an edit held at the host, selecting is swallowed but the view controls still answer.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_edit_g139', async (route) => {
      await held;
      await route.continue();
    });
    await page.evaluate(() => { window.__rename = window.QMSProjectAuthorityG139.rename('Busy'); });
    // The held edit is let go whatever the checks find, so a failure reports instead of hanging.
    try {
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
      await page.click('.kv-stage-tools button[data-tool="select"]');
      await clickCanvas(page, await screenOf(page, 110, 80));
      assert.deepEqual(await selection(page), []);
      const zoomed = await page.evaluate(() => window.KVEditorStage.zoom);
      await page.click('.kv-stage-tools button[aria-label="Zoom in"]');
      assert.ok(Math.abs(await page.evaluate(() => window.KVEditorStage.zoom) - zoomed * 1.25) < 1e-9);
      await page.click('.kv-stage-tools button[aria-label="Zoom out"]');
      assert.ok(Math.abs(await page.evaluate(() => window.KVEditorStage.zoom) - zoomed) < 1e-9);
      await page.click('.kv-stage-tools button:text-is("Fit")');
      // Fit while busy returns to the fitted zoom and centring across; the height it centres in
      // follows the toolbar and caption as they read while busy, so it is the stage's own fit now.
      const refitted = await page.evaluate(() => window.KVEditorStage.view);
      assert.deepEqual([refitted.zoom, refitted.panX], [fitted.zoom, fitted.panX]);
      assert.deepEqual(await page.evaluate(() => { window.KVEditorStage.fit(); return window.KVEditorStage.view; }), refitted);
    } finally {
      release();
    }
    await page.evaluate(() => window.__rename);
    // The reload after the edit keeps the view the user chose.
    await page.evaluate(() => window.KVEditorStage.setView(7, 10, 20));
    await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Kept view'));
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.pan), { x: 10, y: 20 });
  });
});

// How fast it draws is stage-redraw.bench.mjs's goal, against the bare arc-and-fill loop.
test('a 50,000-stone layout is drawn at fit zoom in its layers\' colours', async () => {
  const layers = ['#d62728', '#1f77b4', '#2ca02c', '#9467bd'].map((color) => ({ color, hidden: false }));
  const stones = [];
  for (let row = 0; row < 200; row += 1) {
    for (let column = 0; column < 250; column += 1) {
      stones.push({ x: 1.2 + 2.4 * column, y: 1.2 + 2.4 * row, color: (row * 7 + column) % 4 });
    }
  }
  await withStage(async ({ page }) => {
    await openProject(page, { stones, layers, options: { width: 600, height: 480, diameter: 2, holeExtra: 0.2, gap: 0.2 } });
    assert.equal(await stoneCount(page), 50000);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    const pixel = await pixelAt(page, await screenOf(page, 1.2, 1.2));
    assert.equal(pixel, '#d62728');
  });
});

// A mixed-size project cuts each stone at its own size: the stage draws each disc at that size too,
// so that what the files cut is what the person saw, and an undo of the sizes draws them as before.
test('stones given their own size are drawn at it, and undo draws them at the size they had again', async () => {
  await withStage(async ({ page }) => {
    await openProject(page, { stones: rowOfFive(), layers: [{ color: RED, hidden: false }],
      options: { width: 200, height: 160 } });
    const applied = async (press, done) => {
      await page.evaluate(() => window.status('', 'info'));
      await page.click(press);
      await page.locator('#kv-status').filter({ hasText: /preview: / }).waitFor();
      await page.click('#mixedApply');
      await page.locator('#kv-status').filter({ hasText: done }).waitFor();
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    };
    await applied('#enablePreview', 'Native mixed activation applied.');
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [1, 3]; });
    await page.selectOption('#sizeTarget', 'SS3');
    await applied('#sizesPreview', 'Native selected size applied.');
    // At 20 pixels a millimetre an SS10 disc (2.8 mm) reaches 28 pixels from its centre and an SS3
    // disc (1.4 mm) 14: a pixel 21 pixels out lies on the first and beside the second.
    const shown = async () => {
      const pixels = [];
      for (const stone of rowOfFive()) {
        await page.evaluate(([x, y]) => {
          const stage = window.KVEditorStage;
          stage.setView(20, stage.view.width / 2 - 20 * x, stage.view.height / 2 - 20 * y);
        }, [stone.x, stone.y]);
        const centre = await screenOf(page, stone.x, stone.y);
        pixels.push([await pixelAt(page, centre), await pixelAt(page, { x: centre.x + 21, y: centre.y })]);
      }
      return pixels;
    };
    const WHITE = '#ffffff';
    assert.deepEqual(await shown(), [[RED, RED], [RED, WHITE], [RED, RED], [RED, WHITE], [RED, RED]]);
    // A selected SS3 stone is ringed on its own hole (1.6 mm, 16 pixels out), not on an SS10 one (30).
    await page.evaluate(() => {
      const stage = window.KVEditorStage;
      stage.select([1]);
      stage.setView(20, stage.view.width / 2 - 20 * 50, stage.view.height / 2 - 20 * 80);
    });
    const centre = await screenOf(page, 50, 80);
    const ring = [await pixelAt(page, { x: centre.x + 18, y: centre.y }), await pixelAt(page, { x: centre.x + 32, y: centre.y })];
    assert.ok(ring[0] !== WHITE && ring[1] === WHITE, `${ring}`);
    await page.evaluate(() => window.KVEditorStage.clearSelection());
    await page.click('#undo');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones.every((stone) => !stone.size70a) &&
      window.QMSProjectAuthorityG139.busy === false);
    assert.deepEqual(await shown(), Array.from({ length: 5 }, () => [RED, RED]));
  });
});

// The outlines that follow the pointer during a drag show the holes the stones will cut: SS3
// lettering dragged in a design that also holds SS10 stones is outlined on its own holes (1.6 mm
// across), not on the largest of the design (3 mm).
test('dragged lettering of a mixed-size design is outlined on its own holes', async () => {
  await withStage(async ({ page }) => {
    const file = writeMixedImageProject('stage-mixed-lettering.qms70a', 5);
    await queueDialogs({ path: file });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: 'Native-owned project opened. Private supported actions only.' }).waitFor();
    await page.evaluate(async () => {
      const session = window.QMSProjectAuthorityG139;
      await session.previewGlyph({ text: 'I', size: 'SS3', extra: 0.2, em: 20, x: 127, y: 127, color: '#22aa44',
        font: 'sans', align: 'center', spacing: 0, rotation: 0 });
      await session.applyGeneration();
    });
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0 && !window.QMSProjectAuthorityG139.busy);
    // The leftmost lettering stone, at 20 pixels a millimetre: left of its outline lies no other.
    const stone = await page.evaluate(() => {
      const stones = window.QMSProjectAuthorityG139.project.stones;
      const lettering = stones.flatMap((s, index) => (s.text65 ? [index] : []));
      const index = lettering.reduce((best, i) => (stones[i].x < stones[best].x ? i : best));
      const stage = window.KVEditorStage;
      stage.select([index]);
      stage.setView(20, stage.view.width / 2 - 20 * stones[index].x, stage.view.height / 2 - 20 * stones[index].y);
      stage.drawNow();
      return { x: stones[index].x, y: stones[index].y };
    });
    const from = await screenOf(page, stone.x, stone.y);
    const box = await page.locator('#kv-stage-canvas').boundingBox();
    // Dragged 10 mm to the right, clear of where the lettering and its selection rings stand.
    await page.mouse.move(box.x + from.x, box.y + from.y);
    await page.mouse.down();
    await page.mouse.move(box.x + from.x + 100, box.y + from.y, { steps: 2 });
    await page.mouse.move(box.x + from.x + 200, box.y + from.y, { steps: 2 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.moving === true);
    // How many of 24 pixels on the left of the dragged stone, `radius` pixels out, the outline inks
    // (it is dashed, so some are gaps).
    const inked = (radius) => page.evaluate(({ x, y, radius }) => {
      const stage = window.KVEditorStage;
      stage.drawNow();
      const ratio = stage.view.ratio;
      const context = stage.canvas.getContext('2d');
      let count = 0;
      for (let k = 0; k < 24; k += 1) {
        const angle = Math.PI + (k / 23 - 0.5) * (Math.PI / 4);
        const px = Math.floor((x + radius * Math.cos(angle)) * ratio);
        const py = Math.floor((y + radius * Math.sin(angle)) * ratio);
        const [r, g, b] = context.getImageData(px, py, 1, 1).data;
        if (r !== 255 || g !== 255 || b !== 255) count += 1;
      }
      return count;
    }, { x: from.x + 200, y: from.y, radius });
    const outline = { own: await inked(16), largest: await inked(30) };
    await page.keyboard.press('Escape');
    await page.mouse.up();
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
    assert.ok(outline.own > 4 && outline.largest === 0, JSON.stringify(outline));
  });
});
