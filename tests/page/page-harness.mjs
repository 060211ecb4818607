// What every page test file shares: the browser test host (build/corvenstead-test-host on a free
// port), Debian's Chromium driven by Playwright, a scratch folder, the host's steerable file
// dialogs, and START.html opened with the host's init script and a recorder of everything a clean
// page must not produce (page errors, console errors, failed assets, content security policy
// violations).
//
// A test file calls `usePageHost()` once at its top: the host, the browser and the scratch folder
// are started before its first test and stopped after its last. node's test runner runs each file
// in a process of its own, so the `host`, `browser` and `files` exported here are that file's; they
// are live bindings, set once the `before` hook has run.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));

export const testHostPath = process.env.CORV_TEST_HOST || path.join(here, '..', '..', 'build', 'corvenstead-test-host');
export const productName = 'Corvenstead Studio Zovudavodi Vazarive Virazazir';

// ---- The test host and the browser ------------------------------------------------------------------

// `args`: further arguments of the host (a portrait package root and manifest of the test's own).
// The host's data and its settings (the update preferences) live in a scratch folder, never the
// user's own; with `home`, a folder of the caller's that outlives the host, so that a host started
// again finds what the one before it kept.
export async function startTestHost(args = [], { home } = {}) {
  const dataHome = home ?? mkdtempSync(path.join(tmpdir(), 'corv-test-host-'));
  const child = spawn(testHostPath, ['--port', '0', ...args], {
    env: { ...process.env, XDG_DATA_HOME: dataHome, XDG_CONFIG_HOME: path.join(dataHome, 'config') },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(line));
    child.once('error', reject);
    exited.then(({ code }) => reject(new Error(`test host ended early with status ${code}`)));
  });
  const match = /^listening on (http:\/\/127\.0\.0\.1:(\d+)\/)$/.exec(firstLine);
  if (!match) throw new Error(`unexpected first line: ${firstLine}`);
  return {
    base: match[1],
    port: Number(match[2]),
    pid: child.pid,
    // The host's $XDG_DATA_HOME: its library and collection cache lie under it.
    dataHome,
    async stop() {
      child.kill('SIGTERM');
      const result = await exited;
      if (!home) rmSync(dataHome, { recursive: true, force: true });
      return result;
    },
  };
}

// The running host's Design Library folder, under its $XDG_DATA_HOME.
export const libraryFolder = () => path.join(host.dataHome, 'com.corvensteadstudio.zereraruredevirizuv', 'PersonalLibrary');

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox'],
  });
}

export let host = null;
export let browser = null;
export let files = null;
// How the host ended ({code, signal}), once the file's tests are done.
export let hostExit = null;

// Starts the host (and, unless `browser` is false, the browser; with `scratch`, a scratch folder
// named after it; with `hostArgs`, further arguments of the host) before the file's tests, and
// stops all of them after.
export function usePageHost({ browser: withBrowser = true, scratch, hostArgs = [] } = {}) {
  before(async () => {
    host = await startTestHost(hostArgs);
    if (withBrowser) browser = await launchBrowser();
    if (scratch) files = mkdtempSync(path.join(tmpdir(), `corv-${scratch}-`));
  });
  after(async () => {
    await browser?.close();
    if (host) hostExit = await host.stop();
    if (files) rmSync(files, { recursive: true, force: true });
  });
}

// ---- The host's file dialogs and the command channel ------------------------------------------------

// Queues the answers of the next file dialogs ({path}, {cancel: true} or {fail: sentence}),
// replacing what was queued.
export async function queueDialogs(...answers) {
  const response = await fetch(host.base + '__host/dialogs', { method: 'POST', body: JSON.stringify({ answers }) });
  assert.equal(response.status, 200);
}

// The dialogs shown so far and how many answers are still queued.
export async function dialogLog() {
  return (await fetch(host.base + '__host/dialogs')).json();
}

// Every host command the page sends whose name starts with `prefix`, with its arguments, in order.
// Raw-body commands (bytes with x-… headers, no JSON) are left out: a listener that threw on one
// would end the test file with an uncaught exception, even after its tests had passed.
export function recordCommands(page, prefix = '') {
  const sent = [];
  page.on('request', (request) => {
    const { pathname } = new URL(request.url());
    if (!pathname.startsWith('/ipc/' + prefix)) return;
    let args;
    try {
      args = JSON.parse(request.postData() || 'null');
    } catch (_) {
      return;
    }
    sent.push({ name: pathname.slice('/ipc/'.length), args });
  });
  return sent;
}

// Routes one command to a reply decided by the test: a JSON value with 200, or a failure text
// with 400, as the host's channel answers.
export async function answerCommand(page, name, reply) {
  await page.route(`**/ipc/${name}`, (route) => route.fulfill({
    status: reply.failure !== undefined ? 400 : 200,
    contentType: 'application/json',
    body: JSON.stringify(reply.failure !== undefined ? reply.failure : reply.value),
  }));
}

// Holds the first call of one command until `release()`; the calls after it go through at once.
// `arrived` settles once the held call has come, `calls()` counts them all, `stop()` ends the route.
// `only(args)` picks the call to hold by its arguments (the others go through); with `refusal` the
// held call is answered with that failure sentence instead of reaching the host.
export async function holdCommand(page, name, { only = null, refusal = null } = {}) {
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  let arrive;
  const arrived = new Promise((resolve) => { arrive = resolve; });
  let calls = 0;
  let holding = true;
  const pattern = `**/ipc/${name}`;
  await page.route(pattern, async (route) => {
    calls += 1;
    if (holding && (only === null || only(JSON.parse(route.request().postData())))) {
      holding = false;
      arrive();
      await held;
      if (refusal !== null) {
        return route.fulfill({ status: 400, contentType: 'application/json', body: JSON.stringify(refusal) });
      }
    }
    return route.continue();
  });
  return { arrived, release, calls: () => calls, stop: () => page.unroute(pattern) };
}

// ---- The editor page ----------------------------------------------------------------------------------

// Runs before the page's own scripts, so a violation during parsing is caught too.
const violationRecorder = `
  window.__kvViolations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__kvViolations.push({ directive: event.effectiveDirective, blocked: event.blockedURI,
      sample: event.sample });
  }, true);
`;

// Chromium logs every non-2xx fetch answer as a console error. The command channel answers a
// failure with 400 and its text, which the page handles: that is not a fault of the page.
function isExpectedConsoleError(message) {
  const url = message.location().url || '';
  return /^Failed to load resource: /.test(message.text()) && /\/ipc\/[^/]+$/.test(new URL(url, 'http://x/').pathname);
}

// The update panel's start-up has ended: the gate is open, the dialog closed, and the post-update
// notice's first-run record written (its last step; a fresh context is always a first run).
function updateStartupDone() {
  const gate = window.QMSProfessionalHost41;
  const dialog = document.getElementById('kv-update-dialog');
  return Boolean(gate) && !gate.startupPending && Boolean(dialog) && !dialog.open &&
    window.localStorage.getItem('kv_updates_v41_last_ack_version') !== null;
}

// Resolves once a page (opened or started again) has run its shell and the stand-ins and, unless
// `waitForUpdates` is false, once its start-up update check is over: until then the check's dialog
// is open, and a dialog of the page asked to open meanwhile stays shut.
export async function waitForStartup(page, { waitForUpdates = true } = {}) {
  await page.waitForFunction(() => typeof window.KVEditorShell === 'object' && window.KVGuided102 !== undefined);
  if (waitForUpdates) await page.waitForFunction(updateStartupDone);
}

// Opens START.html in a fresh browser context with the host's init script (flags and bridge).
// Unless `waitForShell` is false, resolves once the shell and the stand-ins have run and, unless
// `waitForUpdates` is false, once the start-up update check is over (it holds New and Open and
// shows its dialog meanwhile).
export async function openEditor({ viewport = { width: 1440, height: 960 }, deviceScaleFactor = 1, beforeLoad,
  waitForShell = true, waitForUpdates = true } = {}) {
  const context = await browser.newContext({ viewport, deviceScaleFactor });
  const init = await (await fetch(host.base + '__host/init.js')).text();
  await context.addInitScript({ content: init });
  await context.addInitScript({ content: violationRecorder });
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  const failedAssets = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error' && !isExpectedConsoleError(message)) consoleErrors.push(message.text());
  });
  page.on('response', (response) => {
    if (response.status() >= 400 && !new URL(response.url()).pathname.startsWith('/ipc/')) {
      failedAssets.push(`${response.status()} ${response.url()}`);
    }
  });
  if (beforeLoad) await beforeLoad(page);
  const response = await page.goto(host.base + 'START.html');
  if (waitForShell) await waitForStartup(page, { waitForUpdates });
  return {
    context,
    page,
    response,
    pageErrors,
    async problems() {
      const violations = await page.evaluate(() => window.__kvViolations);
      return { pageErrors, consoleErrors, failedAssets, violations };
    },
  };
}

export function statusLine(page) {
  return page.evaluate(() => {
    const line = document.getElementById('kv-status');
    return { text: line.textContent, tone: line.dataset.tone, elements: line.childElementCount };
  });
}

// Presses what `press` does with the call of `command` that `only` picks held (answered with
// `refusal` when given, as `holdCommand` does): the status line while the call is held, and the line
// once the page shows `answer` and is idle again.
export async function lineWhileHeld(page, command, press, { only = null, refusal = null, answer }) {
  const held = await holdCommand(page, command, { only, refusal });
  try {
    await press();
    await held.arrived;
    // The call goes on even when the line is wrong, or the page would wait for it past the test.
    const waiting = await statusLine(page).finally(held.release);
    await page.locator('#kv-status').filter({ hasText: answer }).waitFor();
    await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
    return { waiting, answered: await statusLine(page) };
  } finally {
    await held.stop();
  }
}

// Each case's preview made ready (`prepare`), then its Apply pressed with the owned job's apply held:
// the line shown while the host works is the case's `working`, and the host's answer or `refusal`
// replaces it with the case's `answer`.
export async function assertApplyLines(page, cases) {
  const idle = () => page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
  for (const { prepare, apply, command, working, refusal = null, answer } of cases) {
    await prepare();
    await idle();
    const ready = await statusLine(page);
    assert.notEqual(ready.tone, 'error', ready.text);
    const line = await lineWhileHeld(page, command, () => page.click(apply),
      { only: ({ request }) => request.operation === 'apply', refusal, answer: answer.text });
    assert.deepEqual(line, { waiting: { text: working, tone: 'info', elements: 0 }, answered: { ...answer, elements: 0 } },
      `${apply} → ${answer.text}`);
  }
}

// ---- A project in the editor --------------------------------------------------------------------------

const projectCreated = 'Native empty project created. Artwork/generation integration remains guarded.';

// Opens the editor, records every command it sends (those whose name starts with `prefix`) and runs
// `body` with what openEditor gives plus `sent`; afterwards the page must have produced no page error, console error or policy
// violation. The project session and the browser context are closed however the body ends.
export async function withProjectPage(body, prefix = '') {
  const editor = await openEditor();
  const sent = recordCommands(editor.page, prefix);
  try {
    await body({ ...editor, sent });
    const { pageErrors, consoleErrors, violations } = await editor.problems();
    assert.deepEqual({ pageErrors, consoleErrors, violations }, { pageErrors: [], consoleErrors: [], violations: [] });
  } finally {
    await editor.page.evaluate(() => window.QMSProjectAuthorityG139.close()).catch(() => undefined);
    await editor.context.close();
  }
}

// The status line once it shows `text`.
export async function waitForStatus(page, text) {
  await page.locator('#kv-status').filter({ hasText: text }).waitFor();
  return statusLine(page);
}

// A held preview's job lives `life` ms (120 s unless given) from its press at `pressed` (on the page's
// installed clock), renewed by nothing: a second before, its Apply (`#applyId`, or a selector that
// starts with "." or "#") is still on; at the end of its life the page lets the preview go, says
// why, and turns Apply off.
export async function expireHeldPreview(page, pressed, applyId, life = 120000) {
  const apply = /^[.#]/.test(applyId) ? applyId : `#${applyId}`;
  // The preview took some of the job's life already.
  await page.clock.fastForward(life - 1000 - (await page.evaluate(() => Date.now()) - pressed));
  assert.equal(await page.isDisabled(apply), false, 'still within the job\'s life');
  await page.clock.fastForward(1000);
  await waitForStatus(page, 'This preview expired before it was applied. Preview it again.');
  assert.equal((await statusLine(page)).tone, 'warning');
  assert.equal(await page.isDisabled(apply), true);
}

// The page's mirror of the host's project session: its status and its project.
export const sessionMirror = (page) => page.evaluate(() => {
  const session = window.QMSProjectAuthorityG139;
  return { status: session.status, project: session.project };
});

// The mirror once the session has reached `revision` and is no longer busy.
export async function waitForRevision(page, revision) {
  await page.waitForFunction((r) => window.QMSProjectAuthorityG139.status?.revision === r &&
    window.QMSProjectAuthorityG139.busy === false, revision);
  return sessionMirror(page);
}

// A saved project of three SS10 stones in a row on one colour, in the scratch folder for the file
// dialog to pick: the smallest design whose opening puts stones on the stage.
export function writeThreeStoneProject() {
  const file = path.join(files, 'three-stones.qmsproject');
  writeFileSync(file, JSON.stringify({ appVersion: '1.0.17', format: 'CorvensteadDivurarozoRurade', name: 'Three',
    layers: [{ color: '#aa3300', hidden: false }], palette: [], source: null, version: 1,
    options: { width: 120, height: 80, size: 'SS10', gap: 0.6, mode: 'fill', density: 100, diameter: 2.8, holeExtra: 0.2,
      spaceX: 0, spaceY: 0 },
    stones: [{ x: 40, y: 40, color: 0 }, { x: 60, y: 40, color: 0 }, { x: 80, y: 40, color: 0 }] }));
  return file;
}

// The three-stone project opened from the start screen, through the file dialog.
export async function openThreeStoneProject(page) {
  await queueDialogs({ path: writeThreeStoneProject() });
  await page.click('#kv-start-open');
  await waitForStatus(page, 'Native-owned project opened.');
}

// After Open was pressed over the session `previous`: the page asks before a file replaces unsaved
// work and opens at once over a clean workspace. Answers the question with its confirm button once it
// shows, or resolves once the session has changed without one, so that a question that does not come
// is not waited out.
export async function confirmOpenIfAsked(page, previous) {
  await page.waitForFunction((session) => document.getElementById('kv-confirm').open
    || (window.QMSProjectAuthorityG139.status?.session ?? null) !== session, previous, { timeout: 180000 });
  if (await page.locator('#kv-confirm[open]').isVisible()) await page.click('#kv-confirm-ok');
}

// A new empty project through the New button; the mirror once the host has created it.
export async function createProject(page) {
  await page.click('#new');
  await waitForStatus(page, projectCreated);
  return sessionMirror(page);
}

// Imports `file` through the file dialog and returns the mirror at `revision`.
export async function importImage(page, file, revision) {
  await queueDialogs({ path: file });
  await page.click('#artworkImport');
  await page.locator('#kv-status').filter({ hasText: 'Artwork imported: ' }).waitFor();
  return waitForRevision(page, revision);
}

// Types a value into a panel field and leaves it, as a person does, and waits for the host's answer.
export async function typeInto(page, selector, value) {
  const edited = page.waitForResponse('**/ipc/native_project_edit_g139');
  await page.fill(selector, String(value));
  await page.press(selector, 'Tab');
  await edited;
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
}

// Chooses an option of a panel drop-down and waits for the host's answer.
export async function choose(page, selector, value) {
  const edited = page.waitForResponse('**/ipc/native_project_edit_g139');
  await page.selectOption(selector, String(value));
  await edited;
  await page.waitForFunction(() => window.QMSProjectAuthorityG139.busy === false);
}
