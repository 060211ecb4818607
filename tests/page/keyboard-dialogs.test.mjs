// The dialogs as a person who uses only the keyboard meets them: each opens with Enter on its
// control, takes the focus, closes on Escape and gives the focus back to a control that can hold
// it, one the person can see and carry on from.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createProject, queueDialogs, usePageHost, waitForStatus, withProjectPage, writeThreeStoneProject } from './page-harness.mjs';

usePageHost({ scratch: 'keyboard-dialogs' });

// The focused element as the person sees it, looking into shadow roots: where it is, whether it
// shows, and which dialog holds it.
function focusState() {
  let focused = document.activeElement;
  while (focused && focused.shadowRoot && focused.shadowRoot.activeElement) focused = focused.shadowRoot.activeElement;
  const root = focused ? focused.getRootNode() : null;
  const holder = root && root.host ? root.host : focused;
  const dialog = holder && holder.closest ? holder.closest('dialog') : null;
  return {
    body: !focused || focused === document.body,
    shown: Boolean(focused) && focused.checkVisibility({ checkVisibilityCSS: true, checkOpacity: true }),
    text: focused ? (focused.textContent || '').trim() : '',
    dialog: dialog ? dialog.id : null,
    open: [...document.querySelectorAll('dialog[open]')].map((each) => each.id),
  };
}

// Entries of the menu bar that open a dialog; the entries hide with their menu when chosen.
const MENU_DIALOGS = [
  { menu: 'File', entry: '[data-kv-action="cutter"]', dialog: 'kv-cutter' },
  { menu: 'File', entry: '#kv-lib-menu-open', dialog: 'kv-lib-dialog' },
  { menu: 'File', entry: '#kv-lib-menu-save', dialog: 'kv-lib-confirm-dialog' },
  { menu: 'Settings', entry: 'button:text-is("Updates…")', dialog: 'kv-update-settings-dialog' },
  { menu: 'Help', entry: 'button:text-is("View Changelog…")', dialog: 'kv-update-history-dialog' },
  { menu: 'Help', entry: 'button:text-is("About Corvenstead Studio…")', dialog: 'kv-update-about-dialog' },
];

// Opens the entry's dialog as the keyboard does: Enter on its menu, then Enter on the entry.
async function openFromMenu(page, { menu, entry }) {
  await page.focus(`.kv-menubar summary:text-is("${menu}")`);
  await page.keyboard.press('Enter');
  await page.focus(`.kv-menubar ${entry}`);
  await page.keyboard.press('Enter');
}

test('a dialog chosen from a menu with the keyboard takes the focus and, on Escape, hands it back to its menu', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    for (const { menu, entry, dialog } of MENU_DIALOGS) {
      await openFromMenu(page, { menu, entry });
      await page.waitForFunction((id) => document.getElementById(id)?.open === true, dialog, { timeout: 5000 })
        .catch(async () => assert.fail(`${dialog} did not open: ${JSON.stringify(await page.evaluate(focusState))} ${await page.textContent("#kv-status")}`));
      const inside = await page.evaluate(focusState);
      assert.equal(inside.dialog, dialog, `${dialog}: the focus moves into the dialog`);
      assert.equal(inside.shown, true, dialog);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.querySelector('dialog[open]') === null);
      const after = await page.evaluate(focusState);
      assert.deepEqual({ body: after.body, shown: after.shown, text: after.text },
        { body: false, shown: true, text: menu }, `${dialog}: the focus goes back to the ${menu} menu`);
      // The next Tab carries on from the menu bar, not from the top of the page.
      await page.keyboard.press('Tab');
      assert.equal((await page.evaluate(focusState)).shown, true, dialog);
    }
  });
});

test('a closed dialog leaves alone the focus the person moved on to before its close event came', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    for (const { menu, entry, dialog } of MENU_DIALOGS.filter((each) =>
      ['kv-lib-dialog', 'kv-update-settings-dialog'].includes(each.dialog))) {
      await openFromMenu(page, { menu, entry });
      await page.waitForFunction((id) => document.getElementById(id)?.open === true, dialog);
      // Closed, and within the same task the focus goes on to another control, as a quick Tab does.
      const settled = await page.evaluate(async (id) => {
        document.getElementById(id).close();
        document.getElementById('export').focus();
        await new Promise((resolve) => setTimeout(resolve, 200));
        return document.activeElement.id;
      }, dialog);
      assert.equal(settled, 'export', dialog);
    }
  });
});

// A dialog's search box: Escape with words in it clears them and the dialog stays; Escape in the
// empty box asks the dialog to close once, as from any other control of the dialog.
const SEARCH_BOXES = [
  { open: (page) => openFromMenu(page, MENU_DIALOGS.find((each) => each.dialog === 'kv-lib-dialog')), dialog: 'kv-lib-dialog', field: '#kv-lib-dialog .kv-lib-search' },
  { open: (page) => page.click('#rr06-effects'), dialog: 'rr06-dialog', field: '#rr06-font-filter' },
];

test('Escape in a dialog\'s search box clears its words, then closes the dialog with one request', async () => {
  await withProjectPage(async ({ page }) => {
    await createProject(page);
    for (const { open, dialog, field } of SEARCH_BOXES) {
      await open(page);
      await page.waitForFunction((id) => document.getElementById(id)?.open === true, dialog);
      await page.evaluate((id) => {
        window.cancelRequests = 0;
        document.getElementById(id).addEventListener('cancel', () => { window.cancelRequests += 1; });
      }, dialog);
      await page.fill(field, 'serif');
      await page.focus(field);
      await page.keyboard.press('Escape');
      assert.deepEqual(await page.evaluate(([id, box]) => ({ open: document.getElementById(id).open, words: document.querySelector(box).value,
        requests: window.cancelRequests }), [dialog, field]), { open: true, words: '', requests: 0 }, dialog);
      await page.keyboard.press('Escape');
      await page.waitForFunction((id) => document.getElementById(id).open === false, dialog);
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
      assert.equal(await page.evaluate(() => window.cancelRequests), 1, dialog);
    }
  });
});

// The start screen hides as soon as a project is open, and with it the button Enter was pressed on.
// The focus goes on to where the project begins: "Import artwork…" for a project without stones,
// else the design itself; the next Tab carries on from there, not from the top of the page.
test('Enter on a start screen button leaves the focus where the project it opened begins', async () => {
  const file = writeThreeStoneProject();
  const cases = [
    { button: '#kv-start-new', status: 'Native empty project created.', focused: 'artworkImport' },
    { button: '#kv-start-open', status: 'Native-owned project opened.', focused: 'kv-stage-canvas', dialog: file },
  ];
  for (const { button, status, focused, dialog } of cases) {
    await withProjectPage(async ({ page }) => {
      if (dialog) await queueDialogs({ path: dialog });
      await page.focus(`${button}:enabled`);
      await page.keyboard.press('Enter');
      await waitForStatus(page, status);
      // Chromium moves a focus off a hidden control only when it next draws.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
      const after = await page.evaluate(focusState);
      const id = await page.evaluate(() => document.activeElement.id);
      assert.deepEqual({ id, body: after.body, shown: after.shown }, { id: focused, body: false, shown: true }, button);
      await page.keyboard.press('Tab');
      assert.equal((await page.evaluate(() => document.activeElement.checkVisibility())), true, `${button}: Tab`);
    });
  }
});
