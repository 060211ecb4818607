// The owned portrait command over the browser test host, on a project the editor created with an
// imported photo: begin on the session the page shows, the framed photo in nineteen chunks, and a
// generate that the test host (which has no portrait package installed) refuses, which ends the job.
// A second job is cancelled, and the project stays at its revision throughout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { files, host, queueDialogs, usePageHost, withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const COMMAND = 'native_project_portrait_g258';
const GONE = 'Portrait preview expired or belongs to another window';

usePageHost({ scratch: 'owned-portrait' });

async function portrait(request) {
  const reply = await fetch(host.base + 'ipc/' + COMMAND, { method: 'POST', body: JSON.stringify({ request }) });
  return { status: reply.status, body: await reply.json() };
}

const photo = () => writeImage(files, 'face.png',
  png(64, 64, (x, y) => [100 + x, 80 + y, 60, 255]));

test('begin, nineteen chunks and a generate without a package end the job; cancel answers true', async () => {
  await withProjectPage(async ({ page }) => {
    await page.click('#new');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 0);
    await queueDialogs({ path: photo() });
    await page.click('#artworkImport');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 1 &&
      window.QMSProjectAuthorityG139.busy === false);
    const { session, revision } = await page.evaluate(() => window.QMSProjectAuthorityG139.status);

    const beginRequest = {
      operation: 'begin', session, revision, size: 'SS10', interpretation: 'p06-p10-p12-mask-only-v1',
      subject_kind: 'other', shadow_lift: 0, framing: { mode: 'original' },
    };
    const begun = await portrait(beginRequest);
    assert.equal(begun.status, 200, JSON.stringify(begun.body));
    assert.equal(begun.body.algorithm, 'owned-portrait-g258-v1');
    assert.equal(begun.body.job, 8000000000001);
    assert.deepEqual([begun.body.bytes, begun.body.width, begun.body.height], [1228800, 640, 640]);
    assert.equal(begun.body.options.size, 'SS10');

    const frame = Buffer.alloc(1228800);
    for (let i = 0; i < frame.length; i += 1) frame[i] = (i * 13 + 7) & 0xff;
    let chunks = 0;
    for (let offset = 0; offset < frame.length; offset += 65536) {
      const chunk = frame.subarray(offset, Math.min(offset + 65536, frame.length)).toString('base64');
      assert.ok(chunk.length <= 87384);
      const sent = await portrait({ operation: 'chunk', job: begun.body.job, offset, chunk });
      assert.equal(sent.status, 200, JSON.stringify(sent.body));
      assert.equal(sent.body, true);
      chunks += 1;
    }
    assert.equal(chunks, 19);

    const generated = await portrait({ operation: 'generate', job: begun.body.job });
    assert.notEqual(generated.status, 200);
    assert.equal(typeof generated.body, 'string');
    assert.notEqual(generated.body, `Command ${COMMAND} not found`);
    assert.deepEqual(await portrait({ operation: 'apply', job: begun.body.job }), { status: 400, body: GONE });

    const again = await portrait(beginRequest);
    assert.equal(again.status, 200, JSON.stringify(again.body));
    assert.equal(again.body.job, 8000000000002);
    assert.deepEqual(await portrait({ operation: 'cancel', job: again.body.job }), { status: 200, body: true });
    assert.deepEqual(await portrait({ operation: 'generate', job: again.body.job }), { status: 400, body: GONE });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision), 1);
  });
});
