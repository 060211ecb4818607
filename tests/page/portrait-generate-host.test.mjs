// The quick portrait command over the browser test host, with a package root and manifest given to
// this host alone (the engine takes its digests of the runtime files from that manifest): the
// package of our CV provider, the real inference runtime from ./setup's cache and the generated
// models (CORV_CV_PROVIDER, CORV_INFERENCE_PACKAGE_DIR from the build), with stand-in texts for the
// face landmarker's files. With nothing installed under the root the call ends with the package
// check's sentence; once installed, a bright disc on a dark ground gives a checked layout.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { host, usePageHost } from './page-harness.mjs';
import { notInstalled, portraitTestPackage, sha256 } from './portrait-test-package.mjs';

const testPackage = portraitTestPackage('portrait-generate');

usePageHost({ browser: false, hostArgs: testPackage.hostArgs });
after(() => testPackage.remove());

// A bright disc on a dark ground.
function discFrame() {
  const rgb = new Array(640 * 640 * 3).fill(25);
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

async function generate(jobId) {
  const rgb = discFrame();
  const request = {
    schema: 1,
    algorithm: 'divererara-p06-p12-mi02-v2',
    interpretation: 'p06-p10-p12-mask-only-v1',
    subjectKind: 'other',
    rgb,
    sourceSha256: sha256(Buffer.from(rgb)),
    physical: { width: 100, height: 100, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0, spaceY: 0, size: 'SS10' },
    revision: 7,
  };
  const reply = await fetch(host.base + 'ipc/native_portrait_generate', { method: 'POST', body: JSON.stringify({ jobId, request }) });
  return { status: reply.status, body: await reply.json() };
}

test('nothing installed gives the package check sentence; the installed test package a checked layout', async () => {
  const missing = await generate(5);
  assert.equal(missing.status, 400);
  assert.equal(missing.body, notInstalled);

  testPackage.install();

  const made = await generate(6);
  assert.equal(made.status, 200, JSON.stringify(made.body).slice(0, 300));
  assert.equal(made.body.jobId, 6);
  assert.ok(made.body.points.length >= 1);
  assert.deepEqual(Object.keys(made.body.points[0]).sort(), ['color', 'x', 'y']);
  assert.equal(made.body.validation.exact.pass, true);
  assert.equal(made.body.mask.length, 640 * 640);
  assert.equal(made.body.faceCount, null);
  assert.deepEqual(made.body.effectiveCrop, { left: 0, top: 0, side: 640 });
});
