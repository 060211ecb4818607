// The page's Even Spacing bridge (QMSNativeEven70Z): whether the repair panel's selection qualifies
// for Even Spacing, and its plan, come from the host's native_even_plan. Eligibility answers are
// cached per selection key and asked one at a time (one call in flight, at most one waiting, a newer
// selection superseding the waiting one); a plan is ignored when the selection, the project
// snapshot or the panel's check sequence changed while it ran.
//
// Switch (page global, read at call time): QMS70ZEvenAcceptance, set true here when undefined; the
// bridge also needs the native source-edit bridge (QMSNativeSourceEdit70Z) to report itself enabled.
// While disabled, the wrapped functions call the ones they replaced.
//
// The wrappers are installed only where the repair panel's script has defined eligibleEven70t and
// even70s and the source-edit bridge exists; the project-session editor has neither, so there the
// script only sets its switch and publishes its object. Of the panel it reads: `selected` (a Set of
// stone indices in selection order), `stones`, `radius70s`, `locked70s`, `repairCheckSequence70z`,
// and calls `render70t`, `cancel70s`, `propose70s`, `sync70s`; `active70s()`, when the panel defines
// it, says whether the panel is still the active one.
(() => {
  'use strict';

  if (!window.CorvensteadHost || typeof window.CorvensteadHost.invoke !== 'function') return;

  if (window.QMS70ZEvenAcceptance === undefined) window.QMS70ZEvenAcceptance = true;

  const COMMAND = 'native_even_plan';
  const ALGORITHM = 'repair70s-even70w-v1';
  const MIN_STONES = 3;
  const MAX_STONES = 32;
  const MAX_CACHE = 32;
  const MAX_RECEIPTS = 1000;

  const TEXT = Object.freeze({
    unavailable: 'Native Even Spacing eligibility unavailable. ',
    badEligibility: 'Invalid native eligibility response',
    badPlan: 'Invalid native Even Spacing plan. Nothing changed.',
    superseded: 'Even Spacing cancelled or superseded',
    label: 'Even Spacing \u2014 endpoints held',
    whitespace: 'Even Spacing would enter source whitespace. Original positions were retained. Use Move / select and review the artwork instead.',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());

  function abortError(message) {
    if (typeof DOMException === 'function') return new DOMException(message, 'AbortError');
    const error = new Error(message);
    error.name = 'AbortError';
    return error;
  }

  function sourceEditEnabled() {
    const bridge = window.QMSNativeSourceEdit70Z;
    if (!bridge || (typeof bridge !== 'object' && typeof bridge !== 'function')) return false;
    const value = typeof bridge.enabled === 'function' ? bridge.enabled() : bridge.enabled;
    return value === true;
  }
  const enabled = () => window.QMS70ZEvenAcceptance === true && sourceEditEnabled();
  const panelActive = () => (typeof window.active70s === 'function' ? window.active70s() === true : true);

  const invoke = (operation, points) =>
    window.CorvensteadHost.invoke(COMMAND, { request: { schema: 1, algorithm: ALGORITHM, operation, points } });

  // ---- The selection ----------------------------------------------------------------------------

  const lockedOf = (stone) => (typeof window.locked70s === 'function'
    ? window.locked70s(stone) === true
    : window.KVStoneRules.protectionFlagged(stone));
  const radiusOf = (stone) => (typeof window.radius70s === 'function' ? window.radius70s(stone) : stone.radius);

  function selectedIndices() {
    const selected = window.selected;
    if (selected instanceof Set || Array.isArray(selected)) return [...selected];
    return [];
  }

  function selectionPoints() {
    const stones = Array.isArray(window.stones) ? window.stones : [];
    return selectedIndices().map((i) => {
      const stone = stones[i];
      const known = isObject(stone);
      return {
        i,
        x: known ? stone.x : null,
        y: known ? stone.y : null,
        radius: known ? radiusOf(stone) : null,
        locked: known ? lockedOf(stone) : false,
      };
    });
  }

  function selectionKey(points) {
    const edit = window.QMSNativeEdit70Z;
    const project = isObject(edit) ? edit.project ?? null : null;
    return JSON.stringify([project, window.sourceSelectionSequence ?? null, window.revision ?? null, points]);
  }

  function snapshotText() {
    return typeof window.snapshot === 'function' ? JSON.stringify(window.snapshot()) : null;
  }

  // ---- State ------------------------------------------------------------------------------------

  const cache = new Map();  // selection key -> { pending, value, error }
  const receipts = [];
  let waiting = null;       // { key, points }: not yet sent
  let pumping = false;
  let plans = 0;

  function receipt(operation, count, started) {
    receipts.push({ operation, points: count, ms: now() - started });
    while (receipts.length > MAX_RECEIPTS) receipts.shift();
  }

  function trimCache() {
    for (const key of cache.keys()) {
      if (cache.size <= MAX_CACHE) break;
      cache.delete(key);
    }
  }

  const stillCurrent = (key) => enabled() && panelActive() && selectionKey(selectionPoints()) === key;

  // ---- Eligibility ------------------------------------------------------------------------------

  async function pump() {
    if (pumping) return;
    pumping = true;
    try {
      while (waiting) {
        const request = waiting;
        waiting = null;
        const entry = cache.get(request.key) ?? { pending: true, value: false, error: null };
        const started = now();
        try {
          const reply = await invoke('eligible', request.points);
          if (typeof reply !== 'boolean') throw new Error(TEXT.badEligibility);
          entry.pending = false;
          entry.value = reply;
          receipt('eligible', request.points.length, started);
          if (stillCurrent(request.key) && typeof window.render70t === 'function') window.render70t();
        } catch (error) {
          entry.pending = false;
          entry.value = false;
          entry.error = String(error);
          if (stillCurrent(request.key) && typeof window.status === 'function') {
            window.status(TEXT.unavailable + entry.error, 'error');
          }
        }
      }
    } finally {
      pumping = false;
      trimCache();
    }
  }

  function eligible() {
    const count = selectedIndices().length;
    if (count < MIN_STONES || count > MAX_STONES) return false;
    const points = selectionPoints();
    const key = selectionKey(points);
    const cached = cache.get(key);
    if (cached) return cached.value;
    cache.set(key, { pending: true, value: false, error: null });
    if (waiting) cache.delete(waiting.key);
    waiting = { key, points };
    pump();
    return false;
  }

  // ---- The plan ---------------------------------------------------------------------------------

  function checkPlan(reply, points) {
    const byIndex = new Map(points.map((point) => [point.i, point]));
    if (!isObject(reply) || !Array.isArray(reply.changes)) throw new Error(TEXT.badPlan);
    for (const entry of reply.changes) {
      const point = isObject(entry) ? byIndex.get(entry.i) : undefined;
      if (!point || point.locked || !Number.isFinite(entry.x) || !Number.isFinite(entry.y)) throw new Error(TEXT.badPlan);
    }
    return reply.changes;
  }

  async function plan() {
    if (typeof window.cancel70s === 'function') window.cancel70s();
    const points = selectionPoints();
    const key = selectionKey(points);
    const snapshot = snapshotText();
    const sequence = window.repairCheckSequence70z;
    const started = now();
    let reply;
    let failure = null;
    plans += 1;
    try {
      reply = await invoke('plan', points);
    } catch (error) {
      failure = { error };
    } finally {
      plans -= 1;
    }
    if (!enabled() || !panelActive() || window.repairCheckSequence70z !== sequence ||
        selectionKey(selectionPoints()) !== key || snapshotText() !== snapshot) {
      throw abortError(TEXT.superseded);
    }
    if (failure) throw failure.error instanceof Error ? failure.error : new Error(String(failure.error));
    const changes = checkPlan(reply, points);
    receipt('plan', points.length, started);
    const stones = window.stones;
    const moved = changes.map((entry) => ({ ...clone(stones[entry.i]), x: entry.x, y: entry.y }));
    const proposal = await window.propose70s(moved, [], TEXT.label);
    if (isObject(proposal) && proposal.warning) {
      proposal.check = { pass: false, errors: [{ kind: 'source' }] };
      if (typeof window.message70s === 'function') window.message70s(TEXT.whitespace, 'blocked');
      else if (typeof window.status === 'function') window.status(TEXT.whitespace, 'error');
      if (typeof window.sync70s === 'function') window.sync70s();
      if (typeof window.draw === 'function') window.draw();
    }
    return proposal;
  }

  // ---- Wrappers ---------------------------------------------------------------------------------

  function install() {
    const originalEligible = window.eligibleEven70t;
    const originalEven = window.even70s;
    if (typeof originalEligible !== 'function' || typeof originalEven !== 'function' || !window.QMSNativeSourceEdit70Z) {
      return false;
    }
    window.eligibleEven70t = function eligibleEven70t(...args) {
      if (!enabled()) return originalEligible.apply(this, args);
      return eligible();
    };
    window.even70s = function even70s(...args) {
      if (!enabled()) return originalEven.apply(this, args);
      return plan();
    };
    return true;
  }

  const installed = install();

  const bridge = {
    get enabled() { return enabled(); },
    get installed() { return installed; },
    get pending() { return pumping || waiting !== null || plans > 0; },
    get receipts() { return clone(receipts); },
  };
  Object.defineProperty(window, 'QMSNativeEven70Z', {
    value: Object.freeze(bridge), writable: true, enumerable: true, configurable: true,
  });
})();
