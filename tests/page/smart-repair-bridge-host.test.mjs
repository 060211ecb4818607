// The Smart Repair bridge in the browser against the real host: loaded into the editor page beside
// stand-in editor state, it serves one preview of a lattice with three holes through the host's
// repair commands and brings back a proposal that fills the holes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageHost, host, openEditor } from './page-harness.mjs';
import { threeHoleLattice } from './repair-lattice.mjs';

usePageHost();

// The repair commands the page sends, in order; raw bodies are recorded by their headers.
function recordRepairCommands(page) {
  const sent = [];
  page.on('request', (request) => {
    const { pathname } = new URL(request.url());
    if (!pathname.startsWith('/ipc/native_smart_repair_')) return;
    const headers = request.headers();
    const json = (headers['content-type'] || '').startsWith('application/json');
    sent.push({
      name: pathname.slice('/ipc/'.length),
      args: json ? JSON.parse(request.postData() || 'null') : {},
      headers: json ? null : headers,
      bytes: json ? null : request.postDataBuffer().length,
    });
  });
  return sent;
}

test('a preview goes begin, pieces, prepare, run and comes back with the three holes filled', async () => {
  const editor = await openEditor();
  const { page } = editor;
  try {
    const sent = recordRepairCommands(page);
    await page.evaluate(() => {
      window.revision = 7;
      window.sourceSelectionSequence = 3;
      window.source = { name: 'square' };
      window.repairFingerprint = () => 'unchanged';
    });
    await page.addScriptTag({ url: host.base + 'assets/native-smart-repair-codec70z.js' });
    await page.addScriptTag({ url: host.base + 'assets/native-smart-repair70z.js' });

    const preview = () => page.evaluate(async (stones) => {
      const w = 100;
      const h = 100;
      const pixels = new Uint8Array(4 * w * h);
      for (let i = 3; i < pixels.length; i += 4) pixels[i] = 255;
      const input = {
        stones, options: { width: 100, height: 100, mode: 'fill' }, layers: [{ color: '#ff0000' }], colorSettings: null,
        settings: { mode: 'balanced', protectManual: false },
      };
      const proposal = await window.repairTask('preview', input, 'square', { mask: new Uint8Array(w * h).fill(1), w, h, pixels });
      const stats = await window.QMSNativeSmartRepair70Z.stats();
      return {
        added: proposal.additions.map((stone) => [stone.x, stone.y]).sort((a, b) => a[0] - b[0]),
        moved: proposal.moves.length,
        stones: proposal.stones.length,
        receipts: window.QMSNativeSmartRepair70Z.receipts.map((r) => r.operation),
        sessions: stats.sessions,
      };
    }, threeHoleLattice());
    const result = await preview();
    assert.deepEqual(result.added, [[30, 30], [50, 50], [70, 70]]);
    assert.equal(result.moved, 0);
    assert.equal(result.stones, 576);
    assert.deepEqual(result.receipts, ['propose']);
    assert.equal(result.sessions, 1, 'the session stays for the next request on this layout');

    const road = sent.filter((call) => call.name !== 'native_smart_repair_stats')
      .map((call) => [call.name.replace('native_smart_repair_', ''), call.args.channel ?? null, call.args.offset ?? null]);
    assert.deepEqual(road, [
      ['begin', null, null], ['chunk', 'mask', 0], ['chunk', 'pixels', 0], ['prepare', null, null], ['run', null, null],
    ]);
    const begin = sent[0].args.request;
    assert.deepEqual(begin.image, { width: 100, height: 100, pixels: true });
    assert.deepEqual({ ...begin.identity, nonce: typeof begin.identity.nonce },
      { projectId: begin.identity.projectId, sourceEpoch: 3, layoutRevision: 7, nonce: 'string' });

    // The raw transport: a new session (the policy change cancels the old one), bodies with headers.
    sent.length = 0;
    const state = await page.evaluate(() => window.QMSNativeRepairPolicy70Z.set('native-raw'));
    assert.equal(state.policy, 'native-raw');
    const raw = await preview();
    assert.deepEqual(raw.added, [[30, 30], [50, 50], [70, 70]]);
    const rawRoad = sent.filter((call) => call.name !== 'native_smart_repair_stats');
    assert.deepEqual(rawRoad.map((call) => [call.name.replace('native_smart_repair_', ''), call.bytes]),
      [['release', null], ['begin', null], ['binary', 1250], ['binary', 40000], ['prepare', null], ['run', null]]);
    assert.deepEqual(rawRoad[3].headers['x-qms-repair-channel'], 'pixels');
    assert.deepEqual(rawRoad[3].headers['x-qms-repair-offset'], '0');
    assert.deepEqual(JSON.parse(rawRoad[3].headers['x-qms-repair-identity']), rawRoad[1].args.request.identity);
    assert.equal(raw.sessions, 1);

    await page.evaluate(() => window.QMSNativeSmartRepair70Z.cancel());
    await page.waitForFunction(async () => (await window.QMSNativeSmartRepair70Z.stats()).sessions === 0);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
});
