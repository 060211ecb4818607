// The Design Library panel in two windows over one browser test host, whose library lies under the
// harness's scratch $XDG_DATA_HOME: what one window shows while the other renames, refiles, trashes,
// restores or deletes the same entries, and what the first window's actions then do to them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { assetMeta, designPng } from './collection-designs.mjs';
import { files, host, openEditor, queueDialogs, recordCommands, usePageHost } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';
import { ipcElsewhere as elsewhere, ordinaryProject, saveDialog, storedProject } from './library-panel.mjs';

usePageHost({ scratch: 'library-two-windows' });

async function storedProjects(...names) {
  const items = [];
  for (const name of names) items.push(await storedProject(name));
  return items;
}

const listed = () => elsewhere('library_list_v1', {});

// Leaves the library empty, trash included, for the next test.
async function emptyLibrary() {
  for (const item of (await listed()).items) await elsewhere('library_trash_v1', { itemId: item.id });
  await elsewhere('library_purge_trash_v1', { itemId: null });
}

// Two windows of the editor, each with the library commands it sends recorded; afterwards neither
// may have produced a page error, console error or policy violation.
async function withTwoWindows(body) {
  await emptyLibrary();
  const windows = [await openEditor(), await openEditor()];
  const [one, two] = windows.map((editor) => ({ ...editor, sent: recordCommands(editor.page, 'library_') }));
  try {
    await body(one, two);
    for (const editor of windows) {
      const { pageErrors, consoleErrors, violations } = await editor.problems();
      assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
    }
  } finally {
    for (const editor of windows) {
      await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
      await editor.context.close();
    }
  }
}

const panelStatus = (page) => page.$eval('#kv-lib-dialog .kv-lib-main > .kv-lib-status', (line) => ({ text: line.textContent, tone: line.dataset.tone }));

async function waitForPanelStatus(page, expected) {
  try {
    await page.waitForFunction((exact) => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent === exact,
      expected, { timeout: 10000 });
  } catch (_) {
    throw new Error(`panel status ${JSON.stringify(await panelStatus(page))}, waited for ${JSON.stringify(expected)}`);
  }
  return panelStatus(page);
}

const cardIds = (page) => page.$$eval('#kv-lib-dialog .kv-lib-grid article', (cards) => cards.map((card) => card.dataset.itemId).sort());

const waitForCards = (page, ids) => page.waitForFunction((wanted) => JSON.stringify([...document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article')]
  .map((card) => card.dataset.itemId).sort()) === JSON.stringify(wanted), [...ids].sort(), { timeout: 10000 });

// Settles once none of the page's host calls is on its way. A listing the panel started before a
// change to the library's files would read them after it and show the change early.
function hostCallsSettled(page) {
  let open = 0;
  let waiters = [];
  const isCall = (request) => new URL(request.url()).pathname.startsWith('/ipc/');
  const ended = (request) => {
    if (!isCall(request) || --open > 0) return;
    for (const resolve of waiters) resolve();
    waiters = [];
  };
  page.on('request', (request) => { if (isCall(request)) open += 1; });
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return () => (open === 0 ? Promise.resolve() : new Promise((resolve) => waiters.push(resolve)));
}

async function openTab(page, tab) {
  await page.evaluate((name) => window.KVDesignLibraryNative.open(name), tab);
  await page.click(`#kv-lib-dialog .kv-lib-tab[data-tab="${tab}"]`);
}

// The page's question once it is open: its title and text.
async function answerQuestion(page) {
  await page.locator('#kv-confirm[open]').waitFor();
  const asked = await page.evaluate(() => ({
    title: document.getElementById('kv-confirm-title').textContent,
    text: document.getElementById('kv-confirm-text').textContent,
  }));
  await page.click('#kv-confirm-ok');
  return asked;
}

const emptyQuestion = (count) => ({ title: 'Empty the Trash?',
  text: `${count === 1 ? 'The 1 item in the Trash is' : `All ${count} items in the Trash are`} removed for good. This cannot be undone.` });

const trashIds = async () => (await listed()).trash.map((entry) => entry.item.id).sort();

// Empty Trash removes what the question counted: an entry the other window trashed since stays,
// and when an entry counted has left the trash (restored there), nothing is removed and the trash is
// shown as it is now, to be asked about again.
test('Empty Trash removes the entries it counted, not those another window trashed or restored since', async () => {
  await withTwoWindows(async ({ page }, { page: other }) => {
    const [a, b, c, d] = await storedProjects('Empty A', 'Empty B', 'Empty C', 'Empty D');
    for (const item of [a, b]) await elsewhere('library_trash_v1', { itemId: item.id });
    await openTab(page, 'trash');
    await waitForCards(page, [a.id, b.id]);

    // The other window moves C to the trash: the first still shows two entries, and removes those.
    await openTab(other, 'project');
    await other.click(`#kv-lib-dialog article[data-item-id="${c.id}"] button:text("Details")`);
    await other.click('#kv-lib-detail-dialog button:text("Move to Trash")');
    await waitForPanelStatus(other, 'Moved item to Trash. Original disk files are untouched.');
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Empty Trash")');
    assert.deepEqual(await answerQuestion(page), emptyQuestion(2));
    assert.deepEqual(await waitForPanelStatus(page, 'Permanently removed 2 trashed items.'), { text: 'Permanently removed 2 trashed items.', tone: 'info' });
    assert.deepEqual(await trashIds(), [c.id]);
    await waitForCards(page, [c.id]);

    // D trashed too; the first window counts C and D, then the other restores C from its trash.
    await elsewhere('library_trash_v1', { itemId: d.id });
    await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
    await waitForCards(page, [c.id, d.id]);
    await openTab(other, 'trash');
    await other.click(`#kv-lib-dialog article[data-item-id="${c.id}"] button:text("Restore")`);
    await waitForPanelStatus(other, 'Restored item from Trash.');
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Empty Trash")');
    assert.deepEqual(await answerQuestion(page), emptyQuestion(2));
    const changed = 'The Trash changed since it was shown; nothing was removed. Look at the Trash again before emptying it.';
    assert.deepEqual(await waitForPanelStatus(page, changed), { text: changed, tone: 'error' });
    assert.deepEqual(await trashIds(), [d.id]);
    assert.ok((await listed()).items.some((item) => item.id === c.id));
    await waitForCards(page, [d.id]);

    // Asked again over the trash as shown now, it removes that.
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Empty Trash")');
    assert.deepEqual(await answerQuestion(page), emptyQuestion(1));
    await waitForPanelStatus(page, 'Permanently removed 1 trashed item.');
    assert.deepEqual(await trashIds(), []);
  });
});

const pageStatus = (page) => page.evaluate(() => {
  const line = document.getElementById('kv-status');
  return { text: line.textContent, tone: line.dataset.tone };
});

// Open Project closes the panel before the host answers, so the session layer shows the host's
// refusal: it reads as a refusal the panel finds itself, on the page and on the panel opened again.
test('Open Project of an entry another window trashed says that the project could not be opened', async () => {
  await withTwoWindows(async ({ page }, { page: other }) => {
    const [item] = await storedProjects('Gone crest');
    await openTab(page, 'project');
    await waitForCards(page, [item.id]);
    await openTab(other, 'project');
    await other.click(`#kv-lib-dialog article[data-item-id="${item.id}"] button:text("Details")`);
    await other.click('#kv-lib-detail-dialog button:text("Move to Trash")');
    await waitForPanelStatus(other, 'Moved item to Trash. Original disk files are untouched.');

    await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
    const refused = 'Could not open project: Library item not found';
    await page.waitForFunction((expected) => document.getElementById('kv-status').textContent === expected, refused, { timeout: 10000 })
      .catch(() => undefined);
    assert.deepEqual(await pageStatus(page), { text: refused, tone: 'error' });
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null);
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    await page.evaluate(() => { window.KVDesignLibraryNative.open(); });
    assert.deepEqual(await panelStatus(page), { text: refused, tone: 'error' });
    await waitForCards(page, []);
  });
});

// A command sent by the other window's own bridge.
const fromWindow = (page, command, args) => page.evaluate(([name, values]) => window.CorvensteadHost.invoke(name, values), [command, args]);

// Stores an artwork entry through the other window's Import Artwork…; its listed item.
async function importedArtwork(page, name, shade) {
  await queueDialogs({ paths: [writeImage(files, name, png(8, 6, () => [shade, 40, 90, 255]))] });
  await openTab(page, 'artwork');
  await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Artwork…")');
  await page.waitForFunction(() => / artwork added/.test(document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent));
  return (await listed()).items.find((item) => item.filename === name);
}

const detailOpen = (page) => page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open);

// An entry the other window trashed, restored or deleted since this one listed it: the host refuses
// to act on it where this window shows it, and the panel then lists the library again, so the entry
// is no longer offered there; a detail of it closes, its refusal moving to the panel's line. A
// Restore of a trash entry gone from the Trash has failed at nothing: the line says what became of
// the entry, as information.
test('an action on an entry another window moved or deleted meanwhile lists the library again', async () => {
  await withTwoWindows(async ({ page }, { page: other }) => {
    const card = (id, label) => `#kv-lib-dialog article[data-item-id="${id}"] button:text-is("${label}")`;
    const inDetail = (label) => `#kv-lib-detail-dialog button:text("${label}")`;
    const trashed = async (name) => {
      const [item] = await storedProjects(name);
      await fromWindow(other, 'library_trash_v1', { itemId: item.id });
      return item;
    };
    const cases = [
      { name: 'star, trashed there', tab: 'project', make: async () => (await storedProjects('Star gone'))[0],
        elsewhere: (item) => fromWindow(other, 'library_trash_v1', { itemId: item.id }),
        press: (item) => page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-lib-star`), line: 'Library item not found' },
      { name: 'Duplicate in the detail, trashed there', tab: 'project', detail: true, make: async () => (await storedProjects('Copy gone'))[0],
        elsewhere: (item) => fromWindow(other, 'library_trash_v1', { itemId: item.id }),
        press: () => page.click(inDetail('Duplicate')), line: 'Library item not found' },
      { name: 'Use Artwork, trashed there', tab: 'artwork', make: () => importedArtwork(other, 'gone-art.png', 120),
        elsewhere: (item) => fromWindow(other, 'library_trash_v1', { itemId: item.id }),
        press: (item) => page.click(card(item.id, 'Use Artwork')), line: 'Could not load artwork: Library item not found' },
      { name: 'Restore, restored there', tab: 'trash', make: () => trashed('Restored there'),
        elsewhere: (item) => fromWindow(other, 'library_restore_trash_v1', { itemId: item.id }),
        press: (item) => page.click(card(item.id, 'Restore')), tone: 'info',
        line: '"Restored there" was no longer in the Trash (restored or deleted in another window); nothing was restored.' },
      { name: 'Restore from Trash in the detail, deleted there', tab: 'trash', detail: true, make: () => trashed('Deleted there'),
        elsewhere: (item) => fromWindow(other, 'library_purge_trash_v1', { itemId: item.id }),
        press: () => page.click(inDetail('Restore from Trash')), tone: 'info',
        line: '"Deleted there" was no longer in the Trash (restored or deleted in another window); nothing was restored.' },
    ];
    for (const example of cases) {
      const item = await example.make();
      await openTab(page, example.tab);
      await page.waitForSelector(`#kv-lib-dialog article[data-item-id="${item.id}"]`);
      if (example.detail) {
        await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] img`);
        await page.waitForFunction(() => document.getElementById('kv-lib-detail-dialog').open);
      }
      await example.elsewhere(item);
      await example.press(item);
      await page.waitForFunction((id) => !document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), item.id, { timeout: 10000 })
        .catch(() => undefined);
      assert.deepEqual({
        card: await page.$(`#kv-lib-dialog article[data-item-id="${item.id}"]`) !== null,
        detail: await detailOpen(page),
        line: await panelStatus(page),
      }, { card: false, detail: false, line: { text: example.line, tone: example.tone ?? 'error' } }, example.name);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);
    }
  });
});

// Save Name & Folder in a detail opened before the other window renamed or refiled the entry: what
// this window left as shown is what the other gave it since, so only the field changed here goes.
test('Save Name & Folder keeps the name or folder another window gave the entry meanwhile', async () => {
  await withTwoWindows(async ({ page, sent }, { page: other }) => {
    const cases = [
      { name: 'renamed there, refiled here', there: { name: 'Crest gold' }, here: { folder: 'Clients' },
        stored: { name: 'Crest gold', folder: 'Clients' } },
      { name: 'refiled there, renamed here', there: { folder: 'Holidays' }, here: { name: 'Crest silver' },
        stored: { name: 'Crest silver', folder: 'Holidays' } },
    ];
    for (const example of cases) {
      const [item] = await storedProjects('Crest');
      await openTab(page, 'project');
      await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] button:text("Details")`);
      await page.waitForFunction(() => document.getElementById('kv-lib-detail-dialog').open);

      await openTab(other, 'project');
      await other.click(`#kv-lib-dialog article[data-item-id="${item.id}"] button:text("Details")`);
      if (example.there.name) await other.fill('#kv-lib-detail-name', example.there.name);
      if (example.there.folder) await other.fill('#kv-lib-detail-folder', example.there.folder);
      await other.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
      await waitForPanelStatus(other, `Updated "${example.there.name ?? 'Crest'}".`);

      if (example.here.name) await page.fill('#kv-lib-detail-name', example.here.name);
      if (example.here.folder) await page.fill('#kv-lib-detail-folder', example.here.folder);
      await page.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
      await waitForPanelStatus(page, `Updated "${example.stored.name}".`);
      const entry = (await listed()).items.find((stored) => stored.id === item.id);
      assert.deepEqual({ name: entry.name, folder: entry.folder }, example.stored, example.name);
      assert.deepEqual(sent.filter((call) => call.name === 'library_edit_meta_v1').at(-1).args, { itemId: item.id, ...example.here }, example.name);
      for (const window of [page, other]) {
        await window.keyboard.press('Escape');
        await window.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);
      }
    }
  });
});

// Delete on a trash entry the other window restored or deleted since: the host removes nothing,
// and the line says why instead of counting none removed; the restored entry stays.
test('Delete of a trash entry another window restored or deleted meanwhile says it was no longer there', async () => {
  await withTwoWindows(async ({ page }, { page: other }) => {
    const cases = [
      { name: 'restored there', there: 'library_restore_trash_v1', live: true },
      { name: 'deleted there', there: 'library_purge_trash_v1', live: false },
    ];
    for (const example of cases) {
      const [item] = await storedProjects(`Left ${example.name}`);
      await fromWindow(other, 'library_trash_v1', { itemId: item.id });
      await openTab(page, 'trash');
      await page.waitForSelector(`#kv-lib-dialog article[data-item-id="${item.id}"]`);
      await fromWindow(other, example.there, { itemId: item.id });
      await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] button:text-is("Delete")`);
      await answerQuestion(page);
      const line = `"Left ${example.name}" was no longer in the Trash (restored or deleted in another window); nothing was removed.`;
      assert.deepEqual(await waitForPanelStatus(page, line), { text: line, tone: 'warning' }, example.name);
      await page.waitForFunction((id) => !document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), item.id);
      assert.equal((await listed()).items.some((entry) => entry.id === item.id), example.live, example.name);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('kv-lib-dialog').open);
    }
  });
});

// Open Project from a card listed before the other window renamed the entry or saved into it: the
// workspace is linked to the entry as opened, so the badge, the project's name and the next save
// name it as it is, and the project counts as saved in it.
test('Open Project from a card another window renamed or saved into meanwhile links the entry as opened', async () => {
  await withTwoWindows(async ({ page }, { page: other }) => {
    const savedInto = async (item, name) => {
      const saved = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
        headers: { 'content-type': 'application/octet-stream', 'x-kv-lib-name': encodeURIComponent(name),
          'x-kv-lib-target': encodeURIComponent(item.id), 'x-kv-lib-mode': 'update' },
        body: JSON.stringify(ordinaryProject(name)) });
      assert.equal(saved.status, 200, await saved.clone().text());
    };
    const cases = [
      { name: 'renamed there', there: (item) => fromWindow(other, 'library_edit_meta_v1', { itemId: item.id, name: 'Shield gold', folder: 'Clients' }),
        link: { name: 'Shield gold', folder: 'Clients', revision: 1 } },
      { name: 'saved into there', there: (item) => savedInto(item, 'Shield'), link: { name: 'Shield', folder: '', revision: 2 } },
    ];
    for (const example of cases) {
      const [item] = await storedProjects('Shield');
      await openTab(page, 'project');
      await page.waitForSelector(`#kv-lib-dialog article[data-item-id="${item.id}"]`);
      await example.there(item);
      await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
      await page.locator('#kv-status').filter({ hasText: 'Library project opened: ' }).waitFor();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && window.KVDesignLibraryNative.getActiveProject() !== null);
      assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), { id: item.id, ...example.link }, example.name);
      const listing = page.waitForResponse((response) => response.url().endsWith('/ipc/library_list_v1'));
      await page.evaluate(() => { window.KVDesignLibraryNative.open(); });
      await listing;
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      assert.deepEqual(await page.evaluate(() => ({ project: document.getElementById('projectName').value, dirty: window.dirty,
        badge: document.querySelector('#kv-lib-dialog .kv-lib-badge').textContent })),
      { project: example.link.name, dirty: false, badge: `Editing library project: ${example.link.name} (rev ${example.link.revision})` }, example.name);
      await page.keyboard.press('Escape');
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    }
  });
});

// The linked entry renamed in the other window while this one holds its project: the listing that
// shows the new name gives it to the project too, as a rename here would, so the save dialog offers
// it and the next save into the entry keeps it instead of naming the entry back.
test('the linked entry renamed in another window renames the open project, and the next save keeps the name', async () => {
  await withTwoWindows(async ({ page }, { page: other }) => {
    const [item] = await storedProjects('Banner');
    await openTab(page, 'project');
    await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
    await page.locator('#kv-status').filter({ hasText: 'Library project opened: ' }).waitFor();
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && window.KVDesignLibraryNative.getActiveProject() !== null);

    await openTab(other, 'project');
    await other.click(`#kv-lib-dialog article[data-item-id="${item.id}"] button:text("Details")`);
    await other.fill('#kv-lib-detail-name', 'Banner gold');
    await other.click('#kv-lib-detail-dialog button:text("Save Name & Folder")');
    await waitForPanelStatus(other, 'Updated "Banner gold".');

    await page.evaluate(() => { window.KVDesignLibraryNative.open(); });
    await page.waitForFunction(() => document.getElementById('projectName').value === 'Banner gold', null, { timeout: 10000 }).catch(() => undefined);
    await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
    assert.deepEqual(await page.evaluate(() => ({ project: document.getElementById('projectName').value,
      badge: document.querySelector('#kv-lib-dialog .kv-lib-badge').textContent })),
    { project: 'Banner gold', badge: 'Editing library project: Banner gold (rev 1)' });
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
    assert.equal(await page.inputValue('#kv-lib-save-name'), 'Banner gold');
    await page.click('#kv-lib-confirm-dialog button.kv-primary');
    await waitForPanelStatus(page, 'Updated "Banner gold" (rev 2).');
    const entry = (await listed()).items.find((stored) => stored.id === item.id);
    assert.deepEqual({ name: entry.name, revision: entry.itemRevision }, { name: 'Banner gold', revision: 2 });
  });
});

// Saving into the linked entry after the other window moved it to the Trash or deleted it: the
// update can never be made, so the dialog says what became of the entry, is set to save a new
// entry with the name given and reads as the dialog for a new entry, lists the library again, and
// the next press saves that entry.
test('an update into the linked entry another window trashed or deleted says so and saves a new entry next', async () => {
  await withTwoWindows(async ({ page, sent }, { page: other }) => {
    const cases = [
      { name: 'trashed there', there: ['library_trash_v1'],
        line: 'The linked library entry was moved to the Trash in another window; save as a new entry instead.' },
      { name: 'deleted there', there: ['library_trash_v1', 'library_purge_trash_v1'],
        line: 'Target library project no longer exists. Save as a new copy instead.' },
    ];
    for (const example of cases) {
      const [item] = await storedProjects(`Crest ${example.name}`);
      await openTab(page, 'project');
      await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
      await page.locator('#kv-status').filter({ hasText: 'Library project opened: ' }).waitFor();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && window.KVDesignLibraryNative.getActiveProject() !== null);
      for (const command of example.there) await fromWindow(other, command, { itemId: item.id });

      await page.evaluate(() => { window.KVDesignLibraryNative.open(); });
      await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Changes to Library")');
      assert.equal((await saveDialog(page)).mode, 'update', example.name);
      await page.fill('#kv-lib-save-name', `Kept ${example.name}`);
      const listings = sent.filter((call) => call.name === 'library_list_v1').length;
      await page.click('#kv-lib-confirm-dialog button.kv-primary');
      await page.waitForFunction(() => !document.querySelector('#kv-lib-confirm-dialog .kv-lib-save-error').textContent.startsWith('Saving'),
        null, { timeout: 10000 });
      const { open, title, description, name, choices, mode, error } = await saveDialog(page);
      assert.deepEqual({ open, title, description, name, choices, mode, error }, { open: true, title: 'Save New Project to My Library',
        description: 'Saves your exact committed project (geometry, source, colors, layers & settings) into durable local storage.',
        name: `Kept ${example.name}`, choices: true, mode: 'copy', error: example.line }, example.name);
      assert.ok(sent.filter((call) => call.name === 'library_list_v1').length > listings, example.name);

      await page.click('#kv-lib-confirm-dialog button.kv-primary');
      await waitForPanelStatus(page, `Saved "Kept ${example.name}" to My Library.`);
      const saved = sent.filter((call) => call.name === 'library_save_session_v1').map((call) => call.args);
      assert.deepEqual(saved.slice(-2).map((args) => [args.mode, args.targetItemId, args.name]),
        [['update', item.id, `Kept ${example.name}`], ['copy', null, `Kept ${example.name}`]], example.name);
      const stored = (await listed()).items.find((entry) => entry.name === `Kept ${example.name}`);
      assert.ok(stored && stored.id !== item.id, example.name);
      assert.equal((await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject())).id, stored.id, example.name);
      await page.keyboard.press('Escape');
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    }
  });
});

// An open panel lists the library again once its window comes to the front (a focus, or the window
// shown again): entries the other window saved or trashed meanwhile show as they are now.
test('an open panel lists the library again when its window comes to the front', async () => {
  await withTwoWindows(async ({ page }, { page: other }) => {
    const [a] = await storedProjects('Front A');
    await openTab(page, 'project');
    await waitForCards(page, [a.id]);
    const cases = [
      { how: 'focus', change: async () => storedProject('Front B') },
      { how: 'visibilitychange', change: async () => {
        await other.evaluate((id) => window.CorvensteadHost.invoke('library_trash_v1', { itemId: id }), a.id);
        return null;
      } },
    ];
    let ids = [a.id];
    for (const { how, change } of cases) {
      const added = await change();
      ids = added === null ? ids.filter((id) => id !== a.id) : [...ids, added.id];
      await page.waitForTimeout(200);
      assert.notDeepEqual(await cardIds(page), [...ids].sort(), `${how}: not listed before it comes to the front`);
      await page.evaluate((how) => {
        if (how === 'focus') window.dispatchEvent(new Event('focus'));
        else document.dispatchEvent(new Event('visibilitychange'));
      }, how);
      await waitForCards(page, ids);
    }
  });
});

// Both windows show the linked entry's project: the other renames the entry and so the project.
// This window, brought to the front with its panel open or closed, takes the name (with the panel
// open, on the link as on the project) and keeps the stones chosen and the stage it draws: nothing
// else changed.
test('the linked entry renamed in another window showing its project keeps this window\'s stage and selection', async () => {
  await withTwoWindows(async ({ page }) => {
    for (const panel of ['open', 'closed']) {
      const [item] = await storedProjects(`Banner ${panel}`);
      await page.evaluate(() => { window.dirty = false; });
      await openTab(page, 'project');
      await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
      await page.locator('#kv-status').filter({ hasText: 'Library project opened: ' }).waitFor();
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy && window.KVDesignLibraryNative.getActiveProject() !== null);
      if (panel === 'open') await page.evaluate(() => window.KVDesignLibraryNative.open());
      const { session, revision } = await page.evaluate(() => {
        const authority = window.QMSProjectAuthorityG139;
        authority.selection = [1];
        window.__shownBody = authority.project;
        return authority.status;
      });
      // The other window's Save Name & Folder, and the rename of the project it shows.
      const renamed = `Banner ${panel} gold`;
      await elsewhere('library_edit_meta_v1', { itemId: item.id, name: renamed });
      await elsewhere('native_project_edit_g139', { session, expectedRevision: revision, jobId: 3, edit: { action: 'rename', name: renamed } });
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      // A closed panel lists nothing: the link learns the entry's name at the next listing.
      await page.waitForFunction(([name, listed]) => document.getElementById('projectName').value === name &&
        (!listed || window.KVDesignLibraryNative.getActiveProject()?.name === name), [renamed, panel === 'open'], { timeout: 10000 });
      await page.waitForTimeout(300);
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
      const shown = await page.evaluate(() => ({ selection: window.QMSProjectAuthorityG139.selection,
        sameBody: window.QMSProjectAuthorityG139.project === window.__shownBody,
        revision: window.QMSProjectAuthorityG139.status.revision, line: document.getElementById('kv-status').textContent }));
      assert.deepEqual(shown, { selection: [1], sameBody: true, revision: revision + 1,
        line: 'The project changed outside this window; its latest state is now shown.' }, panel);
      if (panel === 'open') await page.keyboard.press('Escape');
    }
  });
});

// Without a collection host the catalog lists the designs in the local cache, which another window
// fills by a download and empties by removing a copy: the open collection tab lists it again each
// time its window comes to the front, as that asks nothing of a distant host.
test('an open collection tab without a collection host lists the cache again whenever its window comes to the front', async () => {
  await withTwoWindows(async ({ page }, { page: other }) => {
    const sun = designPng('mountain-sun');
    const cached = { id: 'mountain-sun', title: 'Mountain sunrise', category: 'Landscapes', version: 1, rights: 'Approved',
      access: 'included', artwork: assetMeta(sun), thumbnail: assetMeta(sun), qualification: null, cachedArtwork: true,
      cachedAt: Date.now(), origin: 'collection_cache' };
    // A download as the other window's host left it: the artwork file and its entry in the index.
    const cache = path.join(host.dataHome, 'com.corvensteadstudio.zereraruredevirizuv', 'PersonalLibrary', 'collection_cache');
    const index = path.join(cache, 'collection_cache_index.v1.json');
    const download = () => {
      writeFileSync(path.join(cache, 'assets', `${cached.id}-${cached.artwork.sha256}.png`), sun);
      writeFileSync(index, JSON.stringify({ schemaVersion: 1, items: [cached] }));
    };
    writeFileSync(index, JSON.stringify({ schemaVersion: 1, items: [] }));
    const settled = hostCallsSettled(page);
    await openTab(page, 'collection');
    await page.locator('#kv-lib-dialog .kv-lib-empty').filter({ hasText: 'Online collection not connected' }).waitFor();
    const cases = [
      { how: 'focus', ids: [cached.id], change: download },
      { how: 'visibilitychange', ids: [], change: () => other.evaluate((id) => window.CorvensteadHost
        .invoke('collection_cache_remove_v1', { itemId: id }), cached.id) },
    ];
    for (const { how, ids, change } of cases) {
      await settled();
      const shownBefore = await cardIds(page);
      await change();
      await page.waitForTimeout(200);
      assert.deepEqual(await cardIds(page), shownBefore, `${how}: not listed before it comes to the front`);
      await page.evaluate((how) => {
        if (how === 'focus') window.dispatchEvent(new Event('focus'));
        else document.dispatchEvent(new Event('visibilitychange'));
      }, how);
      await waitForCards(page, ids);
    }
  });
});
