// The page's edit bridge (QMSNativeEdit70Z): retained edit contexts in the host (native_edit_begin,
// native_edit_check) that answer, many times per gesture, whether edited stones keep their exact
// clearance, and the whole-layout inspection that guards saving and exporting. Per context one check
// runs and at most one waits (a newer check supersedes the waiting one); inspections are cached by
// the content of the stone list, four at most, and concurrent inspections of one list share a call.
// Superseded work ends with an AbortError ("Native editing request superseded").
//
// Switch (page global, read at call time): QMS70ZEditAcceptance enables the bridge unless it is
// false, while the filled bridge reports the backend "native".
//
// Of the ordinary editor it reads the page globals `stones`, `options`, `revision`,
// `sourceSelectionSequence` and `snapshot`; it wraps `markDirty`, `restore` and `saveProject` and
// gates the save and export buttons. Those hooks are installed only where that editor exists (its
// stone list, `snapshot` and `restore`): the project session's buttons are saved and exported
// through the session, whose host validates them itself, so on such a page the bridge is published
// and stays dormant.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;

  const ALGORITHM = 'repair70s-context70w-v1';
  const MAX_RECEIPTS = 1000;
  const MAX_INSPECTIONS = 4;
  const GATED_BUTTONS = ['save', 'export', 'exportSVG', 'shareSVG', 'exportPNG', 'exportCSV', 'exportGroups70a'];

  const TEXT = Object.freeze({
    superseded: 'Native editing request superseded',
    pending: 'Native editing geometry validation is pending; keep the existing layout.',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());

  function abortError() {
    if (typeof DOMException === 'function') return new DOMException(TEXT.superseded, 'AbortError');
    const error = new Error(TEXT.superseded);
    error.name = 'AbortError';
    return error;
  }

  function newProjectId() {
    if (typeof crypto === 'object' && crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const bytes = new Uint8Array(16);
    if (typeof crypto === 'object' && crypto && typeof crypto.getRandomValues === 'function') crypto.getRandomValues(bytes);
    else for (let i = 0; i < 16; i += 1) bytes[i] = Math.floor(Math.random() * 256);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  const enabled = () => window.QMS70ZEditAcceptance !== false &&
    isObject(window.QMSNativeFilled70X) && window.QMSNativeFilled70X.backend === 'native';

  // ---- What is sent -----------------------------------------------------------------------------

  const stoneList = () => (Array.isArray(window.stones) ? window.stones : []);
  const settings = () => (isObject(window.options) ? window.options : {});
  // The stage's protection ring (stone-rules.js), read at call time.
  const isProtected = (stone) => window.KVStoneRules.protectionFlagged(stone);

  // The gap the page lays stones with, when the page's spacing rules are loaded.
  function effectiveGap(options) {
    const spacing = window.QMSSpacing;
    if (isObject(spacing) && typeof spacing.normalize === 'function') {
      const normalized = spacing.normalize(options);
      if (isObject(normalized) && normalized.gap !== undefined) return normalized.gap;
    }
    return options.gap;
  }

  function optionsSent() {
    const options = settings();
    const gap = effectiveGap(options);
    const value = (v) => (v === undefined || v === null ? 100 : v);
    return { width: value(options.width), height: value(options.height), gap: value(gap), density: value(options.density) };
  }

  // The stone's cutting hole: its own radius in a mixed-size layout, else the settings' hole.
  function holeRadius(stone) {
    if (typeof window.radius70s === 'function') return window.radius70s(stone);
    if (isObject(stone) && Number.isFinite(stone.radius)) return stone.radius;
    const options = settings();
    return ((Number(options.diameter) || 0) + (Number(options.holeExtra) || 0)) / 2;
  }

  const editStone = (stone) => ({ x: isObject(stone) ? stone.x : undefined, y: isObject(stone) ? stone.y : undefined, radius: holeRadius(stone) });
  const listKey = (list) => JSON.stringify([optionsSent(), list.map(editStone)]);

  function snapshotText() {
    return typeof window.snapshot === 'function' ? JSON.stringify(window.snapshot()) : null;
  }

  // ---- State ------------------------------------------------------------------------------------

  const open = new Set();
  const inspections = new Map();  // list key -> reply, or the pending promise
  const receipts = [];
  let epoch = 0;
  let sequence = 0;
  let project = newProjectId();

  function receipt(entry) {
    receipts.push(entry);
    while (receipts.length > MAX_RECEIPTS) receipts.shift();
  }

  // ---- Context handle objects -------------------------------------------------------------------

  function context(list, ignore, inspect = false) {
    const stones = Array.isArray(list) ? list : [];
    const selected = [...(ignore ?? [])];
    sequence += 1;
    const identity = {
      schema: 1, projectId: project, revision: epoch, sourceRevision: window.sourceSelectionSequence, session: sequence,
    };
    const taken = {
      epoch,
      sourceSelectionSequence: window.sourceSelectionSequence,
      revision: window.revision,
      count: stoneList().length,
      options: JSON.stringify(optionsSent()),
    };
    let released = false;
    let running = false;
    let waiting = null;

    const object = {
      closed: false,
      handle: null,
      identity,
      ready: null,
      isCurrent() {
        return taken.epoch === epoch && taken.sourceSelectionSequence === window.sourceSelectionSequence &&
          taken.revision === window.revision && taken.count === stoneList().length &&
          taken.options === JSON.stringify(optionsSent());
      },
      assertCurrent() {
        if (object.closed || !object.isCurrent()) throw abortError();
      },
      check(changes) {
        return new Promise((resolve, reject) => {
          if (waiting) waiting.reject(abortError());
          waiting = { changes: Array.isArray(changes) ? changes : [], resolve, reject };
          pump();
        });
      },
      async release() {
        if (released) return;
        released = true;
        object.closed = true;
        open.delete(object);
        await object.ready.catch(() => undefined);
        if (object.handle !== null) {
          await host.invoke('native_edit_release', { handle: object.handle, identity }).catch(() => undefined);
        }
      },
    };

    async function runCheck(changes) {
      object.assertCurrent();
      await object.ready;
      object.assertCurrent();
      const started = now();
      const reply = await host.invoke('native_edit_check', {
        handle: object.handle,
        identity,
        changes: changes.map((change) => ({ i: change.i, stone: editStone(change.stone) })),
      });
      object.assertCurrent();
      receipt({ operation: 'check', handle: object.handle, changedStones: changes.length, ms: now() - started, nativeOnly: true });
      return reply;
    }

    async function pump() {
      if (running) return;
      running = true;
      try {
        while (waiting) {
          const job = waiting;
          waiting = null;
          try {
            job.resolve(await runCheck(job.changes));
          } catch (failure) {
            job.reject(failure);
          }
        }
      } finally {
        running = false;
      }
    }

    open.add(object);
    const started = now();
    object.ready = (async () => {
      const reply = await host.invoke('native_edit_begin', {
        request: {
          identity,
          request: {
            schema: 1, algorithm: ALGORITHM, points: stones.map(editStone), ignore: selected, changes: [],
            options: optionsSent(),
          },
          protected: stones.map(isProtected),
          inspect: inspect === true,
        },
      });
      object.handle = isObject(reply) ? reply.handle ?? null : null;
      if (!object.isCurrent()) {
        if (object.handle !== null && !released) {
          released = true;
          object.closed = true;
          open.delete(object);
          host.invoke('native_edit_release', { handle: object.handle, identity }).catch(() => undefined);
        }
        throw abortError();
      }
      receipt({ operation: 'prepare', points: stones.length, handle: object.handle, ms: now() - started, nativeOnly: true });
    })();
    object.ready.catch(() => undefined);
    return object;
  }

  function cancel() {
    epoch += 1;
    const hadContexts = open.size > 0;
    for (const object of open) object.closed = true;
    open.clear();
    if (hadContexts) host.invoke('native_edit_clear', {}).catch(() => undefined);
  }

  // ---- Whole-layout inspections -----------------------------------------------------------------

  function trimInspections() {
    for (const key of inspections.keys()) {
      if (inspections.size <= MAX_INSPECTIONS) break;
      inspections.delete(key);
    }
  }

  function inspect(list = stoneList()) {
    const stones = Array.isArray(list) ? list : [];
    const key = listKey(stones);
    if (inspections.has(key)) {
      const entry = inspections.get(key);
      return entry instanceof Promise ? entry : Promise.resolve(clone(entry));
    }
    const snapshot = snapshotText();
    const startEpoch = epoch;
    const work = (async () => {
      const object = context(stones, stones.map((stone, i) => i), true);
      try {
        const reply = await object.check(stones.map((stone, i) => ({ i, stone })));
        if (epoch !== startEpoch || snapshotText() !== snapshot) throw abortError();
        if (inspections.get(key) === work) inspections.set(key, clone(reply));
        return reply;
      } finally {
        object.release();
      }
    })();
    inspections.set(key, work);
    work.then(trimInspections, () => {
      if (inspections.get(key) === work) inspections.delete(key);
      trimInspections();
    });
    return work;
  }

  function cached(list = stoneList()) {
    const entry = inspections.get(listKey(Array.isArray(list) ? list : []));
    if (entry === undefined || entry instanceof Promise) throw new Error(TEXT.pending);
    return clone(entry);
  }

  // ---- Hooks on the ordinary editor ---------------------------------------------------------------

  function installHooks() {
    const ordinary = Array.isArray(window.stones) && typeof window.snapshot === 'function' &&
      typeof window.restore === 'function';
    if (!ordinary) return false;

    window.KVEditorShell.runFirst('markDirty', cancel);
    window.KVEditorShell.runFirst('restore', () => {
      cancel();
      project = newProjectId();
    });
    if (typeof window.saveProject === 'function') {
      const saveProject = window.saveProject;
      window.saveProject = async function saveAfterInspection(...args) {
        if (enabled()) await inspect();
        return saveProject.apply(this, args);
      };
    }

    if (typeof document !== 'object' || !document) return true;
    // A click waits for the inspection, then goes on to the editor's own handler; a failed
    // inspection stops it and the page's error wrapper reports the failure.
    const inspected = new WeakSet();
    for (const id of GATED_BUTTONS) {
      const button = document.getElementById(id);
      if (!button) continue;
      button.addEventListener('click', (event) => {
        if (inspected.has(event) || !enabled()) return;
        event.stopImmediatePropagation();
        event.preventDefault();
        const proceed = async () => {
          await inspect();
          const again = new MouseEvent('click', { bubbles: true, cancelable: true });
          inspected.add(again);
          button.dispatchEvent(again);
        };
        (typeof window.safe === 'function' ? window.safe(proceed) : () => proceed().catch(() => undefined))();
      }, true);
    }
    return true;
  }

  const hooked = installHooks();

  const bridge = {
    get project() { return project; },
    get enabled() { return enabled(); },
    get hooked() { return hooked; },
    context,
    inspect,
    cached,
    cancel,
    get receipts() { return clone(receipts); },
    get pendingContexts() { return open.size; },
  };
  Object.defineProperty(window, 'QMSNativeEdit70Z', {
    value: Object.freeze(bridge), writable: true, enumerable: true, configurable: true,
  });
})();
