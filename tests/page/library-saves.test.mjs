// The Design Library panel's saves on START.html over the browser test host, whose library lies under
// the harness's scratch $XDG_DATA_HOME: the save dialog from a native session and from a page without
// one, its name and folder limits, and saves that meet edits, a closing window, a closed dialog or a
// generation preview. Replies are forged (page.route) only for states this host cannot produce. The
// item actions, imports, integrity check and backup are library-actions.test.mjs's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { browser, createProject, files, holdCommand, host, importImage, recordCommands, statusLine, typeInto,
  usePageHost } from './page-harness.mjs';
import { artwork, confirmSave, lastArgs, listed, openDetailOf, ordinaryProject, panelStatus,
  saveDialog, TEXT, toolbar, waitForPanelStatus, withLibrary, workState } from './library-panel.mjs';
import { png, writeImage } from './test-images.mjs';

usePageHost({ scratch: 'library-saves' });

test('saving a native session: new entry, update in place, a separate copy, a refused save, and the badge', async () => {
  await withLibrary(async ({ page, sent }) => {
    // Nothing committed yet: the menu entry only explains.
    await page.click('details.kv-menu:first-of-type summary');
    await page.click('#kv-lib-menu-save');
    assert.deepEqual(await statusLine(page), { text: TEXT.noProject, tone: 'warning', elements: 0 });
    assert.equal(await page.$eval('#kv-lib-confirm-dialog', (dialog) => dialog.open), false);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    assert.deepEqual(await toolbar(page), { badge: null, current: 'Save Current Project', disabled: [true, true] });
    await page.keyboard.press('Escape');

    await createProject(page);
    await typeInto(page, '#projectName', 'Logo');
    const { session, revision } = await page.evaluate(() => window.QMSProjectAuthorityG139.status);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    assert.deepEqual(await toolbar(page), { badge: 'Unsaved workspace project ready to save', current: 'Save Current Project', disabled: [false, false] });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
    assert.deepEqual(await saveDialog(page), {
      open: true, title: 'Save New Project to My Library',
      description: 'Saves your exact committed project (geometry, source, colors, layers & settings) into durable local storage.',
      name: 'Logo', folder: '', choices: false, mode: 'copy', error: '',
    });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'kv-lib-save-name');

    // An empty name is saved as "Untitled Project".
    await page.fill('#kv-lib-save-name', '   ');
    await page.fill('#kv-lib-save-folder', ' Shirts ');
    await page.evaluate(() => { window.dirty = true; });
    await confirmSave(page);
    assert.deepEqual(lastArgs(sent, 'library_save_session_v1'),
      { session, expectedRevision: revision, name: 'Untitled Project', folder: 'Shirts', targetItemId: null, mode: 'copy' });
    assert.deepEqual(await statusLine(page), { text: 'Saved copy to My Library.', tone: 'success', elements: 0 });
    assert.equal((await waitForPanelStatus(page, 'Saved "Untitled Project" to My Library.')).tone, 'success');
    assert.equal(await page.textContent('#projectState'), 'Saved in My Library: Untitled Project (rev 1)');
    assert.equal(await page.evaluate(() => window.dirty), false);
    const first = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
    assert.deepEqual({ ...first, id: undefined }, { id: undefined, name: 'Untitled Project', folder: 'Shirts', revision: 1 });
    await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), first.id);
    assert.equal(await page.$eval(`#kv-lib-dialog article[data-item-id="${first.id}"]`, (card) => card.dataset.linked), 'true');
    assert.deepEqual(await toolbar(page), { badge: 'Editing library project: Untitled Project (rev 1)', current: 'Save Changes to Library', disabled: [false, false] });

    // Save Name & Folder renames the linked entry, and the link follows.
    await openDetailOf(page, first.id);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('kv-lib-detail-name').value, document.getElementById('kv-lib-detail-folder').value]),
      ['Untitled Project', 'Shirts']);
    await page.fill('#kv-lib-detail-name', 'Logo');
    await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
    assert.equal((await waitForPanelStatus(page, 'Updated "Logo".')).tone, 'success');
    assert.deepEqual(lastArgs(sent, 'library_edit_meta_v1'), { itemId: first.id, name: 'Logo' });
    assert.equal(await page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open), false);
    // The badge follows once the panel has listed the library again, a moment after the status.
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-badge').textContent.includes('Logo'));
    assert.deepEqual(await toolbar(page), { badge: 'Editing library project: Logo (rev 1)', current: 'Save Changes to Library', disabled: [false, false] });

    // Linked: the dialog offers the update, selected.
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    assert.deepEqual(await saveDialog(page), {
      open: true, title: 'Save to My Library',
      description: 'Currently linked to "Logo" (rev 1). Choose whether to update it in place or save a separate copy.',
      name: 'Logo', folder: 'Shirts', choices: true, mode: 'update', error: '',
    });
    await confirmSave(page);
    assert.deepEqual(lastArgs(sent, 'library_save_session_v1'),
      { session, expectedRevision: revision, name: 'Logo', folder: 'Shirts', targetItemId: first.id, mode: 'update' });
    assert.deepEqual(await statusLine(page), { text: 'Updated project in My Library.', tone: 'success', elements: 0 });
    await waitForPanelStatus(page, 'Updated "Logo" (rev 2).');
    assert.equal(await page.textContent('#projectState'), 'Saved in My Library: Logo (rev 2)');
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), { id: first.id, name: 'Logo', folder: 'Shirts', revision: 2 });

    // Save as New Copy never offers the update.
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save as New Copy")');
    assert.deepEqual(await saveDialog(page), {
      open: true, title: 'Save Copy to My Library',
      description: 'Saves your exact committed project (geometry, source, colors, layers & settings) into durable local storage.',
      name: 'Logo', folder: 'Shirts', choices: false, mode: 'copy', error: '',
    });
    await page.click('#kv-lib-confirm-dialog button:text("Cancel")');
    assert.equal(await page.$eval('#kv-lib-confirm-dialog', (dialog) => dialog.open), false);

    // Choosing the copy on a linked workspace links the workspace to the new copy.
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    await page.check('#kv-lib-confirm-dialog input[value="copy"]');
    await page.fill('#kv-lib-save-name', 'Logo copy');
    await confirmSave(page);
    assert.deepEqual(lastArgs(sent, 'library_save_session_v1'),
      { session, expectedRevision: revision, name: 'Logo copy', folder: 'Shirts', targetItemId: null, mode: 'copy' });
    await waitForPanelStatus(page, 'Saved "Logo copy" to My Library.');
    const copy = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
    assert.notEqual(copy.id, first.id);
    assert.deepEqual({ name: copy.name, revision: copy.revision }, { name: 'Logo copy', revision: 1 });

    // A refused save keeps the dialog open with the host's sentence; the link stays.
    await page.route('**/ipc/library_save_session_v1', (route) => route.fulfill({ status: 400, contentType: 'application/json',
      body: JSON.stringify('Project changed since it was opened; save again.') }));
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    await confirmSave(page);
    const refused = await saveDialog(page);
    assert.deepEqual({ open: refused.open, error: refused.error }, { open: true, error: 'Project changed since it was opened; save again.' });
    assert.equal(await page.$eval('#kv-lib-confirm-dialog button.kv-primary', (confirm) => confirm.disabled), false);
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), copy);
    await page.click('#kv-lib-confirm-dialog button:text("Cancel")');
    await page.unroute('**/ipc/library_save_session_v1');

    // Trashing the linked entry unlinks the workspace.
    await openDetailOf(page, copy.id);
    await page.click('#kv-lib-detail-dialog button:text("Move to Trash")');
    assert.deepEqual(await waitForPanelStatus(page, TEXT.trashed), { text: TEXT.trashed, tone: 'info' });
    assert.deepEqual(lastArgs(sent, 'library_trash_v1'), { itemId: copy.id });
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null);
    assert.deepEqual(await toolbar(page), { badge: 'Unsaved workspace project ready to save', current: 'Save Current Project', disabled: [false, false] });
    assert.deepEqual((await listed(page)).trash.map((entry) => entry.item.id), [copy.id]);
  });
});

// The library keeps the revision the save named; an edit the host commits after it, whose reply
// comes before the save's, is not in the library entry, so the project stays unsaved.
test('an edit committed while a library save is on its way keeps the project unsaved', async () => {
  await withLibrary(async ({ page, sent }) => {
    await createProject(page);
    const { revision } = await page.evaluate(() => window.QMSProjectAuthorityG139.status);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
    let renamed = null;
    await page.route('**/ipc/library_save_session_v1', async (route) => {
      const response = await route.fetch();
      renamed = page.evaluate(() => window.QMSProjectAuthorityG139.rename('Renamed after the library save'));
      await renamed;
      await route.fulfill({ response });
    }, { times: 1 });
    await confirmSave(page);
    await waitForPanelStatus(page, /to My Library\.$/);
    assert.equal(lastArgs(sent, 'library_save_session_v1').expectedRevision, revision);
    assert.equal((await page.evaluate(() => window.QMSProjectAuthorityG139.status)).revision, revision + 1);
    assert.equal(await page.evaluate(() => window.dirty), true);
    assert.equal(await page.textContent('#projectState'), 'Unsaved changes');
  });
});

// A library save decides whether the work is left saved: closing the window meanwhile is refused as
// busy, as while a project save runs, instead of asking about work the save is about to keep.
test('closing the window while a library save is on its way is refused as busy', async () => {
  await withLibrary(async ({ page }) => {
    const closes = recordCommands(page, 'confirm_main_window_close');
    await createProject(page);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
    const held = await holdCommand(page, 'library_save_session_v1');
    await page.click('#kv-lib-confirm-dialog button.kv-primary');
    await held.arrived;
    const closing = page.evaluate(() => window.KVUnsavedWork.requestClose());
    closing.catch(() => undefined);
    await page.waitForFunction(() => document.getElementById('kv-unsaved-work')?.open ||
      document.getElementById('kv-status').textContent.startsWith('Finish'));
    assert.equal(await page.evaluate(() => document.getElementById('kv-unsaved-work')?.open ?? false), false);
    await closing;
    assert.deepEqual(await statusLine(page),
      { text: 'Finish or cancel the current operation first. Your project is retained.', tone: 'error', elements: 0 });

    held.release();
    await waitForPanelStatus(page, /to My Library\.$/);
    await held.stop();
    assert.equal(await page.evaluate(() => window.dirty), false);
    // Once the save is done, nothing is left unsaved and the window closes without a question.
    await page.evaluate(() => window.KVUnsavedWork.requestClose());
    assert.equal(closes.length, 1);
  });
});

test('a stored name and folder at their limits in characters beyond the basic plane come back whole', async () => {
  // The host keeps 100 and 60 characters (code points); each emoji takes two UTF-16 units. The name
  // stays within the 160 bytes a project's name may take.
  const name = 'a'.repeat(80) + '\u{1F600}'.repeat(20);
  const folder = 'b' + '\u{1F389}'.repeat(59);
  const saved = await (await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
    headers: { 'content-type': 'application/octet-stream', 'x-kv-lib-name': encodeURIComponent(name),
      'x-kv-lib-folder': encodeURIComponent(folder) },
    body: JSON.stringify(ordinaryProject(name)) })).json();
  assert.deepEqual([saved.item.name, saved.item.folder], [name, folder]);
  await withLibrary(async ({ page, sent }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click(`#kv-lib-dialog article[data-item-id="${saved.item.id}"] .kv-primary`);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    const shown = await saveDialog(page);
    assert.deepEqual({ name: shown.name, folder: shown.folder, mode: shown.mode }, { name, folder, mode: 'update' });
    await confirmSave(page);
    assert.equal((await saveDialog(page)).open, false);
    const args = lastArgs(sent, 'library_save_session_v1');
    assert.deepEqual({ name: args.name, folder: args.folder, targetItemId: args.targetItemId }, { name, folder, targetItemId: saved.item.id });
    const item = (await listed(page)).items.find((entry) => entry.id === saved.item.id);
    assert.deepEqual({ name: item.name, folder: item.folder, itemRevision: item.itemRevision }, { name, folder, itemRevision: 2 });
  });
});

test('the name and folder fields take their limits in characters, also beyond the basic plane', async () => {
  const characters = (page, selector) => page.$eval(selector, (input) => Array.from(input.value).length);
  await withLibrary(async ({ page, sent }) => {
    await createProject(page);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
    await page.fill('#kv-lib-save-name', 'x'.repeat(101));
    assert.equal(await characters(page, '#kv-lib-save-name'), 100);
    await page.fill('#kv-lib-save-name', '');
    await page.type('#kv-lib-save-name', '\u{1F600}'.repeat(101));
    assert.equal(await characters(page, '#kv-lib-save-name'), 100);
    // A name the project can take: 130 bytes.
    await page.fill('#kv-lib-save-name', '');
    await page.type('#kv-lib-save-name', '\u{1F600}'.repeat(10) + 'x'.repeat(91));
    assert.equal(await characters(page, '#kv-lib-save-name'), 100);
    await page.fill('#kv-lib-save-folder', '\u{1F389}'.repeat(61));
    assert.equal(await characters(page, '#kv-lib-save-folder'), 60);
    await confirmSave(page);
    const args = lastArgs(sent, 'library_save_session_v1');
    assert.deepEqual([args.name, args.folder], ['\u{1F600}'.repeat(10) + 'x'.repeat(90), '\u{1F389}'.repeat(60)]);
    const { id } = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
    const item = (await listed(page)).items.find((entry) => entry.id === id);
    assert.deepEqual([item.name, item.folder], [args.name, args.folder]);

    await openDetailOf(page, id);
    await page.fill('#kv-lib-detail-name', '\u{1F680}'.repeat(150));
    await page.fill('#kv-lib-detail-folder', 'y'.repeat(61));
    assert.deepEqual([await characters(page, '#kv-lib-detail-name'), await characters(page, '#kv-lib-detail-folder')], [100, 60]);
  });
});

// A full field refuses what is typed into it, as maxlength does: the text after the caret is never
// what gives way, and the caret stays where the typing was.
test('typing into a full name or folder field leaves the text after the caret as it was', async () => {
  const field = (page, selector) => page.$eval(selector, (input) => ({ value: input.value, caret: input.selectionEnd }));
  await withLibrary(async ({ page }) => {
    await createProject(page);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
    const cases = [
      ['#kv-lib-save-name', '\u{1F600}'.repeat(50) + 'a'.repeat(50), 10, 'b'],
      ['#kv-lib-save-name', 'a'.repeat(98) + 'yz', 5, '\u{1F389}\u{1F389}'],
      ['#kv-lib-save-folder', 'f'.repeat(59) + '\u{1F680}', 0, 'gh'],
    ];
    for (const [selector, full, at, typed] of cases) {
      await page.fill(selector, full);
      // The caret `at` characters in, counted as the field counts them.
      await page.$eval(selector, (input, n) => {
        const offset = Array.from(input.value).slice(0, n).join('').length;
        input.focus();
        input.setSelectionRange(offset, offset);
      }, at);
      await page.keyboard.insertText(typed);
      const caret = Array.from(full).slice(0, at).join('').length;
      assert.deepEqual(await field(page, selector), { value: full, caret }, `${selector} at ${at}`);
    }
    // Room for part of a paste: its first characters go in, the rest of the field stays.
    await page.fill('#kv-lib-save-name', 'c'.repeat(95) + 'end');
    await page.$eval('#kv-lib-save-name', (input) => { input.focus(); input.setSelectionRange(2, 2); });
    await page.keyboard.insertText('\u{1F600}\u{1F601}\u{1F602}\u{1F603}');
    assert.deepEqual(await field(page, '#kv-lib-save-name'),
      { value: 'cc\u{1F600}\u{1F601}' + 'c'.repeat(93) + 'end', caret: 6 });
  });
});

test('saving a page without a native session sends the serialised project as the raw body', async () => {
  await withLibrary(async ({ page, sent }) => {
    // The headers and the body as they leave, read while the request is held on its way to the host:
    // the request event does not carry a Blob's body.
    const requests = [];
    await page.route('**/ipc/library_save_ordinary_v1', (route) => {
      const request = route.request();
      const headers = request.headers();
      requests.push({ headers: Object.fromEntries(Object.entries(headers).filter(([key]) => key.startsWith('x-kv-lib-'))),
        type: headers['content-type'], text: request.postDataBuffer()?.toString('utf8') ?? null });
      return route.fallback();
    });
    const bodies = [];
    const collect = async () => {
      bodies.length = 0;
      requests.forEach((request) => bodies.push({ ...request, body: JSON.parse(request.text) }));
    };
    // An entry in a folder, so that the panel lists one.
    const filed = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
      headers: { 'content-type': 'application/octet-stream', 'x-kv-lib-folder': 'Signs' }, body: JSON.stringify(ordinaryProject('Filed', 8)) });
    assert.equal(filed.status, 200);
    // The ordinary workspace's globals, as an editor with its own layout model has them.
    await page.evaluate((document) => {
      window.stones = [{ x: 5, y: 5 }, { x: 10, y: 5 }];
      window.__flushed = 0;
      const flush = window.flush;
      window.flush = async () => { window.__flushed += 1; return flush(); };
      window.project70 = () => structuredClone(document);
    }, ordinaryProject('Sign'));
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    assert.deepEqual(await toolbar(page), { badge: 'Unsaved workspace project ready to save', current: 'Save Current Project', disabled: [false, false] });

    // The guided start's apply button, visible and enabled, is a pending preview.
    await page.evaluate(() => {
      document.body.classList.add('kv102-start-visible');
      document.body.append(Object.assign(document.createElement('button'), { id: 'kv-int07-apply', textContent: 'Apply' }));
      window.KVDesignLibraryNative.refreshPersonal();
    });
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-toolbar button').disabled);
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.openSaveDialog(false)), false);
    assert.deepEqual(await panelStatus(page), { text: TEXT.preview, tone: 'warning' });
    assert.equal((await statusLine(page)).text, TEXT.preview);
    await page.evaluate(() => { document.getElementById('kv-int07-apply').disabled = true; });

    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.openSaveDialog(true)), true);
    assert.equal((await saveDialog(page)).name, 'My Rorizedoro Design');
    await page.fill('#kv-lib-save-name', 'Café Sign');
    await confirmSave(page);
    await waitForPanelStatus(page, 'Saved "Café Sign" to My Library.');
    await collect();
    assert.equal(await page.evaluate(() => window.__flushed), 1);
    assert.deepEqual(bodies[0].headers, { 'x-kv-lib-name': 'Caf%C3%A9%20Sign', 'x-kv-lib-folder': '', 'x-kv-lib-target': '', 'x-kv-lib-mode': 'copy' });
    assert.equal(bodies[0].type, 'application/octet-stream');
    assert.deepEqual(bodies[0].body, ordinaryProject('Sign'));
    const saved = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
    assert.equal(saved.name, 'Café Sign');
    // The host stored exactly those bytes.
    const stored = (await listed(page)).items.find((item) => item.id === saved.id);
    assert.equal(stored.sha256, createHash('sha256').update(bodies[0].text).digest('hex'));

    // Linked: the update names its target in the header.
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    await confirmSave(page);
    await collect();
    assert.deepEqual(bodies[1].headers, { 'x-kv-lib-name': 'Caf%C3%A9%20Sign', 'x-kv-lib-folder': '',
      'x-kv-lib-target': encodeURIComponent(saved.id), 'x-kv-lib-mode': 'update' });

    // Mixed sizes: the mixed-size serialiser, with the chosen name in its base.
    await page.evaluate(() => {
      window.mixed70a = true;
      window.project70a = () => ({ format: 'CorvensteadMixed', base: { name: 'old', stones: [] }, sizes: [2.8, 3.2] });
    });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save as New Copy")');
    await page.fill('#kv-lib-save-name', 'Mixed / Sign');
    await confirmSave(page);
    await collect();
    assert.deepEqual(bodies[2].body, { format: 'CorvensteadMixed', base: { name: 'Mixed / Sign', stones: [] }, sizes: [2.8, 3.2] });
    assert.equal(bodies[2].headers['x-kv-lib-name'], 'Mixed%20%2F%20Sign');
    // The host cannot read that document: its sentence stays in the open dialog.
    const refused = await saveDialog(page);
    assert.equal(refused.open, true);
    assert.notEqual(refused.error, '');
    assert.equal(await page.$eval('#kv-lib-confirm-dialog .kv-lib-save-error', (line) => line.dataset.tone), 'error');

    // Without a serialiser: the envelope around the workspace snapshot.
    await page.evaluate(() => {
      delete window.project70;
      delete window.project70a;
      window.mixed70a = false;
      window.snapshot = () => ({ format: 'other', stones: [[1, 2]], layers: ['#000000'] });
    });
    await page.fill('#kv-lib-save-name', 'Envelope');
    await confirmSave(page);
    await collect();
    assert.deepEqual(bodies[3].body, { format: 'CorvensteadDivurarozoRurade', version: 1, appVersion: '1.0.17',
      stones: [[1, 2]], layers: ['#000000'], name: 'Envelope' });

    // A workspace linked to an entry without a folder starts the dialog on the panel's selected folder.
    await page.click('#kv-lib-confirm-dialog button:text("Cancel")');
    await page.click('#kv-lib-dialog .kv-lib-folder-list button:text("Signs")');
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save as New Copy")');
    assert.equal((await saveDialog(page)).folder, 'Signs');

    // Nothing to serialise: the page's own sentence, and nothing sent.
    await page.evaluate(() => { delete window.snapshot; });
    const before = sent.length;
    await page.fill('#kv-lib-save-name', 'Nothing');
    await confirmSave(page);
    assert.equal((await saveDialog(page)).error, 'Project serializer is unavailable.');
    assert.equal(sent.length, before);
    await page.click('#kv-lib-confirm-dialog button:text("Cancel")');
  });
});

test('without the host bridge the save explains that it needs the desktop app', async () => {
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    await page.goto(host.base + 'START.html');
    await page.waitForFunction(() => window.KVDesignLibraryNative && window.KVEditorShell);
    await page.evaluate(() => { window.stones = [{ x: 1, y: 1 }]; });
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.openSaveDialog(false)), false);
    assert.deepEqual(await statusLine(page), { text: 'Native Design Library requires the Corvenstead desktop app.', tone: 'error', elements: 0 });
    assert.equal(await page.$eval('#kv-lib-confirm-dialog', (dialog) => dialog.open), false);
  } finally {
    await context.close();
  }
});

// The save dialog closed while its save is on its way (Escape, Cancel) cannot show the save's
// failure: the page's status line says it instead, and the work stays unsaved and unlinked.
test('a save whose dialog was closed while it ran reports its failure on the page', async () => {
  const closes = [
    { name: 'Escape', close: (page) => page.keyboard.press('Escape') },
    { name: 'Cancel', close: (page) => page.click('#kv-lib-confirm-dialog button:text("Cancel")') },
  ];
  const refusal = 'Cannot write library file: No space left on device';
  await withLibrary(async ({ page }) => {
    await createProject(page);
    await typeInto(page, '#projectName', 'Held save');
    for (const { name, close } of closes) {
      const held = await holdCommand(page, 'library_save_session_v1', { refusal });
      await page.evaluate(() => window.KVDesignLibraryNative.openSaveDialog(false));
      await page.click('#kv-lib-confirm-dialog button.kv-primary');
      await held.arrived;
      await close(page);
      assert.equal(await page.$eval('#kv-lib-confirm-dialog', (dialog) => dialog.open), false, name);
      held.release();
      await page.locator('#kv-status').filter({ hasText: refusal }).waitFor();
      assert.deepEqual(await statusLine(page), { text: refusal, tone: 'error', elements: 0 }, name);
      assert.deepEqual(await workState(page), { dirty: true, state: 'Unsaved changes' }, name);
      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null, name);
      await held.stop();
    }
  });
});

// A new project whose artwork (a blue square on a clear ground, in a file named `name`) a
// generation preview can be made from.
async function projectWithSquare(page, name) {
  await createProject(page);
  await importImage(page, writeImage(files, name,
    png(400, 300, (x, y) => (x >= 100 && x < 300 && y >= 50 && y < 250 ? [30, 40, 160, 255] : [0, 0, 0, 0]))), 1);
}

// Resolves once the generation preview asked for is held; a refused one fails with its line.
async function generationPreviewHeld(page) {
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview !== null ||
    document.getElementById('kv-status').dataset.tone === 'error', null, { timeout: 120000 });
  assert.notEqual((await statusLine(page)).tone, 'error', (await statusLine(page)).text);
}

test('the save waits while a generation preview is pending', async () => {
  await withLibrary(async ({ page }) => {
    await projectWithSquare(page, 'square.png');
    await page.click('#generationPreview');
    await generationPreviewHeld(page);

    await page.click('details.kv-menu:first-of-type summary');
    await page.click('#kv-lib-menu-save-copy');
    assert.deepEqual(await statusLine(page), { text: TEXT.preview, tone: 'warning', elements: 0 });
    assert.equal(await page.$eval('#kv-lib-confirm-dialog', (dialog) => dialog.open), false);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    assert.deepEqual((await toolbar(page)).disabled, [true, true]);
  });
});

// A preview asked for before the save dialog opened may arrive while it is open: the save is then
// refused at its confirm with the sentence the dialog's opening gives, and nothing reaches the
// library. Once it is applied, the save keeps the stones it made.
test('a generation preview that arrives while the save dialog is open is refused at its confirm', async () => {
  await withLibrary(async ({ page, sent }) => {
    await projectWithSquare(page, 'late-preview.png');
    const held = await holdCommand(page, 'native_project_generation_g143', { only: ({ request }) => request.operation === 'generate' });
    try {
      await page.click('#generationPreview');
      await held.arrived;
      await page.click('details.kv-menu:first-of-type summary');
      await page.click('#kv-lib-menu-save');
      assert.equal((await saveDialog(page)).open, true);
      held.release();
      await generationPreviewHeld(page);
    } finally {
      await held.stop();
    }
    const stored = (await listed(page)).items.length;
    const before = sent.length;
    await confirmSave(page);
    const dialog = await saveDialog(page);
    assert.deepEqual({ open: dialog.open, error: dialog.error, sent: sent.slice(before).map((call) => call.name) },
      { open: true, error: 'Apply or discard your current preview before saving to My Library.', sent: [] });
    assert.equal((await listed(page)).items.length, stored);

    // Applied, the preview is the project: the save then keeps it.
    await page.click('#kv-lib-confirm-dialog button:text("Cancel")');
    await page.click('#generationApply');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.generationPreview === null && !window.QMSProjectAuthorityG139.busy);
    await page.click('details.kv-menu:first-of-type summary');
    await page.click('#kv-lib-menu-save');
    await confirmSave(page);
    assert.equal((await saveDialog(page)).open, false);
    const linked = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
    const entry = (await listed(page)).items.find((item) => item.id === linked.id);
    const stones = await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length);
    assert.deepEqual({ stones: entry.projectMeta.stones, applied: stones > 0 }, { stones, applied: true });
  });
});
