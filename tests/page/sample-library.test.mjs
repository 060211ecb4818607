// The sample library on START.html over the browser test host: its own catalog and designs verify
// and open through the page's image import, and catalogs or files that are not exactly the page's
// own are refused with their sentences.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openEditor, statusLine, usePageHost } from './page-harness.mjs';

usePageHost();

const FOLDER = new URL('../../web/assets/design-library/', import.meta.url);
const CATALOG_TEXT = readFileSync(new URL('catalog.json', FOLDER), 'utf8');
const CATALOG = JSON.parse(CATALOG_TEXT);
const PETAL = CATALOG.items[0];

// START.html whose catalog request is answered with `catalog()` (a text) when given, and whose
// design requests go to `design(route, name)` when given.
async function withSamplePage(body, { catalog = null, design = null } = {}) {
  const editor = await openEditor({
    beforeLoad: async (page) => {
      if (catalog) {
        await page.route('**/assets/design-library/catalog.json', (route) => route.fulfill({
          status: 200, contentType: 'application/json', body: catalog(),
        }));
      }
      if (design) await page.route('**/assets/design-library/*.png', (route) => design(route, new URL(route.request().url()).pathname.split('/').pop()));
    },
  });
  try {
    await body(editor);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
}

const sampleLine = (page) => page.evaluate(() => document.querySelector('#designLibraryR01 [role="status"]').textContent);

async function openSample(page) {
  return page.evaluate(() => window.QMSDesignLibraryR01.open());
}

test('the three designs verify and open through the image import as "<id>.png"', async () => {
  await withSamplePage(async ({ page }) => {
    assert.equal(CATALOG.remoteEnabled, false);
    assert.deepEqual(CATALOG.items.map((item) => [item.id, item.file, item.width, item.height]), [
      ['petal-rosette', 'petal-rosette.png', 1200, 1200], ['mountain-sun', 'mountain-sun.png', 1200, 1200],
      ['compass-star', 'compass-star.png', 1200, 1200]]);
    const verified = await page.evaluate((items) => Promise.all(items.map((item) => window.QMSDesignLibraryR01
      .verifyDesign(item).then((bytes) => bytes.length, (failure) => failure.message))), CATALOG.items);
    assert.deepEqual(verified, CATALOG.items.map((item) => item.bytes));

    await page.evaluate(() => {
      window.importImage = async (file) => {
        window.__imported = { name: file.name, type: file.type, size: file.size };
        return true;
      };
    });
    assert.equal(await openSample(page), true);
    assert.equal(await page.evaluate(() => document.getElementById('designLibraryR01').open), true);
    assert.deepEqual(await page.$$eval('#designLibraryR01 article h3', (titles) => titles.map((title) => title.textContent)),
      ['Petal rosette', 'Mountain sunrise', 'Compass star']);
    assert.equal(await sampleLine(page), 'Choose a design to open it through the normal artwork import.');
    await page.click('#designLibraryR01 article:first-child button');
    await page.waitForFunction(() => window.__imported);
    assert.deepEqual(await page.evaluate(() => window.__imported), { name: 'petal-rosette.png', type: 'image/png', size: PETAL.bytes });
    assert.equal(await page.evaluate(() => document.getElementById('designLibraryR01').open), false);
  });
});

test('without the page\'s own image import a design goes to the guided start, which refuses it on this page', async () => {
  await withSamplePage(async ({ page }) => {
    await openSample(page);
    await page.click('#designLibraryR01 article:nth-child(2) button');
    await page.locator('#kv-status').filter({ hasText: 'Finish the current operation before using a design.' }).waitFor();
    assert.equal((await statusLine(page)).tone, 'error');
  });
});

test('a catalog that is not exactly the page\'s own is refused as a whole', async () => {
  let text = CATALOG_TEXT;
  await withSamplePage(async ({ page }) => {
    const cases = [
      ['remote collection', { ...CATALOG, remoteEnabled: true }, 'This design collection is unavailable.'],
      ['schema 2', { ...CATALOG, schema: 2 }, 'This design collection is unavailable.'],
      ['a file that is not the id', { ...CATALOG, items: [{ ...PETAL, file: 'other.png' }] }, 'Invalid design collection.'],
      ['a repeated id', { ...CATALOG, items: [PETAL, PETAL] }, 'Invalid design collection.'],
      ['an upper-case digest', { ...CATALOG, items: [{ ...PETAL, sha256: PETAL.sha256.toUpperCase() }] }, 'Invalid design collection.'],
      ['too many pixels', { ...CATALOG, items: [{ ...PETAL, width: 10000, height: 8001 }] }, 'Invalid design collection.'],
      ['over 200,000 characters', { ...CATALOG, padding: 'x'.repeat(200000) }, 'Design collection exceeds its limit.'],
    ];
    for (const [name, catalog, sentence] of cases) {
      text = JSON.stringify(catalog);
      assert.equal(await openSample(page), false, name);
      assert.equal(await sampleLine(page), sentence, name);
      assert.equal(await page.$$eval('#designLibraryR01 article', (cards) => cards.length), 0, name);
    }
    text = '{';
    assert.equal(await openSample(page), false);
    assert.equal(await sampleLine(page), 'This design collection is unavailable.');
  }, { catalog: () => text });
});

test('a design file that differs from its catalog entry is refused at its first difference', async () => {
  const bytes = readFileSync(new URL(PETAL.file, FOLDER));
  const other = Buffer.from(bytes);
  other[40] ^= 0xff;
  const notPng = Buffer.from(bytes);
  notPng[1] = 0;
  await withSamplePage(async ({ page }) => {
    const cases = [
      ['the width of its image header', { ...PETAL, width: 1201 }, bytes, 'Design dimensions do not match the catalog.'],
      ['the height of its image header', { ...PETAL, height: 1199 }, bytes, 'Design dimensions do not match the catalog.'],
      ['its length', { ...PETAL, bytes: PETAL.bytes + 1 }, bytes, 'Design download is incomplete.'],
      ['its digest', PETAL, other, 'Design integrity check failed.'],
      ['its signature', PETAL, notPng, 'Unsupported design file.'],
    ];
    for (const [name, design, served, sentence] of cases) {
      await page.unroute('**/assets/design-library/*.png');
      await page.route('**/assets/design-library/*.png', (route) => route.fulfill({ status: 200, contentType: 'image/png', body: served }));
      const outcome = await page.evaluate((item) => window.QMSDesignLibraryR01.verifyDesign(item)
        .then(() => 'verified', (failure) => failure.message), design);
      assert.equal(outcome, sentence, name);
    }
  });
});

test('a second design while one is being checked is refused', async () => {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await withSamplePage(async ({ page }) => {
    await page.evaluate(() => { window.importImage = async (file) => { window.__imported = file.name; return true; }; });
    await openSample(page);
    await page.click('#designLibraryR01 article:nth-child(3) button');
    await page.waitForFunction(() => document.querySelector('#designLibraryR01 [role="status"]').textContent === 'Checking design…');
    await page.click('#designLibraryR01 article:nth-child(1) button');
    assert.equal(await sampleLine(page), 'A design is already opening.');
    release();
    await page.waitForFunction(() => window.__imported);
    assert.equal(await page.evaluate(() => window.__imported), 'compass-star.png');
  }, { design: async (route, name) => {
    if (name === 'compass-star.png') await held;
    await route.continue();
  } });
});
