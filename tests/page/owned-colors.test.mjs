// The colour review of a retained mixed project against the browser test host: in mode "original"
// the page renders the artwork into the host's frame (1000 × 500 for a 300 × 150 mm design),
// uploads it in 65,536-byte chunks, shows the proposed colours and applies them as one revision; a
// forged preview is refused and its job cancelled exactly once; and the command answers over the
// host's channel as the page would see it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { assertApplyLines, expireHeldPreview, files, host, openEditor, queueDialogs, recordCommands, statusLine, usePageHost }
  from './page-harness.mjs';
import { png } from './test-images.mjs';

const COMMAND = 'native_project_colors_g169';
const TEXT = {
  opened: 'Native-owned project opened. Private supported actions only.',
  ready: 'Review the proposed colors. Apply changes colors and policy only; cutting geometry stays fixed.',
  applied: 'Reviewed colors applied. Undo restores the previous project.',
  preview: 'Invalid native reviewed color preview.',
};

usePageHost({ scratch: 'owned-colors' });

// 300 × 150 px artwork: red on the left half, blue on the right.
const artwork = () => 'data:image/png;base64,' +
  png(300, 150, (x) => (x < 150 ? [200, 30, 40, 255] : [20, 40, 190, 255])).toString('base64');

// A retained mixed project of three SS10 stones in a 300 × 150 mm frame, with imported artwork.
const fixture = () => ({
  version: 1,
  format: 'Corvenstead70ADevelopment',
  integration: { color: { mode: 'legacy', cap: 8 } },
  mixed70a: { version: 1, catalog70s: 'nominal70s-v1',
    objects: { image: { kind: 'image', size: 'SS10', diameter70s: 2.8, holeExtra: 0.2, holeDiameter70s: 3 } } },
  base: {
    format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Review',
    options: { width: 300, height: 150, diameter: 2.8, holeExtra: 0.2, gap: 0.5, density: 100, spaceX: 0, spaceY: 0, mode: 'fill' },
    layers: [{ color: '#112233', hidden: false }, { color: '#445566', hidden: false }],
    source: { type: 'image', data: artwork() },
    stones: [
      { x: 50, y: 75, color: 0, owner70a: 'image', id70a: 's70a-1', legacyHex70: '#445566' },
      { x: 100, y: 75, color: 1, owner70a: 'image', id70a: 's70a-2', legacyHex70: '#112233' },
      { x: 250, y: 75, color: 0, owner70a: 'image', id70a: 's70a-3', legacyHex70: '#445566' },
    ],
  },
});

function writeFixture(name) {
  const file = path.join(files, name);
  writeFileSync(file, JSON.stringify(fixture()));
  return file;
}

async function withReviewPage(body) {
  const editor = await openEditor();
  const { page } = editor;
  const sent = recordCommands(page, COMMAND);
  try {
    await queueDialogs({ path: writeFixture('review.qms70a') });
    await page.click('#open');
    await page.locator('#kv-status').filter({ hasText: TEXT.opened }).waitFor();
    await body({ page, sent, requests: () => sent.map((call) => call.args.request) });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

const mirror = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  return { status: session.status, project: session.project, document: session.document };
});

async function call(name, args) {
  const response = await fetch(host.base + 'ipc/' + name, { method: 'POST', body: JSON.stringify(args) });
  return { status: response.status, reply: await response.json() };
}

test('the command over the host channel: cap refusal, a job, a preview, one apply', async () => {
  await queueDialogs({ path: writeFixture('channel.qms70a') });
  const picked = await call('pick_file', { kind: 'project' });
  assert.equal(picked.status, 200, JSON.stringify(picked.reply));
  const opened = await call('native_project_open_g139', { grant: picked.reply.grant });
  assert.equal(opened.status, 200, JSON.stringify(opened.reply));
  const { session, revision } = opened.reply;
  const begin = (cap) => call(COMMAND, { request: { operation: 'begin', session, revision, params: { mode: 'legacy', cap } } });

  const refused = await begin(5);
  assert.deepEqual(refused, { status: 400, reply: 'Native reviewed colors need a retained mixed project and cap4,6or8' });
  const plan = await begin(8);
  assert.equal(plan.status, 200, JSON.stringify(plan.reply));
  assert.equal(plan.reply.job, 13000000000001, 'the first job of the host');
  assert.equal(plan.reply.expected, 0);
  const { job } = plan.reply;
  const preview = await call(COMMAND, { request: { operation: 'generate', job } });
  assert.equal(preview.status, 200, JSON.stringify(preview.reply));
  assert.deepEqual(preview.reply.radii, [1.5, 1.5, 1.5]);
  const applied = await call(COMMAND, { request: { operation: 'apply', job } });
  assert.equal(applied.status, 200, JSON.stringify(applied.reply));
  assert.equal(applied.reply.revision, revision + 1);
  const again = await call(COMMAND, { request: { operation: 'apply', job } });
  assert.deepEqual(again, { status: 400, reply: 'Native reviewed color owner/job mismatch' });
  await call('native_project_close_g139', { session, expectedRevision: revision + 1 });
});

test('an Original Image Colors review uploads the 1000 × 500 frame, shows the colours and applies them', async () => {
  await withReviewPage(async ({ page, sent: calls, requests }) => {
    assert.equal(await page.isVisible('#kv-color-review'), true);
    assert.equal(await page.inputValue('#colorReviewMode'), 'legacy');
    assert.equal(await page.inputValue('#colorReviewCap'), '8');
    const before = await mirror(page);
    await page.selectOption('#colorReviewMode', 'original');
    await page.click('#colorReview');
    await page.locator('#kv-status').filter({ hasText: TEXT.ready }).or(
      page.locator('#kv-status[data-tone="error"]')).waitFor({ timeout: 120000 });
    const shown = await statusLine(page);
    assert.equal(shown.text, TEXT.ready);

    const sent = requests();
    const { session, revision } = before.status;
    assert.deepEqual(sent[0], { operation: 'begin', session, revision, params: { mode: 'original', cap: 8 } });
    const chunks = sent.filter((r) => r.operation === 'chunk');
    assert.equal(chunks.length, 31);
    assert.deepEqual(chunks.map((r) => Buffer.from(r.chunk, 'base64').length),
      [...Array(30).fill(65536), 33920]);
    assert.deepEqual(chunks.map((r) => r.offset), chunks.map((_, i) => i * 65536));
    assert.equal(sent.at(-1).operation, 'generate');
    const review = await page.evaluate(() => window.QMSProjectAuthorityG139.colorReview);
    assert.equal(review.previewed, true);
    assert.equal(review.mode, 'original');

    await page.click('#colorApply');
    await page.locator('#kv-status').filter({ hasText: TEXT.applied }).waitFor();
    await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r &&
      window.QMSProjectAuthorityG139.busy === false, revision + 1);
    const after = await mirror(page);
    // Positions stay; the policy is the one reviewed.
    assert.deepEqual(after.project.stones.map((s) => [s.x, s.y]), before.project.stones.map((s) => [s.x, s.y]));
    assert.equal(after.document.integration.color.mode, 'original');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.colorReview), null);
    // The apply goes with the name of its step, which the host keeps for the other windows.
    assert.equal(calls.find((call) => call.args.request.operation === 'apply').args.stepLabel, 'apply reviewed colors');
    const read = await page.evaluate((id) => window.CorvensteadHost.invoke('native_project_read_g139',
      { session: id, expectedRevision: null }), session);
    assert.equal(read.undoLabel, 'apply reviewed colors');
  });
});

test('a preview with a hole radius above 7 mm is refused and its job cancelled once', async () => {
  await withReviewPage(async ({ page, requests }) => {
    await page.route(`**/ipc/${COMMAND}`, async (route) => {
      const { request } = JSON.parse(route.request().postData());
      if (request.operation !== 'generate') return route.continue();
      const reply = await (await route.fetch()).json();
      reply.radii[1] = 7.0001;
      return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
    });
    await page.click('#colorReview');
    await page.locator('#kv-status').filter({ hasText: TEXT.preview }).waitFor();
    assert.equal((await statusLine(page)).tone, 'error');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const sent = requests();
    assert.deepEqual(sent.map((r) => r.operation), ['begin', 'generate', 'cancel']);
    assert.equal(sent[2].job, sent[1].job);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.colorReview), null);
    assert.equal((await mirror(page)).status.revision, 0);
  });
});

test('a second press of the review replaces the first: its job is let go before the second begins', async () => {
  await withReviewPage(async ({ page, requests }) => {
    await page.selectOption('#colorReviewMode', 'original');
    // Both presses come before the first has begun its job.
    await page.evaluate(() => {
      const button = document.getElementById('colorReview');
      button.click();
      button.click();
    });
    await page.locator('#kv-status').filter({ hasText: TEXT.ready }).or(
      page.locator('#kv-status[data-tone="error"]')).waitFor({ timeout: 120000 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const shown = await statusLine(page);
    assert.equal(shown.text, TEXT.ready);
    const sent = requests();
    const previewed = [...new Set(sent.filter((r) => r.operation === 'chunk').map((r) => r.job))];
    assert.equal(previewed.length, 2);
    assert.deepEqual(sent.filter((r) => r.operation === 'cancel').map((r) => r.job), previewed.slice(0, 1));
  });
});

test('a review is let go once the project changes under it: no stale proposal and no Apply that can only be refused', async () => {
  await withReviewPage(async ({ page, requests }) => {
    await page.click('#colorReview');
    await page.locator('#kv-status').filter({ hasText: TEXT.ready }).waitFor({ timeout: 120000 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    const { job } = await page.evaluate(() => window.QMSProjectAuthorityG139.colorReview);

    // The stone tools are held off while the proposal is held, but a new name still moves the
    // project on from the revision the proposal was made of.
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0]; });
    await page.keyboard.press('Delete');
    await page.locator('#kv-status').filter({ hasText: 'Finish the current operation first.' }).waitFor();
    assert.equal((await mirror(page)).project.stones.length, 3);
    assert.notEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.colorReview), null);
    await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed under the review'));
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);

    assert.equal((await mirror(page)).project.stones.length, 3);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.colorReview), null);
    assert.equal(await page.isDisabled('#colorApply'), true);
    assert.equal(await page.textContent('#color-review-note'), 'The project changed since this preview. Preview it again.');
    assert.deepEqual(requests().filter((r) => r.operation === 'cancel'), [{ operation: 'cancel', job }]);

    // A new review starts from the project as it is now, and the note gives way to it.
    await page.click('#colorReview');
    await page.locator('#kv-status').filter({ hasText: TEXT.ready }).waitFor({ timeout: 120000 });
    assert.equal((await page.evaluate(() => window.QMSProjectAuthorityG139.colorReview)).revision, 1);
    assert.equal(await page.textContent('#color-review-note'), TEXT.ready);
  });
});

// The library panel renames the open project without a line of its own: the review's line, which
// asks for an Apply that is off once the review is let go, gives way to the reason.
test('a review let go by a rename from the library panel leaves no line asking for its Apply', async () => {
  await withReviewPage(async ({ page }) => {
    await page.click('#colorReview');
    await page.locator('#kv-status').filter({ hasText: TEXT.ready }).waitFor({ timeout: 120000 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed in the library', { line: false }));
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.colorReview === null &&
      window.QMSProjectAuthorityG139.busy === false);
    assert.deepEqual(await statusLine(page),
      { text: 'The project changed since this preview. Preview it again.', tone: 'warning', elements: 0 });
  });
});

// The host ends a colour review 120 s after its begin and then refuses its apply: a review held that
// long is let go, with Apply off and the reason on the status line.
test('a held colour review that outlives its job says so and turns Apply off', async () => {
  await withReviewPage(async ({ page, requests }) => {
    await page.clock.install();
    const pressed = await page.evaluate(() => Date.now());
    await page.click('#colorReview');
    await page.locator('#kv-status').filter({ hasText: TEXT.ready }).waitFor({ timeout: 120000 });
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    assert.equal(await page.isDisabled('#colorApply'), false);
    await expireHeldPreview(page, pressed, 'colorApply');
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.colorReview), null);
    const sent = requests();
    assert.deepEqual(sent.map((r) => r.operation), ['begin', 'generate', 'cancel']);
    assert.equal(sent[2].job, sent[1].job);
    assert.equal((await mirror(page)).status.revision, 0);
  });
});

// The reviewed colours and a selected size are written into every stone they touch, which on a large
// layout takes the host seconds: from the press of Apply until the host's answer the line says the
// apply is under way, and the answer's own line (the report, or the refusal) takes its place.
test('the colour and size applies say they are under way until the host answers', async () => {
  await withReviewPage(async ({ page }) => {
    const previewed = (getter) => page.waitForFunction((g) => window.QMSProjectAuthorityG139[g] !== null ||
      document.getElementById('kv-status').dataset.tone === 'error', getter, { timeout: 120000 });
    const select = (indices) => page.evaluate((chosen) => { window.QMSProjectAuthorityG139.selection = chosen; }, indices);
    const review = async () => {
      await page.click('#colorReview');
      await previewed('colorReview');
    };
    const size = async () => {
      await select([0, 1]);
      await page.selectOption('#sizeTarget', 'SS12');
      await page.click('#sizesPreview');
      await previewed('mixedEditPreview');
    };
    const refused = 'Native document owner or revision mismatch';
    const cases = [
      { prepare: review, apply: '#colorApply', command: COMMAND, working: 'Applying the reviewed colors…',
        answer: { text: TEXT.applied, tone: 'success' } },
      { prepare: review, apply: '#colorApply', command: COMMAND, working: 'Applying the reviewed colors…', refusal: refused,
        answer: { text: refused, tone: 'error' } },
      { prepare: size, apply: '#mixedApply', command: 'native_project_sizes_g157', working: 'Applying the stone size…',
        answer: { text: 'Native selected size applied. Undo restores the previous project.', tone: 'success' } },
      { prepare: size, apply: '#mixedApply', command: 'native_project_sizes_g157', working: 'Applying the stone size…',
        refusal: refused, answer: { text: refused, tone: 'error' } },
    ];
    await assertApplyLines(page, cases);
  });
});

// A colour or size preview asked for, or held and applied, after another window (here an edit sent
// straight to the host) stepped the session on: the host refuses the step at the revision shown, and
// the page shows the project as it is now, counts it unsaved and says nothing was previewed or
// applied, instead of the host's refusal over the old project, still counted saved to the file it was
// opened from.
test('a preview or an Apply refused because another window stepped the project on shows the project as it is now', async () => {
  await withReviewPage(async ({ page }) => {
    const reviewed = () => page.waitForFunction(() => window.QMSProjectAuthorityG139.colorReview?.previewed === true ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    const sized = () => page.waitForFunction(() => !document.getElementById('mixedApply').disabled ||
      document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
    const chooseSize = async () => {
      await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
      await page.selectOption('#sizeTarget', 'SS12');
    };
    const moved = 'The project changed outside this window; its latest state is now shown. ';
    const applied = `${moved}Nothing was applied; preview it again on the project as shown.`;
    const previewed = `${moved}Nothing was previewed; ask for it again on the project as shown.`;
    const cases = [
      { prepare: async () => { await page.click('#colorReview'); await reviewed(); }, press: '#colorApply', said: applied },
      { prepare: async () => { await chooseSize(); await page.click('#sizesPreview'); await sized(); }, press: '#mixedApply', said: applied },
      { prepare: async () => undefined, press: '#colorReview', said: previewed },
      { prepare: chooseSize, press: '#sizesPreview', said: previewed },
    ];
    for (const [k, { prepare, press, said }] of cases.entries()) {
      await prepare();
      const { status: { session, revision } } = await mirror(page);
      await page.evaluate(() => { window.dirty = false; });
      // Each case recolours the third stone anew, so that each is a step.
      const elsewhere = await page.evaluate((args) => window.CorvensteadHost.invoke('native_project_edit_g139', args),
        { session, expectedRevision: revision, jobId: 1, edit: { action: 'recolor', selected: [2], hex: `#00ff0${k}` } });
      await page.evaluate(() => window.status('', 'info'));
      await page.click(press);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false &&
        document.getElementById('kv-status').dataset.tone === 'error');
      const after = await mirror(page);
      assert.deepEqual([await statusLine(page), after.status.revision, after.project.stones, await page.evaluate(() => window.dirty)],
        [{ text: said, tone: 'error', elements: 0 }, elsewhere.revision, JSON.parse(elsewhere.documentText).base.stones, true], press);
      assert.deepEqual(await page.evaluate(() => [window.QMSProjectAuthorityG139.colorReview,
        window.QMSProjectAuthorityG139.mixedEditPreview]), [null, null], press);
    }
  });
});
