// The project's artwork on START.html against the browser test host: importing a test-made PNG
// through the file dialog's grant, fitting it to the design area, the layout settings and their
// refusals, and the source frame, whose drawing must put the artwork where the host's own framing
// projection says it goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { createProject, files, holdCommand, importImage, openEditor, queueDialogs, sessionMirror, statusLine, usePageHost, waitForRevision, waitForStatus, withProjectPage } from './page-harness.mjs';
import { png, withOrientation, writeImage as writeTestImage } from './test-images.mjs';

const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  stonesPresent: 'Native artwork import requires empty uniform artwork; existing project retained',
  noBorder: 'No empty transparent border was found. The original framing is unchanged.',
  fitted: 'Artwork fitted to the design area. Undo restores the previous framing.',
  gapRange: 'Native gap must be within 0.1–10',
  artworkUnreadable: 'The imported artwork cannot be shown on this page.',
  densityRange: 'Native density must be within 10–100',
};

usePageHost({ scratch: 'artwork' });

// ---- Test images ----------------------------------------------------------------------------------

const BLUE = [30, 60, 200, 255];
const CLEAR = [0, 0, 0, 0];

const writeImage = (name, bytes) => writeTestImage(files, name, bytes);

// 400 × 300, opaque blue.
const opaquePng = () => writeImage('opaque.png', png(400, 300, () => BLUE));
// 400 × 300 with a 50-pixel transparent border around blue.
const borderedPng = () => writeImage('bordered.png',
  png(400, 300, (x, y) => (x >= 50 && x < 350 && y >= 50 && y < 250 ? BLUE : CLEAR)));

// ---- Page helpers -----------------------------------------------------------------------------------

// Sets a number field of the panel as a user does: type, then leave the field.
async function setNumber(page, key, value, revision) {
  const edited = page.waitForResponse('**/ipc/native_project_edit_g139');
  await page.fill(`#artwork-${key}`, String(value));
  await page.press(`#artwork-${key}`, 'Tab');
  await edited;
  return revision === undefined ? sessionMirror(page) : waitForRevision(page, revision);
}

// The frame canvas once it shows the mirror: its size and the box of its opaque pixels.
function frameContent(page) {
  return page.evaluate(async () => {
    await window.KVSourceFrame.drawn();
    const canvas = window.KVSourceFrame.canvas;
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -1;
    let maxY = -1;
    for (let y = 0; y < canvas.height; y += 1) {
      for (let x = 0; x < canvas.width; x += 1) {
        if (data[(y * canvas.width + x) * 4 + 3] < 128) continue;
        minX = Math.min(minX, x);
        minY = Math.min(minY, y);
        maxX = Math.max(maxX, x);
        maxY = Math.max(maxY, y);
      }
    }
    return { width: canvas.width, height: canvas.height, box: maxX < 0 ? null : { minX, minY, maxX: maxX + 1, maxY: maxY + 1 } };
  });
}

// ---- Import ---------------------------------------------------------------------------------------

test('importing a PNG picks the file, imports it by its grant, raises the revision by one and draws it', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { status: { session } } = await createProject(page);
    assert.equal(await page.isDisabled('#artworkFit'), true, 'nothing to fit before an import');

    const imported = await importImage(page, opaquePng(), 1);
    // The stone view names the layer's colour by a lookup of its own; only the import's calls count.
    const names = sent.map((call) => call.name)
      .filter((name) => name !== 'native_project_create_g142' && name !== 'native_palette_nearest');
    assert.deepEqual(names.slice(0, 2), ['pick_file', 'native_project_import_image_g147']);
    assert.deepEqual(sent.find((call) => call.name === 'pick_file').args, { kind: 'image' });
    const { request, stepLabel } = sent.find((call) => call.name === 'native_project_import_image_g147').args;
    assert.deepEqual(Object.keys(request), ['session', 'revision', 'grant', 'jobId']);
    // The import's step goes with its name, which the host keeps for the other windows.
    assert.equal(stepLabel, 'import artwork');
    assert.equal(request.session, session);
    assert.equal(request.revision, 0);
    assert.ok(Number.isSafeInteger(request.grant) && request.grant > 0);
    // The first job id of the page's one counter: the session layer's edits count on from it.
    assert.equal(request.jobId, 939000001);

    assert.equal(imported.project.source.type, 'image');
    assert.equal(imported.project.source.nativeOriginal147.width, 400);
    assert.equal((await statusLine(page)).text, 'Artwork imported: opaque.png');
    assert.equal(await page.textContent('#artwork-source'), 'Artwork 400 × 300 px');
    assert.equal(await page.isDisabled('#artworkFit'), false);

    // 254 × 254 mm: a 1000 × 1000 raster; 400 × 300 fits as 1000 × 750, centred.
    const content = await frameContent(page);
    assert.equal(content.width, 1000);
    assert.equal(content.height, 1000);
    for (const [key, expected] of Object.entries({ minX: 0, minY: 125, maxX: 1000, maxY: 875 })) {
      assert.ok(Math.abs(content.box[key] - expected) <= 1, `${key} ${content.box[key]}`);
    }
    // Under the stone view the artwork is painted inside the design frame.
    const painted = await page.evaluate(() => {
      const view = window.KVEditorStage;
      if (!view) return null;
      view.drawNow();
      const point = view.toScreen(127, 127);
      const ratio = window.devicePixelRatio || 1;
      const [r, g, b] = view.canvas.getContext('2d')
        .getImageData(Math.round(point.x * ratio), Math.round(point.y * ratio), 1, 1).data;
      return [r, g, b];
    });
    if (painted !== null) assert.ok(painted[2] > 150 && painted[0] < 90, `stage pixel ${painted}`);

    // Undo takes the artwork out again; the frame follows the mirror.
    await page.click('#undo');
    const undone = await waitForRevision(page, 2);
    assert.equal(undone.project.source, null);
    assert.equal((await frameContent(page)).box, null);
  });
});

test('a project file without the framing settings is drawn and estimated with those of a new project', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const { project } = await importImage(page, opaquePng(), 1);
    // A large design of small stones, so that the framed artwork needs more stones than one layout holds.
    const options = { ...project.options, width: 600, height: 600, size: 'SS3', diameter: 1.4 };
    for (const key of ['rotation', 'scale', 'offsetX', 'offsetY', 'cropL', 'cropR', 'cropT', 'cropB']) delete options[key];
    const file = path.join(files, 'unframed.qmsproject');
    writeFileSync(file, JSON.stringify({ ...project, name: 'Unframed', options }));
    // Opened as a user opens a saved file: the project in hand closed first.
    await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    await queueDialogs({ path: file });
    await page.click('#open');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.project?.name === 'Unframed' &&
      window.QMSProjectAuthorityG139.busy === false);

    // 600 × 600 mm: a 1000 × 1000 raster; 400 × 300 fits as 1000 × 750, centred, as at scale 100.
    const content = await frameContent(page);
    assert.deepEqual([content.width, content.height], [1000, 1000]);
    assert.ok(content.box !== null, 'the artwork is drawn');
    for (const [key, expected] of Object.entries({ minX: 0, minY: 125, maxX: 1000, maxY: 875 })) {
      assert.ok(Math.abs(content.box[key] - expected) <= 1, `${key} ${content.box[key]}`);
    }
    assert.equal(await page.isVisible('#kv-source-note'), false, 'no refusal under the frame');

    // The stone estimate sees the artwork before the generation starts.
    await page.click('#generationPreview');
    await page.locator('#kv-confirm[open]').waitFor();
    assert.match(await page.textContent('#kv-confirm-text'), /^This design needs about [\d,]+ stones, and a layout stops at 50,000/);
    await page.click('#kv-confirm-cancel');
  });
});

test('a project file whose stored artwork is damaged opens, says so under the frame and loads nothing invalid', async () => {
  // What the file's source member may hold after damage: text that is no base64, base64 cut short,
  // and whole base64 of bytes that are no image.
  const damaged = [
    { name: 'not base64', data: 'data:image/png;base64,@@not*base64@@' },
    { name: 'cut short', data: 'data:image/png;base64,iVBORw0KG' },
    { name: 'no image', data: 'data:image/png;base64,' + Buffer.from('these bytes are not a PNG').toString('base64') },
  ];
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const { project } = await importImage(page, opaquePng(), 1);
    for (const { name, data } of damaged) {
      const file = path.join(files, 'damaged.qmsproject');
      writeFileSync(file, JSON.stringify({ ...project, name, source: { ...project.source, data } }));
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
      await queueDialogs({ path: file });
      await page.click('#open');
      await page.waitForFunction((opened) => window.QMSProjectAuthorityG139.project?.name === opened &&
        window.QMSProjectAuthorityG139.busy === false, name);
      assert.equal((await frameContent(page)).box, null, name);
      assert.equal(await page.textContent('#kv-source-note'), TEXT.artworkUnreadable, name);
      assert.equal(await page.isVisible('#kv-source-note'), true, name);
      // The generation draws the artwork too, and says of it what the frame says.
      await page.evaluate(() => window.status('', 'info'));
      await page.click('#generationPreview');
      await page.waitForFunction(() => document.getElementById('kv-status').dataset.tone === 'error');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.deepEqual(await statusLine(page), { text: TEXT.artworkUnreadable, tone: 'error', elements: 0 }, name);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.generationPreview), null, name);
    }
  });
});

test('the page lays a project\'s settings over those the host gives a new project', async () => {
  await withProjectPage(async ({ page }) => {
    const { project } = await createProject(page);
    const frame = await page.evaluate(() => ({
      defaults: window.KVSourceFrame.designDefaults,
      laid: window.KVSourceFrame.effectiveOptions({ scale: 50, rotation: null, extra: 1 }),
      none: window.KVSourceFrame.effectiveOptions(null),
      initial: Object.fromEntries(Object.entries(window.KVSourceFrame.settingLimits).map(([key, limits]) => [key, limits.initial])),
    }));
    // A new project's options are the host's template.
    assert.deepEqual(frame.defaults, project.options);
    assert.deepEqual(frame.none, project.options);
    // A member the project holds wins, whatever its value; the panel starts from the same values.
    assert.deepEqual(frame.laid, { ...project.options, scale: 50, rotation: null, extra: 1 });
    for (const [key, value] of Object.entries(frame.initial)) assert.equal(value, project.options[key], key);
  });
});

test('without the stone view the frame canvas itself shows the design area on the stage', async () => {
  const editor = await openEditor({
    beforeLoad: (page) => page.route('**/assets/editor-stage.js', (route) => route.fulfill({
      status: 200, contentType: 'text/javascript', body: '',
    })),
  });
  const { page } = editor;
  try {
    assert.equal(await page.evaluate(() => window.KVEditorStage), undefined);
    assert.equal(await page.isVisible('#kv-source-canvas'), false);
    await createProject(page);
    await importImage(page, opaquePng(), 1);
    assert.equal(await page.isVisible('#kv-source-frame'), true);
    assert.equal(await page.isVisible('#kv-source-canvas'), true);
    const content = await frameContent(page);
    assert.equal(await page.evaluate(() => document.getElementById('kv-source-canvas') === window.KVSourceFrame.canvas), true);
    assert.deepEqual([content.width, content.height, content.box.minY, content.box.maxY], [1000, 1000, 125, 875]);
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
});

test('a cancelled pick sends nothing; cancelling a running import asks the host with its job id', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    await queueDialogs({ cancel: true });
    await page.click('#artworkImport');
    const cancelled = 'Artwork import cancelled — design unchanged.';
    assert.deepEqual(await waitForStatus(page, cancelled), { text: cancelled, tone: 'info', elements: 0 });
    assert.equal(sent.filter((call) => call.name === 'native_project_import_image_g147').length, 0);

    // The import is held until the page has asked to cancel it; the host then answers as a
    // cancelled import does.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_import_image_g147', async (route) => {
      await held;
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('Native artwork import cancelled') });
    });
    await queueDialogs({ path: opaquePng() });
    await page.click('#artworkImport');
    await page.locator('#artworkImportCancel').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.getElementById('kv-status').textContent === 'Importing artwork…');
    const cancelSent = page.waitForRequest('**/ipc/native_filled_cancel');
    await page.click('#artworkImportCancel');
    await cancelSent;
    release();
    const text = 'Native artwork import cancelled';
    assert.deepEqual(await waitForStatus(page, text), { text, tone: 'info', elements: 0 });
    const importId = sent.find((call) => call.name === 'native_project_import_image_g147').args.request.jobId;
    assert.deepEqual(sent.find((call) => call.name === 'native_filled_cancel').args, { jobId: importId });
    await page.locator('#artworkImportCancel').waitFor({ state: 'hidden' });
    assert.equal((await sessionMirror(page)).status.revision, 0);
    assert.equal(await page.isDisabled('#artworkImport'), false);
  });
});

test('a Cancel that reaches the host before it has listed the import is asked again until the job is found', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    // The host lists an import once it has found the session and taken the file: the first asks
    // find nothing.
    const found = [false, false, true];
    await page.route('**/ipc/native_filled_cancel', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify(found.shift() ?? true),
    }));
    const releases = [];
    await page.route('**/ipc/native_project_import_image_g147', async (route) => {
      await new Promise((resolve) => releases.push(resolve));
      if (releases.length === 1) {
        await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('Native artwork import cancelled') });
      } else {
        await route.continue();
      }
    });
    const importing = async () => {
      await queueDialogs({ path: opaquePng() });
      const sentImport = page.waitForRequest('**/ipc/native_project_import_image_g147');
      await page.click('#artworkImport');
      await sentImport;
      return sent.filter((call) => call.name === 'native_project_import_image_g147').at(-1).args.request.jobId;
    };
    const cancelsSent = () => sent.filter((call) => call.name === 'native_filled_cancel').map((call) => call.args);

    const first = await importing();
    assert.equal(await page.evaluate(() => window.KVSourceFrame.cancelImport()), true);
    assert.deepEqual(cancelsSent(), [{ jobId: first }, { jobId: first }, { jobId: first }]);
    releases[0]();
    const text = 'Native artwork import cancelled';
    assert.deepEqual(await waitForStatus(page, text), { text, tone: 'info', elements: 0 });
    assert.equal((await sessionMirror(page)).status.revision, 0);

    // Once the import has ended, a Cancel still on its way stops asking.
    found.push(...Array(200).fill(false));
    const second = await importing();
    const late = page.evaluate(() => window.KVSourceFrame.cancelImport());
    await page.waitForRequest('**/ipc/native_filled_cancel');
    while (releases.length < 2) await new Promise((resolve) => setTimeout(resolve, 5));
    releases[1]();
    assert.equal(await late, false);
    await waitForStatus(page, 'Artwork imported: opaque.png');
    assert.equal((await sessionMirror(page)).status.revision, 1);
    const asked = cancelsSent().length;
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(cancelsSent().length, asked);
    assert.ok(cancelsSent().slice(3).every((args) => args.jobId === second));
    await page.unroute('**/ipc/native_filled_cancel');
  });
});

test('an import is refused while an export is on its way, also one whose file was picked meanwhile', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    let answerExport;
    const exportAnswer = new Promise((resolve) => { answerExport = resolve; });
    await page.route('**/ipc/native_project_export_g150', async (route) => {
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(await exportAnswer) });
    });
    let releasePick;
    const pickHeld = new Promise((resolve) => { releasePick = resolve; });
    await page.route('**/ipc/pick_file', async (route) => {
      await pickHeld;
      await route.continue();
    });
    await queueDialogs({ path: opaquePng() });
    const picking = page.waitForRequest('**/ipc/pick_file');
    const importing = page.evaluate(() => window.KVSourceFrame.importArtwork().then(() => 'imported', (f) => f.message));
    await picking;
    await page.evaluate(() => { window.__export = window.QMSProjectAuthorityG139.exportLayout('svg'); });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.exporting);
    releasePick();
    assert.equal(await importing, 'Finish the current operation first.');
    // Asked for while the export is on its way, an import is refused before any dialog.
    const picks = sent.filter((call) => call.name === 'pick_file').length;
    assert.equal(await page.evaluate(() => window.KVSourceFrame.importArtwork().then(() => 'imported', (f) => f.message)),
      'Finish the current operation first.');
    assert.equal(sent.filter((call) => call.name === 'pick_file').length, picks);
    answerExport('/tmp/out/held.svg');
    assert.equal(await page.evaluate(() => window.__export), '/tmp/out/held.svg');
    assert.equal(sent.filter((call) => call.name === 'native_project_import_image_g147').length, 0);
    assert.equal((await sessionMirror(page)).status.revision, 0);
  });
});

// An artwork import picked and sent, its host call held until `release`; `importing` ends with
// 'imported' or the failure's sentence.
async function heldImport(page, png) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/ipc/native_project_import_image_g147', async (route) => {
    await held;
    await route.continue();
  });
  await queueDialogs({ path: png });
  const importSent = page.waitForRequest('**/ipc/native_project_import_image_g147');
  const importing = page.evaluate(() => window.KVSourceFrame.importArtwork().then(() => 'imported', (f) => f.message));
  importing.catch(() => undefined);  // a failed assertion closes the page under it
  await importSent;
  return { importing, release };
}

// The other way round: an import already sent to the host commits a revision of its own, so an
// export asked for meanwhile is refused rather than begun on the revision the import moves past.
test('an export asked for while an import is on its way is refused until the import has ended', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    await page.route('**/ipc/native_project_export_g150', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify('/tmp/out/after.svg') }));
    const { importing, release: releaseImport } = await heldImport(page, opaquePng());
    const exportNow = () => page.evaluate(() => window.QMSProjectAuthorityG139.exportLayout('svg').then((path) => path, (f) => f.message));
    assert.equal(await exportNow(), 'Finish the current operation first.');
    assert.equal(sent.filter((call) => call.name === 'native_project_export_g150').length, 0);
    releaseImport();
    assert.equal(await importing, 'imported');
    assert.equal((await sessionMirror(page)).status.revision, 1);
    assert.equal(await exportNow(), '/tmp/out/after.svg');
  });
});

// A change committed while an import is on its way moves the project past the revision the import
// was sent with: the host would refuse the import with its mismatch sentence and the picked file
// would be lost, the change (an Undo of the artwork before, say) made in its place.
test('an Undo, a rename or a close asked for while an import is on its way is refused, and the import lands', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const first = await importImage(page, borderedPng(), 1);
    const { importing, release: releaseImport } = await heldImport(page, opaquePng());
    const refusals = await page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      const message = (promise) => promise.then(() => 'done', (f) => f.message);
      return Promise.all([message(session.undo()), message(session.rename('Renamed meanwhile')),
        message(session.close())]);
    });
    releaseImport();
    const landed = await importing;
    assert.deepEqual(refusals, Array(3).fill('Finish the current operation first.'));
    assert.equal(landed, 'imported');
    assert.equal(sent.filter((call) => call.name === 'native_project_edit_g139').length, 0);
    const after = await waitForRevision(page, 2);
    assert.notEqual(after.project.source.data, first.project.source.data);
    assert.equal(after.project.name, 'New native project');
  });
});

// A layout previewed while an import runs is made of the project the import is about to replace:
// it would be let go as stale the moment the import lands, or refused by the host for want of the
// artwork that is still on its way. Generate is off until the import has ended.
test('Generate is off and refused while an import runs, and on again once it has landed', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    assert.equal(await page.isDisabled('#generationPreview'), false);
    const { importing, release } = await heldImport(page, opaquePng());
    assert.equal(await page.isDisabled('#generationPreview'), true);
    const refused = await page.evaluate(() => window.QMSProjectAuthorityG139.previewGeneration()
      .then(() => 'previewed', (f) => f.message));
    assert.equal(refused, 'Finish the current operation first.');
    release();
    assert.equal(await importing, 'imported');
    await page.waitForFunction(() => !document.getElementById('generationPreview').disabled);
    assert.equal(sent.filter((call) => call.name === 'native_project_generation_g143').length, 0);
  });
});

// The host has committed an import whose answer the page cannot take: the page says so, and still
// shows the project as the host holds it, with the artwork in, so that the next edit is asked of
// the revision the session is at.
// Another window (here an edit sent straight to the host) renames the project before the picked
// artwork reaches it: the host refuses the import at the revision shown, and the page shows the
// project as it is now and says nothing was imported, instead of the host's refusal over the old one.
test('an import another window overtook shows the project as it is now and says nothing was imported', async () => {
  await withProjectPage(async ({ page }) => {
    const { status: { session } } = await createProject(page);
    const renamed = await page.evaluate((id) => window.CorvensteadHost.invoke('native_project_edit_g139',
      { session: id, expectedRevision: 0, jobId: 1, edit: { action: 'rename', name: 'Renamed elsewhere' } }), session);
    await queueDialogs({ path: opaquePng() });
    await page.click('#artworkImport');
    await waitForStatus(page, 'The project changed outside this window; its latest state is now shown. Nothing was imported; ' +
      'import the artwork again on the project as shown.');
    const shown = await waitForRevision(page, renamed.revision);
    assert.deepEqual([(await statusLine(page)).tone, shown.project.name, shown.project.source ?? null],
      ['error', 'Renamed elsewhere', JSON.parse(renamed.documentText).source ?? null]);
    // Picked again, the artwork goes into the project as it is now.
    await importImage(page, opaquePng(), renamed.revision + 1);
  });
});

test('an import answer the page cannot take still shows the artwork the host put in', async () => {
  const cases = [
    { name: 'not an import answer', forge: (reply) => ({ ...reply, schema: 2 }) },
    { name: 'an import answer whose history figures are unreadable', forge: (reply) => ({ ...reply, undoDepth: -1 }) },
    { name: 'an import answer whose document holds no stones', forge: (reply) => ({ ...reply, documentText: '{}' }) },
  ];
  for (const example of cases) {
    await withProjectPage(async ({ page }) => {
      await createProject(page);
      await page.route('**/ipc/native_project_import_image_g147', async (route) => {
        const response = await route.fetch();
        await route.fulfill({ response, json: example.forge(await response.json()) });
      });
      await queueDialogs({ path: opaquePng() });
      await page.click('#artworkImport');
      const text = 'Invalid native project response.';
      assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 }, example.name);
      const shown = await waitForRevision(page, 1);
      assert.equal(shown.project.source?.type, 'image', example.name);
      assert.equal(await page.textContent('#artwork-source'), 'Artwork 400 × 300 px', example.name);
    });
  }
});

test('an image over the artwork limit is refused with its size before the host reads it', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    // 12.3 MB under a picture's name: the host is never asked to read it.
    const big = writeImage('large-photo.png', Buffer.alloc(12300000, 7));
    await queueDialogs({ path: big });
    await page.click('#artworkImport');
    const text = 'This image is 12.3 MB; artwork files can be at most 12 MB';
    assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 });
    assert.equal(sent.filter((call) => call.name === 'native_project_import_image_g147').length, 0);
    assert.equal((await sessionMirror(page)).status.revision, 0);
    assert.equal(sent.filter((call) => call.name === 'pick_file').length, 1);

    // Just over the limit the size would round to the limit itself: the bytes are said instead.
    const oneOver = writeImage('one-over.png', Buffer.alloc(11999901, 7));
    await queueDialogs({ path: oneOver });
    await page.click('#artworkImport');
    const exact = 'This image is 11,999,901 bytes; artwork files can be at most 11,999,900 bytes';
    assert.deepEqual(await waitForStatus(page, exact), { text: exact, tone: 'error', elements: 0 });
    assert.equal(sent.filter((call) => call.name === 'native_project_import_image_g147').length, 0);
    assert.equal((await sessionMirror(page)).status.revision, 0);
  });
});

test('with stones in the project the page refuses the import before any call', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const created = await createProject(page);
    const text = await page.evaluate(() => window.QMSProjectAuthorityG139.documentText);
    const document = JSON.parse(text);
    document.stones = [{ x: 10, y: 10, color: '#7655c5' }];
    // The session is read back with one stone, as an open project with a layout would be.
    await page.route('**/ipc/native_project_read_g139', (route) => route.fulfill({
      status: 200,
      contentType: 'application/json',
      body: JSON.stringify({
        schema: 1, algorithm: 'project-authority-g138-v1', session: created.status.session, revision: 0,
        projectionRevision: 0, canUndo: false, canRedo: false, undoDepth: 0, redoDepth: 0,
        documentText: JSON.stringify(document), legacyGridCertified: false,
      }),
    }));
    await page.evaluate(() => window.QMSProjectAuthorityG139.refresh());
    await page.unroute('**/ipc/native_project_read_g139');
    await page.waitForFunction(() => document.getElementById('artworkImport').disabled);
    assert.equal(await page.isDisabled('#artworkPrepare'), false);
    const before = sent.length;
    const refusal = await page.evaluate(() => window.KVSourceFrame.importArtwork().then(() => 'imported', (f) => f.message));
    assert.equal(refusal, TEXT.stonesPresent);
    assert.deepEqual(sent.slice(before), []);

    // "Change layout settings" asks first; a no sends nothing.
    await page.click('#artworkPrepare');
    assert.equal(await page.textContent('#kv-confirm-title'), 'Change layout settings?');
    await page.click('#kv-confirm-cancel');
    assert.deepEqual(sent.slice(before), []);
    // A yes sends the edit; the host, whose copy has no layout to clear, refuses it.
    await page.click('#artworkPrepare');
    await page.click('#kv-confirm-ok');
    const guarded = 'Changing layout settings currently requires uncalibrated uniform artwork without separate text; project retained';
    assert.deepEqual(await waitForStatus(page, guarded), { text: guarded, tone: 'error', elements: 0 });
    assert.deepEqual(sent.slice(before).map((call) => call.args.edit), [{ action: 'prepare_artwork' }]);
  });
});

test('fitting crops a transparent border away and refuses an opaque image', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    // A turned, shifted framing first: fitting keeps the turn and puts the window in the middle.
    await setNumber(page, 'rotation', 30, 1);
    await setNumber(page, 'offsetX', 12, 2);
    const before = await importImage(page, borderedPng(), 3);
    const framing = (options) => Object.fromEntries(['cropL', 'cropR', 'cropT', 'cropB', 'scale', 'offsetX', 'offsetY']
      .map((key) => [key, options[key]]));
    assert.deepEqual(framing(before.project.options), { cropL: 0, cropR: 0, cropT: 0, cropB: 0, scale: 100, offsetX: 12, offsetY: 0 });

    await page.click('#artworkFit');
    assert.deepEqual(await waitForStatus(page, TEXT.fitted), { text: TEXT.fitted, tone: 'success', elements: 0 });
    const fitted = await waitForRevision(page, 4);
    const after = framing(fitted.project.options);
    // The 300 × 200 content with ceil(2% of 300) = 6 pixels of padding: a 312 × 212 window.
    assert.ok(Math.abs(after.cropL - 11) < 1e-9 && Math.abs(after.cropR - 11) < 1e-9, JSON.stringify(after));
    assert.ok(Math.abs(after.cropT - 44 / 3) < 1e-9 && Math.abs(after.cropB - 44 / 3) < 1e-9, JSON.stringify(after));
    assert.ok(after.scale > 10 && after.scale < 100, `scale ${after.scale}`);
    assert.deepEqual([after.offsetX, after.offsetY], [0, 0]);
    assert.equal(fitted.project.options.rotation, 30);
    const edit = sent.filter((call) => call.name === 'native_project_edit_g139').at(-1).args;
    assert.deepEqual(edit.edit, { action: 'frame_artwork', reset: false });
    // The panel shows the new numbers, to four decimals at most (44/3 % shows as 14.6667).
    assert.equal(await page.inputValue('#artwork-cropL'), String(fitted.project.options.cropL));
    assert.equal(await page.inputValue('#artwork-cropT'), '14.6667');
    assert.match(await page.inputValue('#artwork-scale'), /^\d+(\.\d{1,4})?$/);
    assert.equal(await page.inputValue('#artwork-offsetX'), '0');

    // Another project, an opaque image: nothing to crop.
    await page.click('#new');
    await page.click('#kv-confirm-ok');
    await waitForStatus(page, TEXT.created);
    await importImage(page, opaquePng(), 1);
    await page.click('#artworkFit');
    assert.deepEqual(await waitForStatus(page, TEXT.noBorder), { text: TEXT.noBorder, tone: 'error', elements: 0 });
    assert.equal((await sessionMirror(page)).status.revision, 1);
  });
});

// A double click on Fit fits once and its report stands. The second click may come while the first
// fit is applied (it is ignored, rather than sent for the revision before the first and refused by
// the host once the first is in) or, as a person's double click on a quick host does, once the first
// fit has ended: the second click of a double click is still the same press, not a second fit that
// changes nothing and says so over the first one's report.
test('a double click on Fit artwork fits once and reports no failure', async () => {
  const cases = [
    { name: 'both clicks at once', press: (page) => page.dblclick('#artworkFit') },
    {
      name: 'the second click after the first fit has ended',
      press: async (page) => {
        const box = await page.locator('#artworkFit').boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.up();
        await waitForStatus(page, TEXT.fitted);
        await waitForRevision(page, 2);
        await page.mouse.down({ clickCount: 2 });
        await page.mouse.up({ clickCount: 2 });
      },
    },
  ];
  for (const { name, press } of cases) {
    await withProjectPage(async ({ page, sent }) => {
      await createProject(page);
      await importImage(page, borderedPng(), 1);
      await press(page);
      // The report is said in the fit's own turn, so it stands once the page is idle at the fit.
      await waitForRevision(page, 2);
      await page.waitForTimeout(200);
      const fits = sent.filter((call) => call.name === 'native_project_edit_g139' && call.args.edit.action === 'frame_artwork');
      assert.equal(fits.length, 1, name);
      assert.deepEqual(await statusLine(page), { text: TEXT.fitted, tone: 'success', elements: 0 }, name);
    });
  }
});

// Undo pressed while a fit is on its way waits its turn and takes the fit back: once the fit is in
// and reported, the line says the Undo is under way until its answer.
test('an Undo pressed while a fit is on its way says it is under way until its answer', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    await importImage(page, borderedPng(), 1);
    const held = await holdCommand(page, 'native_project_edit_g139', { only: ({ edit }) => edit.action === 'undo' });
    try {
      await page.evaluate(() => {
        window.KVSourceFrame.fitArtwork();
        window.QMSProjectAuthorityG139.undo();
      });
      await held.arrived;
      const waiting = await statusLine(page).finally(held.release);
      await waitForStatus(page, 'Undid: fit artwork');
      await waitForRevision(page, 3);
      assert.deepEqual(waiting, { text: 'Undoing…', tone: 'info', elements: 0 });
    } finally {
      await held.stop();
    }
  });
});

// ---- Settings -------------------------------------------------------------------------------------

const spacingShown = (page) => page.evaluate(() => ({
  values: [...document.querySelectorAll('[data-kv-spacing]')].map((b) => b.querySelector('.kv-spacing-value').textContent),
  active: [...document.querySelectorAll('[data-kv-spacing][aria-pressed="true"]')].map((b) => b.dataset.kvSpacing),
  custom: !document.getElementById('artwork-spacing-custom').hidden,
}));

test('a file that asks to be shown turned is framed and fitted as the host decoded it', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    // Off centre, so a turned drawing lands elsewhere.
    const pixels = png(400, 300, (x, y) => (x >= 120 && x < 320 && y >= 40 && y < 240 ? BLUE : CLEAR));
    await importImage(page, writeImage('upright.png', pixels), 1);
    const upright = await frameContent(page);
    await page.click('#artworkFit');
    await waitForStatus(page, TEXT.fitted);
    await waitForRevision(page, 2);
    const uprightFitted = await frameContent(page);
    await page.click('#undo');
    await waitForRevision(page, 3);
    await page.click('#undo');
    await waitForRevision(page, 4);

    const { project } = await importImage(page, writeImage('turned.png', withOrientation(pixels, 6)), 5);
    assert.deepEqual([project.source.nativeOriginal147.width, project.source.nativeOriginal147.height], [400, 300]);
    assert.deepEqual(await frameContent(page), upright);
    await page.click('#artworkFit');
    await waitForStatus(page, TEXT.fitted);
    await waitForRevision(page, 6);
    assert.deepEqual(await frameContent(page), uprightFitted);
  });
});

test('settings send their intents, show the host refusals and the active spacing preset', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    // The default stone: 2.8 mm with 0.2 mm allowance, gap 0.6.
    assert.deepEqual(await spacingShown(page), { values: ['0.51', '0.6', '0.9', '1.1'], active: ['classic'], custom: false });
    assert.equal(await page.inputValue('#artwork-size'), 'SS10');

    let now = await setNumber(page, 'gap', 0.55, 1);
    assert.equal(now.project.options.gap, 0.55);
    assert.deepEqual(await spacingShown(page), { values: ['0.51', '0.6', '0.9', '1.1'], active: [], custom: true });

    const edited = page.waitForResponse('**/ipc/native_project_edit_g139');
    await page.click('[data-kv-spacing="tight"]');
    await edited;
    now = await waitForRevision(page, 2);
    assert.equal(now.project.options.gap, 0.51);
    assert.deepEqual((await spacingShown(page)).active, ['tight']);

    const sized = page.waitForResponse('**/ipc/native_project_edit_g139');
    await page.selectOption('#artwork-size', 'SS16');
    await sized;
    now = await waitForRevision(page, 3);
    assert.equal(now.project.options.size, 'SS16');
    assert.equal(now.project.options.diameter, 3.9);
    assert.equal(await page.inputValue('#artwork-diameter'), '3.9');
    // The gap followed the tight preset of the bigger stone.
    assert.equal(now.project.options.gap, (await page.evaluate(() => window.KVSourceFrame.spacingPresets(3.9, 0.2))).tight);
    assert.deepEqual((await spacingShown(page)).active, ['tight']);

    const moded = page.waitForResponse('**/ipc/native_project_edit_g139');
    await page.selectOption('#artwork-mode', 'outline');
    await moded;
    now = await waitForRevision(page, 4);
    assert.equal(now.project.options.mode, 'outline');

    // Out of range: the host's sentence, the stored value back in the field.
    for (const [key, value, text] of [['gap', 0.05, TEXT.gapRange], ['density', 150, TEXT.densityRange]]) {
      await setNumber(page, key, value);
      assert.deepEqual(await waitForStatus(page, text), { text, tone: 'error', elements: 0 });
      now = await sessionMirror(page);
      assert.equal(now.status.revision, 4);
      assert.equal(await page.inputValue(`#artwork-${key}`), String(now.project.options[key]));
    }

    const intents = sent.filter((call) => call.name === 'native_project_edit_g139').map((call) => call.args.edit.intent);
    assert.deepEqual(intents, [
      { setting: 'number', field: 'gap', value: 0.55 },
      { setting: 'spacing', value: 'tight' },
      { setting: 'size', value: 'SS16' },
      { setting: 'mode', value: 'outline' },
      { setting: 'number', field: 'gap', value: 0.05 },
      { setting: 'number', field: 'density', value: 150 },
    ]);

    // Keys outside the list never reach the host.
    const before = sent.length;
    const refused = await page.evaluate(() => window.KVSourceFrame.applySetting('cropX', 1).then(() => 'sent', (f) => f.message));
    assert.equal(refused, 'Unsupported artwork setting: cropX');
    assert.equal(sent.length, before);
  });
});

// A setting that already holds its value changes nothing, and the status line says so; the next
// setting that does change the project leaves that line no longer standing.
test('a setting that changes the project clears the line saying an earlier one changed nothing', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    assert.deepEqual((await spacingShown(page)).active, ['classic']);
    await page.click('[data-kv-spacing="classic"]');
    await waitForStatus(page, 'No change was needed; the project is unchanged.');
    assert.equal((await sessionMirror(page)).status.revision, 0);

    const edited = page.waitForResponse('**/ipc/native_project_edit_g139');
    await page.click('[data-kv-spacing="tight"]');
    await edited;
    const now = await waitForRevision(page, 1);
    assert.equal(now.project.options.gap, 0.51);
    assert.equal((await statusLine(page)).text, '');
  });
});

// ---- Renderer oracle ------------------------------------------------------------------------------

test('the frame puts the artwork where the host projects it, within one raster pixel', async () => {
  await withProjectPage(async ({ page }) => {
    // Artwork at about the raster's own size, as imported artwork usually is (or larger): the frame
    // then shrinks it, and smoothing blurs an edge by less than a raster pixel.
    const artwork = { width: 1000, height: 700 };
    const square = { x: 600, y: 260, width: 10, height: 10 };
    const framings = [
      { width: 254, height: 254, cropL: 10, cropR: 5, cropT: 0, cropB: 20, scale: 80, rotation: 33.3, offsetX: -12, offsetY: 7 },
      { width: 300, height: 200, cropL: 0, cropR: 0, cropT: 0, cropB: 0, scale: 100, rotation: 0, offsetX: 0, offsetY: 0 },
      { width: 180, height: 320, cropL: 0, cropR: 20, cropT: 15, cropB: 0, scale: 150, rotation: -90, offsetX: 5, offsetY: -10 },
      { width: 400, height: 150, cropL: 30, cropR: 0, cropT: 5, cropB: 5, scale: 60, rotation: 179, offsetX: 20, offsetY: 15 },
    ];
    const results = await page.evaluate(async ({ artwork, square, framings }) => {
      // A pale translucent field with one red square.
      const source = document.createElement('canvas');
      source.width = artwork.width;
      source.height = artwork.height;
      const context = source.getContext('2d');
      context.fillStyle = 'rgba(40, 200, 40, 0.25)';
      context.fillRect(0, 0, artwork.width, artwork.height);
      context.clearRect(square.x, square.y, square.width, square.height);
      context.fillStyle = 'rgb(255, 0, 0)';
      context.fillRect(square.x, square.y, square.width, square.height);
      const image = new Image();
      image.src = source.toDataURL('image/png');
      await image.decode();

      const out = [];
      for (const options of framings) {
        const canvas = window.KVSourceFrame.render(image, options);
        const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        let minX = Infinity;
        let minY = Infinity;
        let maxX = -1;
        let maxY = -1;
        for (let y = 0; y < canvas.height; y += 1) {
          for (let x = 0; x < canvas.width; x += 1) {
            const i = (y * canvas.width + x) * 4;
            // Red over half covered: the square, not the pale field or a blend with it.
            if (data[i + 3] < 128 || data[i] < 128 || data[i + 1] > 127) continue;
            minX = Math.min(minX, x);
            minY = Math.min(minY, y);
            maxX = Math.max(maxX, x + 1);
            maxY = Math.max(maxY, y + 1);
          }
        }
        const host = await window.CorvensteadHost.invoke('native_bounds_framing', {
          request: {
            schema: 1, algorithm: 'bounds70h-framing-v1', operation: 'projectBox',
            analysis: { width: artwork.width, height: artwork.height, box: square }, options,
          },
        });
        out.push({ raster: [canvas.width, canvas.height], red: { minX, minY, maxX, maxY }, projected: host.result });
      }
      return out;
    }, { artwork, square, framings });

    results.forEach(({ raster, red, projected }, i) => {
      const options = framings[i];
      assert.deepEqual(raster, [options.width >= options.height ? 1000 : Math.round(1000 * options.width / options.height),
        options.height >= options.width ? 1000 : Math.round(options.height * 1000 / options.width)], `raster ${i}`);
      assert.equal(projected.clipped, false, `framing ${i} keeps the square inside`);
      const mmX = options.width / raster[0];
      const mmY = options.height / raster[1];
      // Each edge of the box, in millimetres of the design area.
      const edges = [
        ['left', red.minX * mmX, projected.x, mmX],
        ['top', red.minY * mmY, projected.y, mmY],
        ['right', red.maxX * mmX, projected.x + projected.width, mmX],
        ['bottom', red.maxY * mmY, projected.y + projected.height, mmY],
      ];
      for (const [edge, drawn, expected, unit] of edges) {
        assert.ok(Math.abs(drawn - expected) <= unit,
          `framing ${i} ${edge}: drawn ${drawn} mm, host ${expected} mm (one pixel ${unit} mm)`);
      }
    });
  });
});

test('the raster follows the design area and refuses what the host refuses', async () => {
  await withProjectPage(async ({ page }) => {
    const cases = await page.evaluate(() => {
      const frame = window.KVSourceFrame;
      const size = (options) => {
        try {
          const { width, height } = frame.rasterSize(options);
          return [width, height];
        } catch (failure) {
          return failure.message;
        }
      };
      const model = (options) => {
        try {
          frame.framingModel(options, 100, 100);
          return 'ok';
        } catch (failure) {
          return failure.message;
        }
      };
      const whole = { width: 100, height: 100, cropL: 0, cropR: 0, cropT: 0, cropB: 0, scale: 100, rotation: 0, offsetX: 0, offsetY: 0 };
      return {
        sizes: [size({ width: 254, height: 100 }), size({ width: 100, height: 254 }), size({ width: 600, height: 1 }),
          size({ width: 0, height: 100 }), size({ width: 600.5, height: 100 }), size({ width: 100 })],
        models: [model(whole), model({ ...whole, cropL: 60, cropR: 40 }), model({ ...whole, rotation: null })],
      };
    });
    assert.deepEqual(cases.sizes, [[1000, 394], [394, 1000], [1000, 2], 'Unsupported framing design dimensions',
      'Unsupported framing design dimensions', 'Unsupported framing field: height']);
    assert.deepEqual(cases.models, ['ok', 'Unsupported empty framing source window', 'Unsupported framing field: rotation']);
  });
});

// ---- Starting the layout over ---------------------------------------------------------------------

// A person lays the artwork out, edits the stones, starts over in another mode and then changes
// their mind: every step back and forth must give exactly the stones that step left, named as it
// was, and a layout holding protected stones is not cleared at all.
test('a layout cleared and laid out again in another mode is undone and redone to the exact stones of each step', async () => {
  await withProjectPage(async ({ page }) => {
    const idle = () => page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const shown = () => page.evaluate(() => {
      const session = window.QMSProjectAuthorityG139;
      return JSON.stringify([session.project.stones, session.project.layers, session.project.options]);
    });
    const generate = async () => {
      await page.click('#generationPreview');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
        document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
      await page.click('#generationApply');
      await waitForStatus(page, 'Native generation applied. Undo restores the previous layout.');
      await idle();
    };
    const clickStone = async (index) => {
      const point = await page.evaluate((i) => {
        const stone = window.QMSProjectAuthorityG139.project.stones[i];
        return window.KVEditorStage.toScreen(stone.x, stone.y);
      }, index);
      await page.locator('#kv-stage-canvas').click({ position: point });
    };
    const startOver = async () => {
      await page.click('#artworkPrepare');
      await page.click('#kv-confirm-ok');
      await idle();
      return statusLine(page);
    };

    await createProject(page);
    await importImage(page, writeImage('start-over.png',
      png(200, 200, (x, y) => (x >= 40 && x < 160 && y >= 40 && y < 160 ? BLUE : CLEAR))), 1);
    await page.selectOption('#artwork-mode', 'outline');
    await idle();
    await generate();

    // Protected stones keep the layout: the clear is refused and the project is as it was.
    await clickStone(3);
    await page.click('#kv-stage-protect');
    await waitForStatus(page, 'Selected stones protected from Smart Repair.');
    const guarded = await shown();
    const refusal = await startOver();
    assert.deepEqual(refusal, { text: 'Edited, manual or protected stones must be preserved; changing layout settings is ' +
      'guarded for this project', tone: 'error', elements: 0 });
    assert.equal(await shown(), guarded);
    await page.click('#undo');
    await idle();

    await clickStone(7);
    await page.keyboard.press('Delete');
    await waitForStatus(page, 'Deleted 1 stone.');
    await idle();
    const steps = [{ state: await shown() }];
    assert.equal((await startOver()).text, 'Layout cleared: change the settings, then generate again. Undo restores the removed layout.');
    steps.push({ label: 'clear layout', state: await shown() });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length), 0);
    const chosen = page.waitForResponse('**/ipc/native_project_edit_g139');
    await page.selectOption('#artwork-mode', 'contour');
    await chosen;
    await idle();
    steps.push({ label: 'change layout style', state: await shown() });
    await generate();
    steps.push({ label: 'apply generated layout', state: await shown() });
    assert.ok(await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length) > 0);

    for (let i = steps.length - 1; i > 0; i -= 1) {
      await page.click('#undo');
      await idle();
      assert.equal((await statusLine(page)).text, `Undid: ${steps[i].label}`);
      assert.equal(await shown(), steps[i - 1].state, `undo of ${steps[i].label}`);
    }
    for (let i = 1; i < steps.length; i += 1) {
      await page.click('#redo');
      await idle();
      assert.equal((await statusLine(page)).text, `Redid: ${steps[i].label}`);
      assert.equal(await shown(), steps[i].state, `redo of ${steps[i].label}`);
    }
  });
});
