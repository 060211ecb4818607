// The Design Library panel's item changes on START.html over the browser test host, whose library
// lies under the harness's scratch $XDG_DATA_HOME and whose file dialogs answer from a queue: the
// item actions, the imports, the star, the trash, the integrity check, recovered files, and the backup
// and its restore. Replies are forged (page.route) only for states this host cannot produce. The save
// dialog's saves are library-saves.test.mjs's; the open project's link to its library entry is
// library-link.test.mjs's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { files, holdCommand, host, queueDialogs, statusLine, usePageHost } from './page-harness.mjs';
import { artwork, confirmSave, ipcElsewhere as elsewhere, lastArgs, listed, openDetailOf, ordinaryProject, panelStatus,
  saveDialog, saveLinkedCrest, storedProject, TEXT, toolbar, waitForPanelStatus, withLibrary } from './library-panel.mjs';
import { png, writeImage } from './test-images.mjs';

usePageHost({ scratch: 'library-actions' });

// Resolves once a request to a URL ending in `ending` has finished or failed.
function requestEnded(page, ending) {
  return new Promise((resolve) => {
    const ended = (request) => {
      if (!request.url().endsWith(ending)) return;
      page.off('requestfinished', ended);
      page.off('requestfailed', ended);
      resolve();
    };
    page.on('requestfinished', ended);
    page.on('requestfailed', ended);
  });
}

// The page's question once it is open: its title, text and confirm button.
async function question(page) {
  await page.locator('#kv-confirm[open]').waitFor();
  return page.evaluate(() => ({
    title: document.getElementById('kv-confirm-title').textContent,
    text: document.getElementById('kv-confirm-text').textContent,
    button: document.getElementById('kv-confirm-ok').textContent,
  }));
}

// What the page asks before an item leaves the trash for good, and before the whole trash does.
const QUESTION = {
  purge: (name) => ({ title: 'Delete permanently?', text: `"${name}" is removed from the Trash for good. This cannot be undone.`,
    button: 'Delete Permanently' }),
  empty: (count) => ({ title: 'Empty the Trash?', button: 'Empty Trash',
    text: `${count === 1 ? 'The 1 item in the Trash is' : `All ${count} items in the Trash are`} removed for good. This cannot be undone.` }),
};

// Answers the open question with its confirm button once it reads `expected`.
async function confirmQuestion(page, expected) {
  assert.deepEqual(await question(page), expected);
  await page.click('#kv-confirm-ok');
}

const cardIds = (page) => page.$$eval('#kv-lib-dialog .kv-lib-grid article', (cards) => cards.map((card) => card.dataset.itemId));

const broken = (name) => {
  const file = path.join(files, name);
  writeFileSync(file, Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]));
  return file;
};

test('imports, the star, duplicates, portable copies, trash, restore and purge', async () => {
  await withLibrary(async ({ page, sent }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open('artwork'));
    const importArtwork = () => page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Artwork…")');

    // Two new files, one already stored in the same batch, two refused.
    const red = artwork('red.png', 200);
    await queueDialogs({ paths: [red, artwork('green.png', 100), path.join(files, 'red.png'), broken('a.png'), broken('b.png')] });
    await importArtwork();
    const mixed = await waitForPanelStatus(page, /^2 artwork added · 1 already stored · Rejected: a\.png: .+; b\.png: .+$/);
    assert.equal(mixed.tone, 'warning');
    assert.deepEqual(lastArgs(sent, 'library_import_files_v1'), { kind: 'artwork', folder: null });
    const artworkCount = (await listed(page)).items.filter((item) => item.kind === 'artwork').length;
    await page.waitForFunction((count) => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === count, artworkCount);

    // A closed dialog shows nothing (the line the import before it left goes too) and leaves the
    // panel free for the next import.
    await queueDialogs({});
    const imports = sent.length;
    await importArtwork();
    while (sent.length === imports) await page.waitForTimeout(20);
    await page.waitForTimeout(100);
    assert.deepEqual(await panelStatus(page), { text: '', tone: 'info' });

    // Refiling an item makes a folder; an import into the selected folder sends it.
    const [first] = await cardIds(page);
    await openDetailOf(page, first);
    await page.fill('#kv-lib-detail-folder', 'Clients');
    await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
    await waitForPanelStatus(page, /^Updated "/);
    await page.click('#kv-lib-dialog .kv-lib-folder-list button:text("Clients")');
    await queueDialogs({ paths: [artwork('blue.png', 30)] });
    await importArtwork();
    assert.deepEqual(await waitForPanelStatus(page, '1 artwork added · 0 already stored'), { text: '1 artwork added · 0 already stored', tone: 'success' });
    assert.deepEqual(lastArgs(sent, 'library_import_files_v1'), { kind: 'artwork', folder: 'Clients' });

    // A folder of images.
    const folder = path.join(files, 'batch');
    mkdirSync(folder);
    writeImage(folder, 'one.png', png(8, 6, () => [1, 2, 3, 255]));
    writeImage(folder, 'two.png', png(8, 6, () => [4, 5, 6, 255]));
    writeImage(folder, 'again.png', png(8, 6, () => [200, 40, 90, 255]));
    writeFileSync(path.join(folder, 'bad1.png'), 'not an image');
    writeFileSync(path.join(folder, 'bad2.png'), 'not an image either');
    await page.click('#kv-lib-dialog .kv-lib-folder-list button:text("Clients")');
    await queueDialogs({ path: folder });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Folder…")');
    assert.deepEqual(await waitForPanelStatus(page, /^Folder import: /), { text: 'Folder import: 2 added · 1 duplicates · Rejected: 2', tone: 'warning' });
    assert.deepEqual(lastArgs(sent, 'library_import_folder_v1'), { folder: null });

    // A folder beyond the walk's 200 files: the report says where it stopped.
    const crowded = path.join(files, 'crowded');
    mkdirSync(crowded);
    writeImage(crowded, 'kept.png', png(8, 6, () => [9, 9, 9, 255]));
    for (let index = 0; index < 204; index += 1) writeFileSync(path.join(crowded, `bad${index}.png`), 'not an image');
    await queueDialogs({ path: crowded });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Folder…")');
    const stopped = await waitForPanelStatus(page, /^Folder import: [01] added · 0 duplicates · Rejected: (199|200) · Stopped at 200 files/);
    assert.deepEqual(stopped, { text: `${stopped.text.split(' · Stopped')[0]} · Stopped at 200 files, the most one folder import reads; import any others with Import Artwork… or from a smaller folder`, tone: 'warning' });

    // Project files.
    const projectFile = (name, stones) => {
      const file = path.join(files, name);
      writeFileSync(file, JSON.stringify(ordinaryProject(name, stones)));
      return file;
    };
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="project"]');
    const one = projectFile('one.qmsproject', 3);
    await queueDialogs({ paths: [one, projectFile('two.qmsproject', 4), one] });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Project Files…")');
    assert.deepEqual(await waitForPanelStatus(page, /already stored$/), { text: '2 added · 1 already stored', tone: 'success' });
    assert.deepEqual(lastArgs(sent, 'library_import_files_v1'), { kind: 'project', folder: null });
    // The status comes before the refresh it starts.
    const projectCount = (await listed(page)).items.filter((item) => item.kind === 'project').length;
    await page.waitForFunction((count) => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === count, projectCount);

    // The star toggles the favourite and refreshes.
    const projects = await cardIds(page);
    const lists = sent.filter((call) => call.name === 'library_list_v1').length;
    await page.click(`#kv-lib-dialog article[data-item-id="${projects[0]}"] .kv-lib-star`);
    await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"] .kv-lib-star`).textContent === '★', projects[0]);
    assert.deepEqual(lastArgs(sent, 'library_edit_meta_v1'), { itemId: projects[0], favorite: true });
    assert.equal(sent.filter((call) => call.name === 'library_list_v1').length, lists + 1);

    // Duplicate, then a portable copy of it (and a closed save dialog, and a refused one).
    await openDetailOf(page, projects[0]);
    const name = await page.inputValue('#kv-lib-detail-name');
    await page.click('#kv-lib-detail-dialog button:text("Duplicate")');
    assert.deepEqual(await waitForPanelStatus(page, `Created duplicate "${name} (copy)".`), { text: `Created duplicate "${name} (copy)".`, tone: 'success' });
    assert.equal(await page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open), false);
    const duplicate = (await listed(page)).items.find((item) => item.name === `${name} (copy)`);
    await openDetailOf(page, duplicate.id);
    const destination = path.join(files, 'portable.qmsproject');
    await queueDialogs({ path: destination });
    await page.click('#kv-lib-detail-dialog button:text("Export Portable Copy…")');
    await page.locator('#kv-lib-detail-dialog .kv-lib-status').filter({ hasText: 'Portable copy saved: ' }).waitFor();
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), `Portable copy saved: ${destination}`);
    assert.deepEqual(lastArgs(sent, 'library_export_portable_v1'), { itemId: duplicate.id });
    await page.evaluate(() => { document.querySelector('#kv-lib-detail-dialog .kv-lib-status').textContent = ''; });
    await queueDialogs({});
    const exports = sent.length;
    await page.click('#kv-lib-detail-dialog button:text("Export Portable Copy…")');
    while (sent.length === exports) await page.waitForTimeout(20);
    await page.waitForTimeout(150);
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), '');
    await queueDialogs({ fail: 'The folder is read-only.' });
    await page.click('#kv-lib-detail-dialog button:text("Export Portable Copy…")');
    await page.waitForFunction(() => document.querySelector('#kv-lib-detail-dialog .kv-lib-status').dataset.tone === 'error');
    assert.match(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), /read-only/);

    // Trash: Restore on the card, Restore from Trash in the detail, Delete, Delete Permanently, Empty Trash.
    const trash = async (id) => {
      if (!(await page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open))) await openDetailOf(page, id);
      await page.click('#kv-lib-detail-dialog button:text("Move to Trash")');
      await waitForPanelStatus(page, TEXT.trashed);
      await page.evaluate(() => { document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent = ''; });
    };
    await trash(duplicate.id);
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
    const restoredDeletedAt = (await listed(page)).trash.find((entry) => entry.item.id === duplicate.id).deletedAt;
    await page.click(`#kv-lib-dialog article[data-item-id="${duplicate.id}"] button:text("Restore")`);
    assert.deepEqual(await waitForPanelStatus(page, 'Restored item from Trash.'), { text: 'Restored item from Trash.', tone: 'success' });
    assert.deepEqual(lastArgs(sent, 'library_restore_trash_v1'), { itemId: duplicate.id, deletedAt: restoredDeletedAt });
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="project"]');
    await trash(duplicate.id);
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
    await page.click(`#kv-lib-dialog article[data-item-id="${duplicate.id}"] img`);
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-eyebrow'), 'PERSONAL LIBRARY · RECOVERABLE TRASH');
    await page.click('#kv-lib-detail-dialog button:text("Restore from Trash")');
    await waitForPanelStatus(page, 'Restored item from Trash.');
    assert.equal(await page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open), false);

    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="project"]');
    for (const id of [duplicate.id, projects[0], projects[1]]) {
      await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="project"]');
      await trash(id);
    }
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
    const deletedAt = async (id) => (await listed(page)).trash.find((entry) => entry.item.id === id).deletedAt;
    const duplicateDeletedAt = await deletedAt(duplicate.id);
    await page.click(`#kv-lib-dialog article[data-item-id="${duplicate.id}"] button:text("Delete")`);
    await confirmQuestion(page, QUESTION.purge(duplicate.name));
    assert.deepEqual(await waitForPanelStatus(page, 'Permanently removed 1 trashed item.'), { text: 'Permanently removed 1 trashed item.', tone: 'info' });
    assert.deepEqual(lastArgs(sent, 'library_purge_trash_v1'), { itemId: duplicate.id, deletedAt: duplicateDeletedAt });
    // The status comes before the list is read again: the next card is opened once the trash is
    // shown without the purged one, so that the detail does not open over a list being redrawn.
    await page.waitForFunction((id) => !document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), duplicate.id);
    const firstDeletedAt = await deletedAt(projects[0]);
    await page.click(`#kv-lib-dialog article[data-item-id="${projects[0]}"] img`);
    await page.click('#kv-lib-detail-dialog button:text("Delete Permanently")');
    await confirmQuestion(page, QUESTION.purge((await listed(page)).trash.find((entry) => entry.item.id === projects[0]).item.name));
    // The status reads as the first purge's did: wait for the card to go.
    await page.waitForFunction((id) => !document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), projects[0]);
    await waitForPanelStatus(page, 'Permanently removed 1 trashed item.');
    assert.deepEqual(lastArgs(sent, 'library_purge_trash_v1'), { itemId: projects[0], deletedAt: firstDeletedAt });
    const shownTrash = (await listed(page)).trash.map((entry) => entry.item.id);
    const left = shownTrash.length;
    assert.ok(left >= 1);
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Empty Trash")');
    await confirmQuestion(page, QUESTION.empty(left));
    const emptied = `Permanently removed ${left} trashed ${left === 1 ? 'item' : 'items'}.`;
    assert.deepEqual(await waitForPanelStatus(page, emptied), { text: emptied, tone: 'info' });
    assert.deepEqual(lastArgs(sent, 'library_purge_trash_v1'), { itemIds: shownTrash });
    await page.waitForFunction(() => [...document.querySelectorAll('#kv-lib-dialog .kv-lib-toolbar button')]
      .find((button) => button.textContent === 'Empty Trash').hidden);
  });
});

const forge = (page, name, status, body) => page.route(`**/ipc/${name}`, (route) => route.fulfill({ status, contentType: 'application/json', body }));

const recoveredPanel = (page) => page.$eval('#kv-lib-recovered', (panel) => ({ hidden: panel.hidden, text: panel.textContent }));

test('Verify Integrity reports its counts; a stray stored file becomes a recovery copy restored with a second click', async () => {
  await withLibrary(async ({ page, sent }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    const library = await listed(page);
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    const sound = `Integrity verified: ${library.items.length} active, ${library.trash.length} trash; 0 missing, 0 corrupt; 0 previews rebuilt. `
      + '0 recovery copies preserved; 0 unclassified files left in place.';
    assert.deepEqual(await waitForPanelStatus(page, sound), { text: sound, tone: 'success' });
    assert.deepEqual(lastArgs(sent, 'library_verify_integrity_v1'), { repair: true });

    // No recovery copies yet.
    await page.click('#kv-lib-dialog button:text("Recovered files")');
    await page.waitForFunction(() => !/Checking/.test(document.getElementById('kv-lib-recovered').textContent));
    assert.deepEqual(await recoveredPanel(page), { hidden: false, text: 'No inventoried recovery copies. Unclassified files may remain protected on disk.' });
    assert.equal(await page.$eval('#kv-lib-dialog button:text("Recovered files")', (button) => button.getAttribute('aria-expanded')), 'true');
    await page.click('#kv-lib-dialog button:text("Recovered files")');
    assert.equal((await recoveredPanel(page)).hidden, true);

    // A stored file that no catalog names is moved aside as a recovery copy.
    const bytes = png(10, 10, () => [9, 99, 199, 255]);
    const digest = createHash('sha256').update(bytes).digest('hex');
    mkdirSync(path.join(library.storageRoot, 'blobs', digest.slice(0, 2)), { recursive: true });
    writeFileSync(path.join(library.storageRoot, 'blobs', digest.slice(0, 2), `${digest}.bin`), bytes);
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    const moved = await waitForPanelStatus(page, /^Integrity verified: .* 1 recovery copies preserved; 0 unclassified files left in place\.$/);
    assert.equal(moved.tone, 'success');

    await page.click('#kv-lib-dialog button:text("Recovered files")');
    await page.waitForFunction(() => document.querySelector('#kv-lib-recovered .kv-lib-recovered-row'));
    const row = '#kv-lib-recovered .kv-lib-recovered-row';
    assert.equal(await page.textContent(`${row} .kv-lib-recovered-meta`), `${bytes.length} B | ${digest.slice(0, 12)}...`);
    const restore = `${row} button`;
    // The type is preset from the record's hint when it names one; without a type nothing restores.
    await page.selectOption(`${row} select`, '');
    assert.equal(await page.$eval(restore, (button) => button.disabled), true);
    await page.selectOption(`${row} select`, 'project');
    await page.click(restore);
    assert.equal(await page.textContent(restore), 'Confirm restore (copy retained)');
    // Changing the type starts over.
    await page.selectOption(`${row} select`, 'artwork');
    assert.equal(await page.textContent(restore), 'Restore verified copy');
    const before = sent.length;
    await page.click(restore);
    assert.equal(sent.length, before);
    await page.click(restore);
    const restored = 'Verified recovery copy restored. Original recovery copy retained.';
    assert.deepEqual(await waitForPanelStatus(page, restored), { text: restored, tone: 'success' });
    assert.deepEqual(lastArgs(sent, 'library_quarantine_restore_v1'), { hash: digest, kind: 'artwork' });
    assert.equal(await page.$eval(restore, (button) => [button.disabled, button.textContent].join()), 'false,Restore verified copy');
    const recovered = (await listed(page)).items.find((item) => item.sha256 === digest);
    assert.deepEqual({ kind: recovered.kind, folder: recovered.folder }, { kind: 'artwork', folder: 'Recovered' });
    await page.waitForFunction(() => window.KVDesignLibraryNative.getState().itemCount > 0);
    assert.ok(sent.slice(before).some((call) => call.name === 'library_list_v1'));
  });
});

test('the integrity summary, recovery rows and failures this host cannot produce', async () => {
  await withLibrary(async ({ page, sent }) => {
    await page.evaluate(() => { window.stones = [{ x: 1, y: 1 }]; });
    await page.evaluate(() => window.KVDesignLibraryNative.open());

    // One call at a time: a backup asked for during a held integrity check waits for it, and the
    // check holds `busy`, which disables both save buttons.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/ipc/library_verify_integrity_v1', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: true }) });
    });
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    while (!sent.some((call) => call.name === 'library_verify_integrity_v1')) await page.waitForTimeout(20);
    assert.deepEqual((await toolbar(page)).disabled, [true, true]);
    await queueDialogs({});
    await page.click('#kv-lib-dialog button:text("Backup Library…")');
    await page.waitForTimeout(200);
    assert.equal(sent.some((call) => call.name === 'library_backup_export_v1'), false);
    release();
    await waitForPanelStatus(page, /^Integrity verified: /);
    while (!sent.some((call) => call.name === 'library_backup_export_v1')) await page.waitForTimeout(20);
    assert.deepEqual((await toolbar(page)).disabled, [false, false]);
    await page.unroute('**/ipc/library_verify_integrity_v1');

    await forge(page, 'library_verify_integrity_v1', 200, JSON.stringify({ ok: false, itemsChecked: 5, trashChecked: 1, missingBlobs: ['a'],
      corruptBlobs: [], regeneratedThumbs: 2, orphanBlobsQuarantined: 1, orphanBlobsFound: 3, recoveredFromBackup: true }));
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    const issues = 'Integrity issues: 5 active, 1 trash; 1 missing, 0 corrupt; 2 previews rebuilt. 1 recovery copies preserved; '
      + '2 unclassified files left in place. Catalog recovered from verified history. Verify Integrity cannot rebuild the stored '
      + 'file of "a". Restore Backup… from a backup that holds it puts the file back; otherwise remove the item with Move to Trash '
      + 'and Delete Permanently.';
    assert.deepEqual(await waitForPanelStatus(page, issues), { text: issues, tone: 'warning' });
    // Many damaged items: three are named, and the advice speaks of them all.
    await page.unroute('**/ipc/library_verify_integrity_v1');
    await forge(page, 'library_verify_integrity_v1', 200, JSON.stringify({ ok: false, missingBlobs: ['a', 'b', 'a'], corruptBlobs: ['c', 'd', 'e'] }));
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    await waitForPanelStatus(page, 'Integrity issues: 0 active, 0 trash; 3 missing, 3 corrupt; 0 previews rebuilt. 0 recovery copies preserved; '
      + '0 unclassified files left in place. Verify Integrity cannot rebuild the stored files of "a", "b", "c" and 2 more. Restore Backup… '
      + 'from a backup that holds them puts the files back; otherwise remove the items with Move to Trash and Delete Permanently.');
    // Absent counts are 0, and files left in place never fall below 0.
    await page.unroute('**/ipc/library_verify_integrity_v1');
    await forge(page, 'library_verify_integrity_v1', 200, JSON.stringify({ ok: true, orphanBlobsQuarantined: 4, orphanBlobsFound: 1 }));
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    await waitForPanelStatus(page, 'Integrity verified: 0 active, 0 trash; 0 missing, 0 corrupt; 0 previews rebuilt. 4 recovery copies preserved; '
      + '0 unclassified files left in place.');
    await page.unroute('**/ipc/library_verify_integrity_v1');
    await forge(page, 'library_verify_integrity_v1', 400, JSON.stringify('Cannot inspect library blobs'));
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    assert.deepEqual(await waitForPanelStatus(page, 'Cannot inspect library blobs'), { text: 'Cannot inspect library blobs', tone: 'error' });

    // A row whose digests differ offers nothing; names and kinds enter as text.
    const good = 'c'.repeat(64);
    let releaseList;
    const listHeld = new Promise((resolve) => { releaseList = resolve; });
    await page.route('**/ipc/library_quarantine_list_v1', async (route) => {
      await listHeld;
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify([
        { kindHint: 'project', bytes: 2048, expectedSha256: 'a'.repeat(64), actualSha256: 'b'.repeat(64) },
        { kindHint: '<img src=x onerror=alert(1)>', bytes: 10, expectedSha256: good, actualSha256: good },
      ]) });
    });
    await page.click('#kv-lib-dialog button:text("Recovered files")');
    assert.deepEqual(await recoveredPanel(page), { hidden: false, text: 'Checking retained recovery copies...' });
    releaseList();
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-recovered .kv-lib-recovered-row').length === 2);
    const rows = await page.$$eval('#kv-lib-recovered .kv-lib-recovered-row', (found) => found.map((row) => ({
      text: row.textContent, buttons: row.querySelectorAll('button').length, kind: row.querySelector('select')?.value ?? null,
      images: row.querySelectorAll('img').length })));
    assert.deepEqual(rows, [
      { text: `Project2.0 KB | ${'a'.repeat(12)}...Hash mismatch. Preserved for inspection; automatic restore unavailable.`, buttons: 0, kind: null, images: 0 },
      { text: `Unclassified file10 B | ${'c'.repeat(12)}...Choose file typeProjectArtworkRestore verified copy`, buttons: 1, kind: '', images: 0 },
    ]);
    await forge(page, 'library_quarantine_restore_v1', 400, JSON.stringify('Quarantined content does not match its original hash'));
    await page.selectOption('#kv-lib-recovered .kv-lib-recovered-row select', 'project');
    await page.click('#kv-lib-recovered .kv-lib-recovered-row button');
    await page.click('#kv-lib-recovered .kv-lib-recovered-row button');
    await waitForPanelStatus(page, 'Quarantined content does not match its original hash');
    assert.equal(await page.textContent('#kv-lib-recovered .kv-lib-recovered-row button'), 'Restore verified copy');

    // A failed listing replaces the panel's content.
    await page.click('#kv-lib-dialog button:text("Recovered files")');
    await page.unroute('**/ipc/library_quarantine_list_v1');
    await forge(page, 'library_quarantine_list_v1', 400, JSON.stringify('Cannot inspect quarantine'));
    await page.click('#kv-lib-dialog button:text("Recovered files")');
    await page.waitForFunction(() => document.getElementById('kv-lib-recovered').textContent === 'Cannot inspect quarantine');
  });
});

test('Backup Library and Restore Backup: results, a closed dialog, and failures', async () => {
  await withLibrary(async ({ page, sent }) => {
    // Two more projects, so that the backup holds several items whatever ran before.
    for (const stones of [5, 6]) {
      const saved = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
        headers: { 'content-type': 'application/octet-stream' }, body: JSON.stringify(ordinaryProject('Backup', stones)) });
      assert.equal(saved.status, 200);
    }
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    const { items } = await listed(page);
    const archive = path.join(files, 'library.tgz');
    await queueDialogs({ path: archive });
    const lists = () => sent.filter((call) => call.name === 'library_list_v1').length;
    const listsBefore = lists();
    await page.click('#kv-lib-dialog button:text("Backup Library…")');
    const exported = `Verified library backup exported (${items.length} items): ${archive}`;
    assert.deepEqual(await waitForPanelStatus(page, exported), { text: exported, tone: 'success' });
    await page.waitForTimeout(150);
    assert.equal(lists(), listsBefore, 'no refresh after a backup');

    await queueDialogs({ path: archive });
    await page.click('#kv-lib-dialog button:text("Restore Backup…")');
    const restored = `Backup restored: 0 imported · ${items.length} already present (${items.length} blobs verified).`;
    assert.deepEqual(await waitForPanelStatus(page, restored), { text: restored, tone: 'success' });
    // Then the list is refreshed, once.
    while (lists() === listsBefore) await page.waitForTimeout(20);
    await page.waitForTimeout(150);
    assert.equal(lists(), listsBefore + 1);

    // A closed dialog shows nothing, not even the line of the restore before it.
    for (const label of ['Backup Library…', 'Restore Backup…']) {
      await queueDialogs({});
      const before = sent.length;
      await page.click(`#kv-lib-dialog button:text("${label}")`);
      while (sent.length === before) await page.waitForTimeout(20);
      await page.waitForTimeout(150);
      assert.equal((await panelStatus(page)).text, '', label);
    }

    // Failures carry the host's sentence.
    const junk = path.join(files, 'junk.tgz');
    writeFileSync(junk, 'not a backup');
    await queueDialogs({ path: junk });
    await page.click('#kv-lib-dialog button:text("Restore Backup…")');
    assert.deepEqual(await waitForPanelStatus(page, 'Restore failed: Corrupt entry inside backup archive'),
      { text: 'Restore failed: Corrupt entry inside backup archive', tone: 'error' });
    // A destination under a file cannot be written.
    await queueDialogs({ path: path.join(junk, 'library.tgz') });
    await page.click('#kv-lib-dialog button:text("Backup Library…")');
    assert.equal((await waitForPanelStatus(page, /^Backup failed: ./)).tone, 'error');
    // Nor one in the library's own folder, whose files only the library writes: its catalog stays.
    const { storageRoot } = await listed(page);
    const catalogFile = path.join(storageRoot, 'catalog.v1.json');
    const catalogBefore = readFileSync(catalogFile);
    await queueDialogs({ path: catalogFile });
    await page.click('#kv-lib-dialog button:text("Backup Library…")');
    assert.deepEqual(await waitForPanelStatus(page, 'Backup failed: Invalid backup destination'),
      { text: 'Backup failed: Invalid backup destination', tone: 'error' });
    assert.deepEqual(readFileSync(catalogFile), catalogBefore);

    // A failure without text, and a backup of one item (forged: this library holds more).
    await forge(page, 'library_backup_export_v1', 400, '""');
    await page.click('#kv-lib-dialog button:text("Backup Library…")');
    await waitForPanelStatus(page, 'Backup failed: The operation could not complete. Please try again.');
    await page.unroute('**/ipc/library_backup_export_v1');
    await forge(page, 'library_backup_export_v1', 200, JSON.stringify({ items: 1, path: '/backups/one.tgz' }));
    await page.click('#kv-lib-dialog button:text("Backup Library…")');
    await waitForPanelStatus(page, 'Verified library backup exported (1 item): /backups/one.tgz');
  });
});

// The host's file dialogs may stay open a long while: the line says that a backup, a restore or an
// import runs only once the host has what the user chose, and says nothing of a dialog closed
// without a choice.
test('backup, restore and the imports say that they run only once their file dialog has a choice', async () => {
  await withLibrary(async ({ page }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await listed(page);
    const archive = path.join(files, 'chosen.tgz');
    const projectFile = path.join(files, 'chosen.qmsproject');
    writeFileSync(projectFile, JSON.stringify(ordinaryProject('Chosen', 7)));
    const folder = path.join(files, 'chosen-folder');
    mkdirSync(folder, { recursive: true });
    writeImage(folder, 'chosen-one.png', png(8, 6, () => [12, 34, 56, 255]));
    const words = async (word) => (await (await fetch(host.base + '__host/events')).json()).events
      .filter((entry) => entry.event === word).length;
    const emit = (word) => page.evaluate((event) => window.__corvensteadHostEmit(event, {}), word);
    const backup = 'corvenstead-library-backup-writing';
    const restore = 'corvenstead-library-backup-reading';
    const imports = 'corvenstead-library-import-reading';
    const uses = [
      { label: 'Backup Library…', command: 'library_backup_export_v1', word: backup, running: 'Backing up library…',
        answer: { path: archive }, ending: /^Verified library backup exported \(\d+ items?\): / },
      { label: 'Restore Backup…', command: 'library_backup_restore_v1', word: restore, running: 'Restoring library backup…',
        answer: { path: archive }, ending: /^Backup restored: /, refresh: true },
      { tab: 'project', label: 'Import Project Files…', command: 'library_import_files_v1', word: imports, running: 'Importing project files…',
        answer: { paths: [projectFile] }, ending: /^1 added · 0 already stored$/, refresh: true },
      { tab: 'artwork', label: 'Import Artwork…', command: 'library_import_files_v1', word: imports, running: 'Importing artwork…',
        answer: { paths: [artwork('chosen.png', 173)] }, ending: /^1 artwork added · 0 already stored$/, refresh: true },
      { tab: 'artwork', label: 'Import Folder…', command: 'library_import_folder_v1', word: imports, running: 'Importing folder…',
        answer: { path: folder }, ending: /^Folder import: 1 added · 0 duplicates$/, refresh: true },
    ];
    for (const { tab, label, command, word, running, answer, ending, refresh } of uses) {
      if (tab) await page.click(`#kv-lib-dialog .kv-lib-tab[data-tab="${tab}"]`);
      for (const chosen of [true, false]) {
        const name = `${label} ${chosen ? 'with a choice' : 'closed'}`;
        const before = await words(word);
        await queueDialogs(chosen ? answer : {});
        // The call held on its way stands for the host's dialog still open. The panel ignores a press
        // while the last use (or its listing) is still ending, as a person's would be.
        const held = await holdCommand(page, command);
        await page.waitForFunction(() => !window.KVDesignLibraryNative.busy);
        await page.click(`#kv-lib-dialog button:text("${label}")`);
        await held.arrived;
        await page.waitForTimeout(100);
        assert.deepEqual(await panelStatus(page), { text: '', tone: 'info' }, `${name}: nothing runs while the dialog is open`);
        // The host's word that a choice was made (this host records its events, the test relays them).
        if (chosen) {
          await emit(word);
          assert.deepEqual(await panelStatus(page), { text: running, tone: 'info' }, name);
        }
        const answered = page.waitForResponse((response) => response.url().endsWith(`/ipc/${command}`));
        // The use ends with the library listed again; a listing the connection lost ends it as well
        // (the panel then says the library is unlisted), so the next use never meets it on its way.
        const listedAgain = chosen && refresh ? requestEnded(page, '/ipc/library_list_v1') : null;
        held.release();
        await answered;
        await held.stop();
        if (chosen) {
          assert.equal((await waitForPanelStatus(page, ending)).tone, 'success', name);
          await listedAgain;
        } else {
          await page.waitForTimeout(100);
          assert.deepEqual(await panelStatus(page), { text: '', tone: 'info' }, `${name}: the clean line the use started on`);
        }
        assert.equal(await words(word) - before, chosen ? 1 : 0, `${name}: the host says so only once a choice was made`);
      }
    }
    // A word that comes when nothing of its kind runs says nothing.
    for (const word of [backup, restore, imports]) await emit(word);
    assert.deepEqual(await panelStatus(page), { text: '', tone: 'info' });
  });
});

// The integrity check only reports a stored file that has gone; once it has, the sentences that
// send the user to it say what mends the item instead, and that way does mend it.
test('after Verify Integrity found stored files missing, Backup, Use Artwork and Open Project say what mends them', async () => {
  await withLibrary(async ({ page }) => {
    const saved = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
      headers: { 'content-type': 'application/octet-stream', 'x-kv-lib-name': 'Gone%20project' }, body: JSON.stringify(ordinaryProject('Gone project', 9)) });
    const { item: project } = await saved.json();
    await page.evaluate(() => window.KVDesignLibraryNative.open('artwork'));
    await queueDialogs({ paths: [artwork('gone-file.png', 201)] });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Artwork…")');
    await waitForPanelStatus(page, /artwork added/);
    const library = await listed(page);
    const item = library.items.find((entry) => entry.filename === 'gone-file.png');
    const archive = path.join(files, 'before-loss.tgz');
    await queueDialogs({ path: archive });
    await page.click('#kv-lib-dialog button:text("Backup Library…")');
    await waitForPanelStatus(page, /^Verified library backup exported/);
    const kept = [item, project].map(({ sha256 }) => {
      const blob = path.join(library.storageRoot, 'blobs', sha256.slice(0, 2), `${sha256}.bin`);
      const bytes = readFileSync(blob);
      rmSync(blob);
      return { blob, bytes };
    });
    try {
      await missingFileAdvice(page, item, project, archive);
    } finally {
      // The later tests of this library back it up whole.
      for (const { blob, bytes } of kept) if (!existsSync(blob)) writeFileSync(blob, bytes);
    }
  });
});

// The check, and the sentences after it, over a library whose stored files for the artwork `item`
// and for `project` have gone; the backup at `archive` was made before.
async function missingFileAdvice(page, item, project, archive) {
  const [first, second] = [item, project].sort((a, b) => (a.sha256 < b.sha256 ? -1 : 1));
  const backupRefusal = `Backup failed: Cannot back up missing library blob ${first.sha256}; run Verify Integrity first.`;
  const missing = 'Stored library file is missing. Run Verify Integrity.';
  const mend = (names) => `Verify Integrity cannot rebuild the stored file of ${names}. Restore Backup… from a backup that holds it `
    + 'puts the file back; otherwise remove the item with Move to Trash and Delete Permanently.';
  const mendAll = (names) => `Verify Integrity cannot rebuild the stored files of ${names}. Restore Backup… from a backup that holds `
    + 'them puts the files back; otherwise remove the items with Move to Trash and Delete Permanently.';
  const advice = mend(`"${first.name}"`);
  // Before the check, the host's own sentences send the user to it.
  await queueDialogs({ path: path.join(files, 'after-loss.tgz') });
  await page.click('#kv-lib-dialog button:text("Backup Library…")');
  assert.deepEqual(await waitForPanelStatus(page, backupRefusal), { text: backupRefusal, tone: 'error' });

  await page.click('#kv-lib-dialog button:text("Verify Integrity")');
  const checked = await waitForPanelStatus(page, /^Integrity issues: /);
  assert.equal(checked.tone, 'warning');
  assert.match(checked.text, /; 2 missing, 0 corrupt; /);
  const names = (await listed(page)).items.filter((entry) => entry.id === item.id || entry.id === project.id).map((entry) => `"${entry.name}"`);
  assert.ok(checked.text.endsWith(`left in place. ${mendAll(names.join(' and '))}`), checked.text);

  await queueDialogs({ path: path.join(files, 'after-loss.tgz') });
  await page.click('#kv-lib-dialog button:text("Backup Library…")');
  assert.deepEqual(await waitForPanelStatus(page, `${backupRefusal} ${advice}`), { text: `${backupRefusal} ${advice}`, tone: 'error' });
  await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="artwork"]');
  await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
  assert.equal((await waitForPanelStatus(page, `Could not load artwork: ${missing} ${mend(`"${item.name}"`)}`)).tone, 'error');
  // Open Project closes the panel first: the page's status line says it.
  await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="project"]');
  await page.click(`#kv-lib-dialog article[data-item-id="${project.id}"] .kv-primary`);
  const opened = `Could not open project: ${missing} ${mend(`"${project.name}"`)}`;
  await page.waitForFunction((expected) => document.getElementById('kv-status').textContent === expected, opened, { timeout: 10000 }).catch(() => undefined);
  assert.deepEqual(await statusLine(page), { text: opened, tone: 'error', elements: 0 });
  await page.evaluate(() => window.KVDesignLibraryNative.open());

  // The advice holds: the earlier backup puts the file back, and the next check is clean.
  await queueDialogs({ path: archive });
  await page.click('#kv-lib-dialog button:text("Restore Backup…")');
  await waitForPanelStatus(page, /^Backup restored: /);
  await page.click('#kv-lib-dialog button:text("Verify Integrity")');
  assert.equal((await waitForPanelStatus(page, /^Integrity (verified|issues): /)).tone, 'success');
}

// Holds the host's reply to `name` until the returned release is called: the request has reached
// the route by the time `reached` settles.
function holdReply(page, name) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  let arrived;
  const reached = new Promise((resolve) => { arrived = resolve; });
  let passed;
  const passedOn = new Promise((resolve) => { passed = resolve; });
  page.route(`**/ipc/${name}`, async (route) => {
    arrived();
    await gate;
    await route.continue();
    passed();
  });
  return { reached, async release() { release(); await passedOn; await page.unroute(`**/ipc/${name}`); } };
}

test('long library work says what runs until the host answers, and a closed dialog shows nothing', async () => {
  await withLibrary(async ({ page, sent }) => {
    const saved = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
      headers: { 'content-type': 'application/octet-stream' }, body: JSON.stringify(ordinaryProject('Long work', 4)) });
    assert.equal(saved.status, 200);
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    const archive = path.join(files, 'long-work.tgz');
    const storageButtons = () => page.$$eval('#kv-lib-dialog .kv-lib-storage-buttons button',
      (buttons) => Object.fromEntries(buttons.map((control) => [control.textContent, control.disabled])));
    const calls = (name) => sent.filter((call) => call.name === name).length;

    // The backup and the restore: the line says what runs, and both stay shut until it ends.
    // The line waits for the host's word that a file was chosen, which this host records and the
    // test relays.
    for (const { label, command, running, done, word } of [
      { label: 'Backup Library…', command: 'library_backup_export_v1', running: 'Backing up library…', done: /^Verified library backup exported/, word: 'corvenstead-library-backup-writing' },
      { label: 'Restore Backup…', command: 'library_backup_restore_v1', running: 'Restoring library backup…', done: /^Backup restored: /, word: 'corvenstead-library-backup-reading' },
    ]) {
      const held = holdReply(page, command);
      await queueDialogs({ path: archive });
      await page.click(`#kv-lib-dialog button:text("${label}")`);
      await held.reached;
      await page.evaluate((event) => window.__corvensteadHostEmit(event, {}), word);
      assert.deepEqual(await panelStatus(page), { text: running, tone: 'info' }, label);
      assert.deepEqual(await storageButtons(), { 'Backup Library…': true, 'Restore Backup…': true, 'Verify Integrity': false, 'Recovered files': false }, label);
      // A second start while the first runs is not sent.
      await page.$eval('#kv-lib-dialog .kv-lib-storage-buttons button', (control) => control.click());
      await page.evaluate((text) => [...document.querySelectorAll('#kv-lib-dialog button')].find((control) => control.textContent === text).click(), label);
      assert.equal(calls(command), 1, label);
      await held.release();
      assert.equal((await waitForPanelStatus(page, done)).tone, 'success', label);
      // A restore lists the library again before it opens the buttons; the line comes first.
      await page.waitForFunction(() => [...document.querySelectorAll('#kv-lib-dialog .kv-lib-storage-buttons button')]
        .every((control) => !control.disabled));
      assert.deepEqual(await storageButtons(), { 'Backup Library…': false, 'Restore Backup…': false, 'Verify Integrity': false, 'Recovered files': false }, label);
    }

    // Verify Integrity and the imports.
    const verify = holdReply(page, 'library_verify_integrity_v1');
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    await verify.reached;
    assert.deepEqual(await panelStatus(page), { text: 'Verifying library integrity…', tone: 'info' });
    await verify.release();
    await waitForPanelStatus(page, /^Integrity verified: /);

    // The imports and the restore with the dialog closed without a choice: the line is the clean
    // one the use started on, not the check's line before it, from start to end.
    for (const { tab, label, command } of [
      { tab: 'project', label: 'Import Project Files…', command: 'library_import_files_v1' },
      { tab: 'artwork', label: 'Import Artwork…', command: 'library_import_files_v1' },
      { tab: 'artwork', label: 'Import Folder…', command: 'library_import_folder_v1' },
      { tab: 'project', label: 'Restore Backup…', command: 'library_backup_restore_v1' },
    ]) {
      await page.evaluate((id) => window.KVDesignLibraryNative.open(id), tab);
      const held = holdReply(page, command);
      await queueDialogs({});
      await page.click(`#kv-lib-dialog button:text("${label}")`);
      await held.reached;
      assert.deepEqual(await panelStatus(page), { text: '', tone: 'info' }, label);
      const answered = page.waitForResponse((response) => response.url().endsWith(`/ipc/${command}`));
      await held.release();
      await answered;
      await page.waitForTimeout(100);
      assert.deepEqual(await panelStatus(page), { text: '', tone: 'info' }, label);
    }
  });
});

// Each use of the panel starts on a clean status line: a refusal shown for an earlier use must not
// stay through a later one that ends without a line of its own (an opened project, a star, a file
// dialog closed without a choice), where it would speak of work no longer in question.
test('a later use that ends without a line of its own leaves no earlier refusal on the panel', async () => {
  await withLibrary(async ({ page }) => {
    const saved = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
      headers: { 'content-type': 'application/octet-stream', 'x-kv-lib-name': 'Clean%20line' }, body: JSON.stringify(ordinaryProject('Clean line', 3)) });
    const { item: project } = await saved.json();
    const { item: art, star } = await importedStar(page, 'clean-line.png', 141);
    const refuseOnce = (command) => page.route(`**/ipc/${command}`, (route) => route.fulfill({ status: 400,
      contentType: 'application/json', body: JSON.stringify('Library is busy.') }), { times: 1 });
    const cases = [
      {
        name: 'a refused Use Artwork, then an opened project',
        refused: async () => {
          await refuseOnce('library_use_artwork_v1');
          await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="artwork"]');
          await page.click(`#kv-lib-dialog article[data-item-id="${art.id}"] .kv-primary`);
          return 'Could not load artwork: Library is busy.';
        },
        later: async () => {
          await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="project"]');
          await page.click(`#kv-lib-dialog article[data-item-id="${project.id}"] .kv-primary`);
          await page.waitForFunction((id) => window.KVDesignLibraryNative.getActiveProject()?.id === id &&
            !window.QMSProjectAuthorityG139.busy, project.id);
          await page.evaluate(() => window.KVDesignLibraryNative.open('artwork'));
        },
      },
      {
        name: 'a refused star, then a star',
        refused: async () => {
          await refuseOnce('library_edit_meta_v1');
          await page.click(star);
          return 'Library is busy.';
        },
        later: async () => {
          await page.click(star);
          await page.waitForFunction((selector) => document.querySelector(selector)?.textContent === '\u2605', star);
        },
      },
      {
        name: 'a refused backup, then an import whose file dialog is closed',
        refused: async () => {
          await refuseOnce('library_backup_export_v1');
          await queueDialogs({ path: path.join(files, 'clean-line.tgz') });
          await page.click('#kv-lib-dialog button:text("Backup Library…")');
          return 'Backup failed: Library is busy.';
        },
        later: async () => {
          await queueDialogs({});
          const answered = page.waitForResponse((response) => response.url().endsWith('/ipc/library_import_files_v1'));
          await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Artwork…")');
          await answered;
          await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent !== 'Importing artwork…');
        },
      },
    ];
    for (const { name, refused, later } of cases) {
      const refusal = await refused();
      assert.deepEqual(await waitForPanelStatus(page, refusal), { text: refusal, tone: 'error' }, name);
      await later();
      assert.deepEqual(await panelStatus(page), { text: '', tone: 'info' }, name);
    }
  });
});


// A library entry's name holds 100 characters, a project's name 160 bytes of UTF-8: a project
// entry is never given a name its project cannot take. An artwork entry names no project.
test('a project entry refuses a name longer than a project name may be, in the save dialog and in the details', async () => {
  const tooLong = (bytes) => `This name is too long for a project: a project name holds at most 160 bytes of text, and this one takes ${bytes} (an emoji takes 4, most accented letters 2). Shorten it.`;
  const cases = [
    { name: 'forty emoji fill a project name', typed: '😀'.repeat(40), refusal: null },
    { name: 'forty-one emoji', typed: '😀'.repeat(41), refusal: tooLong(164) },
    { name: 'a hundred emoji fit the entry only', typed: '😀'.repeat(100), refusal: tooLong(400) },
    { name: 'control characters and outer spaces are not stored', typed: `  ${'😀'.repeat(40)}\u0007  `, refusal: null },
  ];
  await withLibrary(async ({ page, sent }) => {
    const linked = await saveLinkedCrest(page);
    for (const example of cases) {
      const before = sent.length;
      await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save as New Copy")');
      await page.fill('#kv-lib-save-name', example.typed);
      await confirmSave(page);
      const dialog = await saveDialog(page);
      if (example.refusal === null) {
        assert.deepEqual({ open: dialog.open, saved: lastArgs(sent, 'library_save_session_v1').name },
          { open: false, saved: example.typed.trim() }, example.name);
      } else {
        assert.deepEqual({ open: dialog.open, error: dialog.error, sent: sent.slice(before).map((call) => call.name) },
          { open: true, error: example.refusal, sent: [] }, example.name);
        await page.click('#kv-lib-confirm-dialog button:text("Cancel")');
      }
      await page.waitForFunction(() => !document.getElementById('kv-lib-confirm-dialog').open);

      const renamed = sent.length;
      await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), linked.id);
      await openDetailOf(page, linked.id);
      await page.fill('#kv-lib-detail-name', example.typed);
      await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
      if (example.refusal === null) {
        await waitForPanelStatus(page, /^Updated "/);
        assert.equal(lastArgs(sent, 'library_edit_meta_v1').name, example.typed, example.name);
      } else {
        await page.waitForFunction(() => document.querySelector('#kv-lib-detail-dialog .kv-lib-status').dataset.tone === 'error');
        assert.deepEqual({ status: await page.textContent('#kv-lib-detail-dialog .kv-lib-status'),
          sent: sent.slice(renamed).map((call) => call.name) }, { status: example.refusal, sent: [] }, example.name);
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.getElementById('kv-lib-detail-dialog').open);
      }
    }

    const { item } = await importedStar(page, 'long-name.png', 120);
    await openDetailOf(page, item.id);
    await page.fill('#kv-lib-detail-name', '😀'.repeat(100));
    await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
    await waitForPanelStatus(page, `Updated "${'😀'.repeat(100)}".`);
  });
});

// Imports one artwork into the open panel: its listed item and the selector of its card's star.
async function importedStar(page, name, shade) {
  await page.evaluate(() => window.KVDesignLibraryNative.open('artwork'));
  await queueDialogs({ paths: [artwork(name, shade)] });
  await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Artwork…")');
  await waitForPanelStatus(page, /artwork added/);
  const item = (await listed(page)).items.find((entry) => entry.filename === name);
  const star = `#kv-lib-dialog article[data-item-id="${item.id}"] .kv-lib-star`;
  await page.waitForSelector(star);
  return { item, star };
}

// Each click on a star turns the favourite over from what the click before it asked for, even when
// that change has not come back in a listing yet: two quick clicks leave the item as it was.
test('two quick clicks on a star leave the favourite as it was', async () => {
  await withLibrary(async ({ page, sent }) => {
    const { item, star } = await importedStar(page, 'starred-twice.png', 17);
    const edits = sent.filter((call) => call.name === 'library_edit_meta_v1').length;
    // A double click: the second comes before the first one's change is listed.
    await page.$eval(star, (button) => { button.click(); button.click(); });
    while (sent.filter((call) => call.name === 'library_edit_meta_v1').length < edits + 2) await page.waitForTimeout(20);
    assert.deepEqual(sent.filter((call) => call.name === 'library_edit_meta_v1').slice(edits).map((call) => call.args),
      [{ itemId: item.id, favorite: true }, { itemId: item.id, favorite: false }]);
    await page.waitForFunction(async (id) => {
      const listing = await window.CorvensteadHost.invoke('library_list_v1', {});
      return listing.items.find((entry) => entry.id === id).favorite === false;
    }, item.id);
    await page.waitForFunction((selector) => document.querySelector(selector).textContent === '☆', star);
  });
});

// A double click on an item's action does the action once: the second click comes while the first
// is still on its way and would act on an item that has moved on (a second copy, or a trashed item
// not found any more shown as a failure over the first click's success).
test('a double click on an item action acts once and reports the first click\'s result', async () => {
  await withLibrary(async ({ page, sent }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open('artwork'));
    await queueDialogs({ paths: [artwork('twice-a.png', 61), artwork('twice-b.png', 62)] });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Artwork…")');
    await waitForPanelStatus(page, /artwork added/);
    const stored = (await listed(page)).items;
    const [a, b] = ['twice-a.png', 'twice-b.png'].map((name) => stored.find((entry) => entry.filename === name));
    const doubleClick = (selector) => page.$eval(selector, (button) => { button.click(); button.click(); });
    const cardButton = (id, label) => `#kv-lib-dialog article[data-item-id="${id}"] button:text("${label}")`;
    const detailButton = async (id, label) => {
      await openDetailOf(page, id);
      return `#kv-lib-detail-dialog button:text("${label}")`;
    };
    const steps = [
      { command: 'library_duplicate_v1', button: () => detailButton(a.id, 'Duplicate'), status: `Created duplicate "${a.name} (copy)".` },
      { command: 'library_trash_v1', button: () => detailButton(a.id, 'Move to Trash'), status: TEXT.trashed },
      { command: 'library_trash_v1', button: () => detailButton(b.id, 'Move to Trash'), status: TEXT.trashed },
      { tab: 'trash', command: 'library_restore_trash_v1', button: () => cardButton(a.id, 'Restore'), status: 'Restored item from Trash.' },
      { command: 'library_purge_trash_v1', button: () => cardButton(b.id, 'Delete'), status: 'Permanently removed 1 trashed item.',
        question: QUESTION.purge(b.name) },
    ];
    for (const step of steps) {
      if (step.tab) await page.click(`#kv-lib-dialog .kv-lib-tab[data-tab="${step.tab}"]`);
      const before = sent.filter((call) => call.name === step.command).length;
      await doubleClick(await step.button());
      // The second click asks no second question.
      if (step.question) await confirmQuestion(page, step.question);
      await waitForPanelStatus(page, step.status);
      await page.waitForTimeout(300);
      assert.equal(await page.$eval('#kv-confirm', (dialog) => dialog.open), false, step.command);
      assert.equal((await panelStatus(page)).text, step.status, step.command);
      assert.equal(sent.filter((call) => call.name === step.command).length, before + 1, step.command);
    }
    assert.equal((await listed(page)).items.filter((entry) => entry.filename === 'twice-a.png').length, 2);
  });
});

// The second click may come once the first change is made but before the listing after it has come
// back: the card still shows the older favourite, and the click turns over what the first asked for.
test('a star click while the listing after the first change is on its way turns that change over', async () => {
  await withLibrary(async ({ page, sent }) => {
    const { item, star } = await importedStar(page, 'starred-while-listing.png', 23);
    const edits = () => sent.filter((call) => call.name === 'library_edit_meta_v1').map((call) => call.args);
    const before = edits().length;
    // The listing after the first change is held until the second click.
    let held = null;
    await page.route('**/ipc/library_list_v1', (route) => { held = route; }, { times: 1 });
    await page.click(star);
    while (held === null) await page.waitForTimeout(20);
    assert.deepEqual(edits().slice(before), [{ itemId: item.id, favorite: true }]);
    assert.equal(await page.textContent(star), '\u2606', 'the listing after the change has not come back');
    await page.click(star);
    await held.continue();
    while (edits().length < before + 2) await page.waitForTimeout(20);
    assert.deepEqual(edits().slice(before), [{ itemId: item.id, favorite: true }, { itemId: item.id, favorite: false }]);
    await page.waitForFunction(async (id) => {
      const listing = await window.CorvensteadHost.invoke('library_list_v1', {});
      return listing.items.find((entry) => entry.id === id).favorite === false;
    }, item.id);
    await page.waitForFunction((selector) => document.querySelector(selector).textContent === '\u2606', star);
  });
});

// Each click asks for the other state of what the one before it asked for: three quick clicks end
// starred, and a click made while the first change is refused ends in what that click asked for.
test('star clicks end in the state the last click asked for, also when the first change is refused', async () => {
  await withLibrary(async ({ page, sent }) => {
    const { item, star } = await importedStar(page, 'starred-three-times.png', 31);
    const favorites = () => sent.filter((call) => call.name === 'library_edit_meta_v1').map((call) => call.args.favorite);
    const settled = async (favorite) => {
      await page.waitForFunction(async ([id, wanted]) => {
        const listing = await window.CorvensteadHost.invoke('library_list_v1', {});
        return listing.items.find((entry) => entry.id === id).favorite === wanted;
      }, [item.id, favorite]);
      await page.waitForFunction(([selector, text]) => document.querySelector(selector)?.textContent === text,
        [star, favorite ? '\u2605' : '\u2606']);
    };

    await page.click(star, { clickCount: 3 });
    while (favorites().length < 3) await page.waitForTimeout(20);
    assert.deepEqual(favorites(), [true, false, true]);
    await settled(true);

    // The first change is refused once the second click has come.
    let refuse;
    const refused = new Promise((resolve) => { refuse = resolve; });
    let arrived = false;
    await page.route('**/ipc/library_edit_meta_v1', async (route) => {
      arrived = true;
      await refused;
      await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify('Library is busy.') });
    }, { times: 1 });
    await page.click(star);
    while (!arrived) await page.waitForTimeout(20);
    await page.click(star);
    refuse();
    while (favorites().length < 5) await page.waitForTimeout(20);
    assert.deepEqual(favorites().slice(3), [false, true]);
    await settled(true);
  });
});

// Each removal from the trash for good asks first. A no, by Cancel or by Escape, sends nothing and
// leaves the trash, its cards, the panel's line and the dialogs under the question as they were;
// a yes removes what the question named, and only that.
test('deleting from the Trash for good asks first; a no keeps everything, a yes removes what it named', async () => {
  await withLibrary(async ({ page, sent }) => {
    await elsewhere('library_purge_trash_v1', { itemId: null });
    await page.evaluate(() => window.KVDesignLibraryNative.open('artwork'));
    const names = ['for-good-a.png', 'for-good-b.png', 'for-good-c.png', 'for-good-d.png'];
    await queueDialogs({ paths: names.map((name, index) => artwork(name, 81 + index)) });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Artwork…")');
    await waitForPanelStatus(page, /artwork added/);
    const stored = (await listed(page)).items;
    const [a, b, c, d] = names.map((name) => stored.find((entry) => entry.filename === name));
    const deletedAt = {};
    for (const item of [a, b, c, d]) deletedAt[item.id] = (await elsewhere('library_trash_v1', { itemId: item.id })).deletedAt;
    await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 4);

    const detailOpen = () => page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open);
    const purges = () => sent.filter((call) => call.name === 'library_purge_trash_v1').map((call) => call.args);
    const trashIds = async () => (await listed(page)).trash.map((entry) => entry.item.id).sort();
    const sorted = (...items) => items.map((item) => item.id).sort();
    const cases = [
      {
        name: 'Delete Permanently in the detail',
        start: async () => {
          if (!(await detailOpen())) {
            await page.click(`#kv-lib-dialog article[data-item-id="${a.id}"] img`);
            await page.waitForFunction(() => document.getElementById('kv-lib-detail-dialog').open);
          }
          await page.click('#kv-lib-detail-dialog button:text("Delete Permanently")');
        },
        detail: true, question: QUESTION.purge(a.name), args: { itemId: a.id, deletedAt: deletedAt[a.id] }, status: 'Permanently removed 1 trashed item.',
        left: sorted(b, c, d),
      },
      {
        name: 'Delete on a card',
        start: () => page.click(`#kv-lib-dialog article[data-item-id="${b.id}"] button:text("Delete")`),
        detail: false, question: QUESTION.purge(b.name), args: { itemId: b.id, deletedAt: deletedAt[b.id] }, status: 'Permanently removed 1 trashed item.',
        left: sorted(c, d),
      },
      {
        name: 'Empty Trash',
        start: () => page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Empty Trash")'),
        detail: false, question: QUESTION.empty(2), args: { itemIds: [c.id, d.id] }, status: 'Permanently removed 2 trashed items.',
        left: [],
      },
    ];
    const declines = [
      ['Cancel', () => page.click('#kv-confirm-cancel')],
      ['Escape', () => page.keyboard.press('Escape')],
    ];
    for (const step of cases) {
      const trashBefore = await trashIds();
      for (const [way, decline] of declines) {
        const label = `${step.name}, declined by ${way}`;
        await page.evaluate(() => {
          const line = document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status');
          line.textContent = 'Shown before the question.';
        });
        const cardsBefore = await cardIds(page);
        const sentBefore = purges().length;
        await step.start();
        assert.deepEqual(await question(page), step.question, label);
        await decline();
        await page.waitForFunction(() => !document.getElementById('kv-confirm').open);
        await page.waitForTimeout(200);
        assert.deepEqual(purges().slice(sentBefore), [], label);
        assert.deepEqual(await trashIds(), trashBefore, label);
        assert.deepEqual(await cardIds(page), cardsBefore, label);
        assert.equal((await panelStatus(page)).text, 'Shown before the question.', label);
        assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), true, label);
        assert.equal(await detailOpen(), step.detail, label);
      }
      const sentBefore = purges().length;
      await step.start();
      await confirmQuestion(page, step.question);
      assert.deepEqual(await waitForPanelStatus(page, step.status), { text: step.status, tone: 'info' }, step.name);
      assert.deepEqual(purges().slice(sentBefore), [step.args], step.name);
      assert.deepEqual(await trashIds(), step.left, step.name);
      assert.equal(await detailOpen(), false, step.name);
      await page.waitForFunction((left) => JSON.stringify([...document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article')]
        .map((card) => card.dataset.itemId).sort()) === JSON.stringify(left), step.left);
    }
  });
});

// Two trash entries that share an id, as a library comes to hold them: `name` stored, backed up and
// trashed, brought back live by a restore of that backup, renamed to `renamed` when given, and
// trashed again. The item and the two entries, the first trashed first.
async function trashedTwice(name, renamed = null) {
  const item = await storedProject(name);
  const archive = path.join(files, `${name.replace(/[^A-Za-z0-9]+/g, '-')}.tgz`);
  await queueDialogs({ path: archive });
  await elsewhere('library_backup_export_v1', {});
  const first = await elsewhere('library_trash_v1', { itemId: item.id });
  await queueDialogs({ path: archive });
  assert.equal((await elsewhere('library_backup_restore_v1', {})).imported, 1, name);
  if (renamed !== null) await elsewhere('library_edit_meta_v1', { itemId: item.id, name: renamed });
  await new Promise((resolve) => { setTimeout(resolve, 5); });
  const second = await elsewhere('library_trash_v1', { itemId: item.id });
  assert.notEqual(first.deletedAt, second.deletedAt, name);
  return { item, first, second };
}

// Two trash entries may share an id: an item trashed, brought back live by a backup restore and
// trashed again. Delete on one of their cards removes that entry only; the other stays in the Trash.
test('Delete of one of two trash entries that share an id removes that entry only', async () => {
  await withLibrary(async ({ page, sent }) => {
    const { item, first, second } = await trashedTwice('Twice trashed');

    await page.evaluate(() => window.KVDesignLibraryNative.open('trash'));
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
    await page.waitForFunction((id) => document.querySelectorAll(`#kv-lib-dialog article[data-item-id="${id}"]`).length === 2, item.id);
    await page.locator(`#kv-lib-dialog article[data-item-id="${item.id}"]`).first().locator('button:text("Delete")').click();
    await confirmQuestion(page, QUESTION.purge('Twice trashed'));
    assert.deepEqual(await waitForPanelStatus(page, 'Permanently removed 1 trashed item.'), { text: 'Permanently removed 1 trashed item.', tone: 'info' });
    const purged = lastArgs(sent, 'library_purge_trash_v1');
    assert.equal(purged.itemId, item.id);
    const left = (await listed(page)).trash.map((entry) => entry.deletedAt);
    assert.equal(left.length, 1);
    assert.deepEqual([purged.deletedAt, left[0]].sort(), [first.deletedAt, second.deletedAt].sort());
    await page.waitForFunction((id) => document.querySelectorAll(`#kv-lib-dialog article[data-item-id="${id}"]`).length === 1, item.id);
  });
});

// Restore on one of two trash entries sharing an id brings back that entry, not the first of the
// id: here the item was renamed after a backup restore brought it back, so the two entries are two
// versions of it. The other stays in the Trash. From the card and from the detail alike.
test('Restore of one of two trash entries that share an id brings back that entry only', async () => {
  await withLibrary(async ({ page, sent }) => {
    const cases = [
      { what: 'Restore on the card', name: 'Twice trashed card',
        press: (card) => card.locator('button:text-is("Restore")').click() },
      { what: 'Restore from Trash in the detail', name: 'Twice trashed detail',
        press: async (card) => {
          await card.locator('img').click();
          await page.click('#kv-lib-detail-dialog button:text("Restore from Trash")');
        } },
    ];
    for (const c of cases) {
      const renamed = `${c.name}, renamed`;
      const { item, first, second } = await trashedTwice(c.name, renamed);

      await page.evaluate(() => window.KVDesignLibraryNative.open('trash'));
      await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
      const cards = `#kv-lib-dialog article[data-item-id="${item.id}"]`;
      await page.waitForFunction((selector) => document.querySelectorAll(selector).length === 2, cards);
      await c.press(page.locator(cards).filter({ hasText: renamed }));
      const restored = 'Restored item from Trash.';
      assert.deepEqual(await waitForPanelStatus(page, restored), { text: restored, tone: 'success' }, c.what);
      const now = await listed(page);
      assert.deepEqual(now.items.filter((entry) => entry.id === item.id).map((entry) => entry.name), [renamed], c.what);
      const left = now.trash.filter((entry) => entry.item.id === item.id);
      assert.deepEqual(left.map((entry) => [entry.item.name, entry.deletedAt]), [[c.name, first.deletedAt]], c.what);
      assert.deepEqual(lastArgs(sent, 'library_restore_trash_v1'), { itemId: item.id, deletedAt: second.deletedAt }, c.what);
      await page.waitForFunction((selector) => document.querySelectorAll(selector).length === 1, cards);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);
    }
  });
});

// A press on one of two trash entries sharing an id while the other's Delete or Restore is still on
// its way is a change of its own entry: it asks its question and removes that entry, where a double
// click on one entry acts once.
test('Delete of one of two trash entries sharing an id while the other\'s change is on its way removes it too', async () => {
  await withLibrary(async ({ page, sent }) => {
    const cases = [
      { what: 'Delete, then Delete of the other', name: 'Twice deleted', command: 'library_purge_trash_v1',
        press: async (card) => {
          await card.locator('button:text-is("Delete")').click();
          await confirmQuestion(page, QUESTION.purge('Twice deleted'));
        }, live: false },
      { what: 'Restore, then Delete of the other', name: 'Restored, deleted', command: 'library_restore_trash_v1',
        press: (card) => card.locator('button:text-is("Restore")').click(), live: true },
    ];
    for (const c of cases) {
      const { item, first, second } = await trashedTwice(c.name);
      await page.evaluate(() => window.KVDesignLibraryNative.open('trash'));
      await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
      const cards = `#kv-lib-dialog article[data-item-id="${item.id}"]`;
      await page.waitForFunction((selector) => document.querySelectorAll(selector).length === 2, cards);
      const [one, other] = [page.locator(cards).nth(0), page.locator(cards).nth(1)];
      const before = sent.length;
      const held = await holdCommand(page, c.command);
      await c.press(one);
      await held.arrived;
      await other.locator('button:text-is("Delete")').click();
      await confirmQuestion(page, QUESTION.purge(c.name));
      held.release();
      await waitForPanelStatus(page, 'Permanently removed 1 trashed item.');
      await held.stop();
      const changes = sent.slice(before).filter((call) => call.name === c.command || call.name === 'library_purge_trash_v1');
      assert.deepEqual(changes.map((call) => [call.name, call.args.itemId]), [[c.command, item.id], ['library_purge_trash_v1', item.id]], c.what);
      assert.deepEqual(changes.map((call) => call.args.deletedAt).sort(), [first.deletedAt, second.deletedAt].sort(), c.what);
      const now = await listed(page);
      assert.deepEqual(now.trash.filter((entry) => entry.item.id === item.id), [], c.what);
      assert.equal(now.items.some((entry) => entry.id === item.id), c.live, c.what);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);
    }
  });
});

// The entry a detail shows is gone once another window restores it, even while another entry
// sharing its id stays in the Trash: Restore from Trash there then closes the detail and says so on
// the panel's line, instead of offering the gone entry again and refusing every press the same way.
test('a trash detail whose entry another window restored closes though another entry shares its id', async () => {
  await withLibrary(async ({ page, sent }) => {
    const { item, first, second } = await trashedTwice('Shared detail', 'Shared detail, renamed');
    await page.evaluate(() => window.KVDesignLibraryNative.open('trash'));
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
    const cards = `#kv-lib-dialog article[data-item-id="${item.id}"]`;
    await page.waitForFunction((selector) => document.querySelectorAll(selector).length === 2, cards);
    await page.locator(cards).filter({ hasText: 'Shared detail, renamed' }).locator('img').click();
    await page.waitForFunction(() => document.getElementById('kv-lib-detail-dialog').open);
    const shown = { itemId: item.id, deletedAt: second.deletedAt };
    await elsewhere('library_restore_trash_v1', shown);

    await page.click('#kv-lib-detail-dialog button:text("Restore from Trash")');
    await page.locator('#kv-lib-dialog .kv-lib-main > .kv-lib-status')
      .filter({ hasText: '"Shared detail, renamed" was no longer in the Trash (restored or deleted in another window); nothing was restored.' })
      .waitFor({ timeout: 10000 });
    assert.equal(await page.evaluate(() => document.getElementById('kv-lib-detail-dialog').open), false);
    assert.deepEqual(lastArgs(sent, 'library_restore_trash_v1'), shown);
    const left = (await listed(page)).trash.filter((entry) => entry.item.id === item.id);
    assert.deepEqual(left.map((entry) => [entry.item.name, entry.deletedAt]), [['Shared detail', first.deletedAt]]);
    await page.waitForFunction((selector) => document.querySelectorAll(selector).length === 1, cards);
  });
});
