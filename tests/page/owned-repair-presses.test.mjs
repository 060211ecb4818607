// Owned Smart Repair from the page against the browser test host while a job is on its way: applies
// say they are under way; a held preview that outlives its job or whose project changes is let go;
// and presses made together run in the order pressed, one preview replacing the other.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertApplyLines, statusLine, usePageHost, waitForStatus, waitForRevision,
  expireHeldPreview } from './page-harness.mjs';
import { COMMAND, TEXT, withProjectPage, session, openDocument, generatedProjects, waitForRepair,
  repairRequests } from './owned-repair-page.mjs';

const GENERATION_COMMAND = 'native_project_generation_g143';

usePageHost({ scratch: 'owned-repair-presses' });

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
