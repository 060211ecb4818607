// native_radius_run through the browser test host's command channel, and START.html with the radius
// bridge and the file-safety policy loaded: the native checks are switched on, and the project
// session's save and export still reach the commands they reached before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost, withProjectPage, queueDialogs, waitForStatus } from './page-harness.mjs';

usePageHost();

const model = {
  version: 1,
  catalog70s: 'nominal70s-v1',
  objects: { image: { kind: 'image', size: 'SS10', holeExtra: 0.2, diameter70s: 2.8, holeDiameter70s: 3 } },
};
const request = (points, extra = {}) => ({
  schema: 1,
  algorithm: 'radius70a-v1',
  operation: 'inspect',
  points,
  options: { width: 100, height: 80, gap: 0.5, density: 100, spaceX: 0, spaceY: 0 },
  model,
  ...extra,
});
const stone = (x, id) => ({ id70a: id, x, y: 10, owner70a: 'image', color: 0 });

async function run(body) {
  const response = await fetch(host.base + 'ipc/native_radius_run', { method: 'POST', body: JSON.stringify(body) });
  return { status: response.status, reply: await response.json() };
}

test('native_radius_run answers the page over the command channel', async () => {
  const close = await run({ request: request([stone(10, 'a'), stone(13.4999, 'b')]) });
  assert.equal(close.status, 200);
  assert.equal(close.reply.pass, false);
  assert.equal(close.reply.pairs.length, 1);
  assert.equal(close.reply.pairs[0].requiredMM, 3.5);
  assert.ok(Math.abs(close.reply.pairs[0].deficitMM - 0.0001) < 1e-12, String(close.reply.pairs[0].deficitMM));

  const fine = await run({ request: request([stone(10, 'a'), stone(13.5, 'b')]) });
  assert.equal(fine.reply.pass, true);

  const moves = await run({ request: { ...request([]), moves: [] } });
  assert.notEqual(moves.status, 200);
  assert.equal(typeof moves.reply, 'string');
  assert.match(moves.reply, /moves/);
  assert.match(moves.reply, /native_radius_run/);

  const probe = await run({ request: request([], { operation: 'capabilities' }) });
  assert.notEqual(probe.status, 200);
  assert.equal(probe.reply, 'Unknown mixed-size operation');

  const svg = await run({
    request: request([stone(10, 'a"><script>x</script>')], { operation: 'svg', layers: [{ color: '#FF0000', hidden: false }] }),
  });
  assert.equal(svg.status, 200);
  assert.ok(svg.reply.includes('data-stone-id="a&quot;&gt;&lt;script&gt;x&lt;/script&gt;"'), svg.reply);
});

test('START.html switches the native file checks on and leaves the session save and export alone', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const flags = await page.evaluate(() => ['QMS70ZMixedValidationAcceptance', 'QMS70ZMixedSizingAcceptance',
      'QMS70ZMixedLifecycleAcceptance', 'QMS70ZValidationAcceptance', 'QMS70ZManualAcceptance'].map((f) => window[f]));
    assert.deepEqual(flags, [true, true, true, true, true]);
    assert.equal(await page.evaluate(() => window.QMSNativeRadius70Z.enabled()), true);
    assert.equal(await page.evaluate(() => typeof window.Radius70A.effective), 'function');
    assert.deepEqual(await page.locator('#fileSafety70z option').allTextContents(), ['File safety: Native checks']);

    await page.click('#new');
    await waitForStatus(page, 'Native empty project created. Artwork/generation integration remains guarded.');
    await queueDialogs({ cancel: true });
    await page.click('#save');
    await waitForStatus(page, 'Save cancelled. Native project retained.');

    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await queueDialogs({ cancel: true });
    await page.click('#exportCSV');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.waitForTimeout(100);

    const names = sent.map((call) => call.name);
    assert.ok(names.includes('native_project_save_g139'), names.join(', '));
    assert.ok(names.includes('native_project_export_g150'), names.join(', '));
    assert.equal(names.filter((name) => name === 'native_radius_run').length, 0, names.join(', '));
  }, 'native_');
});
