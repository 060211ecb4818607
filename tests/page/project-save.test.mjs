// Saving the project session on START.html against the browser test host: the session text written
// through the host's file dialog and opened again, the saved state through undo, redo and changes
// made while a save runs, Save pressed again, the file another window or program writes, and the
// close question's look at the saved file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { dialogLog, files, holdCommand, host, queueDialogs, statusLine,
  usePageHost } from './page-harness.mjs';
import { TEXT, authority, waitForStatus, withProjectPage, createProject } from './project-session-page.mjs';

usePageHost({ scratch: 'project-save' });

test('save writes the session text; reopening it shows the file and closes the earlier session', async () => {
  await withProjectPage(async ({ page, sent }) => {
    const first = await createProject(page);

    await queueDialogs({ cancel: true });
    await page.click('#save');
    assert.deepEqual(await waitForStatus(page, TEXT.saveCancelled), { text: TEXT.saveCancelled, tone: 'info', elements: 0 });
    assert.equal((await authority(page)).dirty, true);

    // No extension: the host adds the format's own.
    const chosen = path.join(files, 'saved-ring');
    const written = chosen + '.qmsproject';
    await queueDialogs({ path: chosen });
    await page.click('#save');
    const saved = await waitForStatus(page, TEXT.savedPrefix + written);
    assert.equal(saved.tone, 'success');
    const fileText = readFileSync(written, 'utf8');
    const afterSave = await authority(page);
    assert.equal(fileText, afterSave.documentText);
    assert.equal(afterSave.dirty, false);
    assert.deepEqual(sent.filter((call) => call.name === 'native_project_save_g139').map((call) => call.args), [
      { session: first.status.session, expectedRevision: 0 },
      { session: first.status.session, expectedRevision: 0 },
    ]);

    await queueDialogs({ path: written });
    await page.click('#open');
    assert.deepEqual(await waitForStatus(page, TEXT.opened), { text: TEXT.opened, tone: 'success', elements: 0 });
    const reopened = await authority(page);
    assert.notEqual(reopened.status.session, first.status.session);
    assert.deepEqual(reopened.document, JSON.parse(fileText));
    assert.equal(reopened.documentText, fileText);
    assert.equal(reopened.state, 'saved-ring.qmsproject');
    assert.equal(reopened.dirty, false);
    const closes = sent.filter((call) => call.name === 'native_project_close_g139').map((call) => call.args);
    assert.deepEqual(closes, [{ session: first.status.session, expectedRevision: 0 }]);
    // The host no longer knows the earlier session.
    const stale = await page.evaluate((session) => window.CorvensteadHost
      .invoke('native_project_read_g139', { session, expectedRevision: null })
      .then(() => 'read', (failure) => String(failure)), first.status.session);
    assert.equal(stale, 'Native project owner/session mismatch');
  });
});

// The line a save left tells of the project as the file holds it: once a change leaves the file
// behind, it no longer stands beside "Unsaved changes". A line some later step wrote stays.
test('a change after a save takes the save\'s report off the status line', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const file = path.join(files, 'then-changed.qmsproject');
    const cases = [
      { name: 'a rename', change: () => page.evaluate(() => window.QMSProjectAuthorityG139.rename('Changed after saving')) },
      { name: 'an undo past the saved state', change: () => page.click('#undo') },
      { name: 'a mark of a change kept outside the session', change: () => page.evaluate(() => window.markDirty()) },
    ];
    for (const { name, change } of cases) {
      await queueDialogs({ path: file });
      await page.click('#save');
      await waitForStatus(page, TEXT.savedPrefix + file);
      assert.equal((await authority(page)).dirty, false, name);
      await change();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      const after = await authority(page);
      assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes'], name);
      assert.notEqual((await statusLine(page)).text, TEXT.savedPrefix + file, name);
    }
    // A report written after the save is not the save's, and stays.
    await queueDialogs({ path: file });
    await page.click('#save');
    await waitForStatus(page, TEXT.savedPrefix + file);
    await page.evaluate(() => window.status('Another report', 'info'));
    await page.evaluate(() => window.markDirty());
    assert.equal((await statusLine(page)).text, 'Another report');
  });
});

// Two windows saving one file: the last one wins, and the first, brought to the front again, no
// longer calls its project saved in a file that now holds another, so leaving it asks first.
test('a project whose file another window saved over counts as unsaved once its window comes to the front', async () => {
  await withProjectPage(async ({ page: first, sent }) => {
    await withProjectPage(async ({ page: second }) => {
      const file = path.join(files, 'shared.qmsproject');
      const toFront = async (page) => {
        const answered = page.waitForResponse('**/ipc/native_project_saved_file_check');
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        return (await answered).json();
      };
      const checks = () => sent.filter((call) => call.name === 'native_project_saved_file_check').length;
      await createProject(first);
      // Never saved: nothing to ask about.
      await first.evaluate(() => window.dispatchEvent(new Event('focus')));
      await first.waitForTimeout(200);
      assert.equal(checks(), 0);

      await queueDialogs({ path: file });
      await first.click('#save');
      await waitForStatus(first, TEXT.savedPrefix + file);
      assert.deepEqual(await toFront(first), { path: file, changed: false });
      const saved = await authority(first);
      assert.deepEqual([saved.dirty, saved.state], [false, 'Saved · shared.qmsproject']);

      await createProject(second);
      await second.evaluate(() => window.QMSProjectAuthorityG139.rename('The other window'));
      await queueDialogs({ path: file });
      await second.click('#save');
      await waitForStatus(second, TEXT.savedPrefix + file);
      assert.equal(JSON.parse(readFileSync(file, 'utf8')).name, 'The other window');
      assert.deepEqual(await toFront(second), { path: file, changed: false });
      assert.equal((await authority(second)).dirty, false);

      assert.deepEqual(await toFront(first), { path: file, changed: true });
      const stale = 'shared.qmsproject was changed on disk after this project was saved to it, by another window or ' +
        'program: it no longer holds this project. Save the project again to keep it.';
      assert.deepEqual(await waitForStatus(first, stale), { text: stale, tone: 'warning', elements: 0 });
      const after = await authority(first);
      assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes']);
      // Unsaved already: coming to the front again asks nothing more.
      const before = checks();
      await first.evaluate(() => window.dispatchEvent(new Event('focus')));
      await first.waitForTimeout(200);
      assert.equal(checks(), before);
      // Saved again, the file holds this window's project once more.
      await queueDialogs({ path: file });
      await first.click('#save');
      await waitForStatus(first, TEXT.savedPrefix + file);
      assert.equal(JSON.parse(readFileSync(file, 'utf8')).name, 'New native project');
      assert.deepEqual(await toFront(first), { path: file, changed: false });
      assert.equal((await authority(first)).dirty, false);

      // A look answered while the window's own save is on its way (the save may have replaced the
      // file after the host read the stamp) is not taken for another window's write; it is asked
      // again once the save has ended, and finds the file as that save left it, or, when the save
      // failed, as another program wrote it meanwhile.
      const look = '**/ipc/native_project_saved_file_check';
      for (const { name, refusal, written, line, dirty } of [
        { name: 'the save answered', refusal: null, written: false, line: TEXT.savedPrefix + file, dirty: false },
        { name: 'the save refused while another program wrote the file', refusal: 'Disk unavailable', written: true,
          line: stale, dirty: true },
      ]) {
        let answerLook;
        const looked = new Promise((resolve) => { answerLook = resolve; });
        let lookArrived;
        const lookHeld = new Promise((resolve) => { lookArrived = resolve; });
        let forged = true;
        await first.route(look, async (route) => {
          if (!forged) return route.continue();
          forged = false;
          lookArrived();
          await looked;
          return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ path: file, changed: true }) });
        });
        const saving = await holdCommand(first, 'native_project_save_g139', { refusal });
        try {
          await first.evaluate(() => window.dispatchEvent(new Event('focus')));
          await lookHeld;
          // A refused save never reaches the host's file dialog.
          if (refusal === null) await queueDialogs({ path: file });
          await first.click('#save');
          await saving.arrived;
          if (written) writeFileSync(file, JSON.stringify({ name: 'Written by another program' }));
          const answered = first.waitForResponse(look);
          answerLook();
          await answered;
          await first.waitForTimeout(200);
          assert.notEqual((await statusLine(first)).text, stale, name);
          const askedAgain = first.waitForResponse(look);
          saving.release();
          assert.equal((await (await askedAgain).json()).changed, written, name);
          await waitForStatus(first, line);
          await first.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
          const own = await authority(first);
          assert.deepEqual([own.dirty, own.state], [dirty, dirty ? 'Unsaved changes' : 'Saved · shared.qmsproject'], name);
        } finally {
          answerLook();
          saving.release();
          await saving.stop();
          await first.unroute(look);
        }
      }
    });
  });
});

// The window is brought to the front: the page asks the host about the file that holds the project.
async function lookAtFile(page) {
  const answered = page.waitForResponse('**/ipc/native_project_saved_file_check');
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  return (await answered).json();
}

// An opened project is held by the file it came from until another window or program writes that
// file; a name may hold a backslash, which on this system separates no folders.
test('a project opened from a file another window or program then writes counts as unsaved at the front', async () => {
  await withProjectPage(async ({ page }) => {
    const { documentText } = await createProject(page);
    const cases = [
      { name: 'opened.qmsproject', write: (file) => writeFileSync(file, documentText + '\n', { flag: 'a' }) },
      { name: 'back\\slash.qmsproject', write: (file) => {
        const other = path.join(files, 'other-window.qmsproject');
        writeFileSync(other, documentText);
        renameSync(other, file);
      } },
    ];
    for (const { name, write } of cases) {
      const file = path.join(files, name);
      writeFileSync(file, documentText);
      await page.evaluate(() => { window.dirty = false; });  // the open asks nothing first
      await queueDialogs({ path: file });
      await page.click('#open');
      await waitForStatus(page, TEXT.opened);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      assert.deepEqual(await lookAtFile(page), { path: file, changed: false }, name);
      const opened = await authority(page);
      assert.deepEqual([opened.dirty, opened.state], [false, name], name);

      write(file);
      assert.deepEqual(await lookAtFile(page), { path: file, changed: true }, name);
      const warning = `${name} was changed on disk after this project was opened from it, by another window or ` +
        'program: it no longer holds this project. Save the project to keep it.';
      assert.deepEqual(await waitForStatus(page, warning), { text: warning, tone: 'warning', elements: 0 }, name);
      const after = await authority(page);
      assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes'], name);
    }
  });
});

// The saved file's name is its last part after "/": a backslash is part of the name.
test('a project saved to a file whose name holds a backslash is named by the whole name', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const name = 'ring\\gold.qmsproject';
    const file = path.join(files, name);
    await queueDialogs({ path: file });
    await page.click('#save');
    await waitForStatus(page, TEXT.savedPrefix + file);
    assert.equal((await authority(page)).state, 'Saved · ' + name);
    writeFileSync(file, '{}');
    assert.deepEqual(await lookAtFile(page), { path: file, changed: true });
    const warning = `${name} was changed on disk after this project was saved to it, by another window or ` +
      'program: it no longer holds this project. Save the project again to keep it.';
    await waitForStatus(page, warning);
  });
});

// A close can come before the look the window's coming to the front began has been answered (a
// click on the title bar's close just after another program wrote the file), or with no look under
// way at all: the close waits for the host's answer, and one that does not come in time counts the
// file as changed, so the window asks instead of closing over the only copy.
test('closing waits for the look at the saved file and asks when the file was written or the host is silent', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const file = path.join(files, 'closing.qmsproject');
    const closes = async () => (await (await fetch(host.base + '__host/window')).json()).closeRequests;
    const looks = () => sent.filter((call) => call.name === 'native_project_saved_file_check').length;
    const prompt = () => page.evaluate(() => {
      const dialog = document.getElementById('kv-unsaved-work');
      return dialog !== null && dialog.open ? { save: !document.getElementById('kv-unsaved-save').hidden } : null;
    });
    const cases = [
      { name: 'a look under way that finds the file written', focus: true, write: true, silent: false, asked: true },
      { name: 'no look under way, the file written', focus: false, write: true, silent: false, asked: true },
      { name: 'a host that does not answer', focus: false, write: false, silent: true, asked: true },
      { name: 'the file still holding the project', focus: false, write: false, silent: false, asked: false },
    ];
    for (const { name, focus, write, silent, asked } of cases) {
      await queueDialogs({ path: file });
      await page.click('#save');
      await waitForStatus(page, TEXT.savedPrefix + file);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && window.dirty === false);
      const look = await holdCommand(page, 'native_project_saved_file_check');
      try {
        if (write) writeFileSync(file, JSON.stringify({ name: 'Written by another program' }));
        const closedBefore = await closes();
        const looksBefore = looks();
        if (focus) {
          await page.evaluate(() => window.dispatchEvent(new Event('focus')));
          await look.arrived;
        }
        await page.evaluate(() => { window.__closing = window.KVUnsavedWork.requestClose(); });
        await look.arrived;
        if (!silent) {
          await page.waitForTimeout(300);
          assert.deepEqual([await prompt(), await closes()], [null, closedBefore], `${name}: waits for the answer`);
          look.release();
        }
        if (asked) await page.locator('#kv-unsaved-work[open]').waitFor();
        else await page.evaluate(() => window.__closing);
        assert.deepEqual([await prompt(), await closes()], [asked ? { save: true } : null, closedBefore + (asked ? 0 : 1)], name);
        assert.equal(looks(), looksBefore + 1, `${name}: one look serves the close`);
        if (asked) {
          await page.click('#kv-unsaved-cancel');
          await page.evaluate(() => window.__closing);
          assert.equal(await closes(), closedBefore, name);
        }
        if (write) assert.equal((await authority(page)).dirty, true, name);
        if (silent) {
          // Answered at last, the look finds the file as the page saved it.
          const answered = page.waitForResponse('**/ipc/native_project_saved_file_check');
          look.release();
          assert.equal((await (await answered).json()).changed, false, name);
        }
      } finally {
        look.release();
        await look.stop();
      }
    }
    // Never saved to a file: the close asks the host nothing and closes at once.
    await createProject(page);
    await page.evaluate(() => { window.dirty = false; });
    const closedBefore = await closes();
    const looksBefore = looks();
    await page.evaluate(() => window.KVUnsavedWork.requestClose());
    assert.deepEqual([await closes(), looks()], [closedBefore + 1, looksBefore]);
  });
});

// A change the page marks while a save writes its file is not in the file: the line names the file
// written and says the work is still unsaved, instead of calling it saved.
test('a change marked while a save runs leaves a line saying the project is still unsaved', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const file = path.join(files, 'changed-while-saving.qmsproject');
    const held = await holdCommand(page, 'native_project_save_g139');
    await queueDialogs({ path: file });
    const saving = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    await held.arrived;
    await page.evaluate(() => window.markDirty());
    held.release();
    assert.equal(await saving, file);
    await held.stop();
    const said = `Native project saved: ${file}. Changes made while it was being saved are not in the file and are ` +
      'still unsaved.';
    assert.deepEqual(await statusLine(page), { text: said, tone: 'warning', elements: 0 });
    const after = await authority(page);
    assert.deepEqual([after.dirty, after.state], [true, 'Unsaved changes']);
  });
});

// A second press of Save while the first save still waits for its file dialog would show the
// dialog again once the first was answered and write the project twice.
test('Save pressed again while a save runs joins it: one dialog, one file', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const written = path.join(files, 'once.qmsproject');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_save_g139', async (route) => {
      await held;
      await route.continue();
    });
    await queueDialogs({ path: written }, { path: path.join(files, 'twice.qmsproject') });
    await page.click('#save');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    await page.click('#save');
    await page.keyboard.press('Control+s');
    // The close question's save joins it too.
    const fromQuestion = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    release();
    assert.equal(await fromQuestion, written);
    await waitForStatus(page, TEXT.savedPrefix + written);
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
    await page.unroute('**/ipc/native_project_save_g139');
    assert.equal(sent.filter((call) => call.name === 'native_project_save_g139').length, 1);
    assert.equal((await dialogLog()).queued, 1);
    assert.equal((await authority(page)).dirty, false);

    // A joined press of a save that fails fails with it: nothing was written for either.
    await page.evaluate(() => window.markDirty());
    let failNow;
    const failing = new Promise((resolve) => { failNow = resolve; });
    await page.route('**/ipc/native_project_save_g139', async (route) => {
      await failing;
      await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('Disk unavailable') });
    });
    const outcome = () => page.evaluate(() => window.QMSProjectAuthorityG139.save().then(String, String));
    const firstPress = outcome();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    const secondPress = outcome();
    failNow();
    assert.deepEqual(await Promise.all([firstPress, secondPress]), ['Disk unavailable', 'Disk unavailable']);
    await page.unroute('**/ipc/native_project_save_g139');
    assert.equal((await authority(page)).dirty, true);
  });
});

// A change asked for while a save runs waits behind it, so the running save writes the project as
// it was before: a Save pressed after the change is a save of its own, never the running one's
// answer for a project it did not write.
test('Save pressed again after a change made while a save runs writes the changed project', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    const first = path.join(files, 'before-rename.qmsproject');
    const second = path.join(files, 'after-rename.qmsproject');
    const saveHeld = await holdCommand(page, 'native_project_save_g139');
    await queueDialogs({ path: first }, { path: second });
    await page.click('#save');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    const renamed = page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed while saving'));
    const again = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    saveHeld.release();
    await renamed;
    assert.equal(await again, second);
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
    await saveHeld.stop();
    assert.equal(JSON.parse(readFileSync(first, 'utf8')).name, 'New native project');
    assert.equal(JSON.parse(readFileSync(second, 'utf8')).name, 'Renamed while saving');
    assert.deepEqual(sent.filter((call) => call.name === 'native_project_save_g139').map((call) => call.args.expectedRevision),
      [0, 1]);
    const after = await authority(page);
    assert.equal(after.dirty, false);
    assert.deepEqual(await statusLine(page), { text: TEXT.savedPrefix + second, tone: 'success', elements: 0 });
  });
});

// Undo and redo walk the host's history, and the host counts a revision for every step: the
// project is saved again exactly when the steps lead back to the state the file holds, and the
// state line and the close question follow. A machine chosen for the project is one of those
// steps. What the page cannot follow step by step (a change brought in from the host by Refresh)
// leaves it unsaved.
test('undo and redo back to the saved state show the project saved; every other state is unsaved', async () => {
  await withProjectPage(async ({ page }) => {
    const { status: { session } } = await createProject(page);
    const file = path.join(files, 'saved-point.qmsproject');
    const saved = 'Saved · saved-point.qmsproject';
    const unsaved = 'Unsaved changes';
    const actions = {
      rename: (name) => page.evaluate((n) => window.QMSProjectAuthorityG139.rename(n), name),
      undo: () => page.evaluate(() => window.QMSProjectAuthorityG139.undo()),
      redo: () => page.evaluate(() => window.QMSProjectAuthorityG139.redo()),
      save: async () => {
        await queueDialogs({ path: file });
        assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.save()), file);
      },
      // A machine chosen for the project, a step of the host's history like a rename.
      machine: () => page.evaluate(() => window.QMSCutterCT01.adopt({
        version: 1,
        profile: { name: 'Cricut Maker — 12 × 12 mat', manufacturer: 'Cricut', model: 'Maker (original)',
          materialWidth: 304.8, materialHeight: 304.8, usableWidth: 292.1, usableHeight: 292.1, margin: 2,
          operation: 'mat' },
        units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null,
      })),
      // An undo made on the host behind the page's back, brought in with Refresh.
      hostUndo: async () => {
        const revision = await page.evaluate(() => window.QMSProjectAuthorityG139.status.revision);
        await page.evaluate((args) => window.CorvensteadHost.invoke('native_project_edit_g139', args),
          { session, expectedRevision: revision, jobId: 1, edit: { action: 'undo' } });
        await page.evaluate(() => window.QMSProjectAuthorityG139.refresh());
      },
    };
    const steps = [
      ['rename', 'A', 'A', unsaved],
      ['save', null, 'A', saved],
      ['undo', null, 'New native project', unsaved],
      ['redo', null, 'A', saved],
      ['rename', 'B', 'B', unsaved],
      ['undo', null, 'A', saved],
      ['redo', null, 'B', unsaved],
      ['undo', null, 'A', saved],
      // A new step made before the saved state drops it from the redo history for good.
      ['undo', null, 'New native project', unsaved],
      ['rename', 'C', 'C', unsaved],
      ['undo', null, 'New native project', unsaved],
      ['redo', null, 'C', unsaved],
      ['save', null, 'C', saved],
      ['rename', 'D', 'D', unsaved],
      ['machine', null, 'D', unsaved],
      // Undo takes the machine back first, then the name, which leads back to the saved state.
      ['undo', null, 'D', unsaved],
      ['undo', null, 'C', saved],
      ['redo', null, 'D', unsaved],
      ['redo', null, 'D', unsaved],
      ['save', null, 'D', saved],
      ['rename', 'E', 'E', unsaved],
      ['hostUndo', null, 'D', unsaved],
      ['redo', null, 'E', unsaved],
      ['undo', null, 'D', unsaved],
    ];
    for (const [action, argument, name, state] of steps) {
      await actions[action](argument);
      const now = await authority(page);
      const asks = await page.evaluate(() => window.KVUnsavedWork.pendingWork());
      const where = `${action} ${argument ?? ''}`;
      assert.deepEqual({ name: now.document.name, state: now.state, dirty: now.dirty, asks },
        { name, state, dirty: state === unsaved, asks: state === unsaved }, where);
    }
  });
});

// A save waiting for its file dialog changes nothing in the project: an export asked for meanwhile
// is told to wait for it, not to refresh the project.
test('an export asked for while a save runs is refused as busy, and writes nothing', async () => {
  await withProjectPage(async ({ page, sent }) => {
    await createProject(page);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/native_project_save_g139', async (route) => {
      await held;
      await route.continue();
    });
    await queueDialogs({ cancel: true });
    const saving = page.evaluate(() => window.QMSProjectAuthorityG139.save());
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy);
    const exported = await page.evaluate(() => window.QMSProjectAuthorityG139.exportLayout('svg').then(String, (failure) => failure.message));
    release();
    assert.equal(await saving, null);
    await page.unroute('**/ipc/native_project_save_g139');
    assert.equal(exported, 'Finish the current operation first.');
    assert.equal(sent.filter((call) => call.name === 'native_project_export_g150').length, 0);
  });
});

// The status line reports the last save: once a later one fails, from the close question too, the
// line of the earlier outcome is no longer true and the failure takes its place.
test('a failed save from the close question replaces the status line of the earlier save', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    const failed = 'Cannot save here: No such file or directory';
    const vanished = path.join(files, 'vanished-folder', 'ring.qmsproject');
    // The close question, whose answer is awaited once the test has answered it.
    const askToClose = async () => {
      const closing = page.evaluate(() => KVUnsavedWork.requestClose());
      closing.catch(() => undefined);
      await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
      return { closing };
    };
    const closeQuestionSave = async () => {
      await page.click('#kv-unsaved-save');
      await page.waitForFunction((text) => document.getElementById('kv-unsaved-error').textContent === text &&
        !document.getElementById('kv-unsaved-save').disabled, failed);
      return statusLine(page);
    };
    const cases = [
      { earlier: { cancel: true }, shown: TEXT.saveCancelled },
      { earlier: { path: path.join(files, 'kept-ring.qmsproject') }, shown: TEXT.savedPrefix + path.join(files, 'kept-ring.qmsproject') },
    ];
    for (const { earlier, shown } of cases) {
      await queueDialogs(earlier);
      await page.click('#save');
      await waitForStatus(page, shown);
      // Unsaved again, so the close question offers its save.
      await page.evaluate(() => window.markDirty());
      await queueDialogs({ path: vanished });
      const { closing } = await askToClose();
      assert.deepEqual(await closeQuestionSave(), { text: failed, tone: 'error', elements: 0 }, shown);
      await page.click('#kv-unsaved-cancel');
      await closing;
    }
    // A line of anything else stays: the failure is the question's.
    await page.evaluate(() => window.status('Something else happened.', 'info'));
    await queueDialogs({ path: vanished });
    const { closing } = await askToClose();
    assert.equal((await closeQuestionSave()).text, 'Something else happened.');
    await page.click('#kv-unsaved-cancel');
    await closing;
    assert.equal(await page.evaluate(() => window.dirty), true);
  });
});
