// The open project and the Design Library entry it is linked to, on START.html over the browser test
// host, whose library lies under the harness's scratch $XDG_DATA_HOME and whose file dialogs answer
// from a queue: the entry trashed, renamed or changed here or in another window, projects opened
// from entries, a page started again, New, and the saved points that undo, redo and project files
// meet. Replies are forged (page.route) only for states this host cannot produce.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createProject, files, host, queueDialogs, recordCommands, statusLine, typeInto, usePageHost,
  waitForStartup } from './page-harness.mjs';
import { artwork, confirmSave, ipcElsewhere, lastArgs, listed, openDetailOf, ordinaryProject, saveDialog, saveLinkedCrest,
  openStoredProject, storedProject, TEXT, toolbar, waitForPanelStatus, withLibrary, workState } from './library-panel.mjs';

usePageHost({ scratch: 'library-link' });

// Whether closing the window asks first; the question is answered "Cancel".
async function closeAsks(page) {
  const asked = await page.evaluate(() => {
    const closing = Promise.resolve(window.KVUnsavedWork.requestClose()).then(() => false, () => false);
    const shown = new Promise((resolve) => {
      const look = () => (document.getElementById('kv-unsaved-work')?.open ? resolve(true) : requestAnimationFrame(look));
      look();
    });
    return Promise.race([closing, shown]);
  });
  if (asked) {
    await page.click('#kv-unsaved-cancel');
    await page.waitForFunction(() => !document.getElementById('kv-unsaved-work').open);
  }
  return asked;
}

// The library entry the workspace was saved as goes to the trash: unless a project file still holds
// the workspace as it is, the workspace is unsaved again, and a restore of the entry does not change that.
test('trashing the library entry of the open workspace leaves it saved only in a current project file', async () => {
  const cases = [
    { name: 'only in the library', file: false, changed: false, saved: false },
    { name: 'also in a project file', file: true, changed: false, saved: true },
    { name: 'changed since its project file', file: true, changed: true, saved: false },
  ];
  for (const [index, example] of cases.entries()) {
    await withLibrary(async ({ page }) => {
      await createProject(page);
      const fileState = `Saved · trashed-link-${index}.qmsproject`;
      if (example.file) {
        await queueDialogs({ path: path.join(files, `trashed-link-${index}.qmsproject`) });
        await page.click('#save');
        await page.locator('#kv-status').filter({ hasText: 'Native project saved: ' }).waitFor();
        assert.equal(await page.textContent('#projectState'), fileState, example.name);
      }
      if (example.changed) {
        await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Changed after the file save'));
        assert.equal(await page.evaluate(() => window.dirty), true, example.name);
      }
      await page.evaluate(() => window.KVDesignLibraryNative.open());
      await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
      await page.fill('#kv-lib-save-name', `Trashed link ${index}`);
      await confirmSave(page);
      await waitForPanelStatus(page, `Saved "Trashed link ${index}" to My Library.`);
      const link = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
      assert.equal(await page.textContent('#projectState'), `Saved in My Library: Trashed link ${index} (rev 1)`, example.name);
      assert.equal(await page.evaluate(() => window.dirty), false, example.name);

      await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), link.id);
      await openDetailOf(page, link.id);
      await page.click('#kv-lib-detail-dialog button:text("Move to Trash")');
      await waitForPanelStatus(page, TEXT.trashed);
      const shown = async () => ({
        dirty: await page.evaluate(() => window.dirty),
        state: await page.textContent('#projectState'),
        badge: (await toolbar(page)).badge,
      });
      const expected = example.saved
        ? { dirty: false, state: fileState, badge: 'Unsaved workspace project ready to save' }
        : { dirty: true, state: 'Unsaved changes', badge: 'Unsaved workspace project ready to save' };
      assert.deepEqual(await shown(), expected, example.name);

      // Restored, the entry is back in the library but the workspace is not linked to it again.
      await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
      await page.click(`#kv-lib-dialog article[data-item-id="${link.id}"] button:text("Restore")`);
      await waitForPanelStatus(page, 'Restored item from Trash.');
      assert.deepEqual(await shown(), expected, example.name);
      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null, example.name);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);
      assert.equal(await closeAsks(page), !example.saved, example.name);
    });
  }
});

// An open of another project that fails at its last step (here the host refuses to close the earlier
// session) leaves the earlier project as it was: still held by its file, with its saved point and
// the names of its steps, so that neither a trash of its library entry nor an undo back to the
// saved state leaves it counted unsaved and asking about changes nobody made.
test('after an open that fails, the project shown is still the one its file holds', async () => {
  const cases = [
    { name: 'its library entry trashed', changed: false },
    { name: 'a change undone back to the file', changed: true },
  ];
  for (const [index, example] of cases.entries()) {
    await withLibrary(async ({ page }) => {
      await createProject(page);
      const file = path.join(files, `failed-open-${index}.qmsproject`);
      const fileState = `Saved · failed-open-${index}.qmsproject`;
      await queueDialogs({ path: file });
      await page.click('#save');
      await page.locator('#kv-status').filter({ hasText: 'Native project saved: ' }).waitFor();
      if (example.changed) {
        await page.evaluate(() => window.QMSProjectAuthorityG139.rename('Changed after the file save'));
      } else {
        await page.evaluate(() => window.KVDesignLibraryNative.open());
        await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
        await page.fill('#kv-lib-save-name', `Failed open ${index}`);
        await confirmSave(page);
        await waitForPanelStatus(page, `Saved "Failed open ${index}" to My Library.`);
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);
      }
      const earlier = await page.evaluate(() => window.QMSProjectAuthorityG139.status.session);
      await page.route('**/ipc/native_project_close_g139', async (route) => {
        if (JSON.parse(route.request().postData()).session !== earlier) return route.continue();
        return route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify('Disk unavailable') });
      });
      await queueDialogs({ path: file });
      await page.click('#open');
      if (example.changed) {
        await page.waitForFunction(() => document.getElementById('kv-confirm').open);
        await page.click('#kv-confirm-ok');
      }
      await page.locator('#kv-status').filter({ hasText: 'Disk unavailable' }).waitFor();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      await page.unroute('**/ipc/native_project_close_g139');
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.status.session), earlier, example.name);

      if (example.changed) {
        await page.evaluate(() => window.QMSProjectAuthorityG139.undo());
        assert.deepEqual(await statusLine(page), { text: 'Undid: rename', tone: 'info', elements: 0 }, example.name);
      } else {
        const link = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
        await page.evaluate(() => window.KVDesignLibraryNative.open());
        await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), link.id);
        await openDetailOf(page, link.id);
        await page.click('#kv-lib-detail-dialog button:text("Move to Trash")');
        await waitForPanelStatus(page, TEXT.trashed);
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);
      }
      assert.deepEqual({ dirty: await page.evaluate(() => window.dirty), state: await page.textContent('#projectState') },
        { dirty: false, state: fileState }, example.name);
      assert.equal(await closeAsks(page), false, example.name);
    });
  }
});

// The open project is the linked entry's: renaming the entry renames the project, so the next save,
// whose name field starts from the project's name, keeps the entry's new name.
test('renaming the linked entry renames the open project, and saving it again keeps the new name', async () => {
  await withLibrary(async ({ page, sent }) => {
    const linked = await saveLinkedCrest(page);

    await openDetailOf(page, linked.id);
    await page.fill('#kv-lib-detail-name', 'Crest Gold');
    await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
    await waitForPanelStatus(page, 'Updated "Crest Gold".');
    await page.waitForFunction(() => document.getElementById('projectName').value === 'Crest Gold'
      && window.QMSProjectAuthorityG139.project.name === 'Crest Gold' && !window.QMSProjectAuthorityG139.busy);
    // The new name is a change of the open project that the entry's stored copy does not hold yet.
    assert.equal(await page.$eval('#projectState', (line) => line.textContent), 'Unsaved changes');

    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    const dialog = await saveDialog(page);
    assert.deepEqual({ name: dialog.name, description: dialog.description, mode: dialog.mode },
      { name: 'Crest Gold', description: 'Currently linked to "Crest Gold" (rev 1). Choose whether to update it in place or save a separate copy.', mode: 'update' });
    await confirmSave(page);
    assert.deepEqual({ ...lastArgs(sent, 'library_save_session_v1'), session: undefined, expectedRevision: undefined },
      { session: undefined, expectedRevision: undefined, name: 'Crest Gold', folder: '', targetItemId: linked.id, mode: 'update' });
    await waitForPanelStatus(page, 'Updated "Crest Gold" (rev 2).');
    assert.equal((await listed(page)).items.find((item) => item.id === linked.id).name, 'Crest Gold');

    // Renaming an entry the workspace is not linked to leaves the project's name alone.
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save as New Copy")');
    await page.fill('#kv-lib-save-name', 'Crest spare');
    await confirmSave(page);
    await waitForPanelStatus(page, 'Saved "Crest spare" to My Library.');
    await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), linked.id);
    await openDetailOf(page, linked.id);
    await page.fill('#kv-lib-detail-name', 'Crest Silver');
    await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
    await waitForPanelStatus(page, 'Updated "Crest Silver".');
    await page.waitForTimeout(200);
    assert.equal(await page.$eval('#projectName', (field) => field.value), 'Crest Gold');
  });
});

// The panel says what became of the entry's new name in the open project; the page's line behind
// it keeps what it said, whether the project takes the name or refuses it.
test('renaming the linked entry leaves the page\'s line as it stood, taken or refused', async () => {
  const cases = [
    ['taken', null, 'Updated "Crest Gold".'],
    ['refused', 'Refused for the test.', 'Updated "Crest Gold". The open project keeps its name: Refused for the test.'],
  ];
  for (const [name, refusal, panel] of cases) {
    await withLibrary(async ({ page }) => {
      const linked = await saveLinkedCrest(page);
      if (refusal !== null) {
        await page.route('**/ipc/native_project_edit_g139', (route) =>
          route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify(refusal) }));
      }
      await page.evaluate(() => {
        window.status('Earlier words.', 'info');
        const line = document.getElementById('kv-status');
        window.pageLines = [];
        new MutationObserver(() => window.pageLines.push(line.textContent)).observe(line, { childList: true, characterData: true, subtree: true });
      });
      await openDetailOf(page, linked.id);
      await page.fill('#kv-lib-detail-name', 'Crest Gold');
      await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
      await waitForPanelStatus(page, panel);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      if (refusal !== null) await page.unroute('**/ipc/native_project_edit_g139');
      const seen = await page.evaluate(() => ({ lines: window.pageLines.filter((text) => text !== 'Earlier words.'),
        now: document.getElementById('kv-status').textContent }));
      assert.deepEqual(seen, { lines: [], now: 'Earlier words.' }, name);
    });
  }
});

// The project refuses the new name (here: the host refuses the edit): the work is still the saved
// copy, and the state line names that copy by the entry's new name.
test('renaming the linked entry while the project cannot take the name: the state line names the entry anew', async () => {
  await withLibrary(async ({ page }) => {
    const linked = await saveLinkedCrest(page);
    assert.equal(await page.$eval('#projectState', (line) => line.textContent), 'Saved in My Library: Crest (rev 1)');

    await page.route('**/ipc/native_project_edit_g139', (route) =>
      route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify('Refused for the test.') }));
    await openDetailOf(page, linked.id);
    await page.fill('#kv-lib-detail-name', 'Crest Gold');
    await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
    await waitForPanelStatus(page, 'Updated "Crest Gold". The open project keeps its name: Refused for the test.');
    await page.unroute('**/ipc/native_project_edit_g139');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('projectState').textContent, window.dirty]),
      ['Saved in My Library: Crest Gold (rev 1)', false]);
  });
});

// The session layer takes its project back when the page starts again; the entry the project
// is saved to must come with it, or the next save files a second copy beside the first.
test('a page started again keeps the link to the library entry of the project it takes back', async () => {
  await withLibrary(async ({ page, sent }) => {
    await createProject(page);
    await typeInto(page, '#projectName', 'Kept link');
    await page.evaluate(() => window.KVDesignLibraryNative.openSaveDialog(false));
    await confirmSave(page);
    const linked = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
    assert.deepEqual({ ...linked, id: undefined }, { id: undefined, name: 'Kept link', folder: '', revision: 1 });
    await typeInto(page, '#projectName', 'Kept link, edited');

    const recovered = 'The open project was recovered after the page restarted. Save it to keep your changes.';
    await page.reload();
    await page.locator('#kv-status').filter({ hasText: recovered }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), linked);
    // The library opens only once the start-up update check has closed its dialog.
    await waitForStartup(page);
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open()), true);
    assert.deepEqual(await toolbar(page), { badge: 'Editing library project: Kept link (rev 1)', current: 'Save Changes to Library', disabled: [false, false] });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    assert.deepEqual({ ...(await saveDialog(page)), description: undefined }, {
      open: true, title: 'Save to My Library', description: undefined, name: 'Kept link, edited', folder: '',
      choices: true, mode: 'update', error: '',
    });
    await confirmSave(page);
    const { session, revision } = await page.evaluate(() => window.QMSProjectAuthorityG139.status);
    assert.deepEqual(lastArgs(sent, 'library_save_session_v1'),
      { session, expectedRevision: revision, name: 'Kept link, edited', folder: '', targetItemId: linked.id, mode: 'update' });
    const filed = (await listed(page)).items.filter((item) => item.name.startsWith('Kept link'));
    assert.deepEqual(filed.map((item) => [item.id, item.name, item.itemRevision]), [[linked.id, 'Kept link, edited', 2]]);

    // Another project ends the link, and a later start takes none back.
    await page.keyboard.press('Escape');
    await page.click('#new');
    // The project was just saved into its entry, so New may go ahead without asking: whichever comes
    // first is taken, instead of waiting out a question that does not come.
    const asked = page.locator('#kv-confirm[open]');
    const created = page.locator('#kv-status').filter({ hasText: 'Native empty project created.' });
    await asked.or(created).first().waitFor();
    if (await asked.isVisible()) await page.click('#kv-confirm-ok');
    await created.waitFor();
    await page.reload();
    await page.locator('#kv-status').filter({ hasText: recovered }).waitFor();
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null);
  });
});

// New over a linked project with unsaved changes asks first: declined, the project shown is still
// the one opened from the entry, so the next save updates that entry instead of filing a copy
// beside it; taken, the new design is linked to nothing. The toolbar's button and the File menu's
// entry alike.
test('a New declined at its question keeps the project linked to its entry; a New taken ends the link', async () => {
  const presses = [
    { name: 'toolbar', press: (page) => page.click('#new') },
    { name: 'File menu', press: async (page) => {
      await page.click('details.kv-menu:first-of-type summary');
      await page.click('details.kv-menu:first-of-type [data-kv-action="new"]');
    } },
  ];
  await withLibrary(async ({ page }) => {
    for (const { name, press } of presses) {
      const item = await openStoredProject(page, `Linked ${name}`);
      const link = { id: item.id, name: `Linked ${name}`, folder: '', revision: 1 };
      assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), link, name);
      await typeInto(page, '#projectName', `Linked ${name}, edited`);

      await press(page);
      await page.locator('#kv-confirm[open]').waitFor();
      await page.click('#kv-confirm-cancel');
      await page.waitForFunction(() => !document.getElementById('kv-confirm').open);
      assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), link, name);
      await page.evaluate(() => window.KVDesignLibraryNative.openSaveDialog(false));
      const offered = await saveDialog(page);
      assert.deepEqual({ title: offered.title, choices: offered.choices, mode: offered.mode },
        { title: 'Save to My Library', choices: true, mode: 'update' }, name);
      await page.keyboard.press('Escape');

      await press(page);
      await page.locator('#kv-confirm[open]').waitFor();
      await page.click('#kv-confirm-ok');
      await page.locator('#kv-status').filter({ hasText: 'Native empty project created.' }).waitFor();
      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null, name);
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    }
  });
});

// The entry a clean project was opened from leaves the library in another window: once a listing
// shows it gone, the work is saved nowhere, so starting a new design asks first instead of letting
// the only copy go. The link stays for the entry a restore may bring back.
test('a linked entry trashed or deleted in another window leaves the project unsaved', async () => {
  const departures = [
    { name: 'trashed', leave: async (id) => ipcElsewhere('library_trash_v1', { itemId: id }) },
    { name: 'deleted', leave: async (id) => {
      await ipcElsewhere('library_trash_v1', { itemId: id });
      await ipcElsewhere('library_purge_trash_v1', { itemId: id });
    } },
  ];
  await withLibrary(async ({ page }) => {
    for (const { name, leave } of departures) {
      const item = await openStoredProject(page, `Gone ${name}`);
      assert.equal((await workState(page)).dirty, false, name);

      await leave(item.id);
      const listing = page.waitForResponse((response) => response.url().endsWith('/ipc/library_list_v1'));
      await page.evaluate(() => window.KVDesignLibraryNative.open());
      await listing;
      await page.waitForFunction((id) => !document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), item.id);
      assert.deepEqual(await workState(page), { dirty: true, state: 'Unsaved changes' }, name);
      await page.keyboard.press('Escape');
      await page.click('#new');
      await page.locator('#kv-confirm[open]').waitFor({ timeout: 5000 });
      await page.click('#kv-confirm-ok');
      await page.locator('#kv-status').filter({ hasText: 'Native empty project created.' }).waitFor();
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    }
  });
});

// The linked entry renamed and filed under another folder in another window, at the same revision:
// the listing that shows it gives the link its name and folder, so the badge names it as listed and
// the next save into it keeps the folder instead of filing the entry back where it was.
test('a linked entry renamed and refiled in another window keeps its new folder through the next save', async () => {
  await withLibrary(async ({ page }) => {
    const item = await openStoredProject(page, 'Refiled crest');

    await ipcElsewhere('library_edit_meta_v1', { itemId: item.id, name: 'Refiled crest, gold', folder: 'Holidays' });
    const listing = page.waitForResponse((response) => response.url().endsWith('/ipc/library_list_v1'));
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await listing;
    await page.waitForFunction(() => [...document.querySelectorAll('#kv-lib-dialog .kv-lib-folder')].some((folder) => folder.textContent === 'Holidays'));
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()),
      { id: item.id, name: 'Refiled crest, gold', folder: 'Holidays', revision: 1 });
    assert.equal((await toolbar(page)).badge, 'Editing library project: Refiled crest, gold (rev 1)');

    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    const offered = await saveDialog(page);
    assert.deepEqual({ folder: offered.folder, mode: offered.mode }, { folder: 'Holidays', mode: 'update' });
    await confirmSave(page);
    await waitForPanelStatus(page, /^Updated ".+" \(rev 2\)\.$/);
    const entry = (await listed(page)).items.find((stored) => stored.id === item.id);
    assert.deepEqual({ folder: entry.folder, revision: entry.itemRevision }, { folder: 'Holidays', revision: 2 });
  });
});

test('Open Project opens a stored project into a session and marks its card; Use Artwork over a session starts a new design first and unlinks', async () => {
  await withLibrary(async ({ page, sent }) => {
    // A stored project and a stored artwork.
    const saved = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
      headers: { 'content-type': 'application/octet-stream', 'x-kv-lib-name': 'Opened' }, body: JSON.stringify(ordinaryProject('Opened', 7)) });
    const { item } = await saved.json();
    await queueDialogs({ paths: [artwork('use-me.png', 77)] });
    const imported = await (await fetch(host.base + 'ipc/library_import_files_v1', { method: 'POST',
      body: JSON.stringify({ kind: 'artwork', folder: null }) })).json();
    const art = imported.items[0];

    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy);
    assert.deepEqual(lastArgs(sent, 'library_open_project_v1'), { itemId: item.id });
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false);
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()),
      { id: item.id, name: 'Opened', folder: '', revision: item.itemRevision });
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.project.stones.length), 7);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    assert.equal(await page.$eval(`#kv-lib-dialog article[data-item-id="${item.id}"]`, (card) => card.dataset.linked), 'true');
    assert.deepEqual(await toolbar(page), { badge: `Editing library project: Opened (rev ${item.itemRevision})`, current: 'Save Changes to Library', disabled: [false, false] });

    // Use Artwork with the session open: the session ends (it asks first only over unsaved
    // changes) before the artwork is handed over.
    await page.evaluate(() => {
      window.__handed = [];
      window.KVGuided102 = { state: {}, async importLibraryArtwork(file) {
        window.__handed.push({ name: file.name, type: file.type, sessionOpen: window.QMSProjectAuthorityG139.active });
      } };
    });
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="artwork"]');
    await page.click(`#kv-lib-dialog article[data-item-id="${art.id}"] .kv-primary`);
    await page.waitForFunction(() => window.__handed.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__handed), [{ name: 'use-me.png', type: 'image/png', sessionOpen: false }]);
    assert.deepEqual(lastArgs(sent, 'library_use_artwork_v1'), { itemId: art.id, sourceOrigin: 'personal' });
    // The new design is not the linked project any more: a save would not update that entry.
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null);
  });
});

// An entry renamed while no workspace is linked to it keeps its old name inside its stored document:
// opened, the project takes the entry's name, so the save dialog starts from it and a save keeps it
// rather than naming the entry back. Taking the name it is stored under leaves nothing unsaved.
test('a project opened from an entry renamed while unlinked takes the entry\'s name, and saving it keeps that name', async () => {
  const cases = [
    { name: 'renamed in the library', stored: 'Crest', renamed: 'Crest Gold', edits: [{ action: 'rename', name: 'Crest Gold' }] },
    { name: 'named as stored', stored: 'Plain crest', renamed: null, edits: [] },
  ];
  for (const example of cases) {
    await withLibrary(async ({ page, sent }) => {
      const saved = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
        headers: { 'content-type': 'application/octet-stream', 'x-kv-lib-name': encodeURIComponent(example.stored) },
        body: JSON.stringify(ordinaryProject(example.stored)) });
      const { item } = await saved.json();
      const entryName = example.renamed ?? example.stored;
      await page.evaluate(() => window.KVDesignLibraryNative.open());
      await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), item.id);
      if (example.renamed !== null) {
        assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null, example.name);
        await openDetailOf(page, item.id);
        await page.fill('#kv-lib-detail-name', example.renamed);
        await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
        await waitForPanelStatus(page, `Updated "${example.renamed}".`);
        await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), item.id);
      }

      const edits = recordCommands(page, 'native_project_edit_g139');
      await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy &&
        window.KVDesignLibraryNative.getActiveProject() !== null);
      assert.deepEqual({
        project: await page.evaluate(() => window.QMSProjectAuthorityG139.project.name),
        field: await page.$eval('#projectName', (field) => field.value),
        dirty: await page.evaluate(() => window.dirty),
        edits: edits.map((call) => call.args.edit),
      }, { project: entryName, field: entryName, dirty: false, edits: example.edits }, example.name);
      assert.equal(await closeAsks(page), false, example.name);

      await page.evaluate(() => window.KVDesignLibraryNative.open());
      await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
      const dialog = await saveDialog(page);
      assert.deepEqual({ name: dialog.name, mode: dialog.mode }, { name: entryName, mode: 'update' }, example.name);
      await confirmSave(page);
      await waitForPanelStatus(page, `Updated "${entryName}" (rev ${item.itemRevision + 1}).`);
      assert.deepEqual({ ...lastArgs(sent, 'library_save_session_v1'), session: undefined, expectedRevision: undefined },
        { session: undefined, expectedRevision: undefined, name: entryName, folder: '', targetItemId: item.id, mode: 'update' },
        example.name);
      assert.equal((await listed(page)).items.find((entry) => entry.id === item.id).name, entryName, example.name);
    });
  }
});


async function step(page, action) {
  await page.evaluate((name) => (name === 'rename'
    ? window.QMSProjectAuthorityG139.rename('Changed meanwhile') : window.QMSProjectAuthorityG139[name]()), action);
  await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
}

// The entry a project was opened from holds it as opened (after the entry's name was taken, when
// it was renamed while unlinked), and a save into the entry holds it as saved: undo and redo back
// to either show the work saved again. The entry is no project file: Save still updates the entry,
// and once the entry goes to the trash the work is unsaved.
test('undo and redo back to what the linked library entry holds show the project saved again', async () => {
  const cases = [
    { name: 'opened with the entry\'s new name', stored: 'Crest', renamed: 'Crest Gold' },
    { name: 'opened as stored', stored: 'Plain crest', renamed: null },
  ];
  for (const example of cases) {
    await withLibrary(async ({ page, sent }) => {
      const item = await storedProject(example.stored);
      const entryName = example.renamed ?? example.stored;
      await page.evaluate(() => window.KVDesignLibraryNative.open());
      await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), item.id);
      if (example.renamed !== null) {
        await openDetailOf(page, item.id);
        await page.fill('#kv-lib-detail-name', example.renamed);
        await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
        await waitForPanelStatus(page, `Updated "${example.renamed}".`);
        await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), item.id);
      }
      await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy &&
        window.KVDesignLibraryNative.getActiveProject() !== null);
      const opened = await workState(page);
      assert.equal(opened.dirty, false, example.name);

      const walk = example.renamed !== null ? ['undo', 'redo'] : ['rename', 'undo'];
      await step(page, walk[0]);
      assert.equal((await workState(page)).dirty, true, example.name);
      await step(page, walk[1]);
      assert.deepEqual(await workState(page), opened, example.name);
      assert.equal(await closeAsks(page), false, example.name);
      assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.project.name), entryName, example.name);

      await page.evaluate(() => window.KVDesignLibraryNative.open());
      await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
      assert.equal((await saveDialog(page)).mode, 'update', example.name);
      await confirmSave(page);
      await waitForPanelStatus(page, `Updated "${entryName}" (rev ${item.itemRevision + 1}).`);
      assert.deepEqual(lastArgs(sent, 'library_save_session_v1').targetItemId, item.id, example.name);
      const saved = { dirty: false, state: `Saved in My Library: ${entryName} (rev ${item.itemRevision + 1})` };
      assert.deepEqual(await workState(page), saved, example.name);
      await step(page, 'rename');
      await step(page, 'undo');
      assert.deepEqual(await workState(page), saved, example.name);

      await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), item.id);
      await openDetailOf(page, item.id);
      await page.click('#kv-lib-detail-dialog button:text("Move to Trash")');
      await waitForPanelStatus(page, TEXT.trashed);
      assert.deepEqual(await workState(page), { dirty: true, state: 'Unsaved changes' }, example.name);
      await step(page, 'rename');
      await step(page, 'undo');
      assert.deepEqual(await workState(page), { dirty: true, state: 'Unsaved changes' }, example.name);
    });
  }
});

// The listing can show the linked entry holding another state than the work: another window saved
// into it, or it left the library there and a restore brought it back as a backup made earlier, or
// the trash after that window saved into it, held it. The work is then saved in it no more, also
// when undo and redo go back to the state saved into it, and the next save still updates it.
test('a listing that shows the linked entry at another revision drops its saved point', async () => {
  const elsewhere = (command, args, headers = {}) => fetch(host.base + `ipc/${command}`, { method: 'POST', headers, body: args });
  // Another window saves another project into the entry.
  const saveElsewhere = async (item) => {
    const saved = await elsewhere('library_save_ordinary_v1', JSON.stringify(ordinaryProject('Saved elsewhere', 5)), {
      'content-type': 'application/octet-stream', 'x-kv-lib-name': 'Saved%20elsewhere', 'x-kv-lib-mode': 'update',
      'x-kv-lib-target': item.id });
    assert.equal(saved.status, 200);
  };
  const cases = [
    {
      name: 'a backup made before the save',
      before: async (page, archive) => {
        await queueDialogs({ path: archive });
        await page.click('#kv-lib-dialog button:text("Backup Library…")');
        await waitForPanelStatus(page, /^Verified library backup exported/);
      },
      gone: async (item) => {
        for (const command of ['library_trash_v1', 'library_purge_trash_v1']) {
          assert.equal((await elsewhere(command, JSON.stringify({ itemId: item.id }))).status, 200, command);
        }
      },
      restore: async (page, item, archive) => {
        await queueDialogs({ path: archive });
        await page.click('#kv-lib-dialog button:text("Restore Backup…")');
        await waitForPanelStatus(page, /^Backup restored: 1 imported · /);
        await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog .kv-lib-storage-buttons button').disabled);
      },
      listed: (item) => ({ name: item.name, revision: item.itemRevision }),
    },
    {
      name: 'the trash after another window saved into it',
      before: async () => undefined,
      gone: async (item) => {
        await saveElsewhere(item);
        assert.equal((await elsewhere('library_trash_v1', JSON.stringify({ itemId: item.id }))).status, 200);
      },
      restore: async (page, item) => {
        await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
        await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
        await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] button:text("Restore")`);
        await waitForPanelStatus(page, 'Restored item from Trash.');
        await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="project"]');
      },
      listed: (item) => ({ name: 'Saved elsewhere', revision: item.itemRevision + 2 }),
    },
    {
      name: 'another window saved into it, seen on a refresh',
      before: async () => undefined,
      gone: saveElsewhere,
      restore: async (page) => {
        await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
      },
      listed: (item) => ({ name: 'Saved elsewhere', revision: item.itemRevision + 2 }),
    },
  ];
  for (const [index, example] of cases.entries()) {
    await withLibrary(async ({ page, sent }) => {
      const item = await storedProject(`Restored crest ${index}`);
      await page.evaluate(() => window.KVDesignLibraryNative.open());
      await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy &&
        window.KVDesignLibraryNative.getActiveProject() !== null);
      await page.evaluate(() => window.KVDesignLibraryNative.open());
      const archive = path.join(files, `restored-crest-${index}.tgz`);
      await example.before(page, archive);

      // The entry holds the project renamed (the save takes the project's new name).
      await step(page, 'rename');
      await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
      await confirmSave(page);
      await waitForPanelStatus(page, `Updated "Changed meanwhile" (rev ${item.itemRevision + 1}).`);
      const saved = { dirty: false, state: `Saved in My Library: Changed meanwhile (rev ${item.itemRevision + 1})` };
      assert.deepEqual(await workState(page), saved, example.name);

      await example.gone(item);
      await example.restore(page, item, archive);
      const unsaved = { dirty: true, state: 'Unsaved changes' };
      assert.deepEqual(await workState(page), unsaved, example.name);
      // Back to the state saved into the entry before it went: it is not what the entry holds now.
      await step(page, 'undo');
      await step(page, 'redo');
      assert.deepEqual(await workState(page), unsaved, example.name);
      // The link names the entry as the library lists it now.
      const { name, revision } = example.listed(item);
      assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()),
        { id: item.id, name, folder: '', revision }, example.name);

      await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
      assert.equal((await saveDialog(page)).mode, 'update', example.name);
      await confirmSave(page);
      await waitForPanelStatus(page, new RegExp(`^Updated ".+" \\(rev ${revision + 1}\\)\\.$`));
      assert.equal(lastArgs(sent, 'library_save_session_v1').targetItemId, item.id, example.name);
      assert.equal((await workState(page)).dirty, false, example.name);
    });
  }
});

// A project file and the linked entry holding two states of the project: going back to either shows
// where it is saved, and once the entry goes only the file's state counts as saved.
test('a file and the linked library entry holding different states are each a saved point', async () => {
  await withLibrary(async ({ page }) => {
    await createProject(page);
    await queueDialogs({ path: path.join(files, 'two-points.qmsproject') });
    await page.click('#save');
    await page.locator('#kv-status').filter({ hasText: 'Native project saved: ' }).waitFor();
    const inFile = { dirty: false, state: 'Saved · two-points.qmsproject' };
    assert.deepEqual(await workState(page), inFile);
    await step(page, 'rename');
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
    await page.fill('#kv-lib-save-name', 'Two points');
    await confirmSave(page);
    await waitForPanelStatus(page, 'Saved "Two points" to My Library.');
    const inLibrary = { dirty: false, state: 'Saved in My Library: Two points (rev 1)' };
    assert.deepEqual(await workState(page), inLibrary);

    await step(page, 'undo');
    assert.deepEqual(await workState(page), inFile);
    await step(page, 'redo');
    assert.deepEqual(await workState(page), inLibrary);

    const link = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
    await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), link.id);
    await openDetailOf(page, link.id);
    await page.click('#kv-lib-detail-dialog button:text("Move to Trash")');
    await waitForPanelStatus(page, TEXT.trashed);
    assert.deepEqual(await workState(page), { dirty: true, state: 'Unsaved changes' });
    await step(page, 'undo');
    assert.deepEqual(await workState(page), inFile);
    await step(page, 'redo');
    assert.equal((await workState(page)).dirty, true);
  });
});

// The file and the entry held one state; a later change saved over that file leaves only the entry
// holding it. Undo back there is saved in the entry alone: once the entry goes, nothing holds it.
test('a file saved over after the linked entry took its state no longer counts for that state', async () => {
  await withLibrary(async ({ page }) => {
    await createProject(page);
    const file = path.join(files, 'saved-over.qmsproject');
    const saveToFile = async () => {
      await queueDialogs({ path: file });
      await page.click('#save');
      await page.waitForFunction(() => document.getElementById('projectState').textContent === 'Saved · saved-over.qmsproject'
        && !window.QMSProjectAuthorityG139.busy);
    };
    await saveToFile();
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
    await page.fill('#kv-lib-save-name', 'Saved over');
    await confirmSave(page);
    await waitForPanelStatus(page, 'Saved "Saved over" to My Library.');
    const inLibrary = { dirty: false, state: 'Saved in My Library: Saved over (rev 1)' };
    assert.deepEqual(await workState(page), inLibrary);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);

    await step(page, 'rename');
    await saveToFile();
    await step(page, 'undo');
    assert.deepEqual(await workState(page), inLibrary);

    const link = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), link.id);
    await openDetailOf(page, link.id);
    await page.click('#kv-lib-detail-dialog button:text("Move to Trash")');
    await waitForPanelStatus(page, TEXT.trashed);
    assert.deepEqual(await workState(page), { dirty: true, state: 'Unsaved changes' });
    assert.equal(await closeAsks(page), true);
  });
});
