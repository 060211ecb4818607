// Repair Stones from the page against the browser test host: on a project whose layout the owned
// generation made from imported artwork, "Delete selection" on two selected stones renders the
// source frame, uploads it in 65,536-byte chunks and shows the host's preview; Apply commits one
// revision and Undo gives the document back byte for byte. Even spacing of a stroke that crosses
// colours moves only the stones between its ends, and the planner's refusals reach the status line
// with nothing changed. A forged preview must be refused with the page's sentence and cancel the
// job once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, queueDialogs, statusLine, usePageHost,
  expireHeldPreview, withProjectPage as withSharedProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';
import { MACHINE, openFile, scratch, useMachine } from './cutter-page.mjs';

const COMMAND = 'native_project_stones_g154';
const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  generationApplied: 'Native generation applied. Undo restores the previous layout.',
  ready: 'Native stone edit preview. Apply commits one undoable change.',
  unchanged: 'Native stone edit preview. Nothing to apply: the stones are already where this edit puts them.',
  applied: 'Native stone edit applied. Undo restores the previous project.',
  invalid: 'Invalid native stone edit preview.',
};

usePageHost({ scratch: 'stone-edit' });

// 400 × 300: a dark blue square on a transparent ground.
const artwork = () => writeImage(files, 'square.png',
  png(400, 300, (x, y) => (x >= 100 && x < 300 && y >= 50 && y < 250 ? [30, 40, 160, 255] : [0, 0, 0, 0])));

const withProjectPage = (body) => withSharedProjectPage(body, 'native_project_');

const mirror = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  return { status: session.status, project: session.project, documentText: session.documentText };
});

async function waitForRevision(page, revision) {
  await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r &&
    window.QMSProjectAuthorityG139.busy === false, revision, { timeout: 120000 });
  return mirror(page);
}

async function waitForStatus(page, text) {
  await page.waitForFunction((t) => {
    const status = document.getElementById('kv-status');
    return status.textContent.includes(t) || status.dataset.tone === 'error';
  }, text, { timeout: 120000 });
  const shown = await statusLine(page);
  assert.ok(shown.text.includes(text), shown.text);
  return shown;
}

// A new project (254 × 254 mm) with the test artwork imported and a generated layout applied:
// revision 2.
async function generatedProject(page) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  await queueDialogs({ path: artwork() });
  await page.click('#artworkImport');
  await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor();
  await waitForRevision(page, 1);
  await page.click('#generationPreview');
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null, null, { timeout: 120000 });
  await page.click('#generationApply');
  await waitForStatus(page, TEXT.generationApplied);
  return waitForRevision(page, 2);
}

async function previewDelete(page) {
  await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
  await page.click('#kv-stone-edit > summary');
  await page.selectOption('#stoneEditIntent', 'delete');
  await page.click('#stoneEditPreview');
}

test('Delete selection uploads the frame, previews, applies one revision and undoes byte for byte', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { status: { session }, project, documentText: before } = await generatedProject(page);
    const count = project.stones.length;
    assert.ok(count > 2);
    await previewDelete(page);
    await waitForStatus(page, TEXT.ready);

    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    assert.deepEqual(requests[0], { operation: 'begin', session, revision: 2, intent: { kind: 'delete', selected: [0, 1] } });
    const chunks = requests.filter((r) => r.operation === 'chunk');
    assert.equal(chunks.length, 62);
    const sizes = chunks.map((r) => Buffer.from(r.chunk, 'base64').length);
    assert.equal(sizes.at(-1), 2304);
    assert.ok(sizes.slice(0, -1).every((size) => size === 65536));
    assert.deepEqual(chunks.map((r) => r.offset), sizes.map((_, i) => i * 65536));
    assert.deepEqual(requests.map((r) => r.operation).filter((o) => o !== 'chunk'), ['begin', 'preview']);
    const preview = await page.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview);
    assert.equal(preview.stones, count - 2);
    assert.equal(preview.warning, null);
    assert.equal(preview.canApply, true);
    assert.equal(await page.isDisabled('#stoneEditApply'), false);
    assert.equal((await mirror(page)).status.revision, 2, 'a preview changes nothing');

    await page.click('#stoneEditApply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, 3);
    assert.equal(applied.project.stones.length, count - 2);
    const last = sent.filter((call) => call.name === COMMAND).at(-1).args.request;
    assert.deepEqual(last, { operation: 'apply', job: chunks[0].job, allow_source_warning: false });
    // The apply goes with the name of its step, which the host keeps for the other windows.
    assert.equal(sent.filter((call) => call.name === COMMAND).at(-1).args.stepLabel, 'delete selection');
    const read = await page.evaluate((id) => window.CorvensteadHost.invoke('native_project_read_g139',
      { session: id, expectedRevision: null }), session);
    assert.equal(read.undoLabel, 'delete selection');

    await page.click('#undo');
    const undone = await waitForRevision(page, 4);
    assert.equal(undone.documentText, before);
  });
});

test('a preview with a stone colour past the palette is refused and its job cancelled once', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await generatedProject(page);
    await page.route(`**/ipc/${COMMAND}`, async (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.operation !== 'preview') return route.continue();
      const answer = await route.fetch();
      const reply = await answer.json();
      reply.stones[0].color = reply.palette.length;
      return route.fulfill({ response: answer, body: JSON.stringify(reply) });
    });
    await previewDelete(page);
    assert.equal((await waitForStatus(page, TEXT.invalid)).tone, 'error');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    const cancels = requests.filter((r) => r.operation === 'cancel');
    assert.equal(cancels.length, 1);
    assert.equal(cancels[0].job, requests.find((r) => r.operation === 'preview').job);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview), null);
    assert.equal((await mirror(page)).status.revision, 2);
  });
});

// A number field the user emptied, or filled with text the field cannot read (a decimal comma), has
// no value. An edit that places or moves stones by those numbers is refused before any call, never
// taken as 0 mm; an edit that reads none of them runs with them blank.
test('an empty or unreadable X, Y or palette index stops only the edits that read it', async () => {
  const numbers = 'Enter X and Y in millimetres and a palette index of 0 or more.';
  const all = ['#stoneEditX', '#stoneEditY', '#stoneEditColor'];
  const cases = [
    { intent: 'add', blank: ['#stoneEditX'], refused: true },
    { intent: 'add', blank: ['#stoneEditY'], refused: true },
    { intent: 'add', blank: ['#stoneEditColor'], refused: true },
    { intent: 'position', blank: ['#stoneEditX'], text: '   ', refused: true },
    { intent: 'move', blank: ['#stoneEditY'], text: 'abc', refused: true },
    { intent: 'move', blank: ['#stoneEditColor'], refused: false, sends: { kind: 'move', selected: [0], dx: 5, dy: 5 } },
    { intent: 'position', blank: ['#stoneEditColor'], refused: false, sends: { kind: 'position', selected: [0], x: 5, y: 5 } },
    { intent: 'delete', blank: all, refused: false, sends: { kind: 'delete', selected: [0] } },
    { intent: 'even', blank: all, refused: false, sends: { kind: 'even', selected: [0] } },
    { intent: 'reset', blank: all, refused: false, sends: { kind: 'reset', selected: [0] } },
    { intent: 'original', blank: all, refused: false, sends: { kind: 'original' } },
  ];
  await withProjectPage(async ({ page, sent }) => {
    await generatedProject(page);
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
    await page.click('#kv-stone-edit > summary');
    for (const { intent, blank, text = '', refused, sends } of cases) {
      const label = `${intent} ${blank.join(' ')} ${JSON.stringify(text)}`;
      sent.length = 0;
      await page.evaluate(() => window.status('', 'info'));
      await page.selectOption('#stoneEditIntent', intent);
      await page.fill('#stoneEditX', '5');
      await page.fill('#stoneEditY', '5');
      await page.fill('#stoneEditColor', '0');
      // A number field takes no letters from the keyboard; set what a paste of them leaves behind.
      await page.evaluate(([fields, value]) => {
        for (const field of fields) document.querySelector(field).value = value;
      }, [blank, text]);
      await page.click('#stoneEditPreview');
      await page.waitForFunction(() => {
        const status = document.getElementById('kv-status');
        return status.dataset.tone === 'error' || status.textContent.startsWith('Native stone edit preview');
      }, null, { timeout: 120000 });
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      const shown = await statusLine(page);
      const begun = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request)
        .filter((request) => request.operation === 'begin');
      if (refused) {
        assert.deepEqual({ text: shown.text, tone: shown.tone }, { text: numbers, tone: 'error' }, label);
        assert.deepEqual(begun, [], label);
      } else {
        // The edit itself may still be refused by the host (one stone cannot be spaced evenly), but
        // never for the numbers it does not read.
        assert.notEqual(shown.text, numbers, label);
        assert.deepEqual(begun.map((request) => request.intent), [sends], label);
      }
    }
    assert.equal((await mirror(page)).status.revision, 2);
  });
});

test('a second press of Preview replaces the first: its job is let go before the second begins', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await generatedProject(page);
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
    await page.click('#kv-stone-edit > summary');
    await page.selectOption('#stoneEditIntent', 'delete');
    // Both presses come before the first has begun its job.
    await page.evaluate(() => {
      const button = document.getElementById('stoneEditPreview');
      button.click();
      button.click();
    });
    await waitForStatus(page, TEXT.ready);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const kept = await page.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview);
    assert.ok(kept !== null && kept.canApply);
    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    const previewed = requests.filter((r) => r.operation === 'preview').map((r) => r.job);
    assert.equal(previewed.length, 2);
    assert.deepEqual(requests.filter((r) => r.operation === 'cancel').map((r) => r.job),
      previewed.filter((job) => job !== kept.job));
    assert.equal(await page.isDisabled('#stoneEditApply'), false);
  });
});

// Six stones 10 mm apart on a plain project, opened from a file, with the stone edit controls open;
// with `ids` each stone has an identity a reset finds it by.
async function openRow(page, { ids = false } = {}) {
  const file = path.join(files, 'row.qmsproject');
  writeFileSync(file, JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', layers: [{ color: '#ff0000', hidden: false }],
    name: 'Row', options: { bagPrice: 8, bagQty: 1440, bold: true, brightness: 0, colors: 1, contrast: 0, cropB: 0,
      cropL: 0, cropR: 0, cropT: 0, density: 100, detail: 65, diameter: 4, edge: 35, font: 'Arial', fontSize: 150,
      gap: 1, height: 160, holeExtra: 2, ignoreWhite: true, invert: false, letterSpacing: 3, minFeature: 1,
      mode: 'fill', offsetX: 0, offsetY: 0, rotation: 0, scale: 100, size: 'SS10', spaceX: 0, spaceY: 0,
      text: 'SHINE', threshold: 220, white: 245, width: 200 },
    palette: [], source: null, stones: Array.from({ length: 6 }, (_, i) => ({ x: 20 + 10 * i, y: 80, color: 0, ...(ids ? { id70a: `s${i}` } : {}) })),
    version: 1,
  }));
  await queueDialogs({ path: file });
  await page.click('#open');
  await waitForStatus(page, 'Native-owned project opened.');
  await page.click('#kv-stone-edit > summary');
}

// A move of 0.00001 mm is lost in the 0.0001 mm grid: the preview says there is nothing to apply
// and Apply stays off; an apply made all the same changes nothing on the host and keeps the
// revision. No undo step may be noted for it, or the next Undo would name it instead of the change
// it takes back.
test('an apply that changes nothing says so and leaves the undo steps as they were', async () => {
  await withProjectPage(async ({ page }) => {
    await openRow(page);
    const previewMove = async (dy, shown) => {
      await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
      await page.selectOption('#stoneEditIntent', 'move');
      await page.fill('#stoneEditX', '0');
      await page.fill('#stoneEditY', String(dy));
      await page.click('#stoneEditPreview');
      await waitForStatus(page, shown);
    };
    const applied = () => page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false &&
      window.QMSProjectAuthorityG139.stoneEditPreview === null);
    // First on to a decimal centre, so that the second move's rounding gives the same number back.
    await previewMove(0.25, TEXT.ready);
    await page.click('#stoneEditApply');
    await applied();
    await waitForStatus(page, TEXT.applied);
    await waitForRevision(page, 1);
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [3]; });
    await page.click('#deleteSelected');
    await waitForStatus(page, 'Deleted 1 stone.');
    await waitForRevision(page, 2);

    await previewMove(0.00001, TEXT.unchanged);
    assert.equal(await page.isDisabled('#stoneEditApply'), true);
    await page.evaluate(() => window.QMSProjectAuthorityG139.applyStoneEdit());
    await applied();
    assert.deepEqual(await statusLine(page), { text: 'No change was needed; the project is unchanged.', tone: 'info', elements: 0 });
    assert.equal((await mirror(page)).status.revision, 2);

    await page.click('#undo');
    await waitForRevision(page, 3);
    assert.equal((await statusLine(page)).text, 'Undid: delete 1 stone');
  });
});

// An edit that leaves every stone where it is (a move by nothing, a reset or a restore of stones
// never moved, the anchor put where it already is) has nothing to commit: the preview says so, and
// Apply and the source-edge checkbox stay off.
test('a stone edit that moves nothing says there is nothing to apply and keeps Apply off', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openRow(page, { ids: true });
    const cases = [
      ['move', [0, 2], 0, 0, TEXT.unchanged],
      ['position', [4], 60, 80, TEXT.unchanged],
      ['reset', [1, 5], 1, 0, TEXT.unchanged],
      ['original', [], 1, 0, TEXT.unchanged],
      ['move', [0], 0.5, 0, TEXT.ready],
    ];
    for (const [intent, selection, x, y, shown] of cases) {
      const label = `${intent} ${JSON.stringify(selection)}`;
      await page.evaluate((chosen) => { window.QMSProjectAuthorityG139.selection = chosen; }, selection);
      await page.selectOption('#stoneEditIntent', intent);
      await page.fill('#stoneEditX', String(x));
      await page.fill('#stoneEditY', String(y));
      await page.evaluate(() => window.status('', 'info'));
      await page.click('#stoneEditPreview');
      const status = await waitForStatus(page, 'Native stone edit preview. ');
      assert.deepEqual({ text: status.text, tone: status.tone }, { text: shown, tone: 'info' }, label);
      assert.equal(await page.textContent('#stone-edit-note'), shown, label);
      assert.equal(await page.isDisabled('#stoneEditApply'), shown === TEXT.unchanged, label);
      if (shown === TEXT.unchanged) assert.equal(await page.isDisabled('#stoneEditAllow'), true, label);
    }
    assert.equal((await mirror(page)).status.revision, 0);
    assert.equal(sent.filter((call) => call.name === COMMAND && call.args.request.operation === 'apply').length, 0);
  });
});

// The host's source-edge warning is shown beside the status line: also where it is what blocks the
// edit (even spacing allows no warned change, so the line says the change is prevented).
test('the source-edge warning is shown with the preview, also where it blocks the edit', async () => {
  await withProjectPage(async ({ page }) => {
    await openRow(page);
    const warning = 'This preview enters source whitespace or extends farther beyond source ink. ' +
      'Inspect loops, counters and the artwork overlay before allowing it.';
    let forged = null;
    await page.route(`**/ipc/${COMMAND}`, async (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.operation !== 'preview' || forged === null) return route.continue();
      const answer = await route.fetch();
      return route.fulfill({ response: answer, body: JSON.stringify({ ...(await answer.json()), ...forged }) });
    });
    const cases = [
      [{ warning, strictSource: true, canApply: false }, 'Native stone edit preview. Physical or source protection prevents this change.', true],
      [{ warning, strictSource: false, canApply: true }, 'Native stone edit preview. Source-edge warning: confirm the checkbox before applying.', false],
      [{ warning: null }, TEXT.ready, false],
    ];
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
    await page.selectOption('#stoneEditIntent', 'move');
    await page.fill('#stoneEditX', '0.5');
    for (const [reply, status, strict] of cases) {
      forged = reply;
      await page.evaluate(() => window.status('', 'info'));
      await page.click('#stoneEditPreview');
      await waitForStatus(page, 'Native stone edit preview. ');
      const shown = await page.evaluate(() => {
        const note = document.getElementById('stone-edit-warning');
        return { status: document.getElementById('stone-edit-note').textContent, warning: note.hidden ? null : note.textContent,
          allow: document.getElementById('stoneEditAllow').disabled };
      });
      assert.deepEqual(shown, { status, warning: reply.warning, allow: strict }, status);
    }
    await page.unroute(`**/ipc/${COMMAND}`);
  });
});

// The host ends a stone edit 120 s after its begin and then refuses its apply: a preview held that
// long is let go, with Apply off and the reason on the status line.
test('a held stone edit preview that outlives its job says so and turns Apply off', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await openRow(page);
    await page.clock.install();
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
    await page.selectOption('#stoneEditIntent', 'move');
    await page.fill('#stoneEditX', '0');
    await page.fill('#stoneEditY', '0.5');
    const pressed = await page.evaluate(() => Date.now());
    await page.click('#stoneEditPreview');
    await waitForStatus(page, TEXT.ready);
    assert.equal(await page.isDisabled('#stoneEditApply'), false);
    await expireHeldPreview(page, pressed, 'stoneEditApply');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview), null);
    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    assert.deepEqual(requests.map((request) => request.operation), ['begin', 'preview', 'cancel']);
    assert.equal((await mirror(page)).status.revision, 0);

    // A preview whose answer comes only after the job's life is let go as soon as it is shown.
    let answer;
    const answered = new Promise((resolve) => { answer = resolve; });
    let held = null;
    await page.route(`**/ipc/${COMMAND}`, async (route) => {
      if (JSON.parse(route.request().postData() || 'null')?.request?.operation !== 'preview') return route.continue();
      held = route;
      await answered;
      return route.continue();
    });
    sent.length = 0;
    await page.click('#stoneEditPreview');
    await waitForCondition(() => held !== null);
    await page.clock.fastForward(121000);
    await page.evaluate(() => window.status('', 'info'));
    answer();
    await waitForStatus(page, 'This preview expired before it was applied. Preview it again.');
    assert.equal(await page.isDisabled('#stoneEditApply'), true);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview), null);
    assert.deepEqual(sent.filter((call) => call.name === COMMAND).map((call) => call.args.request.operation),
      ['begin', 'preview', 'cancel']);
    await page.unroute(`**/ipc/${COMMAND}`);
  });
});

async function waitForCondition(holds) {
  while (!holds()) await new Promise((resolve) => setTimeout(resolve, 20));
}

// Three strokes: five stones in two colours spaced unevenly along y = 40, a bent three at y ≈ 60 and
// a straight three at y = 70 whose middle stone is locked.
async function openStrokes(page) {
  const file = path.join(files, 'strokes.qmsproject');
  const at = (x, y, color, more = {}) => ({ x, y, color, ...more });
  writeFileSync(file, JSON.stringify({
    appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Strokes', palette: [], source: null, version: 1,
    layers: [{ color: '#aa3300', hidden: false }, { color: '#0033aa', hidden: false }],
    options: { width: 120, height: 80, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8, holeExtra: 0.2,
      spaceX: 0, spaceY: 0 },
    stones: [at(20, 40, 0), at(26, 40, 1), at(40, 40, 0), at(44, 40, 1), at(70, 40, 0),
      at(20, 60, 0), at(30, 64, 0), at(40, 60, 0),
      at(20, 70, 1), at(25, 70, 1, { locked: true }), at(50, 70, 1)],
  }));
  await queueDialogs({ path: file });
  await page.click('#open');
  await waitForStatus(page, 'Native-owned project opened.');
  await page.click('#kv-stone-edit > summary');
  await page.selectOption('#stoneEditIntent', 'even');
  return mirror(page);
}

async function previewEven(page, selected) {
  await page.evaluate((chosen) => { window.QMSProjectAuthorityG139.selection = chosen; }, selected);
  await page.evaluate(() => window.status('', 'info'));
  await page.click('#stoneEditPreview');
  await page.waitForFunction(() => {
    const status = document.getElementById('kv-status');
    return status.dataset.tone === 'error' || status.textContent.startsWith('Native stone edit preview');
  }, null, { timeout: 120000 });
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
  return statusLine(page);
}

test('Even spacing re-spaces a stroke of two colours between its ends; undo and redo give both documents back', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { status: { session }, documentText: before } = await openStrokes(page);
    const shown = await previewEven(page, [0, 1, 2, 3, 4]);
    assert.equal(shown.text, TEXT.ready);
    const requests = sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);
    assert.deepEqual(requests[0], { operation: 'begin', session, revision: 0, intent: { kind: 'even', selected: [0, 1, 2, 3, 4] } });
    // The spacing of an even edit is never waived for a source-edge warning.
    assert.equal(await page.isDisabled('#stoneEditAllow'), true);
    assert.equal((await mirror(page)).status.revision, 0, 'a preview changes nothing');

    await page.click('#stoneEditApply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, 1);
    assert.deepEqual(applied.project.stones.slice(0, 5).map(({ x, y, color }) => [x, y, color]),
      [[20, 40, 0], [32.5, 40, 1], [45, 40, 0], [57.5, 40, 1], [70, 40, 0]]);
    assert.deepEqual(applied.project.stones.slice(5), JSON.parse(before).stones.slice(5));

    await page.click('#undo');
    assert.equal((await waitForRevision(page, 2)).documentText, before);
    await page.click('#redo');
    assert.equal((await waitForRevision(page, 3)).documentText, applied.documentText);

    // What the planner refuses is said in its own words, and nothing changes.
    const refusals = [
      [[0, 1, 2, 3, 4], 'The selection is already evenly spaced. Original positions were retained.'],
      [[0, 4], 'Select 3\u201332 stones along a nearly straight stroke. Curves use Move / select.'],
      [[5, 6, 7], 'This selection curves or branches. Even Spacing supports nearly straight strokes only; use Move / select for this area.'],
      [[8, 9, 10], 'No movable interior stones.'],
    ];
    for (const [selected, sentence] of refusals) {
      const refused = await previewEven(page, selected);
      assert.deepEqual({ text: refused.text, tone: refused.tone }, { text: sentence, tone: 'error' }, JSON.stringify(selected));
      assert.equal(await page.isDisabled('#stoneEditApply'), true);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.stoneEditPreview), null);
    }
    const after = await mirror(page);
    assert.equal(after.status.revision, 3);
    assert.equal(after.documentText, applied.documentText);
  });
});

// The first applied stone edit wraps the project whole into a repair document, its cutting machine
// with it: the project keeps the machine chosen for it through the edit, its Undo and Redo, and a
// save and reopen.
test('a stone edit keeps the project\'s cutting machine through its undo and redo, and a save and reopen', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await generatedProject(page);
    const chosen = { ...MACHINE, units: 'in', seamsX: [120] };
    await useMachine(page, chosen);
    const machine = () => page.evaluate(() => window.QMSCutterCT01.config);
    await previewDelete(page);
    await waitForStatus(page, TEXT.ready);
    const steps = [
      ['#stoneEditApply', TEXT.applied],
      ['#undo', 'Undid: delete selection'],
      ['#redo', 'Redid: delete selection'],
    ];
    for (const [button, said] of steps) {
      await page.click(button);
      await waitForStatus(page, said);
      assert.deepEqual(await machine(), chosen, said);
    }
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.document.format), 'Corvenstead70SRepair');

    const saved = scratch('edited.qms70s');
    await queueDialogs({ path: saved });
    await page.click('#save');
    await waitForStatus(page, `Native project saved: ${saved}`);
    assert.deepEqual(sent.filter((c) => c.name === 'native_project_save_g139').map((c) => c.args.exportCutterCT01), [chosen]);
    assert.deepEqual(JSON.parse(readFileSync(saved, 'utf8')).exportCutterCT01, chosen);
    await openFile(page, saved);
    assert.deepEqual(await machine(), chosen, 'reopened');
  });
});
