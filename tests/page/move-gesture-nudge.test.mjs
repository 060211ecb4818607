// Moving stones on START.html against the browser test host with the arrow keys, each press a drop of
// the host's move gesture: against the frame edge, onto a neighbour, within and out of a generated
// stone's slot, the lettering of a mixed-size project moved as a whole, and a nudge or a drag that
// another window overtakes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { holdCommand, openEditor, queueDialogs, recordCommands, statusLine, usePageHost } from './page-harness.mjs';
import { writeMixedImageProject } from './stone-stage.mjs';
import { OPENED, MOVED, STONES, writeProject, withProject, pageOf, stonesAt, revision } from './move-gesture-page.mjs';

usePageHost({ scratch: 'move-gesture-nudge' });

// The arrow keys nudge the selection as a drop of the host's move gesture: a tenth of a millimetre a
// press, a millimetre with Shift, each press its own undo step; presses made while one nudge is on
// its way go together in the next. Nothing selected, or a key typed into a field, moves nothing.
test('the arrow keys nudge the selected stones, each press one undoable move', async () => {
  await withProject(async ({ page, sent }) => {
    const press = async (key) => {
      const before = await revision(page);
      await page.keyboard.press(key);
      await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status.revision > r &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy, before);
    };
    const first = await pageOf(page, 20, 80);
    await page.mouse.click(first.x, first.y);
    await page.keyboard.down('Shift');
    await page.mouse.click((await pageOf(page, 50, 80)).x, first.y);
    await page.keyboard.up('Shift');
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
    const start = await stonesAt(page);
    const cases = [
      ['ArrowRight', [0.1, 0]], ['ArrowDown', [0, 0.1]], ['ArrowLeft', [-0.1, 0]], ['ArrowUp', [0, -0.1]],
      ['Shift+ArrowRight', [1, 0]], ['Shift+ArrowDown', [0, 1]],
    ];
    const offsets = [];
    for (const [key, [dx, dy]] of cases) {
      const before = await stonesAt(page);
      await press(key);
      const after = await stonesAt(page);
      offsets.push([key, after.slice(0, 2).map(([x, y], i) => [Math.round((x - before[i][0]) * 1e4) / 1e4,
        Math.round((y - before[i][1]) * 1e4) / 1e4]), after.slice(2)]);
      assert.deepEqual(offsets.at(-1), [key, [[dx, dy], [dx, dy]], start.slice(2)]);
    }
    assert.equal((await statusLine(page)).text, MOVED);
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [0, 1]);
    // Each press is one step of the history.
    for (let step = cases.length; step > 0; step -= 1) {
      await page.click('#undo');
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
    }
    assert.deepEqual(await stonesAt(page), start);
    assert.match((await statusLine(page)).text, /^Undid: move 2 stones$/);

    // Held down, the key repeats faster than the host answers: no press is lost.
    await page.evaluate(() => window.KVEditorStage.select([0, 1]));
    const drops = () => sent.filter((call) => call.args.request.operation === 'drop').length;
    const dropped = drops();
    for (let repeat = 0; repeat < 5; repeat += 1) await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones[0].x > 20.49 &&
      !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
    assert.deepEqual((await stonesAt(page)).slice(0, 2), [[20.5, 80], [50.5, 80]]);
    assert.ok(drops() - dropped <= 5);

    // A field or an open menu keeps its arrow keys; with nothing selected the keys move nothing.
    const kept = await stonesAt(page);
    await page.focus('#projectName');
    await page.keyboard.press('ArrowRight');
    await page.click('details.kv-menu:has([data-kv-action="undo"]) > summary');
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(300);
    assert.deepEqual(await stonesAt(page), kept);
    await page.keyboard.press('Escape');
    // So does a closed menu's button: Down or Up opens its menu instead of moving the stones.
    for (const key of ['ArrowDown', 'ArrowUp']) {
      await page.focus('details.kv-menu:has([data-kv-action="undo"]) > summary');
      await page.keyboard.press(key);
      assert.equal(await page.evaluate(() => document.querySelector('details.kv-menu:has([data-kv-action="undo"])').open), true, key);
      await page.keyboard.press('Escape');
    }
    await page.waitForTimeout(300);
    assert.deepEqual(await stonesAt(page), kept);
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [0, 1]);
    await page.locator('#kv-stage-canvas').focus();
    await page.keyboard.press('Escape');
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(300);
    assert.deepEqual(await stonesAt(page), kept);
  });
});

// The host puts nudged stones at the nearest place they may take: against the frame's edge that is
// where they already are, which is no step of the history. The line says it is the edge, not that
// no change was needed; a generated stone in its slot there is told the same, not to keep pressing.
test('a nudge against the frame edge leaves the stones and says the edge holds them', async () => {
  const EDGE = 'The stone is at the frame\'s edge; it cannot move further that way.';
  const EDGES = 'The stones are at the frame\'s edge; they cannot move further that way.';
  const fixtures = [
    {
      name: 'a stone half a millimetre short of the right edge',
      stones: [{ x: 20, y: 80, color: 0 }, { x: 196.5, y: 80, color: 0 }],
      selected: [1],
      cases: [
        // Half a millimetre short of the edge: the stone goes as far as it may.
        { key: 'Shift+ArrowRight', stones: [[20, 80], [197, 80]], revision: 1, status: MOVED },
        { key: 'Shift+ArrowRight', stones: [[20, 80], [197, 80]], revision: 1, status: EDGE },
        { key: 'ArrowRight', stones: [[20, 80], [197, 80]], revision: 1, status: EDGE },
      ],
      history: { undo: 1, redo: 0 },
    },
    {
      name: 'two generated stones in their slots against the top edge',
      stones: [{ x: 20, y: 3, homeX: 20, homeY: 3, color: 0 }, { x: 50, y: 3, homeX: 50, homeY: 3, color: 0 }],
      selected: [0, 1],
      cases: [
        { key: 'ArrowUp', stones: [[20, 3], [50, 3]], revision: 0, status: EDGES },
        { key: 'ArrowUp', stones: [[20, 3], [50, 3]], revision: 0, status: EDGES },
        { key: 'Shift+ArrowUp', stones: [[20, 3], [50, 3]], revision: 0, status: EDGES },
      ],
      history: { undo: 0, redo: 0 },
    },
  ];
  for (const { name, stones, selected, cases, history } of fixtures) {
    await withProject(async ({ page }) => {
      await page.evaluate((indices) => window.KVEditorStage.select(indices), selected);
      for (const { key, ...expected } of cases) {
        await page.evaluate(() => window.status('', 'info'));
        await page.keyboard.press(key);
        await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
          !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
        assert.deepEqual({ stones: await stonesAt(page), revision: await revision(page), status: (await statusLine(page)).text },
          expected, `${name}: ${key}`);
      }
      assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), history, name);
    }, stones);
  }
});

// A stone ringed by six neighbours one pitch (7 mm) away has no room: the host puts it back where it
// was, which is no step of the history. The line says another stone is in the way, for a press and
// for a drag alike.
test('a nudge or a drop onto a neighbour leaves the stone and says another stone is in the way', async () => {
  const IN_WAY = 'Another stone is in the way; the stone stays where it was.';
  const IN_WAY_MANY = 'Another stone is in the way; the stones stay where they were.';
  const row = Math.round(7 * Math.sqrt(3) / 2 * 1e4) / 1e4;
  const ringed = [[27, 80], [20, 80], [34, 80], [23.5, 80 - row], [30.5, 80 - row], [23.5, 80 + row], [30.5, 80 + row]]
    .map(([x, y]) => ({ x, y, color: 0 }));
  // A lone neighbour one pitch away: the nearest place a pitch from it is the stone's own, where the
  // host puts it back.
  const lone = [[27, 80], [20, 80]].map(([x, y]) => ({ x, y, color: 0 }));
  // A neighbour the stone already stands too close to (a layout imported so): 6 mm away, short of
  // the pitch by less than the snap reach (at least 1 mm), and 3 mm away, by more than it.
  const near = [[27, 80], [21, 80]].map(([x, y]) => ({ x, y, color: 0 }));
  const deep = [[27, 80], [24, 80]].map(([x, y]) => ({ x, y, color: 0 }));
  const NO_PLACE = 'No valid ordinary placement; native project retained';
  const press = (key) => async (page) => page.keyboard.press(key);
  const drag = (dx, dy) => async (page) => {
    const from = await pageOf(page, 27, 80);
    const to = await pageOf(page, 27 + dx, 80 + dy);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 4 });
    await page.mouse.up();
  };
  const cases = [
    { name: 'a press', stones: ringed, selected: [0], move: press('ArrowLeft'), status: IN_WAY },
    { name: 'a press with Shift', stones: ringed, selected: [0], move: press('Shift+ArrowUp'), status: IN_WAY },
    { name: 'a drag', stones: ringed, selected: [0], move: drag(-2, 0), status: IN_WAY },
    { name: 'two stones pressed', stones: ringed, selected: [0, 3], move: press('ArrowRight'), status: IN_WAY_MANY },
    { name: 'a press towards a lone neighbour', stones: lone, selected: [0], move: press('ArrowLeft'), status: IN_WAY },
    // Held long enough for the drag's own look at the place to answer first (a loaded machine), the
    // release says what that look found instead; the stone stays either way.
    { name: 'a short drag towards a lone neighbour', stones: lone, selected: [0], move: drag(-1, 0), status: IN_WAY,
      orLooked: /^Cannot place here: bead 2 leaves 6\.00 mm; required 7\.00 mm\. / },
    { name: 'a press along a lone neighbour', stones: lone, selected: [0], move: press('ArrowUp'),
      status: MOVED, moved: [[27, 79.9], [20, 80]] },
    // A press away from a neighbour the stone overlaps is no press into it: the host takes the
    // stone on to the pitch where that is within reach, and where it is not, its refusal stands
    // (nothing moved); only a press further into it is told the neighbour is in the way.
    { name: 'a press away from a neighbour it overlaps', stones: near, selected: [0], move: press('ArrowRight'),
      status: MOVED, moved: [[28, 80], [21, 80]] },
    { name: 'a press away from a neighbour it overlaps deeply', stones: deep, selected: [0], move: press('ArrowRight'),
      status: NO_PLACE, tone: 'error' },
    { name: 'a press along a neighbour it overlaps deeply', stones: deep, selected: [0], move: press('ArrowUp'),
      status: NO_PLACE, tone: 'error' },
    { name: 'a press further into a neighbour it overlaps', stones: deep, selected: [0], move: press('ArrowLeft'),
      status: IN_WAY },
  ];
  for (const { name, stones, selected, move, status, moved = null, orLooked = null, tone = null } of cases) {
    const at = moved ?? stones.map((stone) => [stone.x, stone.y]);
    await withProject(async ({ page }) => {
      await page.evaluate((indices) => window.KVEditorStage.select(indices), selected);
      await page.evaluate(() => window.status('', 'info'));
      await move(page);
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      const steps = moved === null ? 0 : 1;
      const line = await statusLine(page);
      const expected = orLooked !== null && orLooked.test(line.text)
        ? { text: line.text, tone: 'warning', elements: 0 }
        : { text: status, tone: tone ?? (moved === null ? 'info' : 'success'), elements: 0 };
      assert.deepEqual({ stones: await stonesAt(page), revision: await revision(page), status: line },
        { stones: at, revision: steps, status: expected }, name);
      assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), { undo: steps, redo: 0 }, name);
    }, stones);
  }
});

// A generated stone in its slot pressed again and again towards a stone or the frame's edge that it
// meets before it leaves the slot's reach hears the same every time: what is in its way, not to keep
// pressing, since the presses kept would carry it only as far as that. The host puts it back in its
// slot while the presses add up within the reach, and where they were past it.
test('presses of a generated stone towards what it meets within its slot\'s reach say the same each time', async () => {
  const IN_WAY = 'Another stone is in the way; the stone stays where it was.';
  const EDGE = 'The stone is at the frame\'s edge; it cannot move further that way.';
  const row = Math.round(7 * Math.sqrt(3) / 2 * 1e4) / 1e4;
  const homed = (at) => at.map(([x, y]) => ({ x, y, homeX: x, homeY: y, color: 0 }));
  const fixtures = [
    { name: 'ringed by six neighbours one pitch away', key: 'Shift+ArrowLeft', status: IN_WAY,
      at: [[27, 80], [20, 80], [34, 80], [23.5, 80 - row], [30.5, 80 - row], [23.5, 80 + row], [30.5, 80 + row]] },
    { name: 'a lone neighbour one pitch away', key: 'Shift+ArrowLeft', status: IN_WAY, at: [[27, 80], [20, 80]] },
    { name: 'a lone neighbour half a millimetre beyond the pitch', key: 'Shift+ArrowLeft', status: IN_WAY,
      at: [[27.5, 80], [20, 80]] },
    { name: 'the frame\'s edge a quarter of a millimetre away', key: 'ArrowRight', status: EDGE,
      at: [[196.75, 80], [20, 80]] },
    // Half a millimetre from the edge, a neighbour off the way's line is met 0.13 mm along it.
    { name: 'a neighbour met before the edge', key: 'ArrowRight', status: IN_WAY, at: [[196.5, 80], [197, 86.99]] },
  ];
  for (const { name, key, status, at } of fixtures) {
    await withProject(async ({ page }) => {
      await page.evaluate(() => window.KVEditorStage.select([0]));
      const said = [];
      for (let presses = 0; presses < 4; presses += 1) {
        await page.evaluate(() => window.status('', 'info'));
        await page.keyboard.press(key);
        await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
          !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
        said.push((await statusLine(page)).text);
      }
      assert.deepEqual({ said, stones: await stonesAt(page), revision: await revision(page),
        history: await page.evaluate(() => window.QMSProjectAuthorityG139.history) },
      { said: Array(4).fill(status), stones: at, revision: 0, history: { undo: 0, redo: 0 } }, name);
    }, homed(at));
  }
});

// A generated stone keeps its slot (homeX, homeY), and a drop within the snap reach of that slot puts
// it back there, a reach longer than a press moves it. The presses that leave such a stone in its
// slot add up, while they go one way, until they carry it out; a press the other way starts again.
test('arrow presses carry a generated stone out of its slot, one way at a time', async () => {
  const HELD = 'Still in the original slot: a generated stone snaps back to it until it goes further. Keep pressing to move it out.';
  const stones = STONES.map((stone) => ({ ...stone, homeX: stone.x, homeY: stone.y }));
  await withProject(async ({ page }) => {
    await page.evaluate(() => window.KVEditorStage.select([2]));
    const press = async (key) => {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press(key);
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      return { at: (await stonesAt(page))[2], status: (await statusLine(page)).text };
    };
    // 1 mm is inside the slot's reach (at least a quarter of the 4 mm stone) at any zoom.
    const cases = [
      { key: 'Shift+ArrowRight', expected: { at: [80, 80], status: HELD } },
      // The other way: the press to the right is let go, so this one alone stays in the slot too.
      { key: 'Shift+ArrowLeft', expected: { at: [80, 80], status: HELD } },
    ];
    for (const { key, expected } of cases) assert.deepEqual(await press(key), expected, key);
    // A press the host refuses keeps its refusal on the line and carries nothing to the next press.
    const REFUSED = 'Native project lock unavailable';
    const refused = await holdCommand(page, 'native_project_move_g141', { refusal: REFUSED });
    await page.keyboard.press('Shift+ArrowLeft');
    await refused.arrived;
    refused.release();
    await page.locator('#kv-status').filter({ hasText: REFUSED }).waitFor();
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
    await page.waitForTimeout(300);
    assert.deepEqual(await statusLine(page), { text: REFUSED, tone: 'error', elements: 0 });
    await refused.stop();
    assert.deepEqual(await press('Shift+ArrowLeft'), { at: [80, 80], status: HELD });
    // Further presses to the left add up until the stone leaves its slot, by all of them at once.
    let shown = null;
    let presses = 1;
    while (presses < 6) {
      presses += 1;
      shown = await press('Shift+ArrowLeft');
      if (shown.status !== HELD) break;
      assert.deepEqual(shown.at, [80, 80]);
    }
    assert.deepEqual(shown, { at: [80 - presses, 80], status: MOVED });
    assert.ok(presses >= 2 && presses <= 3, `${presses} presses`);
    assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.history), { undo: 1, redo: 0 });
    // Out of its slot the stone follows each press.
    assert.deepEqual(await press('ArrowUp'), { at: [80 - presses, 79.9], status: MOVED });
  }, stones);
});

// Presses kept in a slot are a start on those stones, in that project, within the slot's pull: a
// choice of other stones, another project at the same revision, or a wall the stone rests against
// starts again from the press alone.
test('presses kept in a slot are not carried to other stones, another project or past the slot', async () => {
  const HELD = 'Still in the original slot: a generated stone snaps back to it until it goes further. Keep pressing to move it out.';
  const homed = (stones) => stones.map((stone) => ({ ...stone, homeX: stone.x, homeY: stone.y }));
  await withProject(async ({ page, sent }) => {
    const press = async (key) => {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press(key);
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      const drop = sent.filter((call) => call.args.request.operation === 'drop').at(-1).args.request;
      return { dx: drop.dx, status: (await statusLine(page)).text };
    };
    await page.evaluate(() => window.KVEditorStage.select([2]));
    const cases = [
      { name: 'other stones chosen and then these again', carried: false, between: async () => {
        await page.evaluate(() => { window.KVEditorStage.select([1]); window.KVEditorStage.select([2]); });
      } },
      { name: 'another project at the same revision', carried: false, between: async () => {
        const before = await revision(page);
        await queueDialogs({ path: writeProject(homed(STONES)) });
        await page.click('#open');
        await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
        assert.equal(await revision(page), before);
        await page.evaluate(() => window.KVEditorStage.select([2]));
      } },
      { name: 'nothing between', carried: true, between: async () => {} },
    ];
    for (const { name, carried, between } of cases) {
      const first = await press('ArrowRight');
      assert.equal(first.status, HELD, name);
      await between();
      const next = await press('ArrowRight');
      assert.deepEqual(next, { dx: carried ? Math.round((first.dx + 0.1) * 1e4) / 1e4 : 0.1, status: HELD }, name);
    }
  }, homed(STONES));
  // A generated stone whose slot is against the frame's edge: a press outwards stays where it is
  // however many are made, and the presses sent never add up past a stone's diameter (4 mm).
  await withProject(async ({ page, sent }) => {
    await page.evaluate(() => window.KVEditorStage.select([1]));
    const sentDx = [];
    for (let presses = 0; presses < 6; presses += 1) {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press('Shift+ArrowRight');
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      sentDx.push(sent.filter((call) => call.args.request.operation === 'drop').at(-1).args.request.dx);
      assert.deepEqual((await stonesAt(page))[1], [197, 80]);
    }
    assert.ok(sentDx.every((dx) => dx <= 4), JSON.stringify(sentDx));
  }, homed([{ x: 20, y: 80, color: 0 }, { x: 197, y: 80, color: 0 }]));
});

// A mixed-size project has no move gesture: its lettering moves as a whole, laid again by the
// host's lettering job where it was taken; its image stones stay where they were laid, and the
// page says so before it sends anything.
test('in a mixed-size project the arrow keys and a drag move the lettering as a whole; image stones stay', async () => {
  const MIXED_MOVE = 'In a mixed-size project only lettering moves, one text at a time: select stones of a single lettering.';
  const LETTERING_MOVED = 'Lettering moved. Undo restores it where it was.';
  const BLOCKED = 'The lettering would overlap cutting holes or leave the frame there. It stays where it was.';
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, 'native_project_');
  try {
    // Ten SS10 image stones along the top of a 254 × 254 mm frame, and lettering laid by the host.
    const file = writeMixedImageProject('move-mixed.qms70a', 10);
    await queueDialogs({ path: file });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await page.evaluate(async () => {
      const session = window.QMSProjectAuthorityG139;
      await session.previewGlyph({ text: 'IL', size: 'SS10', extra: 0.2, em: 20, x: 127, y: 127, color: '#22aa44',
        font: 'sans', align: 'center', spacing: 0, rotation: 0 });
      await session.applyGeneration();
    });
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);
    await page.evaluate(() => window.KVEditorStage.drawNow());
    const lettering = () => page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      const [object] = session.document.typography.objects;
      const stones = session.project.stones.flatMap((stone, index) => (stone.text65 === object.id ? [index] : []));
      return { x: object.x, y: object.y, stones, imageStones: session.project.stones.filter((stone) => !stone.text65)
        .map((stone) => [stone.x, stone.y]) };
    });
    const settle = () => page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving &&
      !window.QMSProjectAuthorityG139.busy && document.getElementById('kv-status').textContent !== '');
    const start = await lettering();
    assert.ok(start.stones.length > 0);
    const glyphBegins = () => sent.filter((call) => call.name === 'native_project_glyph_g165' &&
      call.args.request.operation === 'begin').map((call) => call.args.request);
    const moveCalls = () => sent.filter((call) => call.name === 'native_project_move_g141');

    // Selections the page will not move: said at once, nothing sent.
    for (const [name, selected] of [['an image stone', [0]], ['image stones and lettering', [0, start.stones[0]]]]) {
      const before = sent.length;
      await page.evaluate((chosen) => window.KVEditorStage.select(chosen), selected);
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press('ArrowRight');
      await settle();
      assert.deepEqual([(await statusLine(page)).text, (await statusLine(page)).tone], [MIXED_MOVE, 'error'], name);
      assert.equal(sent.length, before, name);
    }

    // One stone of the lettering chosen: the whole text moves, and stays chosen for the next press.
    const cases = [['ArrowRight', 127.1, 127], ['Shift+ArrowDown', 127.1, 128]];
    await page.evaluate((chosen) => window.KVEditorStage.select(chosen), [start.stones[0]]);
    for (const [key, x, y] of cases) {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press(key);
      await settle();
      assert.equal((await statusLine(page)).text, LETTERING_MOVED, key);
      const now = await lettering();
      assert.deepEqual([now.x, now.y], [x, y], key);
      assert.deepEqual(now.imageStones, start.imageStones, key);
      assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), now.stones, key);
      assert.deepEqual([glyphBegins().at(-1).params.x, glyphBegins().at(-1).params.y], [x, y], key);
    }

    // A drag of a lettering stone moves the text by as far as the pointer went.
    const moved = await lettering();
    const from = await page.evaluate((index) => window.QMSProjectAuthorityG139.project.stones[index], moved.stones[0]);
    const press = await pageOf(page, from.x, from.y);
    const to = await pageOf(page, from.x + 10, from.y);
    await page.evaluate(() => window.status('', 'info'));
    await page.mouse.move(press.x, press.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    await settle();
    assert.equal((await statusLine(page)).text, LETTERING_MOVED);
    const dragged = await lettering();
    const travelled = await page.evaluate(([a, b]) => (b.x - a.x) / window.KVEditorStage.zoom, [press, to]);
    assert.ok(Math.abs(dragged.x - (moved.x + travelled)) < 0.01, `${dragged.x} after ${travelled} mm`);
    assert.equal(dragged.y, moved.y);
    assert.deepEqual(moveCalls(), [], 'no move gesture is asked of the host');

    // Each move is one step of the history.
    await page.click('#undo');
    await page.locator('#kv-status').filter({ hasText: 'Undid: move lettering' }).waitFor();
    assert.deepEqual([(await lettering()).x, (await lettering()).y], [moved.x, moved.y]);

    // Let go over the image stones, the lettering cannot stand: it stays, and its job is let go.
    const undone = await lettering();
    const stone = await page.evaluate((index) => window.QMSProjectAuthorityG139.project.stones[index], undone.stones[0]);
    const grip = await pageOf(page, stone.x, stone.y);
    const over = await pageOf(page, stone.x - (undone.x - 47), stone.y - (undone.y - 15));
    const cancels = () => sent.filter((call) => call.name === 'native_project_glyph_g165' &&
      call.args.request.operation === 'cancel').length;
    const cancelled = cancels();
    await page.evaluate(() => window.status('', 'info'));
    await page.mouse.move(grip.x, grip.y);
    await page.mouse.down();
    await page.mouse.move(over.x, over.y, { steps: 5 });
    await page.mouse.up();
    await page.locator('#kv-status').filter({ hasText: BLOCKED }).waitFor();
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && window.QMSProjectAuthorityG139.generationPreview === null);
    assert.deepEqual(await lettering(), undone);
    assert.equal(cancels(), cancelled + 1);

    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

// Another window (here an edit sent straight to the host) changes the project while a stone is
// dragged, or before an arrow key nudges a stone this window chose on the project as it showed it:
// the host ends the gesture, or refuses it at the old revision. The page shows the project as it is
// now and says nothing moved, instead of the host's sentence over the old project.
test('a drag or a nudge that another window overtakes shows the project as it is now and says nothing moved', async () => {
  const said = 'The project changed outside this window; its latest state is now shown. Nothing was moved; ' +
    'move the stones again on the project as shown.';
  const elsewhere = (page, hex) => page.evaluate(async (colour) => {
    const { session, revision } = window.QMSProjectAuthorityG139.status;
    return window.CorvensteadHost.invoke('native_project_edit_g139',
      { session, expectedRevision: revision, jobId: 1, edit: { action: 'recolor', selected: [4], hex: colour } });
  }, hex);
  const cases = [
    {
      name: 'a drag', move: async (page) => {
        const first = await pageOf(page, 20, 80);
        const zoom = await page.evaluate(() => window.KVEditorStage.zoom);
        await page.mouse.move(first.x, first.y);
        await page.mouse.down();
        await page.mouse.move(first.x, first.y + 2.5 * zoom, { steps: 3 });
        await page.waitForFunction(() => window.QMSProjectAuthorityG139.moving);
        const changed = await elsewhere(page, '#00ff00');
        await page.mouse.move(first.x, first.y + 5 * zoom, { steps: 3 });
        await page.mouse.up();
        return changed;
      },
    },
    {
      name: 'a nudge', move: async (page) => {
        const first = await pageOf(page, 20, 80);
        await page.mouse.click(first.x, first.y);
        await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
        const changed = await elsewhere(page, '#0000ff');
        await page.keyboard.press('ArrowRight');
        return changed;
      },
    },
  ];
  for (const { name, move } of cases) {
    await withProject(async ({ page }) => {
      const changed = await move(page);
      await page.locator('#kv-status').filter({ hasText: said }).waitFor();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.moving && !window.QMSProjectAuthorityG139.busy);
      assert.deepEqual([(await statusLine(page)).tone, await revision(page), await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones)],
        ['error', changed.revision, JSON.parse(changed.documentText).stones], name);
    });
  }
});
