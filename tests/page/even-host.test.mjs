// native_even_plan over the browser test host's command channel: the page's request reaches the
// planner and its answers and failures come back as the page reads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

const points = [[0, 0, 0], [1, 1, 0.01], [2, 4, 0]].map(([i, x, y]) => ({ i, x, y, radius: 1, locked: false }));

async function run(request) {
  const response = await fetch(host.base + 'ipc/native_even_plan', { method: 'POST', body: JSON.stringify({ request }) });
  return { status: response.status, reply: await response.json() };
}

test('native_even_plan plans over the command channel and names a bad contract', async () => {
  const plan = await run({ schema: 1, algorithm: 'repair70s-even70w-v1', operation: 'plan', points });
  assert.equal(plan.status, 200);
  assert.deepEqual(plan.reply, { changes: [{ i: 1, x: 2, y: 0 }] });

  const eligible = await run({ schema: 1, algorithm: 'repair70s-even70w-v1', operation: 'eligible', points });
  assert.deepEqual(eligible, { status: 200, reply: true });

  const contract = await run({ schema: 2, algorithm: 'repair70s-even70w-v1', operation: 'plan', points });
  assert.notEqual(contract.status, 200);
  assert.equal(contract.reply, 'Unsupported Even Spacing contract');
});
