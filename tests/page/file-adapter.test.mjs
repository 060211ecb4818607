// The file adapter and the unsaved-work prompt on START.html, against the browser test host whose
// file dialogs answer from a queue the test fills (POST /__host/dialogs) and whose stand-in window
// counts the page's close confirmations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { createProject, dialogLog, files, holdCommand, host, libraryFolder, openEditor, queueDialogs, usePageHost } from './page-harness.mjs';

const CLOSE_COMMAND = 'confirm_main_window_close_rr15';

usePageHost({ scratch: 'file-adapter' });

async function closeConfirmations() {
  return (await (await fetch(host.base + '__host/window')).json()).closeRequests;
}

async function withPage(body) {
  const closeCalls = [];
  const recordCloses = (page) => page.on('request', (request) => {
    if (new URL(request.url()).pathname === '/ipc/' + CLOSE_COMMAND) closeCalls.push(request.postData());
  });
  const { context, page, pageErrors } = await openEditor({ viewport: { width: 1200, height: 800 }, beforeLoad: recordCloses });
  await page.waitForFunction(() => typeof window.KVUnsavedWork === 'object' && typeof window.KVEditorShell === 'object');
  // Every report the adapter makes, in order, besides what the status line shows.
  await page.evaluate(() => {
    window.__reports = [];
    const shown = window.status;
    window.status = (text, tone) => {
      window.__reports.push({ text, tone });
      return shown(text, tone);
    };
  });
  try {
    await body({ page, closeCalls, reports: () => page.evaluate(() => window.__reports) });
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
}

const lastReport = async (reports) => (await reports()).at(-1);

test('opening picks, reads and wraps the file; cancels and failures are reported', async () => {
  const png = path.join(files, 'Photo.PNG');
  writeFileSync(png, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0, 255]));
  await withPage(async ({ page, reports }) => {
    await queueDialogs({ path: png }, { cancel: true }, { path: path.join(files, 'missing.png') });
    const opened = await page.evaluate(async () => {
      const file = await KVFileAdapter.open('image');
      return { name: file.name, type: file.type, bytes: [...new Uint8Array(await file.arrayBuffer())] };
    });
    assert.deepEqual(opened, { name: 'Photo.PNG', type: 'image/png', bytes: [0x89, 0x50, 0x4e, 0x47, 0, 255] });

    assert.equal(await page.evaluate(() => KVFileAdapter.open('image')), null);
    assert.deepEqual(await lastReport(reports), { text: 'Open cancelled — working design unchanged.', tone: 'info' });

    assert.equal(await page.evaluate(() => KVFileAdapter.open('image')), null);
    assert.deepEqual(await lastReport(reports),
      { text: 'Open failed — Cannot open file: No such file or directory', tone: 'error' });
    assert.equal((await dialogLog()).shown.at(-1).title, 'Open artwork');

    // The page's import of the file failing is the open's failure too.
    await queueDialogs({ path: png });
    await page.evaluate(() => KVFileAdapter.open('image', () => { throw new Error('Unreadable artwork'); }));
    assert.deepEqual(await lastReport(reports), { text: 'Open failed — Unreadable artwork', tone: 'error' });
  });
});

test('one file operation at a time: a second open or save waits for nothing and is refused', async () => {
  await withPage(async ({ page, reports }) => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/pick_file', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    const first = page.evaluate(() => KVFileAdapter.open('project'));
    await page.waitForFunction(() => KVFileAdapter.busy());
    assert.equal(await page.evaluate(() => KVFileAdapter.open('image')), null);
    assert.deepEqual(await lastReport(reports), { text: 'Finish the current file operation first.', tone: 'error' });
    const project = await page.evaluate(() => KVFileAdapter.saveProject(() => {}));
    assert.equal(project.error, 'Finish the current file operation first.');
    const artwork = await page.evaluate(() => KVUnsavedWork.pickArtwork().then(() => 'picked', (e) => e.message));
    assert.equal(artwork, 'Finish the current operation first.');
    release();
    assert.equal(await first, null);
  });
});

test('replacement artwork accepts png, jpg, jpeg and webp only', async () => {
  await withPage(async ({ page }) => {
    await page.route('**/ipc/pick_file', (route) => route.fulfill({
      status: 200, contentType: 'application/json', body: JSON.stringify({ grant: 4, name: 'anim.GIF', path: '/x/anim.GIF' }),
    }));
    const reads = [];
    page.on('request', (request) => { if (request.url().endsWith('/ipc/read_selected')) reads.push(request); });
    const refused = await page.evaluate(() => KVUnsavedWork.pickArtwork().then(() => 'picked', (e) => e.message));
    assert.equal(refused, 'Choose PNG, JPG or WebP artwork.');
    assert.equal(reads.length, 0);
    await page.unroute('**/ipc/pick_file');
    await queueDialogs({ cancel: true });
    assert.equal(await page.evaluate(() => KVUnsavedWork.pickArtwork()), null);
  });
});

test('exports go through save_file with the encoded name and report each outcome', async () => {
  await withPage(async ({ page, reports }) => {
    const csv = path.join(files, 'stones list');  // typed without the extension: completed
    await queueDialogs({ path: csv }, { cancel: true });
    const saved = await page.evaluate(() => KVFileAdapter.exportFiles([{ name: 'Stones/5% é.csv', content: 'x,y\n1,2\n' }]));
    // "/" cannot be in an export name: the host refuses before any dialog.
    assert.equal(saved.error, 'Invalid export filename');
    assert.deepEqual(await lastReport(reports), { text: 'Export failed: Invalid export filename', tone: 'error' });

    const ok = await page.evaluate(() => KVFileAdapter.exportFiles([{ name: 'Stones 5% é.csv', content: 'x,y\n1,2\n' }]));
    assert.equal(ok.saved, true);
    assert.equal(ok.path, csv + '.csv');
    assert.equal(readFileSync(csv + '.csv', 'utf8'), 'x,y\n1,2\n');
    const shown = (await dialogLog()).shown.at(-1);
    assert.deepEqual(shown, { save: true, title: 'Save Corvenstead file', filter: 'CSV stone list', extensions: ['csv'],
      defaultName: 'Stones 5% é.csv' });
    assert.deepEqual(await lastReport(reports), { text: 'Export saved: ' + csv + '.csv', tone: 'success' });

    // A batch stops at the first item that was not saved.
    const batch = await page.evaluate(() => KVFileAdapter.exportFiles([
      { name: 'a.txt', content: 'a' }, { name: 'b.txt', content: 'b' }]));
    assert.deepEqual(batch, { saved: false, cancelled: true, path: null });
    assert.deepEqual(await lastReport(reports), { text: 'Export cancelled — design unchanged.', tone: 'info' });
    assert.equal((await dialogLog()).queued, 0);

    // Every SVG is checked before it is written; without the check nothing is written at all.
    const svg = await page.evaluate(() => KVFileAdapter.exportFiles([{ name: 'cut.SVG', content: '<svg/>' }]));
    assert.equal(svg.error, 'Native SVG validation requires explicit millimeter dimensions.');
    const unchecked = await page.evaluate(() => {
      delete window.QMSNative70X;
      return KVFileAdapter.exportFiles([{ name: 'cut.svg', content: '<svg/>' }]);
    });
    assert.equal(unchecked.error, 'Native SVG safety service is unavailable.');
    const big = await page.evaluate(() => KVFileAdapter.exportFiles([{ name: 'big.png', content: new Uint8Array(60000001) }]));
    assert.equal(big.error, 'This file exceeds the 60 MB desktop limit.');
    assert.deepEqual(readdirSync(files).filter((name) => name.startsWith('.tmp')), []);
  });
});

// Text is written as its UTF-8 bytes whatever form the body takes on the way; a lone surrogate
// becomes U+FFFD, as every encoder of the page writes it.
test('text contents are saved as their exact UTF-8 bytes', async () => {
  const cases = [
    { name: 'accents.txt', units: [0x78, 0xe9, 0x2c, 0x2713, 0xd83d, 0xde00], bytes: [0x78, 0xc3, 0xa9, 0x2c, 0xe2, 0x9c, 0x93, 0xf0, 0x9f, 0x98, 0x80] },
    { name: 'lone-high.txt', units: [0x61, 0xd800, 0x62], bytes: [0x61, 0xef, 0xbf, 0xbd, 0x62] },
    { name: 'lone-low-last.txt', units: [0x61, 0xdc00], bytes: [0x61, 0xef, 0xbf, 0xbd] },
    { name: 'empty.txt', units: [], bytes: [] },
  ];
  await withPage(async ({ page }) => {
    for (const { name, units, bytes } of cases) {
      const target = path.join(files, name);
      await queueDialogs({ path: target });
      // The text is made in the page: a lone surrogate would not survive the way there as JSON.
      const saved = await page.evaluate(({ name, units }) => KVFileAdapter.exportFiles([
        { name, content: String.fromCharCode(...units) }]), { name, units });
      assert.equal(saved.saved, true, name);
      assert.deepEqual([...readFileSync(target)], bytes, name);
    }
  });
});

test('an export aimed into the Design Library folder is refused and the library keeps its files', async () => {
  const thumbnail = path.join(libraryFolder(), 'thumbs', `${'b'.repeat(64)}.png`);
  writeFileSync(thumbnail, 'stored thumbnail');
  const link = path.join(files, 'library-link');
  symlinkSync(libraryFolder(), link);
  await withPage(async ({ page, reports }) => {
    await queueDialogs({ path: path.join(link, 'thumbs', path.basename(thumbnail)) });
    const saved = await page.evaluate(() => KVFileAdapter.exportFiles([{ name: 'Preview.png', content: 'drawn' }]));
    assert.equal(saved.error, 'Invalid file location');
    assert.deepEqual(await lastReport(reports), { text: 'Export failed: Invalid file location', tone: 'error' });
  });
  assert.equal(readFileSync(thumbnail, 'utf8'), 'stored thumbnail');
  assert.deepEqual(readdirSync(path.dirname(thumbnail)).filter((name) => name.startsWith('.tmp')), []);
});

test('a project save writes the prepared project file and clears the unsaved flag only when saved', async () => {
  const target = path.join(files, 'design.qms70');
  await withPage(async ({ page, reports }) => {
    await page.evaluate(() => { window.markDirty(); });
    const none = await page.evaluate(() => KVFileAdapter.saveProject(() => {}));
    assert.equal(none.error, 'No project file was prepared.');
    assert.deepEqual(await lastReport(reports),
      { text: 'Save failed — working design retained. No project file was prepared.', tone: 'error' });

    await queueDialogs({ cancel: true }, { path: target });
    await page.evaluate(() => { window.saveProject = () => KVFileAdapter.download('design.qms70', '{"stones":[]}'); });
    const cancelled = await page.evaluate(() => KVFileAdapter.saveProject());
    assert.equal(cancelled.saved, false);
    assert.deepEqual(await lastReport(reports), { text: 'Save cancelled — working design retained.', tone: 'info' });
    assert.equal(await page.evaluate(() => window.dirty), true);

    const saved = await page.evaluate(() => KVFileAdapter.saveProject());
    assert.equal(saved.path, target);
    assert.equal(readFileSync(target, 'utf8'), '{"stones":[]}');
    const texts = (await reports()).map((r) => r.text);
    assert.ok(texts.includes('Choose where to save your project…'));
    assert.deepEqual(await lastReport(reports), { text: 'Project saved: ' + target, tone: 'success' });
    assert.equal(await page.evaluate(() => window.dirty), false);

    // With a project machine, the written project file carries it.
    const machine = {
      version: 1, units: 'mm', format: 'svg', smart: true, seamsX: null, seamsY: null,
      profile: { name: 'Desk', manufacturer: 'Brother', model: 'M', materialWidth: 305, materialHeight: 305,
        usableWidth: 296, usableHeight: 298, margin: 2, operation: 'mat' },
    };
    await page.evaluate((config) => window.QMSCutterCT01.adopt(config), machine);
    await queueDialogs({ path: target });
    assert.equal((await page.evaluate(() => KVFileAdapter.saveProject())).path, target);
    assert.deepEqual(JSON.parse(readFileSync(target, 'utf8')), { stones: [], exportCutterCT01: machine });

    // The limit is the written file's, machine and all: a project that fills it alone is refused
    // with its machine before any dialog, and nothing is written.
    const large = path.join(files, 'large.qms70');
    const shownBefore = (await dialogLog()).shown.length;
    await page.evaluate((fill) => {
      window.markDirty();
      window.saveProject = () => KVFileAdapter.download('large.qms70', `{"stones":[],"notes":"${'n'.repeat(fill)}"}`);
    }, 60000000 - '{"stones":[],"notes":""}'.length);
    const refused = await page.evaluate(() => KVFileAdapter.saveProject());
    assert.equal(refused.error, 'This file exceeds the 60 MB desktop limit.');
    assert.equal((await dialogLog()).shown.length, shownBefore);
    assert.equal(existsSync(large), false);
    assert.equal(await page.evaluate(() => window.dirty), true);
  });
});

// The save's line tells of the work as the file holds it: once a change leaves the file behind it
// no longer stands beside the unsaved mark. A line some later step wrote in its place stays.
test('a change after a project save takes the save\'s report off the status line', async () => {
  const target = path.join(files, 'then-changed.qms70');
  await withPage(async ({ page }) => {
    await page.evaluate(() => { window.saveProject = () => KVFileAdapter.download('then-changed.qms70', '{"stones":[]}'); });
    const line = () => page.evaluate(() => document.getElementById('kv-status').textContent);
    const cases = [
      { name: 'a change marked unsaved', later: null, shown: '' },
      { name: 'a report written after the save', later: 'Another report', shown: 'Another report' },
    ];
    for (const { name, later, shown } of cases) {
      await queueDialogs({ path: target });
      assert.equal((await page.evaluate(() => KVFileAdapter.saveProject())).path, target, name);
      assert.equal(await line(), 'Project saved: ' + target, name);
      if (later !== null) await page.evaluate((text) => window.status(text, 'info'), later);
      await page.evaluate(() => window.markDirty());
      assert.equal(await page.evaluate(() => window.dirty), true, name);
      assert.equal(await line(), shown, name);
    }
  });
});

// The file holds the project as it was prepared: a change made while the file is written is not in
// it, and the project stays unsaved; the line names the file written and says so.
test('a change made while a project save writes its file keeps the unsaved flag', async () => {
  const target = path.join(files, 'changed-while-saving.qms70');
  await withPage(async ({ page, reports }) => {
    await page.evaluate(() => {
      window.markDirty();
      window.saveProject = () => KVFileAdapter.download('changed-while-saving.qms70', '{"stones":[]}');
    });
    const held = await holdCommand(page, 'save_file');
    await queueDialogs({ path: target });
    const saving = page.evaluate(() => KVFileAdapter.saveProject());
    await held.arrived;
    await page.evaluate(() => window.markDirty());
    held.release();
    assert.equal((await saving).path, target);
    await held.stop();
    assert.equal(await page.evaluate(() => window.dirty), true);
    assert.deepEqual(await lastReport(reports), { text: `Project saved: ${target}. Changes made while it was being ` +
      'saved are not in the file and are still unsaved.', tone: 'warning' });
  });
});

const promptState = (page) => page.evaluate(() => {
  const dialog = document.getElementById('kv-unsaved-work');
  if (!dialog) return null;
  const error = document.getElementById('kv-unsaved-error');
  const style = getComputedStyle(dialog);
  return {
    open: dialog.open,
    dialogs: document.querySelectorAll('#kv-unsaved-work').length,
    title: document.getElementById('kv-unsaved-title').textContent,
    note: document.getElementById('kv-unsaved-note').textContent,
    error: error.hidden ? null : error.textContent,
    buttons: [...dialog.querySelectorAll('button')].filter((b) => !b.hidden).map((b) => [b.id, b.textContent]),
    maxWidth: style.maxWidth,
    padding: style.padding,
    labelledBy: dialog.getAttribute('aria-labelledby'),
  };
});

test('closing without unsaved work confirms at once, without a prompt', async () => {
  await withPage(async ({ page, closeCalls }) => {
    const before = await closeConfirmations();
    await page.evaluate(() => KVUnsavedWork.requestClose());
    assert.equal(closeCalls.length, 1);
    assert.equal(await closeConfirmations(), before + 1);
    const prompt = await promptState(page);
    assert.ok(prompt === null || prompt.open === false);
  });
});

test('unsaved work prompts; Escape and Cancel keep the window, a repeated request adds nothing', async () => {
  await withPage(async ({ page, closeCalls }) => {
    await page.evaluate(() => { window.markDirty(); window.__closes = []; });
    const ask = () => page.evaluate(() => { window.__closes.push(KVUnsavedWork.requestClose()); });
    await ask();
    await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
    assert.deepEqual(await promptState(page), {
      open: true,
      dialogs: 1,
      title: 'Close Corvenstead?',
      note: 'You have unsaved work. Save your project before closing, or discard the changes.',
      error: null,
      buttons: [['kv-unsaved-cancel', 'Cancel'], ['kv-unsaved-discard', 'Discard changes'], ['kv-unsaved-save', 'Save project']],
      maxWidth: '460px',
      padding: '24px',
      labelledBy: 'kv-unsaved-title',
    });
    await ask();  // dropped: the first request is still being handled
    await page.keyboard.press('Escape');
    await page.locator('#kv-unsaved-work').waitFor({ state: 'hidden' });
    await page.evaluate(() => Promise.all(window.__closes));
    assert.equal(closeCalls.length, 0);

    await ask();
    await page.locator('#kv-unsaved-cancel').click();
    await page.locator('#kv-unsaved-work').waitFor({ state: 'hidden' });
    await page.evaluate(() => Promise.all(window.__closes));
    assert.equal(closeCalls.length, 0);
    assert.equal((await promptState(page)).dialogs, 1);

    // Discard closes, once, even with a second request made while the prompt was open.
    await ask();
    await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
    await ask();
    await page.locator('#kv-unsaved-discard').click();
    await page.evaluate(() => Promise.all(window.__closes));
    assert.equal(closeCalls.length, 1);
  });
});

test('saving from the prompt: a cancelled save keeps the prompt, an open preview is refused, a save closes', async () => {
  const target = path.join(files, 'before-close.qms70');
  await withPage(async ({ page, closeCalls }) => {
    await page.evaluate(() => {
      window.markDirty();
      window.saveProject = () => KVFileAdapter.download('before-close.qms70', '{}');
    });
    await queueDialogs({ cancel: true }, { path: target });
    const closing = page.evaluate(() => KVUnsavedWork.requestClose());
    await page.locator('#kv-unsaved-save').click();
    await page.locator('#kv-unsaved-error').waitFor({ state: 'visible' });
    let prompt = await promptState(page);
    assert.equal(prompt.open, true);
    assert.equal(prompt.error, 'Save was cancelled. Your project is still open.');

    await page.evaluate(() => { window.QMSProjectAuthorityG139 = { showsPreview: true }; });
    await page.locator('#kv-unsaved-save').click();
    await page.waitForFunction(() => document.getElementById('kv-unsaved-error').textContent.startsWith('Apply'));
    prompt = await promptState(page);
    assert.equal(prompt.error, 'Apply or cancel the preview before saving your project.');
    assert.equal(prompt.open, true);

    await page.evaluate(() => { delete window.QMSProjectAuthorityG139; });
    await page.locator('#kv-unsaved-save').click();
    await closing;
    assert.equal(readFileSync(target, 'utf8'), '{}');
    assert.equal(closeCalls.length, 1);
    assert.equal((await promptState(page)).open, false);
  });
});

test('saving from the prompt: a failed save, a busy file operation and a cancel each say their own sentence', async () => {
  await withPage(async ({ page, closeCalls }) => {
    await page.evaluate(() => {
      window.markDirty();
      window.saveProject = () => KVFileAdapter.download('before-close.qms70', '{}');
    });
    // The error line once the save has answered (the buttons are enabled again).
    const saveFromPrompt = async () => {
      await page.locator('#kv-unsaved-save').click();
      await page.waitForFunction(() => !document.getElementById('kv-unsaved-save').disabled &&
        !document.getElementById('kv-unsaved-error').hidden);
      const prompt = await promptState(page);
      assert.equal(prompt.open, true);
      return prompt.error;
    };
    await queueDialogs({ fail: 'The save dialog could not be shown' }, { cancel: true });
    const closing = page.evaluate(() => KVUnsavedWork.requestClose());
    await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });

    // The error line holds the failure's own message; "Unable to close: " is the status line's.
    assert.equal(await saveFromPrompt(), 'The save dialog could not be shown');

    // An open started while the prompt is up holds the file operation: the save is refused.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/pick_file', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: 'null' });
    });
    const opening = page.evaluate(() => KVFileAdapter.open('project'));
    await page.waitForFunction(() => KVFileAdapter.busy());
    assert.equal(await saveFromPrompt(), 'Finish the current file operation first.');
    release();
    assert.equal(await opening, null);

    assert.equal(await saveFromPrompt(), 'Save was cancelled. Your project is still open.');
    assert.equal((await dialogLog()).queued, 0);

    // A save that prepares no file fails before any dialog.
    const dialogsShown = (await dialogLog()).shown.length;
    await page.evaluate(() => { window.saveProject = () => {}; });
    assert.equal(await saveFromPrompt(), 'No project file was prepared.');
    assert.equal((await dialogLog()).shown.length, dialogsShown);

    // A project session's failed save reads the same way.
    await page.evaluate(() => {
      window.QMSProjectAuthorityG139 = { active: true, save: () => Promise.reject('Document session not found') };
    });
    assert.equal(await saveFromPrompt(), 'Document session not found');
    await page.evaluate(() => { delete window.QMSProjectAuthorityG139; });

    await page.locator('#kv-unsaved-cancel').click();
    await closing;
    assert.equal(closeCalls.length, 0);
    assert.equal(await page.evaluate(() => window.dirty), true);
  });
});

// The file is written, but holds the work as it was taken: a change made while it is written stays
// unsaved, the window stays open, and the prompt says so rather than calling the save cancelled.
test('saving from the prompt while the work changes keeps the window and says the work changed', async () => {
  const cases = [
    { name: 'ordinary workspace', command: 'save_file', file: 'changed-ordinary.qms70',
      setUp: (page) => page.evaluate(() => {
        window.markDirty();
        window.saveProject = () => KVFileAdapter.download('changed-ordinary.qms70', '{"stones":[]}');
      }) },
    { name: 'project session', command: 'native_project_save_g139', file: 'changed-session.qmsproject',
      setUp: (page) => createProject(page) },
  ];
  for (const { name, command, file, setUp } of cases) {
    const target = path.join(files, file);
    await withPage(async ({ page, closeCalls }) => {
      await setUp(page);
      await queueDialogs({ path: target });
      const held = await holdCommand(page, command);
      const closing = page.evaluate(() => KVUnsavedWork.requestClose());
      closing.catch(() => undefined);  // a failed check below closes the page under it
      await page.locator('#kv-unsaved-save').click();
      await held.arrived;
      await page.evaluate(() => window.markDirty());
      held.release();
      await page.waitForFunction(() => !document.getElementById('kv-unsaved-save').disabled &&
        !document.getElementById('kv-unsaved-error').hidden);
      await held.stop();
      const prompt = await promptState(page);
      assert.deepEqual({ open: prompt.open, error: prompt.error, closes: closeCalls.length, dirty: await page.evaluate(() => window.dirty) },
        { open: true, error: 'Your project changed while it was being saved, so it still has unsaved changes.', closes: 0, dirty: true }, name);
      assert.ok(readFileSync(target, 'utf8').length > 0, name);
      await page.locator('#kv-unsaved-cancel').click();
      await closing;
      assert.equal(closeCalls.length, 0, name);
      await page.evaluate(() => window.QMSProjectAuthorityG139?.close?.());
    });
  }
});

test('busy pages and failed confirmations keep the window and say why', async () => {
  await withPage(async ({ page, closeCalls, reports }) => {
    await page.evaluate(() => { window.busy70a = true; });
    await page.evaluate(() => KVUnsavedWork.requestClose());
    assert.deepEqual(await lastReport(reports),
      { text: 'Finish or cancel the current operation first. Your project is retained.', tone: 'error' });
    assert.equal(closeCalls.length, 0);
    await page.evaluate(() => { window.busy70a = false; });

    await page.route('**/ipc/' + CLOSE_COMMAND, (route) => route.fulfill({
      status: 400, contentType: 'application/json', body: JSON.stringify('Only the main Corvenstead window may close itself'),
    }));
    await page.evaluate(() => KVUnsavedWork.requestClose());
    assert.deepEqual(await lastReport(reports),
      { text: 'Unable to close: Only the main Corvenstead window may close itself', tone: 'error' });

    // Asked to leave with nothing pending but `always`: the prompt offers Continue and no save.
    const asked = page.evaluate(() => KVUnsavedWork.askToLeave('Replace artwork?', 'The current artwork goes.', { always: true }));
    await page.locator('#kv-unsaved-work').waitFor({ state: 'visible' });
    assert.deepEqual((await promptState(page)).buttons,
      [['kv-unsaved-cancel', 'Cancel'], ['kv-unsaved-discard', 'Continue']]);
    await page.locator('#kv-unsaved-discard').click();
    assert.equal(await asked, true);
    assert.equal(await page.evaluate(() => KVUnsavedWork.pendingWork()), false);
    assert.equal(await page.evaluate(() => Object.isFrozen(window.KVUnsavedWork)), true);
  });
});
