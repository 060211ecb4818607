// The Smart Repair bridge (QMSNativeSmartRepair70Z): serves the repair panel's `repairTask` on the
// host. One host session is kept per layout (stones, options, layers, colour settings and source key),
// so repeated analyses and previews of one design upload and prepare once; it is released when the
// layout changes, on any failure and on cancellation. A whole request (begin, upload, prepare, run)
// shares one time limit, and a request whose editor state moved on while it waited ends as an abort
// so a stale answer never reaches the design.
//
// Switches (page globals, read at call time): QMS70ZSmartRepairAcceptance (the native path, true at
// load) and QMS70ZRepairBinaryAcceptance (raw bodies instead of base64 pieces, false at load).
//
// Of the editor it reads, each only when present: `revision` (layout revision), `source` (the source
// object), `sourceSelectionSequence`, `repairFingerprint()` of the panel, `status(text, tone)`,
// `busy70a`, `loading`, and the busy state of the other page bridges; it wraps the panel's
// `cancelRepairWork` and the editor's `cancelGeometryTasks` where they exist. The codec
// (QMSNativeSmartRepairCodec70Z) must load before this script.
(() => {
  'use strict';

  if (!window.CorvensteadHost || typeof window.CorvensteadHost.invoke !== 'function') return;

  if (window.QMS70ZSmartRepairAcceptance === undefined) window.QMS70ZSmartRepairAcceptance = true;
  if (window.QMS70ZRepairBinaryAcceptance === undefined) window.QMS70ZRepairBinaryAcceptance = false;

  const REPAIR_TIMEOUT_MS = 30000;
  const CHUNK_BYTES = 65536;
  const RAW_BYTES = 1048576;
  const SLICE_BYTES = 8192;
  const MAX_RECEIPTS = 200;
  const ALGORITHM = 'smart-repair70w-session-v1';
  const POLICY_VERSION = 'repair-policy70z-v1';
  const FALLBACK_PROJECT = 'private-smart-repair';
  const STARTING_RUN = 'Analyzing your design\u2026';
  const REDISTRIBUTION_VERSIONS = Object.freeze(['redistribute-r15-v1', 'redistribute-r16-v1']);

  const TEXT = Object.freeze({
    busy: 'Native Smart Repair is already processing. Cancel before starting another request.',
    stopped: 'Native Smart Repair stopped. Your design is unchanged. ',
    superseded: 'Native Smart Repair cancelled or superseded.',
    timeout: 'Native Smart Repair took too long. Try Conservative mode.',
    finite: 'Native Smart Repair requires finite saved positions. Your design is unchanged.',
    session: 'Native Smart Repair returned an invalid session.',
    unavailable: 'Smart Repair is unavailable.',
    reference: 'Reference processing is unavailable in this private native-only candidate. Use the preserved accepted application for rollback.',
    unknownPolicy: 'Unknown private Smart Repair policy.',
    policyBusy: 'Finish or cancel the current operation before changing Smart Repair.',
    policySelected: 'Smart Repair method selected. Your design is unchanged.',
    policyLabel: 'Private Smart Repair method',
  });
  const POLICY_OPTIONS = Object.freeze([['native', 'Smart Repair: Native'], ['native-raw', 'Smart Repair: Native raw Beta']]);
  // Page bridges whose running or queued work makes a transport change unsafe.
  const BUSY_BRIDGES = Object.freeze([
    'QMSNativeDrop70Z', 'QMSEditorActionsG134', 'QMSManualColorG140', 'QMSNativeEven70Z', 'QMSNativeRadius70Z',
    'QMSProjectAuthorityG139',
  ]);

  const codec = window.QMSNativeSmartRepairCodec70Z;
  const host = window.CorvensteadHost;
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());
  const enabled = () => window.QMS70ZSmartRepairAcceptance === true;
  const binary = () => window.QMS70ZRepairBinaryAcceptance === true;

  let context = null;
  let epoch = 0;
  let active = false;
  const receipts = [];

  function abortError() {
    if (typeof DOMException === 'function') return new DOMException(TEXT.superseded, 'AbortError');
    const error = new Error(TEXT.superseded);
    error.name = 'AbortError';
    return error;
  }
  const isAbort = (error) => Boolean(error) && error.name === 'AbortError';
  const messageOf = (error) => String(error && typeof error === 'object' && 'message' in error ? error.message : error);

  function record(entry) {
    receipts.push(entry);
    while (receipts.length > MAX_RECEIPTS) receipts.shift();
  }

  function randomId() {
    return window.crypto && typeof window.crypto.randomUUID === 'function'
      ? window.crypto.randomUUID()
      : globalThis.crypto.randomUUID();
  }

  function projectId() {
    const edit = window.QMSNativeEdit70Z;
    const project = edit && edit.project;
    return typeof project === 'string' && project !== '' ? project : FALLBACK_PROJECT;
  }

  // An editor that keeps no source counter or layout revision is at its first of each.
  const counter = (value) => (Number.isSafeInteger(value) && value >= 0 ? value : 0);

  function fingerprint() {
    return typeof window.repairFingerprint === 'function' ? window.repairFingerprint() : null;
  }

  function release(target) {
    if (!target || target.released) return;
    if (target.handle === null) {
      target.abandoned = true;
      return;
    }
    target.released = true;
    const failed = (error) => record({ operation: 'release-error', error: messageOf(error) });
    try {
      Promise.resolve(host.invoke('native_smart_repair_release', { handle: target.handle, identity: target.identity }))
        .catch(failed);
    } catch (error) {
      failed(error);
    }
  }

  function cancel() {
    epoch += 1;
    const current = context;
    context = null;
    release(current);
  }

  // Base64 is encoded once per piece: a slice length that is not a multiple of three, encoded on
  // its own, would put padding in the middle of the piece. An engine with the byte array's own
  // encoder does it in one step; elsewhere only the 8,192-byte slices build the binary string.
  function base64(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    let text = '';
    for (let at = 0; at < bytes.length; at += SLICE_BYTES) {
      text += String.fromCharCode.apply(null, bytes.subarray(at, at + SLICE_BYTES));
    }
    return btoa(text);
  }

  function packMask(mask, count) {
    const packed = new Uint8Array(Math.ceil(count / 8));
    for (let i = 0; i < count; i++) {
      if (mask[i]) packed[i >> 3] |= 1 << (i & 7);
    }
    return packed;
  }

  // The artwork as the host takes it: a mask of exactly w × h entries, and pixels only when they are
  // exactly 4 × w × h bytes in the mask's order (anything else would leave the upload incomplete).
  function uploadOf(data) {
    if (!data || typeof data !== 'object') return null;
    const { mask, w, h } = data;
    if (!Number.isInteger(w) || !Number.isInteger(h) || w <= 0 || h <= 0 || !mask || mask.length !== w * h) return null;
    const channels = [['mask', packMask(mask, w * h)]];
    const pixels = data.pixels;
    if (pixels && pixels.length === 4 * w * h) {
      channels.push(['pixels', pixels instanceof Uint8Array ? pixels : Uint8Array.from(pixels)]);
    }
    return { width: w, height: h, channels };
  }

  const yieldToPage = () => window.KVEditorShell.yieldToPage();

  async function upload(target, image, raw, guarded, stale) {
    for (const [channel, bytes] of image.channels) {
      const size = raw ? RAW_BYTES : CHUNK_BYTES;
      let encoded = null;
      for (let offset = 0; offset < bytes.length; offset += size) {
        stale();
        const piece = bytes.subarray(offset, offset + size);
        if (raw) {
          await guarded(yieldToPage());
          stale();
          await guarded(host.invoke('native_smart_repair_binary', piece, {
            headers: {
              'x-qms-repair-handle': String(target.handle),
              'x-qms-repair-offset': String(offset),
              'x-qms-repair-channel': channel,
              'x-qms-repair-identity': JSON.stringify(target.identity),
            },
          }));
        } else {
          // The next piece is encoded while the host takes this one, off the path of the round trips.
          const chunk = encoded ?? base64(piece);
          const sending = host.invoke('native_smart_repair_chunk', {
            handle: target.handle, identity: target.identity, channel, offset, chunk,
          });
          const next = offset + size;
          encoded = next < bytes.length ? base64(bytes.subarray(next, next + size)) : null;
          await guarded(sending);
        }
      }
    }
  }

  const finitePositions = (stones) =>
    stones.every((stone) => stone && Number.isFinite(stone.x) && Number.isFinite(stone.y));

  function nativeOnly(action, input) {
    const version = input && input.proposal && input.proposal.version;
    return action === 'redistribute' || REDISTRIBUTION_VERSIONS.includes(version);
  }

  const wrappedTask = typeof window.repairTask === 'function' ? window.repairTask : null;

  async function repairTask(action, input, key, data) {
    if (!enabled() && !nativeOnly(action, input)) {
      if (wrappedTask) return wrappedTask(action, input, key, data);
      throw new Error(TEXT.unavailable);
    }
    if (active) throw new Error(TEXT.busy);
    active = true;
    const start = {
      time: now(), epoch, revision: window.revision, source: window.source,
      selection: window.sourceSelectionSequence, fingerprint: fingerprint(), raw: binary(), enabled: enabled(),
    };
    const stale = () => {
      if (binary() !== start.raw || enabled() !== start.enabled || epoch !== start.epoch ||
          window.revision !== start.revision || window.source !== start.source ||
          window.sourceSelectionSequence !== start.selection) {
        throw abortError();
      }
    };
    // The timer is read off the page object so a test can drive it.
    let expired = null;
    const deadline = new Promise((_, reject) => {
      expired = (window.setTimeout || setTimeout)(() => {
        cancel();
        reject(new Error(TEXT.timeout));
      }, REPAIR_TIMEOUT_MS);
    });
    deadline.catch(() => undefined);
    const guarded = (promise) => Promise.race([promise, deadline]);
    const operation = action === 'analyze' || action === 'validate' || action === 'redistribute' ? action : 'propose';
    const stones = input && Array.isArray(input.stones) ? input.stones : [];
    let mine = null;
    try {
      if (!finitePositions(stones)) throw new Error(TEXT.finite);
      const signature = JSON.stringify([stones, input.options, input.layers, input.colorSettings ?? null, key]);
      if (context && context.signature !== signature) {
        release(context);
        context = null;
      }
      mine = context;
      if (!mine) {
        mine = {
          signature,
          identity: {
            projectId: projectId(), sourceEpoch: counter(start.selection), layoutRevision: counter(start.revision),
            nonce: randomId(),
          },
          handle: null, released: false, abandoned: false,
        };
        context = mine;
        const image = uploadOf(data);
        const beginning = Promise.resolve(host.invoke('native_smart_repair_begin', {
          request: {
            schema: 1, algorithm: ALGORITHM, identity: mine.identity, stones, options: input.options,
            layers: input.layers, colorSettings: input.colorSettings ?? null,
            image: image ? { width: image.width, height: image.height, pixels: image.channels.length > 1 } : null,
          },
        }));
        // A session begun after the request gave up on it (time limit, cancel) is released when it arrives.
        const target = mine;
        beginning.then((late) => {
          const handle = late && late.handle;
          if (target.abandoned && target.handle === null && Number.isSafeInteger(handle) && handle > 0) {
            target.handle = handle;
            release(target);
          }
        }, () => undefined);
        const begun = await guarded(beginning);
        const handle = begun && begun.handle;
        if (!Number.isSafeInteger(handle) || handle <= 0) throw new Error(TEXT.session);
        mine.handle = handle;
        if (mine.abandoned || epoch !== start.epoch || enabled() !== start.enabled) release(mine);
        stale();
        if (image) await upload(mine, image, start.raw, guarded, stale);
        await guarded(host.invoke('native_smart_repair_prepare', { handle: mine.handle, identity: mine.identity }));
        stale();
      }
      const validate = operation === 'validate';
      const proposal = validate ? input.proposal : null;
      const identities = validate
        ? {
          original: codec.identities(stones),
          proposed: codec.identities(Array.isArray(proposal && proposal.stones) ? proposal.stones.slice(0, stones.length) : []),
        }
        : null;
      const reply = await guarded(host.invoke('native_smart_repair_run', {
        handle: mine.handle, identity: mine.identity, operation,
        settings: input.settings && typeof input.settings === 'object' ? input.settings : {}, proposal, identities,
      }));
      stale();
      if (fingerprint() !== start.fingerprint) throw abortError();
      let result;
      if (operation === 'propose' || operation === 'redistribute') result = codec.restoreProposal(reply, stones);
      else if (validate) result = { valid: reply && reply.valid, reason: reply && reply.reason };
      else result = reply;
      record({ operation, stones: stones.length, ms: now() - start.time, handle: mine.handle });
      return result;
    } catch (error) {
      if (mine && context === mine) context = null;
      release(mine);
      record({ operation: action, error: messageOf(error), ms: now() - start.time });
      if (isAbort(error)) throw error;
      throw new Error(TEXT.stopped + messageOf(error));
    } finally {
      (window.clearTimeout || clearTimeout)(expired);
      active = false;
    }
  }

  window.repairTask = repairTask;

  const panelCancel = typeof window.cancelRepairWork === 'function' ? window.cancelRepairWork : null;
  if (panelCancel) {
    window.cancelRepairWork = function cancelRepairWork(message, ...rest) {
      if (active || message !== STARTING_RUN) cancel();
      return panelCancel.call(this, message, ...rest);
    };
  }
  const editorCancel = typeof window.cancelGeometryTasks === 'function' ? window.cancelGeometryTasks : null;
  window.cancelGeometryTasks = function cancelGeometryTasks(...args) {
    cancel();
    return editorCancel ? editorCancel.apply(this, args) : undefined;
  };

  Object.defineProperty(window, 'QMSNativeSmartRepair70Z', {
    value: Object.freeze({
      get enabled() { return enabled(); },
      get active() { return active; },
      get receipts() { return receipts.map((entry) => ({ ...entry })); },
      cancel,
      stats: () => host.invoke('native_smart_repair_stats', {}),
    }),
    writable: true, enumerable: true, configurable: true,
  });

  // Transport policy.
  let select = null;
  const policy = () => (!enabled() ? 'reference' : binary() ? 'native-raw' : 'native');

  function state() {
    const filled = window.QMSNativeFilled70X;
    return {
      version: POLICY_VERSION, policy: policy(), native: enabled(), raw: binary(), active,
      generationBackend: filled && filled.backend !== undefined ? filled.backend : null,
    };
  }

  function busyCount(value) {
    return Array.isArray(value) ? value.length > 0 : Boolean(value);
  }

  function pageBusy() {
    if (active || window.busy70a === true || window.loading === true) return true;
    return BUSY_BRIDGES.some((name) => {
      const bridge = window[name];
      return Boolean(bridge) && (busyCount(bridge.busy) || busyCount(bridge.pending) ||
        (name !== 'QMSProjectAuthorityG139' && busyCount(bridge.active)));
    });
  }

  function set(value) {
    if (value === 'reference') throw new Error(TEXT.reference);
    if (value !== 'native' && value !== 'native-raw') throw new Error(TEXT.unknownPolicy);
    if (value === policy()) return state();
    if (pageBusy()) throw new Error(TEXT.policyBusy);
    if (typeof window.cancelGeometryTasks === 'function') window.cancelGeometryTasks();
    else cancel();
    window.QMS70ZSmartRepairAcceptance = true;
    window.QMS70ZRepairBinaryAcceptance = value === 'native-raw';
    if (select) select.value = value;
    return state();
  }

  function say(text, tone) {
    if (typeof window.status === 'function') window.status(text, tone);
  }

  function placeSelect() {
    const doc = window.document;
    const anchor = doc && typeof doc.getElementById === 'function' ? doc.getElementById('nativeFilled70xBackend') : null;
    if (!anchor || !anchor.parentNode || doc.getElementById('nativeRepairPolicy70z')) return;
    select = doc.createElement('select');
    select.id = 'nativeRepairPolicy70z';
    select.setAttribute('aria-label', TEXT.policyLabel);
    select.title = TEXT.policyLabel;
    for (const [value, label] of POLICY_OPTIONS) {
      const option = doc.createElement('option');
      option.value = value;
      option.textContent = label;
      select.appendChild(option);
    }
    select.value = policy() === 'native-raw' ? 'native-raw' : 'native';
    select.addEventListener('change', () => {
      const chosen = select.value;
      try {
        set(chosen);
        say(TEXT.policySelected);
      } catch (error) {
        select.value = policy() === 'native-raw' ? 'native-raw' : 'native';
        say(messageOf(error), 'error');
      }
    });
    anchor.parentNode.appendChild(doc.createElement('br'));
    anchor.parentNode.appendChild(select);
  }
  placeSelect();

  Object.defineProperty(window, 'QMSNativeRepairPolicy70Z', {
    value: Object.freeze({ state, set, get policy() { return policy(); } }),
    writable: true, enumerable: true, configurable: true,
  });
})();
