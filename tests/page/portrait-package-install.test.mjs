// Installing the portrait package through the "Divererara Portrait" dialog over the browser test
// host, as a user does: the host pins the test package's own file as the current package and sends
// its download to a stand-in server of this test. Files that are no package, cut short, damaged or
// of another version are refused with the package sentence and leave nothing in the package root;
// the package file itself (a tar as `tar -czf` writes it) installs, and the workspace then asks for
// a photo. A download that fails or does not match leaves nothing behind and offers Retry
// Download; the exact one installs.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createProject, host, openEditor, queueDialogs, usePageHost } from './page-harness.mjs';
import { packageId, portraitTestPackage } from './portrait-test-package.mjs';

const REFUSED = 'The Divererara package is incomplete, incompatible or altered. Nothing was installed. Download the '
  + 'matching package again and retry.';
const DOWNLOAD_FAILED = 'The optional Divererara download failed or could not be verified. Partial data was discarded. '
  + 'Retry Download when the connection is available; existing resources and other design tools are unchanged.';
const VERIFIED = 'The optional resources passed native verification.';
const INSTALL = 'Install the matching optional resource package. Existing projects remain unchanged.';

const testPackage = portraitTestPackage('portrait-install');
const packageFile = testPackage.packageFile('divererara.kvmp');
const good = readFileSync(packageFile);
const scratchFile = (name, bytes) => {
  const file = path.join(path.dirname(packageFile), name);
  writeFileSync(file, bytes);
  return file;
};

// The stand-in download server: what it answers is set by each case.
let answer = (response) => response.end(good);
const server = http.createServer((request, response) => answer(response, request));
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

usePageHost({ hostArgs: [...testPackage.hostArgs, '--portrait-package', packageFile,
  '--portrait-download', `http://127.0.0.1:${server.address().port}`] });
after(() => {
  server.close();
  testPackage.remove();
});

const rootEntries = () => readdirSync(testPackage.root).sort();
const emptyRoot = () => {
  for (const entry of readdirSync(testPackage.root)) rmSync(path.join(testPackage.root, entry), { recursive: true });
};

const panel = (page) => page.evaluate(() => {
  const dialog = document.getElementById('customerPortraitDialogG250');
  const pick = (selector) => dialog.querySelector(selector);
  const download = pick('.kv-portrait-download');
  return {
    note: pick('.kv-portrait-resources [role="status"]').textContent,
    download: download.disabled ? null : download.textContent,
    import: !pick('.kv-portrait-import').disabled,
    message: pick('.kv-portrait-message').textContent,
  };
});

// Runs one panel command and waits until it and its refresh have ended.
async function perform(page, button) {
  await page.click(button);
  await page.waitForFunction(() => !window.KVPortraitResourceUI.busy(), null, { timeout: 120000 });
}

async function withDialog(body, editor = {}) {
  const { context, page, problems } = await openEditor(editor);
  try {
    await createProject(page);
    await page.click('#customerPortraitG250');
    // A download is offered at once while nothing is installed.
    await page.locator('#rr30-portrait-resource-prompt[open]').waitFor();
    await body(page);
    const { pageErrors, violations } = await problems();
    assert.deepEqual({ pageErrors, violations }, { pageErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await context.close();
  }
}

test('refused package files leave nothing behind, and the package file as tar writes it installs', async () => {
  const changed = testPackage.packageFile('other-version.kvmp', (files) => files.map(([name, bytes]) =>
    [name, name === 'libmediapipe.dll' ? Buffer.from('an older landmarker\n') : bytes]));
  const damaged = Buffer.from(good);
  damaged[Math.floor(damaged.length / 2)] ^= 0xff;
  const refused = [
    ['not a package', scratchFile('photo.kvmp', Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), Buffer.alloc(600, 7)]))],
    ['cut short', scratchFile('cut.kvmp', good.subarray(0, Math.floor(good.length / 3)))],
    ['damaged', scratchFile('damaged.kvmp', damaged)],
    ['another version', changed],
  ];
  await withDialog(async (page) => {
    await page.click('#rr30-portrait-not-now');
    for (const [name, file] of refused) {
      await queueDialogs({ path: file });
      await perform(page, '.kv-portrait-import');
      assert.deepEqual(await panel(page), { note: REFUSED, download: 'Download Additional Resources', import: true,
        message: 'Install the verified optional resources before generating.' }, name);
      assert.deepEqual(rootEntries(), [], name);
    }
    await queueDialogs({ path: packageFile });
    await perform(page, '.kv-portrait-import');
    assert.deepEqual(await panel(page), { note: VERIFIED, download: null, import: true, message: 'Choose a photograph to begin.' });
    assert.deepEqual(rootEntries(), [packageId]);
  });
  const status = await (await fetch(host.base + 'ipc/portrait_package_status', { method: 'POST', body: '{}' })).json();
  assert.equal(status.state, 'installed');
  emptyRoot();
});

test('a failed or unmatched download leaves nothing and offers Retry Download; the exact one installs', async () => {
  const altered = Buffer.from(good);
  altered[1000] ^= 1;
  const failures = [
    ['server failure', (response) => { response.writeHead(500); response.end(); }],
    ['redirect', (response) => { response.writeHead(302, { Location: '/elsewhere' }); response.end(); }],
    ['other bytes', (response) => response.end(altered)],
    ['one byte short', (response) => response.end(good.subarray(0, good.length - 1))],
  ];
  await withDialog(async (page) => {
    for (const [name, respond] of failures) {
      answer = respond;
      if (!(await page.evaluate(() => document.getElementById('rr30-portrait-resource-prompt').open))) {
        await page.click('.kv-portrait-download');
      }
      await perform(page, '#rr30-portrait-download-confirm');
      assert.deepEqual(await panel(page), { note: DOWNLOAD_FAILED, download: 'Retry Download', import: true,
        message: 'Install the verified optional resources before generating.' }, name);
      assert.deepEqual(rootEntries(), [], name);
    }
    let asked = null;
    answer = (response, request) => {
      asked = { path: request.url, encoding: request.headers['accept-encoding'] };
      response.end(good);
    };
    await page.click('.kv-portrait-download');
    await perform(page, '#rr30-portrait-download-confirm');
    assert.deepEqual(await panel(page), { note: VERIFIED, download: null, import: true, message: 'Choose a photograph to begin.' });
    assert.deepEqual(rootEntries(), [packageId]);
    const digest = (await import('node:crypto')).createHash('sha256').update(good).digest('hex');
    assert.deepEqual(asked, { path: `/generator/optional-resources/${packageId}/divererara-${digest.slice(0, 8)}.kvmp`,
      encoding: 'identity' });
  });
});

// The desktop view in the C locale names its language "C", a tag Intl refuses: the offer still
// states the size (in the engine's default digits) and a refused file still shows its sentence.
test('a page language Intl refuses still offers the download with its size and shows a refusal', async () => {
  const languageC = (page) => page.addInitScript(() => {
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => Object.freeze(['C']), configurable: true });
  });
  emptyRoot();
  await withDialog(async (page) => {
    const size = await page.evaluate(() => ({
      line: document.getElementById('rr30-portrait-download-size').textContent,
      status: document.getElementById('kv-status').textContent,
    }));
    const number = (value, digits) => new Intl.NumberFormat('en-US', { maximumFractionDigits: digits }).format(value);
    assert.deepEqual(size, { line: `Download size: ${number(good.length / 1000000, 1)} MB (${number(good.length, 0)} bytes)`,
      status: 'Native empty project created. Artwork/generation integration remains guarded.' });
    await page.click('#rr30-portrait-not-now');
    await queueDialogs({ path: scratchFile('no-package.kvmp', Buffer.from('no package')) });
    await perform(page, '.kv-portrait-import');
    assert.deepEqual(await panel(page), { note: REFUSED, download: 'Download Additional Resources', import: true,
      message: 'Install the verified optional resources before generating.' });
    assert.deepEqual(rootEntries(), []);
  }, { beforeLoad: languageC });
});
