// Text composition bridge: the page's way to the host's text composition (native_text_composition_g135).
// `assemble` merges prepared lettering rows with the other stones and the palette of a design,
// adding palette layers for new colours under the eight-colour rule; `budget` checks a merged design
// against the whole-design colour cap of the generation configuration when a source image is present.
//
// Every call encodes its input with the manual bridge's codec (undefined values travel as markers
// of a fresh token), runs as a host job the page can cancel (the text object bridges' shared
// pattern), and is dropped with an AbortError when the design, its lettering, its configuration or
// its source changed while the host worked. The script only answers values; it never changes the
// design.
//
// Global published here: QMSTextCompositionG135 { run(operation, input), assemble(basePoints,
// baseLayers, prepared), budget(design) }.
(() => {
  'use strict';

  const shared = window.QMSNativeTextObjectBridge;
  if (!shared || Object.prototype.hasOwnProperty.call(window, 'QMSTextCompositionG135')) return;

  const INVALID_ASSEMBLY = 'Invalid native text assembly. Existing artwork retained.';
  const bridge = shared.create({
    command: 'native_text_composition_g135',
    algorithm: 'text-composition-g135-v1',
    base: 935000000,
    unavailableText: 'Native text composition is unavailable. Existing artwork retained.',
    invalidText: 'Invalid native text composition response. Existing artwork retained.',
    supersededText: 'Text composition cancelled or superseded',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const sourceOf = () => (isObject(window.source) ? window.source : undefined);

  // The state a result is only valid for: the bridge's epoch, counters, the selected source and its
  // data, and the JSON text of the encoded design (stones, palette, options, text objects, prepared
  // lettering, configuration, colour settings, lettering and Smart Fit revisions, mixed-size and
  // staged states) and of the encoded input.
  function takeSnapshot(input, encode) {
    const stamp = () => {
      const source = sourceOf();
      return JSON.stringify(encode([window.stones, window.layers, window.options, window.type65,
        window.type65Prepared, window.config70, source ? source.colorSettings : undefined, window.type65Revision,
        window.fit67Revision, window.mixed70a, window.staged70a]));
    };
    const encoded = encode(input);
    const design = bridge.guard(stamp);
    const inputText = JSON.stringify(encoded);
    const check = () => {
      design();
      if (inputText !== JSON.stringify(encode(input))) throw bridge.superseded();
    };
    return { encoded, check };
  }

  async function run(operation, input) {
    const codec = bridge.codec();
    const { encoded, check } = takeSnapshot(input, codec.encode);
    const out = await bridge.call({ operation, codec, encoded, check });
    if (operation === 'assemble' && !(isObject(out) && Array.isArray(out.points) && Array.isArray(out.layers))) {
      throw new Error(INVALID_ASSEMBLY);
    }
    return out;
  }

  function assemble(basePoints, baseLayers, prepared) {
    return run('assemble', { basePoints, baseLayers, prepared });
  }

  function budget(design) {
    const config = isObject(window.config70) ? window.config70 : {};
    return run('budget', { out: design, hasSource: sourceOf() !== undefined, cap: config.cap });
  }

  Object.defineProperty(window, 'QMSTextCompositionG135', {
    value: Object.freeze({ run, assemble, budget }),
    enumerable: true,
    configurable: true,
  });
})();
