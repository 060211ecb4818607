// The portrait resource panel, the portrait workspace and the project session's portrait job with
// node alone: customer-workspace-g250.js, owned-portrait-g258.js and project-session-g139.js run in
// a stand-in page whose host bridge answers as the test decides, with a hand-moved clock for the
// workspace's waits and a stand-in canvas that records what is drawn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { FakeClock, FakeCustomEvent, FakeDocument, FakeEvent, ScriptedHost, settle } from './update-panel-load.mjs';
import { lendStatusRules } from './shell-stand-in.mjs';

const ASSETS = new URL('../../web/assets/', import.meta.url);
const SCRIPTS = ['held-locks.js', 'project-session-g139.js', 'customer-workspace-g250.js', 'owned-portrait-g258.js'];
const SOURCES = Object.fromEntries(SCRIPTS.map((name) => [name, readFileSync(new URL(name, ASSETS), 'utf8') + `\n//# sourceURL=${name}`]));

const FRAME_BYTES = 640 * 640 * 3;
const TEXT = {
  runtime: 'Divererara resources are not ready yet. Wait for the current resource operation, then choose Retry resource check. All other Corvenstead tools remain available.',
  verified: 'The optional resources passed native verification.',
  install: 'Install the matching optional resource package. Existing projects remain unchanged.',
  unfinished: 'Resource installation did not finish. Existing resources are unchanged.',
  binding: 'Native portrait binding mismatch.',
  incomplete: 'Incomplete native portrait preview. Existing project retained.',
  missing: 'Install the verified optional resources before generating.',
  resourceBusy: 'Resource operation in progress.',
  choosePhoto: 'Choose a photograph to begin.',
  openProject: 'Create or open a project first.',
  cancelled: 'Preview cancelled. Your committed project is unchanged.',
  generating: 'Generating the portrait locally. Existing artwork is retained until Apply.',
};

const STATUS = {
  missing: { state: 'missing', packageId: 'p06-p12-mi02-v2', source: 'optional-package', bytes: 15, privateOnly: true,
    installationAvailable: true, runtimeReady: true, downloadAvailable: true, downloadBytes: 0 },
  installed: { state: 'installed', packageId: 'p06-p12-mi02-v2', source: 'optional-package', bytes: 15, privateOnly: true,
    installationAvailable: true, runtimeReady: true, downloadAvailable: true, downloadBytes: 1234567 },
  busy: { state: 'busy', installationAvailable: false, downloadAvailable: false },
};
const downloadable = { ...STATUS.missing, downloadBytes: 1234567 };

// ---- The stand-in page ----------------------------------------------------------------------------------

// A 2D context that keeps what was drawn: fills with their colour, and arcs.
class RecordingContext {
  constructor(canvas) {
    this.canvas = canvas;
    this.fillStyle = '#000000';
    this.fills = [];
    this.rects = [];
    this.arcs = [];
    this.pending = [];
  }
  setTransform() {}
  clearRect() { this.fills = []; this.rects = []; this.arcs = []; }
  fillRect(x, y, w, h) { this.rects.push({ x, y, w, h, style: this.fillStyle }); }
  beginPath() { this.pending = []; }
  moveTo() {}
  arc(x, y, r) { this.pending.push({ x, y, r }); }
  fill() { this.fills.push({ style: this.fillStyle, arcs: this.pending }); this.arcs.push(...this.pending); }
  drawImage() { this.drawn = true; }
  // A frame whose pixel i carries the bytes i, i + 1, i + 2 and an alpha of 77 that must not reach the host.
  getImageData(x, y, w, h) {
    const data = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < w * h; i += 1) data.set([i & 255, (i + 1) & 255, (i + 2) & 255, 77], i * 4);
    return { data };
  }
}

class FakeImage {
  constructor() { FakeImage.made += 1; this.naturalWidth = 800; this.naturalHeight = 600; }
  decode() { return Promise.resolve(); }
}
FakeImage.made = 0;

const photo = 'data:image/png;base64,iVBORw0KGgo=';
const portraitBody = (source = { type: 'image', data: photo, name: 'face.png' }, options = {}) => ({
  format: 'CorvensteadDivurarozoRurade', version: 1, name: 'Portrait', layers: [{ color: '#111111' }],
  options: { width: 100, height: 80, diameter: 2.8, holeExtra: 0.2, gap: 0.6, density: 100, size: 'SS10', ...options },
  source, stones: [],
});
const snapshot = (session, revision, document = portraitBody()) => ({
  schema: 1, algorithm: 'project-authority-g138-v1', session, revision, projectionRevision: revision,
  documentText: JSON.stringify(document), undoDepth: 0, redoDepth: 0,
});

// Loads the three scripts into a fresh page. `host` null: a page without the host's bridge.
function loadPage({ host = new ScriptedHost(), bridge = true } = {}) {
  const clock = new FakeClock();
  const statusLine = [];
  const events = [];
  // As a browser's timers: called as a method of anything but the window, they refuse.
  const windowTimer = (timer) => function timerOfWindow(...args) {
    if (this !== undefined && this !== context) throw new TypeError('Illegal invocation');
    return timer(...args);
  };
  const context = {
    setTimeout: windowTimer(clock.setTimeout),
    clearTimeout: windowTimer(clock.clearTimeout),
    CustomEvent: FakeCustomEvent,
    Event: FakeEvent,
    dirty: false,
    status: (text, tone) => statusLine.push({ text, tone }),
    safe: (body) => body,
    flush: async () => undefined,
    markDirty() { context.dirty = true; },
    cancelGeometryTasks: () => undefined,
    confirmAction: async () => true,
    addEventListener: () => undefined,
    // Events reach the window too; nothing here listens there.
    listeners: { fire: () => undefined },
  };
  context.window = context;
  if (bridge && host) context.CorvensteadHost = host;
  const document = new FakeDocument(context);
  const createElement = document.createElement.bind(document);
  document.createElement = (tag) => {
    const node = createElement(tag);
    if (node.tagName === 'CANVAS') {
      node.width = 300;
      node.height = 150;
      let drawing = null;
      node.getContext = () => (drawing ??= new RecordingContext(node));
    }
    return node;
  };
  context.document = document;
  const toolbar = document.createElement('div');
  toolbar.setAttribute('class', 'kv-toolbar');
  document.body.append(toolbar);
  document.addEventListener('corvenstead:portrait-resource-status', (event) => events.push(event.detail));
  let busy = 0;
  context.KVEditorShell = {
    countText: (count) => count.toLocaleString('en-US'),
    stonesText: (count) => `${count.toLocaleString('en-US')} ${count === 1 ? 'stone' : 'stones'}`,
    byId: (id) => document.getElementById(id),
    isObject: (value) => value !== null && typeof value === 'object' && !Array.isArray(value),
    element(tag, attributes = {}, text) {
      const node = document.createElement(tag);
      for (const [name, value] of Object.entries(attributes)) {
        if (name === 'className') node.className = value;
        else node.setAttribute(name, value);
      }
      if (text !== undefined) node.textContent = text;
      return node;
    },
    invoke: (name, args) => (host ? host.invoke(name, args) : Promise.reject(new Error('no host'))),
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
    failureText: (failure) => (typeof failure === 'string' ? failure : failure && failure.message) || 'failed',
  };
  lendStatusRules(context, context.KVEditorShell, () => statusLine.at(-1)?.text ?? '');
  // The page's source-frame renderer: the design raster of the options, as the real one sizes it.
  context.KVSourceFrame = {
    render(image, options, canvas) {
      const wide = options.width >= options.height;
      canvas.width = wide ? 1000 : Math.round(1000 * options.width / options.height);
      canvas.height = wide ? Math.round(1000 * options.height / options.width) : 1000;
      return canvas;
    },
    importArtwork: async () => null,
    artworkAddress: (data) => data,
    async decodeArtwork() {
      const image = new FakeImage();
      await image.decode();
      return image;
    },
  };
  const navigator = { languages: ['en-US'] };
  for (const name of SCRIPTS) {
    new Function('window', 'document', 'CustomEvent', 'Event', 'Image', 'navigator', 'MutationObserver', 'requestAnimationFrame',
      SOURCES[name])(context, document, FakeCustomEvent, FakeEvent, FakeImage, navigator, undefined, (step) => clock.setTimeout(step, 16));
  }
  const byId = (id) => document.getElementById(id);
  const dialog = byId('customerPortraitDialogG250');
  const find = (selector) => dialog.querySelector(selector) ?? document.querySelector(selector);
  return {
    window: context, document, host, clock, statusLine, events, byId, find, dialog,
    session: context.QMSProjectAuthorityG139,
    note: () => find('.kv-portrait-resources [role="status"]').textContent,
    buttons: () => ({
      download: !find('.kv-portrait-download').disabled,
      import: !find('.kv-portrait-import').disabled,
      retry: !find('.kv-portrait-retry').hidden,
    }),
    message: () => find('.kv-portrait-message').textContent,
    caption: () => find('.kv-portrait-caption').textContent,
    applyEnabled: () => !find('.kv-portrait-apply').disabled,
    cancelEnabled: () => !find('.kv-portrait-cancel').disabled,
    portraitCalls: () => host.calls.filter((call) => call.name === 'native_project_portrait_g258').map((call) => call.args.request),
    // The name each portrait apply sent for its step.
    portraitStepLabels: () => host.calls.filter((call) => call.name === 'native_project_portrait_g258' &&
      call.args.request.operation === 'apply').map((call) => call.args.stepLabel),
    open() { byId('customerPortraitG250').click(); },
  };
}

// ---- The host's portrait job ------------------------------------------------------------------------------

const beginReply = (request, job = 7000000000001, changes = {}) => ({
  schema: 1, algorithm: 'owned-portrait-g258-v1', job, session: request.session, revision: request.revision,
  options: { width: 100, height: 80, size: request.size, diameter: request.size === 'SS6' ? 2 : 2.8, cropL: 0, cropR: 0,
    cropT: 0, cropB: 0, scale: 100, rotation: 0, offsetX: 0, offsetY: 0 },
  bytes: FRAME_BYTES, width: 640, height: 640, ...changes,
});

const stonesOf = (count) => Array.from({ length: count }, (_, i) => ({ x: 10 + (i % 50), y: 10 + Math.floor(i / 50) % 60, color: 0 }));

// The preview the host gives for a begun job's settings.
const previewReply = (job, begun, changes = {}) => {
  const count = changes.count ?? 3;
  return {
    schema: 1, algorithm: 'owned-portrait-g258-v1', job, session: begun.session, revision: begun.revision,
    shadowLift: begun.shadow_lift, framing: begun.framing, effectiveCrop: null, stones: stonesOf(count),
    palette: ['#111111'], visible: [true], radii: Array(count).fill(1.5), canApply: true, ...changes,
  };
};

// A host whose portrait job answers at once; `generate` decides each generate (a value, or a promise).
// `apply` decides the apply's answer likewise.
function portraitHost({ status = STATUS.installed, generate, begin, apply, session = 41, revision = 3, document } = {}) {
  let jobs = 0;
  const begun = new Map();
  return new ScriptedHost({
    native_project_create_g142: snapshot(session, revision, document),
    portrait_package_status: typeof status === 'function' ? status : status,
    native_project_portrait_g258: ({ request }) => {
      switch (request.operation) {
        case 'begin': {
          jobs += 1;
          const job = 7000000000000 + jobs;
          begun.set(job, request);
          return begin ? begin(request, job) : beginReply(request, job);
        }
        case 'chunk': return true;
        case 'generate': {
          const request0 = begun.get(request.job);
          return generate ? generate(request.job, request0) : previewReply(request.job, request0);
        }
        case 'apply': return apply ? apply() : snapshot(session, revision + 1);
        case 'cancel': return true;
        default: throw new Error('unknown operation');
      }
    },
  });
}

async function withProject(options) {
  const page = loadPage({ host: portraitHost(options) });
  await page.session.newProject();
  return page;
}

const failure = (promise) => promise.then(() => null, (error) => (typeof error === 'string' ? error : error.message));

// ---- The resource panel -------------------------------------------------------------------------------------

test('callers at the same moment share one status request; the next one after it settles asks again', async () => {
  const page = loadPage();
  const both = Promise.allSettled([page.window.QMSPortraitResourceStatusG276(), page.window.QMSPortraitResourceStatusG276()]);
  assert.equal(page.host.names().filter((name) => name === 'portrait_package_status').length, 1);
  await page.host.fail('portrait_package_status', { code: 'MONO_STATUS_QUERY' });
  assert.deepEqual((await both).map((outcome) => outcome.reason), [{ code: 'MONO_STATUS_QUERY' }, { code: 'MONO_STATUS_QUERY' }]);
  // A failure is not kept: the next caller asks the host again, and so does the one after a success.
  const third = page.window.QMSPortraitResourceStatusG276();
  await page.host.answer('portrait_package_status', STATUS.missing);
  assert.equal((await third).state, 'missing');
  const fourth = page.window.QMSPortraitResourceStatusG276();
  await page.host.answer('portrait_package_status', STATUS.installed);
  assert.equal((await fourth).state, 'installed');
  assert.equal(page.host.names().filter((name) => name === 'portrait_package_status').length, 3);
  assert.deepEqual(page.host.calls[0].args, {});
});

test('panel states: buttons, note and the consent prompt for each status', async () => {
  const cases = [
    ['busy, no runtime state', STATUS.busy, { download: false, import: false, retry: true }, TEXT.runtime, null],
    ['installed and ready', STATUS.installed, { download: false, import: true, retry: false }, TEXT.verified, null],
    ['missing with a size', downloadable, { download: true, import: true, retry: true }, TEXT.install,
      'Download size: 1.2 MB (1,234,567 bytes)'],
    ['no size', STATUS.missing, { download: false, import: true, retry: true }, TEXT.install, null],
    ['a size that is no whole number', { ...STATUS.missing, downloadBytes: 1.5 }, { download: false, import: true, retry: true },
      TEXT.install, null],
    ['download not available', { ...downloadable, downloadAvailable: false }, { download: false, import: true, retry: true },
      TEXT.install, null],
  ];
  for (const [name, reply, buttons, note, size] of cases) {
    const page = loadPage({ host: new ScriptedHost({ portrait_package_status: reply }) });
    page.open();
    await settle();
    assert.equal(page.dialog.open, true, name);
    assert.deepEqual(page.buttons(), buttons, name);
    assert.equal(page.note(), note, name);
    assert.deepEqual(page.events.map((detail) => detail.state), [reply.state], name);
    const prompt = page.byId('rr30-portrait-resource-prompt');
    assert.equal(prompt.open, size !== null, name);
    if (size !== null) assert.equal(page.byId('rr30-portrait-download-size').textContent, size, name);
  }
});

test('the consent prompt opens once per opening, and Download offers it again', async () => {
  const page = loadPage({ host: new ScriptedHost({ portrait_package_status: downloadable, portrait_package_download: true }) });
  page.open();
  await settle();
  const prompt = page.byId('rr30-portrait-resource-prompt');
  assert.equal(prompt.open, true);
  assert.equal(page.byId('rr30-portrait-download-confirm').textContent, 'Download & install');
  page.byId('rr30-portrait-not-now').click();
  assert.equal(prompt.open, false);
  page.find('.kv-portrait-retry').click();
  await settle();
  assert.equal(prompt.open, false, 'a refresh in the same opening asks no more');
  page.find('.kv-portrait-download').click();
  assert.equal(prompt.open, true, 'the download button offers it');
  page.byId('rr30-portrait-not-now').click();
  page.find('.kv-portrait-close').click();
  assert.equal(page.dialog.open, false);
  page.open();
  await settle();
  assert.equal(prompt.open, true, 'a new opening asks again');
  page.byId('rr30-portrait-download-confirm').click();
  await settle();
  assert.equal(prompt.open, false);
  assert.ok(page.host.names().includes('portrait_package_download'));
});

test('status failures: the message, Retry shown, buttons off and the event with nothing', async () => {
  const cases = [
    [{ code: 'MONO_STATUS_QUERY' }, 'The native resource check failed. Your project is unchanged. [MONO_STATUS_QUERY]'],
    [{ code: 'MONO_STATUS_ROOT' }, 'The native resource check failed. Your project is unchanged. [MONO_STATUS_ROOT]'],
    [null, 'The native resource bridge is unavailable. [MONO_STATUS_BRIDGE]'],
    ['Command portrait_package_status not found', 'The native resource command is unavailable. [MONO_STATUS_COMMAND]'],
    ['state not managed for field `jobs` on command portrait_package_status', 'The native resource service was not initialized. [MONO_STATUS_STATE]'],
    ['invalid args `request` for command portrait_package_status', 'The resource request did not match its native contract. [MONO_STATUS_ARGUMENTS]'],
    [{ code: 'MONO_STATUS_OTHER' }, /\[MONO_STATUS_UNAVAILABLE\]$/],
    ['Portrait resource check failed', /\[MONO_STATUS_UNAVAILABLE\]$/],
  ];
  for (const [thrown, expected] of cases) {
    const host = new ScriptedHost({ portrait_package_status: () => { throw thrown; } });
    const page = thrown === null ? loadPage({ host, bridge: false }) : loadPage({ host });
    page.open();
    await settle();
    if (expected instanceof RegExp) assert.match(page.note(), expected);
    else assert.equal(page.note(), expected);
    assert.deepEqual(page.buttons(), { download: false, import: false, retry: true }, String(expected));
    assert.deepEqual(page.events, [null]);
  }
});

test('commands: a failed download keeps the host sentence and offers Retry Download; progress only while one runs', async () => {
  const page = loadPage({ host: new ScriptedHost({ portrait_package_status: downloadable }) });
  page.open();
  await settle();
  page.host.emit({ receivedBytes: 10, totalBytes: 100 }, 'corvenstead-portrait-download-progress');
  assert.equal(page.note(), TEXT.install, 'no command runs: ignored');
  page.byId('rr30-portrait-download-confirm').click();
  await settle();
  assert.equal(page.window.KVPortraitResourceUI.busy(), true);
  assert.deepEqual(page.buttons(), { download: false, import: false, retry: true });
  for (const [received, total, shown] of [[228, 1000, '22%'], [1000, 1000, '100%'], [1200, 1000, '100%']]) {
    page.host.emit({ receivedBytes: received, totalBytes: total }, 'corvenstead-portrait-download-progress');
    assert.equal(page.note(), `Downloading additional resources: ${shown}`);
  }
  for (const payload of [{ receivedBytes: 5, totalBytes: 0 }, { receivedBytes: 'x', totalBytes: 9 }, null]) {
    page.host.emit(payload, 'corvenstead-portrait-download-progress');
    assert.equal(page.note(), 'Downloading additional resources: 100%');
  }
  await page.host.fail('portrait_package_download', 'Portrait resource download failed');
  assert.equal(page.window.KVPortraitResourceUI.busy(), false);
  assert.equal(page.note(), 'Portrait resource download failed');
  assert.equal(page.find('.kv-portrait-download').textContent, 'Retry Download');
  assert.deepEqual(page.buttons(), { download: true, import: true, retry: true });

  page.find('.kv-portrait-import').click();
  await settle();
  await page.host.fail('portrait_package_import', { unexpected: true });
  assert.equal(page.note(), TEXT.unfinished);
  // Two refreshes after the opening one: after the download and after the import.
  assert.equal(page.host.names().filter((name) => name === 'portrait_package_status').length, 3);
});

test('Cancel download: shown only while the transfer runs, stops it, and offers the download again', async () => {
  const cancelled = 'The Divererara download was cancelled. Partial data was discarded; existing resources and other design tools are unchanged.';
  const page = loadPage({ host: new ScriptedHost({ portrait_package_status: downloadable }) });
  page.open();
  await settle();
  const cancel = page.find('.kv-portrait-download-cancel');
  const meter = page.find('.kv-portrait-download-meter');
  assert.equal(cancel.textContent, 'Cancel download');
  assert.equal(cancel.hidden, true, 'nothing downloads');
  page.byId('rr30-portrait-download-confirm').click();
  await settle();
  assert.deepEqual([cancel.hidden, cancel.disabled, meter.hidden], [false, false, false]);
  page.host.emit({ receivedBytes: 228, totalBytes: 1000 }, 'corvenstead-portrait-download-progress');
  assert.equal(meter.value, 22);

  cancel.click();
  await settle();
  assert.deepEqual(page.host.calls.filter(({ name }) => name === 'portrait_package_download_cancel'),
    [{ name: 'portrait_package_download_cancel', args: {} }]);
  assert.equal(cancel.disabled, true, 'asked once');
  cancel.click();
  await settle();
  await page.host.answer('portrait_package_download_cancel', { cancelled: true });
  assert.equal(page.host.names().filter((name) => name === 'portrait_package_download_cancel').length, 1);
  await page.host.fail('portrait_package_download', cancelled);
  assert.equal(page.window.KVPortraitResourceUI.busy(), false);
  assert.equal(page.note(), cancelled);
  assert.deepEqual([cancel.hidden, meter.hidden], [true, true]);
  assert.equal(page.find('.kv-portrait-download').textContent, 'Download Additional Resources');
  assert.deepEqual(page.buttons(), { download: true, import: true, retry: true });

  // Too late: every byte is in and the installation runs; the cancel is not offered, and a cancel the
  // host could no longer honour leaves the download running with its button back.
  page.find('.kv-portrait-download').click();
  await settle();
  page.byId('rr30-portrait-download-confirm').click();
  await settle();
  cancel.click();
  await settle();
  await page.host.answer('portrait_package_download_cancel', { cancelled: false });
  assert.deepEqual([cancel.hidden, cancel.disabled], [false, false]);
  page.host.emit({ receivedBytes: 1000, totalBytes: 1000 }, 'corvenstead-portrait-download-progress');
  assert.equal(cancel.hidden, true);
  await page.host.fail('portrait_package_download', 'Portrait resource installation failed');
  assert.equal(page.find('.kv-portrait-download').textContent, 'Retry Download');
});

test('without the host bridge every call fails with the desktop sentence', async () => {
  const page = loadPage({ bridge: false });
  assert.equal(await failure(page.window.QMSPortraitResourceStatusG276()), 'Resource installation is available in the desktop application.');
});

// ---- The project session's portrait job ---------------------------------------------------------------------

test('previewPortrait: the begin request, the frame in 19 chunks, generate and the success status', async () => {
  const page = await withProject({ generate: (job, begun) => previewReply(job, begun, { count: 1234 }) });
  const reply = await page.session.previewPortrait('SS6', 'other', 40, () => true, { mode: 'manual', zoom: 150, x: 40, y: 60 });
  const calls = page.portraitCalls();
  assert.deepEqual(calls[0], { operation: 'begin', session: 41, revision: 3, size: 'SS6', interpretation: 'p06-p10-p12-mask-only-v1',
    subject_kind: 'other', shadow_lift: 40, framing: { mode: 'manual', zoom: 150, x: 40, y: 60 } });
  const chunks = calls.filter((call) => call.operation === 'chunk');
  assert.deepEqual(chunks.map((call) => call.offset), Array.from({ length: 19 }, (_, i) => i * 65536));
  const bytes = Buffer.concat(chunks.map((call) => Buffer.from(call.chunk, 'base64')));
  assert.equal(bytes.length, FRAME_BYTES);
  // Red, green and blue of every pixel in row order; the alpha stays behind.
  assert.deepEqual([...bytes.subarray(0, 6)], [0, 1, 2, 1, 2, 3]);
  assert.deepEqual([...bytes.subarray(3 * 640 * 640 - 3)], [(409599) & 255, (409600) & 255, (409601) & 255]);
  assert.deepEqual(calls.at(-1), { operation: 'generate', job: 7000000000001 });
  assert.equal(reply.width, 100);
  assert.equal(reply.height, 80);
  assert.equal(reply.stones.length, 1234);
  assert.deepEqual(page.statusLine.slice(-2), [{ text: TEXT.generating, tone: 'info' }, {
    text: 'SS6 portrait preview: 1,234 stones. Apply to commit one undoable change, or Cancel to retain the project.', tone: 'success' }]);
  assert.deepEqual({ ...page.session.portraitPreview, framing: { ...page.session.portraitPreview.framing } }, {
    job: 7000000000001, count: 1234, size: 'SS6', subjectKind: 'other', shadowLift: 40,
    framing: { mode: 'manual', zoom: 150, x: 40, y: 60 } });
  // A second preview cancels the first job and frames the same photo without decoding it again.
  const made = FakeImage.made;
  await page.session.previewPortrait();
  assert.equal(FakeImage.made, made);
  const after = page.portraitCalls().slice(calls.length);
  assert.deepEqual(after[0], { operation: 'cancel', job: 7000000000001 });
  assert.deepEqual(after[1].framing, { mode: 'subject' });
  assert.deepEqual([after[1].size, after[1].subject_kind, after[1].shadow_lift], ['SS10', 'people', 0]);
});

test('previewPortrait refuses a begin that does not bind, and every incomplete preview, cancelling the job', async () => {
  const binding = [
    ['another revision', (request, job) => beginReply(request, job, { revision: 4 })],
    ['another algorithm', (request, job) => beginReply(request, job, { algorithm: 'owned-generation-g143-v1' })],
    ['a frame of other bytes', (request, job) => beginReply(request, job, { bytes: 640 * 640 * 4 })],
  ];
  for (const [name, begin] of binding) {
    const page = await withProject({ begin });
    assert.equal(await failure(page.session.previewPortrait()), TEXT.binding, name);
    assert.deepEqual(page.portraitCalls().map((call) => call.operation), ['begin', 'cancel'], name);
    assert.equal(page.session.portraitPreview, null);
  }
  const refused = [
    ['no stones', { count: 0 }],
    ['50,001 stones', { count: 50001 }],
    ['a radius of 7.5', { radii: [1.5, 7.5, 1.5] }],
    ['a radius of 0', { radii: [1.5, 0, 1.5] }],
    ['a radius short', { radii: [1.5, 1.5] }],
    ['a colour beyond the palette', { stones: [{ x: 1, y: 1, color: 0 }, { x: 2, y: 2, color: 1 }, { x: 3, y: 3, color: 0 }] }],
    ['a colour that is no integer', { stones: [{ x: 1, y: 1, color: 0.5 }, { x: 2, y: 2, color: 0 }, { x: 3, y: 3, color: 0 }] }],
    ['a stone off the number line', { stones: [{ x: 1, y: Number.NaN, color: 0 }, { x: 2, y: 2, color: 0 }, { x: 3, y: 3, color: 0 }] }],
    ['canApply false', { canApply: false }],
    ['another shadow lift', { shadowLift: 41 }],
    ['another framing', { framing: { mode: 'manual', zoom: 100, x: 50, y: 49 } }],
    ['another job', { job: 1 }],
    ['no visible list', { visible: null }],
  ];
  for (const [name, changes] of refused) {
    const page = await withProject({ generate: (job, begun) => previewReply(job, begun, changes) });
    const framing = { mode: 'manual', zoom: 100, x: 50, y: 50 };
    assert.equal(await failure(page.session.previewPortrait('SS10', 'people', 40, () => true, framing)), TEXT.incomplete, name);
    assert.deepEqual(page.portraitCalls().slice(-2).map((call) => call.operation), ['generate', 'cancel'], name);
    assert.equal(page.session.portraitPreview, null, name);
  }
});

test('previewPortrait stops as superseded once its caller no longer wants it, and a cancelled run says so', async () => {
  let wanted = true;
  let held;
  const page = await withProject({ generate: () => new Promise((resolve) => { held = resolve; }) });
  assert.equal(await failure(page.session.previewPortrait('SS10', 'people', 0, () => false)), 'Portrait cancelled or superseded');
  assert.equal(page.portraitCalls().length, 0);
  const running = failure(page.session.previewPortrait('SS10', 'people', 0, () => wanted));
  await settle();
  wanted = false;
  held(previewReply(7000000000001, page.portraitCalls()[0]));
  assert.equal(await running, 'Portrait cancelled or superseded');
  assert.deepEqual(page.portraitCalls().at(-1), { operation: 'cancel', job: 7000000000001 });

  wanted = true;
  const cancelled = failure(page.session.previewPortrait('SS10', 'people', 0, () => wanted));
  await settle();
  assert.equal(await page.session.cancelPortrait(), true);
  assert.deepEqual(page.portraitCalls().at(-1), { operation: 'cancel', job: 7000000000002 });
  held(previewReply(7000000000002, page.portraitCalls().find((call) => call.operation === 'begin' && call.revision === 3)));
  assert.equal(await cancelled, 'Portrait cancelled or superseded');
  assert.equal(page.portraitCalls().filter((call) => call.operation === 'cancel' && call.job === 7000000000002).length, 1,
    'one cancel for the job');
  assert.equal(await page.session.cancelPortrait(), false, 'nothing open');
});

test('applyGeneration commits the portrait preview once and loads the project the host answers', async () => {
  const page = await withProject();
  assert.throws(() => page.session.applyGeneration(), /Preview native generation first\./);
  await page.session.previewPortrait();
  const applying = page.session.applyGeneration();
  assert.throws(() => page.session.applyGeneration(), { message: 'Preview a native fill first.' });
  await applying;
  assert.equal(page.session.status.revision, 4);
  assert.equal(page.session.portraitPreview, null);
  assert.deepEqual(page.portraitCalls().at(-1), { operation: 'apply', job: 7000000000001 });
  // The apply goes with the name of its step, which the host keeps for the other windows.
  assert.deepEqual(page.portraitStepLabels(), ['apply portrait']);
  assert.deepEqual(page.statusLine.at(-1), { text: 'Native portrait applied. Undo restores the previous project.', tone: 'success' });
});

test('while an export is on its way, every change that would move the project is refused and the held preview stays', async () => {
  const page = await withProject();
  const session = page.session;
  const exporting = session.exportLayout('svg');
  await settle();
  assert.equal(session.exporting, true);
  // A preview may still be made meanwhile: it commits nothing.
  await session.previewPortrait();
  const held = session.portraitPreview;
  assert.notEqual(held, null);
  const refused = [
    ['the portrait apply', () => session.applyGeneration()],
    ['an edit', () => session.edit({ action: 'artwork_setting', intent: { setting: 'number', field: 'width', value: 90 } })],
    ['undo', () => session.undo()],
    ['redo', () => session.redo()],
    ['rename', () => session.rename('During the export')],
    ['a clean-up', () => session.cleanup('remove_overlap')],
    ['an owned apply sent directly', () => session.genCall('portrait', { operation: 'apply', job: held.job })],
    ['the colour review apply', () => session.applyColors()],
    ['the mixed edit apply', () => session.applyMixedEdit()],
    ['the stone edit apply', () => session.applyStoneEdit()],
    ['the repair apply', () => session.applyRepair()],
    ['a composition apply', () => session.applyUnified('token', session.status)],
  ];
  for (const [name, call] of refused) {
    const outcome = await Promise.resolve().then(call).then(() => 'ran', (error) => error.message);
    assert.equal(outcome, 'Finish the current operation first.', name);
  }
  const committing = new Set(['native_project_edit_g139', 'native_unified_apply']);
  assert.deepEqual(page.host.calls.filter((call) => committing.has(call.name) ||
    call.args?.request?.operation === 'apply').map((call) => call.name), []);
  assert.deepEqual(session.portraitPreview, held, 'the preview stays for its Apply');
  assert.equal(session.status.revision, 3);

  // Once the export has ended, the preview applies.
  page.host.take('native_project_export_g150').resolve('/tmp/out/held.svg');
  assert.equal(await exporting, '/tmp/out/held.svg');
  await session.applyGeneration();
  assert.equal(session.status.revision, 4);
  assert.deepEqual(page.portraitCalls().at(-1), { operation: 'apply', job: held.job });
});

// The refusal is for changes asked for once the export has begun: an Apply admitted before it, but
// queued behind an edit, still commits when its turn comes. Until then its preview is what the stage
// shows, so an export asked for meanwhile refuses at once, as over any held preview, and claims
// nothing that would hold the Apply back.
test('an apply asked for before an export still commits when its turn comes; the export refuses the preview it waits on', async () => {
  const page = await withProject();
  const session = page.session;
  const algorithm = 'owned-enable-g158-v1';
  const job = 8000000000001;
  page.host.replies.native_project_enable_g158 = ({ request }) => {
    const identity = { schema: 1, algorithm, job, session: 41, revision: 3 };
    switch (request.operation) {
      case 'begin': return identity;
      case 'preview': return { ...identity, stones: [], palette: ['#111111'], radii: [], visible: [true], canApply: true };
      case 'apply': return snapshot(41, 4);
      case 'cancel': return true;
      default: throw new Error('unknown operation');
    }
  };
  await session.previewActivation();
  assert.notEqual(session.mixedEditPreview, null);
  // An edit the host has not answered yet holds the queue.
  const renaming = session.rename('Portrait');
  await settle();
  page.window.flush = () => renaming.catch(() => undefined);
  const applying = session.applyMixedEdit().then(() => 'applied', (error) => error.message);
  const exporting = session.exportLayout('svg').then((path) => path, (error) => error.message);
  await settle();
  assert.equal(await exporting, 'Finish or cancel the current native preview before exporting.');
  assert.equal(session.exporting, false);
  const edit = page.host.take('native_project_edit_g139');
  edit.resolve({ ...snapshot(41, 3), jobId: edit.args.jobId });  // a rename to the same name changes nothing
  assert.equal(await applying, 'applied');
  assert.equal(session.status.revision, 4);
  const enableCalls = page.host.calls.filter((call) => call.name === 'native_project_enable_g158');
  assert.deepEqual(enableCalls.map((call) => call.args.request.operation), ['begin', 'preview', 'apply']);
  assert.deepEqual(page.host.calls.filter((call) => call.name === 'native_project_export_g150'), []);
});

test('portraitSettings and portraitProject read the record the project keeps', async () => {
  const manual = { mode: 'manual', zoom: 120, x: 30, y: 70 };
  const cases = [
    ['no record', portraitBody(), { hasImage: true, size: 'SS10', subjectKind: 'people', shadowLift: 0, framing: { mode: 'subject' } }, false],
    ['a full record', portraitBody({ type: 'image', data: photo, divereraraMI02: { schema: 1, subjectKind: 'other', shadowLift: 40, framing: manual } },
      { size: 'SS6' }), { hasImage: true, size: 'SS6', subjectKind: 'other', shadowLift: 40, framing: manual }, true],
    ['a lift that is no integer', portraitBody({ type: 'image', data: photo, divereraraMI02: { schema: 1, shadowLift: 40.5 } }),
      { hasImage: true, size: 'SS10', subjectKind: 'people', shadowLift: 0, framing: { mode: 'original' } }, true],
    ['a record of another schema, no photo', portraitBody({ type: 'image', data: '', divereraraMI02: { schema: 2, shadowLift: 101 } }),
      { hasImage: false, size: 'SS10', subjectKind: 'people', shadowLift: 0, framing: { mode: 'original' } }, false],
  ];
  for (const [name, body, expected, project] of cases) {
    const page = await withProject({ document: body });
    assert.deepEqual(JSON.parse(JSON.stringify(page.session.portraitSettings)), expected, name);
    assert.equal(page.session.portraitProject, project, name);
  }
  assert.equal(loadPage().session.portraitSettings, null);
});

// ---- The workspace ---------------------------------------------------------------------------------------------

// The Shadow Lift range: the last of the settings' ranges, after the manual crop's.
const shadowLift = (page) => page.dialog.querySelectorAll('.kv-portrait-settings input[type="range"]').at(-1);

// A page with an open project, the dialog open and its first status answered.
async function openWorkspace(options = {}) {
  const page = await withProject(options);
  page.open();
  await settle();
  return page;
}

test('resources in the workspace: busy, missing, no photo, no project, and one preview per opening', async () => {
  // The line says what to do next, and Choose photograph is offered exactly when that is choosing one.
  const cases = [
    ['busy', STATUS.busy, null, TEXT.resourceBusy, false],
    ['missing', STATUS.missing, null, TEXT.missing, false],
    ['failed check', () => { throw { code: 'MONO_STATUS_QUERY' }; }, null, TEXT.missing, false],
    ['no photo', STATUS.installed, portraitBody({ type: 'image', data: '' }), TEXT.choosePhoto, true],
    ['no project', STATUS.installed, 'none', TEXT.openProject, false],
    ['no project, resources missing', STATUS.missing, 'none', TEXT.missing, false],
  ];
  for (const [name, status, document, shown, choosable] of cases) {
    let page;
    if (document === 'none') {
      page = loadPage({ host: portraitHost({ status }) });
      page.open();
      await settle();
    } else page = await openWorkspace({ status, document: document ?? undefined });
    assert.equal(page.message(), shown, name);
    assert.equal(page.find('.kv-portrait-choose').disabled, !choosable, name);
    await page.clock.advance(1000);
    assert.equal(page.portraitCalls().length, 0, name);
  }
  const page = await openWorkspace();
  assert.equal(page.message(), 'Preparing portrait preview…');
  await page.clock.advance(0);
  assert.equal(page.portraitCalls().filter((call) => call.operation === 'begin').length, 1);
  assert.equal(page.message(), '3 stones · Shadow Lift 0');
  assert.equal(page.caption(), 'Preview ready. Compare the original, adjust Shadow Lift or Apply to design.');
  assert.equal(page.applyEnabled(), true);
  // Another status in the same opening queues nothing more.
  await page.window.KVPortraitResourceUI.check();
  await page.clock.advance(1000);
  assert.equal(page.portraitCalls().filter((call) => call.operation === 'begin').length, 1);
});

// The package went missing or was being installed, and is back (the user installed it from this
// dialog, or the operation ended): the line no longer asks for an installation, and the photo is
// previewed again as it was on opening. Further checks while it stays installed ask for nothing.
test('resources that come back while the workspace is open preview the photo again', async () => {
  for (const [name, lost] of [['missing', STATUS.missing], ['busy', STATUS.busy]]) {
    let status = STATUS.installed;
    const page = await openWorkspace({ status: () => status });
    await page.clock.advance(0);
    const begins = () => page.portraitCalls().filter((call) => call.operation === 'begin').length;
    assert.equal(begins(), 1, name);
    status = lost;
    await page.window.KVPortraitResourceUI.check();
    await settle();
    assert.notEqual(page.message(), '3 stones · Shadow Lift 0', name);
    status = STATUS.installed;
    await page.window.KVPortraitResourceUI.check();
    await settle();
    await page.clock.advance(0);
    assert.deepEqual({ begins: begins(), message: page.message(), apply: page.applyEnabled() },
      { begins: 2, message: '3 stones · Shadow Lift 0', apply: true }, name);
    await page.window.KVPortraitResourceUI.check();
    await settle();
    await page.clock.advance(1000);
    assert.equal(begins(), 2, name);
  }
});

test('Shadow Lift inputs within 180 ms send one request with the settings of that moment', async () => {
  const page = await openWorkspace();
  await page.clock.advance(0);
  const begins = () => page.portraitCalls().filter((call) => call.operation === 'begin');
  const lift = shadowLift(page);
  for (const [at, value] of [[0, 10], [60, 20], [120, 35]]) {
    await page.clock.advance(at === 0 ? 0 : 60);
    lift.value = String(value);
    lift.dispatchEvent(new FakeEvent('input'));
  }
  assert.equal(page.applyEnabled(), false, 'queued: the preview is no longer exact');
  await page.clock.advance(59);
  assert.equal(begins().length, 1, 'the timer started by the first input still runs');
  await page.clock.advance(1);
  assert.equal(begins().length, 2);
  assert.equal(begins()[1].shadow_lift, 35);
  assert.equal(page.message(), '3 stones · Shadow Lift 35');
});

test('a result for an older ticket is drawn, but Apply waits for the latest settings', async () => {
  const generates = [];
  const page = await openWorkspace({ generate: (job, begun) => new Promise((resolve) => generates.push(() => resolve(previewReply(job, begun)))) });
  await page.clock.advance(0);
  assert.equal(generates.length, 1);
  const lift = shadowLift(page);
  lift.value = '60';
  lift.dispatchEvent(new FakeEvent('input'));
  await page.clock.advance(200);
  assert.equal(page.portraitCalls().filter((call) => call.operation === 'begin').length, 1, 'one request in flight');
  generates[0]();
  await settle();
  const context = page.find('.kv-portrait-canvas').getContext('2d');
  assert.equal(context.arcs.length, 3, 'the older result is drawn');
  assert.equal(page.message(), 'Updating preview for Shadow Lift 60…');
  assert.equal(page.caption(), 'Showing Shadow Lift 0 while the latest setting is prepared.');
  assert.equal(page.applyEnabled(), false);
  await page.clock.advance(0);
  assert.equal(generates.length, 2, 'the queued change is sent after it');
  assert.equal(page.applyEnabled(), false);
  generates[1]();
  await settle();
  assert.equal(page.message(), '3 stones · Shadow Lift 60');
  assert.equal(page.applyEnabled(), true);
  page.find('.kv-portrait-apply').click();
  await settle();
  assert.equal(page.session.status.revision, 4);
  assert.equal(page.dialog.open, false);
});

test('a second press of Apply while the first commits sends nothing more and shows no refusal', async () => {
  const page = await openWorkspace();
  await page.clock.advance(0);
  const apply = page.find('.kv-portrait-apply');
  apply.click();
  apply.click();
  await settle();
  assert.equal(page.portraitCalls().filter((call) => call.operation === 'apply').length, 1);
  assert.deepEqual(page.statusLine.filter((line) => line.tone === 'error'), []);
  assert.equal(page.session.status.revision, 4);
  assert.equal(page.dialog.open, false);
});

// A refused Apply has ended the host's job: the preview can no longer be applied, so the workspace
// stops inviting Apply and says the project is as it was.
test('an Apply the host refuses shows its sentence and no longer offers the preview as ready', async () => {
  for (const refusal of ['Native document owner or revision mismatch', 'Portrait preview expired or belongs to another window']) {
    const page = await openWorkspace({ apply: () => Promise.reject(refusal) });
    // The session is where the page shows it: a revision refusal is then the host's own to say.
    page.host.replies.native_project_read_g139 = snapshot(page.session.status.session, 3);
    await page.clock.advance(0);
    assert.equal(page.caption(), 'Preview ready. Compare the original, adjust Shadow Lift or Apply to design.');
    page.find('.kv-portrait-apply').click();
    await settle();
    assert.deepEqual({ open: page.dialog.open, message: page.message(), caption: page.caption(), apply: page.applyEnabled(),
      cancel: page.cancelEnabled(), status: page.statusLine.at(-1) },
    { open: true, message: refusal, caption: 'The previous project is unchanged.', apply: false, cancel: false,
      status: { text: refusal, tone: 'error' } }, refusal);
    assert.equal(page.session.status.revision, 3, refusal);
  }
});

test('a preview held past its job\'s life no longer reads as ready', async () => {
  const page = await openWorkspace();
  await page.clock.advance(0);
  assert.deepEqual([page.applyEnabled(), page.cancelEnabled()], [true, true]);
  await page.clock.advance(600000);
  await settle();
  assert.deepEqual({ message: page.message(), caption: page.caption(), apply: page.applyEnabled(), cancel: page.cancelEnabled() },
    { message: 'This preview expired before it was applied. Preview it again.', caption: 'The previous project is unchanged.',
      apply: false, cancel: false });
});

test('while Apply commits Cancel preview is off, and closing waits for it and never says the project is unchanged', async () => {
  let commit;
  const page = await openWorkspace({ apply: () => new Promise((resolve) => { commit = () => resolve(snapshot(41, 4)); }) });
  await page.clock.advance(0);
  page.find('.kv-portrait-apply').click();
  await settle();
  assert.equal(page.find('.kv-portrait-cancel').disabled, true);
  page.dialog.close();
  await settle();
  commit();
  await settle();
  await page.clock.advance(1000);
  assert.equal(page.session.status.revision, 4);
  assert.deepEqual(page.portraitCalls().slice(-1).map((call) => call.operation), ['apply']);
  assert.equal(page.statusLine.at(-1).text, 'Native portrait applied. Undo restores the previous project.');
  assert.equal(page.statusLine.some((line) => line.text === TEXT.cancelled), false);
});

test('size, subject and framing changes queue again; Cancel preview says the project is unchanged', async () => {
  const page = await openWorkspace();
  await page.clock.advance(0);
  const selects = page.dialog.querySelectorAll('.kv-portrait-settings select');
  const changes = [[selects[0], 'SS6', 'size'], [selects[1], 'other', 'subject_kind'], [selects[2], 'manual', 'framing']];
  for (const [control, value, member] of changes) {
    control.value = value;
    control.dispatchEvent(new FakeEvent('change'));
    assert.equal(page.applyEnabled(), false);
    await page.clock.advance(180);
    const sent = page.portraitCalls().filter((call) => call.operation === 'begin').at(-1);
    assert.deepEqual(sent[member], member === 'framing' ? { mode: 'manual', zoom: 100, x: 50, y: 50 } : value);
  }
  assert.equal(page.dialog.querySelector('.kv-portrait-manual').hidden, false);
  page.find('.kv-portrait-cancel').click();
  await settle();
  assert.equal(page.message(), TEXT.cancelled);
  assert.equal(page.caption(), 'Your project is unchanged until Apply.');
  assert.equal(page.session.portraitPreview, null);
  assert.equal(page.applyEnabled(), false);
  assert.deepEqual(page.portraitCalls().at(-1).operation, 'cancel');
});

test('closing during generation cancels the job and drops the late result without a word', async () => {
  let release;
  const page = await openWorkspace({ generate: (job, begun) => new Promise((resolve) => { release = () => resolve(previewReply(job, begun)); }) });
  await page.clock.advance(0);
  const before = page.message();
  page.find('.kv-portrait-close').click();
  await settle();
  assert.deepEqual(page.portraitCalls().at(-1), { operation: 'cancel', job: 7000000000001 });
  release();
  await page.clock.advance(100);
  assert.equal(page.message(), before);
  assert.equal(page.session.portraitPreview, null);
  assert.equal(page.find('.kv-portrait-canvas').getContext('2d').arcs.length, 0);
  // The generation it stopped no longer shows as running.
  assert.deepEqual(page.statusLine.at(-1), { text: TEXT.cancelled, tone: 'info' });
});

test('opened again while its closing waits for the generation, the workspace starts afresh once that ends', async () => {
  let release;
  const page = await openWorkspace({ generate: (job, begun) => (job === 7000000000001
    ? new Promise((resolve) => { release = () => resolve(previewReply(job, begun)); }) : previewReply(job, begun)) });
  await page.clock.advance(0);
  page.find('.kv-portrait-close').click();
  await settle();
  page.open();
  await page.clock.advance(100);
  release();
  await page.clock.advance(1000);
  const begins = page.portraitCalls().filter((call) => call.operation === 'begin');
  assert.equal(begins.length, 2);
  assert.equal(page.message(), '3 stones · Shadow Lift 0');
  assert.equal(page.applyEnabled(), true);
  assert.equal(page.session.portraitPreview.job, 7000000000002);
});

test('Cancel preview or closing while a Shadow Lift change waits sends nothing more', async () => {
  for (const control of ['.kv-portrait-cancel', '.kv-portrait-close']) {
    const page = await openWorkspace();
    await page.clock.advance(0);
    await settle();
    const lift = shadowLift(page);
    lift.value = '40';
    lift.dispatchEvent(new FakeEvent('input'));
    await page.clock.advance(60);
    page.find(control).click();
    await settle();
    await page.clock.advance(1000);
    const operations = page.portraitCalls().map((call) => call.operation);
    assert.deepEqual(operations.filter((operation) => operation === 'begin').length, 1, control);
    assert.equal(operations.at(-1), 'cancel', control);
    assert.equal(page.session.portraitPreview, null, control);
    assert.deepEqual(page.statusLine.at(-1), { text: TEXT.cancelled, tone: 'info' }, control);
  }
});

test('a run that ends without a preview leaves no progress or preview status behind', async () => {
  const REFUSED = 'Portrait frame is incomplete or generation is already running';
  const failed = await openWorkspace({ generate: () => { throw REFUSED; } });
  await failed.clock.advance(0);
  await settle();
  assert.equal(failed.message(), REFUSED);
  assert.deepEqual(failed.statusLine.at(-1), { text: REFUSED, tone: 'error' });

  // Cancel preview, with the generation running and with the preview shown; closing with one shown.
  let release;
  const running = await openWorkspace({ generate: (job, begun) => new Promise((resolve) => { release = () => resolve(previewReply(job, begun)); }) });
  await running.clock.advance(0);
  assert.equal(running.statusLine.at(-1).text, TEXT.generating);
  running.find('.kv-portrait-cancel').click();
  await settle();
  release();
  await running.clock.advance(100);
  assert.deepEqual(running.statusLine.at(-1), { text: TEXT.cancelled, tone: 'info' });

  const shown = await openWorkspace();
  await shown.clock.advance(0);
  await settle();
  assert.equal(shown.applyEnabled(), true);
  shown.find('.kv-portrait-cancel').click();
  await settle();
  assert.deepEqual(shown.statusLine.at(-1), { text: TEXT.cancelled, tone: 'info' });

  const closed = await openWorkspace();
  await closed.clock.advance(0);
  await settle();
  closed.find('.kv-portrait-close').click();
  await closed.clock.advance(100);
  assert.deepEqual(closed.statusLine.at(-1), { text: TEXT.cancelled, tone: 'info' });
});

test('Choose photograph: an import that fails says so on the status line too, and a closed chooser asks again', async () => {
  const REFUSED = 'JPEG end marker missing; incomplete original refused';
  const page = await openWorkspace({ document: portraitBody({ type: 'image', data: '' }) });
  assert.equal(page.message(), TEXT.choosePhoto);
  page.window.KVSourceFrame.importArtwork = async () => {
    page.window.status('Importing artwork…', 'info');
    throw new Error(REFUSED);
  };
  page.find('.kv-portrait-choose').click();
  await settle();
  assert.equal(page.message(), REFUSED);
  assert.deepEqual(page.statusLine.at(-1), { text: REFUSED, tone: 'error' });
  // A chooser closed next time leaves no stale failure in the workspace.
  page.window.KVSourceFrame.importArtwork = async () => null;
  page.find('.kv-portrait-choose').click();
  await settle();
  assert.equal(page.message(), TEXT.choosePhoto);
});

// An import the user began before opening the dialog lands while the workspace waits for a photo:
// the photo arrives by the project, not by the workspace's own Choose photograph.
test('a photo that reaches the project while the workspace waits for one is shown and previewed once', async () => {
  const page = await openWorkspace({ document: portraitBody({ type: 'image', data: '' }) });
  assert.equal(page.message(), TEXT.choosePhoto);
  const begins = () => page.portraitCalls().filter((call) => call.operation === 'begin').length;
  page.host.replies.native_project_read_g139 = snapshot(41, 4);
  await page.session.refresh();
  await settle();
  assert.equal(page.find('.kv-portrait-photo').getAttribute('src'), photo);
  await page.clock.advance(0);
  await settle();
  assert.equal(begins(), 1);
  assert.equal(page.message(), '3 stones · Shadow Lift 0');
  // The project moving on again asks for nothing more in this opening.
  page.host.replies.native_project_read_g139 = snapshot(41, 5);
  await page.session.refresh();
  await page.clock.advance(1000);
  assert.equal(begins(), 1);
});

// The dialog opened before any project waits for one: a project opened meanwhile (another window's,
// the session read again) turns the wait into choosing a photograph, and one closed turns it back.
test('a project opened or closed while the workspace waits: the line and Choose photograph follow it', async () => {
  const page = loadPage({ host: portraitHost({ document: portraitBody({ type: 'image', data: '' }) }) });
  page.open();
  await settle();
  const shown = () => ({ line: page.message(), choose: !page.find('.kv-portrait-choose').disabled });
  assert.deepEqual(shown(), { line: TEXT.openProject, choose: false });
  await page.session.newProject();
  await settle();
  assert.deepEqual(shown(), { line: TEXT.choosePhoto, choose: true });
  page.host.replies.native_project_close_g139 = null;
  await page.session.close();
  await settle();
  assert.deepEqual(shown(), { line: TEXT.openProject, choose: false });
  assert.equal(page.portraitCalls().length, 0);
});

test('Choose photograph asks for one preview of the photo it imported', async () => {
  const page = await openWorkspace({ document: portraitBody({ type: 'image', data: '' }) });
  page.window.KVSourceFrame.importArtwork = async () => {
    page.host.replies.native_project_read_g139 = snapshot(41, 4);
    await page.session.refresh();
  };
  page.find('.kv-portrait-choose').click();
  await settle();
  await page.clock.advance(1000);
  await settle();
  assert.equal(page.portraitCalls().filter((call) => call.operation === 'begin').length, 1);
  assert.equal(page.message(), '3 stones · Shadow Lift 0');
});

test('a project closed under a shown preview turns Apply and Refresh off', async () => {
  const page = await openWorkspace();
  await page.clock.advance(0);
  await settle();
  assert.equal(page.applyEnabled(), true);
  page.host.replies.native_project_close_g139 = null;
  await page.session.close();
  await settle();
  assert.equal(page.session.active, false);
  assert.equal(page.applyEnabled(), false);
  assert.equal(page.find('.kv-portrait-refresh').disabled, true);
});

test('drawing: the ground follows the visible colours, and circles take radius × scale', async () => {
  const cases = [
    ['all dark', ['#101010', '#202020'], [true, true], '#f8fafc'],
    ['a light one', ['#101010', '#f0f0f0'], [true, true], '#080808'],
    ['the light one hidden', ['#101010', '#f0f0f0'], [true, false], '#f8fafc'],
    ['a short colour', ['#fff'], [true], '#080808'],
    ['nothing visible', ['#101010'], [false], '#080808'],
  ];
  for (const [name, palette, visible] of cases) {
    const stones = [{ x: 50, y: 40, color: 0 }, { x: 10, y: 20, color: palette.length - 1 }];
    const page = await openWorkspace({ generate: (job, begun) => previewReply(job, begun, { palette, visible, stones, radii: [2, 1] }) });
    await page.clock.advance(0);
    const context = page.find('.kv-portrait-canvas').getContext('2d');
    assert.equal(context.rects[0].style, cases.find((entry) => entry[0] === name)[3], name);
    if (name === 'all dark') {
      // 100 × 80 mm in 640 px: scale 6.4, centred with 64 px above and below.
      assert.deepEqual(context.arcs, [{ x: 320, y: 64 + 256, r: 12.8 }, { x: 64, y: 64 + 128, r: 6.4 }]);
    }
  }
});

// A fill style the canvas refuses leaves the last one, the ground: such stones would not show.
test('drawing: stones of a layer without a usable colour are drawn in the default layer colour', async () => {
  const cases = [
    ['no colour', null, '#7655c5'],
    ['a colour text the canvas refuses', 'light purple', '#7655c5'],
    ['a three-digit colour', '#fff', '#7655c5'],
    ['a six-digit colour', '#A0B0C0', '#A0B0C0'],
  ];
  for (const [name, colour, drawn] of cases) {
    const stones = [{ x: 50, y: 40, color: 0 }, { x: 10, y: 20, color: 1 }];
    const page = await openWorkspace({ generate: (job, begun) => previewReply(job, begun,
      { palette: ['#101010', colour], visible: [true, true], stones, radii: [2, 1] }) });
    await page.clock.advance(0);
    const context = page.find('.kv-portrait-canvas').getContext('2d');
    assert.deepEqual(context.fills.map((fill) => [fill.style, fill.arcs.length]), [['#101010', 1], [drawn, 1]], name);
  }
});

test('saved settings preset the controls when the dialog opens', async () => {
  const framing = { mode: 'manual', zoom: 150, x: 20, y: 80 };
  const page = await openWorkspace({ status: STATUS.missing,
    document: portraitBody({ type: 'image', data: photo, divereraraMI02: { schema: 1, subjectKind: 'other', shadowLift: 40, framing } }, { size: 'SS6' }) });
  const selects = page.dialog.querySelectorAll('.kv-portrait-settings select');
  const ranges = page.dialog.querySelectorAll('.kv-portrait-settings input[type="range"]');
  assert.deepEqual(selects.map((control) => control.value), ['SS6', 'other', 'manual']);
  // Manual crop ranges (zoom, x, y) stand before Shadow Lift.
  assert.deepEqual(ranges.map((control) => control.value), ['150', '20', '80', '40']);
  assert.equal(page.find('.kv-portrait-photo').getAttribute('src'), photo);
});

test('openGuided: refusals, then the workspace inline in the host element until Back', async () => {
  const page = loadPage({ host: portraitHost() });
  const host = page.document.createElement('div');
  page.document.body.append(host);
  const studio = page.window.KVPortraitStudio;
  const calls = [];
  const config = {
    host, size: 'SS6', subjectKind: 'other', hasImage: true, sourceUrl: 'blob:corvenstead/1',
    prepare: async () => { calls.push('prepare'); await page.session.newProject(); },
    release: () => calls.push('release'), onOpen: () => calls.push('open'), onCancel: () => calls.push('cancel'),
    onApply: () => calls.push('apply'),
  };
  assert.equal(studio.openGuided({ ...config, prepare: null }), false);
  assert.equal(studio.openGuided({ ...config, host: null }), false);
  assert.equal(studio.openGuided(config), true);
  assert.equal(studio.openGuided(config), false, 'already open');
  assert.equal(page.dialog.dataset.rr30Inline, 'true');
  assert.ok(host.querySelector('.kv-portrait-resources') && host.querySelector('.kv-portrait-workspace'));
  assert.equal(page.find('.kv-portrait-back').hidden, false);
  await settle();
  await page.clock.advance(0);
  const begin = page.portraitCalls().find((call) => call.operation === 'begin');
  assert.deepEqual([begin.size, begin.subject_kind, begin.framing], ['SS6', 'other', { mode: 'subject' }]);
  assert.deepEqual(calls, ['open', 'prepare']);
  page.find('.kv-portrait-back').click();
  await page.clock.advance(100);
  assert.deepEqual(calls, ['open', 'prepare', 'release', 'cancel']);
  assert.equal(page.dialog.dataset.rr30Inline, undefined);
  assert.ok(page.dialog.querySelector('.kv-portrait-workspace'), 'back in the dialog');
  assert.equal(page.portraitCalls().at(-1).operation, 'cancel');
});
