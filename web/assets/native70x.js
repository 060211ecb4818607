// Exact SVG check: before the page writes any cutting SVG, the circles that stand in the file are
// checked by the host on the texts of their numbers, against the SVG's millimetre frame and against
// each other. Values with at most four decimals go to the host's integer layout check (units of
// 0.0001 mm); anything finer goes to its exact-decimal check, which never rounds.
//
// Loaded first and not deferred: the save paths of later scripts look it up when they run.
//
// Published: QMSNative70X { identity, validateSVG(content, physical), last }.
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMSNative70X')) return;

  const TEXT = Object.freeze({
    malformed: 'Cannot validate malformed SVG.',
    millimetres: 'Native SVG validation requires explicit millimeter dimensions.',
    refused: 'Native cutting check refused this SVG: clearance or frame violation. The design was not changed.',
    noHost: 'The desktop host is not available: this page runs outside the program.',
  });
  const MILLIMETRES = /^((?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?)mm$/;
  const FOUR_DECIMALS = /^([+-]?)(\d+)(?:\.(\d{0,4}))?$|^([+-]?)\.(\d{1,4})$/;
  const UNITS_PER_MM = 10000n;

  let last = null;

  function invoke(name, args) {
    const host = window.CorvensteadHost;
    if (!host || typeof host.invoke !== 'function') return Promise.reject(new Error(TEXT.noHost));
    return host.invoke(name, args);
  }

  // A text of at most four decimals as integer units of 0.0001, exactly; null for anything else.
  function fourDecimalUnits(text) {
    const match = FOUR_DECIMALS.exec(text);
    if (!match) return null;
    const sign = match[1] ?? match[4] ?? '';
    const whole = match[2] ?? '0';
    const fraction = (match[3] ?? match[5] ?? '').padEnd(4, '0');
    const units = BigInt(whole) * UNITS_PER_MM + BigInt(fraction);
    const signed = sign === '-' ? -units : units;
    const value = Number(signed);
    return Number.isSafeInteger(value) ? value : null;
  }

  function parseSvg(text) {
    let root = null;
    try {
      const parsed = new DOMParser().parseFromString(text, 'image/svg+xml');
      if (parsed.getElementsByTagName('parsererror').length === 0) root = parsed.documentElement;
    } catch (_) {
      root = null;
    }
    if (!root || root.localName !== 'svg') throw new Error(TEXT.malformed);
    return root;
  }

  function dimension(root, name) {
    const match = MILLIMETRES.exec(root.getAttribute(name) ?? '');
    if (!match) throw new Error(TEXT.millimetres);
    return match[1];
  }

  // The project's spacing when the caller names none: its gap, and its density unless the design
  // mixes stone sizes (whose holes are checked at normal spacing).
  function projectSpacing() {
    const session = window.QMSProjectAuthorityG139;
    const project = session && session.project && typeof session.project === 'object' ? session.project : null;
    const options = project && project.options && typeof project.options === 'object' ? project.options : {};
    // The mixed-size record stands in the body or in the document around it.
    const root = session && session.document && typeof session.document === 'object' ? session.document : null;
    const mixed = [project, root].some((holder) => holder !== null &&
      ['mixed', 'mixed70a'].some((key) => holder[key] !== undefined && holder[key] !== null));
    return {
      gap: Number.isFinite(options.gap) ? options.gap : 0,
      density: !mixed && Number.isFinite(options.density) ? options.density : 100,
    };
  }

  function numberText(value) {
    return typeof value === 'string' ? value : String(value);
  }

  async function toText(content) {
    if (typeof content === 'string') return content;
    if (typeof Blob !== 'undefined' && content instanceof Blob) return content.text();
    if (content instanceof ArrayBuffer || ArrayBuffer.isView(content)) return new TextDecoder().decode(content);
    return String(content ?? '');
  }

  async function validateSVG(content, physical = {}) {
    const started = performance.now();
    const root = parseSvg(await toText(content));
    const width = dimension(root, 'width');
    const height = dimension(root, 'height');
    const defaults = projectSpacing();
    const given = physical !== null && typeof physical === 'object' ? physical : {};
    const gap = numberText(given.gap ?? defaults.gap);
    const density = numberText(given.density ?? defaults.density);
    const circles = [...root.getElementsByTagNameNS('*', 'circle')].map((circle) => ({
      x: circle.getAttribute('cx') ?? '',
      y: circle.getAttribute('cy') ?? '',
      r: circle.getAttribute('r') ?? '',
    }));

    const units = [width, height, gap, density].map(fourDecimalUnits);
    const stoneUnits = circles.map((circle) => [circle.x, circle.y, circle.r].map(fourDecimalUnits));
    const coarse = units.every((value) => value !== null) &&
      stoneUnits.every((values) => values.every((value) => value !== null)) &&
      units[0] <= 600 * 10000 && units[1] <= 600 * 10000 &&
      stoneUnits.every((values) => values[2] <= 100 * 10000);

    let validator;
    let reply;
    if (coarse) {
      validator = 'four-decimal-integer';
      reply = await invoke('native_layout_inspect', {
        request: {
          width_units: units[0],
          height_units: units[1],
          gap_units: units[2],
          density_units: units[3],
          stones: stoneUnits,
        },
      });
    } else {
      validator = 'exact-decimal-r19';
      reply = await invoke('native_svg_decimal_inspect', {
        request: { width, height, gap, density, stones: circles },
      });
    }
    if (!reply || typeof reply !== 'object' || reply.pass !== true) throw new Error(TEXT.refused);
    last = Object.freeze({
      validator,
      pass: true,
      checked: reply.checked,
      elapsedMs: performance.now() - started,
      reply,
    });
    return last;
  }

  Object.defineProperty(window, 'QMSNative70X', {
    value: Object.freeze({
      identity: 'native70x-exact-svg-v1',
      validateSVG,
      get last() { return last; },
    }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
