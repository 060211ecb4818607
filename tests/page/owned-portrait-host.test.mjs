// The owned portrait command over the browser test host, on a project the editor created with an
// imported photo: begin on the session the page shows and a generate with nothing installed under
// the host's package root, which ends the job; then, with a test package installed there (our CV
// provider, the real inference runtime from ./setup's cache and the generated models, given by
// CORV_CV_PROVIDER and CORV_INFERENCE_PACKAGE_DIR from the build, and stand-in texts for the face
// landmarker's files; the engine takes its digests from the host's manifest), the whole run: begin,
// the framed photo in nineteen chunks, generate, apply as one undoable change, and one undo that
// gives back the document byte for byte. A further job is cancelled. A photo whose orientation tag
// asks to be shown turned is framed as the same pixels without the tag.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { files, holdCommand, host, importImage, queueDialogs, usePageHost, waitForRevision,
  withProjectPage } from './page-harness.mjs';
import { png, withOrientation, writeImage } from './test-images.mjs';
import { notInstalled, portraitTestPackage } from './portrait-test-package.mjs';

const COMMAND = 'native_project_portrait_g258';
const GONE = 'Portrait preview expired or belongs to another window';

const testPackage = portraitTestPackage('owned-portrait-package');

usePageHost({ scratch: 'owned-portrait', hostArgs: testPackage.hostArgs });
after(() => testPackage.remove());

async function call(command, args) {
  const reply = await fetch(host.base + 'ipc/' + command, { method: 'POST', body: JSON.stringify(args) });
  return { status: reply.status, body: await reply.json() };
}
const portrait = (request) => call(COMMAND, { request });

// The framed photo: a bright disc on a dark ground, 640 x 640 RGB.
function discFrame() {
  const rgb = Buffer.alloc(640 * 640 * 3, 25);
  for (let y = 0; y < 640; y += 1) {
    for (let x = 0; x < 640; x += 1) {
      if ((x - 320) ** 2 + (y - 320) ** 2 > 180 * 180) continue;
      const i = (y * 640 + x) * 3;
      rgb[i] = 170 + ((x + y) % 70);
      rgb[i + 1] = 210;
      rgb[i + 2] = 160 + ((3 * x) % 80);
    }
  }
  return rgb;
}

async function upload(job, frame) {
  let chunks = 0;
  for (let offset = 0; offset < frame.length; offset += 65536) {
    const chunk = frame.subarray(offset, Math.min(offset + 65536, frame.length)).toString('base64');
    assert.ok(chunk.length <= 87384);
    const sent = await portrait({ operation: 'chunk', job, offset, chunk });
    assert.equal(sent.status, 200, JSON.stringify(sent.body));
    assert.equal(sent.body, true);
    chunks += 1;
  }
  return chunks;
}

async function documentText(session, revision) {
  const read = await call('native_project_read_g139', { session, expectedRevision: revision, repairInspection: false });
  assert.equal(read.status, 200, JSON.stringify(read.body).slice(0, 400));
  assert.equal(read.body.revision, revision);
  return read.body.documentText;
}

const photo = () => writeImage(files, 'face.png',
  png(64, 64, (x, y) => [100 + x, 80 + y, 60, 255]));

test('without a package generate ends the job; with the test package the whole run applies and undoes', async () => {
  await withProjectPage(async ({ page }) => {
    await page.click('#new');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 0);
    await queueDialogs({ path: photo() });
    await page.click('#artworkImport');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 1 &&
      window.QMSProjectAuthorityG139.busy === false);
    const { session, revision } = await page.evaluate(() => window.QMSProjectAuthorityG139.status);
    const before = await documentText(session, revision);

    const beginRequest = {
      operation: 'begin', session, revision, size: 'SS10', interpretation: 'p06-p10-p12-mask-only-v1',
      subject_kind: 'other', shadow_lift: 0, framing: { mode: 'original' },
    };
    const frame = discFrame();
    assert.equal(frame.length, 1228800);

    // Nothing installed: the package check's sentence, and the job is gone.
    const first = await portrait(beginRequest);
    assert.equal(first.status, 200, JSON.stringify(first.body));
    assert.equal(first.body.job, 8000000000001);
    assert.equal(await upload(first.body.job, frame), 19);
    assert.deepEqual(await portrait({ operation: 'generate', job: first.body.job }), { status: 400, body: notInstalled });
    assert.deepEqual(await portrait({ operation: 'apply', job: first.body.job }), { status: 400, body: GONE });

    // The test package installed: the whole run.
    testPackage.install();
    const begun = await portrait(beginRequest);
    assert.equal(begun.status, 200, JSON.stringify(begun.body));
    assert.equal(begun.body.algorithm, 'owned-portrait-g258-v1');
    assert.equal(begun.body.job, 8000000000002);
    assert.deepEqual([begun.body.session, begun.body.revision], [session, revision]);
    assert.deepEqual([begun.body.bytes, begun.body.width, begun.body.height], [1228800, 640, 640]);
    assert.equal(begun.body.options.size, 'SS10');
    assert.equal(await upload(begun.body.job, frame), 19);

    const generated = await portrait({ operation: 'generate', job: begun.body.job });
    assert.equal(generated.status, 200, JSON.stringify(generated.body).slice(0, 400));
    assert.equal(generated.body.job, begun.body.job);
    assert.equal(generated.body.canApply, true);
    assert.ok(generated.body.stones.length >= 1);
    assert.equal(generated.body.radii.length, generated.body.stones.length);
    assert.equal(await documentText(session, revision), before);

    const applied = await portrait({ operation: 'apply', job: begun.body.job });
    assert.equal(applied.status, 200, JSON.stringify(applied.body).slice(0, 400));
    assert.equal(applied.body.revision, revision + 1);
    assert.equal(applied.body.canUndo, true);
    assert.notEqual(await documentText(session, revision + 1), before);
    assert.deepEqual(await portrait({ operation: 'apply', job: begun.body.job }), { status: 400, body: GONE });

    const undone = await call('native_project_edit_g139',
      { session, expectedRevision: revision + 1, jobId: 939000101, edit: { action: 'undo' } });
    assert.equal(undone.status, 200, JSON.stringify(undone.body).slice(0, 400));
    assert.equal(await documentText(session, revision + 2), before);

    // A further job is cancelled.
    const again = await portrait({ ...beginRequest, revision: revision + 2 });
    assert.equal(again.status, 200, JSON.stringify(again.body));
    assert.equal(again.body.job, 8000000000003);
    assert.deepEqual(await portrait({ operation: 'cancel', job: again.body.job }), { status: 200, body: true });
    assert.deepEqual(await portrait({ operation: 'generate', job: again.body.job }), { status: 400, body: GONE });
  });
});

// The host frames the photo's pixels as they are stored, so the page must too: a photo whose tag
// asks viewers to show it turned is framed exactly as the same pixels without the tag.
test('a photo with an orientation tag is framed as the host decoded it, not turned', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await page.click('#new');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 0);
    // Off centre, so a turned photo frames differently.
    const pixels = png(400, 300, (x, y) => (x >= 40 && x < 200 && y >= 20 && y < 200 ? [230, 200, 170, 255] : [20, 30, 40, 255]));
    const framed = async () => {
      const from = sent.length;
      // Whether generate succeeds does not matter here; the frame has been sent by then.
      await page.evaluate(() => window.QMSProjectAuthorityG139.previewPortrait('SS10', 'other', 0, () => true,
        { mode: 'original' }).then(() => null, (failure) => String(failure && failure.message)));
      const chunks = sent.slice(from).filter((entry) => entry.args.request.operation === 'chunk');
      assert.equal(chunks.length, 19);
      return Buffer.concat(chunks.map((entry) => Buffer.from(entry.args.request.chunk, 'base64')));
    };
    await importImage(page, writeImage(files, 'upright.png', pixels), 1);
    const upright = await framed();
    await page.click('#undo');
    await waitForRevision(page, 2);
    await importImage(page, writeImage(files, 'turned.png', withOrientation(pixels, 6)), 3);
    assert.ok((await framed()).equals(upright));
  }, COMMAND);
});

// Cancel preview lets the page forget the job at once and tells the host without waiting for its
// answer: a preview asked for right after must not reach the host ahead of that cancel, where it
// would find the old job and be refused.
test('a preview asked for while the last one\'s cancel is on its way begins once the host has answered it', async () => {
  testPackage.install();
  await withProjectPage(async ({ page, sent }) => {
    await page.click('#new');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 0);
    await importImage(page, photo(), 1);
    const preview = () => page.evaluate(() => window.QMSProjectAuthorityG139.previewPortrait('SS10', 'other', 0,
      () => true, { mode: 'original' }).then((reply) => reply.job, (failure) => String(failure && failure.message)));
    const first = await preview();
    assert.equal(typeof first, 'number', String(first));

    const cancel = await holdCommand(page, COMMAND);
    const from = sent.length;
    await page.evaluate(() => { window.QMSProjectAuthorityG139.cancelPortrait(); });
    await cancel.arrived;
    const second = preview();
    // Long enough for a begin sent at once to reach the host ahead of the held cancel.
    for (let waited = 0; waited < 500 && cancel.calls() < 2; waited += 50) await page.waitForTimeout(50);
    cancel.release();
    const job = await second;
    await cancel.stop();
    assert.equal(typeof job, 'number', String(job));
    assert.notEqual(job, first);
    const operations = sent.slice(from).map((entry) => entry.args.request.operation);
    assert.deepEqual(operations.slice(0, 2), ['cancel', 'begin']);
    assert.ok(operations.slice(2).every((operation) => operation === 'chunk' || operation === 'generate'),
      operations.join(' '));
    await page.evaluate(() => window.QMSProjectAuthorityG139.cancelPortrait());
  }, COMMAND);
});
