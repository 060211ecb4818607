// Manual recolour bridge of the ordinary editor: gives the selected stones one colour through the
// host's plan (native_manual_color_g140) and applies it as one undo step, moving no stone.
//
// It belongs to the ordinary editor (its stone list, layers, selection, undo checkpoints and stage).
// Where the project session is the editing model (QMSProjectAuthorityG139), a recolour is the
// session's own "recolor" edit and the stage's pointer presses belong to the session: this script
// then stays dormant and publishes nothing.
//
// Global published here (only when the host bridge and the ordinary editor exist):
//   QMSManualColorG140 { apply(hex), busy }
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSManualColorG140')) return;
  const ordinaryEditor = !window.QMSProjectAuthorityG139 && Array.isArray(window.stones) &&
    Array.isArray(window.layers) && window.selected instanceof Set;
  if (!ordinaryEditor) return;

  const ALGORITHM = 'manual-color-g140-v1';
  const JOB_BASE = 940000000;
  const HEX = /^#[0-9a-f]{6}$/;
  const BUSY = 'Finish the current operation first.';
  const INVALID_REPLY = 'Invalid native recolor response. Existing design retained.';
  const INVALID_LAYER = 'Invalid native layer identity.';
  const INVALID_PALETTE = 'Invalid native recolor palette.';
  const SUPERSEDED = 'Recolor cancelled or superseded';

  let counter = 0;
  let epoch = 0;
  let running = null;  // the job id of the recolour in progress

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const sameList = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === b.length &&
    a.every((value, i) => value === b[i]);

  function superseded() {
    if (typeof DOMException === 'function') return new DOMException(SUPERSEDED, 'AbortError');
    const error = new Error(SUPERSEDED);
    error.name = 'AbortError';
    return error;
  }

  function otherOperationRunning() {
    return window.busy70a === true;
  }

  // The reply must answer exactly this request before anything of it is used.
  function checkPlan(plan, sent) {
    if (!isObject(plan) || plan.schema !== 1 || plan.algorithm !== ALGORITHM || plan.jobId !== sent.jobId ||
        plan.sourceCount !== sent.colors.length || !sameList(plan.selected, sent.selected) ||
        typeof plan.noop !== 'boolean' || typeof plan.append !== 'boolean' || typeof plan.replace !== 'boolean' ||
        typeof plan.hex !== 'string' || !HEX.test(plan.hex) || !Array.isArray(plan.colors) ||
        plan.colors.length !== sent.colors.length || !Number.isInteger(plan.target) || !Array.isArray(plan.keep)) {
      throw new Error(INVALID_REPLY);
    }
    let last = -1;
    for (const index of plan.keep) {
      if (!Number.isInteger(index) || index <= last || index >= sent.layers.length) throw new Error(INVALID_LAYER);
      last = index;
    }
    const size = plan.keep.length + (plan.append ? 1 : 0);
    if ((plan.append && plan.replace) || plan.target < 0 || plan.target >= size ||
        !plan.colors.every((index) => Number.isInteger(index) && index >= 0 && index < size)) {
      throw new Error(INVALID_PALETTE);
    }
    return plan;
  }

  function applyPlan(plan) {
    const oldLayers = window.layers;
    const layers = plan.keep.map((index) => Object.assign({}, oldLayers[index]));
    if (plan.append) layers.push({ color: plan.hex, hidden: false });
    if (plan.replace) layers[plan.target] = Object.assign({}, layers[plan.target], { color: plan.hex, hidden: false });
    if (typeof window.checkpoint === 'function') window.checkpoint('Recolor');
    window.stones.forEach((stone, i) => {
      stone.color = plan.colors[i];
    });
    for (const index of plan.selected) window.stones[index].perStoneManual59 = plan.hex;
    window.layers = layers;
    window.activeColor = plan.target;
    if (typeof window.markDirty === 'function') window.markDirty();
    if (typeof window.render === 'function') window.render();
  }

  async function apply(hex) {
    if (running !== null || otherOperationRunning()) throw new Error(BUSY);
    const selected = Array.from(window.selected);
    if (selected.length === 0) return false;
    counter += 1;
    const jobId = JOB_BASE + counter;
    const stones = window.stones;
    const request = {
      schema: 1,
      algorithm: ALGORITHM,
      colors: stones.map((stone) => stone.color),
      layers: window.layers,
      selected,
      hex,
    };
    const taken = { epoch, revision: window.revision, stones, layers: window.layers, selected: selected.join(',') };
    running = jobId;
    let plan;
    try {
      plan = await host.invoke('native_manual_color_g140', { request, jobId });
    } finally {
      running = null;
    }
    if (taken.epoch !== epoch || taken.revision !== window.revision || taken.stones !== window.stones ||
        taken.layers !== window.layers || taken.selected !== Array.from(window.selected).join(',')) {
      throw superseded();
    }
    checkPlan(plan, { jobId, colors: request.colors, layers: request.layers, selected });
    if (plan.noop) return true;
    applyPlan(plan);
    if (typeof window.status === 'function') {
      window.status(`Recolored ${selected.length.toLocaleString()} stones. Positions and spacing unchanged.`, 'success');
    }
    return true;
  }

  // While a recolour runs, presses on the ordinary stage do nothing.
  const stage = typeof document !== 'undefined' && document ? document.getElementById('stage') : null;
  if (stage) window.KVEditorShell.ignorePressesWhile(stage, () => running !== null);

  window.KVEditorShell.runFirst('cancelGeometryTasks', () => {
    epoch += 1;
    if (running !== null) window.KVEditorShell.cancelJobQuietly(running);
  });

  Object.defineProperty(window, 'QMSManualColorG140', {
    value: Object.freeze({ apply, get busy() { return running !== null; } }),
    enumerable: true,
    configurable: true,
  });
})();
