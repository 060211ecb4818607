// The "Divererara Portrait" dialog over the browser test host with a test package installed: the
// test writes the package under a temporary root and hands the host that root and the package's
// manifest (pins for this host alone; the engine takes its digests of the runtime files from it).
// The status reads "installed", the panel offers the import but no download; the workspace asks
// for a portrait of the project's photo at once, which for people needs the face landmarker the
// package only stands in for, so the host's refusal shows; for another subject the preview comes,
// Apply commits it as one change of the project, and Undo takes it back. Under an applied portrait
// the stage shows the square the framing cut from the photo, the one the stones were laid out on.
// Where the portrait saw white (the photo's transparent parts), the stage under the stones is white
// too. A preview held past the host's life for its job is let go, with Apply off and the reason given.
// A portrait over a mixed project's lettering is refused with the lettering named, and one over a
// layer the stage draws hidden (its flag true, 1 or a text) is held back.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createProject, expireHeldPreview, files, host, importImage, queueDialogs, recordCommands, sessionMirror, usePageHost,
  waitForRevision, waitForStatus, withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const PACKAGE_ID = 'p06-p12-mi02-v3-notices';
const provider = process.env.CORV_CV_PROVIDER;
const inference = process.env.CORV_INFERENCE_PACKAGE_DIR;
// Our CV provider, the real inference runtime and the generated models (from the build), and
// stand-in texts for the face landmarker's files: enough for subjects other than people.
const PACKAGE_FILES = [
  ['mi02_cv_provider.dll', readFileSync(provider)],
  ['onnxruntime.dll', readFileSync(path.join(inference, 'onnxruntime.dll'))],
  ['birefnet_lite_p12_512_fp32.onnx', readFileSync(path.join(inference, 'subject_conv.onnx'))],
  ['libmediapipe.dll', Buffer.from('no landmarker\n')],
  ['face_landmarker_exact_run40.task', Buffer.from('no task\n')],
  ['selfie_multiclass_exact_run40.onnx', readFileSync(path.join(inference, 'semantic.onnx'))],
  ['onnxruntime_providers_shared.dll', readFileSync(path.join(inference, 'onnxruntime_providers_shared.dll'))],
].map(([name, bytes]) => [`MI02_Assets/${name}`, bytes]);

const root = mkdtempSync(path.join(tmpdir(), 'corv-portrait-root-'));
for (const [name, bytes] of PACKAGE_FILES) {
  const file = path.join(root, PACKAGE_ID, ...name.split('/'));
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}
const manifest = path.join(root, 'manifest.json');
writeFileSync(manifest, JSON.stringify({
  schema: 1, packageId: PACKAGE_ID, privateOnly: true,
  files: PACKAGE_FILES.map(([name, bytes]) => ({ path: name, bytes: bytes.length,
    sha256: createHash('sha256').update(bytes).digest('hex') })),
}, null, 2));
const packageBytes = PACKAGE_FILES.reduce((sum, [, bytes]) => sum + bytes.length, 0);

usePageHost({ scratch: 'portrait-installed', hostArgs: ['--portrait-root', root, '--portrait-manifest', manifest] });
after(() => rmSync(root, { recursive: true, force: true }));

const VERIFIED = 'The optional resources passed native verification.';

// Opens the portrait dialog and waits until it says the project is unchanged so far.
async function openPortraitDialog(page) {
  await page.click('#customerPortraitG250');
  await page.locator('.kv-portrait-caption').filter({ hasText: 'The previous project is unchanged.' }).waitFor();
}

test('the installed package reads installed on the channel, with nothing to download', async () => {
  const reply = await fetch(host.base + 'ipc/portrait_package_status', { method: 'POST', body: '{}' });
  assert.equal(reply.status, 200);
  assert.deepEqual(await reply.json(), {
    state: 'installed', packageId: PACKAGE_ID, source: 'optional-package', bytes: packageBytes, privateOnly: true,
    installationAvailable: true, runtimeReady: true, downloadAvailable: true, downloadBytes: 0,
  });
});

test('with the package installed a portrait is previewed, applied as one change and undone', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    // A bright disc on a dark ground.
    const photo = writeImage(files, 'disc.png', png(400, 400, (x, y) => ((x - 200) ** 2 + (y - 200) ** 2 <= 120 ** 2
      ? [170 + ((x + y) % 70), 210, 160 + ((3 * x) % 80), 255] : [25, 25, 25, 255])));
    const before = await importImage(page, photo, 1);
    const jobs = recordCommands(page, 'native_project_portrait_g258');
    // People: the package's landmarker is a stand-in, so the host refuses and the job ends.
    await openPortraitDialog(page);
    assert.deepEqual(jobs[0].args.request, { operation: 'begin', session: before.status.session, revision: 1, size: 'SS10',
      interpretation: 'p06-p10-p12-mask-only-v1', subject_kind: 'people', shadow_lift: 0, framing: { mode: 'subject' } });
    assert.equal(jobs.at(-1).args.request.operation, 'cancel');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.portraitPreview), null);
    const refused = jobs.length;

    const ready = page.locator('.kv-portrait-caption').filter({ hasText: 'Preview ready. Compare the original, adjust Shadow Lift or Apply to design.' });
    await page.selectOption('.kv-portrait-settings select >> nth=1', 'other');
    await ready.waitFor({ timeout: 120000 });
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
        canvas: !pick('.kv-portrait-canvas').hidden,
      };
    });
    const preview = await page.evaluate(() => window.QMSProjectAuthorityG139.portraitPreview);
    assert.ok(preview.count > 0);
    assert.deepEqual(shown, { note: VERIFIED, download: false, import: true, retry: false, prompt: false,
      message: `${preview.count.toLocaleString('en-US')} stones · Shadow Lift 0`, apply: true, canvas: true });
    const operations = jobs.slice(refused).map((call) => call.args.request.operation);
    assert.deepEqual(operations, ['begin', ...Array(19).fill('chunk'), 'generate']);
    assert.equal(jobs[refused].args.request.subject_kind, 'other');
    const artifacts = process.env.CORV_PAGE_ARTIFACTS;
    if (artifacts) {
      mkdirSync(artifacts, { recursive: true });
      await page.locator('#customerPortraitDialogG250').screenshot({ path: path.join(artifacts, 'portrait-installed.png') });
    }

    await page.click('.kv-portrait-apply');
    await waitForStatus(page, 'Native portrait applied. Undo restores the previous project.');
    const applied = await waitForRevision(page, 2);
    assert.equal(await page.evaluate(() => document.getElementById('customerPortraitDialogG250').open), false);
    assert.equal(applied.project.stones.length, preview.count);
    assert.equal(applied.project.source.divereraraMI02.schema, 1);
    assert.equal(jobs.at(-1).args.request.operation, 'apply');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.portraitProject), true);

    await page.click('#undo');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false &&
      window.QMSProjectAuthorityG139.status.revision !== 2);
    const undone = await sessionMirror(page);
    assert.deepEqual(undone.project, before.project);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.portraitProject), false);
  });
});

test('the artwork under an applied portrait is the square its framing cut, so the stones sit on the photo', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    // A bright disc off the centre of a dark ground: fitting to the subject cuts a smaller square.
    const photo = writeImage(files, 'offset-disc.png', png(400, 400, (x, y) => ((x - 140) ** 2 + (y - 150) ** 2 <= 80 ** 2
      ? [170 + ((x + y) % 70), 210, 160 + ((3 * x) % 80), 255] : [25, 25, 25, 255])));
    await importImage(page, photo, 1);
    await openPortraitDialog(page);
    await page.selectOption('.kv-portrait-settings select >> nth=1', 'other');
    await page.locator('.kv-portrait-caption').filter({ hasText: 'Preview ready.' }).waitFor({ timeout: 120000 });
    await page.click('.kv-portrait-apply');
    const applied = await waitForRevision(page, 2);
    const crop = applied.project.source.divereraraMI02.effectiveCrop;
    assert.ok(crop.side < 640, JSON.stringify(crop));
    await page.evaluate(() => window.KVSourceFrame.drawn());
    // Mean differences of the drawn underlay from the cut square and from the whole framed photo.
    const differences = await page.evaluate(async (cut) => {
      const shown = window.KVSourceFrame.canvas;
      const { width, height } = shown;
      const pixels = (canvas) => canvas.getContext('2d').getImageData(0, 0, width, height).data;
      const image = new Image();
      image.src = window.QMSProjectAuthorityG139.project.source.data;
      await image.decode();
      const whole = window.KVSourceFrame.render(image, window.QMSProjectAuthorityG139.project.options);
      const square = document.createElement('canvas');
      square.width = width;
      square.height = height;
      const k = whole.width / 640;
      square.getContext('2d').drawImage(whole, cut.left * k, cut.top * k, cut.side * k, cut.side * k, 0, 0, width, height);
      const mean = (a, b) => { let sum = 0; for (let i = 0; i < a.length; i += 1) sum += Math.abs(a[i] - b[i]); return sum / a.length; };
      const drawn = pixels(shown);
      return { square: mean(drawn, pixels(square)), whole: mean(drawn, pixels(whole)) };
    }, crop);
    assert.ok(differences.whole > 10, JSON.stringify(differences));
    assert.ok(differences.square < 2, JSON.stringify(differences));
  });
});

// The frame is the photo drawn over white: a transparent part of the photo was white to the
// portrait, and must be white under the stones, not the dark ground of the portrait stage.
test('under an applied portrait the photo\'s transparent parts are white, as the portrait saw them', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const photo = writeImage(files, 'cut-out.png', png(200, 200, (x, y) => ((x - 100) ** 2 + (y - 100) ** 2 <= 60 ** 2
      ? [170 + ((x + y) % 70), 40, 60, 255] : [0, 0, 0, 0])));
    await importImage(page, photo, 1);
    await openPortraitDialog(page);
    await page.selectOption('.kv-portrait-settings select >> nth=1', 'other');
    await page.selectOption('.kv-portrait-settings select >> nth=2', 'original');
    const ready = page.locator('.kv-portrait-caption').filter({ hasText: 'Preview ready.' });
    await ready.waitFor({ timeout: 120000 });
    await page.click('.kv-portrait-apply');
    await waitForRevision(page, 2);
    await page.evaluate(() => window.KVSourceFrame.drawn());
    const [corner, middle] = await page.evaluate(() => {
      const canvas = window.KVSourceFrame.canvas;
      const at = (x, y) => [...canvas.getContext('2d').getImageData(x, y, 1, 1).data];
      return [at(2, 2), at(canvas.width >> 1, canvas.height >> 1)];
    });
    assert.deepEqual(corner, [255, 255, 255, 255]);
    assert.equal(middle[3], 255);
    assert.ok(middle[1] < 80, JSON.stringify(middle));
  });
});

// The host keeps a portrait job 600 s from its begin and then refuses its apply: a preview left in
// the dialog that long must not go on offering Apply.
test('a portrait preview held past its job\'s life says so and turns Apply off', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const photo = writeImage(files, 'held-disc.png', png(200, 200, (x, y) => ((x - 100) ** 2 + (y - 100) ** 2 <= 60 ** 2
      ? [170 + ((x + y) % 70), 210, 160, 255] : [25, 25, 25, 255])));
    await importImage(page, photo, 1);
    await page.clock.install();
    const jobs = recordCommands(page, 'native_project_portrait_g258');
    await openPortraitDialog(page);
    const pressed = await page.evaluate(() => Date.now());
    await page.selectOption('.kv-portrait-settings select >> nth=1', 'other');
    await page.locator('.kv-portrait-caption').filter({ hasText: 'Preview ready.' }).waitFor({ timeout: 120000 });
    const held = await page.evaluate(() => window.QMSProjectAuthorityG139.portraitPreview);
    await expireHeldPreview(page, pressed, '.kv-portrait-apply', 600000);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.portraitPreview), null);
    assert.equal(await page.textContent('.kv-portrait-message'), 'This preview expired before it was applied. Preview it again.');
    assert.equal(jobs.at(-1).args.request.operation, 'cancel');
    assert.equal(jobs.at(-1).args.request.job, held.job);
    assert.equal((await sessionMirror(page)).status.revision, 1);
  });
});

// A package file taken away while the dialog is open: the next preview is refused by the host, and
// the resource section checks again instead of still calling the package verified.
test('a package damaged while the dialog is open: the refused preview makes the resource note check again', async () => {
  const model = path.join(root, PACKAGE_ID, 'MI02_Assets', 'birefnet_lite_p12_512_fp32.onnx');
  // The host's check of the installed folder, before the engine starts: a file that is not there.
  const MISSING = 'Portrait resources are not installed or are incomplete. This core package does not include the ' +
    'optional portrait resources. Your existing artwork is unchanged.';
  const kept = readFileSync(model);
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const photo = writeImage(files, 'damaged-disc.png', png(200, 200, (x, y) => ((x - 100) ** 2 + (y - 100) ** 2 <= 60 ** 2
      ? [170 + ((x + y) % 70), 210, 160, 255] : [25, 25, 25, 255])));
    await importImage(page, photo, 1);
    const statuses = recordCommands(page, 'portrait_package_status');
    await page.evaluate(() => {
      window.checksDone = 0;
      document.addEventListener('corvenstead:portrait-resource-status', () => { window.checksDone += 1; });
    });
    await openPortraitDialog(page);
    // The opening's check, and a second one after the people preview's refusal (the stand-in
    // landmarker does not load): the package still reads verified.
    await page.waitForFunction(() => window.checksDone === 2);
    const note = () => page.textContent('.kv-portrait-resources [role="status"]');
    assert.equal(await note(), VERIFIED);
    const asked = statuses.length;
    try {
      rmSync(model);
      await page.selectOption('.kv-portrait-settings select >> nth=1', 'other');
      await waitForStatus(page, MISSING);
      await page.locator('.kv-portrait-resources [role="status"]')
        .filter({ hasText: 'Install the matching optional resource package. Existing projects remain unchanged.' }).waitFor();
      assert.equal(statuses.length, asked + 1);
      assert.equal(await page.textContent('.kv-portrait-message'), 'Install the verified optional resources before generating.');
      assert.equal(await page.evaluate(() => document.querySelector('.kv-portrait-retry').hidden), false);
    } finally {
      writeFileSync(model, kept);
    }
    // Put back, the package reads verified again at the next check.
    await page.click('.kv-portrait-retry');
    await page.locator('.kv-portrait-resources [role="status"]').filter({ hasText: VERIFIED }).waitFor();
  });
});

// A retained mixed project keeps its lettering through a portrait: a portrait whose stones would
// lie over it could never be saved. The dialog says which lettering is in the way and what to do,
// the job ends and the project is as it was.
test('a portrait over the project\'s lettering is refused naming the lettering, and the project is unchanged', async () => {
  const disc = png(200, 200, (x, y) => ((x - 100) ** 2 + (y - 100) ** 2 <= 80 ** 2
    ? [170 + ((x + y) % 70), 210, 160, 255] : [25, 25, 25, 255]));
  const stones = [];
  for (let i = 0; i < 4; i += 1) stones.push({ x: 5 + 8 * i, y: 5, color: 0, owner70a: 'image', id70a: `s70a-${i + 1}` });
  // Six SS8 text stones in a row across the middle of the disc.
  for (let i = 0; i < 6; i += 1) {
    stones.push({ x: 35 + 6 * i, y: 50, color: 1, owner70a: 't65-title', id70a: `s70a-${5 + i}`, text65: 't65-title' });
  }
  const project = {
    format: 'Corvenstead70ADevelopment', version: 1, integration: { color: { mode: 'legacy', cap: 8 } },
    mixed: {
      version: 1, catalog70s: 'nominal70s-v1',
      objects: {
        image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3 },
        't65-title': { kind: 'text', size: 'SS8', holeExtra: 0.2, diameter70s: 2.4, holeDiameter70s: 2.6 },
      },
    },
    base: {
      format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Lettered portrait',
      options: { width: 100, height: 100, size: 'SS10', diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, spaceX: 0,
        spaceY: 0, mode: 'fill', rotation: 0, scale: 100, offsetX: 0, offsetY: 0, cropL: 0, cropR: 0, cropT: 0, cropB: 0 },
      layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
      stones,
      source: { type: 'image', name: 'disc.png', data: `data:image/png;base64,${disc.toString('base64')}` },
    },
    typography: { objects: [{ id: 't65-title', text: 'Title' }], excluded: [] },
  };
  const file = path.join(files, 'lettered-portrait.qms70a');
  writeFileSync(file, JSON.stringify(project));
  await withProjectPage(async ({ page }) => {
    await queueDialogs({ path: file });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: 'Native-owned project opened.' }).waitFor();
    const before = await sessionMirror(page);
    const jobs = recordCommands(page, 'native_project_portrait_g258');
    await openPortraitDialog(page);
    await page.selectOption('.kv-portrait-settings select >> nth=1', 'other');
    // Once the preview for the other subject is asked for, the caption says generating until it ends.
    const asked = () => jobs.some((call) => call.args.request.subject_kind === 'other');
    for (const deadline = Date.now() + 30000; !asked(); await page.waitForTimeout(50)) assert.ok(Date.now() < deadline);
    await page.locator('.kv-portrait-caption').filter({ hasText: 'The previous project is unchanged.' }).waitFor({ timeout: 120000 });
    assert.equal(await page.textContent('.kv-portrait-message'), 'The portrait\'s stones would overlap the lettering "Title". '
      + 'Move the lettering, or change the framing so the portrait clears it. Existing project retained.');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.portraitPreview), null);
    assert.equal(await page.evaluate(() => document.querySelector('.kv-portrait-apply').disabled), true);
    const other = jobs.filter((call) => call.args.request.subject_kind === 'other');
    assert.equal(other.length, 1);
    assert.equal(jobs.at(-1).args.request.operation, 'cancel');
    assert.equal(jobs.at(-1).args.request.job, jobs.at(-2).args.request.job);
    const after = await sessionMirror(page);
    assert.equal(after.status.revision, before.status.revision);
    assert.deepEqual(after.project, before.project);
  });
});

// A file may hide a layer with 1 or a text, and the stage draws such a layer hidden: the portrait,
// which replaces every layer and stone, must not take the stones the user cannot see with it. Its
// refusal asks for the layer to be shown again, as it does for a layer hidden with true.
test('a layer the stage draws hidden, whatever form its flag takes, holds the portrait back', async () => {
  const disc = png(100, 100, (x, y) => ((x - 50) ** 2 + (y - 50) ** 2 <= 40 ** 2 ? [200, 210, 160, 255] : [25, 25, 25, 255]));
  const HIDDEN = 'Restore hidden layers or use a separate portrait project';
  for (const [hidden, refused] of [[true, true], [1, true], ['yes', true], [0, false], [false, false]]) {
    const file = path.join(files, 'hidden-layer.qmsproject');
    writeFileSync(file, JSON.stringify({ format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Hidden layer',
      layers: [{ color: '#aa3300', hidden: false }, { color: '#3355aa', hidden }],
      source: { type: 'image', name: 'disc.png', data: `data:image/png;base64,${disc.toString('base64')}` },
      options: { width: 100, height: 100, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8, holeExtra: 0.2,
        spaceX: 0, spaceY: 0 },
      stones: [{ x: 40, y: 40, color: 0 }, { x: 60, y: 40, color: 1 }] }));
    await withProjectPage(async ({ page }) => {
      await queueDialogs({ path: file });
      await page.click('#open');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.status?.revision === 0 &&
        window.QMSProjectAuthorityG139.busy === false);
      const before = await sessionMirror(page);
      const label = await page.textContent('#kv-stage-layer option:nth-child(2)');
      assert.equal(label.endsWith(' (hidden)'), refused, `stage label ${label} for ${JSON.stringify(hidden)}`);
      // The dialog asks for a portrait of the people kind at once: past the layer check, the stand-in
      // landmarker refuses it.
      await openPortraitDialog(page);
      const message = await page.textContent('.kv-portrait-message');
      assert.equal(message === HIDDEN, refused, `${message} for ${JSON.stringify(hidden)}`);
      const after = await sessionMirror(page);
      assert.equal(after.status.revision, before.status.revision);
      assert.deepEqual(after.project, before.project);
    });
  }
});
