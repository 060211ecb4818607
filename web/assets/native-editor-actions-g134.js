// Editor actions bridge of the ordinary editor: "Duplicate", "Align / distribute…", "Remove
// overlapping holes" and "Remove isolated stones" ask the host (native_editor_actions_g134) for new
// positions or for the stones to keep, and apply the answer to the page's own stone list as one
// undo step.
//
// It belongs to an editor that owns its stones (stone list, layers, selection, undo checkpoints and
// stage). Where the project session is the editing model (QMSProjectAuthorityG139), these actions
// are the session's own "duplicate", "align" and "cleanup" edits: this script then stays dormant and
// publishes nothing.
//
// Global published here (only when the host bridge, the editor shell and such an editor exist):
//   QMSEditorActionsG134 { run(operation, mode = ''), busy }
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  // The shell writes counts as the rest of the page does (grouped by thousands).
  const shell = window.KVEditorShell;
  if (!shell || typeof shell.countText !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSEditorActionsG134')) return;
  const ordinaryEditor = !window.QMSProjectAuthorityG139 && Array.isArray(window.stones) &&
    Array.isArray(window.layers) && window.selected instanceof Set;
  if (!ordinaryEditor) return;

  const ALGORITHM = 'editor-actions-g134-v1';
  const JOB_BASE = 920000000;
  const CLEANUP_LABELS = { remove_overlap: 'overlapping', remove_isolated: 'isolated' };
  const WAIT = 'Wait for the current native editor action to finish.';
  const MIXED = 'This action remains guarded for mixed-size projects. Existing stones retained.';
  const BUSY = 'Finish the current operation first.';
  const SUPERSEDED = 'Editor operation cancelled or superseded';
  const MISMATCH = 'Native editor response mismatch. Existing layout retained.';
  const INVALID_TRANSFORM = 'Invalid native transform response. Existing layout retained.';
  const INVALID_CLEANUP = 'Invalid native cleanup response. Existing layout retained.';
  const INVALID_IDENTITIES = 'Invalid native cleanup identities.';
  const PROTECTED_LOST = 'Protected or hidden stones must be retained.';
  const NO_DUPLICATE_SPACE = 'No nearby space for a duplicate. Enlarge the design area or move some stones.';
  const ALIGN_OVERLAP = 'This alignment would overlap holes. Select stones with more space between them.';
  const NO_PROFILE = 'Native editor actions need the colour profile bridge. Existing layout retained.';
  // A copy is a new stone: it has no generated home and belongs to no generation or anchor.
  const UNANCHORED = ['homeX', 'homeY', 'generationId', 'anchorId'];

  let counter = 0;
  let epoch = 0;
  let running = null;  // the job id of the action in progress

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const sameList = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === b.length &&
    a.every((value, i) => value === b[i]);
  const truthy = (value) => Boolean(value);

  function superseded() {
    if (typeof DOMException === 'function') return new DOMException(SUPERSEDED, 'AbortError');
    const error = new Error(SUPERSEDED);
    error.name = 'AbortError';
    return error;
  }

  function status(text, tone) {
    if (typeof window.status === 'function') window.status(text, tone);
  }

  function mixedLayout(stones) {
    if (truthy(window.mixed70a)) return true;
    return stones.some((stone) => isObject(stone) && (stone.radius !== undefined || stone.size70a !== undefined));
  }

  // A stone is sent as protected when it wears the stage's ring or its layer is drawn hidden
  // (stone-rules.js), so that a clean-up never drops stones the user cannot see or sees protected.
  function isProtected(stone) {
    const rules = window.KVStoneRules;
    return rules.protectionFlagged(stone) || rules.layerHidden(window.layers[stone.color]);
  }

  // What a stale answer is told by: the list itself, its stones' places and colours, the selection.
  function signature(stones) {
    return stones.map((stone) => `${stone.x},${stone.y},${stone.color}`).join(';') + '|' +
      Array.from(window.selected).join(',');
  }

  function physical() {
    const options = window.options || {};
    return {
      width: options.width,
      height: options.height,
      diameter: options.diameter,
      hole_extra: options.holeExtra,
      gap: options.gap,
      density: options.density,
    };
  }

  async function mathProfile() {
    const colour = window.QMSNativeColor70Z;
    if (!colour || typeof colour.resolveProfile !== 'function') throw new Error(NO_PROFILE);
    return colour.resolveProfile();
  }

  const finitePoint = (point) => isObject(point) && Number.isFinite(point.x) && Number.isFinite(point.y);

  function checkReply(reply, sent) {
    if (!isObject(reply) || reply.schema !== 1 || reply.algorithm !== ALGORITHM || reply.jobId !== sent.jobId ||
        reply.operation !== sent.operation || reply.sourceCount !== sent.points.length) {
      throw new Error(MISMATCH);
    }
    if (sent.operation === 'duplicate' || sent.operation === 'align') {
      const count = reply.found === true ? sent.selected.length : 0;
      if (reply.mode !== sent.mode || !sameList(reply.selected, sent.selected) || typeof reply.found !== 'boolean' ||
          !Array.isArray(reply.points) || reply.points.length !== count || !reply.points.every(finitePoint)) {
        throw new Error(INVALID_TRANSFORM);
      }
      return reply;
    }
    if (!Array.isArray(reply.keptIndices) || !Number.isSafeInteger(reply.removedCount) ||
        reply.removedCount !== sent.points.length - reply.keptIndices.length) {
      throw new Error(INVALID_CLEANUP);
    }
    let last = -1;
    for (const index of reply.keptIndices) {
      if (!Number.isSafeInteger(index) || index <= last || index >= sent.points.length) {
        throw new Error(INVALID_IDENTITIES);
      }
      last = index;
    }
    const kept = new Set(reply.keptIndices);
    if (sent.protected.some((isProtectedStone, i) => isProtectedStone && !kept.has(i))) throw new Error(PROTECTED_LOST);
    return reply;
  }

  function checkpoint(label) {
    if (typeof window.checkpoint === 'function') window.checkpoint(label);
  }

  function changed() {
    if (typeof window.markDirty === 'function') window.markDirty();
    if (typeof window.render === 'function') window.render();
  }

  function select(indices) {
    window.selected.clear();
    for (const index of indices) window.selected.add(index);
  }

  function applyTransform(reply, sent, stones) {
    if (!reply.found) {
      status(sent.operation === 'duplicate' ? NO_DUPLICATE_SPACE : ALIGN_OVERLAP, 'error');
      return false;
    }
    if (sent.operation === 'duplicate') {
      checkpoint('Duplicate');
      const copies = sent.selected.map((index, k) => {
        const copy = Object.assign({}, stones[index], { x: reply.points[k].x, y: reply.points[k].y });
        for (const key of UNANCHORED) delete copy[key];
        return copy;
      });
      window.stones = stones.concat(copies);
      select(copies.map((_, k) => stones.length + k));
    } else {
      checkpoint('Align');
      const moved = stones.slice();
      sent.selected.forEach((index, k) => {
        moved[index] = Object.assign({}, stones[index], { x: reply.points[k].x, y: reply.points[k].y });
      });
      window.stones = moved;
    }
    changed();
    return true;
  }

  function applyCleanup(reply, sent, stones) {
    const label = CLEANUP_LABELS[sent.operation];
    if (reply.removedCount === 0) {
      status(`No ${label} stones found.`, 'success');
      return true;
    }
    checkpoint(label === 'overlapping' ? 'Remove overlapping holes' : 'Remove isolated stones');
    window.stones = reply.keptIndices.map((index) => stones[index]);
    select([]);
    changed();
    status(`${shell.countText(reply.removedCount)} ${label} stones removed.`, 'success');
    return true;
  }

  // Resolves true when the layout changed or a clean-up found nothing to do, false when the host
  // found no place or the call was not needed; rejects with the refusal or the failure.
  async function run(operation, mode = '') {
    if (running !== null) throw new Error(WAIT);
    const stones = window.stones;
    if (mixedLayout(stones)) throw new Error(MIXED);
    if (window.busy70a === true) throw new Error(BUSY);
    const cleanup = operation === 'remove_overlap' || operation === 'remove_isolated';
    const selected = cleanup ? [] : Array.from(window.selected);
    if (!cleanup && (selected.length === 0 || (operation === 'align' && selected.length < 2))) return false;
    counter += 1;
    const jobId = JOB_BASE + counter;
    const taken = { epoch, stones, signature: signature(stones) };
    running = jobId;
    let reply;
    let request;
    try {
      request = {
        schema: 1,
        algorithm: ALGORITHM,
        operation,
        mode: operation === 'align' ? mode : '',
        points: stones.map((stone) => ({ x: stone.x, y: stone.y })),
        selected,
        protected: stones.map(isProtected),
        physical: physical(),
        mathProfile: await mathProfile(),
        mixed: truthy(window.mixed70a),
      };
      reply = await host.invoke('native_editor_actions_g134', { jobId, request });
    } finally {
      running = null;
    }
    if (taken.epoch !== epoch || taken.stones !== window.stones || taken.signature !== signature(window.stones)) {
      throw superseded();
    }
    checkReply(reply, { jobId, ...request });
    return cleanup ? applyCleanup(reply, request, stones) : applyTransform(reply, request, stones);
  }

  // While an action runs, presses on the stage do nothing.
  const stage = typeof document !== 'undefined' && document ? document.getElementById('stage') : null;
  if (stage) window.KVEditorShell.ignorePressesWhile(stage, () => running !== null);

  window.KVEditorShell.runFirst('cancelGeometryTasks', () => {
    epoch += 1;
    if (running !== null) window.KVEditorShell.cancelJobQuietly(running);
  });

  Object.defineProperty(window, 'QMSEditorActionsG134', {
    value: Object.freeze({ run, get busy() { return running !== null; } }),
    enumerable: true,
    configurable: true,
  });
})();
