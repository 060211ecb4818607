// The retained edit context commands over /ipc on the browser test host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

async function invoke(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, {
    method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'application/json' },
  });
  return { ok: response.ok, value: await response.json() };
}

const identity = { schema: 1, projectId: 'editor-edit', revision: 1, sourceRevision: 1, session: 1 };

// Three stones of radius 1 on a row, 10 mm apart; the middle one is being edited.
const begin = {
  identity,
  request: {
    schema: 1,
    algorithm: 'repair70s-context70w-v1',
    points: [{ x: 10, y: 10, radius: 1 }, { x: 20, y: 10, radius: 1 }, { x: 30, y: 10, radius: 1 }],
    ignore: [1],
    changes: [],
    options: { width: 100, height: 100, gap: 0.5, density: 100 },
  },
  protected: [false, false, false],
  inspect: false,
};

test('an edit context: begin, check, statistics and clearing over the page host', async () => {
  assert.deepEqual(await invoke('native_edit_begin', { request: begin }),
    { ok: true, value: { contract: 'retained-edit70z-v1', handle: 1, points: 3, preparations: 1, schema: 1 } });

  const check = (x) => invoke('native_edit_check', {
    handle: 1, identity, changes: [{ i: 1, stone: { x, y: 10, radius: 1 } }],
  });
  assert.deepEqual(await check(12.5), { ok: true, value: { comparisons: 1, errors: [], pass: true } });
  // 2.49999 mm from the stone at (10, 10): the holes keep 0.49999 mm of the 0.5 mm asked.
  assert.deepEqual(await check(12.49999), {
    ok: true,
    value: {
      comparisons: 1,
      errors: [{ a: 0, b: 1, edgeGapMM: 0.49999, kind: 'clearance', requiredGapMM: 0.5 }],
      pass: false,
    },
  });
  assert.deepEqual(await invoke('native_edit_check', {
    handle: 1, identity, changes: [{ i: 0, stone: { x: 10, y: 20, radius: 1 } }],
  }), { ok: false, value: 'Native edit changed an unselected identity or cutting radius' });

  assert.deepEqual(await invoke('native_edit_stats', {}),
    { ok: true, value: { liveContexts: 1, preparations: 1, residentPoints: 3 } });
  assert.deepEqual(await invoke('native_edit_clear', {}), { ok: true, value: null });
  assert.deepEqual(await invoke('native_edit_stats', {}),
    { ok: true, value: { liveContexts: 0, preparations: 1, residentPoints: 0 } });
  assert.deepEqual(await check(12.5), { ok: false, value: 'Unknown native edit context' });
  assert.deepEqual(await invoke('native_edit_release', { handle: 1, identity }),
    { ok: false, value: 'Unknown native edit context' });
});

test('a whole-layout inspection opens over protected stones', async () => {
  const inspection = structuredClone(begin);
  inspection.identity = { ...identity, session: 2 };
  inspection.request.ignore = [0, 1, 2];
  inspection.protected = [true, true, true];
  inspection.inspect = true;
  const refused = structuredClone(inspection);
  refused.inspect = false;
  assert.deepEqual(await invoke('native_edit_begin', { request: refused }),
    { ok: false, value: 'Protected stones cannot be moved or removed' });
  const opened = await invoke('native_edit_begin', { request: inspection });
  assert.equal(opened.ok, true, JSON.stringify(opened.value));
  assert.equal(opened.value.contract, 'retained-edit70z-v1');
  const changes = inspection.request.points.map((stone, i) => ({ i, stone }));
  assert.deepEqual(await invoke('native_edit_check', { handle: opened.value.handle, identity: inspection.identity, changes }),
    { ok: true, value: { comparisons: 0, errors: [], pass: true } });
  assert.deepEqual(await invoke('native_edit_release', { handle: opened.value.handle, identity: inspection.identity }),
    { ok: true, value: null });
});
