// Smart Repair sessions over the browser test host's command channel: a raw upload beside a base64
// one, a fetch of the page document dropping the sessions the previous page left behind, and a whole
// repair from begin to a proposal.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageHost, host } from './page-harness.mjs';
import { threeHoleLattice } from './repair-lattice.mjs';

usePageHost({ browser: false });

const identity = { projectId: 'p', sourceEpoch: 1, layoutRevision: 1, nonce: 'page-one' };

async function invoke(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, {
    method: 'POST', body: JSON.stringify(args), headers: { 'content-type': 'application/json' },
  });
  return { status: response.status, value: await response.json() };
}

function beginRequest(image = null) {
  return {
    schema: 1, algorithm: 'smart-repair70w-session-v1', identity,
    stones: [{ x: 10, y: 10 }], options: { width: 100, height: 100 }, layers: [{ color: '#ff0000' }], image,
  };
}

test('raw and base64 pieces fill one upload, and a page load drops the sessions', async () => {
  const first = await invoke('native_smart_repair_begin', { request: beginRequest({ width: 64, height: 4, pixels: false }) });
  assert.equal(first.status, 200);
  const handle = first.value.handle;
  const raw = await fetch(host.base + 'ipc/native_smart_repair_binary', {
    method: 'POST',
    body: new Uint8Array(24),
    headers: {
      'content-type': 'application/octet-stream',
      'x-qms-repair-handle': String(handle),
      'x-qms-repair-offset': '0',
      'x-qms-repair-channel': 'mask',
      'x-qms-repair-identity': JSON.stringify(identity),
    },
  });
  assert.equal(raw.status, 200);
  assert.equal(await raw.json(), null);
  const rest = await invoke('native_smart_repair_chunk', {
    handle, identity, channel: 'mask', offset: 24, chunk: Buffer.alloc(8).toString('base64'),
  });
  assert.deepEqual(rest, { status: 200, value: null });

  assert.equal((await invoke('native_smart_repair_begin', { request: beginRequest() })).status, 200);
  let stats = await invoke('native_smart_repair_stats', {});
  assert.equal(stats.value.sessions, 2);
  assert.equal(stats.value.uploadingBytes, 32);

  const page = await fetch(host.base + 'START.html');
  assert.equal(page.status, 200);
  await page.text();
  stats = await invoke('native_smart_repair_stats', {});
  assert.equal(stats.value.sessions, 0);
  assert.equal(stats.value.cancelled, 0);
  const next = await invoke('native_smart_repair_begin', { request: beginRequest() });
  assert.equal(next.value.handle, handle + 2);
});

test('a whole repair: begin, the mask of a filled square, prepare and a proposal that fills three holes', async () => {
  const request = {
    ...beginRequest({ width: 100, height: 100, pixels: false }),
    stones: threeHoleLattice(),
    options: { width: 100, height: 100, mode: 'fill' },
  };
  const begun = await invoke('native_smart_repair_begin', { request });
  assert.equal(begun.status, 200);
  const handle = begun.value.handle;
  const mask = Buffer.alloc(100 * 100 / 8, 0xff).toString('base64');
  assert.deepEqual(await invoke('native_smart_repair_chunk', { handle, identity, channel: 'mask', offset: 0, chunk: mask }),
    { status: 200, value: null });
  const prepared = await invoke('native_smart_repair_prepare', { handle, identity });
  assert.equal(prepared.status, 200, JSON.stringify(prepared.value));
  assert.equal(prepared.value.ready, true);
  const run = await invoke('native_smart_repair_run', {
    handle, identity, operation: 'propose', settings: { mode: 'balanced', protectManual: false },
  });
  assert.equal(run.status, 200, JSON.stringify(run.value));
  assert.equal(run.value.version, '3-gap-refinement-review');
  assert.equal(run.value.summary.added, 3);
  const added = run.value.additions.map((stone) => [stone.x, stone.y]).sort((a, b) => a[0] - b[0]);
  assert.deepEqual(added, [[30, 30], [50, 50], [70, 70]]);
  // The corner stone at (2, 2) lies where the traced field reaches its level, where a generation
  // places stones, though the smoothed outline rounds the corner inward past it: nothing is left.
  assert.deepEqual(run.value.unresolved, []);
  assert.equal(typeof run.value.applicationValidation.valid, 'boolean');
  assert.deepEqual(await invoke('native_smart_repair_release', { handle, identity }), { status: 200, value: null });
});
