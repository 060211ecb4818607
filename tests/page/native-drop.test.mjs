// The drop context commands over /ipc on the browser test host.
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

const identity = { schema: 1, projectId: 'editor-drop', revision: 1, sourceRevision: 1, session: 1 };

test('the drop context registry right after start-up', async () => {
  assert.deepEqual(await invoke('native_drop_stats', {}), {
    ok: true,
    value: { liveContexts: 0, mathCacheEntries: 0, mathCacheHits: 0, mathCacheMisses: 0, preparations: 0, residentPoints: 0 },
  });
  assert.deepEqual(await invoke('native_drop_clear', {}), { ok: true, value: null });
  assert.deepEqual(await invoke('native_drop_release', { handle: 7, identity }),
    { ok: false, value: 'Unknown native drop context' });
});

function validation(changes, overrides = {}) {
  return {
    request: {
      request: {
        schema: 1,
        algorithm: 'ordinary-drop-home70w-v1',
        points: [{ x: 50, y: 50 }, { x: 60, y: 50 }],
        ignore: [0],
        changes,
        options: { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0, density: 100 },
        zoom: 10,
        operation: 'check',
        ...overrides,
      },
      protected: [false, false],
    },
  };
}

test('the stateless drop validation over the page host', async () => {
  assert.deepEqual(await invoke('native_drop_validate', validation([])), { ok: true, value: { home: null, pass: true } });
  // The moved stone may stand over its own old place, but not on its neighbour.
  assert.deepEqual(await invoke('native_drop_validate', validation([{ x: 51, y: 50 }])),
    { ok: true, value: { home: null, pass: true } });
  assert.deepEqual(await invoke('native_drop_validate', validation([{ x: 59, y: 50 }])),
    { ok: true, value: { home: null, pass: false } });
  // The page keeps the numbers it sent: 20.00004 is judged as 20, but the change after it meets it
  // as sent, 3.50996 mm away, short of the 3.51 mm pitch.
  assert.deepEqual(await invoke('native_drop_validate', validation([{ x: 20.00004, y: 20 }, { x: 23.51, y: 20 }])),
    { ok: true, value: { home: null, pass: false } });
  assert.deepEqual(await invoke('native_drop_validate', validation([{ x: 20, y: 20 }, { x: 23.51, y: 20 }])),
    { ok: true, value: { home: null, pass: true } });
  assert.deepEqual(await invoke('native_drop_validate', validation([], { schema: 2 })),
    { ok: false, value: 'Unsupported ordinary drop contract' });
  const flagged = validation([]);
  flagged.request.protected = [true, false];
  assert.deepEqual(await invoke('native_drop_validate', flagged),
    { ok: false, value: 'Protected or unknown stones cannot be moved' });
  // Nothing within snap range frees a stone 2 mm from its neighbour: the preview names the blocker.
  const preview = await invoke('native_drop_validate', validation([{ x: 58, y: 50 }], { operation: 'preview' }));
  assert.equal(preview.ok, true);
  assert.equal(preview.value.kind, 'invalid');
  assert.deepEqual(preview.value.requested, [{ x: 58, y: 50 }]);
  assert.deepEqual(preview.value.blockers, [{ distance: 2, id: 1, shortfall: 1.5099999999999998, x: 60, y: 50 }]);
  assert.equal(preview.value.reason, 'Cannot place here: bead 2 leaves 2.00 mm; required 3.51 mm. '
    + 'Highlighted neighbors block this target. No safe nearby slot found.');
  // Short of the pitch by less than the snap range (0.8 mm at this zoom), the stone is put exactly
  // one pitch from its neighbour.
  const near = await invoke('native_drop_validate', validation([{ x: 56.7, y: 50 }], { operation: 'preview' }));
  assert.deepEqual({ kind: near.value.kind, search: near.value.search, changes: near.value.changes },
    { kind: 'snap', search: 'constraint intersections', changes: [{ x: 56.49, y: 50 }] });
});

test('a retained drop context: begin, query and release over the page host', async () => {
  const begin = {
    identity,
    request: {
      schema: 1, algorithm: 'ordinary-drop-home70w-v1', mathProfile: '',
      points: [{ x: 10, y: 10 }, { x: 20, y: 10 }, { x: 30, y: 10 }], ignore: [1], changes: [],
      options: { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0, density: 100 }, zoom: 10,
    },
    protected: [false, false, false],
    newStone: null,
  };
  assert.deepEqual(await invoke('native_drop_begin', { request: begin }),
    { ok: true, value: { contract: 'retained-drop70z-v1', handle: 1, points: 3, preparations: 1, schema: 1 } });
  const query = (operation, x, y = 20) => invoke('native_drop_query', {
    handle: 1, identity, query: { operation, changes: [{ i: 1, x, y }], zoom: 10 },
  });
  assert.deepEqual(await query('check', 20), { ok: true, value: true });
  // 2 mm from the stone at (30, 10).
  assert.deepEqual(await query('check', 28, 10), { ok: true, value: false });
  const preview = await query('preview', 20);
  assert.equal(preview.value.kind, 'valid');
  assert.deepEqual(preview.value.changes, [{ x: 20, y: 20 }]);
  assert.deepEqual(await invoke('native_drop_release', { handle: 1, identity }), { ok: true, value: null });
  assert.deepEqual(await query('check', 20), { ok: false, value: 'Unknown native drop context' });
});
