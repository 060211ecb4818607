// Palette remap bridge of the ordinary editor: when the user restricts an image design to chosen
// stone colours (or changes them), the host moves the source-colour clusters onto the allowed
// colours (native_palette_remap) and the page rebuilds its layers from the per-stone colours.
//
// It replaces the ordinary editor's own remap function (`remapPalette`) and keeps that function as
// `reference`. Where the project session is the editing model there is no such function and the
// script stays dormant.
//
// Global published here (only when the host bridge and the page's remap function exist):
//   QMSNativePaletteRemapR10 { active, receipts(), reference }
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativePaletteRemapR10')) return;
  const reference = window.remapPalette;
  if (typeof reference !== 'function' || window.QMSProjectAuthorityG139) return;

  const ALGORITHM = 'manual-palette-remap-r10-v1';
  const HEX = /^#[0-9a-fA-F]{6}$/;
  const MAX_RECEIPTS = 100;
  const MAX_COLORS = 8;
  const UNAVAILABLE = 'Native palette remapping is unavailable. Existing colors are retained.';
  const BUSY = 'Finish the current operation before changing the palette.';
  const INVALID_REPLY = 'Invalid native palette response; existing colors retained.';
  const TOO_MANY = 'This project supports eight colors. Merge a color or choose one already used.';
  const KEEP_ONE = 'Keep at least one selected color.';
  const SUPERSEDED = 'Palette change cancelled or superseded';

  let epoch = 0;
  let running = false;
  const receiptList = [];

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());
  const deepCopy = (value) => JSON.parse(JSON.stringify(value === undefined ? null : value));

  function superseded() {
    if (typeof DOMException === 'function') return new DOMException(SUPERSEDED, 'AbortError');
    const error = new Error(SUPERSEDED);
    error.name = 'AbortError';
    return error;
  }

  const settingsOf = () => (isObject(window.source) && isObject(window.source.colorSettings)
    ? window.source.colorSettings : null);
  const nativeBackend = () => isObject(window.QMSNativeFilled70X) && window.QMSNativeFilled70X.backend === 'native';
  const fidelity = () => isObject(window.QMSFeatureFlags70Z) && window.QMSFeatureFlags70Z.fidelity60 === true;

  // Everything a reply is only valid for.
  function stamp() {
    const settings = settingsOf();
    return JSON.stringify([
      epoch, window.revision, window.sourceSelectionSequence,
      window.selected instanceof Set ? Array.from(window.selected) : null,
      settings, nativeBackend(),
      typeof window.snapshot === 'function' ? window.snapshot() : [window.stones, window.layers],
      Array.isArray(window.undoStack) ? window.undoStack.length : null,
    ]);
  }

  function checkReply(reply, count) {
    if (!isObject(reply) || reply.algorithm !== ALGORITHM || !Array.isArray(reply.clusters) ||
        !Array.isArray(reply.hexes) || reply.hexes.length !== count ||
        !reply.hexes.every((hex) => typeof hex === 'string' && HEX.test(hex))) {
      throw new Error(INVALID_REPLY);
    }
    return reply;
  }

  // New layers: the distinct lower-cased colours in order of first use, each keeping the `hidden`
  // of an old layer of that colour as the stage reads it (a 1 or "yes" from a file stays hidden).
  function rebuildLayers(hexes, oldLayers) {
    const index = new Map();
    const layers = [];
    const colors = hexes.map((hex) => {
      const color = hex.toLowerCase();
      if (!index.has(color)) {
        const old = oldLayers.find((layer) => isObject(layer) && typeof layer.color === 'string' &&
          layer.color.toLowerCase() === color);
        index.set(color, layers.length);
        layers.push({ color, hidden: old ? window.KVStoneRules.layerHidden(old) : false });
      }
      return index.get(color);
    });
    if (layers.length > MAX_COLORS) throw new Error(TOO_MANY);
    return { layers, colors };
  }

  async function remap(change = {}) {
    if (!nativeBackend()) throw new Error(UNAVAILABLE);
    const settings = settingsOf();
    if (!settings) return false;
    if (running || window.busy70a === true) throw new Error(BUSY);
    const previous = { onlySelected: settings.onlySelected, allowedIds: settings.allowedIds };
    if (Array.isArray(change.allowedIds) && change.allowedIds.length === 0 &&
        (change.onlySelected ?? settings.onlySelected) === true) {
      throw new Error(KEEP_ONE);
    }
    if (change.onlySelected !== undefined) settings.onlySelected = change.onlySelected;
    if (change.allowedIds !== undefined) settings.allowedIds = change.allowedIds.slice();
    running = true;
    const started = now();
    try {
      const stones = window.stones || [];
      const request = deepCopy({
        schema: 1,
        algorithm: ALGORITHM,
        fidelity: fidelity(),
        stones,
        layers: window.layers || [],
        settings,
      });
      const before = stamp();
      const reply = await host.invoke('native_palette_remap', { request });
      if (stamp() !== before) throw superseded();
      checkReply(reply, stones.length);
      const rebuilt = rebuildLayers(reply.hexes, window.layers || []);
      if (typeof window.checkpoint === 'function') window.checkpoint('Palette');
      settings.clusters = reply.clusters;
      stones.forEach((stone, i) => {
        stone.color = rebuilt.colors[i];
      });
      window.layers = rebuilt.layers;
      if (typeof window.markDirty === 'function') window.markDirty();
      if (typeof window.render === 'function') window.render();
      receiptList.push({ algorithm: reply.algorithm, stones: stones.length, ms: now() - started });
      if (receiptList.length > MAX_RECEIPTS) receiptList.splice(0, receiptList.length - MAX_RECEIPTS);
      return true;
    } catch (failure) {
      settings.onlySelected = previous.onlySelected;
      settings.allowedIds = previous.allowedIds;
      throw failure;
    } finally {
      running = false;
    }
  }

  window.remapPalette = remap;

  window.KVEditorShell.runFirst('cancelGeometryTasks', () => {
    epoch += 1;
  });

  Object.defineProperty(window, 'QMSNativePaletteRemapR10', {
    value: Object.freeze({
      active: true,
      receipts: () => receiptList.map((receipt) => Object.assign({}, receipt)),
      reference,
    }),
    enumerable: true,
    configurable: true,
  });
})();
