// The project session layer's export and tile calls as pure page logic: project-session-g139.js
// runs against a stand-in window whose host bridge is a fake `invoke` that the test answers; no
// browser and no host needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';
import { shellHelper, lendStatusRules } from './shell-stand-in.mjs';

const assets = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'assets');
const heldLocksSource = readFileSync(path.join(assets, 'held-locks.js'), 'utf8');
const sessionSource = readFileSync(path.join(assets, 'project-session-g139.js'), 'utf8');

const TEXT = {
  localChange: 'The canvas contains an unsupported local change. Refresh the native project before continuing.',
  noMachine: 'Choose a cutting machine first.',
  noProject: 'Create or open a project first.',
  exportCancelled: 'Native export cancelled.',
  tilesCancelled: 'Native tile export cancelled.',
};

const DOCUMENT = { format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Brooch', layers: [{ color: '#112233', hidden: false }],
  options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100 }, stones: [{ x: 10, y: 10, color: 0 }] };

const snapshot = (session, revision, document = DOCUMENT) => ({
  schema: 1, algorithm: 'project-authority-g138-v1', session, revision, projectionRevision: revision,
  documentText: JSON.stringify(document), undoDepth: 0, redoDepth: 0,
});

// Debian 12's node 18 has Event but not yet CustomEvent as a global; the page only reads `detail`.
const PageCustomEvent = globalThis.CustomEvent ?? class CustomEvent extends Event {
  constructor(type, init = {}) {
    super(type, init);
    this.detail = init.detail ?? null;
  }
};

// A stand-in page: the shell's services the session layer uses, a document that records its
// events, and a host whose replies the test gives per call (`answers[name]` is a function of the
// arguments, or a promise the test resolves later).
function loadPage(answers = {}) {
  const calls = [];
  const events = [];
  const statuses = [];
  const context = {
    CustomEvent: PageCustomEvent,
    // The page's own window events (it coming to the front) are not played here.
    addEventListener: () => undefined,
    Promise,
    JSON,
    Object,
    Error,
    TypeError,
    Number,
    String,
    Array,
    Set,
    Map,
    Math,
    setTimeout,
    requestAnimationFrame: (step) => setTimeout(step, 0),
    dirty: false,
    status: (text, tone) => statuses.push({ text, tone }),
    safe: (body) => body,
    flush: async () => undefined,
    markDirty() { context.dirty = true; },
    cancelGeometryTasks: () => undefined,
    confirmAction: async () => true,
  };
  const body = { toggleAttribute: () => undefined, hasAttribute: () => false };
  context.document = {
    body,
    readyState: 'complete',
    activeElement: null,
    addEventListener: () => undefined,
    dispatchEvent: (event) => events.push({ type: event.type, detail: event.detail }),
    querySelector: () => null,
    querySelectorAll: () => [],
    createElement: () => ({ append: () => undefined, setAttribute: () => undefined, addEventListener: () => undefined }),
  };
  let busy = 0;
  context.KVEditorShell = {
    countText: (count) => count.toLocaleString('en-US'),
    stonesText: (count) => `${count.toLocaleString('en-US')} ${count === 1 ? 'stone' : 'stones'}`,
    byId: () => null,
    isObject: (value) => value !== null && typeof value === 'object' && !Array.isArray(value),
    async invoke(name, args) {
      calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
      const answer = answers[name];
      if (answer === undefined) throw new Error(`unexpected command ${name}`);
      return typeof answer === 'function' ? answer(args) : answer;
    },
    // The shell asks again until the host has listed the job; this host always has.
    async cancelJob(jobId) {
      return await context.KVEditorShell.invoke('native_filled_cancel', { jobId }) === true;
    },
    cancelCurrentJob: shellHelper('cancelCurrentJob', { cancelJob: (...args) => context.KVEditorShell.cancelJob(...args) }),
    bindAction: () => undefined,
    setActionEnabled: () => undefined,
    noteFileCopy: () => undefined,
    heldFileCopy: () => null,
    unsavedMark: () => 0,
    async runOperation(operation) {
      busy += 1;
      try {
        return await operation();
      } finally {
        busy -= 1;
      }
    },
    trackEdit: (work) => work,
    isBusy: () => busy > 0,
    unlessBusy: (action) => (...args) => (busy > 0 ? undefined : action(...args)),
    isAbortError: (error) => error !== null && typeof error === 'object' && error.name === 'AbortError',
    failureSaid: () => undefined,
    failureText: (failure) => (typeof failure === 'string' ? failure : String(failure?.message ?? '')),
  };
  lendStatusRules(context, context.KVEditorShell, () => statuses.at(-1)?.text ?? '');
  context.window = context;
  vm.createContext(context);
  vm.runInContext(heldLocksSource, context, { filename: 'held-locks.js' });
  vm.runInContext(sessionSource, context, { filename: 'project-session-g139.js' });
  return { window: context, session: context.QMSProjectAuthorityG139, calls, events, statuses };
}

// A later answer the test gives by hand.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, no) => { resolve = ok; reject = no; });
  return { promise, resolve, reject };
}

async function withProject(answers) {
  const page = loadPage({ native_project_create_g142: snapshot(41, 3), ...answers });
  await page.session.newProject();
  return page;
}

test('exports number their jobs from 939000001, send the held session and revision, and report the path', async () => {
  const page = await withProject({
    native_project_export_g150: ({ request }) => `/tmp/out/${request.format}-${request.jobId}.${request.format}`,
    native_project_tiles_g151: ({ request }) => `/tmp/out/tiles-${request.jobId}.zip`,
  });
  const { session, calls, events, statuses } = page;
  assert.equal(await session.exportLayout('svg'), '/tmp/out/svg-939000001.svg');
  assert.equal(await session.exportLayout('calibration', { mirror: true }), '/tmp/out/calibration-939000002.calibration');
  const machine = { profile: { name: 'Desk' }, smart: false, seamsX: [50], seamsY: null };
  assert.equal(await session.exportTiles(machine, { separateColors: true }), '/tmp/out/tiles-939000003.zip');

  const sent = calls.filter((call) => call.name !== 'native_project_create_g142').map((call) => call.args.request);
  assert.deepEqual(sent, [
    { session: 41, revision: 3, format: 'svg', mirror: false, jobId: 939000001 },
    { session: 41, revision: 3, format: 'calibration', mirror: true, jobId: 939000002 },
    { session: 41, revision: 3, mirror: false, jobId: 939000003,
      choices: { profile: { name: 'Desk' }, smart: false, separateColors: true, seamsX: [50], seamsY: null } },
  ]);
  assert.deepEqual(statuses.slice(-3), [
    { text: 'Native SVG exported: /tmp/out/svg-939000001.svg', tone: 'success' },
    { text: 'Native CALIBRATION exported: /tmp/out/calibration-939000002.calibration', tone: 'success' },
    { text: 'Native tiled ZIP exported: /tmp/out/tiles-939000003.zip', tone: 'success' },
  ]);
  // Layout exports announce the written file; the tile package does not.
  const written = events.filter((event) => event.type === 'corvenstead:practice-file-written').map((event) => event.detail);
  assert.deepEqual(JSON.parse(JSON.stringify(written)), [
    { kind: 'svg', session: 41, revision: 3 },
    { kind: 'calibration', session: 41, revision: 3 },
  ]);
});

test('a closed save dialog is a cancelled export; Cancel reaches the running job by its id', async () => {
  const held = deferred();
  const page = await withProject({
    native_project_export_g150: () => null,
    native_project_tiles_g151: () => held.promise,
    native_filled_cancel: true,
  });
  const { session, calls, statuses, events } = page;
  assert.equal(await session.exportLayout('png'), null);
  assert.deepEqual(statuses.at(-1), { text: TEXT.exportCancelled, tone: 'info' });
  assert.equal(events.filter((event) => event.type === 'corvenstead:practice-file-written').length, 0);

  assert.equal(await session.cancelExport(), false, 'nothing runs');
  const running = session.exportTiles({ profile: { name: 'Desk' } });
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(session.exporting, true);
  await session.cancelExport();
  assert.deepEqual(calls.at(-1), { name: 'native_filled_cancel', args: { jobId: 939000002 } });
  held.resolve(null);
  assert.equal(await running, null);
  assert.deepEqual(statuses.at(-1), { text: TEXT.tilesCancelled, tone: 'info' });
  assert.equal(session.exporting, false);
});

test('an export the user cancelled ends as cancelled whichever step of the host saw the Cancel; other failures stay failures', async () => {
  // The host's steps stop with sentences of their own; the user only asked to stop.
  const cases = [
    ['svg', 'Native cutting export cancelled', true, TEXT.exportCancelled],
    ['png', 'Native PNG cancelled', true, TEXT.exportCancelled],
    ['tiles', 'Native finalization cancelled', true, TEXT.tilesCancelled],
    ['tiles', 'Native tile export cancelled', true, TEXT.tilesCancelled],
    ['svg', 'Native export rejected overlapping or out-of-frame holes', false, null],
    ['tiles', 'Native tile package exceeds55MB', false, null],
  ];
  for (const [kind, sentence, cancelled, shown] of cases) {
    const held = deferred();
    const page = await withProject({
      native_project_export_g150: () => held.promise,
      native_project_tiles_g151: () => held.promise,
      native_filled_cancel: true,
    });
    const { session, statuses, events } = page;
    const running = kind === 'tiles' ? session.exportTiles({ profile: { name: 'Desk' } }) : session.exportLayout(kind);
    const outcome = running.then((path) => ({ path }), (error) => ({ failure: error instanceof Error ? error.message : error }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (cancelled) await session.cancelExport();
    held.reject(sentence);
    const label = `${kind}: ${sentence}`;
    if (cancelled) {
      assert.deepEqual(await outcome, { path: null }, label);
      assert.deepEqual(statuses.at(-1), { text: shown, tone: 'info' }, label);
    } else {
      assert.deepEqual(await outcome, { failure: sentence }, label);
    }
    assert.equal(session.exporting, false, label);
    assert.equal(events.filter((event) => event.type === 'corvenstead:practice-file-written').length, 0, label);
  }
});

test('while an export runs the project stays open: closing or replacing it is refused, and the file is written', async () => {
  const held = deferred();
  const flushed = deferred();
  const page = await withProject({
    native_project_export_g150: () => held.promise,
    native_project_close_g139: null,
  });
  const { session, window, calls, statuses } = page;
  const failure = (run) => Promise.resolve().then(run).then(() => 'ran', (error) => error.message);
  // From the export's first check on, while it still waits for the page's pending edits.
  window.flush = () => flushed.promise;
  const exporting = session.exportLayout('svg');
  const whileWaiting = [
    ['close', () => session.close(), 'Finish the current operation first.'],
    ['a new project', () => session.newProject(), 'Finish the current operation before opening project workspace.'],
  ];
  for (const [name, run, refusal] of whileWaiting) assert.equal(await failure(run), refusal, name);
  flushed.resolve();
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(calls.at(-1).name, 'native_project_export_g150');
  assert.equal(await failure(() => session.close()), 'Finish the current operation first.');

  held.resolve('/tmp/out/kept.svg');
  assert.equal(await exporting, '/tmp/out/kept.svg');
  assert.deepEqual(statuses.at(-1), { text: 'Native SVG exported: /tmp/out/kept.svg', tone: 'success' });
  assert.deepEqual(JSON.parse(JSON.stringify(session.status)), { session: 41, revision: 3 });
  assert.equal(calls.filter((call) => call.name === 'native_project_close_g139').length, 0);
  // Once the export has ended, the project closes.
  await session.close();
  assert.deepEqual(calls.at(-1), { name: 'native_project_close_g139', args: { session: 41, expectedRevision: 3 } });
  assert.equal(session.status, null);
});

test('refusals: a change still on its way, a missing machine, no project; nothing is sent', async () => {
  const edit = deferred();
  const page = await withProject({
    native_project_edit_g139: () => edit.promise,
  });
  const { session, calls } = page;
  const failure = (promise) => promise.then(() => null, (error) => error.message);

  const renaming = session.rename('Pending');
  assert.equal(await failure(session.exportLayout('svg')), TEXT.localChange);
  assert.equal(await failure(session.exportTiles({ profile: { name: 'Desk' } })), TEXT.localChange);
  assert.equal(await failure(session.exportTiles(null)), TEXT.noMachine);
  assert.equal(await failure(session.exportTiles({ name: 'no profile' })), TEXT.noMachine);
  edit.resolve({ ...snapshot(41, 4, { ...DOCUMENT, name: 'Pending' }), jobId: calls.at(-1).args.jobId });
  await renaming;

  const fresh = loadPage();
  assert.equal(await failure(fresh.session.exportLayout('svg')), TEXT.noProject);
  assert.equal(await failure(fresh.session.exportTiles({ profile: {} })), TEXT.noProject);
  assert.equal(fresh.calls.length, 0);
  assert.deepEqual(calls.map((call) => call.name), ['native_project_create_g142', 'native_project_edit_g139']);
});
