// The manual bridge and the editor's manual entry as pure page logic: the scripts run against a
// stand-in window whose host bridge is a fake `invoke`; no browser and no host needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { lendShell } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const bridgeSource = readFileSync(path.join(assets, 'native-manual70z.js'), 'utf8');
const entrySource = readFileSync(path.join(assets, 'manual59.js'), 'utf8');

const MARKER = '$ugtDcwujydjq35n';
const LIMITS = 'Manual metadata exceeds the supported transport limits. Previous design kept.';
const NONFINITE = 'Nonfinite manual metadata is not supported. Previous design kept.';
const UNSUPPORTED = 'Unsupported manual metadata. Previous design kept.';
const COLLISION = 'Manual metadata token collision. Previous design kept.';

// A page with the two scripts loaded. `reply(name, args, page)` answers the host calls (a thrown
// string is a host failure); every call is recorded.
function loadPage({ reply = () => ({ stones: [], palette: [] }), enabled = true, editor = {} } = {}) {
  const calls = [];
  const window = {
    // The platform's crypto from its module: Debian 12's node 18 has no global one.
    crypto: webcrypto,
    QMS70ZManualAcceptance: enabled,
    revision: 1,
    source: { colorSettings: { mode: 'auto' } },
    sourceSelectionSequence: 1,
    stones: [],
    layers: [],
    options: {},
    config70: { cap: 8 },
    ...editor,
  };
  window.CorvensteadHost = {
    async invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      return reply(name, args, window);
    },
  };
  lendShell(window);
  new Function('window', 'document', bridgeSource)(window, undefined);
  new Function('window', 'document', entrySource)(window, undefined);
  return { window, calls, bridge: window.QMSNativeManual70Z };
}

const options = { width: 100, height: 100, diameter: 3, holeExtra: 0.2, gap: 0.3, density: null };

function codec() {
  const { bridge } = loadPage();
  const token = '11111111-2222-4333-8444-555555555555';
  return { token, ...bridge.codec(token) };
}

test('the codec carries undefined members and array holes through JSON', () => {
  const { token, encode, decode } = codec();
  // eslint-disable-next-line no-sparse-arrays
  const value = { a: undefined, list: [1, , 3, undefined], nested: { deep: [undefined] }, text: 'x', n: null };
  const wire = JSON.parse(JSON.stringify(encode(value)));
  assert.deepEqual(wire.a, { [MARKER]: token });
  assert.deepEqual(wire.list[1], { [MARKER]: token });
  const back = decode(wire);
  assert.ok(Object.hasOwn(back, 'a'));
  assert.equal(back.a, undefined);
  assert.deepEqual(back.list, [1, undefined, 3, undefined]);
  assert.ok(1 in back.list, 'a hole comes back as a present undefined');
  assert.deepEqual(back.nested, { deep: [undefined] });
  // A marker of another token is data.
  const other = { [MARKER]: 'another-token' };
  assert.deepEqual(decode(encode(other)), other);
});

test('the codec refuses what JSON cannot carry', () => {
  const { token, encode } = codec();
  const cycle = { a: {} };
  cycle.a.back = cycle;
  class Stone {}
  const cases = [
    [{ [MARKER]: token }, COLLISION],
    [[{ x: 1 }, { [MARKER]: token }], COLLISION],
    [{ x: NaN }, NONFINITE],
    [[Infinity], NONFINITE],
    [cycle, UNSUPPORTED],
    [{ stone: new Stone() }, UNSUPPORTED],
    [{ when: new Map() }, UNSUPPORTED],
    [{ f() {} }, UNSUPPORTED],
    [Object.create(null), UNSUPPORTED],
  ];
  for (const [value, message] of cases) assert.throws(() => encode(value), { message });
  const shared = { x: 1 };
  assert.deepEqual(encode([shared, shared]), [{ x: 1 }, { x: 1 }], 'a repeated value that is not its own ancestor');
});

test('the codec keeps within 64 levels and 2,000,000 values', () => {
  const { encode } = codec();
  const nest = (levels) => {
    let v = 0;
    for (let i = 0; i < levels; i += 1) v = [v];
    return v;
  };
  assert.doesNotThrow(() => encode(nest(64)));
  assert.throws(() => encode(nest(65)), { message: LIMITS });
  assert.doesNotThrow(() => encode(new Array(1999999).fill(0)));
  assert.throws(() => encode(new Array(2000000).fill(0)), { message: LIMITS });
});

test('__proto__ travels as a member', () => {
  const { encode, decode } = codec();
  const value = JSON.parse('{"__proto__":{"x":1},"y":2}');
  const encoded = encode(value);
  assert.ok(Object.hasOwn(encoded, '__proto__'));
  assert.equal(Object.getPrototypeOf(encoded), Object.prototype);
  assert.equal(JSON.stringify(encoded), '{"__proto__":{"x":1},"y":2}');
  const decoded = decode(JSON.parse(JSON.stringify(encoded)));
  assert.ok(Object.hasOwn(decoded, '__proto__'));
  assert.deepEqual(decoded.__proto__, { x: 1 });
});

test('one call sends the workflow request and returns the carried layout', async () => {
  const result = { stones: [{ x: 5, y: 5, sourceColorId: undefined }], palette: ['#112233'], mask: 'engine' };
  const { bridge, calls } = loadPage({
    editor: { type65: { objects: [{}] }, type65Prepared: [{ hex: '#ffffff', points: [] }] },
    reply: (name, args) => ({
      stones: [{ x: 5, y: 5, sourceColorId: { [MARKER]: (args.request.core || args.request).undefinedToken } }],
      palette: ['#112233'],
      manual59: { preserved: 1 },
    }),
  });
  const out = await bridge.workflow(result, [{ x: 5, y: 5 }], [{ color: '#112233', hidden: false }],
    { mode: 'auto' }, options, true, undefined);
  assert.equal(calls.length, 1);
  const { name, args } = calls[0];
  assert.equal(name, 'native_manual_workflow');
  const { request } = args;
  assert.equal(request.schema, 1);
  assert.equal(request.algorithm, 'manual70w-workflow-v1');
  assert.equal(request.cap, 8);
  assert.equal(request.hasText, true);
  assert.deepEqual(request.prepared, [{ hex: '#ffffff', points: [] }]);
  assert.deepEqual(request.currentCfg, { mode: 'auto' });
  const core = request.core;
  assert.equal(core.schema, 2);
  assert.equal(core.algorithm, 'manual59-preserve70w-v1');
  assert.match(core.undefinedToken, /^[0-9a-f-]{36}$/);
  assert.deepEqual(Object.keys(core.result).sort(), ['palette', 'stones'], 'only stones and palette are sent');
  assert.deepEqual(core.result.stones[0].sourceColorId, { [MARKER]: core.undefinedToken });
  assert.equal(core.options.density, 100);
  assert.equal(core.sameSource, true);
  assert.deepEqual(core.oldCfg, { mode: 'auto' }, 'oldCfg defaults to cfg');

  assert.notEqual(out, result);
  assert.equal(out.mask, 'engine');
  assert.deepEqual(out.manual59, { preserved: 1 });
  assert.ok(Object.hasOwn(out.stones[0], 'sourceColorId'));
  assert.equal(out.stones[0].sourceColorId, undefined);
  const [receipt] = bridge.receipts;
  assert.equal(receipt.points, 1);
  assert.equal(receipt.preserved, 1);
  assert.equal(receipt.nativeOnly, true);
  assert.equal(receipt.bytes, JSON.stringify(core).length);

  await bridge.preserve(result, [], [], {}, options, false);
  assert.equal(calls[1].name, 'native_manual_preserve');
  assert.equal(calls[1].args.request.schema, 2);
});

test('without manual59 or typography65 the caller keeps its own result object', async () => {
  const result = { stones: [], palette: [] };
  const { bridge } = loadPage({ reply: () => ({ stones: [{ x: 1 }], palette: ['#000000'] }) });
  assert.equal(await bridge.preserve(result, [], [], {}, options, true), result);
  const lettering = loadPage({ reply: () => ({ stones: [{ x: 1 }], palette: ['#000000'], typography65: true }) });
  const merged = await lettering.bridge.workflow(result, [], [], {}, options, true, {});
  assert.equal(merged.typography65, true);
  assert.deepEqual(merged.stones, [{ x: 1 }]);
  assert.ok(!Object.hasOwn(merged, 'manual59'));
});

test('replies and failures', async () => {
  const result = { stones: [], palette: [] };
  for (const bad of [null, [], { stones: [] }, { stones: {}, palette: [] }]) {
    const { bridge } = loadPage({ reply: () => bad });
    await assert.rejects(bridge.preserve(result, [], [], {}, options, true),
      { message: 'Invalid native manual preservation response. Previous design kept.' });
  }
  const failing = loadPage({ reply: () => { throw 'Unsupported manual coordinate'; } });
  await assert.rejects(failing.bridge.preserve(result, [], [], {}, options, true),
    (error) => error instanceof Error && error.message === 'Unsupported manual coordinate');
  assert.equal(failing.bridge.receipts.length, 0);
});

test('a change while the host works supersedes the call, even when the host succeeded', async () => {
  const result = { stones: [], palette: [] };
  const changes = [
    (w) => { w.revision += 1; },
    (w) => { w.source = { colorSettings: { mode: 'auto' } }; },
    (w) => { w.sourceSelectionSequence += 1; },
    (w) => { w.stones.push({ x: 1, y: 1 }); },
    (w) => { w.config70.cap = 4; },
    (w) => { w.QMS70ZManualAcceptance = false; },
    (w) => { w.QMSNativeManual70Z.cancel(); },
    (w) => { w.cancelGeometryTasks(); },
  ];
  for (const [i, change] of changes.entries()) {
    let cancelled = 0;
    const editor = { stones: [], config70: { cap: 8 }, cancelGeometryTasks: () => { cancelled += 1; } };
    for (const fails of [false, true]) {
      const { bridge } = loadPage({
        editor,
        reply: (name, args, w) => {
          change(w);
          if (fails) throw 'Unsupported manual coordinate';
          return { stones: [], palette: [], manual59: { preserved: 1 } };
        },
      });
      await assert.rejects(bridge.preserve(result, [], [], {}, options, true),
        (error) => error.name === 'AbortError' && error.message === 'Manual preservation cancelled or superseded',
        `change ${i}, host ${fails ? 'failed' : 'succeeded'}`);
      editor.stones = [];
      editor.config70 = { cap: 8 };
    }
    if (i === 7) assert.equal(cancelled, 2, 'the wrapped cancel still runs');
  }
});

test('receipts keep the last 100 calls', async () => {
  const { bridge } = loadPage();
  for (let i = 0; i < 103; i += 1) await bridge.preserve({ stones: [], palette: [] }, new Array(i).fill({}), [], {}, options, true);
  const receipts = bridge.receipts;
  assert.equal(receipts.length, 100);
  assert.equal(receipts[0].points, 3);
  assert.equal(receipts[99].points, 102);
});

test('the editor entry needs the enabled bridge, and runs the workflow once the editor regenerates', async () => {
  const result = { stones: [], palette: [] };
  const disabled = loadPage({ enabled: false });
  await assert.rejects(disabled.window.QMSManual59.preserve(result, [], [], {}, options, true),
    { message: 'Native manual preservation is required in this private candidate.' });
  assert.equal(disabled.calls.length, 0);

  const plain = loadPage();
  await plain.window.QMSManual59.preserve(result, [], [], {}, options, true);
  assert.equal(plain.calls[0].name, 'native_manual_preserve');

  const editor = loadPage({ editor: { runRegeneration() {} } });
  await editor.window.QMSManual59.preserve(result, [], [], {}, options, true);
  assert.equal(editor.calls[0].name, 'native_manual_workflow');
  editor.window.QMS70ZManualAcceptance = false;
  await assert.rejects(editor.window.QMSManual59.preserve(result, [], [], {}, options, true),
    { message: 'Native manual preservation is required. Existing design retained.' });
});
