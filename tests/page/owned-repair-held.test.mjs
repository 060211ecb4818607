// Owned Smart Repair from the page against the browser test host while a preview is held: exports
// refuse over any preview shown, a repair proposal that may not be applied too; Save and Ctrl+S, the
// library, an artwork hand-over, the fit preview and the cutter refuse over a held generation,
// repair, mixed-stones or colour preview. Applies under way, held previews let go and presses made together are in
// owned-repair-presses.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { dialogLog, files, queueDialogs, recordCommands, statusLine, usePageHost, waitForStatus,
  waitForRevision } from './page-harness.mjs';
import { TEXT, withProjectPage, session, openDocument, generatedProjects,
  previewControls, BENCH_MACHINE } from './owned-repair-page.mjs';

usePageHost({ scratch: 'owned-repair-held' });

const savePreview = 'Apply or cancel the preview before saving your project.';

// While any preview is shown (a repair proposal, one the host may not apply too, the stones switched
// to mixed sizes, reviewed colours) the stage draws what the committed project does not hold, and a
// file would be cut from the project under it: every export refuses until the preview is applied or
// discarded, shows no save dialog and sends nothing. With no preview shown each goes ahead to its
// save dialog, and once a repair is applied the file holds the repaired layout.
test('exports refuse while any preview is shown, go ahead with none, and write the repaired layout once applied', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps, crowded } = await generatedProjects(page);
    // The projects carry a machine of their own, which the cutting package is split for.
    const withMachine = (document) => ({ ...document, exportCutterCT01: BENCH_MACHINE });
    await openDocument(page, 'gaps.qmsproject', withMachine(gaps));
    const { idle, pressAndWait, kinds } = previewControls(page, withMachine(crowded));
    const authority = (member) => page.evaluate((name) => window.QMSProjectAuthorityG139[name] !== null, member);

    // The page's line once it says one of `texts` or a failure.
    const ended = (texts) => page.waitForFunction((candidates) => {
      const line = document.getElementById('kv-status');
      const text = line.textContent;
      return candidates.some((candidate) => text.startsWith(candidate)) || line.dataset.tone === 'error' ? text : null;
    }, texts, { timeout: 120000 }).then((handle) => handle.jsonValue());
    const panel = (button) => async (texts) => {
      await page.evaluate(() => window.status('', 'info'));
      await page.click('#export');
      await page.locator('#kv-export[open]').waitFor();
      await page.click(button);
      const text = await ended(texts);
      await page.keyboard.press('Escape');
      await page.locator('#kv-export[open]').waitFor({ state: 'detached' }).catch(() => undefined);
      return text;
    };
    // The host's refusals come as the sentence itself, the page's own as an Error.
    const cuttingPackage = () => page.evaluate(() => window.QMSCutterCT01.exportPackage()
      .then(() => 'went ahead', (failure) => (typeof failure === 'string' ? failure : failure.message)));
    const previewOpen = 'Finish or cancel the current native preview before exporting.';
    const fileCancelled = 'Export cancelled — design unchanged.';
    const hostCancelled = 'Native export cancelled.';
    // Each export: how it is asked for, its refusal over a shown preview, and how it ends once its
    // save dialog is cancelled.
    const exports = [
      ['SVG', panel('#exportSVG'), previewOpen, fileCancelled],
      ['share', panel('#exportShare'), previewOpen, fileCancelled],
      ['PNG', panel('#exportPNG'), previewOpen, hostCancelled],
      ['CSV', panel('#exportCSV'), previewOpen, hostCancelled],
      ['test card', panel('#exportTestCard'), previewOpen, hostCancelled],
      ['colour groups', panel('#exportGroups'), previewOpen, hostCancelled],
      ['tiles', panel('#exportTiles'), 'Finish or cancel the native preview first.', 'Native tile export cancelled.'],
      ['cutting package', cuttingPackage, previewOpen, 'went ahead'],
    ];
    const exportsSent = () => sent.filter((call) => call.name.startsWith('native_project_export') ||
      call.name.startsWith('native_project_tiles')).map((call) => call.name);

    const none = { member: null, held: false, preview: async () => undefined, discard: async () => undefined };
    for (const kind of [none, kinds.repair, kinds.mixed, kinds.colour, kinds.blocked]) {
      const { preview, member, discard, held = true } = kind;
      const shown = member !== null;
      const row = shown ? `${member}${held ? '' : ' not applicable'}` : 'no preview';
      await preview();
      const holds = async () => !shown || (await authority(member));
      assert.ok(await holds(), `${row}: ${(await statusLine(page)).text}`);
      assert.deepEqual(await page.evaluate(() => [window.QMSProjectAuthorityG139.showsPreview,
        window.QMSProjectAuthorityG139.drawsUncommitted]), [held, shown], `${row}: held, drawn`);
      // The switch to mixed sizes the colour review is made on keeps the project's machine too.
      assert.deepEqual(await page.evaluate(() => window.QMSCutterCT01.config), BENCH_MACHINE, `${row}: its machine`);
      for (const [name, run, refusal, wentAhead] of exports) {
        const label = `${row}: ${name}`;
        if (!shown) await queueDialogs({ cancel: true });
        const dialogsBefore = (await dialogLog()).shown.length;
        sent.length = 0;
        const answer = await run([refusal, wentAhead]);
        const dialogs = (await dialogLog()).shown.length - dialogsBefore;
        if (shown) {
          assert.equal(answer, refusal, label);
          assert.equal(dialogs, 0, `${label}: no save dialog`);
          assert.deepEqual(exportsSent(), [], label);
        } else {
          assert.equal(answer, wentAhead, label);
          assert.equal(dialogs, 1, `${label}: its save dialog`);
        }
        await idle();
      }
      assert.ok(await holds(), `${row}: the preview is still shown`);
      await discard();
      await idle();
    }

    await openDocument(page, 'gaps.qmsproject', withMachine(gaps));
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

// Saving the project (Save, Ctrl+S) or into My Library saves the committed project, opening a saved
// one replaces the project shown, handing artwork over (a design of the library used) commits a
// revision of the import's, and the cutter's fit resizes and regenerates the project for a trial:
// over any held preview each would save or fit the project under it, or let the preview go
// unapplied. Each refuses over every kind of preview, a save before it shows its file dialog, a
// design's use before it asks the library for anything, and the preview stays. Once it is let go,
// Save goes ahead to its dialog.
test('the saves, the library open, an artwork hand-over and the fit preview refuse over every kind of held preview', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const libraryCalls = recordCommands(page, 'library_');
    const collectionCalls = recordCommands(page, 'collection_');
    const uses = [
      ['usePersonalArtwork', { id: 'art', name: 'Art', filename: 'art.png', mime: 'image/png' }],
      ['useCollectionDesign', { id: 'petal', title: 'Petal rosette', cachedArtwork: false,
        artwork: { bytes: 14950, sha256: 'b'.repeat(64) } }],
    ];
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

      const saves = [
        ['Save', () => page.click('#save')],
        ['Ctrl+S', async () => { await page.locator('#kv-stage-canvas').focus(); await page.keyboard.press('Control+s'); }],
      ];
      for (const [what, press] of saves) {
        await page.evaluate(() => window.status('', 'info'));
        const shownBefore = (await dialogLog()).shown.length;
        await press();
        assert.deepEqual(await waitForStatus(page, savePreview), { text: savePreview, tone: 'error', elements: 0 },
          `${member} ${what}`);
        await idle();
        assert.equal((await dialogLog()).shown.length, shownBefore, `${member} ${what}: no file dialog`);
      }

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
      for (const [use, item] of uses) {
        const [libraryBefore, collectionBefore] = [libraryCalls.length, collectionCalls.length];
        const used = await page.evaluate(([name, record]) => window.KVDesignLibraryNative[name](record), [use, item]);
        assert.equal(used, false, `${member} ${use}`);
        assert.deepEqual(await page.$eval('#kv-lib-dialog .kv-lib-main > .kv-lib-status', (line) => [line.textContent, line.dataset.tone]),
          ['Apply or discard your current preview before using a design.', 'warning'], `${member} ${use}`);
        assert.deepEqual([...libraryCalls.slice(libraryBefore), ...collectionCalls.slice(collectionBefore)], [], `${member} ${use}`);
      }

      const fit = await page.evaluate(() => window.QMSCutterCT01.previewFit().then(() => 'fitted', (failure) => failure.message));
      assert.equal(fit, 'Finish or cancel the native preview first.', member);

      assert.deepEqual(sent.map((call) => call.name), [], member);
      assert.equal((await session(page)).status.revision, revision, member);
      assert.ok(await holds(), `${member}: the preview is still held`);
      await discard();
      await idle();
    }

    await queueDialogs({ cancel: true });
    await page.click('#save');
    await waitForStatus(page, 'Save cancelled. Native project retained.');
    assert.deepEqual(sent.filter((call) => call.name === 'native_project_save_g139').length, 1);
  });
});

// The cutting machine's Check and Split plan the committed project, not the stones a held preview
// shows; an open from the File menu, Ctrl+O or the session's library road, and a new design from
// New, Ctrl+N or the library's road back to one, would put another project in the place of the one
// shown and let the preview go without a word. Each refuses over every kind of held preview, sends
// nothing, and the preview stays. A repair proposal that may not be applied holds nothing to lose:
// over it each goes ahead without a question, and a close would not ask.
test('the cutter check and split, every open and every new design refuse over a held preview', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const { gaps, crowded } = await generatedProjects(page);
    await openDocument(page, 'gaps.qmsproject', gaps);
    const { idle, kinds } = previewControls(page, crowded);
    // A machine of the project's, so that a check would plan rather than ask for one.
    await page.evaluate((machine) => window.QMSCutterCT01.adopt(machine), BENCH_MACHINE);
    await idle();
    // What the call ended with. One that goes on to its question (the machine adopted above left the
    // project unsaved) waits for an answer nobody gives: it ends as no answer.
    const outcome = (call) => page.evaluate((name) => {
      const [target, method, ...args] = name.split(' ');
      const object = target === 'cutter' ? window.QMSCutterCT01 : window.QMSProjectAuthorityG139;
      return Promise.race([
        object[method](...args.map((arg) => (arg === 'true' ? true : arg === 'false' ? false : arg)))
          .then(() => 'went ahead', (failure) => failure.message),
        new Promise((resolve) => { setTimeout(() => resolve('no answer'), 60000); }),
      ]);
    }, call);
    // A shortcut's line once the session is idle again.
    const shortcut = async (keys) => {
      await page.evaluate(() => window.status('', 'info'));
      await page.keyboard.press(keys);
      await page.waitForFunction(() => document.getElementById('kv-status').textContent !== '' &&
        window.QMSProjectAuthorityG139.busy === false, null, { timeout: 120000 });
      return (await statusLine(page)).text;
    };
    const preview = 'Finish or cancel the native preview first.';
    const open = 'Apply or discard your current preview before opening a project.';
    const fresh = 'Apply or discard your current preview before starting a new design.';
    const actions = [
      ['check', () => outcome('cutter check false'), preview],
      ['split', () => outcome('cutter check true'), preview],
      ['open', () => outcome('session openProject'), open],
      ['Ctrl+O', () => shortcut('Control+o'), open],
      ['library open', () => outcome('session openLibraryItem saved saved.qmsproject'),
        'Apply or discard your current preview before opening a saved project.'],
      ['New', () => outcome('session newProject'), fresh],
      ['Ctrl+N', () => shortcut('Control+n'), fresh],
      ['start a new design', () => outcome('session resetToNewWorkspace'), fresh],
    ];

    for (const { preview: show, member, discard, held = true } of [kinds.repair, kinds.mixed, kinds.stoneEdit, kinds.blocked]) {
      const holds = () => page.evaluate((name) => window.QMSProjectAuthorityG139[name] !== null, member);
      for (const [action, act, refusal] of actions) {
        const label = `${member} ${held ? 'held' : 'not applicable'}: ${action}`;
        if (!held || action === actions[0][0]) await show();
        assert.ok(await holds(), `${label}: ${(await statusLine(page)).text}`);
        assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.showsPreview), held, label);
        assert.equal(await page.evaluate(() => window.KVUnsavedWork.pendingWork()), held, `${label}: a close asks`);
        const { revision } = (await session(page)).status;
        await queueDialogs({ cancel: true });
        const shownBefore = (await dialogLog()).shown.length;
        sent.length = 0;

        const answer = await act();
        if (held) {
          assert.equal(answer, refusal, label);
          assert.equal((await dialogLog()).shown.length, shownBefore, `${label}: no file dialog`);
          assert.deepEqual(sent.map((call) => call.name), [], label);
          assert.equal((await session(page)).status.revision, revision, label);
          assert.ok(await holds(), `${label}: the preview is still held`);
        } else {
          assert.notEqual(answer, refusal, label);
        }
        assert.equal(await page.evaluate(() => document.getElementById('kv-confirm')?.open === true), false,
          `${label}: no question`);
        await idle();
      }
      if (held) {
        await discard();
        await idle();
      }
    }
  });
});

// A proposal the host says may not be applied holds nothing the user has: until it is discarded or
// its job's life ends, it must not keep the stone tools off ("Finish the current operation first.").
// Each tool lets it go as it runs, as it lets a proposal go that could be applied.
test('a repair preview that may not be applied leaves the stone tools on, and each lets it go', async () => {
  await withProjectPage(async ({ page }) => {
    const { gaps } = await generatedProjects(page);
    await openDocument(page, 'blocked.qmsproject', gaps);
    const { pressAndWait } = previewControls(page);
    await page.uncheck('#g153Fill');
    await pressAndWait('#g153Preview');
    const blocked = (await session(page)).repair;
    assert.ok(blocked !== null && !blocked.canApply, JSON.stringify(blocked));
    await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
    const held = () => page.evaluate(() => {
      const entries = ['duplicate', 'align-left', 'align-distributeX', 'removeOverlap', 'removeIsolated'];
      const buttons = ['kv-stage-recolor', 'kv-stage-protect', 'stoneEditPreview', 'enablePreview'];
      return [...entries.filter((action) => document.querySelector(`.kv-menu-items [data-kv-action="${action}"]`).disabled),
        ...buttons.filter((id) => document.getElementById(id).disabled)];
    });
    assert.deepEqual(await held(), []);

    // An edit that changes the project lets the proposal go; one that runs a job of its own, too.
    const cases = [
      ['a duplicate', async () => {
        await page.click('.kv-menubar summary:text-is("Edit")');
        await page.click('.kv-menu-items [data-kv-action="duplicate"]');
      }, 'Duplicated 2 stones.'],
      ['a stone edit preview', async () => {
        if (!(await page.evaluate(() => document.getElementById('kv-stone-edit').open))) await page.click('#kv-stone-edit > summary');
        await page.selectOption('#stoneEditIntent', 'delete');
        await page.click('#stoneEditPreview');
      }, 'Native stone edit preview. Apply commits one undoable change.'],
    ];
    for (const [name, press, line] of cases) {
      await page.click('#stoneEditCancel').catch(() => undefined);
      await pressAndWait('#g153Preview');
      assert.equal((await session(page)).repair.canApply, false, name);
      await page.evaluate(() => { window.QMSProjectAuthorityG139.selection = [0, 1]; });
      await page.evaluate(() => window.status('', 'info'));
      await press();
      assert.equal((await waitForStatus(page, line)).text, line, name);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.repairPreview === null);
    }
  });
});
