// The Design Library panel on START.html over the browser test host, against forged library and
// collection replies: the collection's catalog checks and their Refresh, the local cache copy and its
// removal, the detail dialog, formats and names at their limits, cached thumbnails, the guided
// start's review, the keyboard in the detail dialog, and foreground actions behind the chain.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePageHost } from './page-harness.mjs';
import { PNG, project, LIST, PETAL, withLibraryPage, held, panelText, cardTitles, recordHandedArtwork } from './design-library-page.mjs';

usePageHost();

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
    // Unsaved work makes the use ask its own question: declined, the use ends with the panel open.
    const ended = async () => {
      await page.locator('#kv-confirm-title').filter({ hasText: 'Use artwork from Design Library?' }).waitFor();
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
    await recordHandedArtwork(page);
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
      await recordHandedArtwork(page);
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
  // Downloaded, the design waits on the use's question over unsaved work; found gone, it is refused.
  const declineNewProject = async (page) => {
    await page.locator('#kv-confirm-title').filter({ hasText: 'Use artwork from Design Library?' }).waitFor();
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
      // Unsaved work makes the use ask, and declining it keeps the dialog open after the use.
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
    await recordHandedArtwork(page);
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
    await recordHandedArtwork(page);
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
    await recordHandedArtwork(page);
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
