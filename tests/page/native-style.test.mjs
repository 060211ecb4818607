// The style commands over the browser test host: a first plan call without measurements asks for
// them in its envelope, each key once, and the rank refuses more candidates than it ranks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';

usePageHost();

async function post(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, text: await response.text() };
}

const PLAN_REQUEST = {
  schema: 1,
  algorithm: 'style69-plans-v1',
  specs: [
    { id: 't', text: 'MEADOW BLOSSOM ARTS', font: 'lora', align: 'center', color: '#000', size: 12, x: 50, y: 20, spacing: 0, rotation: 0 },
    { id: 's', text: 'est. 2020', font: 'lora', align: 'center', color: '#000', size: 6, x: 50, y: 40, spacing: 0, rotation: 0 },
  ],
  physical: { width: 100, height: 50, diameter: 3, holeExtra: 0.5, gap: 0.5, density: 100 },
  region: { x: 0, y: 0, width: 100, height: 50 },
  labels: { lora: 'Lora', lorabold: 'Lora Bold' },
  supportedFonts: ['lora', 'lorabold'],
  breadth: 'full',
  metrics: [],
};

test('native_style_plan answers a needs envelope to a first call; native_style_rank refuses nine candidates', async () => {
  const plan = await post('native_style_plan', { jobId: 21, request: PLAN_REQUEST });
  assert.equal(plan.status, 200);
  const reply = JSON.parse(plan.text);
  assert.equal(reply.algorithm, 'style69-plans-v1');
  assert.equal(reply.jobId, 21);
  assert.equal(reply.result.ready, false);
  assert.ok(reply.result.needs.length > 0);
  const keys = reply.result.needs.map((key) => JSON.stringify(key));
  assert.equal(new Set(keys).size, keys.length);

  const candidates = Array.from({ length: 9 }, () => ({ id: 'wrapped' }));
  const rank = await post('native_style_rank', {
    jobId: 22,
    request: { schema: 1, algorithm: 'style69-rank-v1', candidates, operation: 'probes' },
  });
  assert.equal(rank.status, 400);
  assert.equal(JSON.parse(rank.text), 'Unsupported native style ranking contract');
});
