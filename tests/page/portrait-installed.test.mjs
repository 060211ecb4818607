// The "Divererara Portrait" dialog over the browser test host with a package installed: the test
// writes a small package of its own files under a temporary root and hands the host that root and
// the package's manifest (the host's pins for the test only). The status reads "installed", the
// panel offers the import but no download, and the workspace asks the host for a portrait of the
// project's photo at once; these files run no portrait, so the host's refusal is shown, the job
// is cancelled and the project stays as it was.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createProject, files, host, importImage, recordCommands, sessionMirror, usePageHost, withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const PACKAGE_ID = 'p06-p12-mi02-v3-notices';
const PACKAGE_FILES = [
  ['MI02_Assets/models/subject.onnx', 'a stand-in subject model\n'],
  ['MI02_Assets/face.task', 'a stand-in face task\n'],
  ['NOTICES/README.txt', 'Notices of the stand-in package.\n'],
];

const root = mkdtempSync(path.join(tmpdir(), 'corv-portrait-root-'));
for (const [name, text] of PACKAGE_FILES) {
  const file = path.join(root, PACKAGE_ID, ...name.split('/'));
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, text);
}
const manifest = path.join(root, 'manifest.json');
writeFileSync(manifest, JSON.stringify({
  schema: 1, packageId: PACKAGE_ID, privateOnly: true,
  files: PACKAGE_FILES.map(([name, text]) => ({ path: name, bytes: Buffer.byteLength(text),
    sha256: createHash('sha256').update(text).digest('hex') })),
}, null, 2));
const packageBytes = PACKAGE_FILES.reduce((sum, [, text]) => sum + Buffer.byteLength(text), 0);

usePageHost({ scratch: 'portrait-installed', hostArgs: ['--portrait-root', root, '--portrait-manifest', manifest] });
after(() => rmSync(root, { recursive: true, force: true }));

const VERIFIED = 'The optional resources passed native verification.';

test('the installed package reads installed on the channel, with nothing to download', async () => {
  const reply = await fetch(host.base + 'ipc/portrait_package_status', { method: 'POST', body: '{}' });
  assert.equal(reply.status, 200);
  assert.deepEqual(await reply.json(), {
    state: 'installed', packageId: PACKAGE_ID, source: 'optional-package', bytes: packageBytes, privateOnly: true,
    installationAvailable: true, runtimeReady: true, downloadAvailable: true, downloadBytes: 0,
  });
});

test('with the package installed the workspace asks for a portrait at once; a refusal leaves the project as it was', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const photo = writeImage(files, 'face.png', png(320, 240, (x, y) => [(x * 3) & 255, (y * 5) & 255, 120, 255]));
    const before = await importImage(page, photo, 1);
    const jobs = recordCommands(page, 'native_project_portrait_g258');
    await page.click('#customerPortraitG250');
    await page.locator('.kv-portrait-caption').filter({ hasText: 'The previous project is unchanged.' }).waitFor();
    const shown = await page.evaluate(() => {
      const dialog = document.getElementById('customerPortraitDialogG250');
      const pick = (selector) => dialog.querySelector(selector);
      return {
        note: pick('.kv-portrait-resources [role="status"]').textContent,
        download: !pick('.kv-portrait-download').disabled,
        import: !pick('.kv-portrait-import').disabled,
        retry: !pick('.kv-portrait-retry').hidden,
        prompt: document.getElementById('rr30-portrait-resource-prompt').open,
        message: pick('.kv-portrait-message').textContent,
        apply: !pick('.kv-portrait-apply').disabled,
      };
    });
    assert.deepEqual({ ...shown, message: undefined }, { note: VERIFIED, download: false, import: true, retry: false, prompt: false,
      message: undefined, apply: false });
    // The host's own sentence, as it came.
    assert.notEqual(shown.message, '');
    assert.notEqual(shown.message, 'Preparing portrait preview…');
    const begin = jobs[0].args.request;
    assert.deepEqual(begin, { operation: 'begin', session: before.status.session, revision: 1, size: 'SS10',
      interpretation: 'p06-p10-p12-mask-only-v1', subject_kind: 'people', shadow_lift: 0, framing: { mode: 'subject' } });
    const artifacts = process.env.CORV_PAGE_ARTIFACTS;
    if (artifacts) {
      mkdirSync(artifacts, { recursive: true });
      await page.locator('#customerPortraitDialogG250').screenshot({ path: path.join(artifacts, 'portrait-installed.png') });
    }
    await page.click('.kv-portrait-close');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const afterwards = await sessionMirror(page);
    assert.deepEqual(afterwards.status, before.status);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.portraitPreview), null);
  });
});
