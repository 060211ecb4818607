// The Design Library panel on START.html over the browser test host, against forged library and
// collection replies: its File menu entries and launcher, the lists, formats and empty states, the
// one command chain, lazily loaded thumbnails, Open Project, and Use Design with its cancel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createProject, openEditor, recordCommands, sessionMirror, statusLine, usePageHost } from './page-harness.mjs';
import { png } from './test-images.mjs';

usePageHost();

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

const project = (id, name, extra = {}) => ({ id, kind: 'project', name, folder: '', filename: `${id}.corv`, favorite: false,
  modifiedAt: 1000, sha256: id.padEnd(64, '0'), itemRevision: 1, bytes: 100, mime: 'application/json', ...extra });

const LIST = {
  items: [
    project('p1', 'Spring logo', { folder: 'Clients', modifiedAt: 3000, favorite: true,
      projectMeta: { widthMm: 254, heightMm: 127, stones: 12345, colors: 3, mixedSizes: true, hasText: true, hasEffects: false } }),
    project('p2', 'alpha badge', { modifiedAt: 1000, projectMeta: { widthMm: 25.4, heightMm: 25.4, stones: 20, colors: 1 } }),
    { id: 'a1', kind: 'artwork', name: 'Heart', folder: 'Clients', filename: 'heart.png', favorite: false, modifiedAt: 2000,
      sha256: 'a1'.padEnd(64, '0'), itemRevision: 2, bytes: 1024, mime: 'image/png', artworkMeta: { width: 640, height: 480 } },
  ],
  trash: [],
  folders: ['Clients'],
  totalBlobBytes: 1572864,
  totalThumbBytes: 12288,
};

const PETAL = {
  id: 'petal', title: 'Petal rosette', category: 'Florals', version: 2, rights: 'Approved', access: 'included',
  artwork: { bytes: 14950, sha256: 'b'.repeat(64) }, thumbnail: { sha256: 'c'.repeat(64) },
  qualification: { widthIn: 4, heightIn: 4, stoneSize: 'SS10', mode: 'fill' }, cachedArtwork: false,
};

// The editor with every library and collection command answered by `replies[name]`: a value, a
// function of the arguments (which may return a promise, to hold a reply), or { failure }.
async function withLibraryPage(replies, body) {
  const editor = await openEditor();
  const { page } = editor;
  const sent = [];
  let outstanding = 0;
  let mostOutstanding = 0;
  await page.route(/\/ipc\/(library|collection)_[a-z_]+_v1$/, async (route) => {
    const name = new URL(route.request().url()).pathname.slice('/ipc/'.length);
    const args = JSON.parse(route.request().postData() || 'null');
    sent.push({ name, args });
    outstanding += 1;
    mostOutstanding = Math.max(mostOutstanding, outstanding);
    try {
      const reply = replies[name];
      const value = typeof reply === 'function' ? await reply(args) : reply;
      if (value === undefined) await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(`No reply for ${name}.`) });
      else if (Buffer.isBuffer(value)) await route.fulfill({ status: 200, contentType: 'application/octet-stream', body: value });
      else if (value && value.failure !== undefined) await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(value.failure) });
      else await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(value) });
    } finally {
      outstanding -= 1;
    }
  });
  try {
    await body({ ...editor, sent, chained: () => mostOutstanding });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    // The host holds a few project sessions at a time: one a design use began goes with the page.
    await page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

function held() {
  let release;
  const promise = new Promise((resolve) => { release = resolve; });
  return { promise, release };
}

// The library panel over a collection host whose catalog check waits until the test releases it:
// `checked` waits until the first check has been asked for.
async function withHeldCatalogPage(body) {
  const catalog = held();
  let catalogs = 0;
  await withLibraryPage({
    library_list_v1: LIST,
    library_thumbnail_v1: PNG,
    collection_catalog_v1: async () => {
      catalogs += 1;
      await catalog.promise;
      return { configured: true, online: true, notice: 'Connected.', items: [PETAL] };
    },
    collection_thumbnail_v1: PNG,
  }, async (editor) => {
    const checked = async () => { while (catalogs < 1) await editor.page.waitForTimeout(20); };
    await body({ ...editor, catalog, checked });
  });
}

const panelText = (page, selector) => page.$eval(`#kv-lib-dialog ${selector}`, (node) => node.textContent);
const cardTitles = (page) => page.$$eval('#kv-lib-dialog .kv-lib-grid article h3', (titles) => titles.map((title) => title.textContent));

test('the File menu opens the panel on My Projects with its lists, formats, folders, search, orders and empty states', async () => {
  await withLibraryPage({ library_list_v1: LIST, library_thumbnail_v1: PNG }, async ({ page }) => {
    assert.deepEqual(await page.$$eval('details.kv-menu:first-of-type .kv-menu-items > *', (nodes) => nodes.map((node) => node.textContent.replace(/Ctrl\+[A-Z]$/, ''))),
      ['New native project', 'Project workspace…', 'Save project', '', 'Design Library…', 'Save to My Library…',
        'Save Copy to My Library…', 'Export…', 'Cutting machine…']);
    assert.equal(await page.$eval('#kv57-browse', (node) => node.hidden && node.textContent), 'Design Library');
    assert.equal(await panelText(page, '.kv-lib-empty h3'), 'Your library is ready');
    assert.equal(await panelText(page, '.kv-lib-empty p'), 'Save your current project or import artwork to begin.');

    // A rebuilt menu gets the entries again, once.
    await page.evaluate(() => {
      const items = document.querySelector('details.kv-menu .kv-menu-items');
      items.replaceChildren(...[...items.children].filter((node) => node.dataset.kvAction));
    });
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-menu-open').length === 1);

    await page.click('details.kv-menu:first-of-type summary');
    await page.click('#kv-lib-menu-open');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-grid article'));
    assert.equal(await page.evaluate(() => document.activeElement.className), 'kv-lib-search');
    assert.equal(await page.$eval('details.kv-menu:first-of-type', (menu) => menu.open), false);
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getState()),
      { tab: 'project', itemCount: 3, trashCount: 0, collectionCount: 0, online: false });
    assert.equal(await panelText(page, '.kv-lib-storage-line'), '3 items · 1.50 MB stored · 12.0 KB previews');
    assert.deepEqual(await page.$$eval('#kv-lib-dialog .kv-lib-card-line', (lines) => lines.map((line) => line.textContent)), [
      '10.00 × 5.00 in · 12,345 stones · 3 colors · Mixed sizes · Text · Clients', '1.00 × 1.00 in · 20 stones · 1 color']);

    const order = async (value) => {
      await page.selectOption('#kv-lib-dialog .kv-lib-order', value);
      return cardTitles(page);
    };
    assert.deepEqual(await order('oldest'), ['alpha badge', 'Spring logo']);
    assert.deepEqual(await order('name'), ['alpha badge', 'Spring logo']);
    assert.deepEqual(await order('stones'), ['Spring logo', 'alpha badge']);
    assert.deepEqual(await order('newest'), ['Spring logo', 'alpha badge']);

    // Folders: a second click clears the filter.
    await page.click('#kv-lib-dialog .kv-lib-folder-list button');
    assert.deepEqual(await cardTitles(page), ['Spring logo']);
    assert.equal(await panelText(page, '.kv-lib-folders > button'), 'All folders (clear filter)');
    await page.click('#kv-lib-dialog .kv-lib-folder-list button');
    assert.deepEqual(await cardTitles(page), ['Spring logo', 'alpha badge']);
    assert.equal(await panelText(page, '.kv-lib-folders > button'), 'All folders');

    // The search matches name, folder and file name, whatever the case.
    for (const [query, titles] of [['SPRING', ['Spring logo']], ['clients', ['Spring logo']], ['p2.CORV', ['alpha badge']], ['none', []]]) {
      await page.fill('#kv-lib-dialog .kv-lib-search', query);
      assert.deepEqual(await cardTitles(page), titles, query);
    }
    assert.equal(await panelText(page, '.kv-lib-empty h3'), 'No matching designs');
    await page.fill('#kv-lib-dialog .kv-lib-search', '');

    const tab = async (id) => {
      await page.click(`#kv-lib-dialog .kv-lib-tab[data-tab="${id}"]`);
      return { titles: await cardTitles(page), empty: await page.$eval('#kv-lib-dialog .kv-lib-empty', (node) => (node.hidden ? '' : node.querySelector('h3').textContent)) };
    };
    assert.deepEqual(await tab('artwork'), { titles: ['Heart'], empty: '' });
    assert.equal(await panelText(page, '.kv-lib-card-line'), '640 × 480 px · 1.0 KB · Clients');
    assert.deepEqual(await tab('favorite'), { titles: ['Spring logo'], empty: '' });
    assert.deepEqual(await tab('trash'), { titles: [], empty: 'Trash is empty' });
    assert.deepEqual(await page.$$eval('#kv-lib-dialog .kv-lib-tab .kv-lib-count', (counts) => counts.map((count) => count.textContent)),
      ['2', '1', '0', '1', '0']);

    // Escape closes and gives the focus back to the element that had it.
    await page.keyboard.press('Escape');
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false);
    await page.focus('details.kv-menu:first-of-type summary');
    await page.evaluate(() => document.getElementById('kv57-browse').click());
    await page.waitForFunction(() => document.activeElement.className === 'kv-lib-search');
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getState().tab), 'trash');
    await page.click('#kv-lib-dialog .kv-lib-close');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'File');
  });
});

test('a list reply that arrives after the panel closed is ignored, and the chain holds one call at a time', async () => {
  const first = held();
  let lists = 0;
  const many = { ...LIST, items: Array.from({ length: 60 }, (_, index) => project(`p${index}`, `Design ${index}`, { modifiedAt: 1000 - index })) };
  await withLibraryPage({
    library_list_v1: async () => {
      lists += 1;
      if (lists === 1) {
        await first.promise;
        return { ...LIST, items: [project('late', 'Late reply')] };
      }
      return many;
    },
    library_thumbnail_v1: () => new Promise((resolve) => setTimeout(() => resolve(PNG), 20)),
  }, async ({ page, sent, chained }) => {
    const opening = page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.waitForFunction(() => document.getElementById('kv-lib-dialog').open);
    await page.evaluate(() => document.querySelector('#kv-lib-dialog .kv-lib-close').click());
    first.release();
    assert.equal(await opening, false);
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getState().itemCount), 0);

    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open()), true);
    assert.equal((await cardTitles(page)).length, 60);
    assert.ok(!(await cardTitles(page)).includes('Late reply'));
    // Only cards near the visible area ask for their thumbnails.
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid img[src]').length > 0);
    await page.waitForTimeout(400);
    const asked = sent.filter((call) => call.name === 'library_thumbnail_v1');
    assert.ok(asked.length > 0 && asked.length < 60, `${asked.length} thumbnails asked`);
    const askedIds = asked.map((call) => call.args.itemId);
    assert.equal(new Set(askedIds).size, askedIds.length, 'each thumbnail asked once');
    assert.ok(askedIds.every((id) => Number(id.slice(1)) < 30), `only cards near the top: ${askedIds}`);
    // Switching tabs while thumbnails are queued asks for none of the cards that left the grid.
    await page.evaluate(() => document.querySelector('#kv-lib-dialog .kv-lib-main').scrollTo(0, 100000));
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
    const afterSwitch = sent.length;
    await page.waitForTimeout(300);
    assert.ok(sent.length - afterSwitch <= 1, 'at most the call already on its way');
    assert.equal(chained(), 1);
  });
});

test('a library that cannot be listed shows only its error, on every personal tab, until a listing succeeds', async () => {
  const locked = 'Another Corvenstead window is updating the library; please retry.';
  let reply = { failure: locked };
  await withLibraryPage({ library_list_v1: () => reply }, async ({ page }) => {
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open()), true);
    const status = '.kv-lib-main > .kv-lib-status';
    assert.equal(await panelText(page, status), `Could not load library: ${locked}`);
    assert.equal(await page.$eval(`#kv-lib-dialog ${status}`, (node) => node.dataset.tone), 'error');
    for (const tab of ['project', 'artwork', 'favorite', 'trash']) {
      await page.click(`#kv-lib-dialog .kv-lib-tab[data-tab="${tab}"]`);
      assert.equal(await page.$eval('#kv-lib-dialog .kv-lib-empty', (node) => node.hidden), true, tab);
      assert.equal(await panelText(page, status), `Could not load library: ${locked}`, tab);
    }

    reply = { ...LIST, items: [] };
    await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
    assert.equal(await page.$eval('#kv-lib-dialog .kv-lib-empty', (node) => node.hidden), false);
    assert.equal(await panelText(page, '.kv-lib-empty h3'), 'Trash is empty');
    assert.equal(await panelText(page, status), '');
  });
});

test('a listing that fails after one that succeeded leaves none of the earlier cards, counts or folders beside its error', async () => {
  const listed = { ...LIST, trash: [{ deletedAt: 5000, item: project('t1', 'Old badge') }] };
  const locked = 'Another Corvenstead window is updating the library; please retry.';
  let reply = listed;
  await withLibraryPage({ library_list_v1: () => reply, library_thumbnail_v1: PNG }, async ({ page }) => {
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open()), true);
    const counts = () => page.$$eval('#kv-lib-dialog .kv-lib-tab .kv-lib-count', (nodes) => nodes.map((node) => node.textContent));
    const folders = () => page.$$eval('#kv-lib-dialog .kv-lib-folder-list button', (nodes) => nodes.map((node) => node.textContent));
    const storage = () => panelText(page, '.kv-lib-storage-line');
    const shown = { project: ['Spring logo', 'alpha badge'], artwork: ['Heart'], favorite: ['Spring logo'], trash: ['Old badge'] };
    const listedCounts = await counts();
    for (const [tab, titles] of Object.entries(shown)) {
      await page.click(`#kv-lib-dialog .kv-lib-tab[data-tab="${tab}"]`);
      assert.deepEqual(await cardTitles(page), titles, tab);
    }
    assert.deepEqual(await folders(), ['Clients']);
    assert.match(await storage(), /^3 items · /);

    reply = { failure: locked };
    await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
    for (const tab of Object.keys(shown)) {
      await page.click(`#kv-lib-dialog .kv-lib-tab[data-tab="${tab}"]`);
      assert.deepEqual(await cardTitles(page), [], tab);
      assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), `Could not load library: ${locked}`, tab);
      assert.equal(await page.$eval('#kv-lib-dialog .kv-lib-empty', (node) => node.hidden), true, tab);
      assert.deepEqual(await folders(), [], tab);
    }
    assert.ok((await counts()).every((count, at) => at === 2 || count === '0'), 'only the collection keeps its count');
    assert.equal(await storage(), 'Local personal storage');
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getState().itemCount), 0);

    reply = listed;
    await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
    assert.deepEqual(await cardTitles(page), ['Old badge']);
    assert.deepEqual(await counts(), listedCounts);
    assert.deepEqual(await folders(), ['Clients']);
    assert.match(await storage(), /^3 items · /);
  });
});

// The folder filter names a folder of the listing; once a refreshed listing no longer has that
// folder (its last item was refiled or trashed), the filter goes with it rather than leaving an
// empty grid under a folder the sidebar no longer shows.
test('a folder filter lasts while the listing has the folder, and ends with the folder', async () => {
  const moved = { ...LIST, items: LIST.items.map((item) => ({ ...item, folder: item.folder === 'Clients' ? 'Shirts' : item.folder })), folders: ['Shirts'] };
  const trashed = { ...LIST, items: LIST.items.filter((item) => item.folder !== 'Clients'), folders: [],
    trash: LIST.items.filter((item) => item.folder === 'Clients').map((item) => ({ deletedAt: 5000, item })) };
  const kept = { ...LIST, items: [...LIST.items, project('p3', 'Autumn logo', { folder: 'Clients', modifiedAt: 500 })] };
  let reply = LIST;
  await withLibraryPage({ library_list_v1: () => reply, library_thumbnail_v1: PNG }, async ({ page }) => {
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open()), true);
    const pressed = () => page.$$eval('#kv-lib-dialog .kv-lib-folders button[aria-pressed="true"]', (nodes) => nodes.map((node) => node.textContent));
    for (const [name, tab, listing, titles, folder] of [
      ['still listed', 'project', kept, ['Spring logo', 'Autumn logo'], 'Clients'],
      ['refiled', 'project', moved, ['Spring logo', 'alpha badge'], 'All folders'],
      ['trashed', 'artwork', trashed, [], 'All folders'],
      ['favourites, refiled', 'favorite', moved, ['Spring logo'], 'All folders'],
    ]) {
      reply = LIST;
      await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
      await page.click(`#kv-lib-dialog .kv-lib-tab[data-tab="${tab}"]`);
      await page.click('#kv-lib-dialog .kv-lib-folder-list button:text-is("Clients")');
      assert.deepEqual(await pressed(), ['Clients'], name);
      reply = listing;
      await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
      assert.deepEqual(await cardTitles(page), titles, name);
      assert.deepEqual(await pressed(), [folder], name);
      assert.equal(await panelText(page, '.kv-lib-folders > button'), folder === 'All folders' ? 'All folders' : 'All folders (clear filter)', name);
    }
  });
});

test('Open Project goes through the session layer, which shows the host\'s refusal and keeps the workspace unlinked', async () => {
  await withLibraryPage({ library_list_v1: LIST, library_open_project_v1: { failure: 'Library item not found.' } }, async ({ page, sent }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    await page.click('#kv-lib-dialog article[data-item-id="p1"] .kv-primary');
    await page.locator('#kv-status').filter({ hasText: 'Library item not found.' }).waitFor();
    assert.equal((await statusLine(page)).tone, 'error');
    assert.deepEqual(sent.find((call) => call.name === 'library_open_project_v1').args, { itemId: 'p1' });
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false);
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null);
  });
});

// A recommended finished size keeps its longer side and takes the other from the artwork's own
// proportions. Where that carries a side past the 600 mm a design takes, the pair is scaled down
// together to fit, proportions kept, and the status line says so; at the limit nothing is scaled.
// A size the design area still cannot take (a side too short) is left out: the layout style,
// colours and stone size still go in as one change after the import's, with the host's reason.
test('a recommended size is scaled down to the largest design area in the artwork\'s proportions', async () => {
  const LIMIT_IN = 600 / 25.4;
  const cases = [
    { name: 'tall size on wide artwork', widthIn: 10, heightIn: 20, image: [2, 1], size: [600, 300], scaled: true },
    { name: 'at the limit', widthIn: LIMIT_IN, heightIn: LIMIT_IN, image: [1, 1], size: [600, 600], scaled: false },
    { name: 'a hair past the limit', widthIn: 600.2 / 25.4, heightIn: 300.1 / 25.4, image: [2, 1], size: [600, 300],
      scaled: true },
    { name: 'wide size on tall artwork', widthIn: 20, heightIn: 10, image: [1, 3], size: [200, 600], scaled: true },
    { name: 'a side too short to take', widthIn: 10, heightIn: 5, image: [100, 1], size: null },
  ];
  const SCALED = /^The design's recommended size was scaled down to [\d.,]+ × [\d.,]+ mm, the largest the design area takes in this artwork's proportions\.$/;
  let current = null;
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: () => ({ configured: true, online: true, notice: '', items: [{ ...PETAL, id: 'banner',
      title: 'Banner', cachedArtwork: true, qualification: { widthIn: current.widthIn, heightIn: current.heightIn,
        stoneSize: 'SS6', mode: 'outline', colorMode: 'single' } }] }),
    collection_thumbnail_v1: PNG,
    library_use_artwork_v1: () => png(current.image[0], current.image[1], () => [0, 0, 0, 255]),
  }, async ({ page }) => {
    for (const c of cases) {
      current = c;
      await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
      await page.click('#kv-lib-dialog article .kv-primary');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.active &&
        window.QMSProjectAuthorityG139.status.revision === 2 && !document.querySelector('#kv-lib-dialog').dataset.foreground);
      const { project } = await sessionMirror(page);
      const [options, defaults] = await page.evaluate((o) => [window.KVSourceFrame.effectiveOptions(o),
        window.KVSourceFrame.designDefaults], project.options);
      assert.deepEqual({ mode: options.mode, size: options.size, colors: project.source.colorSettings.mode },
        { mode: 'outline', size: 'SS6', colors: 'single' }, c.name);
      const status = (await statusLine(page)).text;
      if (c.size === null) {
        assert.deepEqual([options.width, options.height], [defaults.width, defaults.height], c.name);
        assert.match(status, /^Some of the design's recommended settings could not be applied: /, c.name);
      } else {
        assert.deepEqual([options.width, options.height], c.size, c.name);
        assert.equal(SCALED.test(status), c.scaled, `${c.name}: ${status}`);
        if (c.scaled) assert.match(status, new RegExp(` ${c.size[0]} × ${c.size[1]} mm`), c.name);
      }
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
      await page.waitForFunction(() => !window.QMSProjectAuthorityG139.active);
    }
  });
});

// The recommendation is one edit after the import's, which the host answers with the whole
// project: while it writes it, the page's line says so, and the import's report comes back with
// its answer; refused, the warning says what became of it.
test('a design\'s recommended settings say they are under way, then the import\'s report stands again', async () => {
  const WORKING = 'Applying the design\'s recommended settings…';
  const cases = [
    { name: 'taken', refusal: null, after: (imported) => ({ text: imported.text, tone: imported.tone }) },
    { name: 'refused', refusal: 'Refused for the test.',
      after: () => ({ text: 'None of the design\'s recommended settings could be applied: Refused for the test.', tone: 'warning' }) },
  ];
  for (const example of cases) {
    const gate = held();
    let arrived;
    const arrival = new Promise((resolve) => { arrived = resolve; });
    await withLibraryPage({
      library_list_v1: LIST,
      collection_catalog_v1: { configured: true, online: true, notice: '', items: [{ ...PETAL, cachedArtwork: true,
        qualification: { widthIn: 4, heightIn: 4, stoneSize: 'SS6', mode: 'outline', colorMode: 'single' } }] },
      collection_thumbnail_v1: PNG,
      library_use_artwork_v1: png(40, 40, () => [0, 0, 0, 255]),
    }, async ({ page }) => {
      await page.route('**/ipc/native_project_edit_g139', async (route) => {
        const { edit } = JSON.parse(route.request().postData());
        if (edit.action !== 'artwork_settings') return route.continue();
        arrived();
        await gate.promise;
        if (example.refusal === null) return route.continue();
        return route.fulfill({ status: 409, contentType: 'application/json', body: JSON.stringify(example.refusal) });
      });
      await page.evaluate(() => {
        const line = document.getElementById('kv-status');
        window.pageLines = [];
        new MutationObserver(() => window.pageLines.push({ text: line.textContent, tone: line.dataset.tone }))
          .observe(line, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['data-tone'] });
      });
      await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
      await page.click('#kv-lib-dialog article .kv-primary');
      // The line is said before the edit is sent. Read, the edit goes on, so that a failure here
      // does not hold the page's close behind it.
      await arrival;
      const during = (await statusLine(page)).text;
      const lines = await page.evaluate(() => window.pageLines);
      gate.release();
      assert.equal(during, WORKING, example.name);
      const imported = lines[lines.findIndex((line) => line.text === WORKING) - 1];
      assert.match(imported.text, /^Artwork imported/, example.name);
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.active && !window.QMSProjectAuthorityG139.busy &&
        !document.querySelector('#kv-lib-dialog').dataset.foreground);
      await page.waitForFunction((working) => document.getElementById('kv-status').textContent !== working, WORKING);
      assert.deepEqual(await statusLine(page).then(({ text, tone }) => ({ text, tone })), example.after(imported), example.name);
      await page.unroute('**/ipc/native_project_edit_g139');
    });
  }
});

// A recommended finished size that the design area cannot take even scaled down in the artwork's
// own proportions (a side too short on very wide artwork) is left out; the layout style, colours and stone size still go in
// as one change after the import's, and the warning gives the host's reason. When the host refuses
// those too, nothing of the recommendation is in the project, and the warning says so.
test('a recommended size the design area cannot take leaves the size as it was and sets the rest in one change', async () => {
  const banner = { ...PETAL, id: 'banner', title: 'Banner', cachedArtwork: true,
    qualification: { widthIn: 10, heightIn: 5, stoneSize: 'SS6', mode: 'outline', colorMode: 'single' } };
  const refusal = 'Another Corvenstead window changed the project; please retry.';
  const cases = [
    { name: 'the rest taken', refuseRest: false, line: /^Some of the design's recommended settings could not be applied: .*(?:width|height)/,
      revision: 2, taken: { mode: 'outline', size: 'SS6', width: 254, height: 254, colors: 'single' } },
    { name: 'the rest refused too', refuseRest: true,
      line: new RegExp(`^None of the design's recommended settings could be applied: .*(?:width|height).* ${refusal.replace(/[.;]/g, '\\$&')}$`),
      revision: 1, taken: null },
  ];
  for (const example of cases) {
    await withLibraryPage({
      library_list_v1: LIST,
      collection_catalog_v1: { configured: true, online: true, notice: '', items: [banner] },
      collection_thumbnail_v1: PNG,
      library_use_artwork_v1: png(100, 1, () => [0, 0, 0, 255]),
    }, async ({ page }) => {
      // The second try carries no size: refused, as a host that changed meanwhile would.
      await page.route('**/ipc/native_project_edit_g139', async (route) => {
        const { edit } = JSON.parse(route.request().postData());
        const sized = edit.action === 'artwork_settings' && edit.intents.some((intent) => /width|height/.test(JSON.stringify(intent)));
        if (example.refuseRest && edit.action === 'artwork_settings' && !sized) {
          await route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(refusal) });
        } else {
          await route.continue();
        }
      });
      await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
      await page.click('#kv-lib-dialog article .kv-primary');
      await page.locator('#kv-status').filter({ hasText: /recommended settings could/ }).waitFor();
      const line = await statusLine(page);
      assert.match(line.text, example.line, example.name);
      assert.equal(line.tone, 'warning', example.name);
      await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
      const { status, project } = await sessionMirror(page);
      assert.equal(status.revision, example.revision, example.name);
      const options = await page.evaluate((o) => window.KVSourceFrame.effectiveOptions(o), project.options);
      const shown = { mode: options.mode, size: options.size, width: options.width, height: options.height,
        colors: project.source.colorSettings.mode };
      if (example.taken !== null) assert.deepEqual(shown, example.taken, example.name);
      else assert.notEqual(shown.size, 'SS6', example.name);
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
    });
  }
});

// A design's recommended stone size and size belong to its layout style: one whose style the
// project offers is taken whole (after the question over the settings it replaces), one whose style
// it does not offer is taken not at all, so nothing about the settings is asked either.
test('Use Design takes a recommendation only with a layout style the project offers', async () => {
  const recommended = { widthIn: 3, heightIn: 5, stoneSize: 'SS6', colorMode: 'divererara' };
  const cases = [
    { name: 'a style the project offers', mode: 'fill', asked: true,
      taken: { mode: 'fill', size: 'SS6', width: 127, height: 127, colors: 'single' } },
    { name: 'a portrait style', mode: 'divererara', asked: false, taken: null },
    { name: 'a style this version does not know', mode: 'cross-stitch', asked: false, taken: null },
  ];
  for (const example of cases) {
    const design = { ...PETAL, cachedArtwork: true, qualification: { ...recommended, mode: example.mode } };
    await withLibraryPage({
      library_list_v1: LIST,
      collection_catalog_v1: { configured: true, online: true, notice: '', items: [design] },
      collection_thumbnail_v1: PNG,
      library_use_artwork_v1: PNG,
    }, async ({ page }) => {
      await createProject(page);
      // A new project counts as unsaved work, which is asked about in any case.
      await page.evaluate(() => { window.dirty = false; });
      const settings = async () => {
        const { options, source } = await page.evaluate(() => window.QMSProjectAuthorityG139.project);
        return { mode: options.mode, size: options.size, width: options.width, height: options.height,
          colors: source && source.colorSettings ? source.colorSettings.mode : null };
      };
      const before = await settings();
      await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
      await page.click('#kv-lib-dialog article .kv-primary');
      await page.waitForFunction(() => document.getElementById('kv-unsaved-work')?.open ||
        !document.querySelector('#kv-lib-dialog').dataset.foreground);
      const asked = await page.evaluate(() => Boolean(document.getElementById('kv-unsaved-work')?.open));
      if (asked) await page.click('#kv-unsaved-discard');
      await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground && !window.QMSProjectAuthorityG139.busy);
      assert.equal((await page.evaluate(() => window.QMSProjectAuthorityG139.project.source)).type, 'image', example.name);
      const after = await settings();
      const expected = example.taken ?? { ...before, colors: after.colors };
      assert.deepEqual({ asked, settings: after }, { asked: example.asked, settings: expected }, example.name);
      if (example.taken === null) assert.notEqual(after.colors, 'single', example.name);
    });
  }
});

test('Use Design downloads, verifies and hands the design over; Cancel sends one cancel and nothing is handed over', async () => {
  const download = held();
  let cancelSettled = false;
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: { configured: true, online: true, notice: '', items: [PETAL] },
    collection_thumbnail_v1: PNG,
    collection_download_v1: async () => {
      await download.promise;
      return { failure: 'Download cancelled.' };
    },
    collection_cancel_v1: async () => {
      await new Promise((resolve) => setTimeout(resolve, 300));
      cancelSettled = true;
      download.release();
      return {};
    },
    library_use_artwork_v1: PNG,
  }, async ({ page, sent }) => {
    await page.evaluate(() => {
      window.__handed = [];
      window.KVGuided102 = {
        state: { visible: false, hasArtworkPreview: false, importing: false, hasNewPendingFile: false },
        async importLibraryArtwork(file, recommendation) {
          window.__handed.push({ name: file.name, type: file.type, size: file.size, recommendation });
        },
      };
    });
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    assert.deepEqual(await cardTitles(page), ['Petal rosette']);
    assert.equal(await panelText(page, '.kv-lib-card-line'), 'Florals · v2 · 14.6 KB');
    assert.equal(await panelText(page, 'article .kv-primary'), 'Download & Use');

    // Cancel three times during the held download.
    await page.click('#kv-lib-dialog article .kv-primary');
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog .kv-lib-download').hidden);
    assert.equal(await panelText(page, '.kv-lib-download span'), 'Downloading & verifying "Petal rosette" (14.6 KB)…');
    await page.waitForFunction(() => true);
    while (!sent.some((call) => call.name === 'collection_download_v1')) await page.waitForTimeout(20);
    await page.evaluate(() => {
      const cancel = document.querySelector('#kv-lib-dialog .kv-lib-download button');
      for (let press = 0; press < 3; press += 1) cancel.click();
    });
    assert.equal(await panelText(page, '.kv-lib-download span'), 'Cancelling download…');
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), 'Collection download cancelled.');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-download').hidden);
    assert.equal(cancelSettled, true);
    const download1 = sent.find((call) => call.name === 'collection_download_v1');
    const cancels = sent.filter((call) => call.name === 'collection_cancel_v1');
    assert.deepEqual(cancels.map((call) => call.args), [{ jobId: download1.args.jobId }]);
    assert.ok(download1.args.jobId > 0);
    assert.deepEqual(download1.args.item.id, 'petal');
    assert.equal(sent.some((call) => call.name === 'library_use_artwork_v1'), false);
    assert.deepEqual(await page.evaluate(() => window.__handed), []);

    // A download that succeeds goes on to the verified use, and the design is handed over.
    download.release();
    const before = sent.length;
    await page.route('**/ipc/collection_download_v1', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{}' }));
    await page.click('#kv-lib-dialog article .kv-primary');
    await page.waitForFunction(() => window.__handed.length === 1);
    const later = sent.slice(before).map((call) => call.name).filter((name) => name !== 'collection_thumbnail_v1' && name !== 'library_list_v1');
    assert.deepEqual(later, ['library_use_artwork_v1']);
    assert.deepEqual(sent.filter((call) => call.name === 'library_use_artwork_v1').map((call) => call.args),
      [{ itemId: 'petal', sourceOrigin: 'collection_cache', expectedSha256: 'b'.repeat(64) }]);
    assert.deepEqual(await page.evaluate(() => window.__handed), [{ name: 'Petal rosette.png', type: 'image/png', size: PNG.length,
      recommendation: PETAL.qualification }]);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false);
  });
});

test('a failed download shows the host sentence, and draining refuses while the panel is open', async () => {
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: { configured: true, online: true, notice: '', items: [PETAL] },
    collection_thumbnail_v1: { failure: 'No thumbnail.' },
    collection_download_v1: { failure: 'The design failed its integrity check.' },
  }, async ({ page, sent }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog article img').alt === 'Preview unavailable');
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.drainClosedLibrary().then(() => 'drained', (failure) => failure.message)),
      'Close the Design Library before choosing a file.');
    await page.click('#kv-lib-dialog article .kv-primary');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').dataset.tone === 'error');
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), 'Could not use design: The design failed its integrity check.');
    assert.equal(await panelText(page, 'article .kv-primary'), 'Download & Use');
    assert.equal(sent.some((call) => call.name === 'library_use_artwork_v1'), false);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.drainClosedLibrary().then(() => 'drained')), 'drained');
  });
});

test('Use Artwork imports the stored artwork into the project: a new one from the start screen, asked first over unsaved work and over artwork the project has', async () => {
  await withLibraryPage({ library_list_v1: LIST, library_use_artwork_v1: PNG, library_thumbnail_v1: PNG }, async ({ page, sent }) => {
    // Another open dialog keeps the panel shut.
    assert.equal(await page.evaluate(() => {
      const other = document.body.appendChild(document.createElement('dialog'));
      other.showModal();
      const opened = window.KVDesignLibraryNative.open();
      other.remove();
      return opened;
    }), false);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false);
    const projectSent = recordCommands(page, 'native_project_');
    // What changes a project (reads of it aside).
    const projectCalls = () => projectSent.map((call) => call.name).filter((name) => name !== 'native_project_read_g139');
    const idle = () => page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    const use = () => page.click('#kv-lib-dialog article[data-item-id="a1"] .kv-primary');

    // From the start screen over unsaved work the new project asks first; declining keeps everything.
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('artwork')), true);
    await page.evaluate(() => { window.dirty = true; });
    await use();
    await page.locator('#kv-confirm-title').filter({ hasText: 'Create a native project?' }).waitFor();
    await page.click('#kv-confirm-cancel');
    await idle();
    assert.deepEqual(sent.filter((call) => call.name === 'library_use_artwork_v1').map((call) => call.args), [{ itemId: 'a1', sourceOrigin: 'personal' }]);
    assert.deepEqual(projectCalls(), []);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), true);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.active), false);
    assert.equal(await page.evaluate(() => window.dirty), true);

    // Agreed: the verified bytes become the artwork of a new project under the item's file name.
    await page.evaluate(() => { window.dirty = false; });
    await use();
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: heart.png' }).waitFor();
    await idle();
    assert.deepEqual(projectCalls(), ['native_project_create_g142', 'native_project_import_image_g147']);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false);
    const imported = await page.evaluate(() => window.QMSProjectAuthorityG139.project.source);
    assert.equal(imported.type, 'image');
    assert.deepEqual([imported.nativeOriginal147.width, imported.nativeOriginal147.height], [1, 1]);
    const session = await page.evaluate(() => window.QMSProjectAuthorityG139.status);

    // The project has artwork now: using other artwork asks, and Cancel keeps the project as it is.
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('artwork')), true);
    await use();
    await page.locator('#kv-unsaved-title').filter({ hasText: 'Use artwork from Design Library?' }).waitFor();
    assert.equal(await page.textContent('#kv-unsaved-note'),
      'This replaces the current artwork in your workspace. Save your project first if you want to keep unsaved changes.');
    await page.click('#kv-unsaved-cancel');
    await idle();
    assert.deepEqual(projectCalls(), ['native_project_create_g142', 'native_project_import_image_g147']);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), true);
    assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.status), session);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.project.source.data), imported.data);
  });
});

// The import takes at most 11,999,900 bytes of artwork; a stored file may be larger. Such artwork
// is refused before the user is asked to replace anything or a new project begins, and the host is
// never handed the bytes to hold.
test('Use Artwork of a stored file larger than the import takes is refused before anything is asked', async () => {
  const LARGE = Buffer.concat([PNG, Buffer.alloc(12000000 - PNG.length)]);
  const cases = [
    { name: 'from the start screen over unsaved work', project: false },
    { name: 'over an open project with unsaved work', project: true },
  ];
  for (const example of cases) {
    await withLibraryPage({ library_list_v1: LIST, library_use_artwork_v1: LARGE, library_thumbnail_v1: PNG }, async ({ page }) => {
      if (example.project) await createProject(page);
      const projectSent = recordCommands(page, 'native_project_');
      const grants = [];
      page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/ipc/grant_page_file') grants.push(request.url());
      });
      await page.evaluate(() => { window.dirty = true; });
      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('artwork')), true, example.name);
      await page.click('#kv-lib-dialog article[data-item-id="a1"] .kv-primary');
      await page.waitForFunction(() => document.getElementById('kv-confirm')?.open || document.getElementById('kv-unsaved-work')?.open ||
        !document.querySelector('#kv-lib-dialog').dataset.foreground);
      const asked = await page.evaluate(() => Boolean(document.getElementById('kv-confirm')?.open || document.getElementById('kv-unsaved-work')?.open));
      assert.deepEqual({
        asked,
        panel: await page.textContent('#kv-lib-dialog .kv-lib-main > .kv-lib-status'),
        changes: projectSent.map((call) => call.name).filter((name) => name !== 'native_project_read_g139'),
        grants: grants.length,
        open: await page.$eval('#kv-lib-dialog', (dialog) => dialog.open),
        dirty: await page.evaluate(() => window.dirty),
      }, {
        asked: false,
        panel: 'Could not load artwork: This image is 12,000,000 bytes; artwork files can be at most 11,999,900 bytes',
        changes: [], grants: 0, open: true, dirty: true,
      }, example.name);
    });
  }
});

test('Open Project and Use Artwork that end without a report of their own leave no "Opening" or "Verifying" line behind', async () => {
  const replies = { library_list_v1: LIST, library_use_artwork_v1: PNG, library_thumbnail_v1: PNG,
    library_open_project_v1: { failure: 'Stored library file is missing. Run Verify Integrity.' } };
  await withLibraryPage(replies, async ({ page }) => {
    const lines = () => page.evaluate(() => ({
      panel: document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent,
      detail: document.querySelector('#kv-lib-detail-dialog .kv-lib-status').textContent,
    }));
    const idle = () => page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    const decline = async (title) => {
      await page.locator('#kv-confirm-title').filter({ hasText: title }).waitFor();
      await page.click('#kv-confirm-cancel');
      await idle();
    };
    await page.evaluate(() => { window.dirty = true; });

    // Use Artwork over unsaved work, declined: from the card and from the detail dialog.
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('artwork')), true);
    await page.click('#kv-lib-dialog article[data-item-id="a1"] .kv-primary');
    await decline('Create a native project?');
    assert.deepEqual(await lines(), { panel: '', detail: '' });
    await page.click('#kv-lib-dialog article[data-item-id="a1"] button:text("Details")');
    await page.click('#kv-lib-detail-dialog button:text("Use Artwork")');
    await decline('Create a native project?');
    assert.deepEqual(await lines(), { panel: '', detail: '' });
    await page.click('#kv-lib-detail-dialog button:text("×")');
    await page.click('#kv-lib-dialog button:has-text("My Projects")');

    // Open Project closes the panel, then is declined, or refused by the host, which the session
    // layer shows on the page as the panel words it. The panel opened again says nothing is opening:
    // nothing after a no, the refusal after the host's.
    for (const refuse of [false, true]) {
      await page.click('#kv-lib-dialog article[data-item-id="p1"] .kv-primary');
      if (refuse) {
        await page.locator('#kv-confirm-title').filter({ hasText: 'Open project from My Library?' }).waitFor();
        await page.click('#kv-confirm-ok');
        await page.locator('#kv-status').filter({ hasText: `Could not open project: ${replies.library_open_project_v1.failure}` }).waitFor();
        await idle();
      } else {
        await decline('Open project from My Library?');
      }
      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open()), true);
      assert.equal((await lines()).panel, refuse ? `Could not open project: ${replies.library_open_project_v1.failure}` : '', `refused: ${refuse}`);
      assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject()), null);
    }
  });
});

test('a catalog check and a listing of the personal library running together both arrive', async () => {
  const integrity = held();
  const listing = held();
  const importing = held();
  const listed = [{ ...LIST, items: [] }, LIST, { ...LIST, items: LIST.items.slice(1) }, LIST];
  let listings = 0;
  let catalogs = 0;
  await withLibraryPage({
    library_list_v1: async () => {
      listings += 1;
      if (listings === 3) await listing.promise;
      return listed[listings - 1];
    },
    library_verify_integrity_v1: async () => {
      await integrity.promise;
      return { ok: true, itemsChecked: 3, trashChecked: 0, missingBlobs: [], corruptBlobs: [], regeneratedThumbs: 0 };
    },
    library_import_files_v1: async () => {
      await importing.promise;
      return { added: 1, duplicates: 0, failed: [] };
    },
    collection_catalog_v1: () => {
      catalogs += 1;
      return { configured: true, online: true, notice: catalogs === 3 ? 'Checked again.' : 'Connected.', items: [PETAL] };
    },
    collection_thumbnail_v1: PNG,
    library_thumbnail_v1: PNG,
  }, async ({ page, sent }) => {
    const state = () => page.evaluate(() => window.KVDesignLibraryNative.getState());
    await page.evaluate(() => window.KVDesignLibraryNative.open('project'));
    // The catalog that a switch to the collection tab asks for while the check runs comes after the
    // check and before the check's listing.
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    while (!sent.some((call) => call.name === 'library_verify_integrity_v1')) await page.waitForTimeout(20);
    await page.click('#kv-lib-dialog .kv-lib-tab:has-text("Corvenstead Collection")');
    integrity.release();
    await page.waitForFunction(() => window.KVDesignLibraryNative.getState().itemCount === 3);
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent.startsWith('Integrity'));
    assert.deepEqual(await state(), { tab: 'collection', itemCount: 3, trashCount: 0, collectionCount: 1, online: true });
    assert.deepEqual(await cardTitles(page), ['Petal rosette']);
    assert.equal(await panelText(page, '.kv-lib-banner'), 'Connected.');

    // A catalog check asked for while a listing is under way leaves that listing its result.
    await page.click('#kv-lib-dialog button:text("Verify Integrity")');
    while (listings < 3) await page.waitForTimeout(20);
    await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
    listing.release();
    while (catalogs < 2) await page.waitForTimeout(20);
    await page.waitForFunction(() => window.KVDesignLibraryNative.getState().itemCount === 2);
    assert.deepEqual(await state(), { tab: 'collection', itemCount: 2, trashCount: 0, collectionCount: 1, online: true });

    // A catalog asked for while an import runs arrives after the import has reported, and before
    // its listing: it takes back only its own "Checking" line, and the import's report stands.
    await page.click('#kv-lib-dialog .kv-lib-tab:has-text("My Artwork")');
    await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Import Artwork…")');
    while (!sent.some((call) => call.name === 'library_import_files_v1')) await page.waitForTimeout(20);
    await page.click('#kv-lib-dialog .kv-lib-tab:has-text("Corvenstead Collection")');
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), 'Checking Corvenstead Collection…');
    importing.release();
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-banner').textContent === 'Checked again.');
    await page.waitForFunction(() => window.KVDesignLibraryNative.getState().itemCount === 3);
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), '1 artwork added · 0 already stored');
  });
});

test('a catalog check cut short by closing the panel leaves no "Checking" line for the next opening', async () => {
  await withHeldCatalogPage(async ({ page, catalog, checked }) => {
    const status = () => panelText(page, '.kv-lib-main > .kv-lib-status');
    const opening = page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    await checked();
    assert.equal(await status(), 'Checking Corvenstead Collection…');
    await page.keyboard.press('Escape');
    catalog.release();
    assert.equal(await opening, false);
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('project')), true);
    assert.equal(await status(), '');
  });
});

// A slow collection host keeps the opening's catalog check waiting for up to 15 s: the keyboard is
// in the search field from the start (Enter on "Close ×" would close the panel), and the check's
// end leaves the focus where the user has moved it meanwhile.
test('opening on the collection tab puts the keyboard in the search field at once, and a slow catalog check does not take it back', async () => {
  await withHeldCatalogPage(async ({ page, catalog, checked }) => {
    const focused = () => page.evaluate(() => document.activeElement.className);
    const opening = page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    opening.catch(() => {});  // a failed assertion below closes the page under it
    await checked();
    assert.equal(await focused(), 'kv-lib-search');
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'kv-lib-order');
    catalog.release();
    assert.equal(await opening, true);
    assert.deepEqual(await cardTitles(page), ['Petal rosette']);
    assert.equal(await focused(), 'kv-lib-order');
  });
});

// Refresh Catalog pressed again and again while a check waits on a slow collection host: the presses
// share the one check still waiting behind it, so the next action waits for two checks, not one per
// press; the newest reply is the one shown.
test('Refresh Catalog pressed while a check runs adds one check behind it, whatever the number of presses', async () => {
  const first = held();
  let catalogs = 0;
  await withLibraryPage({
    library_list_v1: LIST,
    library_thumbnail_v1: PNG,
    collection_catalog_v1: async () => {
      catalogs += 1;
      const check = catalogs;
      if (check === 1) await first.promise;
      return { configured: true, online: true, notice: `Check ${check}.`, items: [PETAL] };
    },
    collection_thumbnail_v1: PNG,
  }, async ({ page, sent }) => {
    const opening = page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    opening.catch(() => {});  // a failed assertion below closes the page under it
    while (catalogs < 1) await page.waitForTimeout(20);
    for (let press = 0; press < 3; press += 1) await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
    first.release();
    assert.equal(await opening, true);
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent === '');
    await page.waitForTimeout(200);
    assert.equal(sent.filter((call) => call.name === 'collection_catalog_v1').length, 2);
    assert.equal(await panelText(page, '.kv-lib-banner'), 'Check 2.');

    // A press once that check has gone to the host asks again.
    await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-banner').textContent === 'Check 3.');
  });
});

// The catalog's records are replaced by every check: a design used while a check was on its way,
// or from a detail opened before the check ended, must be the one the newest catalog names, or the
// host refuses the older version and a design it has just cached still shows as not cached. The
// open detail shows the new record as soon as the check has ended.
test('a design used while a catalog check is on its way, or from a detail opened before it ended, is the new catalog\'s record, which the open detail shows', async () => {
  const checks = [held(), held()];
  const version = (number, digit) => ({ ...PETAL, version: number, artwork: { bytes: 20480, sha256: digit.repeat(64) } });
  const catalogs = [[PETAL], [version(3, 'd')], [{ ...version(4, 'e'), title: 'Petal rosette in bloom', rights: 'Approved again' }]];
  let catalog = 0;
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: async () => {
      catalog += 1;
      if (catalog > 1) await checks[catalog - 2].promise;
      return { configured: true, online: true, notice: '', items: catalogs[catalog - 1] };
    },
    collection_thumbnail_v1: PNG,
    collection_download_v1: { bytes: 20480 },
    library_use_artwork_v1: PNG,
  }, async ({ page, sent }) => {
    const card = async () => page.$eval('#kv-lib-dialog article', (node) => [node.querySelector('.kv-lib-card-line').textContent,
      node.querySelector('.kv-lib-access').textContent, node.querySelector('.kv-primary').textContent]);
    // Unsaved work makes the design's new project ask: declined, the use ends with the panel open.
    const ended = async () => {
      await page.locator('#kv-confirm-title').filter({ hasText: 'Create a native project?' }).waitFor();
      await page.click('#kv-confirm-cancel');
      await page.waitForFunction(() => document.querySelector('#kv-lib-dialog').dataset.foreground !== 'active');
    };
    const used = (name) => sent.filter((call) => call.name === name).map((call) => call.args);
    await page.evaluate(() => { window.dirty = true; });
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    assert.deepEqual(await card(), ['Florals · v2 · 14.6 KB', 'included', 'Download & Use']);

    await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
    await page.click('#kv-lib-dialog article .kv-primary');
    checks[0].release();
    await ended();
    assert.deepEqual(used('collection_download_v1').map((args) => [args.item.version, args.item.artwork.sha256]), [[3, 'd'.repeat(64)]]);
    assert.deepEqual(used('library_use_artwork_v1').map((args) => args.expectedSha256), ['d'.repeat(64)]);
    assert.deepEqual(await card(), ['Florals · v3 · 20.0 KB', 'Cached · included', 'Use Design']);

    await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
    await page.click('#kv-lib-dialog article button:text("Details")');
    const detail = () => page.$eval('#kv-lib-detail-dialog', (dialog) => [dialog.querySelector('.kv-lib-eyebrow').textContent,
      dialog.querySelector('h2').textContent, dialog.querySelector('.kv-lib-detail-rights').textContent]);
    assert.deepEqual(await detail(), ['CORVENSTEAD COLLECTION · CACHED OFFLINE', 'Petal rosette', 'Approved']);
    checks[1].release();
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent === '');
    assert.deepEqual(await detail(), ['CORVENSTEAD COLLECTION · ONLINE CATALOG', 'Petal rosette in bloom', 'Approved again']);
    await page.click('#kv-lib-detail-dialog button:text("Use Design")');
    await ended();
    assert.deepEqual(used('collection_download_v1').map((args) => args.item.version), [3, 4]);
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-eyebrow'), 'CORVENSTEAD COLLECTION · CACHED OFFLINE');
    assert.equal(await page.isVisible('#kv-lib-detail-dialog button:text("Remove Local Cache Copy")'), true);
  });
});

// The progress line of a use that waited for a catalog check says what the use does with the
// design as the new catalog names it: a new version is downloaded, at its own size, even where the
// replaced record was cached.
test('a design use that waited for a catalog check shows the new version\'s download', async () => {
  const cases = [
    { name: 'the old version cached', cached: true },
    { name: 'the old version not cached', cached: false },
  ];
  for (const { name, cached } of cases) {
    const check = held();
    const download = held();
    const downloading = held();
    let catalog = 0;
    const newer = { ...PETAL, version: 3, artwork: { bytes: 20480, sha256: 'd'.repeat(64) }, cachedArtwork: false };
    await withLibraryPage({
      library_list_v1: LIST,
      collection_catalog_v1: async () => {
        catalog += 1;
        if (catalog === 1) return { configured: true, online: true, notice: '', items: [{ ...PETAL, cachedArtwork: cached }] };
        await check.promise;
        return { configured: true, online: true, notice: '', items: [newer] };
      },
      collection_thumbnail_v1: PNG,
      collection_download_v1: async () => {
        downloading.release();
        await download.promise;
        return { bytes: 20480 };
      },
      library_use_artwork_v1: { failure: 'Stopped here.' },
    }, async ({ page }) => {
      await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
      await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
      await page.click('#kv-lib-dialog article .kv-primary');
      check.release();
      await downloading.promise;
      assert.equal(await panelText(page, '.kv-lib-download span'), 'Downloading & verifying "Petal rosette" (20.0 KB)…', name);
      download.release();
      await page.waitForFunction(() => document.querySelector('#kv-lib-dialog').dataset.foreground !== 'active');
    });
  }
});

test('the detail states a recommended size in inches to two decimals at most', async () => {
  const sizes = [
    { id: 'whole', widthIn: 4, heightIn: 4, shown: '4 × 4 in' },
    { id: 'metric', widthIn: 100 / 25.4, heightIn: 150 / 25.4, shown: '3.94 × 5.91 in' },
    { id: 'short', widthIn: 2.5, heightIn: 0.1 + 3.2, shown: '2.5 × 3.3 in' },
  ];
  const items = sizes.map(({ id, widthIn, heightIn }) => ({ ...PETAL, id, title: id,
    qualification: { ...PETAL.qualification, widthIn, heightIn } }));
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: { configured: true, online: true, notice: '', items },
    collection_thumbnail_v1: PNG,
  }, async ({ page }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    for (const { id, shown } of sizes) {
      await page.click(`#kv-lib-dialog article:has(h3:text-is("${id}")) button:not(.kv-primary)`);
      assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-detail-line'), `Recommended · ${shown} · SS10 · Filled`, id);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('kv-lib-detail-dialog').open);
    }
  });
});

test('Use Design on a cached design only verifies it; Remove Local Cache Copy refreshes the collection', async () => {
  let catalogs = 0;
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: () => {
      catalogs += 1;
      return { configured: true, online: false, notice: '', items: [{ ...PETAL, cachedArtwork: catalogs < 3 }] };
    },
    collection_thumbnail_v1: PNG,
    library_use_artwork_v1: PNG,
    collection_cache_remove_v1: true,
  }, async ({ page, sent }) => {
    await page.evaluate(() => {
      window.__handed = [];
      window.KVGuided102 = { state: {}, async importLibraryArtwork(file) { window.__handed.push(file.name); } };
    });
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    assert.deepEqual(await page.evaluate(() => window.KVDesignLibraryNative.getState()),
      { tab: 'collection', itemCount: 3, trashCount: 0, collectionCount: 1, online: false });
    assert.equal(await panelText(page, 'article .kv-lib-access'), 'Cached · included');
    assert.equal(await panelText(page, 'article .kv-primary'), 'Use Design');
    await page.click('#kv-lib-dialog article .kv-primary');
    await page.waitForFunction(() => window.__handed.length === 1);
    assert.deepEqual(sent.filter((call) => call.name.startsWith('collection_download') || call.name === 'library_use_artwork_v1').map((call) => call.name),
      ['library_use_artwork_v1']);
    assert.ok(sent.filter((call) => call.name === 'collection_thumbnail_v1').every((call) => call.args.item.id === 'petal'));

    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    await page.click('#kv-lib-dialog article button:not(.kv-primary)');
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-eyebrow'), 'CORVENSTEAD COLLECTION · CACHED OFFLINE');
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-detail-line'), 'Recommended · 4 × 4 in · SS10 · Filled');
    // A collection design has no name or folder of the user's to edit: the personal fields stay out of sight.
    assert.equal(await page.isVisible('#kv-lib-detail-dialog .kv-lib-detail-fields'), false);
    await page.click('#kv-lib-detail-dialog button:text("Remove Local Cache Copy")');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog article .kv-primary')?.textContent === 'Download & Use');
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), 'Removed cached collection copy. Personal files are unaffected.');
    assert.deepEqual(sent.filter((call) => call.name === 'collection_cache_remove_v1').map((call) => call.args), [{ itemId: 'petal' }]);
    assert.equal(await page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open), false);
    assert.equal(catalogs, 3);
  });
});

test('Remove Local Cache Copy for a design the cache no longer holds reports that nothing was removed', async () => {
  let catalogs = 0;
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: () => {
      catalogs += 1;
      return { configured: true, online: false, notice: '', items: [{ ...PETAL, cachedArtwork: catalogs < 2 }] };
    },
    collection_thumbnail_v1: PNG,
    collection_cache_remove_v1: false,
  }, async ({ page }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    await page.click('#kv-lib-dialog article button:not(.kv-primary)');
    await page.click('#kv-lib-detail-dialog button:text("Remove Local Cache Copy")');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog article .kv-primary')?.textContent === 'Download & Use');
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), 'No cached copy of this design was found. Nothing was removed.');
    assert.equal(catalogs, 2);
  });
});

// A removal the host refuses is told in the open detail dialog, which stays open; the next click
// asks again.
test('Remove Local Cache Copy refused by the host says why in the detail dialog, and may be asked again', async () => {
  let removals = 0;
  const third = held();
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: { configured: true, online: false, notice: '', items: [{ ...PETAL, cachedArtwork: true }] },
    collection_thumbnail_v1: PNG,
    collection_cache_remove_v1: async () => {
      removals += 1;
      if (removals === 3) await third.promise;
      return { failure: 'Collection cache is busy.' };
    },
  }, async ({ page }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    await page.click('#kv-lib-dialog article button:not(.kv-primary)');
    for (const asked of [1, 2]) {
      await page.click('#kv-lib-detail-dialog button:text("Remove Local Cache Copy")');
      await page.waitForFunction(() => document.querySelector('#kv-lib-detail-dialog .kv-lib-status').textContent !== '');
      assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), 'Collection cache is busy.');
      assert.equal(await page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open), true);
      assert.equal(removals, asked);
      await page.evaluate(() => { document.querySelector('#kv-lib-detail-dialog .kv-lib-status').textContent = ''; });
    }
    // The detail dialog closed while the removal was on its way: the panel's line says why it failed.
    await page.click('#kv-lib-detail-dialog button:text("Remove Local Cache Copy")');
    while (removals < 3) await page.waitForTimeout(20);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.getElementById('kv-lib-detail-dialog').open);
    third.release();
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').dataset.tone === 'error');
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), 'Collection cache is busy.');
  });
});

// The host's answer that the cached copy failed its check, or that nothing is cached under the id
// any more (removed from another window, or its file gone): either way the next press downloads.
test('A cached design whose copy fails its check or has gone shows as not cached, and the next Use Design downloads it again', async () => {
  for (const refusal of ['Cached collection artwork failed integrity verification', 'Collection design is not cached locally yet']) {
    let uses = 0;
    await withLibraryPage({
      library_list_v1: LIST,
      collection_catalog_v1: { configured: true, online: false, notice: '', items: [{ ...PETAL, cachedArtwork: true }] },
      collection_thumbnail_v1: PNG,
      collection_download_v1: {},
      library_use_artwork_v1: () => {
        uses += 1;
        return uses === 1 ? { failure: refusal } : PNG;
      },
    }, async ({ page, sent }) => {
      await page.evaluate(() => {
        window.__handed = [];
        window.KVGuided102 = { state: {}, async importLibraryArtwork(file) { window.__handed.push(file.name); } };
      });
      await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
      assert.equal(await panelText(page, 'article .kv-primary'), 'Use Design');
      await page.click('#kv-lib-dialog article .kv-primary');
      await page.waitForFunction(() => document.querySelector('#kv-lib-dialog article .kv-primary')?.textContent === 'Download & Use'
        && document.querySelector('#kv-lib-dialog').dataset.foreground === undefined);
      assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), `Could not use design: ${refusal}`);
      await page.click('#kv-lib-dialog article .kv-primary');
      await page.waitForFunction(() => window.__handed.length === 1);
      assert.deepEqual(sent.filter((call) => call.name === 'collection_download_v1' || call.name === 'library_use_artwork_v1').map((call) => call.name),
        ['library_use_artwork_v1', 'collection_download_v1', 'library_use_artwork_v1'], refusal);
    });
  }
});

// A name of one long word (a file name kept as the item's name) wraps inside its column too.
for (const name of ['Spring logo', 'Spring_logo_for_the_clients_summer_event_2026_final_version_two_with_border']) {
  test(`the detail dialog reads its eyebrow and title down the left, with its close button alone at the top right: ${name}`, async () => {
    const list = { ...LIST, items: [{ ...LIST.items[0], name }, ...LIST.items.slice(1)] };
    await withLibraryPage({ library_list_v1: list, library_thumbnail_v1: PNG }, async ({ page }) => {
      for (const width of [1440, 700]) {
        await page.setViewportSize({ width, height: 900 });
        await page.evaluate(() => window.KVDesignLibraryNative.open('project'));
        await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-grid article'));
        await page.click(`#kv-lib-dialog article:has-text("${name}") button:text("Details")`);
        const boxes = await page.evaluate(() => {
          const box = (selector) => {
            const element = document.querySelector(`#kv-lib-detail-dialog ${selector}`);
            const rect = element.getBoundingClientRect();
            return { left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom, width: rect.width,
              overflow: element.scrollWidth - element.clientWidth };
          };
          return { dialog: box(''), eyebrow: box('.kv-lib-eyebrow'), title: box('h2'), close: box('.kv-lib-close') };
        });
        const { dialog, eyebrow, title, close } = boxes;
        const shown = `${width}: ${JSON.stringify(boxes)}`;
        assert.equal(await page.textContent('#kv-lib-detail-dialog h2'), name);
        assert.ok(Math.abs(title.left - eyebrow.left) < 2 && title.top >= eyebrow.bottom - 1, shown);
        assert.ok(close.width < 80 && close.left > title.left && dialog.right - close.right < 40, shown);
        assert.ok(close.top < title.bottom, shown);
        // Nothing of the title runs under the close button or out of the dialog.
        assert.ok(title.overflow <= 0 && title.right <= close.left && dialog.overflow <= 0, shown);
        await page.click('#kv-lib-detail-dialog .kv-lib-close');
        await page.keyboard.press('Escape');
      }
    });
  });
}

test('the detail dialog shows a design use\'s outcome for the cache: downloaded, or found gone', async () => {
  // Downloaded, the design waits on the question of its new project; found gone, it is refused.
  const declineNewProject = async (page) => {
    await page.locator('#kv-confirm-title').filter({ hasText: 'Create a native project?' }).waitFor();
    await page.click('#kv-confirm-cancel');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog').dataset.foreground === undefined);
  };
  const refused = (page) => page.waitForFunction(() => document.querySelector('#kv-lib-dialog').dataset.foreground === undefined
    && /Could not use design/.test(document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent));
  for (const [cached, use, ended, eyebrow, removable] of [
    [false, PNG, declineNewProject, 'CORVENSTEAD COLLECTION · CACHED OFFLINE', true],
    [true, { failure: 'Collection design is not cached locally yet' }, refused, 'CORVENSTEAD COLLECTION · ONLINE CATALOG', false],
  ]) {
    await withLibraryPage({
      library_list_v1: LIST,
      collection_catalog_v1: { configured: true, online: true, notice: '', items: [{ ...PETAL, cachedArtwork: cached }] },
      collection_thumbnail_v1: PNG,
      collection_download_v1: {},
      library_use_artwork_v1: use,
    }, async ({ page }) => {
      // Unsaved work makes the new project ask, and declining it keeps the dialog open after the use.
      await page.evaluate(() => { window.dirty = true; });
      await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
      await page.click('#kv-lib-dialog article button:text("Details")');
      assert.equal(await page.isVisible('#kv-lib-detail-dialog button:text("Remove Local Cache Copy")'), cached);
      await page.click('#kv-lib-detail-dialog button:text("Use Design")');
      await ended(page);
      assert.equal(await page.$eval('#kv-lib-detail-dialog', (dialog) => dialog.open), true);
      assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-eyebrow'), eyebrow);
      assert.equal(await page.isVisible('#kv-lib-detail-dialog button:text("Remove Local Cache Copy")'), removable);
    });
  }
});

test('formats of one item and of sizes at their limits, trash thumbnails by the trashed id, and a second load of the script', async () => {
  const one = {
    items: [
      { ...LIST.items[2], bytes: 1023 },
    ],
    trash: [{ deletedAt: 5000, item: project('t1', 'Old badge') }],
    folders: [],
    totalBlobBytes: 1048576,
  };
  let listing = one;
  await withLibraryPage({ library_list_v1: () => listing, library_thumbnail_v1: PNG }, async ({ page, sent }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open('artwork'));
    assert.equal(await panelText(page, '.kv-lib-storage-line'), '1 item · 1.00 MB stored · 0 B previews');
    assert.equal(await panelText(page, '.kv-lib-card-line'), '640 × 480 px · 1023 B · Clients');
    const sizes = async (bytes) => {
      listing = { ...one, items: [{ ...LIST.items[2], bytes, folder: '', artworkMeta: undefined }] };
      await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
      return panelText(page, '.kv-lib-card-line');
    };
    assert.deepEqual([await sizes(1023), await sizes(1024), await sizes(1048576), await sizes(undefined)],
      ['1023 B', '1.0 KB', '1.00 MB', '0 B']);

    // Trash cards ask for the thumbnail of the trashed item.
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="trash"]');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog article[data-item-id="t1"] img[src]'));
    assert.deepEqual(sent.filter((call) => call.name === 'library_thumbnail_v1').at(-1).args, { itemId: 't1' });
    assert.match(await panelText(page, 'article .kv-lib-card-line'), / · project$/);
    await page.keyboard.press('Escape');

    // A second load of the script changes nothing.
    const before = await page.evaluate(() => {
      window.__libraryBefore = window.KVDesignLibraryNative;
      return document.querySelectorAll('#kv-lib-dialog, #kv-lib-detail-dialog, #kv-lib-confirm-dialog, #kv57-browse, #kv-lib-menu-open').length;
    });
    await page.addScriptTag({ url: '/assets/design-library-native.js' });
    assert.deepEqual(await page.evaluate(() => [
      document.querySelectorAll('#kv-lib-dialog, #kv-lib-detail-dialog, #kv-lib-confirm-dialog, #kv57-browse, #kv-lib-menu-open').length,
      window.KVDesignLibraryNative === window.__libraryBefore]), [before, true]);
    assert.equal(before, 5);
  });
});

// A hand-edited catalog can hold a name or folder longer than the fields take. The detail dialog
// shows it whole; an edit that does not lengthen it changes only what it touches, and one that
// would lengthen it is refused as a full field refuses it.
test('a stored name or folder over the field\'s limit stays whole under edits that do not lengthen it', async () => {
  const name = 'n'.repeat(60) + '\u{1F600}'.repeat(60);
  const folder = 'f'.repeat(40) + '\u{1F389}'.repeat(30);
  const listing = { ...LIST, items: [project('long', name, { folder })], folders: [folder] };
  const chars = (text) => Array.from(text);
  // Characters `from` up to `to` replaced by `by`; the caret is counted in characters.
  const edited = (text, from, to, by) => [chars(text).slice(0, from).join('') + by + chars(text).slice(to).join(''),
    from + chars(by).length];
  await withLibraryPage({ library_list_v1: listing, library_thumbnail_v1: PNG }, async ({ page }) => {
    await page.evaluate(() => window.KVDesignLibraryNative.open('project'));
    await page.click('#kv-lib-dialog article[data-item-id="long"] button:text("Details")');
    await page.waitForFunction(() => document.getElementById('kv-lib-detail-dialog').open);
    assert.deepEqual(await page.evaluate(() => [document.getElementById('kv-lib-detail-name').value,
      document.getElementById('kv-lib-detail-folder').value]), [name, folder]);
    const cases = [
      // field, stored text, selection (in characters), what is done, the text and caret after
      ['#kv-lib-detail-name', name, [80, 80], ['key', 'Backspace'], edited(name, 79, 80, '')],
      ['#kv-lib-detail-name', name, [30, 30], ['key', 'Delete'], edited(name, 30, 31, '')],
      ['#kv-lib-detail-name', name, [10, 20], ['text', 'ab'], edited(name, 10, 20, 'ab')],
      ['#kv-lib-detail-name', name, [120, 120], ['key', 'Backspace'], edited(name, 119, 120, '')],
      ['#kv-lib-detail-name', name, [50, 50], ['text', 'x'], [name, 50]],
      ['#kv-lib-detail-name', name, [0, 120], ['text', 'y'.repeat(150)], ['y'.repeat(120), 120]],
      ['#kv-lib-detail-folder', folder, [45, 45], ['key', 'Backspace'], edited(folder, 44, 45, '')],
      ['#kv-lib-detail-folder', folder, [5, 5], ['text', 'gh'], [folder, 5]],
    ];
    for (const [selector, stored, [from, to], [kind, what], [value, caret]] of cases) {
      // Filled as the dialog fills it from the record.
      await page.$eval(selector, (input, [text, start, end]) => {
        input.value = text;
        const offset = (n) => Array.from(text).slice(0, n).join('').length;
        input.focus();
        input.setSelectionRange(offset(start), offset(end));
      }, [stored, from, to]);
      if (kind === 'key') await page.keyboard.press(what);
      else await page.keyboard.insertText(what);
      assert.deepEqual(await page.$eval(selector, (input) => ({ value: input.value, caret: input.selectionEnd })),
        { value, caret: chars(value).slice(0, caret).join('').length }, `${selector} ${from}-${to} ${what}`);
    }
  });
});

test('the 161st cached thumbnail revokes the first one, even after it was shown again', async () => {
  const items = Array.from({ length: 161 }, (_, index) => project(`m${index}`, `Design ${index}`,
    { modifiedAt: 10000 - index, sha256: String(index).padStart(64, 'f') }));
  // 160 designs first; the 161st joins the listing later.
  let listing = { ...LIST, items: items.slice(0, 160) };
  await withLibraryPage({ library_list_v1: () => listing, library_thumbnail_v1: PNG }, async ({ page, sent }) => {
    await page.evaluate(() => {
      window.__revoked = [];
      const revoke = URL.revokeObjectURL;
      URL.revokeObjectURL = (url) => { window.__revoked.push(url); revoke(url); };
    });
    await page.evaluate(() => window.KVDesignLibraryNative.open());
    // Bring the cards into view one after another until all 160 thumbnails are cached.
    for (let index = 0; index < 160; index += 1) {
      const card = `#kv-lib-dialog article[data-item-id="m${index}"]`;
      await page.evaluate((selector) => document.querySelector(selector).scrollIntoView(), card);
      await page.waitForFunction((selector) => document.querySelector(`${selector} img`).getAttribute('src'), card);
    }
    const thumbnails = () => sent.filter((call) => call.name === 'library_thumbnail_v1').length;
    assert.equal(thumbnails(), 160);
    const firstUrl = await page.$eval('#kv-lib-dialog article[data-item-id="m0"] img', (image) => image.getAttribute('src'));
    assert.deepEqual(await page.evaluate(() => window.__revoked), []);
    // Shown again from the cache, with no request: that does not make it newer.
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="favorite"]');
    await page.click('#kv-lib-dialog .kv-lib-tab[data-tab="project"]');
    assert.equal(await page.$eval('#kv-lib-dialog article[data-item-id="m0"] img', (image) => image.getAttribute('src')), firstUrl);
    assert.equal(thumbnails(), 160);
    listing = { ...LIST, items };
    await page.evaluate(() => window.KVDesignLibraryNative.refreshPersonal());
    await page.evaluate(() => document.querySelector('#kv-lib-dialog article[data-item-id="m160"]').scrollIntoView());
    await page.waitForFunction(() => window.__revoked.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__revoked), [firstUrl]);
    assert.equal(thumbnails(), 161);
  });
});

test('over the guided start\'s inline review the panel opens on My Artwork, and Open Project waits for an artwork preview', async () => {
  await withLibraryPage({ library_list_v1: LIST, library_thumbnail_v1: PNG }, async ({ page, sent }) => {
    await page.evaluate(() => {
      window.KVGuided102 = { state: { visible: true, hasArtworkPreview: true, importing: false, hasNewPendingFile: false },
        async importLibraryArtwork() {} };
      const review = document.body.appendChild(document.createElement('dialog'));
      review.id = 'guide70v';
      review.dataset.mode = 'inline-review';
      review.showModal();
    });
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open()), true);
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.getState().tab), 'artwork');
    // A review in another mode keeps the panel shut.
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => {
      const review = document.getElementById('guide70v');
      if (!review.open) review.showModal();
      review.dataset.mode = 'full';
      return window.KVDesignLibraryNative.open();
    }), false);
    await page.evaluate(() => document.getElementById('guide70v').remove());

    await page.evaluate(() => window.KVDesignLibraryNative.open('project'));
    await page.click('#kv-lib-dialog article[data-item-id="p1"] .kv-primary');
    const warning = 'Apply or discard your artwork preview before opening a saved project. You can still choose artwork or a collection design here.';
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), warning);
    assert.equal(await page.$eval('#kv-lib-dialog .kv-lib-main > .kv-lib-status', (line) => line.dataset.tone), 'warning');
    await page.click('#kv-lib-dialog article[data-item-id="p1"] button:text("Details")');
    await page.click('#kv-lib-detail-dialog button:text("Open Project")');
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), warning);
    assert.equal(sent.some((call) => call.name === 'library_open_project_v1'), false);
  });
});

test('Cancel Use Design in the detail dialog, closing the panel during a download, and draining behind a download', async () => {
  let download = held();
  const cancels = [];
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: { configured: true, online: true, notice: '', items: [PETAL] },
    collection_thumbnail_v1: PNG,
    collection_download_v1: async () => {
      await download.promise;
      return {};
    },
    collection_cancel_v1: (args) => {
      cancels.push(args.jobId);
      download.release();
      return {};
    },
    library_use_artwork_v1: PNG,
  }, async ({ page, sent }) => {
    await page.evaluate(() => {
      window.__handed = [];
      window.KVGuided102 = { state: {}, async importLibraryArtwork(file) { window.__handed.push(file.name); } };
    });
    const downloads = () => sent.filter((call) => call.name === 'collection_download_v1').length;

    // From the detail dialog: its own cancel button and texts.
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    await page.click('#kv-lib-dialog article button:text("Details")');
    await page.click('#kv-lib-detail-dialog button:text("Use Design")');
    while (downloads() < 1) await page.waitForTimeout(20);
    assert.equal(await page.$eval('#kv-lib-detail-dialog button:text("Cancel Use Design")', (button) => button.hidden), false);
    await page.click('#kv-lib-detail-dialog button:text("Cancel Use Design")');
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), 'Design use cancelled.');
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), 'Collection download cancelled.');
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    assert.equal(await page.$eval('#kv-lib-detail-dialog button:text("Cancel Use Design")', (button) => button.hidden), true);
    assert.equal(cancels.length, 1);
    await page.click('#kv-lib-detail-dialog .kv-lib-close');

    // Closing the panel cancels silently.
    download = held();
    await page.evaluate(() => {
      const line = document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status');
      line.textContent = '';
    });
    await page.click('#kv-lib-dialog article .kv-primary');
    while (downloads() < 2) await page.waitForTimeout(20);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    assert.equal(cancels.length, 2);
    assert.equal(await panelText(page, '.kv-lib-main > .kv-lib-status'), '');
    assert.equal(await panelText(page, '.kv-lib-download span'), `Downloading & verifying "Petal rosette" (14.6 KB)…`);
    assert.deepEqual(await page.evaluate(() => window.__handed), []);

    // With the panel closed, draining waits for a running download and its use.
    download = held();
    await page.evaluate(() => {
      window.__drained = false;
      const item = { id: 'petal', title: 'Petal rosette', artwork: { bytes: 14950, sha256: 'b'.repeat(64) }, cachedArtwork: false };
      window.KVDesignLibraryNative.useCollectionDesign(item);
      window.KVDesignLibraryNative.drainClosedLibrary().then(() => { window.__drained = true; });
    });
    while (downloads() < 3) await page.waitForTimeout(20);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__drained), false);
    download.release();
    await page.waitForFunction(() => window.__drained);
    assert.deepEqual(await page.evaluate(() => window.__handed), ['Petal rosette.png']);
    assert.equal(sent.filter((call) => call.name === 'library_use_artwork_v1').length, 1);
  });
});

test('Enter on Use Design keeps the keyboard in the detail dialog: a second Enter leaves the use running, Tab reaches Cancel Use Design, then back on Use Design', async () => {
  let download = held();
  const cancels = [];
  await withLibraryPage({
    library_list_v1: LIST,
    collection_catalog_v1: { configured: true, online: true, notice: '', items: [PETAL] },
    collection_thumbnail_v1: PNG,
    collection_download_v1: async () => {
      await download.promise;
      return { failure: 'Download cancelled.' };
    },
    collection_cancel_v1: (args) => {
      cancels.push(args.jobId);
      download.release();
      return {};
    },
  }, async ({ page, sent }) => {
    const focused = () => page.evaluate(() => {
      const node = document.activeElement;
      if (node && node.matches('#kv-lib-detail-dialog .kv-lib-status')) return 'status line';
      return node && node.closest('#kv-lib-detail-dialog') ? node.textContent : node && node.tagName;
    });
    const downloads = () => sent.filter((call) => call.name === 'collection_download_v1').length;
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    await page.click('#kv-lib-dialog article button:text("Details")');
    await page.focus('#kv-lib-detail-dialog button:text("Use Design")');

    // A double Enter: the second press finds nothing to undo the first with.
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    while (downloads() < 1) await page.waitForTimeout(20);
    await page.waitForTimeout(200);
    assert.equal(await focused(), 'status line');
    assert.deepEqual(cancels, []);
    assert.equal(await page.evaluate(() => document.querySelector('#kv-lib-dialog').dataset.foreground), 'active');
    assert.equal(await page.evaluate(() => document.getElementById('kv-lib-detail-dialog').open), true);

    // Cancelled from the keyboard.
    await page.keyboard.press('Tab');
    assert.equal(await focused(), 'Cancel Use Design');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), 'Design use cancelled.');
    assert.equal(await focused(), 'Use Design');
    assert.equal(cancels.length, 1);

    // Refused by the host: the next Enter tries again.
    download = held();
    await page.keyboard.press('Enter');
    while (downloads() < 2) await page.waitForTimeout(20);
    assert.equal(await focused(), 'status line');
    download.release();
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), 'Download cancelled.');
    assert.equal(await focused(), 'Use Design');
    await page.keyboard.press('Enter');
    while (downloads() < 3) await page.waitForTimeout(20);
  });
});

test('a double Enter on Use Artwork in the detail dialog leaves the dialog open and the artwork on its way', async () => {
  const use = held();
  await withLibraryPage({ library_list_v1: LIST, library_thumbnail_v1: PNG, library_use_artwork_v1: async () => {
    await use.promise;
    return PNG;
  } }, async ({ page, sent }) => {
    await page.evaluate(() => {
      window.__handed = [];
      window.KVGuided102 = { state: {}, async importLibraryArtwork(file) { window.__handed.push(file.name); } };
    });
    await page.evaluate(() => window.KVDesignLibraryNative.open('artwork'));
    await page.click('#kv-lib-dialog article[data-item-id="a1"] button:text("Details")');
    await page.focus('#kv-lib-detail-dialog button:text("Use Artwork")');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    while (!sent.some((call) => call.name === 'library_use_artwork_v1')) await page.waitForTimeout(20);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => document.activeElement.matches('#kv-lib-detail-dialog .kv-lib-status')), true);
    assert.equal(await page.evaluate(() => document.getElementById('kv-lib-detail-dialog').open), true);
    assert.equal(await page.textContent('#kv-lib-detail-dialog .kv-lib-status'), 'Verifying artwork…');
    use.release();
    await page.waitForFunction(() => window.__handed.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__handed), ['heart.png']);
  });
});

test('a foreground action waits for the chain to drain, and no chained call starts while it runs', async () => {
  const list = held();
  const use = held();
  let lists = 0;
  await withLibraryPage({
    library_list_v1: async () => {
      lists += 1;
      if (lists === 2) await list.promise;
      return LIST;
    },
    collection_catalog_v1: { configured: true, online: true, notice: '', items: [{ ...PETAL, cachedArtwork: true }] },
    collection_thumbnail_v1: PNG,
    library_use_artwork_v1: async () => {
      await use.promise;
      return PNG;
    },
  }, async ({ page, sent }) => {
    await page.evaluate(() => {
      window.__handed = [];
      window.KVGuided102 = { state: {}, async importLibraryArtwork(file) { window.__handed.push(file.name); } };
    });
    await page.evaluate(() => window.KVDesignLibraryNative.open('collection'));
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog article img[src]'));
    // A held refresh is on the chain: Use Design waits for it before calling the host.
    await page.evaluate(() => { window.KVDesignLibraryNative.refreshPersonal(); });
    while (lists < 2) await page.waitForTimeout(20);
    await page.click('#kv-lib-dialog article .kv-primary');
    assert.equal(await panelText(page, '.kv-lib-download span'), 'Verifying cached "Petal rosette"…');
    await page.waitForTimeout(200);
    assert.equal(sent.some((call) => call.name === 'library_use_artwork_v1'), false);
    list.release();
    while (!sent.some((call) => call.name === 'library_use_artwork_v1')) await page.waitForTimeout(20);
    // While it runs, a refresh asked for meanwhile waits for its end.
    const before = sent.length;
    await page.evaluate(() => { window.KVDesignLibraryNative.refreshPersonal(); });
    await page.waitForTimeout(200);
    assert.equal(sent.length, before);
    use.release();
    await page.waitForFunction(() => window.__handed.length === 1);
    while (sent.length === before) await page.waitForTimeout(20);
    assert.equal(sent[before].name, 'library_list_v1');
    assert.equal(lists, 3);
  });
});
