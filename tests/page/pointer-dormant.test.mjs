// The pointer-editing bridges on START.html against the browser test host: this page edits through
// the project session, so the drop bridge, the drop hint and the edit bridge are published but hook
// nothing. A person's select, delete, undo and SVG export send the very same host commands with the
// three scripts as with the scripts served empty, and never a drop, edit or mixed-size command.
// The bridges' requests are also run against the host's own drop and edit commands, outside the
// browser, for an ordinary editor written here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, host, openEditor, queueDialogs, recordCommands, usePageHost } from './page-harness.mjs';
import { lendShell } from './shell-stand-in.mjs';

usePageHost({ scratch: 'pointer-dormant' });

const SCRIPTS = ['native-drop70z.js', 'touch-drop.js', 'native-edit70z.js'];
// The page's shared reading of hidden layers and protection flags, which the bridges ask.
const rulesSource = readFileSync(new URL('../../web/assets/stone-rules.js', import.meta.url), 'utf8');
// The page's shared holder of browser locks, which the drop bridge holds its contexts' locks through.
const heldLocksSource = readFileSync(new URL('../../web/assets/held-locks.js', import.meta.url), 'utf8');
const OPENED = 'Native-owned project opened. Private supported actions only.';

// Three stones in a row on a 200 × 160 mm frame.
function projectFile(name) {
  const file = path.join(files, name);
  writeFileSync(file, JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Pointer fixture', palette: [], source: null, version: 1,
    layers: [{ color: '#ff0000', hidden: false }],
    options: {
      bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0, cropL: 0, cropR: 0, cropT: 0,
      density: 100, detail: 65, diameter: 4, edge: 35, font: 'Arial', fontSize: 150, gap: 1, height: 160, holeExtra: 2,
      ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill', offsetX: 0, offsetY: 0, rotation: 0,
      scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE', threshold: 220, white: 245, width: 200,
    },
    stones: [50, 100, 150].map((x, tag) => ({ x, y: 80, color: 0, homeX: x, homeY: 80, tag })),
  }));
  return file;
}

const stoneCount = (page) => page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length);

// Opens the fixture, selects and deletes the middle stone, undoes, and exports an SVG; returns the
// commands sent and which bridges the page published.
async function walk(withBridges, run) {
  const editor = await openEditor({
    beforeLoad: withBridges ? undefined : async (page) => {
      for (const name of SCRIPTS) {
        await page.route(`**/assets/${name}`, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
      }
    },
  });
  const { page } = editor;
  const sent = recordCommands(page, 'native_');
  try {
    const published = await page.evaluate(() => ({
      drop: typeof window.QMSNativeDrop70Z, edit: typeof window.QMSNativeEdit70Z, hint: typeof window.KVDropHint,
      hooked: [window.QMSNativeDrop70Z?.hooked, window.QMSNativeEdit70Z?.hooked, window.KVDropHint?.installed],
    }));
    await queueDialogs({ path: projectFile(`pointer-${run}.qmsproject`) });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: OPENED }).waitFor();
    await page.waitForFunction(() => window.KVEditorStage.view.width > 0);

    const middle = await page.evaluate(() => window.KVEditorStage.toScreen(100, 80));
    await page.locator('#kv-stage-canvas').click({ position: middle });
    assert.deepEqual(await page.evaluate(() => window.KVEditorStage.selection), [1]);
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones.length === 2);
    await page.click('#undo');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project.stones.length === 3 &&
      !window.QMSProjectAuthorityG139.busy);
    assert.equal(await stoneCount(page), 3);

    // The SVG goes through the session's export here, not through the cutting-machine check.
    await page.evaluate(() => { window.KVExportPanel.interceptSVG = null; });
    await queueDialogs({ path: path.join(files, `pointer-${run}.svg`) });
    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await page.click('#exportSVG');
    await page.locator('#kv-status').filter({ hasText: 'Native SVG exported: ' }).waitFor();

    const { pageErrors, consoleErrors, failedAssets, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, failedAssets, violations },
      { pageErrors: [], consoleErrors: [], failedAssets: [], violations: [] });
    return { sent, published };
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// What the session was asked to do: the edits and the export formats, in order.
const sessionWork = (sent) => sent
  .filter((call) => call.name === 'native_project_edit_g139' || call.name === 'native_project_export_g150')
  .map((call) => (call.name === 'native_project_edit_g139' ? call.args.edit : call.args.request.format));

test('on START.html the pointer bridges stay dormant: the session commands are the same as without them', async () => {
  const withBridges = await walk(true, 'with');
  const without = await walk(false, 'without');

  assert.deepEqual(withBridges.published, { drop: 'object', edit: 'object', hint: 'object', hooked: [false, false, false] });
  assert.deepEqual(without.published, { drop: 'undefined', edit: 'undefined', hint: 'undefined', hooked: [undefined, undefined, undefined] });

  const bridgeCommands = withBridges.sent.map((call) => call.name)
    .filter((name) => /^native_(drop|edit)_/.test(name) || name === 'native_radius_run');
  assert.deepEqual(bridgeCommands, []);
  assert.deepEqual(sessionWork(withBridges.sent), [{ action: 'delete', selected: [1] }, { action: 'undo', step: 1 }, 'svg']);
  assert.deepEqual(sessionWork(withBridges.sent), sessionWork(without.sent));
  // A press on a stone begins the stage's own move gesture and the release cancels it; that cancel
  // goes out only once the begin has answered, in its own time, so it may pass the delete's edit or,
  // on a busy machine, come after the walk has ended. The gesture's calls are compared apart from the
  // order of the others: the same begins, and nothing but begins and cancels.
  const names = (sent) => sent.map((call) => call.name).filter((name) => name !== 'native_project_move_g141');
  assert.deepEqual(names(withBridges.sent), names(without.sent));
  const gesture = (sent) => sent.filter((call) => call.name === 'native_project_move_g141')
    .map((call) => call.args.request.operation);
  const begins = (sent) => gesture(sent).filter((operation) => operation === 'begin');
  assert.deepEqual(begins(withBridges.sent), begins(without.sent));
  for (const sent of [withBridges.sent, without.sent]) {
    assert.ok(gesture(sent).every((operation) => operation === 'begin' || operation === 'cancel'), gesture(sent).join());
  }
});

// ---- The drop bridge against the host's own drop commands ------------------------------------------

// The host's command channel as the desktop shell's bridge offers it to page scripts.
const hostBridge = () => ({
  async invoke(name, args) {
    const response = await fetch(host.base + 'ipc/' + name, {
      method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'application/json' },
    });
    const value = await response.json();
    if (!response.ok) throw value;
    return value;
  },
});

// The bridges send their releases without waiting for them, and the host may answer a later request
// on another connection first: ask the registry until the releases have arrived (at most 10 s, for
// a busy machine).
async function statsAfterReleases(bridge, name) {
  let stats = await bridge.invoke(name, {});
  for (let tries = 0; stats.liveContexts !== 0 && tries < 500; tries += 1) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    stats = await bridge.invoke(name, {});
  }
  return stats;
}

test('the drop bridge of an ordinary editor drags, nudges and adds through the host\'s own drop commands', async () => {
  const source = readFileSync(new URL('../../web/assets/native-drop70z.js', import.meta.url), 'utf8');
  const statuses = [];
  const bridge = hostBridge();
  const window = {
    CorvensteadHost: bridge,
    QMSNativeFilled70X: { backend: 'native' },
    QMSNativeColor70Z: {
      resolveProfile: async () => (await bridge.invoke('native_color_profile_rr22', { saved: null })).profile,
    },
    // Five stones 10 mm apart on a 100 mm frame: 3.6 mm between centres keeps the clearance.
    stones: [10, 20, 30, 40, 50].map((x) => ({ x, y: 50, color: 0, homeX: x, homeY: 50 })),
    layers: [{ color: '#ff0000', hidden: false }],
    options: { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100 },
    selected: new Set(),
    revision: 1,
    sourceSelectionSequence: 1,
    activeColor: 0,
    zoom: 4,
    status: (text, tone) => statuses.push({ text, tone }),
  };
  lendShell(window);
  new Function('window', rulesSource)(window);
  new Function('window', heldLocksSource)(window);
  new Function('window', 'document', source)(window, undefined);
  const drop = window.QMSNativeDrop70Z;

  // A drag of stone 1 by 2 mm to a free spot.
  window.selected = new Set([1]);
  const original = window.stones[1];
  window.stones[1] = { ...original, x: 22 };
  assert.equal(await drop.finishManual(new Map([[1, original]]), true, false, null, null), true, JSON.stringify(statuses));
  assert.deepEqual([window.stones[1].x, statuses.at(-1).text], [22, 'Selected stones moved.']);

  // Nudges on the 0.0001 mm grid; onto a neighbour is refused.
  assert.equal(await drop.moveSelection(0.1, 0.2), true, JSON.stringify(statuses));
  assert.deepEqual([window.stones[1].x, window.stones[1].y], [22.1, 50.2]);
  assert.equal(await drop.moveSelection(6, 0), false);
  assert.equal(statuses.at(-1).text, 'Move rejected by exact hole spacing or bounds.');
  assert.equal(await drop.restoreHomePositions(), true, JSON.stringify(statuses));
  assert.deepEqual([window.stones[1].x, window.stones[1].y], [20, 50]);

  // A new stone in free space, selected alone.
  assert.equal(await drop.addManualStone({ x: 70, y: 70, color: 0 }, null, null), true, JSON.stringify(statuses));
  assert.deepEqual([window.stones.length, [...window.selected], statuses.at(-1).text], [6, [5], 'Stone added.']);

  // Every context the bridge opened was released again.
  const stats = await statsAfterReleases(bridge, 'native_drop_stats');
  assert.deepEqual([stats.liveContexts, stats.preparations], [0, 2]);
});

// The settings of a layout the drop bridge edits, and of the project file its stones are saved in.
const layoutOptions = (overrides) => ({
  bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0, cropL: 0, cropR: 0, cropT: 0,
  density: 100, detail: 65, diameter: 2.8, edge: 35, font: 'Arial', fontSize: 150, gap: 0.6, height: 100, holeExtra: 0.2,
  ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1, mode: 'fill', offsetX: 0, offsetY: 0, rotation: 0,
  scale: 100, size: 'SS10', spaceX: 0, spaceY: 0, text: 'SHINE', threshold: 220, white: 245, width: 100, ...overrides,
});

// Opens the stones in a project session of the host and saves it: null when saved, else the refusal.
async function saveThroughHost(bridge, name, options, stones) {
  const file = path.join(files, `${name}.qmsproject`);
  writeFileSync(file, JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name, palette: [], source: null, version: 1,
    layers: [{ color: '#ff0000', hidden: false }], options, stones,
  }));
  await queueDialogs({ path: file });
  const { grant } = await bridge.invoke('pick_file', { kind: 'project' });
  const { session, revision } = await bridge.invoke('native_project_open_g139', { grant });
  try {
    await queueDialogs({ path: path.join(files, `${name}-saved.qmsproject`) });
    await bridge.invoke('native_project_save_g139', { session, expectedRevision: revision });
    return null;
  } catch (failure) {
    return failure;
  } finally {
    await bridge.invoke('native_project_close_g139', { session, expectedRevision: revision }).catch(() => undefined);
  }
}

// The ordinary editor the drop bridge works in: one layer, stones on the line y = 5 at `xs`, the
// statuses it reports collected in `statuses`.
function ordinaryEditorWindow(bridge, xs, options, statuses) {
  return {
    CorvensteadHost: bridge,
    QMSNativeFilled70X: { backend: 'native' },
    QMSNativeColor70Z: { resolveProfile: async () => '' },
    KVEditorShell: { yieldToPage: () => new Promise((resolve) => setTimeout(resolve, 0)) },
    stones: xs.map((x) => ({ x, y: 5, color: 0 })),
    layers: [{ color: '#ff0000', hidden: false }],
    options,
    selected: new Set(),
    revision: 1,
    sourceSelectionSequence: 1,
    activeColor: 0,
    zoom: 4,
    status: (text, tone) => statuses.push({ text, tone }),
  };
}

// 3.0 mm holes: the gap's floor is 0.51 mm. A gap of 0.50999 mm below it carries a fifth decimal, so
// the slot search answers unrounded centres, while the final check judges with the floored gap, on
// the 0.0001 mm grid: 11.51026 is judged as 11.5103, exactly one pitch from 8.0003, and a stone kept
// at 11.51026 would lie a hair too close, where the save refuses the project. A gap of 0.60001 mm
// above its floor, or a hole of an odd number of 0.0001 mm steps (3.0001 mm), keeps the check off the
// grid: the centre is judged, and kept, as given (11.60032 rounded to 11.6003 would overlap). Options
// without a density are read by the host as density 100, on the grid like the others.
test('a drag or an add through the drop bridge keeps the centre the final check judged, and the project saves', async () => {
  const source = readFileSync(new URL('../../web/assets/native-drop70z.js', import.meta.url), 'utf8');
  const bridge = hostBridge();
  const cases = [
    { name: 'add-below-floor', set: { gap: 0.50999 }, stones: [8.0003], add: 11.51026, kept: 11.5103 },
    { name: 'drag-below-floor', set: { gap: 0.50999 }, stones: [8.0003, 20], drag: 11.51026, kept: 11.5103 },
    { name: 'add-off-grid', set: { gap: 0.60001 }, stones: [8.0003], add: 11.60032, kept: 11.60032 },
    { name: 'drag-off-grid', set: { gap: 0.60001 }, stones: [8.0003, 20], drag: 11.60032, kept: 11.60032 },
    { name: 'add-odd-hole', set: { diameter: 2.8001 }, stones: [8.0003], add: 11.60042, kept: 11.60042 },
    { name: 'drag-without-density', set: { gap: 0.50999, density: undefined }, stones: [8.0003, 20], drag: 11.51026, kept: 11.5103 },
  ];
  for (const c of cases) {
    const statuses = [];
    const options = layoutOptions(c.set);
    const window = ordinaryEditorWindow(bridge, c.stones, options, statuses);
    lendShell(window);
    new Function('window', rulesSource)(window);
    new Function('window', heldLocksSource)(window);
    new Function('window', 'document', source)(window, undefined);
    const drop = window.QMSNativeDrop70Z;
    if (c.add !== undefined) {
      assert.equal(await drop.addManualStone({ x: c.add, y: 5, color: 0 }, null, null), true, `${c.name} ${JSON.stringify(statuses)}`);
    } else {
      window.selected = new Set([1]);
      const original = window.stones[1];
      window.stones[1] = { ...original, x: c.drag };
      assert.equal(await drop.finishManual(new Map([[1, original]]), true, false, null, null), true, `${c.name} ${JSON.stringify(statuses)}`);
    }
    assert.deepEqual([window.stones.at(-1).x, window.stones.at(-1).y], [c.kept, 5], c.name);
    // A project file carries its density: the one the drop read for a density left out.
    const saved = { ...options, density: options.density ?? 100 };
    assert.equal(await saveThroughHost(bridge, c.name, saved, window.stones), null, c.name);
    // Each case is a fresh bridge whose first context has the identity the last case's had: the
    // host refuses it as a duplicate until the last one's release has arrived.
    assert.equal((await statsAfterReleases(bridge, 'native_drop_stats')).liveContexts, 0, c.name);
  }
});

// A restored stone keeps its home exactly, and the final check judges it rounded on the grid. The
// portrait engine's homes lie off the grid (pitch 3.60001): 5.10001 beside 1.5 is more than a pitch
// away as kept and is restored; 11.60026 beside 8.0003 is judged as 11.6003, one pitch away, but kept
// 3.59996 away, where the save would refuse it, and is not restored.
test('a home restored off the grid through the drop bridge is judged where it is kept, and the project saves', async () => {
  const scripts = ['precision-adapter.js', 'native-validation70z.js', 'native-drop70z.js']
    .map((name) => readFileSync(new URL(`../../web/assets/${name}`, import.meta.url), 'utf8'));
  const bridge = hostBridge();
  const cases = [
    { name: 'engine-home', stones: [1.5, 20], home: 5.10001, restored: true },
    { name: 'home-short-of-a-pitch', stones: [8.0003, 20], home: 11.60026, restored: false },
  ];
  for (const c of cases) {
    const statuses = [];
    const options = layoutOptions({});
    const window = ordinaryEditorWindow(bridge, c.stones, options, statuses);
    window.selected = new Set([1]);
    window.stones[1] = { ...window.stones[1], homeX: c.home, homeY: 5 };
    lendShell(window);
    new Function('window', rulesSource)(window);
    new Function('window', heldLocksSource)(window);
    for (const source of scripts) new Function('window', 'document', source)(window, undefined);
    assert.equal(await window.QMSNativeDrop70Z.restoreHomePositions(), c.restored, `${c.name} ${JSON.stringify(statuses)}`);
    if (c.restored) {
      assert.deepEqual([window.stones[1].x, statuses.at(-1).text], [c.home, 'Original generated positions restored.'], c.name);
      assert.equal(await saveThroughHost(bridge, c.name, options, window.stones), null, c.name);
    } else {
      assert.deepEqual([window.stones[1].x, statuses.at(-1).text], [20, 'Original positions are occupied or no longer fit.'], c.name);
    }
    assert.equal((await statsAfterReleases(bridge, 'native_drop_stats')).liveContexts, 0, c.name);
  }
});

test('the edit bridge inspects a layout and checks a change through the host\'s own edit commands', async () => {
  const source = readFileSync(new URL('../../web/assets/native-edit70z.js', import.meta.url), 'utf8');
  const bridge = hostBridge();
  const window = {
    CorvensteadHost: bridge,
    QMSNativeFilled70X: { backend: 'native' },
    stones: [10, 20, 30].map((x) => ({ x, y: 50, color: 0 })),
    options: { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100 },
    revision: 1,
    sourceSelectionSequence: 1,
  };
  lendShell(window);
  new Function('window', rulesSource)(window);
  new Function('window', 'document', source)(window, undefined);
  const edit = window.QMSNativeEdit70Z;
  assert.equal((await edit.inspect()).pass, true);
  assert.equal(edit.cached().pass, true);
  // Two stones 1 mm apart overlap.
  const crowded = [...window.stones, { x: 31, y: 50, color: 0 }];
  const report = await edit.inspect(crowded);
  assert.equal(report.pass, false);
  assert.ok(report.errors.some((error) => error.kind === 'clearance'), JSON.stringify(report));

  const object = edit.context(window.stones, [1]);
  assert.equal((await object.check([{ i: 1, stone: { x: 21, y: 50 } }])).pass, true);
  assert.equal((await object.check([{ i: 1, stone: { x: 29, y: 50 } }])).pass, false);
  await object.release();
  assert.equal((await statsAfterReleases(bridge, 'native_edit_stats')).liveContexts, 0);
});

// ---- A page started again while a drop context is open ------------------------------------------

// The page's session storage as the browser keeps it for one tab; a duplicated tab starts with a copy.
function tabStorage(entries = []) {
  const items = new Map(entries);
  return {
    items,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => { items.set(key, String(value)); },
    removeItem: (key) => { items.delete(key); },
  };
}

// The browser's exclusive locks, shared by every page of the browser; a page's locks go with the page.
function browserLocks() {
  const held = new Map();  // name -> the page holding it
  const waiting = new Map();  // name -> grants, in the order asked
  const free = (name, owner) => {
    if (held.get(name) !== owner) return;
    held.delete(name);
    const next = (waiting.get(name) ?? []).shift();
    if (next) next();
  };
  return {
    forPage: (owner) => ({
      request(name, ...rest) {
        const callback = rest.pop();
        const signal = rest[0]?.signal;
        return new Promise((resolve, reject) => {
          const grant = () => {
            held.set(name, owner);
            Promise.resolve(callback({ name })).then((value) => {
              free(name, owner);
              resolve(value);
            }, reject);
          };
          if (!held.has(name)) return grant();
          const queue = waiting.get(name) ?? [];
          waiting.set(name, queue);
          queue.push(grant);
          signal?.addEventListener('abort', () => {
            if (queue.includes(grant)) queue.splice(queue.indexOf(grant), 1);
            reject(new DOMException('aborted', 'AbortError'));
          });
        });
      },
      query: async () => ({ held: [...held.keys()].map((name) => ({ name })) }),
    }),
    pageGone(owner) {
      for (const [name, holder] of [...held]) if (holder === owner) free(name, owner);
    },
  };
}

// A reload starts the bridge's counters again, so its first context would carry the identity of the
// context the earlier page left open, which the host refuses for that context's whole life. The
// earlier page's own contexts are let go first, and a context it could not name (its opening never
// answered) or another tab holds (a duplicated tab's copied storage) gets a new identity instead.
test('a page started again while its drop context is open drags at once, and lets only its own context go', async () => {
  const source = readFileSync(new URL('../../web/assets/native-drop70z.js', import.meta.url), 'utf8');
  const bridge = hostBridge();
  // `live`: the contexts the host still holds once the later page's drag has ended.
  const cases = [
    { name: 'reloaded mid-drag', left: 'answered', live: 0 },
    { name: 'reloaded before the opening answered', left: 'unanswered', live: 1 },
    { name: 'a duplicated tab beside the live one', left: 'answered', duplicated: true, live: 1 },
    { name: 'reloaded without browser locks', left: 'answered', locks: false, live: 0 },
  ];
  for (const c of cases) {
    const locks = browserLocks();
    const storage = tabStorage();
    const pageWindow = (owner, sessionStorage, invoke = bridge.invoke) => {
      const window = ordinaryEditorWindow({ invoke }, [10, 20, 30], layoutOptions({}), []);
      window.sessionStorage = sessionStorage;
      if (c.locks !== false) window.navigator = { locks: locks.forPage(owner) };
      lendShell(window);
      new Function('window', rulesSource)(window);
      new Function('window', heldLocksSource)(window);
      new Function('window', 'document', source)(window, undefined);
      return window;
    };

    // The earlier page opens a context for stone 1 and is gone before it is released.
    let beginSent = null;
    const earlier = pageWindow('earlier', storage, c.left === 'answered' ? bridge.invoke : (name, args) => {
      if (name !== 'native_drop_begin') return bridge.invoke(name, args);
      beginSent = bridge.invoke(name, args);
      return new Promise(() => undefined);
    });
    const left = earlier.QMSNativeDrop70Z.context([1]);
    if (c.left === 'answered') {
      const reply = await left.request([{ ...earlier.stones[1], x: 22 }], 'preview');
      assert.equal(reply.kind, 'valid', c.name);
    } else {
      left.prepare([]);
      while (beginSent === null) await new Promise((resolve) => setTimeout(resolve, 5));
      await beginSent;
    }
    if (!c.duplicated) locks.pageGone('earlier');
    assert.equal((await bridge.invoke('native_drop_stats', {})).liveContexts, 1, c.name);

    // The page started again (or the duplicated tab) drags stone 1.
    const later = pageWindow('later', c.duplicated ? tabStorage(storage.items) : storage);
    const statuses = [];
    later.status = (text, tone) => statuses.push({ text, tone });
    later.selected = new Set([1]);
    const original = later.stones[1];
    later.stones[1] = { ...original, x: 22 };
    assert.equal(await later.QMSNativeDrop70Z.finishManual(new Map([[1, original]]), true, false, null, null), true,
      `${c.name} ${JSON.stringify(statuses)}`);
    assert.equal(later.stones[1].x, 22, c.name);

    // The later page's release is sent without waiting for it.
    let stats = await bridge.invoke('native_drop_stats', {});
    for (let tries = 0; stats.liveContexts !== c.live && tries < 500; tries += 1) {
      await new Promise((resolve) => setTimeout(resolve, 20));
      stats = await bridge.invoke('native_drop_stats', {});
    }
    assert.equal(stats.liveContexts, c.live, c.name);
    // The other tab's context is still its own to use.
    if (c.duplicated) assert.equal((await left.request([{ ...earlier.stones[1], x: 23 }], 'preview')).kind, 'valid', c.name);
    // A lost opening nobody knows the handle of only expires; the next case starts without it.
    await bridge.invoke('native_drop_clear', {});
  }
});
