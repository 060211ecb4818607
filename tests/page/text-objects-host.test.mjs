// The text composition and preservation commands over the browser test host: their replies over
// /ipc, a request that repeats a member refused before anything runs, and on START.html both
// bridges reaching the host with the page's own codec.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, openEditor, recordCommands, usePageHost } from './page-harness.mjs';

usePageHost();

const TOKEN = '0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5';

async function post(name, body) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body });
  return { status: response.status, text: await response.text() };
}

test('an assemble answers the core reply with the job id; a repeated member refuses the request', async () => {
  const request = (operation) => `{"schema":1,"algorithm":"text-composition-g135-v1","undefinedToken":"${TOKEN}",` +
    `${operation},"input":{"basePoints":[{"x":1,"color":0}],"baseLayers":[{"color":"#112233","hidden":false}],` +
    `"prepared":[{"hex":"#AABBCC","points":[{"x":2,"literalHex65":null}]}]}}`;
  const assembled = await post('native_text_composition_g135',
    `{"jobId":935000001,"request":${request('"operation":"assemble"')}}`);
  assert.equal(assembled.status, 200);
  assert.equal(assembled.text, '{"algorithm":"text-composition-g135-v1","jobId":935000001,"operation":"assemble",' +
    '"out":{"layers":[{"color":"#112233","hidden":false},{"color":"#aabbcc","hidden":false}],' +
    '"points":[{"color":0,"x":1},{"color":1,"x":2}]},"schema":1}');

  const repeated = await post('native_text_composition_g135',
    `{"jobId":935000002,"request":${request('"operation":"assemble","operation":"assemble"')}}`);
  assert.equal(repeated.status, 400);
  assert.equal(JSON.parse(repeated.text),
    'invalid args `request` for command `native_text_composition_g135`: duplicate field `operation`');
  // No flag was left set: the next request runs.
  const again = await post('native_text_composition_g135',
    `{"jobId":935000003,"request":${request('"operation":"assemble"')}}`);
  assert.equal(again.status, 200);

  const deleted = await post('native_text_preservation_g137', JSON.stringify({
    jobId: 937000001,
    request: { schema: 1, algorithm: 'text-preservation-g137-v1', undefinedToken: TOKEN, operation: 'delete',
      input: { objects: [], layers: [], clusters: [], existing: [], id: 't1' } },
  }));
  assert.deepEqual(deleted, { status: 200, text: '{"algorithm":"text-preservation-g137-v1","jobId":937000001,' +
    '"operation":"delete","out":{"exists":false},"schema":1}' });
});

test('on START.html both bridges reach the host with the page codec', async () => {
  const { context, page, problems } = await openEditor();
  try {
    const sent = recordCommands(page, 'native_text_');
    await page.waitForFunction(() => typeof window.QMSTextCompositionG135 === 'object' &&
      typeof window.QMSTextPreservationG137 === 'object');
    const outcome = await page.evaluate(async () => {
      const assembled = await window.QMSTextCompositionG135.assemble([], [{ color: '#000000', hidden: false }],
        [{ hex: '#FF0000', points: [{ x: 1, y: 2, literalHex65: undefined }] }]);
      const fit = await window.QMSTextPreservationG137.run('fit',
        { objects: [], layers: [], clusters: [], existing: [], specs: [{ id: 'title' }] });
      return { assembled, fit };
    });
    assert.deepEqual(outcome, {
      assembled: { points: [{ x: 1, y: 2, color: 1 }], layers: [{ color: '#000000', hidden: false },
        { color: '#ff0000', hidden: false }] },
      fit: { allowed: true },
    });
    assert.deepEqual(sent.map((call) => [call.name, call.args.jobId]),
      [['native_text_composition_g135', 935000001], ['native_text_preservation_g137', 937000001]]);
    const { pageErrors, consoleErrors, failedAssets, violations } = await problems();
    assert.deepEqual([pageErrors, consoleErrors, failedAssets, violations], [[], [], [], []]);
  } finally {
    await context.close();
  }
});
