// The browser test host and the page bridge, driven by Playwright in Debian's Chromium.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { host, hostExit, openEditor, productName, usePageHost } from './page-harness.mjs';

const artifacts = process.env.CORV_PAGE_ARTIFACTS || path.join(process.cwd(), 'test-results');

usePageHost();

// Registered after the harness's own, so it runs once the host has been stopped.
after(() => {
  if (!hostExit) return;
  const { code, signal } = hostExit;
  assert.ok(code === 0 || signal === 'SIGTERM', `test host ended with ${code} ${signal}`);
});

// START.html with the host's init script, without waiting for the page's scripts.
async function openStartPage() {
  const { context, page, response, pageErrors } = await openEditor({ waitForShell: false });
  return { context, page, response, errors: pageErrors };
}

test('the start page loads under its policy and reaches the host', async () => {
  const { context, page, response, errors } = await openStartPage();
  try {
    assert.equal(response.status(), 200);
    const policy = response.headers()['content-security-policy'];
    assert.match(policy, /^default-src 'self'; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
    assert.equal(await page.title(), productName);
    // With the host's bridge present the start screen offers its two first steps and no warning.
    await page.locator('#kv-start-new:enabled').waitFor();
    assert.equal(await page.isEnabled('#kv-start-open'), true);
    assert.equal(await page.isVisible('#kv-start-status'), false);
    const flags = await page.evaluate(() => [window.QMSNativeCoreG178, window.QMSReleaseEnginesV2,
      window.QMSContourNextGen, window.QMSUnifiedRC, window.QMS70ZRedistributionAcceptance]);
    assert.deepEqual(flags, [true, true, true, true, true]);
    mkdirSync(artifacts, { recursive: true });
    await page.screenshot({ path: path.join(artifacts, 'start-page.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the bridge round-trips a registered command and rejects with failure texts', async () => {
  const { context, page } = await openStartPage();
  try {
    const replies = await page.evaluate(async () => {
      const settle = (promise) => promise.then((value) => ({ value }), (failure) => ({ failure }));
      const host = window.CorvensteadHost;
      return {
        cancel: await settle(host.invoke('native_filled_cancel', { jobId: 5 })),
        missingKey: await settle(host.invoke('native_filled_cancel', {})),
        unknown: await settle(host.invoke('nope')),
      };
    });
    assert.deepEqual(replies.cancel, { value: false });
    assert.equal(typeof replies.missingKey.failure, 'string');
    assert.match(replies.missingKey.failure, /^invalid args `jobId` for command `native_filled_cancel`: /);
    assert.deepEqual(replies.unknown, { failure: 'Command nope not found' });
  } finally {
    await context.close();
  }
});

test('update failures reject in the page with their code and message object', async () => {
  // After the update panel's own start-up check: the host runs one update operation at a time, and
  // a check sent while the panel's runs is answered "busy".
  const { context, page } = await openEditor();
  try {
    const replies = await page.evaluate(async () => {
      const settle = (promise) => promise.then((value) => ({ value }), (failure) => ({ failure }));
      const host = window.CorvensteadHost;
      return {
        check: await settle(host.invoke('update_check41', {})),
        version: await settle(host.invoke('update_version41', {})),
        missingKey: await settle(host.invoke('native_filled_cancel', {})),
      };
    });
    // The test host is built without an update channel.
    assert.deepEqual(replies.check, { failure: {
      code: 'customer-update-unconfigured',
      message: 'The customer update channel has not been approved or configured for this build.',
    } });
    assert.deepEqual(replies.version, { value: '1.0.17' });
    assert.equal(typeof replies.missingKey.failure, 'string');
  } finally {
    await context.close();
  }
});

test('the page cannot reach other origins', async () => {
  const { context, page } = await openStartPage();
  try {
    const outcome = await page.evaluate(async () => {
      try {
        await fetch('http://127.0.0.1:9/elsewhere');
        return 'reached';
      } catch (error) {
        return 'refused';
      }
    });
    assert.equal(outcome, 'refused');
  } finally {
    await context.close();
  }
});

test('commands are open to curl-style callers and closed to foreign pages', async () => {
  const call = (name, body, headers = {}) => fetch(host.base + 'ipc/' + name, { method: 'POST', body, headers });
  const form = await call('native_filled_cancel', '{"jobId":7}', { 'content-type': 'application/x-www-form-urlencoded' });
  assert.equal(form.status, 200);
  assert.equal(await form.text(), 'false');
  const failure = await call('nope', '{}');
  assert.equal(failure.status, 400);
  assert.equal(await failure.json(), 'Command nope not found');
  const foreign = await call('native_filled_cancel', '{"jobId":7}', { origin: 'http://evil.example' });
  assert.equal(foreign.status, 403);
  const get = await fetch(host.base + 'ipc/native_filled_cancel');
  assert.equal(get.status, 405);
  assert.equal((await fetch(host.base)).status, 404);
  assert.equal((await fetch(host.base + 'START')).headers.get('content-type'), 'text/html');
});

test('the page colour edits answer over the test host, and the page carries their bridges', async () => {
  const call = async (name, args) => {
    const reply = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
    return { status: reply.status, body: await reply.json() };
  };
  const recolor = await call('native_manual_color_g140', {
    jobId: 940000001,
    request: { schema: 1, algorithm: 'manual-color-g140-v1', colors: [0, 0, 0],
      layers: [{ color: '#112233', hidden: false }], selected: [0, 2], hex: '#ABCDEF' },
  });
  assert.equal(recolor.status, 200);
  assert.equal(recolor.body.hex, '#abcdef');
  assert.equal(recolor.body.jobId, 940000001);
  const policy = await call('native_color_policy_g136', {
    jobId: 0,
    request: { schema: 1, algorithm: 'color-policy-g136-v1', undefinedToken: '0d5c6f4e-8a1b-4c2d-9e3f-a0b1c2d3e4f5',
      operation: 'prepare', input: {} },
  });
  assert.equal(policy.status, 400);
  assert.equal(policy.body, 'Unsupported color policy job identity');
  const clusters = Array.from({ length: 9 }, () => ({ id: 'c', sourceHex: '#000000', mappedHex: '#000000' }));
  const remap = await call('native_palette_remap', {
    request: { schema: 1, algorithm: 'manual-palette-remap-r10-v1', fidelity: false, stones: [], layers: [],
      settings: { clusters, allowedIds: [] } },
  });
  assert.equal(remap.status, 400);
  assert.equal(remap.body, 'Invalid saved source colors');

  // The session page is the editing model: the policy bridge is there, the ordinary editor's
  // recolour and remap bridges stay dormant.
  const { context, page, pageErrors } = await openEditor();
  try {
    const globals = await page.evaluate(() => [typeof window.QMSColorPolicyG136?.map,
      typeof window.QMSManualColorG140, typeof window.QMSNativePaletteRemapR10]);
    assert.deepEqual(globals, ['function', 'undefined', 'undefined']);
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});
