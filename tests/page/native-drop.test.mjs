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
