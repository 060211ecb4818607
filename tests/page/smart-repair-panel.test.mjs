// The Smart Repair panel on the editor page served by the test host. As the page ships, a project of
// the project workspace owns its stones, so the panel's entries answer with the guard. With an
// ordinary workspace's editor state given to the page (stones the page owns, an undo history, the
// source previews), the panel walks a whole repair through the real host: analyse, preview,
// compare, apply, undo; and its refusals and reports are checked against crafted proposals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { usePageHost, openEditor, withProjectPage, createProject, statusLine, waitForStatus, queueDialogs, holdCommand,
  writeThreeStoneProject } from './page-harness.mjs';
import { threeHoleLattice } from './repair-lattice.mjs';

usePageHost({ scratch: 'smart-repair-panel' });

const artifacts = process.env.CORV_PAGE_ARTIFACTS || path.join(process.cwd(), 'test-results');

// An ordinary workspace's editor state: the stones, options and layers the page owns, a selection,
// an undo history of stone lists with checkpoint and undo, its own canvas, and a filled square as the
// processed and original previews of the source. The design area is 104 mm and the lattice sits 4 mm
// in from its edges, clear of the corners of the traced outline.
const SIDE = 104;
const lattice = () => threeHoleLattice().map((stone) => ({ ...stone, x: stone.x + 4, y: stone.y + 4 }));
const HOLES = [[34, 34], [54, 54], [74, 74]];
function installEditor(page, stones) {
  return page.evaluate(([given, side]) => {
    const copy = (value) => JSON.parse(JSON.stringify(value));
    window.stones = given;
    window.options = { width: side, height: side, mode: 'fill', diameter: 2.8, holeExtra: 0.2, gap: 0.9, density: 100 };
    window.layers = [{ color: '#c2185b' }];
    window.selected = new Set();
    window.undoStack = [];
    window.redoStack = [];
    window.revision = 1;
    window.sourceSelectionSequence = 1;
    window.updates = 0;
    window.checkpoint = () => {
      window.undoStack.push({ stones: copy(window.stones) });
      window.redoStack = [];
    };
    window.undo = () => {
      const step = window.undoStack.pop();
      if (!step) return;
      window.redoStack.push({ stones: copy(window.stones) });
      window.stones.splice(0, window.stones.length, ...step.stones);
      window.update();
    };
    window.update = () => {
      window.updates += 1;
      window.draw();
    };
    window.snapshot = () => copy({ stones: window.stones, options: window.options, layers: window.layers });
    // Its own canvas over the stage, drawn at `zoom` screen pixels per mm from (`panX`, `panY`).
    if (!window.canvas) {
      const canvas = document.createElement('canvas');
      canvas.style.cssText = 'position:absolute;inset:0;width:100%;height:100%';
      document.getElementById('kv-stage').append(canvas);
      window.canvas = canvas;
    }
    window.tool = 'select';
    window.fit = () => {
      const { width, height } = window.canvas.getBoundingClientRect();
      window.zoom = Math.min((width - 40) / side, (height - 40) / side);
      window.panX = (width - side * window.zoom) / 2;
      window.panY = (height - side * window.zoom) / 2;
    };
    window.draw = () => {
      const canvas = window.canvas;
      const box = canvas.getBoundingClientRect();
      const ratio = window.devicePixelRatio || 1;
      canvas.width = Math.round(box.width * ratio);
      canvas.height = Math.round(box.height * ratio);
      if (!Number.isFinite(window.zoom)) window.fit();
      const context = canvas.getContext('2d');
      context.setTransform(ratio * window.zoom, 0, 0, ratio * window.zoom, ratio * window.panX, ratio * window.panY);
      context.fillStyle = '#f1eef6';
      context.fillRect(0, 0, side, side);
      context.fillStyle = window.layers[0].color;
      for (const stone of window.stones) {
        context.beginPath();
        context.arc(stone.x, stone.y, 1.5, 0, 2 * Math.PI);
        context.fill();
      }
    };
    const square = () => {
      const canvas = document.createElement('canvas');
      canvas.width = side;
      canvas.height = side;
      const context = canvas.getContext('2d');
      context.fillStyle = '#c2185b';
      context.fillRect(0, 0, side, side);
      return canvas;
    };
    window.source = { name: 'square', colorSettings: null };
    window.processedPreview = square();
    window.originalPreview = square();
    window.previewKey = 'square-1';
  }, [stones, SIDE]);
}

const panelState = (page) => page.evaluate(() => ({
  open: !document.getElementById('repairPanel').hidden,
  message: document.getElementById('repairMessage').textContent,
  apply: !document.getElementById('applyRepair').disabled,
  undo: !document.getElementById('undoRepair').disabled,
  compare: !document.getElementById('repairCompare').hidden,
  proposed: document.getElementById('repairProposed').getAttribute('aria-pressed'),
  original: document.getElementById('repairOriginal').getAttribute('aria-pressed'),
  stones: Array.isArray(window.stones) ? window.stones.length : null,
  history: Array.isArray(window.undoStack) ? window.undoStack.length : null,
}));

async function messageShows(page, text) {
  try {
    await page.locator('#repairMessage').filter({ hasText: text }).waitFor({ timeout: 60000 });
  } catch (error) {
    throw new Error(`waited for "${text}"; the panel says "${(await panelState(page)).message}"`, { cause: error });
  }
  return panelState(page);
}

// The rings one redraw of the editor's canvas strokes, counted by colour and dash.
function ringsDrawn(page) {
  return page.evaluate(() => {
    const counts = {};
    const prototype = CanvasRenderingContext2D.prototype;
    const { arc, stroke, beginPath } = prototype;
    let rings = [];
    prototype.beginPath = function countedPath(...args) {
      rings = [];
      return beginPath.apply(this, args);
    };
    prototype.arc = function countedArc(...args) {
      rings.push(`${this.strokeStyle}|${this.getLineDash().length > 0 ? 'dashed' : 'solid'}`);
      return arc.apply(this, args);
    };
    prototype.stroke = function countedStroke(...args) {
      for (const ring of rings) counts[ring] = (counts[ring] ?? 0) + 1;
      rings = [];
      return stroke.apply(this, args);
    };
    try {
      window.draw();
    } finally {
      prototype.arc = arc;
      prototype.stroke = stroke;
      prototype.beginPath = beginPath;
    }
    return counts;
  });
}

// The two entries outside the panel: whether each is disabled, and the title it shows.
const entries = (page) => page.evaluate(() => {
  const state = (id) => {
    const button = document.getElementById(id);
    window.KVEditorGuide.refresh();
    return [button.disabled, button.title];
  };
  return { smart: state('smartRepair'), protect: state('protectRepair') };
});
const SMART_TIP = 'Find crowded, overlapping and missing stones and preview a repair before applying it';
const NO_STONES = { smart: [true, 'The design has no stones yet.'], protect: [true, 'Select stones first.'] };

async function noProblems(editor) {
  const { pageErrors, consoleErrors, violations } = await editor.problems();
  assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
}

test('as the page ships: the entries are there, and a project of the project workspace is refused by the guard', async () => {
  await withProjectPage(async ({ page }) => {
    const shipped = await page.evaluate(() => ({
      buttons: [...document.querySelectorAll('.kv-toolbar button')].map((button) => button.id),
      hidden: document.getElementById('repairPanel').hidden,
      bridge: typeof window.QMSNativeSmartRepair70Z === 'object' && window.QMSNativeSmartRepair70Z.enabled,
      timeout: window.REPAIR_TIMEOUT_MS,
    }));
    assert.ok(shipped.buttons.includes('smartRepair') && shipped.buttons.includes('protectRepair'));
    assert.equal(shipped.buttons[shipped.buttons.indexOf('deleteSelected') + 1], 'protectRepair');
    assert.deepEqual({ ...shipped, buttons: undefined }, { buttons: undefined, hidden: true, bridge: true, timeout: 30000 });

    // Without stones Smart Repair is off, without a selection the protection button, each saying
    // why; the panel opened another way still says what is missing.
    assert.deepEqual(await entries(page), NO_STONES);
    await page.evaluate(() => window.openSmartRepair());
    assert.equal((await waitForStatus(page, 'Create or open a design first.')).text, 'Create or open a design first.');
    assert.equal((await panelState(page)).open, false);

    // With stones on the stage and one selected both come on, and each answers with the guard.
    await queueDialogs({ path: writeThreeStoneProject() });
    await page.click('#kv-start-open');
    await waitForStatus(page, 'Native-owned project opened.');
    await page.waitForFunction(() => !document.getElementById('smartRepair').disabled);
    assert.deepEqual(await entries(page), { ...NO_STONES, smart: [false, SMART_TIP] });
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [1]; });
    await page.waitForFunction(() => !document.getElementById('protectRepair').disabled);
    assert.deepEqual(await entries(page), { smart: [false, SMART_TIP],
      protect: [false, 'Keep the selected stones where they are when Smart Repair runs, or let it move them again'] });
    for (const [button, operation] of [['#smartRepair', 'legacy Smart Repair opening'],
      ['#protectRepair', 'legacy repair protection edits']]) {
      await page.click(button);
      const line = await waitForStatus(page, operation);
      assert.equal(line.text, `A protected native project is open. Use Native Project controls for ${operation}. ` +
        'Browser canvas changes are disabled.');
      assert.equal(line.tone, 'error');
    }
    assert.equal((await panelState(page)).open, false);
  });
});

// The entries follow the open project's selection and its work the moment either changes, not at
// a later re-reading: a selection made or cleared, a step on its way, and a step that failed.
test('the entries follow the selection and the work of an open project as they change', async () => {
  await withProjectPage(async ({ page }) => {
    await queueDialogs({ path: writeThreeStoneProject() });
    await page.click('#kv-start-open');
    await waitForStatus(page, 'Native-owned project opened.');
    await page.waitForFunction(() => !document.getElementById('smartRepair').disabled);
    await page.route('**/ipc/native_project_edit_g139', (route) =>
      route.fulfill({ status: 400, contentType: 'text/plain', body: 'The step was refused.' }));
    const seen = await page.evaluate(async () => {
      const session = window.QMSProjectAuthorityG139;
      const off = () => ['smartRepair', 'protectRepair'].map((id) => document.getElementById(id).disabled);
      const states = {};
      session.selection = [1];
      states.selected = off();
      const step = session.toggleRepairProtection();
      states.running = off();
      await Promise.resolve(step).catch(() => undefined);
      states.failed = off();
      session.selection = [];
      states.cleared = off();
      return states;
    });
    assert.deepEqual(seen, { selected: [false, false], running: [true, true], failed: [false, false], cleared: [false, true] });
  });
});

test('a repair of the three-hole lattice: analyse, preview, compare, apply, undo through the host', async () => {
  const editor = await openEditor({ viewport: { width: 1100, height: 760 } });
  const { page } = editor;
  try {
    const sent = [];
    page.on('request', (request) => {
      const { pathname } = new URL(request.url());
      if (pathname.startsWith('/ipc/native_smart_repair_')) sent.push(pathname.slice('/ipc/native_smart_repair_'.length));
    });
    await installEditor(page, lattice());
    await page.click('#smartRepair');
    let state = await messageShows(page, 'Ready to analyze. Your saved positions will be preserved.');
    assert.equal(state.open, true);
    assert.equal(await page.evaluate(() => window.tool), 'pan');

    await page.click('#analyzeRepair');
    state = await messageShows(page, 'Analyzed 573 stones.');
    assert.equal(state.message, 'Analyzed 573 stones. 0 physical conflicts; 0 boundary problems. Preview to evaluate improvements.');
    assert.equal(await page.locator('#repairMetrics tbody tr').first().textContent(), 'Stones573');

    await page.click('#previewRepair');
    state = await messageShows(page, 'Proposal:');
    assert.deepEqual(state, {
      open: true, message: 'Proposal: 0 move, 3 add, 0 remove. 0 unresolved confirmed problems.', apply: true, undo: false,
      compare: true, proposed: 'true', original: 'false', stones: 573, history: 0,
    });
    assert.equal(await page.locator('#repairMetrics thead th').allTextContents().then((heads) => heads.join('|')),
      'Measure|Before|After');
    assert.equal(await page.locator('.repair-analyse').isVisible(), false, 'the analyse actions give way to the preview');
    // One session serves both requests: begin, the pieces and prepare go once.
    assert.deepEqual(sent.filter((name) => name !== 'stats'), ['begin', 'chunk', 'chunk', 'prepare', 'run', 'run']);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'smart-repair-preview.png') });

    await page.click('#repairOriginal');
    state = await panelState(page);
    assert.deepEqual([state.original, state.proposed], ['true', 'false']);
    await page.click('#repairProposed');

    await page.click('#applyRepair');
    state = await messageShows(page, 'Repair applied');
    assert.equal(state.message, 'Repair applied as one undoable step. Save your project to keep it.');
    assert.deepEqual([state.stones, state.history, state.undo, state.apply, state.compare], [576, 1, true, false, false]);
    const added = await page.evaluate(() => window.stones.slice(573).map((stone) => [stone.x, stone.y]));
    assert.deepEqual(added.sort((a, b) => a[0] - b[0]), HOLES);
    assert.ok(sent.filter((name) => name === 'run').length === 3, 'Apply validates on the host first');

    await page.click('#undoRepair');
    state = await messageShows(page, 'Repair undone');
    assert.deepEqual([state.message, state.stones, state.history, state.undo],
      ['Repair undone. Redo remains available.', 573, 0, false]);

    await page.click('#previewRepair');
    await messageShows(page, 'Proposal:');
    await page.click('#applyRepair');
    await messageShows(page, 'Repair applied');
    // A newer ordinary edit stands between the repair and Undo Repair: refused before the editor's
    // next update, disabled after it.
    await page.evaluate(() => {
      window.checkpoint();
      window.stones[0].x += 0.5;
    });
    await page.click('#undoRepair');
    state = await messageShows(page, 'Use ordinary Undo');
    assert.deepEqual([state.message, state.stones], ['Use ordinary Undo for the newer editing steps first.', 576]);
    await page.evaluate(() => window.update());
    assert.equal((await panelState(page)).undo, false);

    await page.click('#closeRepair');
    assert.equal((await panelState(page)).open, false);
    await page.waitForFunction(async () => (await window.QMSNativeSmartRepair70Z.stats()).sessions === 0);
    await noProblems(editor);
  } finally {
    await editor.context.close();
  }
});

// A proposal as the bridge hands it to the panel: the page's stones, plus `added` new ones, with
// the moves and the verdict given.
function craftedTask(page, shape) {
  return page.evaluate((given) => {
    window.tasks = [];
    window.repairTask = async (action, input) => {
      window.tasks.push(action);
      if (action === 'validate') return given.verdict ?? { valid: true };
      const pockets = Array.from({ length: given.pockets ?? 0 }, (_, i) => ({
        id: i, p: { x: 5 + i, y: 5 }, classification: 'physically-blocked', confirmedRepairable: false,
        measurements: [{ id: i, distance: 1.25, required: 3.9 }], reason: 'Blocked.',
      }));
      const metrics = { total: input.stones.length, collisions: 0, spacingViolations: 0, boundaryViolations: 0 };
      if (action === 'analyze') {
        return { metrics, gaps: { rawTargets: pockets.length, uniqueTargets: pockets.length, duplicateTargets: 0,
          confirmedRepairable: 0, before: pockets, remaining: [] } };
      }
      const additions = (given.added ?? []).map((stone) => ({ color: 0, ...stone }));
      const stones = [...input.stones.map((stone) => ({ ...stone })), ...additions];
      const moves = (given.moved ?? []).map(([id, x]) => {
        const from = input.stones[id];
        stones[id] = { ...from, x };
        return { id, from, to: stones[id], displacement: Math.abs(x - from.x) };
      });
      return {
        version: given.version ?? 'smart-repair-proposal', stones, moves, additions, removals: [],
        summary: { moved: moves.length, added: additions.length, removed: 0, unresolved: 0, totalDisplacement: 0,
          maxDisplacement: 0, coverageChange: 0, redistributed: 0 },
        applicationValidation: given.application === undefined ? { valid: true } : given.application,
        before: { metrics }, after: { metrics }, reasons: ['Crafted.'], unresolved: [],
        gaps: { rawTargets: pockets.length, uniqueTargets: pockets.length, duplicateTargets: 0, confirmedRepairable: 0,
          resolved: additions.length, leftUnchanged: pockets.length, passes: 1, before: [], remaining: pockets },
        budget: { limited: false },
      };
    };
  }, shape);
}

test('the panel refuses what it must and applies what it may', async () => {
  const editor = await openEditor({ viewport: { width: 1100, height: 760 } });
  const { page } = editor;
  const fresh = async () => {
    await page.evaluate(() => window.closeSmartRepair());
    await installEditor(page, lattice());
    await page.click('#smartRepair');
    await messageShows(page, 'Ready to analyze.');
  };
  try {
    await installEditor(page, []);
    await page.waitForFunction(() => document.getElementById('smartRepair').disabled);
    await page.evaluate(() => window.openSmartRepair());
    assert.equal((await waitForStatus(page, 'Create or open a design first.')).text, 'Create or open a design first.');
    assert.equal((await panelState(page)).open, false);

    const cases = [
      {
        name: 'a mode change during a preview', shape: { added: [{ x: 34, y: 34 }] },
        act: async () => {
          await page.click('#repairOptions summary');
          await page.selectOption('#repairMode', 'aggressive');
        },
        message: 'Repair settings changed. Preview again.', apply: false, stones: 573,
      },
      {
        name: 'an invalid verdict', shape: { moved: [[0, 2.5]], application: { valid: false, reason: 'Refused here.' } },
        message: 'Proposal: 1 move, 0 add, 0 remove. 0 unresolved confirmed problems. Refused here. Nothing applied.',
        apply: false, stones: 573,
      },
      {
        name: 'Apply after a design change', shape: { added: [{ x: 34, y: 34 }] },
        act: async () => {
          await page.evaluate(() => { window.stones[5].x += 0.25; });
          await page.click('#applyRepair');
        },
        message: 'Proposal expired. Analyze the current design again.', apply: false, stones: 573,
      },
      {
        name: 'a hole size off by 0.000005', shape: { added: [{ x: 34, y: 34, holeDiameter: 3.000005 }] },
        act: () => page.click('#applyRepair'),
        message: 'Repair applied as one undoable step. Save your project to keep it.', apply: false, stones: 574,
      },
      {
        name: 'a hole size off by 0.001', shape: { added: [{ x: 34, y: 34, holeDiameter: 3.001 }] },
        act: () => page.click('#applyRepair'),
        message: 'This editor exports one global hole size. Mixed-size proposals cannot be applied here.',
        stones: 573,
      },
      {
        name: 'a redistribution proposal without the flag', shape: { moved: [[0, 2.5]], version: 'redistribute-r16-v1' },
        act: async () => {
          await page.evaluate(() => { window.QMS70ZRedistributionAcceptance = false; });
          await page.click('#applyRepair');
          await page.evaluate(() => { window.QMS70ZRedistributionAcceptance = true; });
        },
        message: 'Experimental redistribution is unavailable in this release candidate.', apply: false, stones: 573,
      },
    ];
    for (const entry of cases) {
      await fresh();
      await craftedTask(page, entry.shape);
      await page.click('#previewRepair');
      await messageShows(page, 'Proposal:');
      if (entry.act) await entry.act();
      const state = await messageShows(page, entry.message);
      assert.equal(state.message, entry.message, entry.name);
      if (entry.apply !== undefined) assert.equal(state.apply, entry.apply, entry.name);
      assert.equal(state.stones, entry.stones, entry.name);
    }

    // Twenty pockets: twelve of them described, every one ringed; seventy: at most 64 rings.
    for (const [pockets, rings] of [[20, 20], [70, 64]]) {
      await fresh();
      await craftedTask(page, { pockets });
      await page.click('#analyzeRepair');
      await messageShows(page, 'Analyzed 573 stones.');
      const described = await page.locator('#repairDetails p').allTextContents();
      assert.equal(described.filter((text) => text.startsWith('Pocket ')).length, 12);
      assert.equal(described[2], 'Pocket 0 at (5.0000, 5.0000) mm: physically-blocked. Nearest blocking bead 1: ' +
        'center distance 1.250000 mm; required 3.900000 mm. Blocked.');
      const drawn = (await ringsDrawn(page))['#b45309|dashed'];
      assert.equal(drawn, rings);
    }

    // The proposed view draws a move as a dashed ring where the stone was, a ring where it goes and
    // an arrow, a ring at each addition, and dashed rings at the pockets left open; the original view
    // draws the pockets as they were before.
    await fresh();
    await craftedTask(page, { moved: [[0, 7]], added: [{ x: 34, y: 34 }], pockets: 2 });
    await page.click('#previewRepair');
    assert.equal((await messageShows(page, 'Proposal: 1 move, 1 add')).undo, false, 'no repair of this history to undo');
    assert.deepEqual(await ringsDrawn(page), {
      '#64748b|dashed': 1, '#2563eb|solid': 1, '#087c65|solid': 1, '#b45309|dashed': 2,
    });
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'smart-repair-compare.png') });
    await page.click('#repairOriginal');
    assert.deepEqual(await ringsDrawn(page), {});

    // Protection of the selection, as one undoable edit each way.
    await fresh();
    await page.evaluate(() => {
      window.selected = new Set([0, 1]);
      window.update();
    });
    for (const [text, value] of [['Selected stones protected from Smart Repair.', true],
      ['Repair protection removed. Manual edits still stay fixed.', false]]) {
      const before = (await panelState(page)).history;
      await page.click('#protectRepair');
      assert.equal((await waitForStatus(page, text)).text, text);
      const flags = await page.evaluate(() => [window.stones[0].repairProtected, window.stones[1].repairProtected]);
      assert.deepEqual(flags, [value, value]);
      assert.equal((await panelState(page)).history, before + 1);
    }
    // Flags a file wrote as 1 or a text wear the ring: the button offers to release them, and does.
    await page.evaluate(() => {
      window.stones[0].repairProtected = 1;
      window.stones[1].repairProtected = 'yes';
      window.update();
    });
    assert.equal(await page.locator('#protectRepair').textContent(), 'Unprotect from repair');
    await page.click('#protectRepair');
    await waitForStatus(page, 'Repair protection removed. Manual edits still stay fixed.');
    assert.deepEqual(await page.evaluate(() => [window.stones[0].repairProtected, window.stones[1].repairProtected]),
      [false, false]);

    // Layers a file hides with 1 or a text are drawn hidden, so the repair must keep their stones fixed.
    await page.evaluate(() => window.closeSmartRepair());
    await installEditor(page, lattice());
    await page.evaluate(() => {
      window.layers = [{ color: '#c2185b' }, { color: '#112233', hidden: 1 }, { color: '#445566', hidden: 'yes' },
        { color: '#778899', hidden: 0 }, { color: '#aabbcc', hidden: true }];
    });
    await page.click('#smartRepair');
    await messageShows(page, 'Ready to analyze.');
    await craftedTask(page, {});
    await page.evaluate(() => {
      const crafted = window.repairTask;
      window.repairTask = (action, input, ...rest) => {
        window.sentSettings = input.settings;
        return crafted(action, input, ...rest);
      };
    });
    await page.click('#analyzeRepair');
    await page.waitForFunction(() => window.sentSettings !== undefined);
    assert.deepEqual(await page.evaluate(() => window.sentSettings.protectedColors), [1, 2, 4]);

    // Redistribution needs 3 to 48 selected stones.
    await page.evaluate(() => {
      window.selected = new Set([0, 1]);
      window.tasks = [];
    });
    assert.equal(await page.locator('#redistributeRepair').isVisible(), true);
    await page.click('#redistributeRepair');
    const state = await messageShows(page, 'Close Smart Repair');
    assert.equal(state.message, 'Close Smart Repair and select 3\u201348 stones surrounding one gap, then preview redistribution.');
    assert.deepEqual(await page.evaluate(() => window.tasks), [], 'nothing was asked of the host');
    await noProblems(editor);
  } finally {
    await editor.context.close();
  }
});

// Changes the editor's update does not report (a colour hidden, a stone nudged in place) still
// change the design a preview or an Apply's check was asked for; the bridge gives that request up
// once its answer comes, and the panel says so instead of standing at its working line.
test('a design changed while the host works on a preview or an Apply\'s check says so, and nothing is applied', async () => {
  const editor = await openEditor({ viewport: { width: 1100, height: 760 } });
  const { page } = editor;
  const changes = [
    ['a colour hidden', () => { window.layers[0].hidden = true; }],
    ['a stone nudged in place', () => { window.stones[0].x += 0.5; }],
  ];
  try {
    for (const [what, change] of changes) {
      for (const { press, operation, message } of [
        { press: '#previewRepair', operation: 'propose', message: 'Design changed. Analyze again.' },
        { press: '#applyRepair', operation: 'validate', message: 'Proposal expired. Analyze again.' },
      ]) {
        await page.evaluate(() => window.closeSmartRepair());
        await installEditor(page, lattice());
        await page.click('#smartRepair');
        await messageShows(page, 'Ready to analyze.');
        if (operation === 'validate') {
          await page.click('#previewRepair');
          await messageShows(page, 'Proposal:');
        }
        const held = await holdCommand(page, 'native_smart_repair_run',
          { only: (args) => args.operation === operation });
        try {
          await page.click(press);
          await held.arrived;
          await page.evaluate(change);
          held.release();
          const state = await messageShows(page, message);
          assert.deepEqual([state.message, state.apply, state.compare, state.stones, state.history],
            [message, false, false, 573, 0], `${what}, ${operation}`);
          assert.deepEqual(await page.evaluate(() => [document.getElementById('analyzeRepair').disabled,
            document.getElementById('previewRepair').disabled, window.repairProposal ?? null]), [false, false, null]);
        } finally {
          await held.stop();
        }
      }
    }
    await noProblems(editor);
  } finally {
    await editor.context.close();
  }
});

test('on a phone the panel is a bottom sheet of at most 43 % of the screen', async () => {
  const editor = await openEditor({ viewport: { width: 390, height: 844 } });
  const { page } = editor;
  try {
    await installEditor(page, lattice());
    await page.click('#smartRepair');
    await messageShows(page, 'Ready to analyze.');
    await page.click('#previewRepair');
    await messageShows(page, 'Proposal:');
    const box = await page.locator('#repairPanel').boundingBox();
    assert.ok(box.height <= 0.43 * 844 + 1, `sheet height ${box.height}`);
    assert.ok(Math.abs(box.y + box.height - 844) <= 1, 'the sheet sits at the foot of the screen');
    assert.equal(await page.locator('.kv-toolbar').isVisible(), false, 'the edit bar gives way while the sheet is open');
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'smart-repair-phone.png') });
    await page.click('#closeRepair');
    assert.equal(await page.locator('.kv-toolbar').isVisible(), true);
    assert.deepEqual((await statusLine(page)).elements, 0);
    await noProblems(editor);
  } finally {
    await editor.context.close();
  }
});
