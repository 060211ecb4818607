// The update panel on START.html against the browser test host: the start-up gate, the dialogs and
// menus, the preparation with the project controls held while the session layer renders, and the
// restart behind the unsaved-work question. The update commands' replies are forged as the host
// sends them (failures as {code, message} objects with an error status) and progress events are
// pushed the way the host delivers them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openEditor, recordCommands, statusLine, usePageHost } from './page-harness.mjs';

usePageHost();

const INSTALLED = '1.0.17';
const OFFER = { configured: true, currentVersion: INSTALLED, available: true, latestVersion: '1.0.18',
  notes: 'Sharper outlines.', publishedAt: '2026-12-01T09:00:00Z' };
const NOTHING = { configured: true, currentVersion: INSTALLED, available: false, latestVersion: null, notes: null, publishedAt: null };
const HOLD = Symbol('hold');
const QUICK = {
  update_version41: { value: INSTALLED },
  update_history41: { value: [{ version: INSTALLED, notes: 'Bundled notes.', date: 'Bundled release' }] },
  update_settings41: { value: { checkOnStartup: false } },
  update_set_settings41: { value: { checkOnStartup: false } },
};

function fulfil(route, reply) {
  const failed = Object.prototype.hasOwnProperty.call(reply, 'failure');
  return route.fulfill({ status: failed ? 400 : 200, contentType: 'application/json',
    body: JSON.stringify(failed ? reply.failure : reply.value) });
}

// Answers the update commands from `replies` ({value} or {failure}); a command set to HOLD (or not
// listed) waits until the test releases it.
async function forgeUpdates(page, replies) {
  const held = new Map();
  await page.route('**/ipc/update_*', async (route) => {
    const name = new URL(route.request().url()).pathname.slice('/ipc/'.length);
    const reply = replies[name];
    if (reply === undefined || reply === HOLD) {
      if (!held.has(name)) held.set(name, []);
      held.get(name).push(route);
      return;
    }
    await fulfil(route, reply);
  });
  return {
    replies,
    async release(name, reply) {
      for (let waited = 0; !(held.get(name)?.length > 0); waited += 20) {
        if (waited > 10000) throw new Error(`${name} was never sent`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      await fulfil(held.get(name).shift(), reply);
    },
  };
}

async function withUpdatePage(replies, body, { waitForUpdates = true, storage } = {}) {
  let forged;
  const editor = await openEditor({
    waitForUpdates,
    beforeLoad: async (page) => {
      if (storage) await page.addInitScript((entries) => { for (const [k, v] of entries) localStorage.setItem(k, v); }, Object.entries(storage));
      forged = await forgeUpdates(page, { ...QUICK, ...replies });
    },
  });
  const sent = recordCommands(editor.page);
  try {
    await body({ ...editor, forged, sent });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

const panelStatus = (page) => page.evaluate(() => document.getElementById('kv-update-dialog').dataset.status);
const waitForStatus = (page, status) => page.waitForFunction((wanted) =>
  document.getElementById('kv-update-dialog').dataset.status === wanted, status);
const text = (page, id) => page.evaluate((which) => document.getElementById(which).textContent, id);

async function menuEntry(page, menu, entry) {
  await page.click(`.kv-menubar summary:text-is("${menu}")`);
  await page.click(`.kv-menu-items button:text-is("${entry}")`);
}

const PROJECT_CONTROLS = ['#new', '#open', '#save', '[data-kv-action="new"]', '[data-kv-action="open"]', '[data-kv-action="save"]'];
const controlStates = (page) => page.evaluate((selectors) => selectors.map((selector) => document.querySelector(selector).disabled), PROJECT_CONTROLS);

test('the start-up gate holds New and Open wherever they are offered until the check settles', async () => {
  await withUpdatePage({ update_settings41: { value: { checkOnStartup: true } }, update_check41: HOLD }, async ({ page, forged, sent }) => {
    await page.waitForFunction(() => document.getElementById('kv-update-dialog').open);
    assert.equal(await page.evaluate(() => QMSProfessionalHost41.startupPending), true);
    assert.equal(await panelStatus(page), 'checking');
    // The dialog can be put aside while the check runs; New and Open still wait.
    await page.click('#kv-update-later');
    for (const selector of ['#new', '#open', '#kv-start-new', '#kv-start-open']) await page.click(selector);
    for (const action of ['new', 'open']) {
      await page.click('.kv-menubar summary:text-is("File")');
      await page.click(`.kv-menu-items [data-kv-action="${action}"]`);
    }
    assert.deepEqual(await statusLine(page), { text: 'Finishing the local update configuration check…', tone: 'info', elements: 0 });
    assert.deepEqual(sent.filter(({ name }) => name === 'native_project_create_g142' || name === 'pick_file'), []);

    await forged.release('update_check41', { value: NOTHING });
    await page.waitForFunction(() => !QMSProfessionalHost41.startupPending);
    assert.equal(await panelStatus(page), 'current');
    await page.click('#new');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.active);
    assert.ok(sent.some(({ name }) => name === 'native_project_create_g142'));
  }, { waitForUpdates: false });
});

test('preparing an update holds the project controls through the session layer\'s renders, then gives them back', async () => {
  await withUpdatePage({ update_check41: { value: OFFER }, update_install41: HOLD }, async ({ page, forged, sent }) => {
    await page.click('#new');
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.active);
    const before = await controlStates(page);
    assert.deepEqual(before, [false, false, false, false, false, false]);

    await menuEntry(page, 'Help', 'Check for Updates…');
    await waitForStatus(page, 'available');
    assert.equal(await text(page, 'kv-update-latest'), '1.0.18');
    assert.equal(await text(page, 'kv-update-notes'), 'Sharper outlines.');
    assert.equal(await text(page, 'kv-update-indicator'), '↥ Update available');
    await page.click('#kv-update-install');
    await waitForStatus(page, 'downloading');
    assert.deepEqual(sent.filter(({ name }) => name === 'update_install41'), [{ name: 'update_install41', args: { expectedVersion: '1.0.18' } }]);
    assert.equal(await text(page, 'kv-update-state-body'), 'Requesting signed update from the trusted native updater.');
    assert.deepEqual(await controlStates(page), [true, true, true, true, true, true]);

    // The session layer renders again (it enables Save for the open project): Save stays held.
    await page.evaluate(() => window.QMSProjectAuthorityG139.refresh());
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    assert.deepEqual(await controlStates(page), [true, true, true, true, true, true]);

    await page.evaluate(() => window.__corvensteadHostEmit('corvenstead-update-progress41',
      { status: 'downloading', receivedBytes: 1048576, totalBytes: 2097152, message: null }));
    assert.deepEqual(await page.evaluate(() => ({
      bar: document.getElementById('kv-update-meter').value,
      percent: document.getElementById('kv-update-percent').textContent,
      bytes: document.getElementById('kv-update-byte-label').textContent,
      shown: !document.getElementById('kv-update-progress-section').hidden,
    })), { bar: 50, percent: '50%', bytes: '1.0 MB of 2.0 MB', shown: true });
    await page.evaluate(() => window.__corvensteadHostEmit('corvenstead-update-progress41',
      { status: 'downloading', receivedBytes: 10, totalBytes: null, message: null }));
    assert.equal(await page.evaluate(() => document.getElementById('kv-update-meter').hasAttribute('value')), false);

    // Nothing dismisses the dialog while the download runs (a second Escape closes it in the engine,
    // and it comes straight back).
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    // The engine's close event comes a task later; the dialog is open again after it.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
    await page.waitForFunction(() => document.getElementById('kv-update-dialog').open, null, { timeout: 5000 });
    assert.deepEqual(await page.evaluate(() => ['kv-update-later', 'kv-update-close'].map((id) => document.getElementById(id).disabled)), [true, true]);

    await forged.release('update_install41', { value: null });
    await waitForStatus(page, 'restart-needed');
    assert.equal(await text(page, 'kv-update-state-body'),
      'Signed update prepared. Save your project, then reopen Corvenstead to launch installation.');
    assert.deepEqual(await controlStates(page), before);
    assert.equal(await page.evaluate(() => document.getElementById('kv-update-check').disabled), true);
  });
});

test('Cancel download is a visible button while the installer downloads, and a cancelled download offers the release again', async () => {
  const cancelled = 'The download was cancelled. Your installed application has not been changed.';
  await withUpdatePage({ update_check41: { value: OFFER }, update_install41: HOLD, update_cancel41: HOLD }, async ({ page, forged, sent }) => {
    await menuEntry(page, 'Help', 'Check for Updates…');
    await waitForStatus(page, 'available');
    assert.equal(await page.isVisible('#kv-update-cancel'), false);
    await page.click('#kv-update-install');
    await waitForStatus(page, 'downloading');
    await page.click('#kv-update-cancel');
    await forged.release('update_cancel41', { value: { cancelled: true } });
    await forged.release('update_install41', { failure: { code: 'download-cancelled', message: cancelled } });
    await waitForStatus(page, 'available');
    assert.deepEqual(sent.filter(({ name }) => name === 'update_cancel41'), [{ name: 'update_cancel41', args: {} }]);
    assert.equal(await text(page, 'kv-update-state-body'), cancelled);
    assert.equal(await page.isVisible('#kv-update-cancel'), false);
    assert.equal(await page.isEnabled('#kv-update-install'), true);
  });
});

test('the restart asks about unsaved work first, and a failed installer offers the retained one', async () => {
  await withUpdatePage({ update_check41: { value: OFFER }, update_install41: { value: null }, update_restart41: HOLD },
    async ({ page, forged, sent }) => {
      await page.click('#new');
      await page.waitForFunction(() => window.QMSProjectAuthorityG139.active);
      await page.evaluate(() => document.dispatchEvent(new CustomEvent('kv:open-software-updates')));
      await waitForStatus(page, 'available');
      await page.click('#kv-update-install');
      await waitForStatus(page, 'restart-needed');

      await page.evaluate(() => { window.dirty = true; });
      await page.click('#kv-update-restart');
      await page.waitForFunction(() => document.getElementById('kv-unsaved-work')?.open);
      assert.equal(await text(page, 'kv-unsaved-title'), 'Install the update now?');
      assert.equal(await text(page, 'kv-unsaved-note'),
        'Corvenstead closes to install the update. Save your project first, or discard the changes.');
      await page.click('#kv-unsaved-cancel');
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
      assert.ok(!sent.some(({ name }) => name === 'update_restart41'));
      assert.equal(await panelStatus(page), 'restart-needed');

      await page.evaluate(() => { window.dirty = false; });
      await page.click('#kv-update-restart');
      await waitForStatus(page, 'installing');
      // The panel shows "installing" as it sends the call; the request event may come a moment later.
      for (let i = 0; i < 100 && !sent.some(({ name }) => name === 'update_restart41'); i++) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.ok(sent.some(({ name }) => name === 'update_restart41'));
      // The project closes while the installer starts: its layer turns Save off, and that is what
      // Save returns to afterwards, not the state it had before.
      assert.deepEqual(await controlStates(page), [true, true, true, true, true, true]);
      await page.evaluate(() => window.QMSProjectAuthorityG139.close());
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
      assert.deepEqual(await controlStates(page), [true, true, true, true, true, true]);
      await forged.release('update_restart41', { failure: { code: 'installer_failure', message: 'The installer did not complete.' } });
      await waitForStatus(page, 'install-retry-available');
      assert.equal(await text(page, 'kv-update-restart'), 'Retry verified installer');
      assert.equal(await text(page, 'kv-update-guidance'),
        'First check the installed version. If it has not changed, you may retry the retained signed installer without downloading it again.');
      assert.equal(await text(page, 'kv-update-indicator'), '⚠ Update needs attention');
      assert.deepEqual(await controlStates(page), [false, false, true, false, false, true]);
    });
});

test('menus, the post-update notice, preferences and About', async () => {
  await withUpdatePage({}, async ({ page, sent }) => {
    // A start under a newer version than the one recorded shows its history once.
    await page.waitForFunction(() => document.getElementById('kv-update-history-dialog').open);
    assert.equal(await text(page, 'kv-update-history-title'), 'Updated to version 1.0.17');
    assert.equal(await page.evaluate(() => document.querySelector('#kv-update-history-list h3').textContent), 'Version 1.0.17');
    const box = await page.locator('#kv-update-history-dialog').boundingBox();
    assert.ok(box.width <= 648, `dialog width ${box.width}`);
    await page.click('#kv-update-history-dialog button:text-is("Done")');
    await page.waitForFunction(() => document.getElementById('kv-update-history-title').textContent === 'What’s new in Corvenstead');
    await page.waitForFunction(() => localStorage.getItem('kv_updates_v41_last_ack_version') === '1.0.17');

    const entries = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('details.kv-menu')].map((menu) =>
      [menu.querySelector('summary').textContent, [...menu.querySelectorAll('.kv-menu-items button')]
        .filter((entry) => entry.dataset.kvSupport183 === 'updates' || entry.dataset.kvAction === 'unavailable')
        .map((entry) => entry.textContent)]).filter(([, list]) => list.length > 0)));
    assert.deepEqual(entries, { Settings: ['Updates…'], Help: ['Check for Updates…', 'View Changelog…', 'About Corvenstead Studio…'] });
    assert.equal(await page.evaluate(() => document.getElementById('kv-update-indicator').hidden), true);

    await menuEntry(page, 'Settings', 'Updates…');
    await page.waitForFunction(() => document.getElementById('kv-update-settings-dialog').open);
    assert.equal(await page.isChecked('#kv-update-autocheck'), false);
    await page.check('#kv-update-autocheck');
    await page.waitForFunction(() => document.getElementById('kv-update-settings-feedback').textContent !== '');
    assert.equal(await text(page, 'kv-update-settings-feedback'), 'Preference saved.');
    assert.deepEqual(sent.filter(({ name }) => name === 'update_set_settings41').map(({ args }) => args), [{ settings: { checkOnStartup: true } }]);
    await page.click('#kv-update-settings-dialog button:text-is("Done")');

    await menuEntry(page, 'Help', 'About Corvenstead Studio…');
    await page.waitForFunction(() => document.getElementById('kv-update-about-dialog').open);
    assert.deepEqual(await page.evaluate(() => ['kv-update-about-version', 'kv-update-about-status', 'kv-update-about-mode']
      .map((id) => document.getElementById(id).textContent)),
    [INSTALLED, 'Updates ready when you are', 'Updates are managed by the native Corvenstead host.']);
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => document.querySelector('dialog[open]')), null);
  }, { waitForUpdates: false, storage: { kv_updates_v41_last_ack_version: '1.0.16' } });
});
