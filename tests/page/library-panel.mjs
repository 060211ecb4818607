// What the Design Library page tests share: the panel's status line and the save dialog read back,
// a save confirmed, an entry's details opened, the host's listing, a linked entry saved, and the
// project documents and images the tests store.
import assert from 'node:assert/strict';
import { createProject, files, host, typeInto, withProjectPage } from './page-harness.mjs';
import { png, writeImage } from './test-images.mjs';

export const TEXT = {
  noProject: 'Generate and apply a rhinestone design before saving to My Library.',
  preview: 'Apply or discard your current preview before saving to My Library.',
  trashed: 'Moved item to Trash. Original disk files are untouched.',
};

// A project document as a page without a native session serialises it.
export const ordinaryProject = (name, stones = 2) => ({
  format: 'Corvenstead70Development',
  version: 1,
  project: {
    name,
    options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, mode: 'fill' },
    layers: [{ color: '#112233', hidden: false }],
    stones: Array.from({ length: stones }, (_, index) => ({ x: 5 + (index % 15) * 5, y: 5 + Math.floor(index / 15) * 5, color: 0 })),
  },
});

// A library command sent by another window of the program: straight to the host, past this page; it
// must succeed.
export async function ipcElsewhere(command, args) {
  const reply = await fetch(host.base + `ipc/${command}`, { method: 'POST', body: JSON.stringify(args) });
  assert.equal(reply.status, 200, await reply.clone().text());
  return reply.json();
}

// Stores `name` as a project entry through the host, as a page without a session saves it.
export async function storedProject(name) {
  const saved = await fetch(host.base + 'ipc/library_save_ordinary_v1', { method: 'POST',
    headers: { 'content-type': 'application/octet-stream', 'x-kv-lib-name': encodeURIComponent(name) },
    body: JSON.stringify(ordinaryProject(name)) });
  assert.equal(saved.status, 200);
  return (await saved.json()).item;
}

// Stores `name` as a project entry and opens it from its card in the panel, as a user does.
export async function openStoredProject(page, name) {
  const item = await storedProject(name);
  await page.evaluate(() => window.KVDesignLibraryNative.open());
  await page.click(`#kv-lib-dialog article[data-item-id="${item.id}"] .kv-primary`);
  await page.locator('#kv-status').filter({ hasText: `Library project opened: ${name}` }).waitFor();
  await page.waitForFunction(() => !window.QMSProjectAuthorityG139.busy);
  return item;
}

// A small PNG whose pixels differ with `shade`.
export const artwork = (name, shade) => writeImage(files, name, png(8, 6, () => [shade, 40, 90, 255]));

// The editor with the library commands it sends recorded; afterwards the page must have produced
// no page error, console error or policy violation.
export const withLibrary = (body) => withProjectPage(body, 'library_');

export const panelStatus = (page) => page.$eval('#kv-lib-dialog .kv-lib-main > .kv-lib-status', (line) => ({ text: line.textContent, tone: line.dataset.tone }));

export async function waitForPanelStatus(page, expected) {
  const wanted = expected instanceof RegExp ? expected.source : null;
  try {
    await page.waitForFunction(([exact, pattern]) => {
      const shown = document.querySelector('#kv-lib-dialog .kv-lib-main > .kv-lib-status').textContent;
      return pattern === null ? shown === exact : new RegExp(pattern).test(shown);
    }, [expected, wanted], { timeout: 10000 });
  } catch (failure) {
    const shown = await panelStatus(page);
    const saving = await page.textContent('#kv-lib-confirm-dialog .kv-lib-save-error');
    throw new Error(`panel status ${JSON.stringify(shown)} (save dialog: ${JSON.stringify(saving)}), waited for ${expected}`);
  }
  return panelStatus(page);
}

export const saveDialog = (page) => page.evaluate(() => {
  const dialog = document.getElementById('kv-lib-confirm-dialog');
  return {
    open: dialog.open,
    title: dialog.querySelector('h2').textContent,
    description: dialog.querySelector('.kv-lib-save-description').textContent,
    name: document.getElementById('kv-lib-save-name').value,
    folder: document.getElementById('kv-lib-save-folder').value,
    choices: !dialog.querySelector('.kv-lib-save-choices').hidden,
    mode: dialog.querySelector('input[name="kv-lib-save-mode"]:checked')?.value ?? null,
    error: dialog.querySelector('.kv-lib-save-error').textContent,
  };
});

export const toolbar = (page) => page.evaluate(() => {
  const [current, copy] = document.querySelectorAll('#kv-lib-dialog .kv-lib-toolbar button');
  const badge = document.querySelector('#kv-lib-dialog .kv-lib-badge');
  return { badge: badge.hidden ? null : badge.textContent, current: current.textContent, disabled: [current.disabled, copy.disabled] };
});

export const lastArgs = (sent, name) => sent.filter((call) => call.name === name).at(-1)?.args;

export async function confirmSave(page) {
  await page.click('#kv-lib-confirm-dialog button.kv-primary');
  await page.waitForFunction(() => {
    const dialog = document.getElementById('kv-lib-confirm-dialog');
    return !dialog.open || dialog.querySelector('.kv-lib-save-error').dataset.tone === 'error';
  });
}

// The press goes to the card's own button as the grid holds it now. A pointer click lands where the
// card was drawn when it was found, and a listing arriving in between (the one a change just made
// starts) may have drawn another card there: a new copy comes first, a renamed entry moves up.
export async function openDetailOf(page, id) {
  await page.locator(`#kv-lib-dialog article[data-item-id="${id}"] button:text("Details")`).dispatchEvent('click');
  await page.waitForFunction(() => document.getElementById('kv-lib-detail-dialog').open);
}

export async function listed(page) {
  return page.evaluate(() => window.CorvensteadHost.invoke('library_list_v1', {}));
}

// A new project named "Crest" saved to My Library, the workspace linked to its entry (returned)
// and the entry's card listed.
export async function saveLinkedCrest(page) {
  await createProject(page);
  await typeInto(page, '#projectName', 'Crest');
  await page.evaluate(() => window.KVDesignLibraryNative.open());
  await page.click('#kv-lib-dialog .kv-lib-toolbar button:text("Save Current Project")');
  await confirmSave(page);
  await waitForPanelStatus(page, 'Saved "Crest" to My Library.');
  const linked = await page.evaluate(() => window.KVDesignLibraryNative.getActiveProject());
  await page.waitForFunction((id) => document.querySelector(`#kv-lib-dialog article[data-item-id="${id}"]`), linked.id);
  return linked;
}

export const workState = (page) => page.evaluate(() => ({ dirty: window.dirty, state: document.getElementById('projectState').textContent }));
