// The text frame check over the browser test host: the command answers its envelope over /ipc, and
// on START.html the text frame bridge is installed on the shared lettering pattern and reaches it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, openEditor, recordCommands, usePageHost } from './page-harness.mjs';

usePageHost();

const REQUEST = {
  schema: 1,
  algorithm: 'type65-frame-v1',
  operation: 'logical',
  physical: { width: 100, height: 50, diameter: 3, holeExtra: 0.5, gap: 0.5, density: 100, size: 'SS10' },
  spec: { font: 'lora', x: 50, y: 25, co: 1, si: 0 },
  boxes: [{ text: 'Hello', inkHeight: 12, left: -20, right: 20, top: -6, bottom: 6 }],
  width: 200,
  height: 100,
  edgeAlpha: [],
};

async function post(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, text: await response.text() };
}

test('native_text_frame answers its envelope over /ipc', async () => {
  assert.deepEqual(await post('native_text_frame', { jobId: 7, request: REQUEST }), {
    status: 200,
    text: '{"algorithm":"type65-frame-v1","jobId":7,"result":{"pass":true,"thin":false},"schema":1}',
  });
});

test('on START.html the text frame bridge reaches the host and joins the cancel chain', async () => {
  const { context, page, problems } = await openEditor();
  try {
    const sent = recordCommands(page, 'native_');
    await page.waitForFunction(() => typeof window.QMSNativeTextFrame70Z === 'object');
    const outcome = await page.evaluate(async (request) => {
      const bridge = window.QMSNativeTextFrame70Z;
      const pass = await bridge.assess(request);
      const tooSmall = await bridge.assess({ ...request, boxes: [{ ...request.boxes[0], inkHeight: 2 }] });
      window.cancelGeometryTasks();
      return { pass, tooSmall, receipts: bridge.receipts.length, active: bridge.activeJobs.length };
    }, REQUEST);
    assert.deepEqual(outcome, {
      pass: { pass: true, thin: false },
      tooSmall: {
        pass: false,
        refusal: 'Text is too small to reproduce clearly using SS10 at this design size. Try increasing the text ' +
          'size, simplifying the font, or making a larger design.',
        thin: false,
      },
      receipts: 2,
      active: 0,
    });
    // Nothing was in flight when the page cancelled: no cancel reached the host.
    assert.deepEqual(sent.map((call) => [call.name, call.args.jobId]),
      [['native_text_frame', 7000000000001], ['native_text_frame', 7000000000002]]);
    const { pageErrors, consoleErrors, failedAssets, violations } = await problems();
    assert.deepEqual([pageErrors, consoleErrors, failedAssets, violations], [[], [], [], []]);
  } finally {
    await context.close();
  }
});
