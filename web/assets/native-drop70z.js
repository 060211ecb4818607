// The page's drop bridge (QMSNativeDrop70Z): dragging, dropping, adding and nudging stones of the
// ordinary editor under the host's exact clearance rules. One retained drop context is opened per
// drag gesture or add session (native_drop_begin), live previews stream while the pointer moves
// (native_drop_query "preview"), the final exact check runs on release ("check"), and contexts are
// released or cleared as soon as the editing state moves on. Arrow moves and home restores ask the
// stateless native_drop_validate, or native_radius_run for a mixed-size layout.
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
// bridge is published and stays dormant.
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
  const GEOMETRY_KEYS = ['x', 'y', 'homeX', 'homeY', 'radius', 'size70a'];
  const OPTION_KEYS = ['width', 'height', 'diameter', 'holeExtra', 'gap', 'density'];
  const PROTECTION_KEYS = ['locked', 'protected', 'repairLocked', 'repairProtected'];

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
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  // A deep copy of a stone: plain objects, arrays and primitives, as the page's stones are made of.
  // Cheaper than a JSON round trip on every pointer move.
  function copyStone(value) {
    if (value === null || typeof value !== 'object') return value;
    if (Array.isArray(value)) return value.map(copyStone);
    const out = {};
    for (const key of Object.keys(value)) {
      const member = value[key];
      const copied = member !== null && typeof member === 'object' ? copyStone(member) : member;
      // A member named __proto__ (JSON.parse makes one) stays a member.
      if (key === '__proto__') Object.defineProperty(out, key, { value: copied, writable: true, enumerable: true, configurable: true });
      else out[key] = copied;
    }
    return out;
  }
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());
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

  // ---- The editor's state -----------------------------------------------------------------------

  const stoneList = () => (Array.isArray(window.stones) ? window.stones : []);
  const selection = () => (window.selected instanceof Set || Array.isArray(window.selected) ? [...window.selected] : []);
  const mixedModel = () => (isObject(window.mixed70a) ? window.mixed70a : null);
  const viewScale = () => window.zoom;
  const truthy = (value) => Boolean(value);
  const isProtected = (stone) => isObject(stone) && PROTECTION_KEYS.some((key) => truthy(stone[key]));

  function geometry(stone) {
    const out = {};
    if (!isObject(stone)) return out;
    for (const key of GEOMETRY_KEYS) if (Object.prototype.hasOwnProperty.call(stone, key)) out[key] = stone[key];
    return out;
  }

  function physicalOptions() {
    const options = isObject(window.options) ? window.options : {};
    const out = {};
    for (const key of OPTION_KEYS) out[key] = options[key];
    return out;
  }

  function snapshotText() {
    return typeof window.snapshot === 'function' ? JSON.stringify(window.snapshot()) : null;
  }

  // What a placement was computed for; anything else changing makes it stale. A live preview asks
  // this several times per pointer move, so it compares values in place instead of building texts.
  // Settings are numbers; anything else is compared by its JSON text.
  const optionValue = (value) => (value !== null && typeof value === 'object' ? JSON.stringify(value) : value);

  function takeStamp() {
    const options = isObject(window.options) ? window.options : {};
    return {
      epoch,
      revision: window.revision,
      sourceSelectionSequence: window.sourceSelectionSequence,
      stones: window.stones,
      length: stoneList().length,
      options: OPTION_KEYS.map((key) => optionValue(options[key])),
      selection: selection(),
    };
  }

  function sameOptions(taken) {
    const options = isObject(window.options) ? window.options : {};
    for (let k = 0; k < OPTION_KEYS.length; k += 1) {
      if (!Object.is(optionValue(options[OPTION_KEYS[k]]), taken[k])) return false;
    }
    return true;
  }

  function sameSelection(taken) {
    const current = window.selected;
    if (!(current instanceof Set || Array.isArray(current))) return taken.length === 0;
    if ((current instanceof Set ? current.size : current.length) !== taken.length) return false;
    let k = 0;
    for (const index of current) {
      if (index !== taken[k]) return false;
      k += 1;
    }
    return true;
  }

  function stampCurrent(stamp) {
    return stamp.epoch === epoch && stamp.revision === window.revision &&
      stamp.sourceSelectionSequence === window.sourceSelectionSequence && stamp.stones === window.stones &&
      stamp.length === stoneList().length && sameOptions(stamp.options) && sameSelection(stamp.selection);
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
  const receipts = [];
  let epoch = 0;
  let session = 0;
  let busy = 0;
  let chain = Promise.resolve();
  let addContext = null;
  let capabilitiesProbed = false;

  // Trimmed in batches: a drag adds a receipt per pointer move.
  function receipt(entry) {
    receipts.push(entry);
    if (receipts.length >= 2 * MAX_RECEIPTS) receipts.splice(0, receipts.length - MAX_RECEIPTS);
  }

  // The pointer command chain. With nothing in flight a call starts at once instead of a turn
  // later: a drag sends one query per pointer move.
  let calling = 0;
  function call(name, args) {
    let run;
    if (calling === 0) {
      try {
        run = Promise.resolve(host.invoke(name, args));
      } catch (failure) {
        run = Promise.reject(failure);
      }
    } else {
      run = chain.then(() => host.invoke(name, args));
    }
    calling += 1;
    const settled = () => { calling -= 1; };
    chain = run.then(settled, settled);
    return run;
  }

  function callIgnoringFailure(name, args) {
    return call(name, args).then(() => undefined, () => undefined);
  }

  // ---- Context handle objects -------------------------------------------------------------------

  function probeCapabilities() {
    if (capabilitiesProbed) return;
    capabilitiesProbed = true;
    // The host knows no such operation; the answer only confirms that mixed-size stones get no
    // drag context, which is what happens either way.
    callIgnoringFailure('native_radius_run', {
      request: {
        schema: 1, algorithm: MIXED_ALGORITHM, operation: 'capabilities', points: [],
        options: isObject(window.options) ? window.options : {}, model: mixedModel(), layers: [],
      },
    });
  }

  function context(ids) {
    const list = ids === undefined || ids === null ? [] : [...ids];
    if (list.length > MAX_SELECTED) throw new Error(TEXT.tooMany);
    if (mixedModel()) {
      probeCapabilities();
      throw new Error(TEXT.mixed);
    }
    const stones = stoneList();
    const points = stones.map(geometry);
    const protectedFlags = stones.map(isProtected);
    const stamp = takeStamp();
    const model = window.mixed70a;
    const color = window.activeColor;
    session += 1;
    const identity = {
      schema: 1, projectId: PROJECT_ID, revision: epoch, sourceRevision: window.sourceSelectionSequence, session,
    };
    let hostReleased = false;
    let released = false;
    let pumping = false;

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
      current() {
        return stampCurrent(stamp) && window.mixed70a === model && (list.length > 0 || window.activeColor === color);
      },
      assert() {
        if (object.closed || !object.current()) throw abortError();
      },
      prepare(changes) {
        if (object.ready) return object.ready;
        object.ready = (async () => {
          object.assert();
          const mathProfile = await profileName();
          object.assert();
          const started = now();
          const first = Array.isArray(changes) && changes.length > 0 ? changes[0] : null;
          const reply = await call('native_drop_begin', {
            request: {
              identity,
              request: {
                schema: 1, algorithm: ALGORITHM, mathProfile, points, ignore: list, changes: [],
                options: physicalOptions(), zoom: viewScale(),
              },
              protected: protectedFlags,
              newStone: list.length > 0 ? null : geometry(first),
            },
          });
          object.handle = isObject(reply) ? reply.handle ?? null : null;
          // A closed object is released by its own release or cleared by the cancel that closed it.
          if (object.closed) throw abortError();
          if (!object.current()) {
            if (object.handle !== null) {
              hostReleased = true;
              callIgnoringFailure('native_drop_release', { handle: object.handle, identity });
            }
            throw abortError();
          }
          receipt({ operation: 'prepare', points: points.length, ms: now() - started });
        })();
        object.ready.catch(() => undefined);
        return object.ready;
      },
      async perform(job) {
        object.assert();
        await object.prepare(job.stones);
        object.assert();
        const started = now();
        const reply = await call('native_drop_query', {
          handle: object.handle, identity, query: { operation: job.operation, changes: job.changes, zoom: job.zoom },
        });
        object.assert();
        receipt({ operation: job.operation, changed: job.changes.length, ms: now() - started });
        if (isObject(reply)) {
          for (const key of ['changes', 'requested']) {
            if (!Array.isArray(reply[key])) continue;
            reply[key] = reply[key].map((element, k) => {
              const own = k < job.stones.length && isObject(job.stones[k]) ? copyStone(job.stones[k]) : {};
              return { ...own, x: isObject(element) ? element.x : undefined, y: isObject(element) ? element.y : undefined };
            });
          }
        }
        return reply;
      },
      request(stones, operation = 'preview') {
        try {
          object.assert();
        } catch (failure) {
          return Promise.reject(failure);
        }
        if (object.pending) object.pending.reject(abortError());
        const given = Array.isArray(stones) ? stones : [];
        return new Promise((resolve, reject) => {
          object.pending = {
            stones: given.map(copyStone),
            changes: given.map((stone, k) => ({ i: list.length > 0 ? list[k] : -1, x: stone.x, y: stone.y })),
            zoom: viewScale(),
            operation,
            resolve,
            reject,
          };
          // The pump starts after the caller's turn, so a burst of requests sends only the last.
          Promise.resolve().then(pump);
        });
      },
      async release() {
        if (released) return;
        released = true;
        object.closed = true;
        open.delete(object);
        if (addContext === object) addContext = null;
        if (object.pending) {
          object.pending.reject(abortError());
          object.pending = null;
        }
        if (object.ready) await object.ready.catch(() => undefined);
        if (object.handle !== null && !hostReleased) {
          hostReleased = true;
          await callIgnoringFailure('native_drop_release', { handle: object.handle, identity });
        }
      },
    };

    async function pump() {
      if (pumping) return;
      pumping = true;
      object.running = true;
      try {
        while (object.pending) {
          const job = object.pending;
          object.pending = null;
          try {
            job.resolve(await object.perform(job));
          } catch (failure) {
            job.reject(failure);
          }
        }
      } finally {
        pumping = false;
        object.running = false;
      }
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
        object.pending.reject(abortError());
        object.pending = null;
      }
    }
    open.clear();
    addContext = null;
    if (hadContexts) callIgnoringFailure('native_drop_clear', {});
  }

  // ---- Live preview -----------------------------------------------------------------------------

  function setPreview(preview) {
    window.dropPreview = preview;
  }

  function previewManualPlacement(stones, ids, object) {
    const target = object || context(ids);
    const requested = (Array.isArray(stones) ? stones : []).map(copyStone);
    if (target.ids.length > MAX_PREVIEW) {
      const preview = { kind: 'pending', requested, reason: TEXT.large };
      setPreview(preview);
      return preview;
    }
    const preview = { kind: 'pending', requested };
    setPreview(preview);
    target.sequence += 1;
    const sequence = target.sequence;
    const latest = () => sequence === target.sequence && !target.closed && target.current();
    target.request(stones, 'preview').then((reply) => {
      if (!latest() || !isObject(reply)) return;
      Object.assign(preview, reply);
      window.dragInvalid = preview.kind === 'invalid';
      redraw();
    }, (failure) => {
      if (isAbort(failure) || !latest()) return;
      for (const key of Object.keys(preview)) delete preview[key];
      Object.assign(preview, { kind: 'invalid', reason: failureText(failure) });
      window.dragInvalid = true;
      redraw();
    });
    return preview;
  }

  // The preview of one new stone under the pointer through the add tool's context.
  function previewAddStone(x, y) {
    if (!addContext || addContext.closed) addContext = context([]);
    return previewManualPlacement([{ x, y, color: window.activeColor }], [], addContext);
  }

  function releaseAddContext() {
    const object = addContext;
    addContext = null;
    if (object) object.release();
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

  function putInPlace(ids, placed) {
    const stones = stoneList();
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
        const before = snapshotText();
        const reply = await target.request(requested, 'preview');
        if (!isObject(reply) || !Array.isArray(reply.changes) || reply.kind === 'invalid') {
          status(isObject(reply) && reply.reason ? reply.reason : TEXT.noPlacement, 'error');
          return false;
        }
        const checked = await target.request(reply.changes, 'check');
        if (checked !== true) throw new Error(TEXT.exactFailed);
        target.assert();
        if (snapshotText() !== before) throw abortError();
        if (typeof window.checkpoint === 'function') window.checkpoint();
        putInPlace(ids, reply.changes);
        update();
        status(reply.kind === 'home' ? TEXT.home : reply.kind === 'snap' ? TEXT.snap : TEXT.moved, 'success');
        return true;
      } finally {
        if (target) target.release();
      }
    });
  }

  function layerHidden(color) {
    const layers = Array.isArray(window.layers) ? window.layers : [];
    return isObject(layers[color]) && layers[color].hidden === true;
  }

  function addManualStone(requestedStone, preview, object) {
    if (mixedModel()) {
      status(TEXT.mixedAdd, 'error');
      if (object) object.release();
      return Promise.resolve(false);
    }
    let target = object;
    return finalPlacement(async () => {
      try {
        if (!target) {
          if (!addContext || addContext.closed) addContext = context([]);
          target = addContext;
        }
        const before = snapshotText();
        const reply = await target.request([requestedStone], 'preview');
        if (!isObject(reply) || !Array.isArray(reply.changes) || reply.changes.length === 0 || reply.kind === 'invalid') {
          status(isObject(reply) && reply.reason ? reply.reason : TEXT.noSafe, 'error');
          return false;
        }
        const checked = await target.request(reply.changes, 'check');
        if (checked !== true) throw new Error(TEXT.addFailed);
        target.assert();
        if (snapshotText() !== before) throw abortError();
        const color = window.activeColor;
        if (stoneList().length >= MAX_STONES || layerHidden(color)) return false;
        if (typeof window.checkpoint === 'function') window.checkpoint();
        const stones = stoneList();
        stones.push({ ...reply.changes[0], color });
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

    wrap('markDirty', (original) => function markDirty(...args) {
      cancel();
      return original.apply(this, args);
    });
    for (const name of ['cancelTouch', 'cancelDrag']) {
      wrap(name, (original) => function cancelGesture(...args) {
        if (enabled()) {
          const gesture = name === 'cancelDrag' ? window.drag : window.touchEdit;
          if (isObject(gesture) && gesture.moved === true && gesture.originals instanceof Map) {
            const stones = stoneList();
            for (const [index, stone] of gesture.originals) stones[index] = stone;
          }
        }
        cancel();
        return original.apply(this, args);
      });
    }
    for (const name of ['undo', 'redo', 'restore']) {
      wrap(name, (original) => function cancelFirst(...args) {
        cancelTouchFirst();
        cancel();
        return original.apply(this, args);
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
    get receipts() { return clone(receipts.slice(-MAX_RECEIPTS)); },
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
