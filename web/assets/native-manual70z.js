// The page's manual bridge (QMSNativeManual70Z): after a regeneration it hands the new layout, the
// previous stones and layers and the colour settings to the host, which carries the user's manual
// stone work over (native_manual_workflow, or native_manual_preserve for a bare preservation).
//
// It also owns the transport of the page's `undefined` through JSON: `codec(token)` turns every
// undefined value into an object whose only member is MARKER_KEY with the call's token, and back.
// Other bridges encode with the same codec, so this script loads before them.
//
// The editor's state is read from its page globals at the moment of the call (revision, source,
// sourceSelectionSequence, stones, layers, options, type65, type65Prepared, config70); a call whose
// editor state changed while the host worked is dropped with an AbortError, even when the host
// succeeded.
(() => {
  'use strict';

  const MARKER_KEY = '$ugtDcwujydjq35n';
  const PRESERVE_ALGORITHM = 'manual59-preserve70w-v1';
  const WORKFLOW_ALGORITHM = 'manual70w-workflow-v1';
  const MAX_VALUES = 2000000;
  const MAX_DEPTH = 64;
  const MAX_RECEIPTS = 100;
  const DEFAULT_CAP = 8;

  const LIMITS = 'Manual metadata exceeds the supported transport limits. Previous design kept.';
  const NONFINITE = 'Nonfinite manual metadata is not supported. Previous design kept.';
  const UNSUPPORTED = 'Unsupported manual metadata. Previous design kept.';
  const COLLISION = 'Manual metadata token collision. Previous design kept.';
  const SUPERSEDED = 'Manual preservation cancelled or superseded';
  const INVALID_REPLY = 'Invalid native manual preservation response. Previous design kept.';

  const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // A member defined as plain data, so that a key such as __proto__ stays a member.
  function defineData(target, key, value) {
    Object.defineProperty(target, key, { value, writable: true, enumerable: true, configurable: true });
  }

  function isMarker(value, token) {
    if (!isObject(value)) return false;
    const keys = Object.keys(value);
    return keys.length === 1 && keys[0] === MARKER_KEY && value[MARKER_KEY] === token;
  }

  function codec(token) {
    const marker = () => {
      const m = {};
      defineData(m, MARKER_KEY, token);
      return m;
    };

    function encode(root) {
      let visited = 0;
      const path = [];
      const walk = (value, depth) => {
        visited += 1;
        if (visited > MAX_VALUES || depth > MAX_DEPTH) throw new Error(LIMITS);
        if (value === undefined) return marker();
        if (value === null || typeof value === 'string' || typeof value === 'boolean') return value;
        if (typeof value === 'number') {
          if (!Number.isFinite(value)) throw new Error(NONFINITE);
          return value;
        }
        const array = Array.isArray(value);
        const plain = !array && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype;
        if ((!array && !plain) || path.includes(value)) throw new Error(UNSUPPORTED);
        if (plain && isMarker(value, token)) throw new Error(COLLISION);
        path.push(value);
        let out;
        if (array) {
          out = new Array(value.length);
          for (let i = 0; i < value.length; i += 1) out[i] = walk(hasOwn(value, i) ? value[i] : undefined, depth + 1);
        } else {
          out = {};
          for (const key of Object.keys(value)) defineData(out, key, walk(value[key], depth + 1));
        }
        path.pop();
        return out;
      };
      return walk(root, 0);
    }

    function decode(value) {
      if (Array.isArray(value)) {
        const out = new Array(value.length);
        for (let i = 0; i < value.length; i += 1) out[i] = decode(value[i]);
        return out;
      }
      if (value === null || typeof value !== 'object') return value;
      if (isMarker(value, token)) return undefined;
      const out = {};
      for (const key of Object.keys(value)) defineData(out, key, decode(value[key]));
      return out;
    }

    return { encode, decode };
  }

  // ---- Calls ------------------------------------------------------------------------------------

  let epoch = 0;
  const receipts = [];

  const invoke = (name, args) => window.KVEditorShell.invoke(name, args);

  const enabled = () => window.QMS70ZManualAcceptance === true;
  const sourceColorSettings = (source) => (source !== null && typeof source === 'object' ? source.colorSettings : undefined);
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());

  function superseded() {
    if (typeof DOMException === 'function') return new DOMException(SUPERSEDED, 'AbortError');
    const error = new Error(SUPERSEDED);
    error.name = 'AbortError';
    return error;
  }

  function hostMessage(failure) {
    if (typeof failure === 'string') return failure;
    if (failure && typeof failure.message === 'string') return failure.message;
    return String(failure);
  }

  function newToken() {
    return window.crypto.randomUUID();
  }

  async function preserve(result, oldPoints, oldLayers, cfg, o, sameSource, oldCfg = cfg, workflow = false) {
    const startEpoch = epoch;
    const revision = window.revision;
    const source = window.source;
    const selection = window.sourceSelectionSequence;
    const token = newToken();
    const { encode, decode } = codec(token);
    const started = now();
    const editorSignature = () => JSON.stringify(encode([window.stones, window.layers, window.options,
      sourceColorSettings(window.source), window.type65, window.type65Prepared, window.config70]));
    const signature = editorSignature();
    const current = () => {
      if (!enabled() || epoch !== startEpoch || window.revision !== revision || window.source !== source ||
          window.sourceSelectionSequence !== selection || editorSignature() !== signature) {
        throw superseded();
      }
    };

    const options = o !== null && typeof o === 'object' ? o : {};
    const request = {
      schema: 2,
      algorithm: PRESERVE_ALGORITHM,
      undefinedToken: token,
      result: encode({ stones: result && result.stones, palette: result && result.palette }),
      oldPoints: encode(oldPoints),
      oldLayers: encode(oldLayers),
      cfg: encode(cfg),
      oldCfg: encode(oldCfg),
      options: encode({
        width: options.width,
        height: options.height,
        diameter: options.diameter,
        holeExtra: options.holeExtra,
        gap: options.gap,
        density: options.density ?? 100,
      }),
      sameSource: Boolean(sameSource),
    };
    const requestText = JSON.stringify(request);
    let name = 'native_manual_preserve';
    let argument = request;
    if (workflow) {
      const type65 = window.type65;
      const config70 = window.config70;
      name = 'native_manual_workflow';
      argument = {
        schema: 1,
        algorithm: WORKFLOW_ALGORITHM,
        core: request,
        currentCfg: encode(sourceColorSettings(source)),
        cap: encode(config70 !== null && typeof config70 === 'object' && config70.cap !== undefined ? config70.cap : DEFAULT_CAP),
        hasText: Boolean(type65 && Array.isArray(type65.objects) && type65.objects.length > 0),
        prepared: encode(window.type65Prepared || []),
      };
    }

    let reply;
    try {
      reply = await invoke(name, { request: argument });
    } catch (failure) {
      current();
      throw new Error(hostMessage(failure));
    }
    current();
    const decoded = decode(reply);
    if (!isObject(decoded) || !Array.isArray(decoded.stones) || !Array.isArray(decoded.palette)) {
      throw new Error(INVALID_REPLY);
    }
    const manual = decoded.manual59;
    receipts.push({
      points: Array.isArray(oldPoints) ? oldPoints.length : 0,
      preserved: isObject(manual) && typeof manual.preserved === 'number' ? manual.preserved : 0,
      ms: now() - started,
      bytes: requestText.length,
      nativeOnly: true,
    });
    while (receipts.length > MAX_RECEIPTS) receipts.shift();

    const hasManual = hasOwn(decoded, 'manual59');
    const hasText = hasOwn(decoded, 'typography65');
    if (!hasManual && !hasText) return result;
    const out = Object.assign({}, result);
    out.stones = decoded.stones;
    out.palette = decoded.palette;
    if (hasManual) out.manual59 = manual;
    if (hasText) out.typography65 = true;
    return out;
  }

  function cancel() {
    epoch += 1;
  }

  const bridge = {
    get enabled() {
      return enabled();
    },
    preserve,
    workflow(result, oldPoints, oldLayers, cfg, o, sameSource, oldCfg) {
      return preserve(result, oldPoints, oldLayers, cfg, o, sameSource, oldCfg, true);
    },
    codec,
    get receipts() {
      return receipts.slice();
    },
    cancel,
  };
  Object.defineProperty(window, 'QMSNativeManual70Z', { value: Object.freeze(bridge), enumerable: true, configurable: true });

  // Every general cancel of the editor supersedes the running calls first.
  window.KVEditorShell.runFirst('cancelGeometryTasks', cancel);
})();
