// Text preservation bridge: the page's way to the host's text preservation (native_text_preservation_g137).
// `prepare` asks, text object by text object, whether the existing stones of a text can be reused,
// recoloured or must be built again (then the page's lettering generator builds them); `remove`
// deletes a text object with its stones once the host confirmed that none of them was edited by
// hand; `fit` asks whether Smart Fit may replace the given titles.
//
// Every call encodes its input with the manual bridge's codec (undefined values travel as markers
// of a fresh token), runs as a host job the page can cancel (the text object bridges' shared
// pattern), and is dropped with an AbortError when
// the design, its lettering, its configuration, its source or the page's busy markers changed while
// the host worked. Only `remove` changes the page, and only after every check passed.
//
// Global published here: QMSTextPreservationG137 { prepare(objects, options, existing, force),
// remove(id), fit(specs), run(operation, input, check) }.
(() => {
  'use strict';

  const shared = window.QMSNativeTextObjectBridge;
  if (!shared || Object.prototype.hasOwnProperty.call(window, 'QMSTextPreservationG137')) return;

  const UNAVAILABLE = 'Native text preservation is unavailable. Existing artwork retained.';
  const INVALID_PLAN = 'Invalid native text preparation plan. Existing artwork retained.';
  const INVALID_DELETION = 'Invalid native text deletion result.';
  const INVALID_PROJECTION = 'Invalid native text deletion projection.';
  const bridge = shared.create({
    command: 'native_text_preservation_g137',
    algorithm: 'text-preservation-g137-v1',
    base: 937000000,
    unavailableText: UNAVAILABLE,
    invalidText: 'Invalid native text preservation response. Existing artwork retained.',
    supersededText: 'Text preservation cancelled or superseded',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const sourceOf = () => (isObject(window.source) ? window.source : undefined);
  const pageStones = () => (Array.isArray(window.stones) ? window.stones : []);
  const pageObjects = () => (Array.isArray(window.type65) ? window.type65 : []);

  // A guard over `value`: the check it returns throws the AbortError once the bridge's epoch, the
  // design's revision, its source or the source's data, the source selection, or the JSON text of
  // the encoded page state and value differ from when the guard was made.
  function createGuard(value) {
    const { encode } = bridge.codec();
    const stamp = () => {
      const source = sourceOf();
      return JSON.stringify(encode([window.stones, window.layers, window.options, window.type65,
        window.type65Prepared, window.config70, source ? source.colorSettings : undefined, window.mixed70a,
        window.staged70a, window.type65Revision, window.fit67Revision, window.pending, window.loading,
        window.type65Busy, window.fit67Busy, value]));
    };
    return bridge.guard(stamp);
  }

  // `check`: the caller's own guard, run with the request's guard at every step.
  async function run(operation, input, check) {
    const codec = bridge.codec();
    const guard = createGuard(input);
    const encoded = codec.encode(input);
    return bridge.call({
      operation,
      codec,
      encoded,
      objectOut: true,
      check: () => {
        if (typeof check === 'function') check();
        guard();
      },
    });
  }

  function context(existing) {
    const source = sourceOf();
    const settings = source && isObject(source.colorSettings) ? source.colorSettings : undefined;
    return {
      existing,
      objects: pageObjects(),
      layers: Array.isArray(window.layers) ? window.layers : [],
      clusters: settings && Array.isArray(settings.clusters) ? settings.clusters : [],
    };
  }

  // The settings a text's stones are made under, as the host compares them with `textPhysical65`.
  function physicalSignature(options) {
    const o = isObject(options) ? options : {};
    return JSON.stringify([o.width, o.height, o.diameter, o.holeExtra, o.gap, o.density, o.spaceX, o.spaceY]);
  }

  async function prepare(objects, options, existing = pageStones(), force = false) {
    const check = createGuard([objects, options, existing, force]);
    const answer = [];
    for (const spec of objects) {
      check();
      const plan = await run('prepare', Object.assign(context(existing), {
        spec,
        specKey: JSON.stringify(spec),
        previousKeys: pageObjects().map((object) => JSON.stringify(object)),
        physical: physicalSignature(options),
        force: Boolean(force),
      }), check);
      const action = isObject(plan) ? plan.action : undefined;
      if (action === 'generate') {
        // The stones of a text are built by the page's lettering generator, part of the lettering editor.
        if (typeof window.type65Generate !== 'function') throw new Error(UNAVAILABLE);
        answer.push(await window.type65Generate(spec, options));
        check();
      } else if ((action === 'reuse' || action === 'recolor') && isObject(plan.prepared) &&
                 Array.isArray(plan.prepared.points)) {
        answer.push(plan.prepared);
      } else {
        throw new Error(INVALID_PLAN);
      }
    }
    check();
    return answer;
  }

  // Safe integers from 0 up to `count` - 1, strictly increasing.
  function validProjection(list, count) {
    if (!Array.isArray(list)) return false;
    let last = -1;
    for (const index of list) {
      if (!Number.isSafeInteger(index) || index <= last || index >= count) return false;
      last = index;
    }
    return true;
  }

  async function remove(id) {
    const stones = pageStones();
    const objects = pageObjects();
    const out = await run('delete', Object.assign(context(stones), { id }));
    if (typeof out.exists !== 'boolean') throw new Error(INVALID_DELETION);
    if (!out.exists) return false;
    if (!validProjection(out.keep, stones.length) || !validProjection(out.keepObjects, objects.length)) {
      throw new Error(INVALID_PROJECTION);
    }
    // The undo checkpoint and the refresh of the design, the text list and the text form belong to
    // the lettering editor; without them nothing is changed.
    if (typeof window.checkpoint !== 'function' || typeof window.refreshType65 !== 'function') {
      throw new Error(UNAVAILABLE);
    }
    window.checkpoint();
    window.stones = out.keep.map((index) => stones[index]);
    window.type65 = out.keepObjects.map((index) => objects[index]);
    window.refreshType65({ resetForm: true });
    if (typeof window.recordCommitted === 'function') window.recordCommitted();
    return true;
  }

  function fit(specs) {
    return run('fit', Object.assign(context(pageStones()), { specs }));
  }

  Object.defineProperty(window, 'QMSTextPreservationG137', {
    value: Object.freeze({ prepare, remove, fit, run }),
    enumerable: true,
    configurable: true,
  });
})();
