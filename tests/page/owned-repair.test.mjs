// Owned Smart Repair from the page against the browser test host, on a generated project the test
// changes in the project file it opens. With one stone pushed into its neighbour, "Analyze native
// repair" reports the collision and cancels its job, and the preview offers nothing to apply; with
// gaps, "Preview native repair" renders and uploads the frame in 65,536-byte chunks, prepares and
// proposes, Apply commits one revision and Undo gives the document back byte for byte. A retained
// mixed project with lettering, written from the mixed test fixture: the repair fills the gap in its
// image rows, leaves every lettering record as it was, numbers the added stones, and the repaired
// project opens again. With one of two colours hidden, only the visible colour's gap is filled.
// A preview gives the host's reasons under its counts, so one that moves nothing says why, and how
// many problems it leaves, so one that moves stones but may not be applied says why too.
// The Edit menu's clean-ups remove overlapping and isolated stones of a uniform project.
// Forged replies are refused with the page's sentences and cancel the job once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assertApplyLines, confirmOpenIfAsked, dialogLog, files, openEditor, queueDialogs, statusLine, usePageHost,
  waitForStatus, waitForRevision, expireHeldPreview, withProjectPage as withSharedProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

const COMMAND = 'native_project_repair_g153';
const GENERATION_COMMAND = 'native_project_generation_g143';
const here = path.dirname(fileURLToPath(import.meta.url));
const TEXT = {
  created: 'Native empty project created. Artwork/generation integration remains guarded.',
  opened: 'Native-owned project opened. Private supported actions only.',
  recovered: 'The open project was recovered after the page restarted. Save it to keep your changes.',
  analysis: 'Native repair analysis complete: ',
  preview: 'Native repair preview: ',
  identity: 'Native repair identity mismatch.',
  response: 'Invalid native repair response.',
  invalidPreview: 'Invalid native repair preview.',
  applied: 'Native repair applied. Undo restores the previous project.',
};

usePageHost({ scratch: 'owned-repair' });

const withProjectPage = (body) => withSharedProjectPage(body, 'native_project_');

// 400 × 300: a dark blue square on a transparent ground.
const squarePng = () => png(400, 300, (x, y) => (x >= 100 && x < 300 && y >= 50 && y < 250 ? [30, 40, 160, 255] : [0, 0, 0, 0]));

const session = (page) => page.evaluate(() => {
  const s = window.QMSProjectAuthorityG139;
  return { status: s.status, documentText: s.documentText, repair: s.repairPreview };
});

// Opens `document` (an object) as a project file through "Project workspace"; the mirror after.
async function openDocument(page, name, document) {
  const file = path.join(files, name);
  writeFileSync(file, JSON.stringify(document));
  const before = await page.evaluate(() => window.QMSProjectAuthorityG139.status?.session ?? null);
  await queueDialogs({ path: file });
  await page.click('#open');
  await confirmOpenIfAsked(page, before);
  await page.waitForFunction((previous) => {
    const status = window.QMSProjectAuthorityG139.status;
    return status !== null && status.session !== previous && window.QMSProjectAuthorityG139.busy === false;
  }, before, { timeout: 180000 });
  // The repair controls fold under their heading until opened.
  if (!(await page.evaluate(() => document.getElementById('kv-owned-repair').open))) {
    await page.click('#kv-owned-repair summary');
  }
  return session(page);
}

// A new project with the image at `file` imported and a layout generated and applied (revision 2);
// its document.
async function generatedFrom(page, file) {
  await page.click('#new');
  await waitForStatus(page, TEXT.created);
  await queueDialogs({ path: file });
  await page.click('#artworkImport');
  await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor();
  await waitForRevision(page, 1);
  await page.click('#generationPreview');
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
    document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
  const generated = await statusLine(page);
  assert.notEqual(generated.tone, 'error', generated.text);
  await page.click('#generationApply');
  await waitForRevision(page, 2);
  return JSON.parse((await session(page)).documentText);
}

// A generated project: new, the square imported, a layout generated and applied. Its document twice:
// with gaps (the neighbours of one stone in the middle taken away) and, beside that, with the stone
// pushed 1 mm towards its one remaining neighbour so that their holes overlap.
async function generatedProjects(page) {
  const document = await generatedFrom(page, writeImage(files, 'square.png', squarePng()));
  const stones = document.stones;
  assert.ok(stones.length > 2);
  const mean = (key) => stones.reduce((sum, s) => sum + s[key], 0) / stones.length;
  const from = (p) => (s) => Math.hypot(s.x - p.x, s.y - p.y);
  const closest = (list, p) => list.reduce((best, s) => (from(p)(s) < from(p)(best) ? s : best));
  const middle = closest(stones, { x: mean('x'), y: mean('y') });
  const near = closest(stones.filter((s) => s !== middle), middle);
  const gaps = { ...document, stones: stones.filter((s) => s === near || s === middle || from(near)(s) > 4.5) };
  const d = from(middle)(near);
  const at = (a, b) => Math.round((a + (b - a) * (d - 1) / d) * 10000) / 10000;
  const pushed = { ...near, x: at(middle.x, near.x), y: at(middle.y, near.y) };
  // A stone away from its recorded home counts as placed by hand: the push moves the home too.
  if ('homeX' in pushed) pushed.homeX = pushed.x;
  if ('homeY' in pushed) pushed.homeY = pushed.y;
  const crowded = { ...gaps, stones: gaps.stones.map((s) => (s === near ? pushed : s)) };
  return { gaps, crowded };
}

// The preview, or the failure the page reports instead.
async function waitForRepair(page, text) {
  await page.waitForFunction((t) => document.getElementById('kv-status').textContent.startsWith(t) ||
    document.getElementById('kv-status').dataset.tone === 'error', text, { timeout: 120000 });
  const shown = await statusLine(page);
  assert.notEqual(shown.tone, 'error', shown.text);
  return shown;
}

const repairRequests = (sent) => sent.filter((call) => call.name === COMMAND).map((call) => call.args.request);

test('analyse, preview, apply and undo a repair of a generated project', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps, crowded } = await generatedProjects(page);

    // The untouched generation breaks none of the repair's rules, its corner stones included.
    if (!(await page.evaluate(() => document.getElementById('kv-owned-repair').open))) {
      await page.click('#kv-owned-repair summary');
    }
    await page.click('#g153Analyze');
    const untouched = await waitForRepair(page, TEXT.analysis);
    assert.equal(JSON.parse(untouched.text.slice(TEXT.analysis.length)).boundaryViolations, 0, untouched.text);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    sent.length = 0;

    // Overlapping holes Smart Repair cannot resolve: the preview says so and offers no apply.
    const blocked = await openDocument(page, 'crowded.qmsproject', crowded);
    assert.equal(await page.evaluate(() => document.getElementById('g153Mode').value), 'balanced');
    assert.equal(await page.evaluate(() => document.getElementById('g153Fill').checked), true);
    await page.click('#g153Analyze');
    const analysed = await waitForRepair(page, TEXT.analysis);
    assert.equal(JSON.parse(analysed.text.slice(TEXT.analysis.length)).collisions, 1);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    let requests = repairRequests(sent);
    const { session: id, revision } = blocked.status;
    assert.deepEqual(requests[0], { operation: 'begin', session: id, revision, mode: 'balanced', fill_gaps: true });
    const chunks = requests.filter((r) => r.operation === 'chunk');
    assert.ok(chunks.length > 1);
    assert.ok(chunks.every((r, i) => r.offset === i * 65536 && Buffer.from(r.chunk, 'base64').length <= 65536));
    assert.deepEqual(requests.slice(1 + chunks.length).map((r) => (r.operation === 'run' ? `run ${r.action}` : r.operation)),
      ['prepare', 'run analyze', 'cancel']);
    await page.click('#g153Preview');
    const refused = await waitForRepair(page, TEXT.preview);
    assert.match(refused.text, / No safe change is available to apply\.$/);
    assert.equal(await page.isDisabled('#g153Apply'), true);

    // Gaps it can fill: the preview may be applied, as one undoable change.
    const opened = await openDocument(page, 'gaps.qmsproject', gaps);
    const before = opened.documentText;
    sent.length = 0;
    await page.click('#g153Preview');
    const shown = await waitForRepair(page, TEXT.preview);
    assert.match(shown.text, /^Native repair preview: \d+ moved, \d+ added\. Apply commits one undoable change\.$/);
    const preview = (await session(page)).repair;
    assert.ok(preview.moved + preview.added >= 1 && preview.canApply, shown.text);
    requests = repairRequests(sent);
    assert.deepEqual(requests.filter((r) => r.operation === 'run').map((r) => r.action), ['propose']);
    assert.equal((await session(page)).status.revision, opened.status.revision, 'a preview changes nothing');

    await page.click('#g153Apply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, opened.status.revision + 1);
    assert.equal(applied.project.stones.length, gaps.stones.length + preview.added);
    // The apply goes with the name of its step, which the host keeps for the other windows.
    const apply = sent.find((call) => call.name === COMMAND && call.args.request.operation === 'apply');
    assert.equal(apply.args.stepLabel, 'repair stones');
    const read = await page.evaluate((sessionId) => window.CorvensteadHost.invoke('native_project_read_g139',
      { session: sessionId, expectedRevision: null }), applied.status.session);
    assert.equal(read.undoLabel, 'repair stones');
    // The blocked preview's job was cancelled when this one began; the applied one needs none.
    const cancelled = repairRequests(sent).filter((r) => r.operation === 'cancel').map((r) => r.job);
    assert.ok(!cancelled.includes(preview.job), JSON.stringify(cancelled));

    await page.click('#undo');
    await waitForRevision(page, opened.status.revision + 2);
    assert.equal((await session(page)).documentText, before);
  });
});

// One proposal adds at most a preset's number of stones (16 for Balanced) and makes a bounded
// number of tests: a preview the bound cut short says more may be found, in the panel's words; one
// that found every gap it could fill does not (the test above).
test('a repair preview stopped at its search bound says further opportunities may remain', async () => {
  await withProjectPage(async ({ page }) => {
    const document = await generatedFrom(page, writeImage(files, 'square.png', squarePng()));
    // Every fourth stone taken away: far more gaps than one proposal fills.
    const sparse = { ...document, stones: document.stones.filter((_, i) => i % 4 !== 0) };
    assert.ok(document.stones.length - sparse.stones.length > 16);
    await openDocument(page, 'sparse.qmsproject', sparse);
    await page.click('#g153Preview');
    const shown = await waitForRepair(page, TEXT.preview);
    assert.match(shown.text, /^Native repair preview: \d+ moved, \d+ added\. Apply commits one undoable change\. /);
    assert.ok(shown.text.endsWith(' Local search budget reached; further opportunities may remain.'), shown.text);
    const preview = (await session(page)).repair;
    assert.equal(preview.limited, true);
    assert.ok(preview.added >= 1 && preview.added <= 16, shown.text);
    assert.equal(await page.evaluate(() => document.getElementById('owned-repair-note').textContent), shown.text);
  });
});

// Presses a button and waits for its line and an idle session; and the previews a page can hold, each
// with how it is made and let go, that exports and the library's and cutter's actions refuse over.
function previewControls(page) {
  const idle = () => page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false, null, { timeout: 120000 });
  const pressAndWait = async (selector) => {
    await page.evaluate(() => window.status('', 'info'));
    await page.click(selector);
    await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
      window.QMSProjectAuthorityG139.busy === false, null, { timeout: 120000 });
  };
  const kinds = {
    generation: { preview: () => pressAndWait('#generationPreview'), member: 'generationPreview', discard: () => page.click('#generationCancel') },
    repair: { preview: () => pressAndWait('#g153Preview'), member: 'repairPreview', discard: () => page.click('#g153Cancel') },
    mixed: { preview: () => pressAndWait('#enablePreview'), member: 'mixedEditPreview', discard: () => page.click('#mixedCancel') },
    stoneEdit: { preview: async () => {
      await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
      if (!(await page.evaluate(() => document.getElementById('kv-stone-edit').open))) await page.click('#kv-stone-edit > summary');
      await page.selectOption('#stoneEditIntent', 'delete');
      await pressAndWait('#stoneEditPreview');
    }, member: 'stoneEditPreview', discard: () => page.click('#stoneEditCancel') },
    // Colours are reviewed on a mixed project: the switch is applied first and undone after.
    colour: { preview: async () => {
      await pressAndWait('#enablePreview');
      await pressAndWait('#mixedApply');
      await pressAndWait('#colorReview');
    }, member: 'colorReview', discard: async () => {
      await page.click('#colorCancel');
      await idle();
      await pressAndWait('#undo');
    } },
  };
  return { idle, pressAndWait, kinds };
}

// The stage shows a held preview (a repair proposal, the stones switched to mixed sizes, reviewed
// colours), not the project a file would be cut from: every export refuses until it is applied or
// discarded, and once a repair is applied the file holds the repaired layout.
test('exports refuse while a repair, mixed-stones or colour preview is held and write the repaired layout once applied', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'gaps.qmsproject', gaps);
    const { idle, pressAndWait, kinds } = previewControls(page);
    const authority = (member) => page.evaluate((name) => window.QMSProjectAuthorityG139[name] !== null, member);
    const held = [kinds.repair, kinds.mixed, kinds.colour];
    for (const { preview, member, discard } of held) {
      await preview();
      assert.ok(await authority(member), `${member}: ${(await statusLine(page)).text}`);
      const shownBefore = (await dialogLog()).shown.length;
      sent.length = 0;
      for (const button of ['#exportSVG', '#exportShare', '#exportPNG', '#exportCSV', '#exportTestCard', '#exportGroups']) {
        await page.evaluate(() => window.status('', 'info'));
        await page.click('#export');
        await page.locator('#kv-export[open]').waitFor();
        await page.click(button);
        const refused = await waitForStatus(page, 'Finish or cancel the current native preview before exporting.');
        assert.equal(refused.tone, 'error', `${member} ${button}`);
        await page.keyboard.press('Escape');
        await page.locator('#kv-export[open]').waitFor({ state: 'detached' }).catch(() => undefined);
      }
      assert.equal((await dialogLog()).shown.length, shownBefore, `${member}: no save dialog`);
      assert.deepEqual(sent.filter((call) => call.name.startsWith('native_project_export') ||
        call.name.startsWith('native_project_tiles')).map((call) => call.name), [], member);
      assert.ok(await authority(member), `${member}: the preview is still held`);
      await discard();
      await idle();
    }

    await pressAndWait('#g153Preview');
    const preview = (await session(page)).repair;
    assert.ok(preview !== null && preview.canApply && preview.added >= 1, JSON.stringify(preview));
    const { revision } = (await session(page)).status;
    await page.click('#g153Apply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, revision + 1);
    const file = path.join(files, 'repaired.svg');
    await queueDialogs({ path: file });
    await page.click('#export');
    await page.locator('#kv-export[open]').waitFor();
    await page.click('#exportSVG');
    await waitForStatus(page, 'Export saved: ');
    assert.ok(existsSync(file));
    assert.equal(readFileSync(file, 'utf8').match(/<circle /g).length, applied.project.stones.length);
    assert.equal(applied.project.stones.length, gaps.stones.length + preview.added);
  });
});

// Saving into My Library saves the committed project, opening a saved one replaces the project shown,
// handing artwork over commits a revision of the import's, and the cutter's fit resizes and
// regenerates the project for a trial: over any held preview each would save or fit the project
// under it, or let the preview go unapplied. Each refuses over every kind of preview, and the preview
// stays.
test('the library save and open, an artwork hand-over and the fit preview refuse over every kind of held preview', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'gaps.qmsproject', gaps);
    const { idle, pressAndWait, kinds } = previewControls(page);
    const held = [kinds.generation, kinds.repair, kinds.mixed, kinds.stoneEdit, kinds.colour];
    for (const { preview, member, discard } of held) {
      await preview();
      const holds = () => page.evaluate((name) => window.QMSProjectAuthorityG139[name] !== null, member);
      assert.ok(await holds(), `${member}: ${(await statusLine(page)).text}`);
      const { revision } = (await session(page)).status;
      sent.length = 0;

      await page.evaluate(() => window.status('', 'info'));
      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.openSaveDialog(false)), false, member);
      const refused = await statusLine(page);
      assert.deepEqual([refused.text, refused.tone], ['Apply or discard your current preview before saving to My Library.', 'warning'], member);
      assert.equal(await page.evaluate(() => document.getElementById('kv-lib-confirm-dialog')?.open === true), false, member);

      const opened = await page.evaluate(() => window.KVDesignLibraryNative.openProjectItem({ id: 'saved', name: 'Saved', filename: 'saved.qmsproject' }));
      assert.equal(opened, false, member);
      assert.equal(await page.$eval('#kv-lib-dialog .kv-lib-main > .kv-lib-status', (line) => line.textContent),
        'Apply or discard your current preview before opening a saved project.', member);

      assert.equal(await page.evaluate(() => window.KVSourceFrame.handOverBusy()), true, member);

      const fit = await page.evaluate(() => window.QMSCutterCT01.previewFit().then(() => 'fitted', (failure) => failure.message));
      assert.equal(fit, 'Finish or cancel the native preview first.', member);

      assert.deepEqual(sent.map((call) => call.name), [], member);
      assert.equal((await session(page)).status.revision, revision, member);
      assert.ok(await holds(), `${member}: the preview is still held`);
      await discard();
      await idle();
    }
  });
});

// The cutting machine's Check and Split plan the committed project, not the stones a held preview
// shows. Both refuse over every kind of held preview, send nothing, and the preview stays.
test('the cutter check and split refuse over a held preview', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'gaps.qmsproject', gaps);
    const { idle, kinds } = previewControls(page);
    // A machine of the project's, so that a check would plan rather than ask for one.
    await page.evaluate(() => window.QMSCutterCT01.adopt({
      version: 1,
      profile: { name: 'Bench cutter — 12 × 12 mat', manufacturer: 'Bench', model: 'Twelve', materialWidth: 304.8,
        materialHeight: 304.8, usableWidth: 292.1, usableHeight: 292.1, margin: 2, operation: 'mat' },
      units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null,
    }));
    await idle();
    for (const { preview, member, discard } of [kinds.repair, kinds.mixed, kinds.stoneEdit]) {
      await preview();
      const holds = () => page.evaluate((name) => window.QMSProjectAuthorityG139[name] !== null, member);
      assert.ok(await holds(), `${member}: ${(await statusLine(page)).text}`);
      const { revision } = (await session(page)).status;
      const shownBefore = (await dialogLog()).shown.length;
      sent.length = 0;

      for (const split of [false, true]) {
        assert.equal(await page.evaluate((flag) => window.QMSCutterCT01.check(flag)
          .then(() => 'planned', (failure) => failure.message), split),
          'Finish or cancel the native preview first.', `${member} split ${split}`);
      }
      assert.equal(await page.evaluate(() => document.getElementById('kv-confirm')?.open === true), false, `${member}: no question`);
      assert.equal((await dialogLog()).shown.length, shownBefore, `${member}: no file dialog`);
      assert.deepEqual(sent.map((call) => call.name), [], member);
      assert.equal((await session(page)).status.revision, revision, member);
      assert.ok(await holds(), `${member}: the preview is still held`);
      await discard();
      await idle();
    }
  });
});

// A repair and a stone edit each write their preview into the project, which on a large layout
// takes the host seconds: from the press until the host's answer the line
// says the apply is under way, and the answer's own line (the report, or the refusal) takes its place.
test('the repair and stone edit applies say they are under way until the host answers', async () => {
  await withProjectPage(async ({ page }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'gaps.qmsproject', gaps);
    const repair = async () => {
      await page.click('#g153Preview');
      await waitForRepair(page, TEXT.preview);
    };
    const deletion = async () => {
      await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
      if (!(await page.evaluate(() => document.getElementById('kv-stone-edit').open))) await page.click('#kv-stone-edit > summary');
      await page.selectOption('#stoneEditIntent', 'delete');
      await page.click('#stoneEditPreview');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.stoneEditPreview !== null ||
        document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    };
    const refused = 'Native document owner or revision mismatch';
    const cases = [
      { prepare: repair, apply: '#g153Apply', command: COMMAND, working: 'Applying the repair…', refusal: refused,
        answer: { text: refused, tone: 'error' } },
      { prepare: repair, apply: '#g153Apply', command: COMMAND, working: 'Applying the repair…',
        answer: { text: TEXT.applied, tone: 'success' } },
      { prepare: deletion, apply: '#stoneEditApply', command: 'native_project_stones_g154', working: 'Applying the stone edit…',
        answer: { text: 'Native stone edit applied. Undo restores the previous project.', tone: 'success' } },
    ];
    await assertApplyLines(page, cases);
  });
});

// The host counts a repair job's life from its begin and renews it for nothing: a proposal held 120 s
// is let go, with Apply off and the reason on the status line, before an apply could be refused.
test('a held repair preview that outlives its job says so and turns Apply off', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps } = await generatedProjects(page);
    const opened = await openDocument(page, 'gaps.qmsproject', gaps);
    await page.clock.install();
    sent.length = 0;
    const pressed = await page.evaluate(() => Date.now());
    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    const preview = (await session(page)).repair;
    assert.ok(preview.canApply);
    assert.equal(await page.isDisabled('#g153Apply'), false);
    await expireHeldPreview(page, pressed, 'g153Apply');
    assert.equal((await session(page)).repair, null);
    assert.deepEqual(repairRequests(sent).filter((r) => r.operation === 'cancel').map((r) => r.job), [preview.job]);
    assert.equal((await session(page)).status.revision, opened.status.revision);
  });
});

test('a mixed project keeps its lettering and numbers the stones a repair adds', async () => {
  await withProjectPage(async ({ page }) => {
    const fixture = JSON.parse(readFileSync(path.join(here, '..', '..', 'app', 'tests', 'data', 'owned', 'mixed_small.json'), 'utf8'));
    fixture.base.source.data = `data:image/png;base64,${squarePng().toString('base64')}`;
    const opened = await openDocument(page, 'mixed.qms70a', fixture);
    const lettering = (text) => JSON.parse(text).base.stones.filter((stone) => stone.text65);
    await page.click('#g153Preview');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.repairPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    const preview = (await session(page)).repair;
    // Smart Repair fills the missing place of the image rows; nothing else changes.
    assert.ok(preview !== null && preview.canApply && preview.added >= 1, JSON.stringify(preview));
    await page.click('#g153Apply');
    await waitForStatus(page, TEXT.applied);
    await waitForRevision(page, opened.status.revision + 1);
    const after = JSON.parse((await session(page)).documentText).base.stones;
    assert.deepEqual(lettering((await session(page)).documentText), lettering(opened.documentText));
    const ids = after.map((stone) => stone.id70a);
    assert.equal(new Set(ids).size, ids.length);
    const added = after.filter((stone) => stone.repairAdded);
    assert.equal(added.length, preview.added);
    assert.ok(added.every((stone) => /^s70a-\d+$/.test(stone.id70a) && stone.owner70a === 'image' && stone.color === 1));
    // The repaired project saves and opens again.
    await openDocument(page, 'mixed-repaired.qms70a', JSON.parse((await session(page)).documentText));
  });
});

// Hidden colours are kept out of a repair: with the blue half of the design hidden, only the gap of
// the red half is filled, and the analysis counts the stones of the hidden colour and those the user
// protected from repair as fixed.
test('a hidden colour gets no added stones, and its stones and the protected ones count as fixed', async () => {
  await withProjectPage(async ({ page }) => {
    const halves = png(400, 300, (x, y) => {
      if (x < 100 || x >= 300 || y < 50 || y >= 250) return [0, 0, 0, 0];
      return x < 200 ? [30, 40, 160, 255] : [200, 40, 30, 255];
    });
    const generated = await generatedFrom(page, writeImage(files, 'halves.png', halves));
    assert.equal(generated.layers.length, 2);
    const distance = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
    const centre = (color) => {
      const own = generated.stones.filter((stone) => stone.color === color);
      return { x: own.reduce((sum, s) => sum + s.x, 0) / own.length, y: own.reduce((sum, s) => sum + s.y, 0) / own.length };
    };
    const holes = [centre(0), centre(1)];
    const kept = generated.stones.filter((stone) => holes.every((hole) => distance(stone, hole) > 4.5));
    const stones = kept.map((stone) => (distance(stone, holes[1]) < 8 ? { ...stone, repairProtected: true } : stone));
    const protectedCount = stones.filter((stone) => stone.repairProtected).length;
    assert.ok(protectedCount > 0);
    const layers = generated.layers.map((layer, i) => ({ ...layer, hidden: i === 0 }));
    const opened = await openDocument(page, 'halves.qmsproject', { ...generated, layers, stones });

    await page.click('#g153Analyze');
    const analysed = await waitForRepair(page, TEXT.analysis);
    // The stones of the hidden colour stay fixed as well.
    const hiddenCount = stones.filter((stone) => stone.color === 0).length;
    assert.equal(JSON.parse(analysed.text.slice(TEXT.analysis.length)).protected, protectedCount + hiddenCount);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);

    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    const preview = (await session(page)).repair;
    assert.ok(preview.canApply && preview.added >= 1, JSON.stringify(preview));
    await page.click('#g153Apply');
    await waitForStatus(page, TEXT.applied);
    const applied = await waitForRevision(page, opened.status.revision + 1);
    assert.equal(applied.project.stones.length, stones.length + preview.added);
    assert.deepEqual(applied.project.stones.slice(stones.length).map((stone) => stone.color),
      Array(preview.added).fill(1));
    assert.deepEqual(applied.project.stones.slice(0, stones.length).map(({ x, y }) => [x, y]),
      stones.map(({ x, y }) => [x, y]));

    await page.click('#undo');
    await waitForRevision(page, opened.status.revision + 2);
    assert.equal((await session(page)).documentText, opened.documentText);
  });
});

// Opened through Open rather than the repair inspection, a mixed project whose holes overlap is
// refused by the repair; the panel then offers the clean-up the refusal names, until it has run.
test('a repair refused for overlapping holes offers Remove overlapping stones in its panel', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const fixture = JSON.parse(readFileSync(path.join(here, '..', '..', 'app', 'tests', 'data', 'owned', 'mixed_small.json'), 'utf8'));
    fixture.base.source.data = `data:image/png;base64,${squarePng().toString('base64')}`;
    const crowded = fixture.base.stones.find((stone) => stone.x === 43.6 && stone.y === 40);
    crowded.x = 41;
    const opened = await openDocument(page, 'overlapping.qms70a', fixture);
    assert.equal(await page.isHidden('#g153RemoveOverlap'), true);
    await page.click('#g153Preview');
    const refusal = 'Remove overlaps with native cleanup before mixed Smart Repair';
    await page.locator('#kv-status').filter({ hasText: refusal }).waitFor({ timeout: 120000 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal(await page.isVisible('#g153RemoveOverlap'), true);
    assert.equal(await page.isEnabled('#g153RemoveOverlap'), true);

    sent.length = 0;
    await page.click('#g153RemoveOverlap');
    await page.locator('#kv-status').filter({ hasText: /^Removed \d+ stones?\.$/ }).waitFor({ timeout: 120000 });
    await waitForRevision(page, opened.status.revision + 1);
    const edits = sent.filter((call) => call.name === 'native_project_edit_g139').map((call) => call.args.edit);
    assert.deepEqual(edits, [{ action: 'cleanup', mode: 'remove_overlap' }]);
    assert.equal(await page.isHidden('#g153RemoveOverlap'), true);
  });
});

// Answers `operation` of the repair command with `forge(request)`, records the "cancel"s, and lets
// every other operation through to the host.
async function forge(page, operation, reply) {
  const cancels = [];
  await page.route(`**/ipc/${COMMAND}`, async (route) => {
    const { request } = JSON.parse(route.request().postData());
    if (request.operation === 'cancel') cancels.push(request.job);
    if (request.operation === operation || (operation === 'run' && request.operation === 'run')) {
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply(request)) });
    }
    return route.continue();
  });
  return cancels;
}

// A preview that moves nothing, or that may not be applied, says why in the host's own words: with
// gap filling switched off the proposal gives the reason, shown under the preview's line; the reasons
// of a reply, whatever the host sent, are shown as sentences or not at all, followed by the count of
// problems the proposal leaves when its summary gives a whole number above 0.
test('a repair preview shows the host\'s reasons beside its counts', async () => {
  await withProjectPage(async ({ page }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'reasons.qmsproject', gaps);
    const reasons = () => page.evaluate(() => {
      const paragraph = document.getElementById('owned-repair-reasons');
      return paragraph.hidden ? null : paragraph.textContent;
    });
    assert.equal(await reasons(), null);
    await page.uncheck('#g153Fill');
    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    assert.match(await reasons() ?? '', /Gap filling disabled for outlines, explicit wider pitches, excluded sources or your setting\./);

    // The reply's warning, and the count of problems its summary says the proposal leaves (the
    // host's own when undefined).
    const cases = [
      [[], undefined, null],
      [null, undefined, null],
      [[3, '', ' ', { text: 'no' }], undefined, null],
      ['The retained lettering would overlap.', undefined, 'The retained lettering would overlap.'],
      [['Candidate introduced a new defect; proposal discarded.', 'Boundary bead 4 is protected.'], undefined,
        'Candidate introduced a new defect; proposal discarded. Boundary bead 4 is protected.'],
      [[], 1, '1 unresolved confirmed problem.'],
      [['Boundary bead 4 is protected.'], 6, 'Boundary bead 4 is protected. 6 unresolved confirmed problems.'],
      [[], 0, null],
      [[], 2.5, null],
      [[], -1, null],
      [[], '4', null],
    ];
    for (const [warning, unresolved, shown] of cases) {
      await page.route(`**/ipc/${COMMAND}`, async (route) => {
        if (JSON.parse(route.request().postData()).request.operation !== 'run') return route.continue();
        const response = await route.fetch();
        const reply = await response.json();
        const summary = unresolved === undefined ? reply.summary : { ...reply.summary, unresolved };
        return route.fulfill({ response, json: { ...reply, warning, summary } });
      });
      const previous = (await session(page)).repair.job;
      await page.click('#g153Preview');
      await page.waitForFunction((job) => window.QMSProjectAuthorityG139.repairPreview?.job > job ||
        document.getElementById('kv-status').dataset.tone === 'error', previous, { timeout: 120000 });
      await waitForRepair(page, TEXT.preview);
      assert.equal(await reasons(), shown, JSON.stringify([warning, unresolved]));
      await page.unroute(`**/ipc/${COMMAND}`);
    }
    // Discarding the preview takes its reasons with it.
    await page.click('#g153Cancel');
    await waitForStatus(page, 'Native repair cancelled or superseded');
    assert.equal(await reasons(), null);

    // Stones pushed closer than the spacing (their holes still clear): the proposal moves some of
    // them but leaves problems, so it may not be applied, and it says how many it leaves.
    await page.check('#g153Fill');
    await openDocument(page, 'near-misses.qmsproject', nearMisses(gaps));
    let summary = null;
    page.on('response', async (response) => {
      if (!response.url().endsWith(`/ipc/${COMMAND}`) || response.status() !== 200) return;
      const reply = await response.json().catch(() => null);
      if (reply !== null && typeof reply === 'object' && 'canApply' in reply) summary = reply.summary;
    });
    await page.click('#g153Preview');
    const blocked = await waitForRepair(page, TEXT.preview);
    assert.match(blocked.text, /^Native repair preview: [1-9]\d* moved, \d+ added\. No safe change is available to apply\.$/);
    await page.waitForFunction(() => !document.getElementById('owned-repair-reasons').hidden);
    assert.ok(summary !== null && summary.unresolved >= 1, JSON.stringify(summary));
    assert.equal(await reasons(), `${summary.unresolved} unresolved confirmed problem${summary.unresolved === 1 ? '' : 's'}.`);
  });
});

// `document` with three of its stones each pushed towards its nearest neighbour by 0.3, 0.2 and
// 0.1 mm: closer than the spacing allows, though their holes do not touch. A pushed stone's home
// moves with it, so that it does not count as placed by hand.
function nearMisses(document) {
  const stones = document.stones.map((stone) => ({ ...stone }));
  const round = (value) => Math.round(value * 10000) / 10000;
  for (const [index, push] of [[Math.floor(stones.length / 4), 0.3], [Math.floor(stones.length / 2), 0.2],
    [Math.floor((3 * stones.length) / 4), 0.1]]) {
    const stone = stones[index];
    const near = stones.filter((other) => other !== stone).reduce((best, other) =>
      (Math.hypot(other.x - stone.x, other.y - stone.y) < Math.hypot(best.x - stone.x, best.y - stone.y) ? other : best));
    const f = push / Math.hypot(near.x - stone.x, near.y - stone.y);
    stone.x = round(stone.x + (near.x - stone.x) * f);
    stone.y = round(stone.y + (near.y - stone.y) * f);
    if ('homeX' in stone) stone.homeX = stone.x;
    if ('homeY' in stone) stone.homeY = stone.y;
  }
  return { ...document, stones };
}

// The clean-ups of the Edit menu work on any project, not only in the repair inspection of a mixed
// one: overlapping holes the repair cannot settle, and a stone far from every other, are taken away
// as one undoable edit each, named after the clean-up alike in every window, and a layout with
// nothing to remove says so and stays as it was.
test('Edit menu clean-ups remove overlapping and isolated stones of a generated project', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const entry = (action) => `.kv-menu-items [data-kv-action="${action}"]`;
    assert.equal(await page.isDisabled(entry('removeOverlap')), true, 'no project yet');
    const { gaps, crowded } = await generatedProjects(page);
    const corner = { ...gaps.stones[0], x: 20, y: 20 };
    if ('homeX' in corner) Object.assign(corner, { homeX: 20, homeY: 20 });
    const lonely = { ...gaps, stones: [...gaps.stones, corner] };
    const cases = [
      ['removeOverlap', 'remove_overlap', crowded, 1, 'Removed 1 stone.', 'remove overlapping stones'],
      ['removeOverlap', 'remove_overlap', gaps, 0, 'No overlapping stones found.', null],
      ['removeIsolated', 'remove_isolated', lonely, 1, 'Removed 1 stone.', 'remove isolated stones'],
      ['removeIsolated', 'remove_isolated', gaps, 0, 'No isolated stones found.', null],
    ];
    for (const [action, mode, document, removed, said, step] of cases) {
      const label = `${action} of ${document.stones.length} stones`;
      const opened = await openDocument(page, `${action}-${document.stones.length}.qmsproject`, document);
      sent.length = 0;
      await page.click(`details.kv-menu:has(${entry(action)}) > summary`);
      await page.click(entry(action));
      await waitForStatus(page, said);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.deepEqual(sent.filter((call) => call.name === 'native_project_edit_g139').map((call) => call.args.edit),
        [{ action: 'cleanup', mode }], label);
      const after = await session(page);
      assert.equal(JSON.parse(after.documentText).stones.length, document.stones.length - removed, label);
      if (removed === 0) {
        assert.equal(after.status.revision, opened.status.revision, label);
        continue;
      }
      if (action === 'removeIsolated') {
        assert.ok(!JSON.parse(after.documentText).stones.some((stone) => stone.x === 20 && stone.y === 20), label);
      }
      const cleaned = after.documentText;
      await page.click('#undo');
      await waitForRevision(page, opened.status.revision + 2);
      assert.equal((await session(page)).documentText, opened.documentText, label);
      assert.equal((await statusLine(page)).text, `Undid: ${step}`, label);
      await page.click('#redo');
      await waitForRevision(page, opened.status.revision + 3);
      assert.equal((await session(page)).documentText, cleaned, label);
      assert.equal((await statusLine(page)).text, `Redid: ${step}`, label);
      // The host keeps the name this window gave the step: another window on the project, and this
      // one started again, name it as this one did.
      const other = await openEditor();
      try {
        const kept = await other.page.evaluate((id) => window.CorvensteadHost.invoke('native_project_read_g139',
          { session: id, expectedRevision: null }), after.status.session);
        assert.equal(kept.undoLabel, step, label);
      } finally {
        await other.context.close();
      }
      await page.reload();
      await waitForStatus(page, TEXT.recovered);
      await page.click('#undo');
      await waitForRevision(page, opened.status.revision + 4);
      assert.equal((await statusLine(page)).text, `Undid: ${step}`, label);
    }
    // A held repair preview is about these stones: the clean-ups wait until it is applied or let go.
    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    assert.equal(await page.isDisabled(entry('removeOverlap')), true);
    await page.click('#g153Cancel');
    await page.waitForFunction((selector) => !document.querySelector(selector).disabled, entry('removeOverlap'));
  });
});

test('forged replies are refused with the page\'s sentences and cancel the job once', async () => {
  await withProjectPage(async ({ page }) => {
    const { gaps } = await generatedProjects(page);
    const opened = await openDocument(page, 'forged.qmsproject', gaps);
    const { session: id, revision } = opened.status;
    const cases = [
      ['begin', () => ({ schema: 1, algorithm: 'owned-repair-g153-v1', job: 6000000000123, session: id, revision: revision + 1,
        width: 1000, height: 1000, options: gaps.options }), TEXT.identity],
      ['run', (request) => ({ schema: 1, algorithm: 'owned-repair-g153-v1', job: request.job + 1 }), TEXT.response],
      ['run', (request) => ({ schema: 1, algorithm: 'owned-repair-g153-v1', job: request.job, session: id, revision,
        stones: [{ x: 1, y: 1, color: 3 }], palette: ['#112233'], canApply: true }), TEXT.invalidPreview],
    ];
    for (const [operation, reply, refusal] of cases) {
      const cancels = await forge(page, operation, reply);
      await page.click('#g153Preview');
      assert.equal((await waitForStatus(page, refusal)).tone, 'error');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
      assert.equal(cancels.length, 1, refusal);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.repairPreview), null);
      await page.unroute(`**/ipc/${COMMAND}`);
    }
    assert.equal((await session(page)).status.revision, revision);
  });
});

test('a held repair preview is let go when the project changes under it, Discard stops a running one and a second press replaces the first', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps } = await generatedProjects(page);
    const opened = await openDocument(page, 'changed.qmsproject', gaps);
    const { revision } = opened.status;
    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    const held = (await session(page)).repair;
    assert.ok(held !== null && held.canApply, JSON.stringify(held));
    assert.equal(await page.isEnabled('#g153Apply'), true);

    // A stone deleted under the preview: the proposal was made of a layout that is gone.
    sent.length = 0;
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
    await page.click('#deleteSelected');
    await waitForRevision(page, revision + 1);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.repairPreview === null);
    assert.equal(await page.isDisabled('#g153Apply'), true);
    assert.equal(await page.textContent('#owned-repair-note'), 'The project changed since this preview. Preview it again.');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.deepEqual(repairRequests(sent).filter((r) => r.operation === 'cancel').map((r) => r.job), [held.job]);
    // The stone edits are no longer held off by the proposal.
    assert.equal(await page.isEnabled('#stoneEditPreview'), true);

    // Discard while the proposal computes: one cancel, the project as it was, no failure shown.
    sent.length = 0;
    let release;
    const paused = new Promise((resolve) => { release = resolve; });
    let running;
    const reached = new Promise((resolve) => { running = resolve; });
    await page.route(`**/ipc/${COMMAND}`, async (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.operation === 'run') {
        running();
        await paused;
      }
      return route.continue();
    });
    const before = (await session(page)).documentText;
    await page.click('#g153Preview');
    await reached;
    assert.equal(await page.textContent('#owned-repair-note'), 'Repairing…');
    await page.click('#g153Cancel');
    await waitForStatus(page, 'Native repair cancelled or superseded');
    release();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.waitForTimeout(500);
    const shown = await statusLine(page);
    assert.notEqual(shown.tone, 'error', shown.text);
    assert.equal(repairRequests(sent).filter((r) => r.operation === 'cancel').length, 1);
    assert.equal((await session(page)).documentText, before);
    assert.equal(await page.textContent('#owned-repair-note'), '');
    await page.unroute(`**/ipc/${COMMAND}`);

    // Two presses before the first has begun its job: the second replaces the first, whose job is
    // let go before the second begins, so the host never sees two jobs of one project.
    sent.length = 0;
    await page.evaluate(() => {
      const button = document.getElementById('g153Preview');
      button.click();
      button.click();
    });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.repairPreview !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const pressed = await statusLine(page);
    assert.notEqual(pressed.tone, 'error', pressed.text);
    const kept = (await session(page)).repair;
    assert.ok(kept !== null, pressed.text);
    const requests = repairRequests(sent);
    const begun = requests.filter((r) => r.operation === 'prepare').map((r) => r.job);
    assert.equal(requests.filter((r) => r.operation === 'begin').length, 2);
    assert.deepEqual(requests.filter((r) => r.operation === 'cancel').map((r) => r.job),
      begun.filter((job) => job !== kept.job));
  });
});

// Two presses in one moment while a proposal is held: letting the held job go takes a round trip to
// the host, and the press that comes second must not overtake the first while it waits. The one
// pressed last is the one whose run comes last and whose answer stays on the page.
test('Analyze and Preview pressed together over a held proposal run in the order pressed', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'pressed.qmsproject', gaps);
    await page.click('#g153Preview');
    await waitForRepair(page, TEXT.preview);
    for (const order of [['g153Analyze', 'g153Preview'], ['g153Preview', 'g153Analyze']]) {
      assert.notEqual((await session(page)).repair, null, 'a proposal is held before the presses');
      sent.length = 0;
      await page.evaluate((ids) => { for (const id of ids) document.getElementById(id).click(); }, order);
      await page.waitForFunction(() => document.getElementById('kv-status').dataset.tone === 'error' ||
        window.QMSProjectAuthorityG139.busy === false, null, { timeout: 120000 });
      const deadline = Date.now() + 120000;
      while (repairRequests(sent).filter((r) => r.operation === 'run').length < 2 && (await statusLine(page)).tone !== 'error') {
        assert.ok(Date.now() < deadline, `${order.join(' then ')}: ${repairRequests(sent).map((r) => r.operation).join(', ')}`);
        await page.waitForTimeout(50);
      }
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false, null, { timeout: 120000 });
      const shown = await statusLine(page);
      assert.notEqual(shown.tone, 'error', shown.text);
      const actions = order.map((id) => (id === 'g153Analyze' ? 'analyze' : 'propose'));
      assert.deepEqual(repairRequests(sent).filter((r) => r.operation === 'run').map((r) => r.action), actions,
        `${order.join(' then ')}`);
      const last = actions[actions.length - 1];
      assert.equal((await session(page)).repair !== null, last === 'propose', `${order.join(' then ')}: ${shown.text}`);
      assert.ok(shown.text.startsWith(last === 'propose' ? TEXT.preview : TEXT.analysis), shown.text);
    }
  });
});

// Once Apply has gone to the host, the host may commit it at any moment: nothing pressed meanwhile
// lets its job go. Discard is off until the apply has ended; a preview of another kind waits for it
// and then runs. The user is told what did happen.
test('a press while an Apply is on its way leaves the apply to end and reports it', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps } = await generatedProjects(page);
    const presses = [
      { id: 'g153Cancel', disabled: true, after: [] },
      { id: 'generationPreview', disabled: false, after: ['begin_configured', 'generate'] },
    ];
    for (const press of presses) {
      const opened = await openDocument(page, `${press.id}-during-apply.qmsproject`, gaps);
      await page.click('#g153Preview');
      await waitForRepair(page, TEXT.preview);
      assert.ok((await session(page)).repair.canApply);
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      let reached;
      const atHost = new Promise((resolve) => { reached = resolve; });
      await page.route(`**/ipc/${COMMAND}`, async (route) => {
        if (JSON.parse(route.request().postData()).request.operation === 'apply') {
          reached();
          await held;
        }
        return route.continue();
      });
      await page.evaluate(() => {
        const line = document.getElementById('kv-status');
        window.testTones = [];
        new MutationObserver(() => window.testTones.push(line.dataset.tone)).observe(line, { attributes: true, childList: true, subtree: true });
      });
      sent.length = 0;
      await page.click('#g153Apply');
      await atHost;
      let disabled;
      try {
        disabled = await page.isDisabled(`#${press.id}`);
        await page.evaluate((id) => document.getElementById(id).click(), press.id);
        await page.waitForTimeout(200);
      } finally {
        release();
      }
      assert.equal(disabled, press.disabled, press.id);
      await waitForRevision(page, opened.status.revision + 1);
      await page.waitForFunction((n) => window.QMSProjectAuthorityG139.busy === false &&
        (n === 0 || window.QMSProjectAuthorityG139.generationPreview !== null ||
          document.getElementById('kv-status').dataset.tone === 'error'), press.after.length, { timeout: 120000 });
      await page.unroute(`**/ipc/${COMMAND}`);
      assert.ok(!(await page.evaluate(() => window.testTones)).includes('error'), `${press.id}: ${(await statusLine(page)).text}`);
      if (press.after.length === 0) assert.equal((await statusLine(page)).text, TEXT.applied);
      assert.deepEqual(repairRequests(sent).map((r) => r.operation), ['apply'], press.id);
      assert.deepEqual(sent.filter((call) => call.name === GENERATION_COMMAND).map((call) => call.args.request.operation)
        .filter((operation) => operation !== 'chunk'), press.after, press.id);
    }
  });
});

// Until each of `commands` has been sent a begin (or the page shows a failure) and then nothing is
// queued. A press lets go of what it finds held, and the generation press waits for the source frame
// to be drawn, before it is queued: on a loaded machine the step queued first can end, leaving the
// queue empty and `busy` false for a while, before the other press is queued at all. Every press
// that is queued begins its job, and a step begins only once the one ahead of it has ended.
async function waitForBegins(page, sent, commands) {
  const begun = (name) => sent.some((call) => call.name === name && /^begin/.test(call.args.request?.operation ?? ''));
  const deadline = Date.now() + 120000;
  while (!commands.every(begun) && (await statusLine(page)).tone !== 'error') {
    assert.ok(Date.now() < deadline, `no begin of ${commands.filter((name) => !begun(name)).join(', ')}`);
    await page.waitForTimeout(50);
  }
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false, null, { timeout: 120000 });
}

// Presses of two kinds of preview in one moment: each step lets go whatever it finds held when it
// runs, and the project never holds two previews. In either order, with the source frame drawn at
// once and drawn late, as on a loaded machine: the generation press is then queued only after the
// repair step may have ended.
test('a repair preview and a generation preview pressed together: one replaces the other', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'both.qmsproject', gaps);
    await page.evaluate(() => { window.testFrameAtOnce = window.KVSourceFrame; });
    const orders = [['g153Preview', 'generationPreview'], ['generationPreview', 'g153Preview']];
    for (const [order, lateMs] of [0, 300].flatMap((ms) => orders.map((ids) => [ids, ms]))) {
      await page.evaluate((ms) => {
        const frame = window.testFrameAtOnce;
        window.KVSourceFrame = ms === 0 ? frame : Object.create(frame, {
          drawn: { value: () => new Promise((resolve) => setTimeout(resolve, ms)).then(() => frame.drawn()) },
        });
      }, lateMs);
      sent.length = 0;
      await page.evaluate((ids) => { for (const id of ids) document.getElementById(id).click(); }, order);
      await waitForBegins(page, sent, [COMMAND, GENERATION_COMMAND]);
      const shown = await statusLine(page);
      assert.notEqual(shown.tone, 'error', shown.text);
      const held = await page.evaluate(() => [window.QMSProjectAuthorityG139.repairPreview,
        window.QMSProjectAuthorityG139.generationPreview].filter((preview) => preview !== null).map((preview) => preview.job));
      assert.equal(held.length, 1, `${order.join(' then ')} (frame drawn after ${lateMs} ms): ${held.join(', ')}`);
      // The job let go was told to end; the kept one was not.
      const cancels = sent.filter((call) => call.args.request?.operation === 'cancel').map((call) => call.args.request.job);
      assert.ok(cancels.length > 0 && !cancels.includes(held[0]), `${order.join(' then ')} (frame drawn after ${lateMs} ms): ${cancels.join(', ')}`);
    }
  });
});
