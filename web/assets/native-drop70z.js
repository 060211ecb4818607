// The page's drop bridge (QMSNativeDrop70Z): dragging, dropping, adding and nudging stones of the
// ordinary editor under the host's exact clearance rules. One retained drop context is opened per
// drag gesture or add session (native_drop_begin), live previews stream while the pointer moves
// (native_drop_query "preview"), the final exact check runs on release ("check"), and contexts are
// released or cleared as soon as the editing state moves on. Arrow moves and home restores ask the
// stateless native_drop_validate, or native_radius_run for a mixed-size layout; a home restored off
// the 0.0001 mm grid is also judged where it is kept through the validation bridge
// (QMSNativeValidation70Z).
//
// Every host call of this script goes through one chain: a call starts only after the previous one
// settled, so a release or clear issued by a cancel reaches the host before the next begin or query.
// Per context at most one query runs and one waits; a newer request supersedes the waiting one.
// Superseded work ends with an AbortError that is never shown.
//
// Switches (page globals, read at call time): QMS70ZDropAcceptance, set true here; the filled bridge
// must report the backend "native".
//
// The ordinary editor it serves publishes, as page globals: `stones`, `layers`, `options`, `selected`
// (a Set of stone indices in selection order), `revision`, `sourceSelectionSequence`, `activeColor`
// (a layer index), `zoom` (screen pixels per mm), `mixed70a` (the mixed-size model, when active),
// `tool`, `viewMode`, `drag` and `touchEdit` ({moved, originals: Map index -> stone}), `canvas`,
// `stoneAtEvent(event)`, and the functions `snapshot`, `restore`, `checkpoint`, `update`, `draw`,
// `markDirty`, `flush`, `undo`, `redo`, `deleteSelected`, `cancelTouch`, `cancelDrag`. The current
// drop preview is kept in `dropPreview`, the drag-invalid flag in `dragInvalid`. The hooks are
// installed only where that editor exists (its stone list, `snapshot` and `restore`); the project
// session's stage and buttons are never touched, so on a page without the ordinary editor the
// bridge is published and hooks nothing. A view that keeps its layout elsewhere (the stage's Add
// tool) hands the context, the add preview and the add an editor of its own (see pageEditor).
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;

  window.QMS70ZDropAcceptance = true;

  const ALGORITHM = 'ordinary-drop-home70w-v1';
  const MIXED_ALGORITHM = 'radius70a-v1';
  const PROJECT_ID = 'editor-drop';
  const MAX_SELECTED = 50000;
  const MAX_STONES = 50000;
  const MAX_PREVIEW = 128;
  const MAX_RECEIPTS = 1000;
  const OPTION_KEYS = ['width', 'height', 'diameter', 'holeExtra', 'gap', 'density'];

  const TEXT = Object.freeze({
    superseded: 'Placement cancelled or superseded',
    tooMany: 'Native pointer editing supports up to 50000 selected stones. Reduce the selection.',
    mixed: 'Native pointer editing is not available for mixed-size layouts.',
    large: 'Large selection: placement checked on release.',
    noPlacement: 'No valid placement. Original positions retained.',
    exactFailed: 'Final placement failed exact clearance. Original positions retained.',
    home: 'Original generated positions restored.',
    snap: 'Placed at the nearby safe position.',
    moved: 'Selected stones moved.',
    mixedAdd: 'Mixed-size Add remains guarded.',
    noSafe: 'No safe placement.',
    addFailed: 'Final add failed exact clearance.',
    added: 'Stone added.',
    flush: 'Finish or cancel the placement before saving, exporting or generating.',
    protectedDelete: 'Protected stones cannot be deleted.',
    protectedMove: 'Protected stones cannot be moved',
    limit: 'Native Beta pointer editing supports up to 50000 selected stones. Reduce the selection, or explicitly choose Reference pointer editing.',
    rejected: 'Move rejected by exact hole spacing or bounds.',
    noHome: 'Select generated stones with saved original positions.',
    occupied: 'Original positions are occupied or no longer fit.',
    reference: 'Reference processing is unavailable in this private native-only candidate. Use the preserved accepted application for rollback.',
    unknownPolicy: 'Unknown private pointer editing method.',
    policyLabel: 'Pointer editing: Native Beta (up to 50000)',
    selectorLabel: 'Private pointer editing method',
    fallback: 'The operation could not complete. Please try again.',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // A deep copy of a stone: plain objects, arrays and primitives, as the page's stones are made of.
  // Cheaper than a JSON round trip on every pointer move: the spread copies a flat stone in one
  // step, and only members that are themselves objects are copied again. The walk goes over the
  // page's stone, whose keys the engine has already listed, not over the fresh copy.
  function copyStone(value) {
    if (value === null || typeof value !== 'object') return value;
    if (Array.isArray(value)) return value.map(copyStone);
    const out = { ...value };
    copyMembers(out, value);
    return out;
  }

  // Completes `out`, a spread of `value`, into a deep copy; true when some member was an object.
  // The spread keeps a member named __proto__ (JSON.parse makes one) as a member. Callers spread
  // themselves: a spread stays the engine's fast copy only while it sees at most four kinds of
  // object, and the page's stones and the bridge's own copies of them are different kinds (each
  // copy is a kind of its own), so one shared spread falls to the generic copy, which costs about
  // five times as much.
  function copyMembers(out, value) {
    let nested = false;
    for (const key in value) {
      const member = value[key];
      if (member === null || typeof member !== 'object' || !Object.prototype.hasOwnProperty.call(value, key)) continue;
      nested = true;
      const copied = copyStone(member);
      if (key === '__proto__') Object.defineProperty(out, key, { value: copied, writable: true, enumerable: true, configurable: true });
      else out[key] = copied;
    }
    return nested;
  }

  function copyStones(list) {
    const out = new Array(list.length);
    for (let k = 0; k < list.length; k += 1) out[k] = copyStone(list[k]);
    return out;
  }

  // Stones the bridge copied for itself and hands to no one: a job's stones, from which the reply's
  // stones are made. `flat` (no stone has a member that is an object, none is an array) is known
  // once, when they are made, since no other code can change them: a copy of a flat stone is its
  // spread, with no walk over its members.
  function ownStones(list) {
    const stones = new Array(list.length);
    let flat = true;
    for (let k = 0; k < list.length; k += 1) {
      const value = list[k];
      if (value === null || typeof value !== 'object' || Array.isArray(value)) {
        if (Array.isArray(value)) flat = false;
        stones[k] = copyStone(value);
        continue;
      }
      const copy = { ...value };
      if (copyMembers(copy, value)) flat = false;
      stones[k] = copy;
    }
    return { stones, flat };
  }

  // Copies of flat stones (see ownStones).
  function spreadStones(list) {
    const out = new Array(list.length);
    for (let k = 0; k < list.length; k += 1) {
      const value = list[k];
      out[k] = value !== null && typeof value === 'object' ? { ...value } : value;
    }
    return out;
  }

  // The clock of the receipts, two readings per query. The page's `performance` is found once: the
  // global is an accessor (in node a lazy one), and looking it up again on every reading cost more
  // than the reading itself.
  const timing = typeof performance !== 'undefined' && typeof performance.now === 'function' ? performance : null;
  const now = timing ? () => timing.now() : () => Date.now();
  const isAbort = (failure) => failure !== null && typeof failure === 'object' && failure.name === 'AbortError';

  function abortError() {
    if (typeof DOMException === 'function') return new DOMException(TEXT.superseded, 'AbortError');
    const error = new Error(TEXT.superseded);
    error.name = 'AbortError';
    return error;
  }

  // Host failures arrive as their sentence; page failures as Error objects.
  function failureText(failure) {
    if (typeof failure === 'string' && failure !== '') return failure;
    if (isObject(failure) && typeof failure.message === 'string' && failure.message !== '') return failure.message;
    return TEXT.fallback;
  }

  const enabled = () => window.QMS70ZDropAcceptance === true &&
    isObject(window.QMSNativeFilled70X) && window.QMSNativeFilled70X.backend === 'native';

  function status(text, tone) {
    if (typeof window.status === 'function') window.status(text, tone);
  }

  // ---- The four-decimal grid ------------------------------------------------------------------

  // The host rounds a candidate to 0.0001 mm inside its exact test: |x| x 10000 is taken exactly from
  // the double's binary value and rounded half away from zero (a double just below a half step
  // rounds down). A move commits exactly the values it had checked, so the layout stays on the grid.
  function roundToFourDecimals(x) {
    if (!Number.isFinite(x) || x === 0) return x;
    const magnitude = Math.abs(x);
    const view = new DataView(new ArrayBuffer(8));
    view.setFloat64(0, magnitude);
    const bits = view.getBigUint64(0);
    const biased = Number(bits >> 52n);
    const fraction = bits & ((1n << 52n) - 1n);
    const mantissa = biased === 0 ? fraction : fraction | (1n << 52n);
    const exponent = (biased === 0 ? 1 : biased) - 1075;
    const scaled = mantissa * 10000n;
    let units;
    if (exponent >= 0) {
      units = scaled << BigInt(exponent);
    } else {
      const shift = BigInt(-exponent);
      units = scaled >> shift;
      const remainder = scaled - (units << shift);
      if (remainder * 2n >= (1n << shift)) units += 1n;
    }
    const rounded = Number(units) / 10000;
    return x < 0 ? -rounded : rounded;
  }

  // The final check judges a candidate with the page's settings, the gap raised to its floor (a
  // tenth of the hole, at least 0.508 mm, up to the hundredth). When those settings lie on the grid,
  // with a hole of an even number of 0.0001 mm steps, it rounds the candidate to the grid before its
  // exact test; otherwise it takes the candidate as it is. The slot search rounds its answer by the
  // settings as sent, so a gap with a fifth decimal below its floor gets an unrounded answer that
  // is judged on the grid (11.51026 judged as 11.5103): a stone kept there would lie where no check
  // looked, and the save would refuse the layout. A density left out is read by the host as 100 (a
  // null one the host refuses).
  function checkRoundsToGrid(options) {
    const hole = options.diameter + options.holeExtra;
    const floor = window.KVStoneRules.gapFloor(hole);
    const gap = options.gap < floor ? floor : options.gap;
    const density = options.density === undefined ? 100 : options.density;
    const judged = [options.diameter, options.holeExtra, gap, density, options.width, options.height];
    if (!judged.every((value) => typeof value === 'number' && roundToFourDecimals(value) === value)) return false;
    return Math.floor(10000 * hole + 0.5) % 2 === 0;
  }

  // The stones at the centres the final check judges for them: what is checked, and then kept.
  function judgedPlacements(stones, editor = pageEditor) {
    if (!checkRoundsToGrid(physicalOptions(editor))) return stones;
    return stones.map((stone) => (isObject(stone)
      ? { ...stone, x: roundToFourDecimals(stone.x), y: roundToFourDecimals(stone.y) } : stone));
  }

  // ---- The editor's state -----------------------------------------------------------------------

  // The editor a context serves, read at call time. The ordinary editor's state is its page globals
  // (pageEditor); a view that keeps its layout elsewhere (the project session's stage) hands in an
  // editor of its own with the same members: `stones`, `layers`, `options`, `selected` (a Set or an
  // array of indices in selection order), `revision` and `sourceRevision` (non-negative integers),
  // `activeColor`, `zoom`, `mixed` (the mixed-size model, or anything that is not an object),
  // `snapshot` (a value compared by identity: equal while nothing was edited), `showPreview`
  // (preview or null: the live preview now shown), `answered` (preview: its verdict came),
  // `append` (stone: the final add's commit, promise of whether it was added), `appendRefused`
  // (stone: the final add of a stone to a full layout or a hidden colour, promise of whether it was
  // added).
  const NO_STONES = Object.freeze([]);
  const pageEditor = Object.freeze({
    stones: () => (Array.isArray(window.stones) ? window.stones : NO_STONES),
    layers: () => (Array.isArray(window.layers) ? window.layers : NO_STONES),
    options: () => (isObject(window.options) ? window.options : {}),
    selected: () => window.selected,
    revision: () => window.revision,
    sourceRevision: () => window.sourceSelectionSequence,
    activeColor: () => window.activeColor,
    zoom: () => window.zoom,
    mixed: () => window.mixed70a,
    snapshot: () => (typeof window.snapshot === 'function' ? JSON.stringify(window.snapshot()) : null),
    showPreview: (preview) => { window.dropPreview = preview; },
    answered: (preview) => {
      window.dragInvalid = preview.kind === 'invalid';
      redraw();
    },
    append: async (stone) => {
      if (typeof window.checkpoint === 'function') window.checkpoint();
      const stones = stoneList();
      stones.push(stone);
      const index = stones.length - 1;
      if (window.selected instanceof Set) {
        window.selected.clear();
        window.selected.add(index);
      } else {
        window.selected = new Set([index]);
      }
      setPreview(null);
      update();
      status(TEXT.added, 'success');
      return true;
    },
    appendRefused: async () => false,
  });

  const stoneList = (editor = pageEditor) => editor.stones();
  function selection(editor = pageEditor) {
    const current = editor.selected();
    return current instanceof Set || Array.isArray(current) ? [...current] : [];
  }
  const mixedModel = (editor = pageEditor) => {
    const model = editor.mixed();
    return isObject(model) ? model : null;
  };
  const viewScale = (editor = pageEditor) => editor.zoom();
  // The stage's rules for the protection ring and hidden layers (stone-rules.js), read at call time.
  const isProtected = (stone) => window.KVStoneRules.protectionFlagged(stone);

  function geometry(stone) {
    const out = {};
    if (!isObject(stone)) return out;
    // Read and written by name: a begin copies every stone of the layout, and a loop over the key
    // names costs a generic lookup and store per key, more than twice the whole copy.
    const has = Object.prototype.hasOwnProperty;
    if (has.call(stone, 'x')) out.x = stone.x;
    if (has.call(stone, 'y')) out.y = stone.y;
    if (has.call(stone, 'homeX')) out.homeX = stone.homeX;
    if (has.call(stone, 'homeY')) out.homeY = stone.homeY;
    if (has.call(stone, 'radius')) out.radius = stone.radius;
    if (has.call(stone, 'size70a')) out.size70a = stone.size70a;
    return out;
  }

  function physicalOptions(editor = pageEditor) {
    const options = editor.options();
    const out = {};
    for (const key of OPTION_KEYS) out[key] = options[key];
    return out;
  }

  // What a placement was computed for; anything else changing makes it stale. A live preview asks
  // this several times per pointer move, so it compares values in place instead of building texts.
  // Settings are numbers; anything else is compared by its JSON text.
  const optionValue = (value) => (value !== null && typeof value === 'object' ? JSON.stringify(value) : value);

  // The editor's members a context reads while it is open, as one record of the same shape whichever
  // editor was handed in: a live preview checks its stamp twice per pointer move, and looking each
  // member up again on whichever editor it was cost more than the readings themselves. A frozen
  // editor's members can not change, so they are looked up once; any other editor's are looked up
  // at each reading, since one replaced meanwhile (another layout handed in) is the editor as it is
  // now. Each is called on its editor, as a member that reads the editor's own fields needs.
  const frozenReads = new WeakMap();
  function editorReads(editor) {
    if (Object.isFrozen(editor)) {
      // Kept per editor: a stamp is taken for every preview, and a fresh record each time was
      // garbage the collector had to keep up with.
      let reads = frozenReads.get(editor);
      if (reads === undefined) {
        reads = Object.freeze({
          stones: editor.stones.bind(editor),
          revision: editor.revision.bind(editor),
          sourceRevision: editor.sourceRevision.bind(editor),
          options: editor.options.bind(editor),
          selected: editor.selected.bind(editor),
          mixed: editor.mixed.bind(editor),
          activeColor: editor.activeColor.bind(editor),
          zoom: editor.zoom.bind(editor),
        });
        frozenReads.set(editor, reads);
      }
      return reads;
    }
    return {
      stones: () => editor.stones(),
      revision: () => editor.revision(),
      sourceRevision: () => editor.sourceRevision(),
      options: () => editor.options(),
      selected: () => editor.selected(),
      mixed: () => editor.mixed(),
      activeColor: () => editor.activeColor(),
      zoom: () => editor.zoom(),
    };
  }

  function takeStamp(editor = pageEditor) {
    const options = editor.options();
    const stones = editor.stones();
    return {
      editor,
      reads: editorReads(editor),
      epoch,
      revision: editor.revision(),
      sourceSelectionSequence: editor.sourceRevision(),
      stones,
      length: stones.length,
      options: OPTION_KEYS.map((key) => optionValue(options[key])),
      selection: selection(editor),
    };
  }

  // Read by name: a loop over the key names costs a generic lookup per key on every check.
  function sameOptions(taken, options) {
    return Object.is(optionValue(options.width), taken[0]) && Object.is(optionValue(options.height), taken[1]) &&
      Object.is(optionValue(options.diameter), taken[2]) && Object.is(optionValue(options.holeExtra), taken[3]) &&
      Object.is(optionValue(options.gap), taken[4]) && Object.is(optionValue(options.density), taken[5]);
  }

  function sameSelection(taken, current) {
    if (!(current instanceof Set || Array.isArray(current))) return taken.length === 0;
    if ((current instanceof Set ? current.size : current.length) !== taken.length) return false;
    // One dragged stone, the common case, needs no walk through the set.
    if (taken.length === 1 && current instanceof Set) return current.has(taken[0]);
    let k = 0;
    for (const index of current) {
      if (index !== taken[k]) return false;
      k += 1;
    }
    return true;
  }

  function stampCurrent(stamp) {
    const { reads } = stamp;
    const stones = reads.stones();
    return stamp.epoch === epoch && stamp.revision === reads.revision() &&
      stamp.sourceSelectionSequence === reads.sourceRevision() && stamp.stones === stones &&
      stamp.length === stones.length && sameOptions(stamp.options, reads.options()) &&
      sameSelection(stamp.selection, reads.selected());
  }

  async function profileName() {
    const color = window.QMSNativeColor70Z;
    return color && typeof color.resolveProfile === 'function' ? color.resolveProfile() : undefined;
  }

  function redraw() {
    if (typeof window.draw === 'function') window.draw();
  }

  function update() {
    if (typeof window.update === 'function') window.update();
    else redraw();
  }

  // ---- State ------------------------------------------------------------------------------------

  const open = new Set();
  let epoch = 0;
  let session = 0;
  let busy = 0;
  let addContext = null;
  let capabilitiesProbed = false;

  // The receipts, kept in a ring of the last 1000: a drag adds one per pointer move, so a receipt
  // is three slots written rather than an object made; `receipts` builds the objects when asked.
  const receiptOperations = new Array(MAX_RECEIPTS);
  const receiptCounts = new Float64Array(MAX_RECEIPTS);
  const receiptTimes = new Float64Array(MAX_RECEIPTS);
  let receiptNext = 0;
  let receiptTotal = 0;

  function receipt(operation, count, ms) {
    receiptOperations[receiptNext] = operation;
    receiptCounts[receiptNext] = count;
    receiptTimes[receiptNext] = ms;
    receiptNext = (receiptNext + 1) % MAX_RECEIPTS;
    if (receiptTotal < MAX_RECEIPTS) receiptTotal += 1;
  }

  function receiptList() {
    const list = [];
    for (let k = 0; k < receiptTotal; k += 1) {
      const slot = (receiptNext - receiptTotal + k + MAX_RECEIPTS) % MAX_RECEIPTS;
      const operation = receiptOperations[slot];
      list.push(operation === 'prepare'
        ? { operation, points: receiptCounts[slot], ms: receiptTimes[slot] }
        : { operation, changed: receiptCounts[slot], ms: receiptTimes[slot] });
    }
    return list;
  }

  // The pointer command chain: one host call in flight, the next started when it has settled.
  // With nothing in flight a call starts at once. `send` hands the outcome to `done(subject,
  // failed, value)`, so a live preview needs no promise or closure of its own per pointer move.
  const waitingCalls = [];
  let calling = false;
  let callDone = null;
  let callSubject = null;

  function send(name, args, done, subject) {
    if (calling) waitingCalls.push({ name, args, done, subject });
    else start(name, args, done, subject);
  }

  function start(name, args, done, subject) {
    calling = true;
    callDone = done;
    callSubject = subject;
    // A host that throws, or answers with a thenable that throws, must not leave the chain taken.
    let answer;
    try {
      answer = Promise.resolve(host.invoke(name, args));
    } catch (failure) {
      answer = Promise.reject(failure);
    }
    answer.then(answered, refused);
  }

  const answered = (value) => settled(false, value);
  const refused = (failure) => settled(true, failure);

  // The next call starts before the finished one's caller hears of it: what that caller sends now
  // queues behind the calls already waiting.
  function settled(failed, value) {
    const done = callDone;
    const subject = callSubject;
    calling = false;
    callDone = null;
    callSubject = null;
    if (waitingCalls.length > 0) {
      const next = waitingCalls.shift();
      start(next.name, next.args, next.done, next.subject);
    }
    done(subject, failed, value);
  }

  function call(name, args) {
    return new Promise((resolve, reject) => {
      send(name, args, (subject, failed, value) => (failed ? reject(value) : resolve(value)), null);
    });
  }

  function callIgnoringFailure(name, args) {
    return call(name, args).then(() => undefined, () => undefined);
  }

  // ---- Contexts an earlier page left ------------------------------------------------------------

  // The host keeps a context for its 120 s also when the page that opened it is lost (a reload
  // mid-drag), and a page started again would count its identities from the start: its first
  // opening would carry the identity of the context left behind, which the host refuses as a
  // duplicate for that context's whole life. The page therefore notes in its session storage how far
  // it has counted and each context it opened until the host has let it go. A page started again
  // counts on from there and releases the earlier page's contexts before its first opening; one
  // whose opening never answered has no known handle and only expires.
  // Tabs of one browser share the host's contexts, and a duplicated tab starts with a copy of this
  // storage: each page holds a browser lock named after every handle it was answered with (the
  // page's shared lock holder, held-locks.js), and a context whose lock another page keeps is left
  // alone. The browser lets a page's locks go with the page. Where the browser offers no locks the
  // host serves one page only.
  const KEPT_CONTEXTS_KEY = 'corvenstead.dropContexts';
  const CONTEXT_LOCK_PREFIX = 'corvenstead.dropContext.';
  const MAX_KEPT_CONTEXTS = 16;
  const LOCK_WAIT_MS = 2000;
  const kept = new Map();        // identity session -> { identity, handle }

  function pageStorage() {
    try {
      const storage = window.sessionStorage;
      return storage && typeof storage.getItem === 'function' ? storage : null;
    } catch (_) {
      return null;
    }
  }

  function browserLocks() {
    const locks = isObject(window.navigator) ? window.navigator.locks : null;
    return locks && typeof locks.request === 'function' ? locks : null;
  }

  const contextLocks = window.KVHeldLocks.heldLocks(browserLocks(), CONTEXT_LOCK_PREFIX);

  const counted = (value, least) => Number.isSafeInteger(value) && value >= least;

  // The identity members the host reads, from a noted entry; null when the entry is not one.
  function keptIdentity(entry) {
    if (!isObject(entry) || !isObject(entry.identity)) return null;
    const { schema, projectId, revision, sourceRevision, session: number } = entry.identity;
    if (schema !== 1 || projectId !== PROJECT_ID || !counted(number, 1)) return null;
    return { schema, projectId, revision, sourceRevision, session: number };
  }

  function readKept() {
    const storage = pageStorage();
    try {
      const value = storage ? JSON.parse(storage.getItem(KEPT_CONTEXTS_KEY) || 'null') : null;
      if (!isObject(value)) return { session: 0, contexts: [] };
      const contexts = [];
      for (const entry of Array.isArray(value.contexts) ? value.contexts.slice(0, MAX_KEPT_CONTEXTS) : []) {
        const identity = keptIdentity(entry);
        if (identity !== null) contexts.push({ identity, handle: counted(entry.handle, 1) ? entry.handle : null });
      }
      const highest = Math.max(counted(value.session, 0) ? value.session : 0, ...contexts.map((entry) => entry.identity.session));
      return { session: highest, contexts };
    } catch (_) {
      return { session: 0, contexts: [] };  // unreadable: nothing is known, and nothing is let go
    }
  }

  function writeKept() {
    const storage = pageStorage();
    if (!storage) return;
    try {
      storage.setItem(KEPT_CONTEXTS_KEY, JSON.stringify({ session, contexts: [...kept.values()].slice(-MAX_KEPT_CONTEXTS) }));
    } catch (_) {
      // Without the page's session storage a page started again may meet its earlier contexts.
    }
  }

  function noteContext(identity, handle) {
    kept.delete(identity.session);
    kept.set(identity.session, { identity, handle });
    writeKept();
    if (handle !== null) contextLocks.hold(handle);
  }

  function forgetContext(identity) {
    const entry = kept.get(identity.session);
    if (!entry) return;
    kept.delete(identity.session);
    writeKept();
    if (entry.handle !== null) contextLocks.letGo(entry.handle);
  }

  // The earlier page's contexts stay noted until each is let go, so that a page started again
  // meanwhile still finds them. A lock still held after a moment is another live page's.
  async function releaseEarlierContexts() {
    const earlier = readKept();
    if (earlier.session === 0 && earlier.contexts.length === 0) return;
    session = Math.max(session, earlier.session);
    for (const entry of earlier.contexts) kept.set(entry.identity.session, entry);
    writeKept();
    await Promise.all(earlier.contexts.map(async ({ identity, handle }) => {
      if (handle !== null) {
        const giveUp = typeof AbortController === 'function' ? new AbortController() : null;
        const timer = giveUp ? setTimeout(() => giveUp.abort(), LOCK_WAIT_MS) : null;
        const ours = await contextLocks.hold(handle, giveUp ? giveUp.signal : undefined);
        if (timer !== null) clearTimeout(timer);
        if (ours) await callIgnoringFailure('native_drop_release', { handle, identity });
      }
      forgetContext(identity);
    }));
  }

  const restarted = releaseEarlierContexts().catch(() => undefined);

  // ---- Context handle objects -------------------------------------------------------------------

  // A context object's entry for live previews (not one of its published members).
  const LIVE = Symbol('live preview');

  // Settled once: a reaction on it runs as soon as the current turn's code has finished.
  const turnEnded = Promise.resolve();

  // A request's job: `stones` are the page's stones and `changes` what the host is asked. `own`
  // is the bridge's own copies of the stones (ownStones), or null for stones a caller still holds.
  // A live preview's job carries its preview object and sequence number instead of a promise.
  function newJob(stones, own, changes, zoom, operation, resolve, reject, preview, sequence) {
    return { stones, own, changes, zoom, operation, resolve, reject, preview, sequence, owner: null, started: 0, finish: null };
  }

  function settleJob(job, failed, value) {
    if (job.preview) previewAnswered(job, failed, value);
    else if (failed) job.reject(value);
    else job.resolve(value);
  }

  // A superseded request ends with the abort; a superseded live preview would ignore it, so it
  // just ends.
  function abandon(job) {
    if (!job.preview) job.reject(abortError());
  }

  // The reply's arrays `changes` and `requested` (either may be missing), each element replaced by a
  // copy of the job's stone at its position with x and y taken from the element. Both arrays are
  // made in one pass: it is the same stone at each position. The job's own copies, which nothing
  // else holds, become the requested stones themselves, since the job ends with its reply.
  function placeReply(reply, job) {
    const own = job.own;
    const stones = own ? own.stones : job.stones;
    const flat = own !== null && own.flat;
    const changes = Array.isArray(reply.changes) ? reply.changes : null;
    const requested = Array.isArray(reply.requested) ? reply.requested : null;
    const changeCount = changes ? changes.length : 0;
    const requestedCount = requested ? requested.length : 0;
    const placedChanges = changes ? new Array(changeCount) : null;
    const placedRequested = requested ? new Array(requestedCount) : null;
    const count = changeCount > requestedCount ? changeCount : requestedCount;
    for (let k = 0; k < count; k += 1) {
      const stone = k < stones.length && isObject(stones[k]) ? stones[k] : null;
      if (k < changeCount) {
        const element = changes[k];
        // The job's stones are the bridge's own copies: their spread is kept apart from the page's.
        const copy = stone ? { ...stone } : {};
        if (stone && !flat) copyMembers(copy, stone);
        const placed = isObject(element);
        copy.x = placed ? element.x : undefined;
        copy.y = placed ? element.y : undefined;
        placedChanges[k] = copy;
      }
      if (k < requestedCount) {
        const element = requested[k];
        const copy = stone ? (own ? stone : copyStone(stone)) : {};
        const placed = isObject(element);
        copy.x = placed ? element.x : undefined;
        copy.y = placed ? element.y : undefined;
        placedRequested[k] = copy;
      }
    }
    if (changes) reply.changes = placedChanges;
    if (requested) reply.requested = placedRequested;
  }

  function probeCapabilities(editor) {
    if (capabilitiesProbed) return;
    capabilitiesProbed = true;
    // The host knows no such operation; the answer only confirms that mixed-size stones get no
    // drag context, which is what happens either way.
    callIgnoringFailure('native_radius_run', {
      request: {
        schema: 1, algorithm: MIXED_ALGORITHM, operation: 'capabilities', points: [],
        options: editor.options(), model: mixedModel(editor), layers: [],
      },
    });
  }

  // `editor`: the editor whose layout the context is of (the ordinary editor when not given).
  function context(ids, editor = pageEditor) {
    const list = ids === undefined || ids === null ? [] : [...ids];
    if (list.length > MAX_SELECTED) throw new Error(TEXT.tooMany);
    if (mixedModel(editor)) {
      probeCapabilities(editor);
      throw new Error(TEXT.mixed);
    }
    const stones = stoneList(editor);
    const points = stones.map(geometry);
    const protectedFlags = stones.map(isProtected);
    const stamp = takeStamp(editor);
    const { reads } = stamp;
    const model = reads.mixed();
    const color = reads.activeColor();
    session += 1;
    const identity = {
      schema: 1, projectId: PROJECT_ID, revision: epoch, sourceRevision: editor.sourceRevision(), session,
    };
    let hostReleased = false;
    let released = false;
    let pumping = false;
    let scheduled = false;
    let prepared = false;

    const object = {
      nativeDrop: true,
      mixed: false,
      closed: false,
      handle: null,
      ids: list,
      sequence: 0,
      pending: null,
      running: false,
      ready: null,
      identity,
      editor,
      current() {
        return stampCurrent(stamp) && reads.mixed() === model && (list.length > 0 || reads.activeColor() === color);
      },
      assert() {
        if (object.closed || !object.current()) throw abortError();
      },
      prepare(changes) {
        if (object.ready) return object.ready;
        object.ready = (async () => {
          object.assert();
          await restarted;
          const mathProfile = await profileName();
          object.assert();
          const started = now();
          const first = Array.isArray(changes) && changes.length > 0 ? changes[0] : null;
          noteContext(identity, null);
          let reply;
          try {
            reply = await call('native_drop_begin', {
              request: {
                identity,
                request: {
                  schema: 1, algorithm: ALGORITHM, mathProfile, points, ignore: list, changes: [],
                  options: physicalOptions(editor), zoom: viewScale(editor),
                },
                protected: protectedFlags,
                newStone: list.length > 0 ? null : geometry(first),
              },
            });
          } catch (failure) {
            forgetContext(identity);
            throw failure;
          }
          object.handle = isObject(reply) && counted(reply.handle, 1) ? reply.handle : null;
          if (object.handle === null) forgetContext(identity);
          else noteContext(identity, object.handle);
          // A closed object is released by its own release or cleared by the cancel that closed it.
          if (object.closed) throw abortError();
          if (!object.current()) {
            if (object.handle !== null) {
              hostReleased = true;
              callIgnoringFailure('native_drop_release', { handle: object.handle, identity })
                .then(() => forgetContext(identity));
            }
            throw abortError();
          }
          receipt('prepare', points.length, now() - started);
          prepared = true;
        })();
        object.ready.catch(() => undefined);
        return object.ready;
      },
      perform(job) {
        return new Promise((resolve, reject) => {
          run(newJob(job.stones, null, job.changes, job.zoom, job.operation, resolve, reject, null, 0), settleJob);
        });
      },
      request(stones, operation = 'preview') {
        return new Promise((resolve, reject) => {
          object.assert();
          const given = Array.isArray(stones) ? stones : [];
          const own = ownStones(given);
          enqueue(newJob(own.stones, own, changesOf(given), viewScale(editor), operation, resolve, reject, null, 0));
        });
      },
      // A live preview's request: the preview object stands in for the promise, and the stones are
      // the bridge's own copies, made with the preview's. Its editing state is checked once, when
      // the pump takes it up after the caller's turn: stale then or already now, nothing is sent
      // and the preview stays pending, so a check here would only repeat that one.
      [LIVE](given, own, preview) {
        const job = newJob(own.stones, own, null, 0, 'preview', null, null, preview, object.sequence);
        job.owner = object;
        try {
          job.changes = changesOf(given);
          job.zoom = reads.zoom();
          enqueue(job);
        } catch (failure) {
          settleJob(job, true, failure);
        }
      },
      async release() {
        if (released) return;
        released = true;
        object.closed = true;
        open.delete(object);
        if (addContext === object) addContext = null;
        if (object.pending) {
          abandon(object.pending);
          object.pending = null;
        }
        if (object.ready) await object.ready.catch(() => undefined);
        if (object.handle !== null && !hostReleased) {
          hostReleased = true;
          await callIgnoringFailure('native_drop_release', { handle: object.handle, identity });
          forgetContext(identity);
        }
      },
    };

    function changesOf(given) {
      const changes = new Array(given.length);
      for (let k = 0; k < given.length; k += 1) {
        changes[k] = { i: list.length > 0 ? list[k] : -1, x: given[k].x, y: given[k].y };
      }
      return changes;
    }

    // The waiting slot. The pump starts after the caller's turn, so a burst of requests sends only
    // the last; while a job runs, the one waiting after it is taken up when it ends.
    function enqueue(job) {
      if (object.pending) abandon(object.pending);
      object.pending = job;
      if (!pumping && !scheduled) {
        scheduled = true;
        turnEnded.then(pump);
      }
    }

    function pump() {
      scheduled = false;
      const job = object.pending;
      if (pumping || !job) return;
      object.pending = null;
      pumping = true;
      object.running = true;
      run(job, jobDone);
    }

    function jobDone(job, failed, value) {
      const next = object.pending;
      if (next) {
        object.pending = null;
        run(next, jobDone);
      } else {
        pumping = false;
        object.running = false;
      }
      settleJob(job, failed, value);
    }

    // One job: assert, the begin once, assert, the query. Once the begin has answered there is no
    // turn between the two asserts, so one stands for both.
    function run(job, finish) {
      job.finish = finish;
      try {
        object.assert();
      } catch (failure) {
        finish(job, true, failure);
        return;
      }
      if (prepared) {
        query(job);
        return;
      }
      object.prepare(job.stones).then(() => {
        try {
          object.assert();
        } catch (failure) {
          finish(job, true, failure);
          return;
        }
        query(job);
      }, (failure) => finish(job, true, failure));
    }

    function query(job) {
      job.started = now();
      send('native_drop_query', {
        handle: object.handle, identity, query: { operation: job.operation, changes: job.changes, zoom: job.zoom },
      }, queried, job);
    }

    // A reply for a superseded object is dropped with the abort; otherwise its stones become the
    // page's own with the reply's positions.
    function queried(job, failed, reply) {
      if (failed) {
        job.finish(job, true, reply);
        return;
      }
      try {
        object.assert();
        receipt(job.operation, job.changes.length, now() - job.started);
        if (isObject(reply)) placeReply(reply, job);
      } catch (failure) {
        job.finish(job, true, failure);
        return;
      }
      job.finish(job, false, reply);
    }

    open.add(object);
    return object;
  }

  function cancel() {
    epoch += 1;
    const hadContexts = open.size > 0;
    for (const object of open) {
      object.closed = true;
      if (object.pending) {
        abandon(object.pending);
        object.pending = null;
      }
    }
    open.clear();
    addContext = null;
    if (!hadContexts) return;
    // The clear reaches the host after every opening sent so far: what is noted now is gone then.
    const cleared = [...kept.values()].map((entry) => entry.identity);
    callIgnoringFailure('native_drop_clear', {}).then(() => cleared.forEach(forgetContext));
  }

  // ---- Live preview -----------------------------------------------------------------------------

  function setPreview(preview, editor = pageEditor) {
    editor.showPreview(preview);
  }

  function previewManualPlacement(stones, ids, object) {
    const target = object || context(ids);
    const given = Array.isArray(stones) ? stones : [];
    if (target.ids.length > MAX_PREVIEW) {
      const preview = { kind: 'pending', requested: copyStones(given), reason: TEXT.large };
      setPreview(preview, target.editor);
      return preview;
    }
    // The preview's copies are the caller's to change; the job keeps copies of its own. Flat
    // stones are walked once: the preview's copies are then spreads of the job's.
    const own = ownStones(given);
    const preview = { kind: 'pending', requested: own.flat ? spreadStones(own.stones) : copyStones(given) };
    setPreview(preview, target.editor);
    target.sequence += 1;
    target[LIVE](given, own, preview);
    return preview;
  }

  // Object.assign of a reply (a JSON value: it has no symbol keys) into its preview. The members a
  // preview reply has are stored by name: the builtin, or one store by key, takes the engine's
  // generic store for each member of a preview object it has not seen before, which cost more than
  // the rest of the reply's handling.
  function assignMembers(target, source) {
    for (const key in source) {
      if (!Object.prototype.hasOwnProperty.call(source, key)) continue;
      switch (key) {
        case 'kind': target.kind = source.kind; break;
        case 'changes': target.changes = source.changes; break;
        case 'requested': target.requested = source.requested; break;
        case 'offset': target.offset = source.offset; break;
        case 'radius': target.radius = source.radius; break;
        case 'search': target.search = source.search; break;
        default: target[key] = source[key];
      }
    }
  }

  // The answer to a live preview, shown only for the latest sequence number of a still open and
  // current object. A reply comes in the turn in which its object was asserted current.
  function previewAnswered(job, failed, value) {
    const target = job.owner;
    if (job.sequence !== target.sequence || target.closed) return;
    const preview = job.preview;
    if (failed) {
      if (isAbort(value) || !target.current()) return;
      for (const key of Object.keys(preview)) delete preview[key];
      Object.assign(preview, { kind: 'invalid', reason: failureText(value) });
      target.editor.answered(preview);
      return;
    }
    if (!isObject(value)) return;
    assignMembers(preview, value);
    target.editor.answered(preview);
  }

  // The add tool's context for `editor`, kept while it stays current: one that went stale (the
  // active colour, the layout or the selection changed) answers nothing more, so it is let go and
  // another opened for the editor as it is now.
  function openAddContext(editor) {
    if (addContext && !addContext.closed && addContext.editor === editor && addContext.current()) return addContext;
    releaseAddContext();
    addContext = context([], editor);
    return addContext;
  }

  // The preview of one new stone under the pointer through the add tool's context.
  function previewAddStone(x, y, editor = pageEditor) {
    const object = openAddContext(editor);
    return previewManualPlacement([{ x, y, color: editor.activeColor() }], [], object);
  }

  // Lets the add tool's context go; with `editor`, only a context of that editor.
  function releaseAddContext(editor = null) {
    const object = addContext;
    if (!object || (editor !== null && object.editor !== editor)) return;
    addContext = null;
    object.release();
  }

  // ---- Final placements -------------------------------------------------------------------------

  async function finalPlacement(work) {
    busy += 1;
    try {
      return await work();
    } catch (failure) {
      if (!isAbort(failure)) status(failureText(failure), 'error');
      return false;
    } finally {
      busy -= 1;
    }
  }

  function putInPlace(ids, placed, stones = stoneList()) {
    ids.forEach((index, k) => { stones[index] = placed[k]; });
  }

  // `originals`: the dragged stones before the drag, a Map from index to stone in drag order.
  function finishManual(originals, commit, touch, object, preview) {
    const entries = originals instanceof Map ? [...originals.entries()] : [];
    const ids = object ? object.ids : entries.map(([index]) => index);
    const stones = stoneList();
    const requested = ids.map((index) => copyStone(stones[index]));
    for (const [index, stone] of entries) stones[index] = stone;
    setPreview(null);
    window.dragInvalid = false;
    if (!commit) {
      if (object) object.release();
      return Promise.resolve(false);
    }
    let target = object;
    return finalPlacement(async () => {
      try {
        target = target || context(ids);
        const before = pageEditor.snapshot();
        const reply = await target.request(requested, 'preview');
        if (!isObject(reply) || !Array.isArray(reply.changes) || reply.kind === 'invalid') {
          status(isObject(reply) && reply.reason ? reply.reason : TEXT.noPlacement, 'error');
          return false;
        }
        const placed = judgedPlacements(reply.changes);
        const checked = await target.request(placed, 'check');
        if (checked !== true) throw new Error(TEXT.exactFailed);
        target.assert();
        if (pageEditor.snapshot() !== before) throw abortError();
        if (typeof window.checkpoint === 'function') window.checkpoint();
        putInPlace(ids, placed);
        update();
        status(reply.kind === 'home' ? TEXT.home : reply.kind === 'snap' ? TEXT.snap : TEXT.moved, 'success');
        return true;
      } finally {
        if (target) target.release();
      }
    });
  }

  function layerHidden(color, editor) {
    return window.KVStoneRules.layerHidden(editor.layers()[color]);
  }

  // `editor`: the editor the stone is added to (the given object's, else the ordinary editor).
  function addManualStone(requestedStone, preview, object, editor = object ? object.editor : pageEditor) {
    if (mixedModel(editor)) {
      status(TEXT.mixedAdd, 'error');
      if (object) object.release();
      return Promise.resolve(false);
    }
    let target = object;
    return finalPlacement(async () => {
      try {
        if (!target) target = openAddContext(editor);
        const before = editor.snapshot();
        const reply = await target.request([requestedStone], 'preview');
        if (!isObject(reply) || !Array.isArray(reply.changes) || reply.changes.length === 0 || reply.kind === 'invalid') {
          status(isObject(reply) && reply.reason ? reply.reason : TEXT.noSafe, 'error');
          return false;
        }
        const placed = judgedPlacements(reply.changes, editor);
        const checked = await target.request(placed, 'check');
        if (checked !== true) throw new Error(TEXT.addFailed);
        target.assert();
        if (editor.snapshot() !== before) throw abortError();
        const color = editor.activeColor();
        const stone = { ...placed[0], color };
        if (stoneList(editor).length >= MAX_STONES || layerHidden(color, editor)) return (await editor.appendRefused(stone)) === true;
        return (await editor.append(stone)) === true;
      } finally {
        if (target) target.release();
      }
    });
  }

  // ---- Arrow moves and home restores --------------------------------------------------------------

  async function canPlace(changes, ignore) {
    const stamp = takeStamp();
    const ignored = [...(ignore ?? [])];
    const model = mixedModel();
    let reply;
    if (model) {
      if (changes.some(isProtected)) throw new Error(TEXT.protectedMove);
      const skip = new Set(ignored);
      const kept = stoneList().filter((stone, index) => !skip.has(index));
      reply = await call('native_radius_run', {
        request: {
          schema: 1, algorithm: MIXED_ALGORITHM, operation: 'inspect', points: [...kept, ...changes],
          options: window.options, model, layers: [],
        },
      });
    } else {
      const mathProfile = await profileName();
      if (!stampCurrent(stamp)) throw abortError();
      const stones = stoneList();
      reply = await call('native_drop_validate', {
        request: {
          request: {
            schema: 1, algorithm: ALGORITHM, mathProfile, points: stones.map(geometry), ignore: ignored,
            changes: changes.map(geometry), options: physicalOptions(), zoom: viewScale(), operation: 'check',
          },
          protected: stones.map(isProtected),
        },
      });
    }
    if (!stampCurrent(stamp)) throw abortError();
    return isObject(reply) && reply.pass === true;
  }

  function editingPending() {
    return busy > 0;
  }

  function moveSelection(dx, dy, record = true) {
    if (editingPending()) return Promise.resolve(false);
    return finalPlacement(async () => {
      const ids = selection();
      const stones = stoneList();
      if (ids.length === 0) return false;
      const moved = ids.map((index) => ({
        ...stones[index],
        x: roundToFourDecimals(stones[index].x + dx),
        y: roundToFourDecimals(stones[index].y + dy),
      }));
      if (!(await canPlace(moved, ids))) {
        status(TEXT.rejected, 'error');
        return false;
      }
      if (record && typeof window.checkpoint === 'function') window.checkpoint();
      putInPlace(ids, moved);
      update();
      return true;
    });
  }

  // A restored stone keeps its home exactly, which the final check judged rounded when the settings
  // lie on the grid. Engines write homes off the grid (a pitch with a fifth decimal): those are also
  // judged where they are kept, by the exact inspection that the save reads, and refused when it
  // finds a restored stone outside the frame or closer than the pitch (11.60026 beside 8.0003 is
  // judged as 11.6003, one pitch away, but kept 3.59996 away). Findings among the stones left where
  // they are do not count. Without the validation bridge such a home cannot be judged, and is refused.
  async function homesClearWhereKept(ids, moved) {
    const onGrid = (value) => roundToFourDecimals(value) === value;
    if (!checkRoundsToGrid(physicalOptions()) || moved.every((stone) => onGrid(stone.x) && onGrid(stone.y))) return true;
    const validation = window.QMSNativeValidation70Z;
    if (!validation || typeof validation.packet !== 'function') return false;
    const stamp = takeStamp();
    const kept = [...stoneList()];
    putInPlace(ids, moved, kept);
    const packet = await validation.packet(kept, window.options);
    if (!stampCurrent(stamp)) throw abortError();
    const exact = isObject(packet) ? packet.exact : null;
    if (!isObject(exact)) return false;
    if (exact.pass === true) return true;
    const restored = new Set(ids);
    const outside = Array.isArray(exact.outside) ? exact.outside : [];
    const pairs = Array.isArray(exact.pairs) ? exact.pairs : [];
    return !outside.some((index) => restored.has(index)) &&
      !pairs.some((pair) => isObject(pair) && (restored.has(pair.a) || restored.has(pair.b)));
  }

  function restoreHomePositions() {
    if (editingPending()) return Promise.resolve(false);
    return finalPlacement(async () => {
      const ids = selection();
      const stones = stoneList();
      if (ids.length === 0 || ids.some((index) => !isObject(stones[index]) ||
          !Number.isFinite(stones[index].homeX) || !Number.isFinite(stones[index].homeY))) {
        status(TEXT.noHome, 'error');
        return false;
      }
      const moved = ids.map((index) => ({ ...stones[index], x: stones[index].homeX, y: stones[index].homeY }));
      if (!(await canPlace(moved, ids))) {
        status(TEXT.occupied, 'error');
        return false;
      }
      if (ids.every((index) => stones[index].x === stones[index].homeX && stones[index].y === stones[index].homeY)) {
        return false;
      }
      if (!(await homesClearWhereKept(ids, moved))) {
        status(TEXT.occupied, 'error');
        return false;
      }
      if (typeof window.checkpoint === 'function') window.checkpoint();
      putInPlace(ids, moved);
      update();
      status(TEXT.home, 'success');
      return true;
    });
  }

  // ---- The pointer-editing selector ---------------------------------------------------------------

  function policyState() {
    return {
      version: 'pointer-policy70z-v1',
      policy: 'native',
      native: enabled(),
      selectionLimit: MAX_SELECTED,
      generationBackend: isObject(window.QMSNativeFilled70X) ? window.QMSNativeFilled70X.backend : undefined,
    };
  }

  function setPolicy(value) {
    if (value === 'native') return policyState();
    if (value === 'reference') throw new Error(TEXT.reference);
    throw new Error(TEXT.unknownPolicy);
  }

  function showSelector() {
    if (typeof document !== 'object' || !document) return;
    const anchor = document.getElementById('nativeFilled70xBackend');
    if (!anchor || !anchor.parentNode || document.getElementById('nativeDropPolicy70z')) return;
    const select = document.createElement('select');
    select.id = 'nativeDropPolicy70z';
    select.setAttribute('aria-label', TEXT.selectorLabel);
    const option = document.createElement('option');
    option.value = 'native';
    option.textContent = TEXT.policyLabel;
    select.append(option);
    select.addEventListener('change', () => {
      try {
        setPolicy(select.value);
      } catch (failure) {
        select.value = 'native';
        status(failureText(failure), 'error');
      }
    });
    anchor.parentNode.append(document.createElement('br'), select);
  }

  // ---- Hooks on the ordinary editor ---------------------------------------------------------------

  const gestureMoved = () => (isObject(window.drag) && window.drag.moved === true) ||
    (isObject(window.touchEdit) && window.touchEdit.moved === true);
  const gestureRunning = () => isObject(window.drag) || isObject(window.touchEdit);

  function wrap(name, make) {
    const original = window[name];
    if (typeof original !== 'function') return;
    window[name] = make(original);
  }

  function cancelTouchFirst() {
    if (enabled() && typeof window.cancelTouch === 'function') window.cancelTouch();
  }

  // A button whose click now runs `work` instead of the editor's own handler.
  function rebind(id, work) {
    const button = document.getElementById(id);
    if (!button) return;
    button.addEventListener('click', (event) => {
      event.stopImmediatePropagation();
      event.preventDefault();
      const run = typeof window.safe === 'function' ? window.safe(work) : work;
      run();
    }, true);
  }

  function installHooks() {
    const ordinary = Array.isArray(window.stones) && typeof window.snapshot === 'function' &&
      typeof window.restore === 'function';
    if (!ordinary) return false;

    const shell = window.KVEditorShell;
    shell.runFirst('markDirty', cancel);
    for (const name of ['cancelTouch', 'cancelDrag']) {
      shell.runFirst(name, () => {
        if (enabled()) {
          const gesture = name === 'cancelDrag' ? window.drag : window.touchEdit;
          if (isObject(gesture) && gesture.moved === true && gesture.originals instanceof Map) {
            const stones = stoneList();
            for (const [index, stone] of gesture.originals) stones[index] = stone;
          }
        }
        cancel();
      });
    }
    for (const name of ['undo', 'redo', 'restore']) {
      shell.runFirst(name, () => {
        cancelTouchFirst();
        cancel();
      });
    }
    wrap('update', (original) => function update(...args) {
      if (busy === 0 && !gestureRunning()) releaseAddContext();
      return original.apply(this, args);
    });
    wrap('flush', (original) => function flush(...args) {
      if (enabled() && (busy > 0 || gestureMoved())) return Promise.reject(new Error(TEXT.flush));
      return original.apply(this, args);
    });
    wrap('deleteSelected', (original) => function deleteSelected(...args) {
      if (!enabled()) return original.apply(this, args);
      if (busy > 0) return undefined;
      cancelTouchFirst();
      const stones = stoneList();
      if (selection().some((index) => isProtected(stones[index]))) {
        status(TEXT.protectedDelete, 'error');
        return undefined;
      }
      return original.apply(this, args);
    });
    window.canPlace = canPlace;
    window.moveSelection = moveSelection;
    window.restoreHomePositions = restoreHomePositions;
    window.previewManualPlacement = previewManualPlacement;
    window.finishManual = finishManual;
    window.addManualStone = addManualStone;

    if (typeof document !== 'object' || !document) return true;
    for (const name of ['undo', 'redo', 'deleteSelected']) {
      if (typeof window[name] === 'function') rebind(name, () => window[name]());
    }
    rebind('restoreHome', restoreHomePositions);
    rebind('restoreHomeMore', restoreHomePositions);

    const canvas = window.canvas;
    if (canvas && typeof canvas.addEventListener === 'function') {
      canvas.addEventListener('pointerleave', () => {
        if (enabled() && !gestureRunning()) releaseAddContext();
      });
      canvas.addEventListener('pointerdown', (event) => {
        if (!enabled()) return;
        const swallow = () => {
          event.stopImmediatePropagation();
          event.preventDefault();
        };
        if (busy > 0) {
          swallow();
          return;
        }
        const plain = event.button === 0 && !event.shiftKey && !event.ctrlKey && !event.altKey && !event.metaKey;
        if (!plain || window.tool !== 'select' || (window.viewMode !== undefined && window.viewMode !== 'stones')) return;
        const selected = selection();
        if (selected.length <= MAX_SELECTED) return;
        const index = typeof window.stoneAtEvent === 'function' ? window.stoneAtEvent(event) : -1;
        if (!selected.includes(index)) return;
        swallow();
        status(TEXT.limit, 'error');
      }, true);
    }
    return true;
  }

  const hooked = installHooks();
  showSelector();

  const bridge = {
    get enabled() { return enabled(); },
    get busy() { return busy; },
    get contexts() { return open.size; },
    get receipts() { return receiptList(); },
    get hooked() { return hooked; },
    context,
    cancel,
    previewManualPlacement,
    previewAddStone,
    releaseAddContext,
    finishManual,
    addManualStone,
    canPlace,
    moveSelection,
    restoreHomePositions,
    roundToFourDecimals,
  };
  Object.defineProperty(window, 'QMSNativeDrop70Z', {
    value: Object.freeze(bridge), writable: true, enumerable: true, configurable: true,
  });
  Object.defineProperty(window, 'QMSNativeDropPolicy70Z', {
    value: Object.freeze({ state: policyState, set: setPolicy, policy: 'native' }),
    writable: true, enumerable: true, configurable: true,
  });
})();
