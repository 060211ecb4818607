// The update road on START.html over the real update commands, with the browser test host's
// channel on a release server of the test's own: the check's answers as the panel shows them, the
// download and its verification, what the installed program is after each failure and after the
// restart, and the start-up preference kept across a restart of the program.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { INSTALLER_URL, PLATFORM, installerBytes, startReleaseServer } from './release-server.mjs';
import { host, launchBrowser, openEditor, startTestHost, usePageHost } from './page-harness.mjs';

const release = await startReleaseServer();
after(() => release.stop());
// A download that stops delivering ends after 2 s without a byte.
usePageHost({ hostArgs: [...release.args, '--update-stall-seconds', '2'] });

const NEW = installerBytes('1.0.18');
const INSTALLED_TEXT = readFileSync(release.program, 'utf8');
const UNAVAILABLE = 'The Corvenstead update operation could not be completed. Your installed application remains available.';
const BLOCKED = 'The update signature or signed version could not be verified. Installation is blocked.';
const DOWNLOAD_FAILED = 'The download did not finish. Your installed application has not been changed. Check your connection and retry the download.';

const panel = (page) => page.evaluate(() => {
  const text = (id) => document.getElementById(id).textContent;
  const shown = (id) => !document.getElementById(id).hidden;
  return { status: document.getElementById('kv-update-dialog').dataset.status, title: text('kv-update-state-title'),
    body: text('kv-update-state-body'), install: shown('kv-update-install'), retry: shown('kv-update-retry-download'),
    restart: shown('kv-update-restart') ? text('kv-update-restart') : null };
});
const settled = (page) => page.waitForFunction(() => !['checking', 'downloading', 'verifying', 'installing']
  .includes(document.getElementById('kv-update-dialog').dataset.status));
async function checkFromMenu(page) {
  await page.evaluate(() => document.dispatchEvent(new CustomEvent('kv:open-software-updates')));
  await settled(page);
}
async function install(page) {
  await page.click('#kv-update-install');
  await settled(page);
}
const hostEvents = async () => (await (await fetch(host.base + '__host/events')).json()).events
  .filter(({ event }) => event === 'corvenstead-update-progress41').map(({ payload }) => payload.status);
// The stages the events went through: a run of "downloading" events is one stage.
const stages = (statuses) => statuses.filter((status, at) => status !== 'downloading' || statuses[at - 1] !== 'downloading');
// The installed program's folder: its files, and the program's text.
const installation = () => ({ files: readdirSync(path.dirname(release.program)).sort(),
  program: readFileSync(release.program, 'utf8') });

async function openPreferences(page) {
  await page.click('.kv-menubar summary:text-is("Settings")');
  await page.click('.kv-menu-items button:text-is("Updates…")');
  await page.waitForFunction(() => document.getElementById('kv-update-settings-dialog').open);
}

async function withPage(body) {
  const editor = await openEditor({ waitForUpdates: false });
  try {
    await editor.page.waitForFunction(() => !window.QMSProfessionalHost41.startupPending);
    await settled(editor.page);
    await body(editor.page);
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.context.close();
  }
}

test('the check shows what the release server answers', async () => {
  const manifest = (body) => (request, response) => response.writeHead(200, { 'content-type': 'application/json' }).end(body);
  const cases = [
    { name: 'no release (204)', serve: () => { release.manifest = (request, response) => response.writeHead(204).end(); },
      want: { status: 'current', body: 'The installed version is current.', install: false } },
    { name: 'the installed version', serve: () => release.offer('1.0.17', NEW),
      want: { status: 'current', body: 'The installed version is current.', install: false } },
    { name: 'an older version', serve: () => release.offer('1.0.9', NEW),
      want: { status: 'current', body: 'The installed version is current.', install: false } },
    { name: 'a newer version', serve: () => release.offer('1.0.18', NEW),
      want: { status: 'available', body: 'Review the release notes before installing.', install: true } },
    { name: 'a damaged manifest', serve: () => { release.manifest = manifest('{"version": "1.0.18", "platfo'); },
      want: { status: 'error', body: UNAVAILABLE, install: false } },
    { name: 'a server error', serve: () => { release.manifest = (request, response) => response.writeHead(503).end('later'); },
      want: { status: 'error', body: UNAVAILABLE, install: false } },
    { name: 'the server unreachable', serve: () => { release.manifest = (request) => request.socket.destroy(); },
      want: { status: 'error', body: UNAVAILABLE, install: false } },
    { name: 'an installer outside the channel',
      serve: () => release.offer('1.0.18', NEW, { platforms: { [PLATFORM]: { url: 'https://updates.test/other/x.bin', signature: 'x' } } }),
      want: { status: 'error', body: 'The installer is outside the approved Corvenstead update channel.', install: false } },
  ];
  await withPage(async (page) => {
    for (const { name, serve, want } of cases) {
      serve();
      await checkFromMenu(page);
      const shown = await panel(page);
      assert.deepEqual({ status: shown.status, body: shown.body, install: shown.install }, want, name);
    }
  });
});

test('a download that fails leaves the installed program as it was', async () => {
  const other = installerBytes('1.0.19');
  const cases = [
    { name: 'a signature of other bytes', offer: other, installer: (request, response) => response.end(NEW),
      want: { status: 'signature-invalid', body: BLOCKED, retry: false }, events: ['downloading', 'verifying', 'signature-invalid'] },
    { name: 'bytes other than the signed ones', offer: NEW, installer: (request, response) => response.end(other),
      want: { status: 'signature-invalid', body: BLOCKED, retry: false }, events: ['downloading', 'verifying', 'signature-invalid'] },
    { name: 'a size over the limit', offer: NEW,
      installer: (request, response) => response.writeHead(200, { 'content-length': '134217729' }).end(),
      want: { status: 'error', body: 'The installer exceeds the allowed download size.', retry: false }, events: [] },
    { name: 'a missing installer', offer: NEW, installer: (request, response) => response.writeHead(404).end(),
      want: { status: 'error', body: DOWNLOAD_FAILED, retry: true }, events: [] },
    { name: 'a connection that breaks off', offer: NEW, installer: (request, response) => {
      response.writeHead(200, { 'content-length': String(NEW.length + 100) });
      response.write(NEW, () => request.socket.destroy());
    }, want: { status: 'error', body: DOWNLOAD_FAILED, retry: true }, events: ['downloading'] },
  ];
  await withPage(async (page) => {
    for (const { name, offer, installer, want, events } of cases) {
      release.offer('1.0.18', offer);
      release.installer = installer;
      await checkFromMenu(page);
      assert.equal((await panel(page)).status, 'available', name);
      const before = (await hostEvents()).length;
      await install(page);
      const shown = await panel(page);
      assert.deepEqual({ status: shown.status, body: shown.body, retry: shown.retry }, want, name);
      assert.deepEqual(stages((await hostEvents()).slice(before)), events, name);
      assert.deepEqual(installation(), { files: ['corvenstead70u'], program: INSTALLED_TEXT }, name);
    }
  });
});

// Delivers the host's progress events recorded from now on to the page, as the desktop window gets
// them; the returned function stops it.
function relayEvents(page) {
  let relaying = true;
  const done = (async () => {
    let seen = (await (await fetch(host.base + '__host/events')).json()).events.length;
    while (relaying) {
      const events = (await (await fetch(host.base + '__host/events')).json()).events;
      for (const { event, payload } of events.slice(seen)) {
        await page.evaluate(([name, value]) => window.__corvensteadHostEmit(name, value), [event, payload]);
      }
      seen = events.length;
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  })();
  return () => { relaying = false; return done; };
}

test('the download shows its progress, stops on Cancel, and a stalled one offers Retry download', async () => {
  const large = Buffer.concat([NEW, Buffer.alloc(4 * 1024 * 1024, 0x20)]);
  // The first 300,000 bytes, then nothing more.
  const holding = (request, response) => {
    response.writeHead(200, { 'content-length': String(large.length) });
    response.write(large.subarray(0, 300000));
  };
  await withPage(async (page) => {
    const stopRelay = relayEvents(page);
    try {
      release.offer('1.0.18', large);
      release.installer = holding;
      await checkFromMenu(page);
      // What the check ended in, said at once rather than as a button that never shows.
      const checked = { ...(await panel(page)), open: await page.evaluate(() => document.getElementById('kv-update-dialog').open) };
      assert.ok(checked.status === 'available' && checked.install && checked.open, JSON.stringify(checked));
      await page.click('#kv-update-install');
      // Past the first event's step of 256 KiB, short of the 300,000 bytes sent: 6 or 7 per cent (a
      // loaded machine can show the download's start at 0 % first).
      await page.waitForFunction(() => !['', '0%'].includes(document.getElementById('kv-update-percent').textContent));
      const shown = await page.evaluate(() => ({ percent: document.getElementById('kv-update-percent').textContent,
        bytes: document.getElementById('kv-update-byte-label').textContent, bar: document.getElementById('kv-update-meter').value,
        cancel: !document.getElementById('kv-update-cancel').hidden }));
      assert.match(shown.percent, /^[67]%$/);
      assert.match(shown.bytes, /^2[5-9]\d KB of 4\.0 MB$/);
      assert.equal(`${shown.bar}%`, shown.percent);
      assert.equal(shown.cancel, true);
      await page.click('#kv-update-cancel');
      await settled(page);
      assert.deepEqual(await panel(page), { status: 'available', title: 'An update is ready',
        body: 'The download was cancelled. Your installed application has not been changed.', install: true, retry: false,
        restart: null });
      assert.deepEqual(installation(), { files: ['corvenstead70u'], program: INSTALLED_TEXT });

      // The release stays offered: Install update downloads it again, and this time it stalls.
      await install(page);
      assert.deepEqual(await panel(page), { status: 'error', title: "Couldn't complete the update check",
        body: DOWNLOAD_FAILED, install: false, retry: true, restart: null });
      release.serve(large);
      await page.click('#kv-update-retry-download');
      await page.waitForFunction(() => document.getElementById('kv-update-dialog').dataset.status === 'restart-needed');
      assert.equal((await panel(page)).restart, 'Reopen Corvenstead');
      assert.deepEqual(installation(), { files: ['corvenstead70u'], program: INSTALLED_TEXT });
    } finally {
      await stopRelay();
    }
  });
});

// A request the page sends to the host, held until the test lets it go: the route awaits `hold()`,
// `asked` resolves once it does, and `release()` lets the request through.
function holdRequest() {
  let sent;
  let letGo;
  const asked = new Promise((resolve) => { sent = resolve; });
  const gate = new Promise((resolve) => { letGo = resolve; });
  return { asked, release: () => letGo(), hold: () => { sent(); return gate; } };
}

// The start-up check, once it has its answer, reads the release history; a check asked for from the
// menu meanwhile shows its own answer in the dialog, whatever the start-up check found.
test('a check asked for while the start-up check still reads the release history leaves its dialog open', async () => {
  for (const { name, atStart } of [
    { name: 'the start-up check found the release', atStart: '1.0.18' },
    { name: 'the start-up check found nothing newer', atStart: '1.0.17' },
  ]) {
    release.offer(atStart, NEW);
    release.serve(NEW);
    // The start-up check's reading of the history, and the check asked for from the menu.
    const history = holdRequest();
    const asked = holdRequest();
    const editor = await openEditor({ waitForUpdates: false, beforeLoad: async (page) => {
      let histories = 0;
      let checks = 0;
      await page.route('**/ipc/update_history41', async (route) => {
        histories += 1;
        if (histories === 1) await history.hold();
        await route.continue();
      });
      await page.route('**/ipc/update_check41', async (route) => {
        checks += 1;
        if (checks === 2) await asked.hold();
        await route.continue();
      });
    } });
    const { page } = editor;
    try {
      await history.asked;
      release.offer('1.0.18', NEW);
      await page.evaluate(() => document.dispatchEvent(new CustomEvent('kv:open-software-updates')));
      await asked.asked;
      // The start-up check reads its history and goes on while the asked-for check waits for its
      // answer: the list is drawn again once the history is read.
      await page.evaluate(() => document.getElementById('kv-update-history-list')
        .append(Object.assign(document.createElement('i'), { id: 'held-history' })));
      history.release();
      await page.waitForFunction(() => document.getElementById('held-history') === null);
      asked.release();
      await settled(page);
      assert.deepEqual({ ...(await panel(page)), open: await page.evaluate(() => document.getElementById('kv-update-dialog').open) },
        { status: 'available', title: 'An update is ready', body: 'Review the release notes before installing.', install: true,
          retry: false, restart: null, open: true }, name);
      await install(page);
      assert.equal((await panel(page)).status, 'restart-needed', name);
      const { pageErrors, consoleErrors, violations } = await editor.problems();
      assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] }, name);
    } finally {
      history.release();
      asked.release();
      await editor.context.close();
    }
  }
});

test('a failed installer keeps the verified one for a retry, and the restart installs the release', async () => {
  const failing = Buffer.from('#!/bin/sh\n# refuses its self-check\nexit 3\n');
  await withPage(async (page) => {
    release.offer('1.0.18', failing);
    release.serve(failing);
    await checkFromMenu(page);
    await install(page);
    assert.deepEqual(await panel(page), { status: 'restart-needed', title: 'Update step complete',
      body: 'Signed update prepared. Save your project, then reopen Corvenstead to launch installation.',
      install: false, retry: false, restart: 'Reopen Corvenstead' });
    await page.click('#kv-update-restart');
    await settled(page);
    assert.deepEqual(await panel(page), { status: 'install-retry-available', title: 'Installer did not complete',
      body: 'Check the installed version before retrying the verified package.', install: false, retry: false,
      restart: 'Retry verified installer' });
    assert.deepEqual(installation(), { files: ['corvenstead70u'], program: INSTALLED_TEXT });

    // A retry first asks the server again: unreachable, the verified installer stays for later.
    const offered = release.manifest;
    release.manifest = (request) => request.socket.destroy();
    await page.click('#kv-update-restart');
    await settled(page);
    assert.equal((await panel(page)).status, 'install-retry-available');
    release.manifest = offered;
    const downloads = release.requests.filter((url) => url === new URL(INSTALLER_URL).pathname).length;
    await page.click('#kv-update-restart');
    await settled(page);
    assert.equal((await panel(page)).status, 'install-retry-available');
    assert.equal(release.requests.filter((url) => url === new URL(INSTALLER_URL).pathname).length, downloads,
      'the retained installer is tried again without a download');

    release.offer('1.0.18', NEW);
    release.serve(NEW);
    await checkFromMenu(page);
    assert.equal((await panel(page)).status, 'install-retry-available', 'a prepared installer is not checked away');
    // A newer page start checks again, which discards the retained installer.
    await page.reload();
    await page.waitForFunction(() => document.getElementById('kv-update-dialog')?.dataset.status === 'available');
    await install(page);
    await page.click('#kv-update-restart');
    await settled(page);
    // The stand-in window stays open, so the restart answers as an installer that returned.
    assert.equal((await panel(page)).status, 'restart-needed');
    assert.deepEqual(installation(), { files: ['corvenstead70u', 'corvenstead70u.previous'], program: NEW.toString() });
    assert.equal(readFileSync(release.program + '.previous', 'utf8'), INSTALLED_TEXT);
    assert.deepEqual((await (await fetch(host.base + '__host/window')).json()), { closeRequests: 1 });
  });
});

test('the start-up preference is kept across a restart of the program', async () => {
  const home = mkdtempSync(path.join(tmpdir(), 'corv-update-home-'));
  const browser = await launchBrowser();
  // Opens the page on a host of its own over `home`; the host is stopped after `body`.
  const onHost = async (body) => {
    const own = await startTestHost(release.args, { home });
    const context = await browser.newContext();
    await context.addInitScript({ content: await (await fetch(own.base + '__host/init.js')).text() });
    const page = await context.newPage();
    try {
      await page.goto(own.base + 'START.html');
      await page.waitForFunction(() => window.QMSProfessionalHost41 && !window.QMSProfessionalHost41.startupPending);
      await settled(page);
      await body(page);
    } finally {
      await context.close();
      await own.stop();
    }
  };
  try {
    release.offer('1.0.17', NEW);
    let checks = release.requests.length;
    await onHost(async (page) => {
      assert.equal(release.requests.length, checks + 1, 'the first start checks');
      await openPreferences(page);
      assert.equal(await page.isChecked('#kv-update-autocheck'), true);
      await page.uncheck('#kv-update-autocheck');
      await page.waitForFunction(() => document.getElementById('kv-update-settings-feedback').textContent === 'Preference saved.');
    });
    assert.equal(readFileSync(path.join(home, 'config', 'com.corvensteadstudio.zereraruredevirizuv', 'PrivateUpdater41',
      'settings.json'), 'utf8'), '{"checkOnStartup":false}');
    checks = release.requests.length;
    await onHost(async (page) => {
      assert.equal(release.requests.length, checks, 'a start with the preference off asks no server');
      assert.equal(await page.evaluate(() => document.getElementById('kv-update-dialog').dataset.status), 'idle');
      await openPreferences(page);
      assert.equal(await page.isChecked('#kv-update-autocheck'), false);
    });
  } finally {
    await browser.close();
    rmSync(home, { recursive: true, force: true });
  }
});
