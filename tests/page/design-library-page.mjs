// What the Design Library panel's page tests over forged replies share: the editor with every
// library and collection command answered by the test, the listing and the collection design they
// answer with, a reply held until the test releases it, and the panel's texts read back.
import assert from 'node:assert/strict';
import { openEditor } from './page-harness.mjs';

export const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

export const project = (id, name, extra = {}) => ({ id, kind: 'project', name, folder: '', filename: `${id}.corv`, favorite: false,
  modifiedAt: 1000, sha256: id.padEnd(64, '0'), itemRevision: 1, bytes: 100, mime: 'application/json', ...extra });

export const LIST = {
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

export const PETAL = {
  id: 'petal', title: 'Petal rosette', category: 'Florals', version: 2, rights: 'Approved', access: 'included',
  artwork: { bytes: 14950, sha256: 'b'.repeat(64) }, thumbnail: { sha256: 'c'.repeat(64) },
  qualification: { widthIn: 4, heightIn: 4, stoneSize: 'SS10', mode: 'fill' }, cachedArtwork: false,
};

// The editor with every library and collection command answered by `replies[name]`: a value, a
// function of the arguments (which may return a promise, to hold a reply), or { failure }.
export async function withLibraryPage(replies, body) {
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

export function held() {
  let release;
  const promise = new Promise((resolve) => { release = resolve; });
  return { promise, release };
}

export const panelText = (page, selector) => page.$eval(`#kv-lib-dialog ${selector}`, (node) => node.textContent);
export const cardTitles = (page) => page.$$eval('#kv-lib-dialog .kv-lib-grid article h3', (titles) => titles.map((title) => title.textContent));

// A stand-in for the guided workspace's artwork receiver: the names of the files the library hands
// it, in window.__handed.
export const recordHandedArtwork = (page) => page.evaluate(() => {
  window.__handed = [];
  window.KVGuided102 = { state: {}, async importLibraryArtwork(file) { window.__handed.push(file.name); } };
});
