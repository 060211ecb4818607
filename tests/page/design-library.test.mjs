// The Design Library panel on START.html over the browser test host, against forged library and
// collection replies: its File menu entries and launcher, the lists, formats and empty states, the
// one command chain, Open Project, recommended settings, and Use Design and Use Artwork. The
// collection's catalog checks, its local cache, the detail dialog, formats at their limits,
// thumbnails and the chain's draining are in design-library-collection.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createProject, openThreeStoneProject, recordCommands, sessionMirror, statusLine, usePageHost,
  waitForStatus } from './page-harness.mjs';
import { png } from './test-images.mjs';
import { PNG, project, LIST, PETAL, withLibraryPage, held, panelText, cardTitles } from './design-library-page.mjs';

usePageHost({ scratch: 'design-library' });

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
// project offers is taken whole, one whose style it does not offer is taken not at all. A saved
// open project gives way to the design's new one without a question.
test('Use Design takes a recommendation only with a layout style the project offers', async () => {
  const recommended = { widthIn: 3, heightIn: 5, stoneSize: 'SS6', colorMode: 'divererara' };
  const cases = [
    { name: 'a style the project offers', mode: 'fill',
      taken: { mode: 'fill', size: 'SS6', width: 127, height: 127, colors: 'single' } },
    { name: 'a portrait style', mode: 'divererara', taken: null },
    { name: 'a style this version does not know', mode: 'cross-stitch', taken: null },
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
      // A new project counts as unsaved work, which would be asked about.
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
        document.getElementById('kv-confirm').open || !document.querySelector('#kv-lib-dialog').dataset.foreground);
      const asked = await page.evaluate(() => Boolean(document.getElementById('kv-unsaved-work')?.open ||
        document.getElementById('kv-confirm').open));
      await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground && !window.QMSProjectAuthorityG139.busy);
      assert.equal((await page.evaluate(() => window.QMSProjectAuthorityG139.project.source)).type, 'image', example.name);
      const after = await settings();
      const expected = example.taken ?? { ...before, colors: after.colors };
      assert.deepEqual({ asked, settings: after }, { asked: false, settings: expected }, example.name);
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

test('Use Artwork imports the stored artwork into a new project, asked first over unsaved work wherever it is', async () => {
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

    // The questions the page asks, by title and button, in order.
    await page.evaluate(() => {
      window.__asked = [];
      const ask = window.confirmAction;
      window.confirmAction = (title, note, label) => { window.__asked.push([title, note, label]); return ask(title, note, label); };
    });
    const asked = () => page.evaluate(() => window.__asked.splice(0));
    const question = ['Use artwork from Design Library?',
      'This replaces the current artwork in your workspace. Save your project first if you want to keep unsaved changes.', 'Use artwork'];

    // From the start screen over unsaved work the use asks its own question; declining keeps everything.
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('artwork')), true);
    await page.evaluate(() => { window.dirty = true; });
    await use();
    await page.locator('#kv-confirm-title').filter({ hasText: question[0] }).waitFor();
    await page.click('#kv-confirm-cancel');
    await idle();
    assert.deepEqual(await asked(), [question]);
    assert.deepEqual(sent.filter((call) => call.name === 'library_use_artwork_v1').map((call) => call.args), [{ itemId: 'a1', sourceOrigin: 'personal' }]);
    assert.deepEqual(projectCalls(), []);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), true);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.active), false);
    assert.equal(await page.evaluate(() => window.dirty), true);

    // Agreed, and asked once: the verified bytes become the artwork of a new project under the
    // item's file name, which asks nothing more.
    await use();
    await page.locator('#kv-confirm-title').filter({ hasText: question[0] }).waitFor();
    await page.click('#kv-confirm-ok');
    await page.locator('#kv-status').filter({ hasText: 'Artwork imported: heart.png' }).waitFor();
    await idle();
    assert.deepEqual(await asked(), [question]);
    assert.deepEqual(projectCalls(), ['native_project_create_g142', 'native_project_import_image_g147']);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), false);
    const imported = await page.evaluate(() => window.QMSProjectAuthorityG139.project.source);
    assert.equal(imported.type, 'image');
    assert.deepEqual([imported.nativeOriginal147.width, imported.nativeOriginal147.height], [1, 1]);
    const session = await page.evaluate(() => window.QMSProjectAuthorityG139.status);

    // The project has artwork and unsaved work now: other artwork would begin a new design in its
    // place, which asks first, and Cancel keeps the project as it is.
    await page.evaluate(() => { window.dirty = true; });
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('artwork')), true);
    await use();
    await page.locator('#kv-confirm-title').filter({ hasText: 'Start a new design?' }).waitFor();
    await page.click('#kv-confirm-cancel');
    await idle();
    assert.deepEqual(projectCalls(), ['native_project_create_g142', 'native_project_import_image_g147']);
    assert.equal(await page.$eval('#kv-lib-dialog', (dialog) => dialog.open), true);
    assert.deepEqual(await page.evaluate(() => window.QMSProjectAuthorityG139.status), session);
    assert.equal(await page.evaluate(() => window.QMSProjectAuthorityG139.project.source.data), imported.data);
  });
});

// Stored artwork meets a laid-out project as a collection design does: a new design in its place,
// once the session's question over unsaved work is agreed to, with the artwork under its file name.
test('Use Artwork over a laid-out project with unsaved work starts a new design for it once agreed', async () => {
  await withLibraryPage({ library_list_v1: LIST, library_use_artwork_v1: PNG, library_thumbnail_v1: PNG }, async ({ page }) => {
    await openThreeStoneProject(page);
    const laidOut = await sessionMirror(page);
    await page.evaluate(() => { window.dirty = true; });
    const projectSent = recordCommands(page, 'native_project_');
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('artwork')), true);
    await page.click('#kv-lib-dialog article[data-item-id="a1"] .kv-primary');
    await page.locator('#kv-confirm-title').filter({ hasText: 'Start a new design?' }).waitFor();
    await page.click('#kv-confirm-ok');
    await waitForStatus(page, 'Artwork imported: heart.png');
    await page.waitForFunction(() => !document.querySelector('#kv-lib-dialog').dataset.foreground);
    assert.deepEqual(projectSent.map((call) => call.name).filter((name) => name !== 'native_project_read_g139'),
      ['native_project_close_g139', 'native_project_create_g142', 'native_project_import_image_g147']);
    const used = await sessionMirror(page);
    assert.notEqual(used.status.session, laidOut.status.session);
    assert.deepEqual([used.project.stones.length, used.project.source.type], [0, 'image']);
    assert.equal(await page.evaluate(() => window.dirty), true);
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
    await decline('Use artwork from Design Library?');
    assert.deepEqual(await lines(), { panel: '', detail: '' });
    await page.click('#kv-lib-dialog article[data-item-id="a1"] button:text("Details")');
    await page.click('#kv-lib-detail-dialog button:text("Use Artwork")');
    await decline('Use artwork from Design Library?');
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
