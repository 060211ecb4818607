// Colour policy bridge: the page's way to the host's image colour policy (native_color_policy_g136).
// `map` colours a generated design under the colour configuration's whole-design cap: the host
// plans which stones are free, the page samples the source image for them in mode "original"
// (through the colour bridge's original-colour job) and the host composes palette and stones.
// `single` gives every image stone one colour while lettering keeps its own.
//
// Every call encodes its input with the manual bridge's codec (undefined values travel as markers
// of a fresh token), runs as a host job the page can cancel, and is dropped with an AbortError
// when the design, its colours or its source changed while the host worked.
//
// Global published here (only when the host bridge exists):
//   QMSColorPolicyG136 { map(options), single(hex, options), run(operation, input, check) }
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSColorPolicyG136')) return;

  const ALGORITHM = 'color-policy-g136-v1';
  const ORIGINAL_ALGORITHM = 'original-footprint64-70-v1';
  const JOB_BASE = 936000000;
  const MAX_CAP = 256;
  const DEFAULT_CONFIG = Object.freeze({ mode: 'legacy', cap: 8 });

  const INVALID_REPLY = 'Invalid native color policy response. Existing artwork retained.';
  const INVALID_PLAN = 'Invalid native color allocation plan. Existing artwork retained.';
  const INVALID_COMPOSITION = 'Invalid native color composition. Existing artwork retained.';
  const SUPERSEDED = 'Color policy cancelled or superseded';
  const NO_CODEC = 'Native color policy is unavailable. Existing artwork retained.';
  const NO_SOURCE = 'Original Image Colors need the source image. Existing artwork retained.';

  let sequence = 0;
  let epoch = 0;
  const inFlight = new Set();

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  function superseded() {
    if (typeof DOMException === 'function') return new DOMException(SUPERSEDED, 'AbortError');
    const error = new Error(SUPERSEDED);
    error.name = 'AbortError';
    return error;
  }

  function randomToken() {
    const crypto = window.crypto;
    if (crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
    const bytes = new Uint8Array(16);
    crypto.getRandomValues(bytes);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  function codecFor(token) {
    const manual = window.QMSNativeManual70Z;
    if (!manual || typeof manual.codec !== 'function') throw new Error(NO_CODEC);
    return manual.codec(token);
  }

  const colourSettings = () => (isObject(window.source) ? window.source.colorSettings : undefined);

  // The state a call's result is only valid for: counters, the selected source and its data, and a
  // JSON stamp of the design (stones, layers, options, lettering and prepared lettering, colour
  // configuration, source colour settings, mixed-size state) and of the call's own input.
  function takeGuard(input, encode) {
    const stamp = () => JSON.stringify(encode([window.stones, window.layers, window.options, window.type65,
      window.type65Prepared, window.config70, colourSettings(), window.mixed70a, input]));
    const taken = {
      epoch,
      revision: window.revision,
      colorRevision: window.colorRevision,
      source: window.source,
      sourceData: isObject(window.source) ? window.source.data : undefined,
      sourceSelectionSequence: window.sourceSelectionSequence,
      stamp: stamp(),
    };
    return () => {
      if (taken.epoch !== epoch || taken.revision !== window.revision || taken.colorRevision !== window.colorRevision ||
          taken.source !== window.source ||
          taken.sourceData !== (isObject(window.source) ? window.source.data : undefined) ||
          taken.sourceSelectionSequence !== window.sourceSelectionSequence || taken.stamp !== stamp()) {
        throw superseded();
      }
    };
  }

  // One host job. `check` runs after the host answered (success or failure): a superseded call
  // ends with its AbortError rather than with the host's answer.
  async function run(operation, input, check) {
    sequence += 1;
    const jobId = JOB_BASE + sequence;
    const token = randomToken();
    const { encode, decode } = codecFor(token);
    const request = { schema: 1, algorithm: ALGORITHM, undefinedToken: token, operation, input: encode(input) };
    const guard = typeof check === 'function' ? check : takeGuard(input, encode);
    inFlight.add(jobId);
    let reply;
    try {
      reply = await host.invoke('native_color_policy_g136', { request, jobId });
    } catch (failure) {
      guard();
      throw failure;
    } finally {
      inFlight.delete(jobId);
    }
    guard();
    if (!isObject(reply) || reply.schema !== 1 || reply.algorithm !== ALGORITHM || reply.operation !== operation ||
        reply.jobId !== jobId || !isObject(reply.out)) {
      throw new Error(INVALID_REPLY);
    }
    return decode(reply.out);
  }

  function checkPlan(plan, length) {
    const free = plan && plan.free;
    if (!Array.isArray(free) || !Number.isInteger(plan.availableCap) || plan.availableCap < 0 ||
        plan.availableCap > MAX_CAP) {
      throw new Error(INVALID_PLAN);
    }
    let last = -1;
    for (const index of free) {
      if (!Number.isSafeInteger(index) || index <= last || index >= length) throw new Error(INVALID_PLAN);
      last = index;
    }
    return plan;
  }

  function checkComposition(out, length) {
    if (!isObject(out) || !Array.isArray(out.stones) || out.stones.length !== length || !Array.isArray(out.layers)) {
      throw new Error(INVALID_COMPOSITION);
    }
    return out;
  }

  // The source frame the original colours are sampled from: the caller's, else the selected
  // source's decoded frame.
  function sourceFrame(given) {
    const frame = given || (isObject(window.source) ? window.source.frame : undefined);
    if (!isObject(frame) || !(frame.rgba instanceof Uint8Array) || !Number.isInteger(frame.width) ||
        !Number.isInteger(frame.height)) {
      throw new Error(NO_SOURCE);
    }
    return frame;
  }

  async function sampleOriginal(list, free, cap, options, check) {
    const colour = window.QMSNativeColor70Z;
    if (!colour || typeof colour.run !== 'function') throw new Error(NO_SOURCE);
    const frame = sourceFrame(options.image);
    const physical = options.physical || window.options || {};
    const settings = colourSettings();
    const saved = isObject(settings) && typeof settings.nativeColorProfile70z === 'string'
      ? settings.nativeColorProfile70z : null;
    const mathProfile = await colour.resolveProfile(saved);
    check();
    const points = free.map((index) => {
      const stone = list[index];
      const point = { x: stone.x, y: stone.y };
      if (typeof stone.diameter === 'number') point.diameter = stone.diameter;
      return point;
    });
    const result = await colour.run('original', {
      schema: 1,
      algorithm: ORIGINAL_ALGORITHM,
      mathProfile,
      width: frame.width,
      height: frame.height,
      rgba: frame.rgba,
      options: { width: physical.width, height: physical.height, diameter: physical.diameter },
      points,
      cap,
      captureTiming: false,
    }, check);
    check();
    if (!isObject(result) || !Array.isArray(result.colors) || result.colors.length !== free.length) {
      throw new Error(INVALID_COMPOSITION);
    }
    return result.colors;
  }

  function commonInput(options) {
    const settings = colourSettings();
    return {
      clusters: Array.isArray(options.clusters) ? options.clusters
        : (isObject(settings) && Array.isArray(settings.clusters) ? settings.clusters : []),
      config: options.config || window.config70 || DEFAULT_CONFIG,
    };
  }

  async function map(options = {}) {
    const list = options.list || window.stones || [];
    const shown = window.stones || [];
    const input = Object.assign(commonInput(options), {
      list,
      layers: options.layers || window.layers || [],
      current: options.current || shown,
      currentLayers: options.currentLayers || window.layers || [],
      sameList: list === shown,
      excluded: options.excluded || [],
      prepared: options.prepared || window.type65Prepared || [],
    });
    const check = takeGuard(input, codecFor(randomToken()).encode);
    const plan = checkPlan(await run('prepare', input, check), list.length);
    const finish = Object.assign({}, input);
    if (input.config && input.config.mode === 'original') {
      finish.assigned = plan.free.length === 0 ? []
        : await sampleOriginal(list, plan.free, plan.availableCap, options, check);
    }
    return checkComposition(await run('finish', finish, check), list.length);
  }

  async function single(hex, options = {}) {
    const list = options.list || window.stones || [];
    const input = Object.assign(commonInput(options), {
      list,
      layers: options.layers || window.layers || [],
      hex,
    });
    return checkComposition(await run('single', input), list.length);
  }

  // A cancel of the page's geometry work ends every policy job in flight.
  window.KVEditorShell.runFirst('cancelGeometryTasks', () => {
    epoch += 1;
    for (const jobId of inFlight) window.KVEditorShell.cancelJobQuietly(jobId);
  });

  Object.defineProperty(window, 'QMSColorPolicyG136', {
    value: Object.freeze({ map, single, run }),
    enumerable: true,
    configurable: true,
  });
})();
