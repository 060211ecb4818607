// The page's radius bridge (QMSNativeRadius70Z): every exact check and file product of a mixed-size
// layout comes from the host's native_radius_run. The bridge keeps what the host answered for the
// inputs it was asked about (three prepared packets, three inspections), lets one host call run at
// a time, and answers the synchronous readers of the save and export handlers only from packets
// prepared for exactly the current inputs.
//
// Switches (page globals, read at call time): QMS70ZMixedValidationAcceptance enables the bridge
// while the filled bridge reports the backend "native"; QMS70ZMixedSizingAcceptance adds size
// previews and QMS70ZMixedLifecycleAcceptance project lifecycle checks. The file-safety script sets
// them inside the host.
//
// Wrappers of the ordinary editor's save, export and load handlers are installed only when that
// editor's handlers exist (saveProject, snapshot, loadProject); this page works through the project
// session, whose save and export the host validates itself, so its buttons stay as they are.
(() => {
  'use strict';

  if (!window.CorvensteadHost || typeof window.CorvensteadHost.invoke !== 'function') return;

  const COMMAND = 'native_radius_run';
  const ALGORITHM = 'radius70a-v1';
  const PACKET_ALGORITHM = 'mixed-validation70z-v1';
  const MAX_STONES = 50000;
  const MAX_LAYERS = 256;
  const MAX_KEY = 16000000;
  const MAX_PROJECT_BYTES = 60000000;
  const MAX_PACKETS = 3;
  const MAX_INSPECTIONS = 3;
  const MAX_RECEIPTS = 100;
  const MAX_ENVELOPES = 4;
  const MIXED_FORMAT = 'Corvenstead70ADevelopment';

  const TEXT = Object.freeze({
    unsupported: 'Unsupported private mixed-size preflight.',
    density: 'Mixed-size preflight requires 100% density and zero axis spacing.',
    bounded: 'Mixed-size preflight exceeds its bounded input.',
    disabled: 'Private native mixed-size validation guard is disabled.',
    inspectionSuperseded: 'Native mixed-size inspection superseded',
    preflightSuperseded: 'Native mixed-size preflight superseded',
    running: 'A native mixed-size preflight is already running; retry after it finishes.',
    badInspection: 'Unsupported native mixed-size inspection result.',
    badOutput: 'Unsupported native mixed-size output.',
    sizing: 'Size preview cancelled or superseded',
    pending: 'Native mixed-size validation is pending or stale; no file was prepared.',
    fileSuperseded: 'Native mixed-size file operation superseded',
    noLayout: 'No mixed-size layout is active.',
    nested: 'Unsupported nested project envelope.',
    envelope: 'Unsupported mixed-size project envelope.',
    lifecycle: 'Enable private native mixed validation before testing mixed-size lifecycle operations.',
    mergeSwitch: 'Enable private native mixed validation before testing mixed-size merges.',
    enableRunning: 'A native mixed-size enable check is already running; retry after it finishes.',
    mergeBounded: 'Native mixed merge exceeds its bounded input.',
    enableSuperseded: 'Mixed-size enable cancelled or superseded',
    mergeSuperseded: 'Mixed-size merge cancelled or superseded',
    tooLarge: 'Project exceeds60MB.',
    noVisible: 'No visible stones.',
    color: 'Invalid mixed-size color layer',
  });

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());
  const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

  function abortError(message) {
    if (typeof DOMException === 'function') return new DOMException(message, 'AbortError');
    const error = new Error(message);
    error.name = 'AbortError';
    return error;
  }

  const enabled = () => window.QMS70ZMixedValidationAcceptance === true &&
    isObject(window.QMSNativeFilled70X) && window.QMSNativeFilled70X.backend === 'native';
  const sizingEnabled = () => enabled() && window.QMS70ZMixedSizingAcceptance === true;
  const lifecycleEnabled = () => enabled() && window.QMS70ZMixedLifecycleAcceptance === true;

  const invoke = (request) => window.CorvensteadHost.invoke(COMMAND, { request });

  // ---- Input rules and keys ---------------------------------------------------------------------

  function identity(points, layers, options, model) {
    if (!Array.isArray(points) || points.length > MAX_STONES || !Array.isArray(layers) || layers.length > MAX_LAYERS ||
        !isObject(model) || !isObject(model.objects)) {
      throw new Error(TEXT.unsupported);
    }
    if (!isObject(options) || options.density !== 100 || options.spaceX !== 0 || options.spaceY !== 0) {
      throw new Error(TEXT.density);
    }
    const key = JSON.stringify([points, layers, options, model]);
    if (key.length > MAX_KEY) throw new Error(TEXT.bounded);
    const frame = JSON.stringify([options.width, options.height, options.gap, options.density, options.spaceX, options.spaceY]);
    return { key, frame, inspection: JSON.stringify([points, model, frame]) };
  }

  function remember(list, entry, limit) {
    const at = list.findIndex((item) => item.key === entry.key);
    if (at >= 0) list.splice(at, 1);
    list.push(entry);
    while (list.length > limit) list.shift();
  }

  function checkReport(report, count) {
    if (!isObject(report) || typeof report.pass !== 'boolean' || report.count !== count) throw new Error(TEXT.badInspection);
  }

  const layerShows = (stone, layers) => isObject(stone) && Number.isInteger(stone.color) && stone.color >= 0 &&
    stone.color < layers.length && !window.KVStoneRules.layerHidden(layers[stone.color]);

  // ---- State ------------------------------------------------------------------------------------

  const packets = [];
  const inspections = [];
  const receipts = [];
  let hostCall = false;
  let enabling = false;
  let sizingWaiting = null;
  let sizingPumping = false;

  function receipt(entry) {
    receipts.push(entry);
    while (receipts.length > MAX_RECEIPTS) receipts.shift();
  }

  // ---- Host calls -------------------------------------------------------------------------------

  async function inspect(points, options, model, check) {
    if (!enabled()) throw new Error(TEXT.disabled);
    const id = identity(points, [], options, model);
    const sizing = sizingEnabled();
    const valid = () => {
      if (typeof check === 'function') check();
      if (!enabled() || sizingEnabled() !== sizing || identity(points, [], options, model).inspection !== id.inspection) {
        throw abortError(TEXT.inspectionSuperseded);
      }
    };
    valid();
    const cached = inspections.find((entry) => entry.key === id.inspection);
    if (cached) return clone(cached.report);
    if (hostCall) throw new Error(TEXT.running);
    hostCall = true;
    const started = now();
    try {
      const report = await invoke({ schema: 1, algorithm: ALGORITHM, operation: 'inspect', points, options, model, layers: [] });
      valid();
      checkReport(report, points.length);
      remember(inspections, { key: id.inspection, report: clone(report) }, MAX_INSPECTIONS);
      receipt({ operation: 'inspect', stones: points.length, ms: now() - started, exact: report.pass, nativeCalls: 1, hasSVG: false });
      return clone(report);
    } finally {
      hostCall = false;
    }
  }

  // Size previews: one request waits at most; a newer one takes its place.
  function inspectLatest(points, options, model, check) {
    if (!sizingEnabled()) return Promise.reject(new Error(TEXT.disabled));
    return new Promise((resolve, reject) => {
      if (sizingWaiting) sizingWaiting.reject(abortError(TEXT.sizing));
      sizingWaiting = { args: [points, options, model, check], resolve, reject };
      pumpSizing();
    });
  }

  async function pumpSizing() {
    if (sizingPumping) return;
    sizingPumping = true;
    try {
      while (sizingWaiting) {
        const job = sizingWaiting;
        sizingWaiting = null;
        try {
          job.resolve(await inspect(...job.args));
        } catch (error) {
          job.reject(error);
        }
      }
    } finally {
      sizingPumping = false;
    }
  }

  function cancelSizing() {
    if (!sizingWaiting) return;
    const job = sizingWaiting;
    sizingWaiting = null;
    job.reject(abortError(TEXT.sizing));
  }

  async function prepare(points, layers, options, model, check) {
    if (!enabled()) throw new Error(TEXT.disabled);
    const id = identity(points, layers, options, model);
    if (typeof check === 'function') check();
    const cached = packets.find((entry) => entry.key === id.key);
    if (cached) return clone(cached.packet);
    if (hostCall) throw new Error(TEXT.running);
    hostCall = true;
    const started = now();
    const valid = () => {
      if (typeof check === 'function') check();
      if (!enabled() || identity(points, layers, options, model).key !== id.key) throw abortError(TEXT.preflightSuperseded);
    };
    const call = async (operation, mirror = false) => {
      valid();
      const reply = await invoke({ schema: 1, algorithm: ALGORITHM, points, layers, options, model, operation, mirror });
      valid();
      return reply;
    };
    try {
      const exact = await call('inspect');
      checkReport(exact, points.length);
      const effective = await call('effective');
      const materials = await call('materials');
      if (!Array.isArray(effective) || effective.length !== points.length || !Array.isArray(materials)) {
        throw new Error(TEXT.badOutput);
      }
      let svg = null;
      let mirrorSVG = null;
      if (exact.pass === true && points.some((stone) => layerShows(stone, layers))) {
        svg = await call('svg', false);
        mirrorSVG = await call('svg', true);
        if (typeof svg !== 'string' || typeof mirrorSVG !== 'string') throw new Error(TEXT.badOutput);
      }
      const packet = { schema: 1, algorithm: PACKET_ALGORITHM, exact, effective, materials, svg, mirrorSVG };
      remember(packets, {
        key: id.key,
        points: JSON.stringify(points),
        layers: JSON.stringify(layers),
        model: JSON.stringify(model),
        frame: id.frame,
        packet: clone(packet),
      }, MAX_PACKETS);
      receipt({ stones: points.length, ms: now() - started, exact: exact.pass, hasSVG: svg !== null });
      return clone(packet);
    } finally {
      hostCall = false;
    }
  }

  // ---- Readers of prepared packets --------------------------------------------------------------

  function pending() {
    return new Error(TEXT.pending);
  }

  function lookup(points, layers, options, model) {
    if (!enabled()) throw pending();
    const id = identity(points, layers, options, model);
    const entry = packets.find((item) => item.key === id.key);
    if (!entry) throw pending();
    return clone(entry.packet);
  }

  function completed(points, model, layers, options) {
    if (!enabled()) throw pending();
    const p = JSON.stringify(points);
    const m = JSON.stringify(model);
    const l = layers === undefined ? undefined : JSON.stringify(layers);
    const f = options === undefined ? undefined : identity(points, [], options, model).frame;
    for (let i = packets.length - 1; i >= 0; i -= 1) {
      const entry = packets[i];
      if (entry.points === p && entry.model === m && (l === undefined || entry.layers === l) &&
          (f === undefined || entry.frame === f)) {
        return clone(entry.packet);
      }
    }
    throw pending();
  }

  function inspection(points, options, model) {
    if (!enabled()) throw pending();
    const id = identity(points, [], options, model);
    const cached = inspections.find((entry) => entry.key === id.inspection);
    if (cached) return clone(cached.report);
    return completed(points, model, undefined, options).exact;
  }

  function explain(report) {
    const radius = window.Radius70A;
    if (radius && typeof radius.explain === 'function') return radius.explain(report);
    return 'A cutting hole extends outside the design frame.';
  }

  function geometry(points, options, model) {
    const report = inspection(points, options, model);
    if (report.pass !== true) throw new Error(explain(report));
    return report;
  }

  function materials(points, layers, options, model) {
    return completed(points, model, layers, options).materials;
  }

  function svg(points, layers, options, model, mirror = false) {
    geometry(points, options, model);
    const packet = completed(points, model, layers, options);
    const text = mirror ? packet.mirrorSVG : packet.svg;
    if (text === null || text === undefined) throw new Error(TEXT.noVisible);
    return text;
  }

  // The stone bill's rows: only colours written "#" and six hexadecimal digits reach a file.
  function billRows(rows) {
    return rows.map((row) => {
      if (!isObject(row) || typeof row.color !== 'string' || !HEX_COLOR.test(row.color)) throw new Error(TEXT.color);
      return { Color: row.color, 'Stone size': row.size, 'Hole diameter mm': row.holeMM, Quantity: row.quantity };
    });
  }

  // ---- The editor's state -----------------------------------------------------------------------

  const mixedModel = () => (isObject(window.mixed70a) ? window.mixed70a : null);
  const mirrorBox = () => (typeof document === 'object' && document ? document.getElementById('mirror') : null);

  function editorState() {
    const edit = window.QMSNativeEdit70Z;
    const repair = window.QMSNativeSmartRepair70Z;
    return JSON.stringify([
      window.revision,
      window.sourceSelectionSequence,
      window.source === undefined ? null : typeof window.source,
      edit && isObject(edit) ? edit.project ?? null : null,
      window.QMS70ZValidationAcceptance === true,
      window.projectName ?? null,
      mirrorBox() ? mirrorBox().checked : null,
      repair && isObject(repair) ? repair.proposals ?? null : null,
      window.options ?? null,
      window.stones ?? null,
      window.layers ?? null,
      window.mixed70a ?? null,
      [hostCall, enabling, sizingPumping],
    ]);
  }

  function currentCheck() {
    const source = window.source;
    const state = editorState();
    return () => {
      if (!enabled() || window.source !== source || editorState() !== state) throw abortError(TEXT.fileSuperseded);
    };
  }

  function visibleStones(stones, layers) {
    return stones.filter((stone) => layerShows(stone, layers));
  }

  async function current() {
    const model = mixedModel();
    if (!model) throw new Error(TEXT.noLayout);
    const stones = Array.isArray(window.stones) ? window.stones : [];
    const layers = Array.isArray(window.layers) ? window.layers : [];
    const options = window.options;
    const check = currentCheck();
    const all = await prepare(stones, layers, options, model, check);
    check();
    const visible = await prepare(visibleStones(stones, layers), layers, options, model, check);
    check();
    return { all, visible };
  }

  function unwrap(raw) {
    let doc = raw;
    let depth = 0;
    while (isObject(doc) && isObject(doc.project)) {
      depth += 1;
      if (depth > MAX_ENVELOPES) throw new Error(TEXT.nested);
      doc = doc.project;
    }
    return doc;
  }

  async function project(raw) {
    const doc = unwrap(raw);
    if (!isObject(doc) || doc.format !== MIXED_FORMAT) throw new Error(TEXT.envelope);
    const base = isObject(doc.base) ? doc.base : {};
    const defaults = isObject(window.QMS) && isObject(window.QMS.defaults) ? window.QMS.defaults : {};
    const options = { ...defaults, gap: 0.6, ...(isObject(base.options) ? base.options : {}) };
    const model = doc.mixed70a;
    const prepared = [];
    const original = isObject(doc.repair) && isObject(doc.repair.original) ? doc.repair.original : null;
    if (original) prepared.push(await prepare(original.stones, original.layers ?? [], options, model));
    prepared.push(await prepare(base.stones, base.layers ?? [], options, model));
    return prepared;
  }

  async function enable(points, model, commit) {
    if (!lifecycleEnabled()) throw new Error(TEXT.lifecycle);
    if (enabling) throw new Error(TEXT.enableRunning);
    enabling = true;
    try {
      const state = editorState();
      const report = await inspect(points, window.options, model);
      if (!enabled() || editorState() !== state) throw abortError(TEXT.enableSuperseded);
      if (report.pass === true && typeof commit === 'function') commit(report);
      return report;
    } finally {
      enabling = false;
    }
  }

  async function merge(basePoints, baseLayers, prepared, oldPoints) {
    if (!lifecycleEnabled()) throw new Error(TEXT.mergeSwitch);
    if (enabling) throw new Error(TEXT.enableRunning);
    if (JSON.stringify([basePoints, baseLayers, prepared, oldPoints]).length > MAX_KEY) throw new Error(TEXT.mergeBounded);
    const added = Array.isArray(prepared) ? prepared : isObject(prepared) && Array.isArray(prepared.points) ? prepared.points : [];
    const points = [...(Array.isArray(basePoints) ? basePoints : []), ...added];
    enabling = true;
    try {
      const state = editorState();
      const report = await inspect(points, window.options, mixedModel());
      if (!enabled() || editorState() !== state) throw abortError(TEXT.mergeSuperseded);
      return { points, report };
    } finally {
      enabling = false;
    }
  }

  // ---- Wrappers of the ordinary editor ----------------------------------------------------------

  // The page's error wrapper reports a failure of a button's work; without it the failure is dropped.
  const guarded = (work) => (typeof window.safe === 'function' ? window.safe(work) : () => work().catch(() => {}));

  function installOrdinaryWrappers() {
    const ordinary = typeof window.saveProject === 'function' && typeof window.snapshot === 'function' &&
      typeof window.loadProject === 'function';
    if (!ordinary) return false;

    const save = window.saveProject;
    window.saveProject = async function saveWithPreflight(...args) {
      if (enabled() && mixedModel()) {
        if (typeof window.flush === 'function') await window.flush();
        await current();
      }
      return save.apply(this, args);
    };

    const load = window.loadProject;
    window.loadProject = async function loadWithPreflight(file, ...rest) {
      if (enabled()) {
        if (file && typeof file.size === 'number' && file.size > MAX_PROJECT_BYTES) throw new Error(TEXT.tooLarge);
        let raw;
        try {
          raw = JSON.parse(await file.text());
        } catch {
          raw = undefined;
        }
        const doc = raw === undefined ? undefined : unwrap(raw);
        if (isObject(doc) && doc.format === MIXED_FORMAT) await project(raw);
      }
      return load.call(this, file, ...rest);
    };

    if (typeof document !== 'object' || !document) return true;
    // The export buttons run the preflight first, then the click goes on to the editor's handler.
    const passing = new WeakSet();
    for (const id of ['save', 'export', 'exportSVG', 'shareSVG', 'exportPNG', 'exportCSV']) {
      const button = document.getElementById(id);
      if (!button) continue;
      button.addEventListener('click', (event) => {
        if (passing.has(event) || !enabled() || !mixedModel()) return;
        event.stopImmediatePropagation();
        event.preventDefault();
        const run = async () => {
          if (typeof window.flush === 'function') await window.flush();
          await current();
          const again = new MouseEvent('click', { bubbles: true, cancelable: true });
          passing.add(again);
          button.dispatchEvent(again);
        };
        guarded(run)();
      }, true);
    }

    const groups = document.getElementById('exportGroups70a');
    if (groups) groups.addEventListener('click', () => guarded(exportGroups)());
    return true;
  }

  function download(name, text) {
    const url = URL.createObjectURL(new Blob([text], { type: 'image/svg+xml' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    link.click();
    setTimeout(() => URL.revokeObjectURL(url), 0);
  }

  async function exportGroups() {
    const { all } = await current();
    const edit = window.QMSNativeEdit70Z;
    if (edit && typeof edit.inspection === 'function') await edit.inspection();
    const stones = Array.isArray(window.stones) ? window.stones : [];
    const layers = Array.isArray(window.layers) ? window.layers : [];
    const model = mixedModel();
    const stem = typeof window.filename === 'function' ? window.filename() : String(window.filename ?? 'design');
    for (const row of all.materials) {
      // The colour becomes part of a file name: only "#" and six hexadecimal digits are accepted.
      if (!isObject(row) || typeof row.color !== 'string' || !HEX_COLOR.test(row.color)) throw new Error(TEXT.color);
      const members = stones.filter((stone, i) => {
        const layer = layerShows(stone, layers) ? layers[stone.color] : null;
        const size = all.effective[i];
        return layer && typeof layer.color === 'string' && layer.color.toLowerCase() === row.color &&
          isObject(size) && size.size === row.size && size.hole === row.holeMM;
      });
      const packet = await prepare(members, layers, window.options, model, currentCheck());
      if (typeof packet.svg !== 'string') continue;
      download(`${stem}-${row.color.slice(1)}-${row.size}-${row.holeMM}mm.svg`, packet.svg);
    }
  }

  installOrdinaryWrappers();

  const bridge = {
    enabled,
    sizingEnabled,
    lifecycleEnabled,
    enable,
    merge,
    inspect,
    inspectLatest,
    cancelSizing,
    inspection,
    prepare,
    lookup,
    completed,
    geometry,
    materials,
    svg,
    billRows,
    current,
    project,
    currentCheck,
    get active() { return hostCall; },
    get enabling() { return enabling; },
    get sizingRunning() { return sizingPumping; },
    get sizingPending() { return sizingWaiting !== null; },
    get cached() { return packets.length; },
    get inspectionCached() { return inspections.length; },
    get receipts() { return clone(receipts); },
  };
  Object.defineProperty(window, 'QMSNativeRadius70Z', {
    value: Object.freeze(bridge), writable: true, enumerable: true, configurable: true,
  });
})();
