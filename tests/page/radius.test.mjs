// The page's stone-size twin (radius70a), the radius bridge (native-radius70z) and the file-safety
// policy as pure page logic: the scripts run against a stand-in window whose host bridge is a fake
// `invoke`; no browser and no host needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { stoneHoleRows, bodyOf } from './stone-holes.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const require = createRequire(import.meta.url);
const Radius70A = require(path.join(assets, 'radius70a.js'));
const bridgeSource = readFileSync(path.join(assets, 'native-radius70z.js'), 'utf8');
const rulesSource = readFileSync(path.join(assets, 'stone-rules.js'), 'utf8');
const policySource = readFileSync(path.join(assets, 'file-safety.js'), 'utf8');

const FOUR_PLACES = 'Mixed-size physical coordinates/settings require at most four decimal places.';
const RUNNING = 'A native mixed-size preflight is already running; retry after it finishes.';
const SIZING = 'Size preview cancelled or superseded';

const model = () => ({
  version: 1,
  catalog70s: 'nominal70s-v1',
  objects: { image: { kind: 'image', ...Radius70A.owner('SS10', 0.2) } },
});
const options = (extra = {}) => ({ width: 100, height: 80, gap: 0.5, density: 100, spaceX: 0, spaceY: 0, ...extra });
const stone = (x, y, id, color = 0) => ({ x, y, id70a: id, owner70a: 'image', color });

test('Radius70A: units, owners, sizes and words', () => {
  assert.equal(Radius70A.units(2.85), 28500);
  assert.equal(Radius70A.units(-1.2345), -12345);
  for (const bad of [0.12345, NaN, Infinity, '2.8']) assert.throws(() => Radius70A.units(bad), { message: FOUR_PLACES });

  assert.deepEqual(Radius70A.owner('SS10', 0.2), { size: 'SS10', holeExtra: 0.2, diameter70s: 2.8, holeDiameter70s: 3 });
  assert.equal(Radius70A.owner('SS16', 0.1).diameter70s, 3.9);
  assert.throws(() => Radius70A.owner('SS10', 2.5), { message: 'Invalid mixed-size calibration.' });
  assert.throws(() => Radius70A.owner('SS10', 0.2, 12.5), { message: 'Invalid mixed-size calibration.' });
  assert.throws(() => Radius70A.owner('SS10', 0.12345), { message: FOUR_PLACES });

  const m = model();
  assert.equal(Radius70A.diameter(stone(1, 1, 'a'), m), 2.8);
  assert.equal(Radius70A.diameter({ ...stone(1, 1, 'a'), size70a: 'SS16' }, m), 3.9);
  assert.equal(Radius70A.diameter({ owner70a: 'image' }, { objects: { image: { size: 'SS20' } } }), 4.8);
  assert.deepEqual(Radius70A.effective(stone(1, 1, 'a'), m), { size: 'SS10', hole: 3, radius: 1.5 });

  const cases = [
    [{ owner70a: 'nobody' }, m, 'Unknown mixed-size object owner.'],
    [{ owner70a: 'image', size70a: 'ss10' }, m, 'Unsupported stone size.'],
    [stone(1, 1, 'a'), { ...m, catalog70s: 'nominal70s-v2' }, 'Unknown mixed-size catalog.'],
    // The page reads an allowance out of range as a calibration fault.
    [stone(1, 1, 'a'), { objects: { image: { size: 'SS10', holeExtra: 2.5 } } }, 'Invalid mixed-size calibration.'],
    [stone(1, 1, 'a'), { objects: { image: { size: 'SS10', holeExtra: 0.0001 } } }, 'Hole radius requires more than four decimal places.'],
    [stone(1, 1, 'a'), { ...m, objects: { image: { ...m.objects.image, holeDiameter70s: 3.2 } } }, 'Inconsistent mixed-size hole calibration.'],
    [{ owner70a: 'image', size70a: 'SS10' }, { objects: { image: null } }, 'Invalid mixed-size calibration.'],
  ];
  for (const [s, mm, message] of cases) assert.throws(() => Radius70A.effective(s, mm), { message }, message);

  assert.equal(Radius70A.explain({ pass: true, pairs: [], outside: [] }), 'Valid cutting geometry.');
  assert.equal(Radius70A.explain({
    pass: false,
    pairs: [{ stoneA: 'a', stoneB: 'b', distanceMM: 3.4999, requiredMM: 3.5, edgeGapMM: 0.4999 }],
    outside: [],
  }), 'a and b: center distance 3.4999 mm; required 3.5000 mm. Hole-edge gap 0.4999 mm. Nothing was moved.');
  assert.equal(Radius70A.explain({ pass: false, pairs: [], outside: [0] }), 'A cutting hole extends outside the design frame.');

  for (const name of ['checker', 'inspect', 'inspectAsync', 'assert', 'materials', 'svg']) {
    assert.throws(() => Radius70A[name](), {
      message: `Reference core ${name} is excluded from this private native-only candidate.`,
    });
  }
  assert.equal(Radius70A.sizes.SS16, 4.0);
  assert.equal(Radius70A.nominalSizes.SS20, 4.7);
});

// The page's stone rules find the record and give each stone the hole the host's export reads for
// the same document; where the host refuses two different records, the page reads the one its save
// check reads.
test('stone rules: the record and every stone\'s hole of the host\'s rows', () => {
  const window = { Radius70A };
  new Function('window', rulesSource)(window);
  const rules = window.KVStoneRules;
  for (const row of stoneHoleRows) {
    const root = structuredClone(row.document);
    const body = bodyOf(root);
    const mixed = rules.mixedRecord(root, body);
    const plain = (body.options.diameter + body.options.holeExtra) / 2;
    const cut = mixed === null ? () => plain : rules.mixedHoleReader(mixed);
    const shown = mixed === null ? () => plain : rules.shownHoleReader(mixed, 0);
    assert.deepEqual(body.stones.map(cut), row.radii, row.name);
    assert.deepEqual(body.stones.map(shown), row.radii, row.name);
  }
  // A body that is not in the document (a fitted candidate) is read after the document's levels.
  const record = { objects: { image: { size: 'SS6', holeExtra: 0.2 } } };
  assert.equal(rules.mixedRecord({ stones: [] }, { stones: [], mixed: record }), record);
  assert.equal(rules.mixedRecord({ stones: [], mixed70a: record }, { stones: [] }), record);
  assert.equal(rules.mixedRecord({ stones: [], mixed: 5 }, null), null);
  // A view keeps the owner's hole for a size the catalogue refuses, and the fallback when the owner
  // is refused too; the cutter's reading refuses in the catalogue's sentence.
  // Stones that share an owner and a size share one reading, a refusal included.
  // The discs a view draws are read the same way, at half the size's diameter.
  const stones = [{ owner70a: 'image', size70a: 'SS7' }, { owner70a: 'nobody' }, { owner70a: 'image', size70a: 'SS30' },
    { owner70a: 'image', size70a: 'SS7' }, { owner70a: 'image' }, 5];
  assert.deepEqual(stones.map(rules.shownHoleReader(record, 9)), [1.1, 9, 3.3, 1.1, 1.1, 9]);
  assert.deepEqual(stones.map(rules.shownStoneReader(record, 9)), [1, 9, 3.2, 1, 1, 9]);
  const cut = rules.mixedHoleReader(record);
  for (let i = 0; i < 2; i += 1) {
    assert.throws(() => cut({ owner70a: 'image', size70a: 'SS7' }), { message: 'Unsupported stone size.' });
  }
  assert.equal(cut({ owner70a: 'image', size70a: 'SS30' }), 3.3);
});

// The text objects of a mixed-size design, read as the host's exports read them: every level's
// "typography", root first, in the host's sentences; a uniform design's are not read.
test('stone rules: the text objects the host\'s exports take', () => {
  const window = { Radius70A };
  new Function('window', rulesSource)(window);
  const rules = window.KVStoneRules;
  const typography = (count, from = 0) => ({
    objects: Array.from({ length: count }, (_, i) => ({ id: `t65-${from + i}`, text: 'A', color: '#000000' })), excluded: [] });
  const cases = [
    ['twelve objects', (root) => { root.typography = typography(12); }, null],
    ['thirteen objects', (root) => { root.typography = typography(13); }, 'Invalid mixed text objects'],
    ['thirteen in the body', (root) => { root.base.typography = typography(13); }, 'Invalid mixed text objects'],
    ['objects not a list', (root) => { root.typography = { objects: 1, excluded: [] }; }, 'Invalid mixed text objects'],
    ['no excluded', (root) => { root.typography = { objects: [] }; }, 'Mixed export exclusions remain guarded'],
    ['an excluded stone', (root) => { root.typography = { objects: [], excluded: ['x'] }; }, 'Mixed export exclusions remain guarded'],
    ['typography null', (root) => { root.typography = null; }, 'Mixed export exclusions remain guarded'],
    ['an entry without id', (root) => { root.typography = typography(1); root.typography.objects.push(7); }, 'Missing mixed text identity'],
    ['an id that is no text', (root) => { root.typography = { objects: [{ id: 5 }], excluded: [] }; }, 'Missing mixed text identity'],
    ['one id on two levels', (root) => { root.typography = typography(2); root.base.typography = typography(1); }, 'Duplicate mixed text identity'],
    ['twelve on each of two levels', (root) => { root.typography = typography(12); root.base.typography = typography(12, 12); }, null],
    ['a uniform design', (root) => { delete root.mixed; root.typography = typography(13); }, null],
  ];
  for (const [name, change, refusal] of cases) {
    const root = { format: 'Corvenstead70ADevelopment', version: 1, mixed: model(), base: { options: options(), layers: [], stones: [] } };
    change(root);
    const answer = (() => {
      try {
        rules.checkMixedTextObjects(root, root.base);
        return null;
      } catch (error) {
        return error.message;
      }
    })();
    assert.equal(answer, refusal, name);
  }
});

// The owners and settings a mixed-size design is exported with, read as the host's layout exports
// read them: a record of version 1 with at most thirteen owners, full density and no axis spacing
// (a setting the body leaves out is the new project's), after the text objects; then each owner's
// name and size, in the order of their keys.
test('stone rules: the owners and spacing the host\'s exports take', () => {
  const window = { Radius70A };
  new Function('window', rulesSource)(window);
  const rules = window.KVStoneRules;
  const SPACING = 'Retained mixed export requires its accepted owner model, full density and zero axis spacing';
  const IDENTITY = 'Invalid retained mixed owner identity';
  const textOwner = () => ({ kind: 'text', ...Radius70A.owner('SS8', 0.2) });
  const studioOwner = (size, extra) => ({ kind: 'image', ...Radius70A.owner(size, extra) });
  const owners = (count) => Object.fromEntries(Array.from({ length: count }, (_, i) => (
    [i === 0 ? 'image' : `t65-${i}`, { kind: 'text', ...Radius70A.owner('SS8', 0.2) }])));
  const cases = [
    ['the accepted design', () => {}, null],
    ['thirteen owners', (root) => { root.mixed.objects = owners(13); }, null],
    ['fourteen owners', (root) => { root.mixed.objects = owners(14); }, SPACING],
    ['density 90', (root) => { root.base.options.density = 90; }, SPACING],
    ['density as text', (root) => { root.base.options.density = '100'; }, SPACING],
    ['spaceX 0.5', (root) => { root.base.options.spaceX = 0.5; }, SPACING],
    ['spaceY 1', (root) => { root.base.options.spaceY = 1; }, SPACING],
    ['spaceY -0', (root) => { root.base.options.spaceY = -0; }, null],
    ['settings left to the defaults', (root) => { root.base.options = { width: 100, height: 80, gap: 0.5 }; }, null],
    ['density null', (root) => { root.base.options.density = null; }, SPACING],
    ['version 2', (root) => { root.mixed.version = 2; }, SPACING],
    ['the record in the body', (root) => { root.base.mixed70a = root.mixed; delete root.mixed; root.base.options.spaceX = 2; }, SPACING],
    ['owners not an object', (root) => { root.mixed.objects = []; }, 'Missing retained mixed owners'],
    ['text objects before spacing', (root) => {
      root.base.options.density = 90;
      root.typography = { objects: [], excluded: ['x'] };
    }, 'Mixed export exclusions remain guarded'],
    ['a uniform design', (root) => { delete root.mixed; root.base.options.density = 90; }, null],
    // The owners a design may name, each read through the size catalogue, stones or none.
    ['a text owner of letters, digits and hyphens', (root) => { root.mixed.objects['t65-Ab-9'] = textOwner(); }, null],
    ['a studio size as the studio writes it', (root) => { root.mixed.objects['rr06-SS10'] = studioOwner('SS10', 0.2); }, null],
    ['every studio size', (root) => {
      for (const [size, extra] of [['SS6', 0.2], ['SS8', 0.2], ['SS10', 0.2], ['SS16', 0.1]]) {
        root.mixed.objects[`rr06-${size}`] = studioOwner(size, extra);
      }
    }, null],
    ['a studio size with another hole', (root) => {
      root.mixed.objects['rr06-SS10'] = { ...studioOwner('SS10', 0.2), holeDiameter70s: 3.1 };
    }, IDENTITY],
    ['a studio size of another kind', (root) => {
      root.mixed.objects['rr06-SS10'] = { ...studioOwner('SS10', 0.2), kind: 'text' };
    }, IDENTITY],
    ['a studio size of another size', (root) => { root.mixed.objects['rr06-SS10'] = studioOwner('SS8', 0.2); }, IDENTITY],
    ['a studio size without the catalogue', (root) => {
      delete root.mixed.catalog70s;
      root.mixed.objects['rr06-SS10'] = studioOwner('SS10', 0.2);
    }, IDENTITY],
    ['a size the studio does not write', (root) => { root.mixed.objects['rr06-SS12'] = studioOwner('SS12', 0.2); }, IDENTITY],
    ['"t65-" alone', (root) => { root.mixed.objects['t65-'] = textOwner(); }, IDENTITY],
    ['a text owner with a space', (root) => { root.mixed.objects['t65-a b'] = textOwner(); }, IDENTITY],
    ['an owner of no kind the design names', (root) => { root.mixed.objects.logo = textOwner(); }, IDENTITY],
    ['an owner without stones of a size the catalogue refuses', (root) => {
      root.mixed.objects['t65-1'] = { ...textOwner(), size: 'SS7' };
    }, 'Unsupported stone size.'],
    ['owners read in the order of their keys', (root) => {
      root.mixed.objects = { zz: textOwner(), image: { ...root.mixed.objects.image, size: 'SS7' } };
    }, 'Unsupported stone size.'],
    ['spacing before the owners', (root) => {
      root.mixed.objects.logo = textOwner();
      root.base.options.spaceX = 1;
    }, SPACING],
  ];
  for (const [name, change, refusal] of cases) {
    const root = { format: 'Corvenstead70ADevelopment', version: 1, mixed: model(), base: { options: options(), layers: [], stones: [] } };
    change(root);
    const answer = (() => {
      try {
        rules.checkMixedExportInput(root, root.base);
        return null;
      } catch (error) {
        return error.message;
      }
    })();
    assert.equal(answer, refusal, name);
  }
});

// A stone wears the protection ring when any one of its protection flags is truthy as JSON reads
// it, whatever the flag's name; anything but an object wears none.
test('stone rules: the protection flags a stone wears', () => {
  const window = { Radius70A };
  new Function('window', rulesSource)(window);
  const rules = window.KVStoneRules;
  const WORN = [true, 1, -1, 'yes', 'no', NaN, [], {}];
  const NOT_WORN = [false, 0, '', null, undefined];
  assert.deepEqual([...rules.PROTECTION_FLAGS], ['locked', 'protected', 'repairLocked', 'repairProtected']);
  for (const flag of rules.PROTECTION_FLAGS) {
    for (const value of WORN) {
      assert.equal(rules.protectionFlagged({ x: 1, y: 2, color: 0, [flag]: value }), true, `${flag}: ${String(value)}`);
    }
    for (const value of NOT_WORN) {
      const others = Object.fromEntries(rules.PROTECTION_FLAGS.map((name) => [name, name === flag ? value : false]));
      assert.equal(rules.protectionFlagged({ x: 1, y: 2, color: 0, ...others }), false, `${flag}: ${String(value)}`);
    }
  }
  for (const stone of [null, undefined, 7, 'locked', [{ locked: true }], Object.assign([], { locked: true })]) {
    assert.equal(rules.protectionFlagged(stone), false, JSON.stringify(stone) ?? String(stone));
  }
  // Only the stone's own flags count, not other members that look like them.
  assert.equal(rules.protectionFlagged({ lock: true, Locked: true, protection: 1 }), false);
});

// The palette every export of the host takes: one to eight "#RRGGBB" layers with a boolean hidden
// flag, or up to 48 naming at most eight colours once the lettering studio's sizes are in the design.
test('stone rules: the colours the host\'s exports take', () => {
  const window = { Radius70A };
  new Function('window', rulesSource)(window);
  const rules = window.KVStoneRules;
  const PALETTE = 'Invalid native export palette/layout';
  const BUDGET = 'Native export exceeds the supported color budget';
  const layers = (count, colour = (i) => `#0000${i.toString(16).padStart(2, '0')}`) =>
    Array.from({ length: count }, (_, i) => ({ color: colour(i), hidden: false }));
  const sized = () => ({ ...model(), objects: { ...model().objects,
    'rr06-SS10': { kind: 'image', ...Radius70A.owner('SS10', 0.2) } } });
  const cases = [
    ['eight colours', null, layers(8), null],
    ['a ninth colour', null, layers(9), PALETTE],
    ['no colour', null, [], PALETTE],
    ['a colour name', null, [{ color: 'red', hidden: false }], PALETTE],
    ['three digits', null, [{ color: '#abc', hidden: false }], PALETTE],
    // A project file's hidden flag is taken as the stage reads it, whatever its value, or none.
    ...[true, false, 1, 0, 'yes', '', null, undefined].map((hidden) => [`hidden ${JSON.stringify(hidden) ?? 'absent'}`,
      null, [hidden === undefined ? { color: '#AABBCC' } : { color: '#AABBCC', hidden }], null]),
    ['upper-case digits', null, [{ color: '#AABBCC', hidden: true }], null],
    ['a mixed design without studio sizes keeps eight', model(), layers(9), PALETTE],
    ['studio sizes: 48 layers of eight colours', sized(), layers(48, (i) => `#0000${(i % 8).toString(16).padStart(2, '0')}`), null],
    ['studio sizes: a 49th layer', sized(), layers(49, (i) => `#0000${(i % 8).toString(16).padStart(2, '0')}`), PALETTE],
    ['studio sizes: a ninth colour', sized(), layers(9), BUDGET],
  ];
  for (const [name, mixed, palette, refusal] of cases) {
    const root = mixed === null
      ? { options: options(), layers: palette, stones: [] }
      : { format: 'Corvenstead70ADevelopment', version: 1, mixed, base: { options: options(), layers: palette, stones: [] } };
    const body = mixed === null ? root : root.base;
    const answer = (() => {
      try {
        rules.checkExportPalette(root, body);
        return null;
      } catch (error) {
        return error.message;
      }
    })();
    assert.equal(answer, refusal, name);
  }
});

// A page with the bridge (and, with `policy`, the file-safety script) loaded. `reply(request)`
// answers a host call, by value or as a promise; every call is recorded.
function loadPage({ reply, flags = true, policy = false, editor = {} } = {}) {
  const calls = [];
  const window = {
    QMSNativeFilled70X: { backend: 'native' },
    Radius70A,
    ...(flags ? { QMS70ZMixedValidationAcceptance: true, QMS70ZMixedSizingAcceptance: true, QMS70ZMixedLifecycleAcceptance: true } : {}),
    ...editor,
  };
  window.CorvensteadHost = {
    async invoke(name, args) {
      calls.push({ name, request: JSON.parse(JSON.stringify(args.request)) });
      return reply(args.request, calls.length);
    },
  };
  new Function('window', rulesSource)(window);
  new Function('window', 'document', bridgeSource)(window, undefined);
  if (policy) new Function('window', 'document', policySource)(window, undefined);
  return { window, calls, bridge: window.QMSNativeRadius70Z };
}

const passing = (request) => ({
  inspect: { pass: true, violations: 0, pairs: [], outside: [], comparisons: 0, count: request.points.length, checked: request.points.length, truncated: false },
  effective: request.points.map(() => ({ size: 'SS10', hole: 3, radius: 1.5 })),
  materials: [{ color: '#ff0000', size: 'SS10', holeMM: 3, quantity: request.points.length }],
  svg: `<svg mirror="${request.mirror}"></svg>`,
})[request.operation];

function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

test('the bridge refuses inputs outside its rules before any host call', async () => {
  const { bridge, calls } = loadPage({ reply: passing });
  const points = [stone(10, 10, 'a')];
  const layers = [{ color: '#FF0000', hidden: false }];
  await assert.rejects(bridge.prepare(points, layers, options({ density: 90 }), model()),
    { message: 'Mixed-size preflight requires 100% density and zero axis spacing.' });
  await assert.rejects(bridge.prepare(points, layers, options({ spaceX: 0.1 }), model()),
    { message: 'Mixed-size preflight requires 100% density and zero axis spacing.' });
  await assert.rejects(bridge.prepare(points, layers, options(), { objects: null }), { message: 'Unsupported private mixed-size preflight.' });
  await assert.rejects(bridge.prepare(new Array(50001).fill(points[0]), layers, options(), model()),
    { message: 'Unsupported private mixed-size preflight.' });
  await assert.rejects(bridge.inspect(points, options(), { objects: {}, big: 'x'.repeat(16000001) }),
    { message: 'Mixed-size preflight exceeds its bounded input.' });
  assert.equal(calls.length, 0);

  const off = loadPage({ reply: passing, flags: false });
  await assert.rejects(off.bridge.inspect(points, options(), model()), { message: 'Private native mixed-size validation guard is disabled.' });
  assert.throws(() => off.bridge.materials(points, layers, options(), model()),
    { message: 'Native mixed-size validation is pending or stale; no file was prepared.' });
});

// A file may hide a layer with 1 or a text; the stage draws it hidden, so a layout whose stones all
// sit on it has nothing to cut and no SVG is asked for, while a layer whose flag is 0 is cut.
test('prepare asks for the cutting SVG only when a stone shows as the stage draws it', async () => {
  for (const [hidden, cut] of [[1, false], ['yes', false], [true, false], [0, true]]) {
    const { bridge, calls } = loadPage({ reply: passing });
    const layers = [{ color: '#FF0000', hidden: false }, { color: '#00ff00', hidden }];
    const packet = await bridge.prepare([stone(10, 10, 'a', 1), stone(20, 10, 'b', 1)], layers, options(), model());
    assert.deepEqual(calls.map((c) => c.request.operation),
      cut ? ['inspect', 'effective', 'materials', 'svg', 'svg'] : ['inspect', 'effective', 'materials'], `hidden ${hidden}`);
    assert.equal(packet.svg === null, !cut, `hidden ${hidden}`);
  }
});

test('prepare asks the host once per input, one call at a time, and answers readers from its packet', async () => {
  const gate = deferred();
  const { bridge, calls } = loadPage({
    reply: async (request) => {
      if (calls.length === 1) await gate.promise;
      return passing(request);
    },
  });
  const points = [stone(10, 10, 'a'), stone(20, 10, 'b', 1)];
  const layers = [{ color: '#FF0000', hidden: false }, { color: '#00ff00', hidden: true }];
  const m = model();
  const first = bridge.prepare(points, layers, options(), m);
  assert.equal(bridge.active, true);
  await assert.rejects(bridge.prepare(points, layers, options(), m), { message: RUNNING });
  await assert.rejects(bridge.inspect(points, options(), m), { message: RUNNING });
  gate.resolve();
  const packet = await first;
  assert.equal(bridge.active, false);
  assert.deepEqual(calls.map((c) => [c.request.operation, c.request.mirror]),
    [['inspect', false], ['effective', false], ['materials', false], ['svg', false], ['svg', true]]);
  assert.deepEqual(calls[0].request, {
    schema: 1, algorithm: 'radius70a-v1', points, layers, options: options(), model: m, operation: 'inspect', mirror: false,
  });
  assert.equal(packet.algorithm, 'mixed-validation70z-v1');
  assert.equal(packet.mirrorSVG, '<svg mirror="true"></svg>');

  // The same inputs afterwards: from the cache, without a host call.
  const again = await bridge.prepare(points, layers, options(), m);
  assert.deepEqual(again, packet);
  assert.equal(calls.length, 5);
  assert.equal(bridge.cached, 1);
  assert.deepEqual(bridge.materials(points, layers, options(), m), packet.materials);
  assert.equal(bridge.svg(points, layers, options(), m, true), '<svg mirror="true"></svg>');
  assert.equal(bridge.geometry(points, options(), m).pass, true);
  assert.equal(bridge.receipts.length, 1);
  // Changed inputs have no packet.
  assert.throws(() => bridge.materials([points[0]], layers, options(), m),
    { message: 'Native mixed-size validation is pending or stale; no file was prepared.' });

  // A stone bill writes only colours of the form #rrggbb.
  assert.deepEqual(bridge.billRows(packet.materials),
    [{ Color: '#ff0000', 'Stone size': 'SS10', 'Hole diameter mm': 3, Quantity: 2 }]);
  assert.throws(() => bridge.billRows([{ color: '#ff0000" onload="x', size: 'SS10', holeMM: 3, quantity: 1 }]),
    { message: 'Invalid mixed-size color layer' });
});

test('prepare of a failing layout keeps no preview and the readers say why', async () => {
  const finding = { a: 0, b: 1, stoneA: 'a', stoneB: 'b', distanceMM: 3.4999, requiredMM: 3.5, edgeGapMM: 0.4999, deficitMM: 0.0001 };
  const { bridge, calls } = loadPage({
    reply: (request) => (request.operation === 'inspect'
      ? { pass: false, violations: 1, pairs: [finding], outside: [], comparisons: 1, count: 2, checked: 2, truncated: false }
      : passing(request)),
  });
  const points = [stone(10, 10, 'a'), stone(13.4999, 10, 'b')];
  const layers = [{ color: '#ff0000' }];
  const packet = await bridge.prepare(points, layers, options(), model());
  assert.equal(packet.svg, null);
  assert.equal(calls.length, 3);
  assert.throws(() => bridge.svg(points, layers, options(), model()),
    { message: 'a and b: center distance 3.4999 mm; required 3.5000 mm. Hole-edge gap 0.4999 mm. Nothing was moved.' });

  const odd = loadPage({ reply: (request) => ({ ...passing(request), count: 7 }) });
  await assert.rejects(odd.bridge.inspect(points, options(), model()), { message: 'Unsupported native mixed-size inspection result.' });
  const short = loadPage({ reply: (request) => (request.operation === 'effective' ? [] : passing(request)) });
  await assert.rejects(short.bridge.prepare(points, layers, options(), model()), { message: 'Unsupported native mixed-size output.' });
});

test('an inspection whose inputs changed while the host worked is dropped as superseded', async () => {
  const gate = deferred();
  const { bridge } = loadPage({ reply: async (request) => { await gate.promise; return passing(request); } });
  const points = [stone(10, 10, 'a')];
  const pending = bridge.inspect(points, options(), model());
  points.push(stone(20, 10, 'b'));
  gate.resolve();
  await assert.rejects(pending, { name: 'AbortError', message: 'Native mixed-size inspection superseded' });
  assert.equal(bridge.inspectionCached, 0);
});

test('size previews wait in a queue of one', async () => {
  const gates = [];
  const { bridge, calls } = loadPage({
    reply: async (request) => {
      const gate = deferred();
      gates.push(gate);
      await gate.promise;
      return passing(request);
    },
  });
  const m = model();
  const first = bridge.inspectLatest([stone(10, 10, 'a')], options(), m);
  const older = bridge.inspectLatest([stone(20, 10, 'b')], options(), m);
  const newer = bridge.inspectLatest([stone(30, 10, 'c')], options(), m);
  await assert.rejects(older, { name: 'AbortError', message: SIZING });
  assert.equal(bridge.sizingPending, true);
  await new Promise((r) => setImmediate(r));
  gates[0].resolve();
  assert.equal((await first).count, 1);
  await new Promise((r) => setImmediate(r));
  gates[1].resolve();
  assert.equal((await newer).pass, true);
  assert.deepEqual(calls.map((c) => c.request.points[0].id70a), ['a', 'c']);

  // cancelSizing rejects the waiting request and leaves the running one alone.
  await new Promise((r) => setImmediate(r));
  assert.equal(bridge.sizingRunning, false);
  const running = bridge.inspectLatest([stone(40, 10, 'd')], options(), m);
  const waiting = bridge.inspectLatest([stone(50, 10, 'e')], options(), m);
  const rejected = assert.rejects(waiting, { name: 'AbortError', message: SIZING });
  bridge.cancelSizing();
  await rejected;
  assert.equal(bridge.sizingPending, false);
  await new Promise((r) => setImmediate(r));
  gates[2].resolve();
  assert.equal((await running).count, 1);
  assert.equal(calls.length, 3);
});

test('opening a project through the ordinary loader checks its size and its mixed-size envelope', async () => {
  const loaded = [];
  const editor = {
    saveProject: () => 'saved',
    snapshot: () => ({}),
    loadProject: (file) => { loaded.push(file.name); return 'loaded'; },
  };
  const { window, calls } = loadPage({ reply: passing, editor });
  const file = (name, text, size = text.length) => ({ name, size, text: async () => text });
  await assert.rejects(window.loadProject(file('big.qms70', '{}', 60000001)), { message: 'Project exceeds60MB.' });
  assert.equal(await window.loadProject(file('plain.qms70', '{"stones": []}')), 'loaded');
  assert.equal(calls.length, 0);

  const envelope = {
    project: {
      format: 'Corvenstead70ADevelopment',
      mixed70a: model(),
      base: { options: options(), stones: [stone(10, 10, 'a')], layers: [{ color: '#112233' }] },
    },
  };
  assert.equal(await window.loadProject(file('mixed.qms70a', JSON.stringify(envelope))), 'loaded');
  assert.equal(calls[0].request.options.gap, 0.5);
  assert.deepEqual(loaded, ['plain.qms70', 'mixed.qms70a']);

  let nested = envelope;
  for (let i = 0; i < 4; i += 1) nested = { project: nested };
  await assert.rejects(window.QMSNativeRadius70Z.project(nested), { message: 'Unsupported nested project envelope.' });
  await assert.rejects(window.QMSNativeRadius70Z.project({ format: 'other' }), { message: 'Unsupported mixed-size project envelope.' });
});

test('without the ordinary editor nothing is wrapped, and no defaults are invented', async () => {
  const { window, bridge } = loadPage({ reply: passing });
  assert.equal(window.saveProject, undefined);
  assert.equal(window.loadProject, undefined);
  // Without page defaults a project's options fail the bridge's own rules.
  await assert.rejects(bridge.project({
    format: 'Corvenstead70ADevelopment', mixed70a: model(), base: { stones: [], layers: [] },
  }), { message: 'Mixed-size preflight requires 100% density and zero axis spacing.' });
  await assert.rejects(bridge.current(), { message: 'No mixed-size layout is active.' });
});

test('the file-safety policy switches the native checks on and keeps them', async () => {
  const { window, bridge } = loadPage({ reply: passing, flags: false, policy: true });
  for (const flag of ['QMS70ZMixedValidationAcceptance', 'QMS70ZMixedSizingAcceptance', 'QMS70ZMixedLifecycleAcceptance',
    'QMS70ZValidationAcceptance', 'QMS70ZManualAcceptance']) {
    assert.equal(window[flag], true, flag);
  }
  assert.equal(bridge.enabled(), true);
  const policy = window.QMSFileSafety70Z;
  assert.equal(policy.choose('native'), 'native');
  assert.throws(() => policy.choose('reference'),
    { message: 'Reference file checks are unavailable in this private native-only candidate.' });
  for (const busy of [{ QMSProjectAuthorityG139: { busy: true } }, { QMSNativeDrop70Z: { busy: 1 } }]) {
    // The drop bridge counts its final placements in progress.
    Object.assign(window, { QMSProjectAuthorityG139: { busy: false }, QMSNativeDrop70Z: { busy: 0 } }, busy);
    assert.throws(() => policy.choose('reference'),
      { message: 'Finish or cancel the current operation before changing file checks.' });
  }
});

test('lifecycle checks need their switch and run one at a time', async () => {
  const gate = deferred();
  const { window, bridge } = loadPage({ reply: async (request) => { await gate.promise; return passing(request); } });
  window.options = options();
  window.QMS70ZMixedLifecycleAcceptance = false;
  await assert.rejects(bridge.enable([], model(), () => {}),
    { message: 'Enable private native mixed validation before testing mixed-size lifecycle operations.' });
  await assert.rejects(bridge.merge([], [], [], []),
    { message: 'Enable private native mixed validation before testing mixed-size merges.' });
  window.QMS70ZMixedLifecycleAcceptance = true;
  let committed = null;
  const running = bridge.enable([stone(10, 10, 'a')], model(), (report) => { committed = report; });
  await assert.rejects(bridge.enable([], model(), () => {}),
    { message: 'A native mixed-size enable check is already running; retry after it finishes.' });
  gate.resolve();
  await running;
  assert.equal(committed.pass, true);
  await assert.rejects(bridge.merge(['x'.repeat(16000001)], [], [], []), { message: 'Native mixed merge exceeds its bounded input.' });
});
