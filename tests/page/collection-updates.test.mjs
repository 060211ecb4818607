// The collection tab over the real host commands and a collection server of the test's own whose
// catalog changes while the panel is open: a design published again in a new version is offered for
// download again and replaces the cached one, the cache's own copy is what stays usable offline,
// and a download whose record meets a cache held by another process says so and is recorded by the
// retry without being fetched again.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';
import { assetMeta as meta, designPng as png } from './collection-designs.mjs';
import { host, openEditor, usePageHost } from './page-harness.mjs';

const SUN = png('mountain-sun');
const STAR = png('compass-star');
const PETAL = png('petal-rosette');
const sunrise = (version, bytes) => ({ id: 'mountain-sun', title: 'Mountain sunrise', category: 'Landscapes', version,
  rights: 'Approved', access: 'included', artwork: meta(bytes), thumbnail: meta(SUN) });

// What the server publishes; a test changes it as it goes. `catalogStatus` other than 200 takes the
// catalog away (the artwork stays reachable).
const published = { items: [], artwork: new Map(), catalogStatus: 200 };
const requests = [];
const collection = http.createServer((request, response) => {
  requests.push(request.url);
  const send = (status, type, body) => {
    response.writeHead(status, { 'content-type': type });
    response.end(body);
  };
  if (request.url === '/v1/catalog') {
    if (published.catalogStatus !== 200) return send(published.catalogStatus, 'text/plain', 'away');
    return send(200, 'application/json', JSON.stringify({ schema: 1, items: published.items }));
  }
  const asset = /^\/v1\/designs\/([a-z-]+)\/(thumbnail|artwork)$/.exec(request.url);
  if (asset && asset[2] === 'thumbnail') return send(200, 'image/png', SUN);
  if (asset && published.artwork.has(asset[1])) return send(200, 'image/png', published.artwork.get(asset[1]));
  return send(404, 'text/plain', 'gone');
});
await new Promise((resolve) => collection.listen(0, '127.0.0.1', resolve));
after(() => new Promise((resolve) => collection.close(resolve)));
usePageHost({ hostArgs: ['--collection', `http://127.0.0.1:${collection.address().port}`] });

const cacheFolder = () => path.join(host.dataHome, 'com.corvensteadstudio.zereraruredevirizuv', 'PersonalLibrary', 'collection_cache');
const artworkRequests = () => requests.filter((url) => url.endsWith('/artwork')).length;

// A card as the user reads it: its line, its badge and its use button.
const cardOf = (page, title) => page.$eval(`#kv-lib-dialog article:has(h3:text-is(${JSON.stringify(title)}))`, (card) => [
  card.querySelector('.kv-lib-card-line').textContent, card.querySelector('.kv-lib-access').textContent,
  card.querySelector('.kv-primary').textContent]);
const statusOf = (page) => page.textContent('#kv-lib-dialog .kv-lib-main > .kv-lib-status');

// Presses the card's use button and waits until the design use has ended: what the panel's line
// says, led by the question the use stopped at. The page holds unsaved work, so a design that got
// as far as the workspace stops at its new project's question: declined, the panel stays open on
// the design.
async function useCard(page, title) {
  await page.evaluate(() => { window.dirty = true; });
  await page.click(`#kv-lib-dialog article:has(h3:text-is(${JSON.stringify(title)})) .kv-primary`);
  await page.waitForFunction(() => document.querySelector('#kv-confirm')?.open === true
    || document.querySelector('#kv-lib-dialog').dataset.foreground !== 'active');
  let question = '';
  if (await page.$eval('#kv-confirm', (dialog) => dialog.open)) {
    question = `${await page.textContent('#kv-confirm-title')} `;
    await page.click('#kv-confirm-cancel');
    await page.waitForFunction(() => document.querySelector('#kv-lib-dialog').dataset.foreground !== 'active');
  }
  return `${question}${await statusOf(page)}`.trim();
}

async function refreshCatalog(page) {
  await page.click('#kv-lib-dialog button:text("Refresh Catalog")');
  await page.waitForFunction(() => document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent === '');
}

// A use that got as far as the workspace, the verified artwork in hand, and was declined there: the
// question, and nothing on the panel's line.
const HANDED_OFF = 'Use artwork from Design Library?';

test('a design published in a new version is offered anew, replaces the cached one, and the cached one is what offline lists', async () => {
  published.items = [sunrise(2, SUN)];
  published.artwork.set('mountain-sun', SUN);
  const editor = await openEditor();
  const { page } = editor;
  try {
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 1);
    assert.equal(await useCard(page, 'Mountain sunrise'), HANDED_OFF);
    assert.deepEqual(await cardOf(page, 'Mountain sunrise'), ['Landscapes · v2 · 13.6 KB', 'Cached · included', 'Use Design']);

    published.items = [sunrise(3, STAR)];
    published.artwork.set('mountain-sun', STAR);
    await refreshCatalog(page);
    assert.deepEqual(await cardOf(page, 'Mountain sunrise'), ['Landscapes · v3 · 26.6 KB', 'included', 'Download & Use']);
    const before = artworkRequests();
    assert.equal(await useCard(page, 'Mountain sunrise'), HANDED_OFF);
    assert.equal(artworkRequests(), before + 1);
    assert.deepEqual(await cardOf(page, 'Mountain sunrise'), ['Landscapes · v3 · 26.6 KB', 'Cached · included', 'Use Design']);

    // Offline the cache lists the version it holds, and using it reads the cache alone.
    published.catalogStatus = 503;
    await refreshCatalog(page);
    assert.equal(await page.textContent('#kv-lib-dialog .kv-lib-banner'),
      'Collection service returned status 503. Personal files remain available offline.');
    assert.deepEqual(await cardOf(page, 'Mountain sunrise'), ['Landscapes · v3 · 26.6 KB', 'Cached · included', 'Use Design']);
    assert.equal(await useCard(page, 'Mountain sunrise'), HANDED_OFF);
    assert.equal(artworkRequests(), before + 1);
  } finally {
    published.catalogStatus = 200;
    await editor.context.close();
  }
});

test('a download that meets a cache held by another process says so, and the retry records it without fetching it again', async () => {
  published.items = [{ ...sunrise(1, PETAL), id: 'petal-rosette', title: 'Petal rosette' }];
  published.artwork.set('petal-rosette', PETAL);
  const editor = await openEditor();
  const { page } = editor;
  // Another instance of the program changing the cache's index.
  const lockFile = path.join(cacheFolder(), 'index-write.lock');
  const holder = spawn('flock', [lockFile, 'sleep', '60'], { stdio: 'ignore', detached: true });
  const held = new Promise((resolve) => holder.once('exit', resolve));
  while (spawnSync('flock', ['-n', lockFile, 'true']).status === 0) await new Promise((resolve) => setTimeout(resolve, 20));
  try {
    assert.equal(await page.evaluate(() => window.KVDesignLibraryNative.open('collection')), true);
    await page.waitForFunction(() => document.querySelectorAll('#kv-lib-dialog .kv-lib-grid article').length === 1);
    const before = artworkRequests();
    assert.equal(await useCard(page, 'Petal rosette'), 'Could not use design: Collection cache is busy. Please retry.');
    assert.deepEqual(await cardOf(page, 'Petal rosette'), ['Landscapes · v1 · 18.0 KB', 'included', 'Download & Use']);
    assert.equal(artworkRequests(), before + 1);

    process.kill(-holder.pid);
    await held;
    // The panel keeps its last line through a use that ends without one of its own: cleared, so
    // the line read below is the retry's.
    await page.$eval('#kv-lib-dialog .kv-lib-main > .kv-lib-status', (node) => { node.textContent = ''; });
    assert.equal(await useCard(page, 'Petal rosette'), HANDED_OFF);
    assert.deepEqual(await cardOf(page, 'Petal rosette'), ['Landscapes · v1 · 18.0 KB', 'Cached · included', 'Use Design']);
    assert.equal(artworkRequests(), before + 1);
  } finally {
    if (holder.exitCode === null && holder.signalCode === null) process.kill(-holder.pid);
    await editor.context.close();
  }
});
