// native_editor_actions_g134 over the browser test host's command channel: a clean-up request as
// the page sends it reaches the host's kernel and the answer carries the job.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';

usePageHost({ browser: false });

const request = (fields) => ({
  schema: 1,
  algorithm: 'editor-actions-g134-v1',
  operation: 'remove_overlap',
  mode: '',
  points: [{ x: 10, y: 10 }, { x: 11, y: 10 }],
  selected: [],
  protected: [false, false],
  physical: { width: 100, height: 100, diameter: 2, hole_extra: 0.5, gap: 0.5, density: 100 },
  mathProfile: 'rr22-portable-rounded-rgb-research-v1',
  mixed: false,
  ...fields,
});

async function run(jobId, fields = {}) {
  const response = await fetch(host.base + 'ipc/native_editor_actions_g134', {
    method: 'POST', body: JSON.stringify({ jobId, request: request(fields) }) });
  return { status: response.status, reply: await response.json() };
}

test('native_editor_actions_g134 removes the later of two overlapping stones over the command channel', async () => {
  const { status, reply } = await run(920000001);
  assert.equal(status, 200);
  assert.deepEqual(reply.keptIndices, [0]);
  assert.equal(reply.removedCount, 1);
  assert.equal(reply.jobId, 920000001);
  assert.equal(reply.kernelAlgorithm, 'editor-cleanup-g63-v1');

  const mixed = await run(920000002, { mixed: true });
  assert.notEqual(mixed.status, 200);
  assert.equal(mixed.reply, 'This action remains guarded for mixed-size projects. Existing stones retained.');
});
