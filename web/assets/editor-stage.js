// Stone view: draws the open project's stones over the design frame, marks the ones protected from
// repair, and lets the user zoom, pan, select, erase and add. The view is a plain affine map:
// screen = design mm × zoom + pan, with zoom in CSS pixels per millimetre. The stage never changes
// the document itself: deleting and adding are host edits sent through the project session layer,
// and the stage redraws from the mirror that layer reloads.
//
// Published: KVEditorStage { canvas, zoom, pan, view, tool, activeLayer, background, selection,
// addPreview, select(), clearSelection(), hitTest(), fit(), zoomBy(), setView(), toScreen(), toDesign(),
// requestDraw(), drawNow(), addOverlay(), addUnderlay() }.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  if (!shell || Object.prototype.hasOwnProperty.call(window, 'KVEditorStage')) return;
  const stage = shell.byId('kv-stage');
  if (!stage) return;

  const TOOLS = Object.freeze(['select', 'pan', 'add', 'erase']);
  const TOOL_LABELS = { select: 'Select', pan: 'Pan', add: 'Add', erase: 'Erase' };
  const BACKGROUND = '#ffffff';
  const PORTRAIT_BACKGROUND = '#080808';
  const FRAME_STROKE = { light: '#8d87a0', dark: '#6b6680' };
  // A selected stone wears two rings: a light one on its rim and a dark one around that, so it
  // stands out on pale and on dark artwork alike, whatever its own colour.
  const SELECTION_RING = { inner: '#ffffff', outer: '#1d1430' };
  const BAND_STROKE = { light: '#5a3d9c', dark: '#e6dcff' };
  // A stone kept fixed through a repair wears a ring inside its disc, light with dark edges, so it
  // shows on any stone colour and never hides under the selection rings on the hole outline.
  const PROTECTION_MARK = { light: '#ffd43b', dark: '#1d1430' };
  const MARK_RADIUS = 0.55;     // of the stone's radius
  const MARK_HALF_WIDTH = 0.12; // of the stone's radius, never under half a screen pixel
  const MIN_ZOOM = 0.02;        // px per mm: a 600 mm frame still spans a dozen pixels
  const MAX_ZOOM = 2000;        // px per mm: well inside what the host accepts with an add
  const ZOOM_STEP = 1.25;
  const WHEEL_RATE = 0.0015;    // per wheel pixel: a mouse notch of 100 px zooms by about 1.16
  const CLICK_SLOP = 4;         // CSS px a press may wander and still count as a click
  const PICK_MIN = 3;           // CSS px: tiny stones at low zoom stay clickable
  const FIT_MARGIN = 16;        // CSS px around the fitted frame
  // The named stone colours the layers are called by (the host's own range of stone colours).
  const NAMED_COLORS = Object.freeze([
    ['black', '#181818'], ['white', '#f5f5f5'], ['gray', '#808080'], ['silver', '#c0c0c0'], ['red', '#d32f2f'],
    ['dark-red', '#851c2c'], ['orange', '#ff8800'], ['yellow', '#f2cf24'], ['lime', '#9bcc31'], ['green', '#00aa44'],
    ['dark-green', '#16633b'], ['teal', '#008a91'], ['light-blue', '#80c6ed'], ['blue', '#2874cf'], ['navy', '#24365a'],
    ['purple', '#7655c5'], ['dark-purple', '#49316d'], ['pink', '#d94f99'], ['light-pink', '#efabc9'], ['brown', '#835632'],
    ['cream', '#eee2bf'], ['gold', '#c9a227'],
  ]);
  // Tools the host can carry out; a tool the host stops carrying out is taken away with offerTool.
  const offered = new Set(['select', 'pan', 'add', 'erase']);

  const authority = () => window.QMSProjectAuthorityG139 || null;
  const { isObject } = shell;
  const finite = (value) => typeof value === 'number' && Number.isFinite(value);
  const clampZoom = (zoom) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));

  // A pixel as one 32-bit word, packed through its bytes (R, G, B, A in memory) so that the word
  // matches ImageData on any byte order. Words stay signed: a typed-array store wraps them, and the
  // engine keeps them on its integer path.
  const pixelWord = new Int32Array(1);
  const pixelBytes = new Uint8Array(pixelWord.buffer);
  function packed({ r, g, b }) {
    pixelBytes[0] = r;
    pixelBytes[1] = g;
    pixelBytes[2] = b;
    pixelBytes[3] = 255;
    return pixelWord[0];
  }

  // Where each byte of a pixel lies in its word on this machine, as a shift.
  const [RED_SHIFT, GREEN_SHIFT, BLUE_SHIFT, ALPHA_SHIFT] = packed({ r: 1, g: 0, b: 0 }) === (1 | (255 << 24))
    ? [0, 8, 16, 24] : [24, 16, 8, 0];

  const rgbOf = (hex) => {
    const value = parseInt(hex.slice(1), 16);
    return { r: (value >> 16) & 255, g: (value >> 8) & 255, b: value & 255 };
  };

  // ---- Elements -----------------------------------------------------------------------------------

  const canvas = document.createElement('canvas');
  canvas.id = 'kv-stage-canvas';
  canvas.className = 'kv-stage-canvas';
  canvas.tabIndex = 0;
  canvas.setAttribute('role', 'img');
  canvas.setAttribute('aria-label', 'Stone view');
  const context = canvas.getContext('2d', { alpha: false });

  const tools = document.createElement('div');
  tools.className = 'kv-stage-tools';
  tools.setAttribute('role', 'toolbar');
  tools.setAttribute('aria-label', 'Stone view');

  function button(text, label, onClick) {
    const element = document.createElement('button');
    element.type = 'button';
    element.textContent = text;
    if (label) element.setAttribute('aria-label', label);
    element.addEventListener('click', window.safe(onClick));
    return element;
  }

  const toolButtons = new Map();
  for (const name of TOOLS) {
    const element = button(TOOL_LABELS[name], null, () => setTool(name));
    element.dataset.tool = name;
    element.setAttribute('aria-pressed', 'false');
    element.hidden = !offered.has(name);
    toolButtons.set(name, element);
    tools.append(element);
  }

  const gap = () => {
    const element = document.createElement('span');
    element.className = 'kv-stage-gap';
    return element;
  };

  const zoomOut = button('\u2212', 'Zoom out', () => zoomAtCentre(1 / ZOOM_STEP));
  const zoomIn = button('+', 'Zoom in', () => zoomAtCentre(ZOOM_STEP));
  const fitButton = button('Fit', 'Fit the design in the view', () => fit());
  const zoomReadout = document.createElement('output');
  zoomReadout.className = 'kv-stage-zoom';
  zoomReadout.setAttribute('aria-label', 'Zoom, screen pixels per millimetre');

  const layerLabel = document.createElement('label');
  layerLabel.className = 'kv-stage-layer';
  layerLabel.textContent = 'Layer ';
  const layerSwatch = document.createElement('span');
  layerSwatch.className = 'kv-stage-swatch';
  layerSwatch.setAttribute('aria-hidden', 'true');
  const layerSelect = document.createElement('select');
  layerSelect.id = 'kv-stage-layer';
  layerLabel.append(layerSwatch, layerSelect);
  layerSelect.addEventListener('change', () => {
    activeLayer = Number(layerSelect.value);
    rememberActiveColour();
    showLayerSwatch();
    letAddPreviewGo();
  });

  const selectColourButton = button('Select colour', null, () => selectChosenColour());
  selectColourButton.id = 'kv-stage-select-layer';
  selectColourButton.disabled = true;  // until a project's colours are shown

  tools.append(gap(), zoomOut, zoomReadout, zoomIn, fitButton, gap(), layerLabel, selectColourButton);
  stage.append(canvas, tools);

  // ---- View -----------------------------------------------------------------------------------------

  let zoom = 1;
  // The host move gesture of a drag of stones in progress (the session layer's handle), or null.
  let dragHandle = null;
  let panX = 0;
  let panY = 0;
  let cssWidth = 0;
  let cssHeight = 0;
  let ratio = 1;
  // Follows the frame on resizes until the user zooms or pans.
  let fitted = false;
  let needsFit = true;
  // The height of the tool bar the fitted frame was placed under.
  let fittedToolsHeight = 0;
  let shownSession = null;

  const toScreen = (x, y) => ({ x: x * zoom + panX, y: y * zoom + panY });
  const toDesign = (sx, sy) => ({ x: (sx - panX) / zoom, y: (sy - panY) / zoom });

  // The page's views and gestures (a drag in progress, a move preview) watch this to cancel.
  function viewChanged() {
    // The offset of a drag is measured in the view it began in: another view ends the drag.
    if (dragHandle !== null) endDrag(true);
    zoomReadout.textContent = `${zoom.toFixed(zoom < 10 ? 2 : 1)} px/mm`;
    document.dispatchEvent(new CustomEvent('kv:stage-view', { detail: { zoom, panX, panY } }));
    requestDraw();
  }

  function setView(nextZoom, nextPanX, nextPanY) {
    if (!finite(nextZoom) || !finite(nextPanX) || !finite(nextPanY)) return;
    zoom = clampZoom(nextZoom);
    panX = nextPanX;
    panY = nextPanY;
    fitted = false;
    viewChanged();
  }

  // Zooms by `factor` keeping the design point under (sx, sy) where it is on screen.
  function zoomBy(factor, sx, sy) {
    if (!finite(factor) || factor <= 0) return;
    const anchor = toDesign(sx, sy);
    const next = clampZoom(zoom * factor);
    setView(next, sx - anchor.x * next, sy - anchor.y * next);
  }

  function zoomAtCentre(factor) {
    zoomBy(factor, cssWidth / 2, cssHeight / 2);
  }

  // The rectangle fit shows: the design frame, grown to take in stones placed outside it.
  function contentBounds() {
    if (!model) return null;
    let { minX, minY, maxX, maxY } = model.frame;
    if (model.count > 0) {
      minX = Math.min(minX, model.bounds.minX - model.holeRadius);
      minY = Math.min(minY, model.bounds.minY - model.holeRadius);
      maxX = Math.max(maxX, model.bounds.maxX + model.holeRadius);
      maxY = Math.max(maxY, model.bounds.maxY + model.holeRadius);
    }
    if (!(maxX > minX) || !(maxY > minY)) return null;
    return { minX, minY, maxX, maxY };
  }

  function fit() {
    refreshModel();
    const bounds = contentBounds();
    if (!bounds || cssWidth <= 0 || cssHeight <= 0) {
      needsFit = true;
      return;
    }
    fittedToolsHeight = tools.offsetHeight;
    const top = fittedToolsHeight + FIT_MARGIN;
    // The stone count sits at the foot of the stage: the fitted frame stays clear of it.
    const caption = stage.querySelector('.kv-project-summary');
    const bottom = FIT_MARGIN + (caption ? caption.offsetHeight + 8 : 0);
    const spareWidth = Math.max(1, cssWidth - 2 * FIT_MARGIN);
    const spareHeight = Math.max(1, cssHeight - top - bottom);
    const width = bounds.maxX - bounds.minX;
    const height = bounds.maxY - bounds.minY;
    zoom = clampZoom(Math.min(spareWidth / width, spareHeight / height));
    panX = FIT_MARGIN + (spareWidth - width * zoom) / 2 - bounds.minX * zoom;
    panY = top + (spareHeight - height * zoom) / 2 - bounds.minY * zoom;
    fitted = true;
    needsFit = false;
    viewChanged();
  }

  // ---- The drawing model: built once per mirror, read by every frame ------------------------------

  let model = null;

  function layerColour(layer) {
    return isObject(layer) && typeof layer.color === 'string' && /^#[0-9a-fA-F]{6}$/.test(layer.color)
      ? layer.color : null;
  }

  // The document's own flags, read as every page script reads them (stone-rules.js).
  const layerHidden = (layer) => window.KVStoneRules.layerHidden(layer);

  function buildModel(body, root) {
    const stones = Array.isArray(body.stones) ? body.stones : [];
    const layers = Array.isArray(body.layers) ? body.layers : [];
    const options = isObject(body.options) ? body.options : {};
    const diameter = finite(options.diameter) && options.diameter > 0 ? options.diameter : 0;
    const holeExtra = finite(options.holeExtra) && options.holeExtra > 0 ? options.holeExtra : 0;
    const width = finite(options.width) && options.width > 0 ? options.width : 0;
    const height = finite(options.height) && options.height > 0 ? options.height : 0;
    const source = isObject(body.source) ? body.source : null;

    const count = stones.length;
    // A mixed-size design is cut at each stone's own size, and drawn at it: its discs and their hole
    // rings follow the size catalogue, stone by stone.
    const mixed = window.KVStoneRules.mixedRecord(root, body);
    const discOf = mixed !== null ? window.KVStoneRules.shownStoneReader(mixed, diameter / 2) : null;
    const holeOf = mixed !== null ? window.KVStoneRules.shownHoleReader(mixed, (diameter + holeExtra) / 2) : null;
    const plainRadius = diameter / 2;
    const plainHole = (diameter + holeExtra) / 2;
    const radii = new Float64Array(count);
    const holeRadii = new Float64Array(count);
    if (discOf === null) radii.fill(plainRadius);
    if (holeOf === null) holeRadii.fill(plainHole);
    const xs = new Float64Array(count);
    const ys = new Float64Array(count);
    // Layer of each stone, or -1 for a stone that is not drawn (hidden layer, bad record).
    const layerOf = new Int32Array(count);
    const layerCount = layers.length;
    const visible = Uint8Array.from(layers, (layer) => (layerColour(layer) !== null && !layerHidden(layer) ? 1 : 0));
    const perLayer = layers.map(() => 0);
    let minX = Infinity;
    let minY = Infinity;
    let maxX = -Infinity;
    let maxY = -Infinity;
    // The drawn stones that a repair keeps where they are (their own protection flags), packed as
    // x, y pairs in document order, one list per disc radius.
    const { protectionFlagged } = window.KVStoneRules;
    const guarded = new Map();
    const marked = new Uint8Array(count);
    // One pass over the stones reads each of them once: a design of 50,000 is read after every edit.
    for (let i = 0; i < count; i += 1) {
      const stone = stones[i];
      const record = isObject(stone);
      const x = record ? stone.x : NaN;
      const y = record ? stone.y : NaN;
      const layer = record && Number.isSafeInteger(stone.color) ? stone.color : -1;
      xs[i] = x;
      ys[i] = y;
      if (discOf !== null) radii[i] = discOf(stone);
      if (holeOf !== null) holeRadii[i] = holeOf(stone);
      if (!(finite(x) && finite(y) && layer >= 0 && layer < layerCount && visible[layer] === 1)) {
        layerOf[i] = -1;
        continue;
      }
      layerOf[i] = layer;
      perLayer[layer] += 1;
      if (x < minX) minX = x;
      if (x > maxX) maxX = x;
      if (y < minY) minY = y;
      if (y > maxY) maxY = y;
      if (protectionFlagged(stone)) {
        const radius = radii[i];
        if (!guarded.has(radius)) guarded.set(radius, []);
        guarded.get(radius).push(x, y);
        marked[i] = 1;
      }
    }
    const bounds = { minX, minY, maxX, maxY };
    const marks = [...guarded].map(([radius, points]) => ({ radius, points: Float64Array.from(points) }));
    // Stones grouped by colour, packed as x, y pairs, in document order within a colour; in a
    // mixed-size design, by colour and disc radius.
    const groups = [];
    if (discOf === null) {
      const fill = perLayer.map((n) => (n > 0 ? new Float64Array(2 * n) : null));
      const used = perLayer.map(() => 0);
      for (let i = 0; i < count; i += 1) {
        const layer = layerOf[i];
        if (layer < 0) continue;
        const at = used[layer];
        fill[layer][at] = xs[i];
        fill[layer][at + 1] = ys[i];
        used[layer] = at + 2;
      }
      layers.forEach((layer, index) => {
        if (fill[index]) groups.push({ rgb: rgbOf(layerColour(layer)), points: fill[index], radius: diameter / 2 });
      });
    } else {
      const bySize = layers.map(() => new Map());
      for (let i = 0; i < count; i += 1) {
        const layer = layerOf[i];
        if (layer < 0) continue;
        if (!bySize[layer].has(radii[i])) bySize[layer].set(radii[i], []);
        bySize[layer].get(radii[i]).push(xs[i], ys[i]);
      }
      layers.forEach((layer, index) => {
        for (const [radius, points] of bySize[index]) {
          groups.push({ rgb: rgbOf(layerColour(layer)), points: Float64Array.from(points), radius });
        }
      });
    }
    let largest = diameter / 2;
    let largestHole = (diameter + holeExtra) / 2;
    if (discOf !== null) {
      largest = 0;
      largestHole = 0;
      for (let i = 0; i < count; i += 1) {
        if (layerOf[i] < 0) continue;
        largest = Math.max(largest, radii[i]);
        largestHole = Math.max(largestHole, holeRadii[i]);
      }
    }
    const drawnCount = perLayer.reduce((sum, n) => sum + n, 0);
    return {
      body,
      count: drawnCount,
      xs,
      ys,
      layerOf,
      perLayer,
      groups,
      marks,
      marked,
      layers: layers.map((layer) => ({ colour: layerColour(layer), hidden: layerHidden(layer) })),
      // Each stone's disc and hole radius; `radius` and `holeRadius` are the largest of the drawn ones
      // (in a design of one size, its own).
      radii,
      holeRadii,
      radius: largest,
      holeRadius: largestHole,
      frame: { minX: 0, minY: 0, maxX: width, maxY: height },
      bounds,
      dark: source !== null && isObject(source.divereraraMI02),
      // The mixed-size record of the design, or null.
      mixed,
    };
  }

  // The mirror is replaced whole on every reload, so its identity says when to rebuild.
  function refreshModel() {
    const session = authority();
    const body = session && session.active ? session.project : null;
    if (!isObject(body)) {
      // The closed project's colours leave the picker with it, and Select colour goes off.
      const shown = model !== null;
      model = null;
      shownSession = null;
      if (shown) syncLayerPicker();
      return;
    }
    if (model && model.body === body) return;
    const before = model ? model.frame : null;
    model = buildModel(body, session.document);
    // A fitted view follows the frame: a new design size, or an undo of one, fits it again.
    if (fitted && before && (before.maxX !== model.frame.maxX || before.maxY !== model.frame.maxY)) needsFit = true;
    const id = session.status ? session.status.session : null;
    if (id !== shownSession) {
      shownSession = id;
      needsFit = true;
      // Another project's layers are not a renumbering of this one's.
      activeColour = null;
    }
    syncLayerPicker();
  }

  // ---- Active layer ---------------------------------------------------------------------------------

  let activeLayer = 0;
  // The colour of the active layer when it was last shown. A recolour that empties a layer, and its
  // undo, renumber the layers: the next added stone should get the colour the user chose, not
  // whatever layer now holds the old number.
  let activeColour = null;

  const colourKey = (layer) => (layer && layer.colour ? layer.colour.toLowerCase() : null);

  function rememberActiveColour() {
    activeColour = colourKey(model ? model.layers[activeLayer] : null);
  }

  function followActiveColour(layers) {
    if (activeColour === null || colourKey(layers[activeLayer]) === activeColour) return;
    const same = (layer) => colourKey(layer) === activeColour;
    const visible = layers.findIndex((layer) => same(layer) && !layer.hidden);
    const found = visible >= 0 ? visible : layers.findIndex(same);
    if (found >= 0) activeLayer = found;
  }

  function syncLayerPicker() {
    const layers = model ? model.layers : [];
    // A chosen colour that no layer holds now (an edit dropped it) stays chosen: the undo that
    // brings it back brings back its layer in the picker too.
    const kept = activeColour !== null && !layers.some((layer) => colourKey(layer) === activeColour) ? activeColour : null;
    followActiveColour(layers);
    if (!(activeLayer < layers.length)) activeLayer = 0;
    layerSelect.replaceChildren(...layers.map((layer, index) => {
      const option = document.createElement('option');
      option.value = String(index);
      option.textContent = layerText(index, layer);
      return option;
    }));
    layerSelect.value = String(activeLayer);
    layerSelect.disabled = layers.length === 0;
    if (kept === null) rememberActiveColour();
    showLayerSwatch();
  }

  // "2 · Purple · #7655c5": the nearest named stone colour, as the host finds it, before the hex.
  const colourNames = new Map();   // hex → name, or null while the host is asked
  function layerText(index, layer) {
    const hex = layer.colour;
    let name = hex ? colourNames.get(hex.toLowerCase()) : undefined;
    if (hex && name === undefined) {
      name = null;
      nameColour(hex.toLowerCase());
    }
    const named = name ? `${name} · ` : '';
    return `${index + 1} · ${named}${hex ?? '?'}${layer.hidden ? ' (hidden)' : ''}`;
  }

  function nameColour(hex) {
    colourNames.set(hex, null);
    const allowed = NAMED_COLORS.map(([id, value]) => ({ id, hex: value }));
    shell.invoke('native_palette_nearest', { request: { sourceHex: hex, allowed } }).then((choice) => {
      if (!isObject(choice) || typeof choice.id !== 'string') return;
      const words = choice.id.split('-').join(' ');
      colourNames.set(hex, words[0].toUpperCase() + words.slice(1));
      // Only the texts change: the picker's state (enabled, chosen) stays as others left it.
      const layers = model ? model.layers : [];
      [...layerSelect.options].forEach((option, index) => {
        if (layers[index]) option.textContent = layerText(index, layers[index]);
      });
    }, () => undefined);
  }

  function showLayerSwatch() {
    const layer = model && model.layers[activeLayer];
    layerSwatch.style.background = layer && layer.colour ? layer.colour : 'transparent';
    // A hidden colour's stones are not drawn, and a colour a recolour emptied has none.
    selectColourButton.disabled = !layer || layer.hidden || !(model.perLayer[activeLayer] > 0);
  }

  // ---- Selection: the session layer's ordered list of stone indices ----------------------------------

  function selection() {
    const session = authority();
    return session && session.active ? session.selection : [];
  }

  function select(indices) {
    const session = authority();
    if (!session || !session.active) return;
    // Presses kept for the stones chosen before are no start on other stones, nor on the same
    // stones chosen again after others.
    if (nudgeKey(indices) !== nudgeKey(selection())) nudgeCarry = null;
    session.selection = indices;
    requestDraw();
  }

  function clearSelection() {
    select([]);
  }

  const { countText, stonesText } = shell;

  // A selection the user made, said on the status line.
  // The rings show before this returns: the user sees the selection at once, not a frame later.
  function chooseStones(indices, report) {
    select(indices);
    drawNow();
    if (!report) return;
    const count = selection().length;
    window.status(count === 0 ? 'Selection cleared' : `${stonesText(count)} selected`, 'info');
  }

  // Every drawn stone of the chosen colour: where merging it into another colour starts, and what
  // the host asks for before a design with eight colours takes a new one in its place.
  // A drag carries the stones chosen when it began, and its release chooses them again: a selection
  // made meanwhile would stand for stones the drag does not move, so it waits for the release.
  function requireNoGesture() {
    if (gesture || dragHandle !== null) throw new Error('Finish the pointer gesture first.');
  }

  // A key that would delete or nudge the stones a drag holds is refused in words, as choosing other
  // stones is: swallowed without one, the press looks lost, and the drag's drop still moves them.
  function dragRefuses() {
    if (dragHandle === null && !(gesture && gesture.kind === 'move')) return false;
    window.safe(requireNoGesture)();
    return true;
  }

  function selectChosenColour() {
    refreshModel();
    const session = authority();
    if (!model || !session || !session.active) throw new Error('Create or open a project first.');
    requireNoGesture();
    const chosen = [];
    for (let i = 0; i < model.layerOf.length; i += 1) if (model.layerOf[i] === activeLayer) chosen.push(i);
    chooseStones(chosen, true);
  }

  function selectAll() {
    refreshModel();
    const session = authority();
    if (!model || !session || !session.active) throw new Error('Create or open a project first.');
    requireNoGesture();
    const all = [];
    for (let i = 0; i < model.layerOf.length; i += 1) if (model.layerOf[i] >= 0) all.push(i);
    chooseStones(all, true);
  }

  // The visible stone under a screen point: the nearest centre within the hole, or -1. With
  // `accepts`, the nearest of the stones it accepts by index, passing over nearer ones it refuses.
  function hitTest(sx, sy, accepts = null) {
    refreshModel();
    if (!model) return -1;
    const point = toDesign(sx, sy);
    const reach = Math.max(model.holeRadius, PICK_MIN / zoom);
    let best = -1;
    let bestDistance = reach * reach;
    const { xs, ys, layerOf } = model;
    for (let i = 0; i < layerOf.length; i += 1) {
      if (layerOf[i] < 0 || (accepts !== null && !accepts(i))) continue;
      const dx = xs[i] - point.x;
      const dy = ys[i] - point.y;
      const distance = dx * dx + dy * dy;
      if (distance <= bestDistance) {
        best = i;
        bestDistance = distance;
      }
    }
    return best;
  }

  // Visible stones whose centres lie in a screen rectangle, in document order.
  function stonesInside(a, b) {
    refreshModel();
    if (!model) return [];
    const p = toDesign(Math.min(a.x, b.x), Math.min(a.y, b.y));
    const q = toDesign(Math.max(a.x, b.x), Math.max(a.y, b.y));
    const inside = [];
    const { xs, ys, layerOf } = model;
    for (let i = 0; i < layerOf.length; i += 1) {
      if (layerOf[i] >= 0 && xs[i] >= p.x && xs[i] <= q.x && ys[i] >= p.y && ys[i] <= q.y) inside.push(i);
    }
    return inside;
  }

  // ---- Drawing --------------------------------------------------------------------------------------

  const overlays = new Set();
  const underlays = new Set();
  let drawScheduled = 0;
  let drawing = false;
  let band = null;  // the rubber band of a rectangle gesture: two screen points

  function requestDraw() {
    // A view change made while drawing (the first fit, a resize) is already in this frame.
    if (drawScheduled || drawing) return;
    drawScheduled = requestAnimationFrame(() => {
      drawScheduled = 0;
      drawNow();
    });
  }

  // The stage's box is read only once it may have changed (the stage's resize observer says so):
  // read on every paint, it would lay the page out again after each change of a panel or the status
  // line. The pixel ratio (another screen, the page zoomed) costs nothing to read and is looked at
  // every time.
  let boxChanged = true;
  function sizeCanvas() {
    const nextRatio = window.devicePixelRatio || 1;
    if (!boxChanged && nextRatio === ratio) return false;
    boxChanged = false;
    const width = stage.clientWidth;
    const height = stage.clientHeight;
    if (width === cssWidth && height === cssHeight && nextRatio === ratio) return false;
    const centre = toDesign(cssWidth / 2, cssHeight / 2);
    const hadSize = cssWidth > 0 && cssHeight > 0;
    cssWidth = width;
    cssHeight = height;
    ratio = nextRatio;
    canvas.width = Math.max(1, Math.round(width * ratio));
    canvas.height = Math.max(1, Math.round(height * ratio));
    // A fitted view stays fitted; otherwise the point at the centre stays at the centre.
    if (fitted || !hadSize) needsFit = true;
    else {
      panX = width / 2 - centre.x * zoom;
      panY = height / 2 - centre.y * zoom;
      viewChanged();
    }
    return true;
  }

  function runHooks(hooks, view) {
    for (const hook of hooks) {
      context.save();
      try {
        hook(context, view);
      } catch (failure) {
        // One failing overlay must not take the stones with it.
        console.error(failure);
      }
      context.restore();
    }
  }

  // ---- The stone layer: painted straight into pixels ------------------------------------------------
  //
  // The canvas path API costs about as much per stone as one arc and one fill even when a colour's
  // stones share a path, so 50,000 stones would take a tenth of a second a frame. Stones are plain
  // discs, so they are rasterised here instead: each disc touches only its bounding square of device
  // pixels, and edge pixels are blended by the distance to the rim (one pixel of anti-aliasing). The
  // layer is painted on transparent pixels, put into a canvas of its own and drawn over the
  // background and the underlays (the artwork) in one call; reading the canvas back to paint over it
  // would cost more than all the stones together.

  //
  // The stones and the selection rings are two such layers. Each is painted again only when what it
  // shows changed: a click that selects a stone repaints the rings alone, so it shows at once however
  // many stones the design holds.

  function pixelLayer() {
    // `key` says what the pixels show, `offsetX` and `offsetY` where (the device offsets they were
    // painted at).
    const layer = { buffer: null, canvas: document.createElement('canvas'), key: null, offsetX: 0, offsetY: 0, chosen: null, centres: null };
    layer.context = layer.canvas.getContext('2d');
    return layer;
  }
  const stoneLayer = pixelLayer();
  const selectionLayer = pixelLayer();

  function pixelBuffer(layer) {
    const held = layer.buffer;
    if (!held || held.image.width !== canvas.width || held.image.height !== canvas.height) {
      const image = context.createImageData(canvas.width, canvas.height);
      layer.buffer = { image, pixels: new Int32Array(image.data.buffer), bytes: new Uint8Array(image.data.buffer) };
    }
    return layer.buffer;
  }

  // Shows the layer's buffer on its canvas, the size of the stage's.
  function showLayer(layer) {
    if (layer.canvas.width !== canvas.width || layer.canvas.height !== canvas.height) {
      layer.canvas.width = canvas.width;
      layer.canvas.height = canvas.height;
    }
    layer.context.putImageData(layer.buffer.image, 0, 0);
  }

  const sameKey = (a, b) => a !== null && b !== null && a.length === b.length && a.every((value, i) => value === b[i]);

  // How far a pan moved a layer's pixels, in whole device pixels; null for a move of part of a pixel,
  // which changes how every edge is smoothed.
  function wholeShift(offset, painted) {
    const shift = Math.round(offset - painted);
    return Math.abs(offset - painted - shift) < 1e-7 ? shift : null;
  }

  // Moves the buffer's pixels by (dx, dy) whole pixels and clears the ones uncovered; returns the
  // uncovered rectangles (at most two: a band of rows and a band of columns beside the rest).
  function shiftPixels(target, dx, dy) {
    const { pixels, image: { width, height } } = target;
    const from = Math.max(0, -dx);
    const to = Math.max(0, dx);
    const run = width - Math.abs(dx);
    const rows = height - Math.abs(dy);
    for (let i = 0; i < rows; i += 1) {
      // Rows move away from the side they are copied towards, so no row is read after it is written.
      const y = dy > 0 ? height - 1 - i : i;
      const source = (y - dy) * width;
      pixels.copyWithin(y * width + to, source + from, source + from + run);
    }
    const uncovered = [];
    if (dy !== 0) uncovered.push(dy > 0 ? { left: 0, top: 0, right: width, bottom: dy } : { left: 0, top: height + dy, right: width, bottom: height });
    if (dx !== 0) {
      const top = Math.max(0, dy);
      const bottom = Math.min(height, height + dy);
      uncovered.push(dx > 0 ? { left: 0, top, right: dx, bottom } : { left: width + dx, top, right: width, bottom });
    }
    for (const rect of uncovered) {
      for (let y = rect.top; y < rect.bottom; y += 1) pixels.fill(0, y * width + rect.left, y * width + rect.right);
    }
    return uncovered;
  }

  // Brings a layer up to date with what it should show (`key`) where the view puts it (`map`): a pan
  // by whole device pixels moves the pixels it has and paints only the uncovered edges (each pixel
  // gets the paint of every shape over it, in the same order, so it is the pixel a whole repaint
  // gives); anything else repaints it whole. `paintInto(target, clip)` paints the layer's shapes
  // inside a pixel rectangle of a cleared buffer.
  //
  // `changedRects(shownKey)`, when given, may answer the pixel rectangles outside which the layer's
  // paint for `key` is the paint it shows for `shownKey` (at the same place): only those are painted
  // again, and only they are put on the layer's canvas. It answers null when that is not known.
  function refreshLayer(layer, key, map, paintInto, changedRects = null) {
    if (sameKey(key, layer.key) && layer.offsetX === map.offsetX && layer.offsetY === map.offsetY) return;
    const held = layer.buffer;
    const target = pixelBuffer(layer);
    const { width, height } = target.image;
    const rects = changedRects !== null && held === target && layer.key !== null &&
      layer.offsetX === map.offsetX && layer.offsetY === map.offsetY ? changedRects(layer.key) : null;
    if (rects !== null) {
      for (const rect of rects) {
        for (let y = rect.top; y < rect.bottom; y += 1) target.pixels.fill(0, y * width + rect.left, y * width + rect.right);
        paintInto(target, rect);
      }
      for (const rect of rects) {
        layer.context.putImageData(target.image, 0, 0, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
      }
      layer.key = key;
      return;
    }
    const dx = wholeShift(map.offsetX, layer.offsetX);
    const dy = wholeShift(map.offsetY, layer.offsetY);
    if (sameKey(key, layer.key) && held === target && dx !== null && dy !== null && Math.abs(dx) < width && Math.abs(dy) < height) {
      for (const rect of shiftPixels(target, dx, dy)) paintInto(target, rect);
    } else {
      target.pixels.fill(0);
      paintInto(target, { left: 0, top: 0, right: width, bottom: height });
    }
    showLayer(layer);
    layer.key = key;
    layer.offsetX = map.offsetX;
    layer.offsetY = map.offsetY;
  }

  // Discs (ringHalf < 0) or rings of half-width `ringHalf` around the rim, of `radius` device pixels,
  // centred at the design points (x, y pairs) mapped by scale and offset, painted inside the pixel
  // rectangle `clip` (ends excluded). Points off it cost one comparison. Pixels marked in `hidden`
  // (a byte a pixel, or null: the length of the run of such pixels each starts in its row, as
  // `wholeRingPixels` gives it) are left as they are.
  function rasterise(target, points, count, map, radius, rgb, ringHalf, clip, hidden = null) {
    const { pixels, image: { width } } = target;
    const { scale, offsetX, offsetY } = map;
    const { left, top, right, bottom } = clip;
    const ring = ringHalf >= 0;
    const reach = radius + (ring ? ringHalf : 0) + 0.5;
    const reach2 = reach * reach;
    // Discs: pixels this close are wholly inside. Rings: pixels this close are wholly in the hole.
    const inner = ring ? Math.max(0, radius - ringHalf - 0.5) : Math.max(0, radius - 0.5);
    const inner2 = inner * inner;
    // Rings: pixels between these squared distances are wholly covered (within half a pixel less than
    // the half-width of the rim) whatever the rounding of the root, by a margin of a few parts in a
    // billion; the others are measured.
    const band = ringHalf - 0.5;
    const solidFrom = band > 0 && radius - band > 0 ? (radius - band) * (radius - band) * (1 + 1e-9) : -1;
    const solidTo = band > 0 ? (radius + band) * (radius + band) * (1 - 1e-9) : -1;
    const solid = packed(rgb);
    const tint = tintWords(rgb);
    const { r: cr, g: cg, b: cb } = rgb;
    // Centres are placed from the whole pixel the offset falls in: an offset moved by whole pixels
    // moves every shape by exactly that, so a layer a pan shifted matches one painted there afresh.
    const baseX = Math.floor(offsetX);
    const baseY = Math.floor(offsetY);
    const partX = offsetX - baseX;
    const partY = offsetY - baseY;
    for (let k = 0; k < 2 * count; k += 2) {
      const sx = points[k] * scale + partX;
      const sy = points[k + 1] * scale + partY;
      if (!(sx > left - baseX - reach && sy > top - baseY - reach && sx < right - baseX + reach && sy < bottom - baseY + reach)) continue;
      // Whole numbers kept as such: the engine then indexes the pixels on its integer path.
      const x0 = Math.max(left, Math.floor(sx - reach) + baseX) | 0;
      const x1 = Math.min(right - 1, Math.floor(sx + reach) + baseX) | 0;
      const y0 = Math.max(top, Math.floor(sy - reach) + baseY) | 0;
      const y1 = Math.min(bottom - 1, Math.floor(sy + reach) + baseY) | 0;
      for (let py = y0; py <= y1; py += 1) {
        const dy = py - baseY + 0.5 - sy;
        const dy2 = dy * dy;
        let at = (py * width + x0) | 0;
        for (let px = x0; px <= x1; px += 1, at += 1) {
          if (hidden !== null && hidden[at] !== 0) {
            const skip = hidden[at] - 1;
            px += skip;
            at += skip;
            continue;
          }
          const dx = px - baseX + 0.5 - sx;
          const d2 = dx * dx + dy2;
          if (d2 >= reach2) continue;
          let cover;
          if (ring) {
            if (d2 < inner2) continue;
            if (d2 > solidFrom && d2 < solidTo) {
              pixels[at] = solid;
              continue;
            }
            cover = ringHalf + 0.5 - Math.abs(Math.sqrt(d2) - radius);
            if (cover <= 0) continue;
          } else {
            if (d2 < inner2) {
              pixels[at] = solid;
              continue;
            }
            cover = reach - Math.sqrt(d2);
          }
          if (cover >= 1) {
            pixels[at] = solid;
            continue;
          }
          // The pixel read and written as one word, its bytes taken out and put back by shifts.
          const word = pixels[at];
          // Over an opaque pixel of its own colour the mix below gives that pixel back: each byte
          // mixes one value with itself, off by far less than the half its rounding adds.
          if (word === solid) continue;
          const underAlpha = (word >> ALPHA_SHIFT) & 255;
          // Over a clear pixel the mix below is the shape's colour at its cover.
          if (underAlpha === 0) {
            pixels[at] = tint[(cover * 255 + 0.5) | 0];
            continue;
          }
          // "Over" on unpremultiplied pixels; over an opaque pixel this is a plain mix. Each byte is
          // rounded and wrapped as a byte store of it would.
          const under = underAlpha * (1 - cover);
          const alpha = cover * 255 + under;
          const kept = under / alpha;
          const laid = 1 - kept;
          pixels[at] = ((((cr * laid + ((word >> RED_SHIFT) & 255) * kept + 0.5) | 0) & 255) << RED_SHIFT) |
            ((((cg * laid + ((word >> GREEN_SHIFT) & 255) * kept + 0.5) | 0) & 255) << GREEN_SHIFT) |
            ((((cb * laid + ((word >> BLUE_SHIFT) & 255) * kept + 0.5) | 0) & 255) << BLUE_SHIFT) |
            ((((alpha + 0.5) | 0) & 255) << ALPHA_SHIFT);
        }
      }
    }
  }

  // Marks, inside the pixel rectangle `clip`, the pixels that rings like those `rasterise` paints wholly
  // cover (at the same points, map, radius and half-width), and clears the others; returns the marks,
  // one byte a pixel. A pixel a ring wholly covers takes the ring's colour whatever lay under it, so
  // what was painted there before the ring need not be.
  function wholeRingPixels(target, points, count, map, radius, ringHalf, clip) {
    const { image: { width, height } } = target;
    if (!target.hidden || target.hidden.length !== width * height) target.hidden = new Uint8Array(width * height);
    const marks = target.hidden;
    const { scale, offsetX, offsetY } = map;
    const { left, top, right, bottom } = clip;
    for (let y = top; y < bottom; y += 1) marks.fill(0, y * width + left, y * width + right);
    const reach = radius + ringHalf + 0.5;
    const reach2 = reach * reach;
    const inner = Math.max(0, radius - ringHalf - 0.5);
    const inner2 = inner * inner;
    // As in `rasterise`: surely wholly covered between these; outside the wider pair surely not; in
    // between, measured as `rasterise` measures it.
    const band = ringHalf - 0.5;
    if (band < 0) return marks;
    const low = radius - band;
    const high = radius + band;
    const solidFrom = band > 0 && low > 0 ? low * low * (1 + 1e-9) : -1;
    const solidTo = band > 0 ? high * high * (1 - 1e-9) : -1;
    const openFrom = low > 0 ? low * low * (1 - 1e-9) : -1;
    const openTo = high * high * (1 + 1e-9);
    const baseX = Math.floor(offsetX);
    const baseY = Math.floor(offsetY);
    const partX = offsetX - baseX;
    const partY = offsetY - baseY;
    // A pixel whose centre lies further than `high` from the ring's is not wholly covered: the
    // pixels half a pixel more than that about the centre are all that need be measured.
    const edge = high + 0.5;
    for (let k = 0; k < 2 * count; k += 2) {
      const sx = points[k] * scale + partX;
      const sy = points[k + 1] * scale + partY;
      if (!(sx > left - baseX - edge && sy > top - baseY - edge && sx < right - baseX + edge && sy < bottom - baseY + edge)) continue;
      const x0 = Math.max(left, Math.floor(sx - edge) + baseX) | 0;
      const x1 = Math.min(right - 1, Math.floor(sx + edge) + baseX) | 0;
      const y0 = Math.max(top, Math.floor(sy - edge) + baseY) | 0;
      const y1 = Math.min(bottom - 1, Math.floor(sy + edge) + baseY) | 0;
      for (let py = y0; py <= y1; py += 1) {
        const dy = py - baseY + 0.5 - sy;
        const dy2 = dy * dy;
        let at = (py * width + x0) | 0;
        for (let px = x0; px <= x1; px += 1, at += 1) {
          const dx = px - baseX + 0.5 - sx;
          const d2 = dx * dx + dy2;
          if (d2 > solidFrom && d2 < solidTo) marks[at] = 1;
          else if (d2 >= openFrom && d2 <= openTo && d2 < reach2 && d2 >= inner2 &&
            ringHalf + 0.5 - Math.abs(Math.sqrt(d2) - radius) >= 1) marks[at] = 1;
        }
      }
    }
    // Each mark becomes the length of the run of marked pixels it starts in its row (at most 255), so
    // that a painter skips a run in one step.
    for (let y = top; y < bottom; y += 1) {
      let run = 0;
      for (let at = y * width + right - 1; at >= y * width + left; at -= 1) {
        run = marks[at] !== 0 ? Math.min(255, run + 1) : 0;
        marks[at] = run;
      }
    }
    return marks;
  }

  // The colour at every alpha, as packed pixel words.
  function tintWords(rgb) {
    const words = new Int32Array(256);
    pixelBytes[0] = rgb.r;
    pixelBytes[1] = rgb.g;
    pixelBytes[2] = rgb.b;
    for (let alpha = 0; alpha < 256; alpha += 1) {
      pixelBytes[3] = alpha;
      words[alpha] = pixelWord[0];
    }
    return words;
  }

  // An axis-aligned rectangle outline `thickness` device pixels wide, inside its edges, painted
  // inside the pixel rectangle `clip`.
  function rasteriseOutline(target, left, top, right, bottom, thickness, rgb, clip) {
    const { pixels, image: { width } } = target;
    const colour = packed(rgb);
    const l = Math.round(left);
    const t = Math.round(top);
    const r = Math.round(right);
    const b = Math.round(bottom);
    const band = (x0, y0, x1, y1) => {
      const xa = Math.max(clip.left, x0);
      const xb = Math.min(clip.right, x1);
      for (let y = Math.max(clip.top, y0); y < Math.min(clip.bottom, y1); y += 1) {
        if (xb > xa) pixels.fill(colour, y * width + xa, y * width + xb);
      }
    };
    band(l, t, r, t + thickness);
    band(l, b - thickness, r, b);
    band(l, t, l + thickness, b);
    band(r - thickness, t, r, b);
  }

  // A small edit (a delete, an undo of one, a recolour or a move of a few stones) changes the paint
  // of the stone layer only around the stones it changed: the stones before the first change and
  // after the last keep their places in the list, so the rest of the picture stays. Painting the
  // squares of the changed stones again (every shape over them, in the same order) gives the pixels a
  // whole repaint gives. Null when the edit changed the colours, the frame or the stone size, or
  // more stones than a few squares hold.
  const MAX_CHANGED_STONES = 16;
  function changedStoneRects(before, after, map, width, height) {
    if (before.radius !== after.radius || before.dark !== after.dark || before.frame.maxX !== after.frame.maxX ||
        before.frame.maxY !== after.frame.maxY || before.layers.length !== after.layers.length ||
        before.layers.some((layer, i) => layer.colour !== after.layers[i].colour || layer.hidden !== after.layers[i].hidden)) {
      return null;
    }
    const same = (i, j) => {
      const layer = before.layerOf[i];
      if (layer !== after.layerOf[j]) return false;
      return layer < 0 || (before.xs[i] === after.xs[j] && before.ys[i] === after.ys[j] && before.marked[i] === after.marked[j] &&
        before.radii[i] === after.radii[j]);
    };
    const n0 = before.layerOf.length;
    const n1 = after.layerOf.length;
    let first = 0;
    while (first < n0 && first < n1 && same(first, first)) first += 1;
    let last = 0;
    while (last < n0 - first && last < n1 - first && same(n0 - 1 - last, n1 - 1 - last)) last += 1;
    // The stones whose squares change: those of either list between the first and the last change.
    const squares = [];
    const take = (model, i) => {
      if (model.layerOf[i] >= 0) squares.push(model.xs[i], model.ys[i]);
    };
    if (n0 === n1) {
      for (let i = first; i < n0 - last; i += 1) {
        if (same(i, i)) continue;
        take(before, i);
        take(after, i);
        if (squares.length > 4 * MAX_CHANGED_STONES) return null;
      }
    } else {
      if ((n0 - last - first) + (n1 - last - first) > 2 * MAX_CHANGED_STONES) return null;
      for (let i = first; i < n0 - last; i += 1) take(before, i);
      for (let i = first; i < n1 - last; i += 1) take(after, i);
    }
    // A pixel of a disc's rim lies within its radius and half a pixel of the centre; a pixel more
    // covers the rounding of where the centre falls.
    const reach = Math.max(before.radius, after.radius) * map.scale + 2;
    const rects = [];
    for (let k = 0; k < squares.length; k += 2) {
      const sx = squares[k] * map.scale + map.offsetX;
      const sy = squares[k + 1] * map.scale + map.offsetY;
      const left = Math.max(0, Math.floor(sx - reach));
      const top = Math.max(0, Math.floor(sy - reach));
      const right = Math.min(width, Math.ceil(sx + reach) + 1);
      const bottom = Math.min(height, Math.ceil(sy + reach) + 1);
      if (right > left && bottom > top) rects.push({ left, top, right, bottom });
    }
    return rects;
  }

  function drawNow() {
    if (drawScheduled) {
      cancelAnimationFrame(drawScheduled);
      drawScheduled = 0;
    }
    drawing = true;
    try {
      paint();
    } finally {
      drawing = false;
    }
  }

  // The centres of the selected stones that are drawn, in the selection's order (x, y pairs), and
  // their count: kept while the mirror and the selection stay, so that each frame of a zoom does not
  // gather them again.
  function selectedCentres() {
    const held = selectionLayer.centres;
    const chosen = selectionLayer.chosen;
    if (held && held.model === model && held.chosen === chosen) return held;
    const { xs, ys, layerOf, holeRadii } = model;
    // One list per hole radius: a mixed-size design rings each stone on its own hole.
    const byRadius = new Map();
    for (let i = 0; i < chosen.length; i += 1) {
      const index = chosen[i];
      if (index < 0 || index >= layerOf.length || layerOf[index] < 0) continue;
      const radius = holeRadii[index];
      let list = byRadius.get(radius);
      if (list === undefined) {
        list = { radius, points: new Float64Array(2 * chosen.length), n: 0 };
        byRadius.set(radius, list);
      }
      list.points[2 * list.n] = xs[index];
      list.points[2 * list.n + 1] = ys[index];
      list.n += 1;
    }
    selectionLayer.centres = { model, chosen, rings: [...byRadius.values()] };
    return selectionLayer.centres;
  }

  function paint() {
    sizeCanvas();
    refreshModel();
    if (model && needsFit) fit();
    const dark = model !== null && model.dark;
    const background = dark ? PORTRAIT_BACKGROUND : BACKGROUND;
    context.setTransform(1, 0, 0, 1, 0, 0);
    if (!model) {
      context.fillStyle = background;
      context.fillRect(0, 0, canvas.width, canvas.height);
      return;
    }

    const scale = zoom * ratio;
    const map = { scale, offsetX: panX * ratio, offsetY: panY * ratio };
    const view = Object.freeze({ zoom, panX, panY, ratio, width: cssWidth, height: cssHeight, dark });
    // What the stone layer shows, wherever the view has moved it.
    const placed = [model, canvas.width, canvas.height, scale, ratio, dark];

    refreshLayer(stoneLayer, placed, map, (target, clip) => {
      const { frame } = model;
      if (frame.maxX > 0 && frame.maxY > 0) {
        rasteriseOutline(target, map.offsetX, map.offsetY, frame.maxX * scale + map.offsetX, frame.maxY * scale + map.offsetY,
          Math.max(1, Math.round(ratio)), rgbOf(dark ? FRAME_STROKE.dark : FRAME_STROKE.light), clip);
      }
      for (const group of model.groups) {
        if (!(group.radius > 0)) continue;
        rasterise(target, group.points, group.points.length / 2, map, group.radius * scale, group.rgb, -1, clip);
      }
      for (const { radius, points } of model.marks) {
        const marks = points.length / 2;
        const rim = radius * scale;
        const half = Math.max(0.5 * ratio, MARK_HALF_WIDTH * rim);
        const edged = half + 0.75 * ratio;
        // Zoomed out until the ring no longer fits inside the disc (its edge, smoothed over half a
        // pixel, reaching past it), the stone shows no ring: the ring would cover the stone's colour
        // and spread over its neighbours.
        if (radius > 0 && marks > 0 && MARK_RADIUS * rim + edged + 0.5 <= rim) {
          rasterise(target, points, marks, map, MARK_RADIUS * rim, rgbOf(PROTECTION_MARK.dark), edged, clip);
          rasterise(target, points, marks, map, MARK_RADIUS * rim, rgbOf(PROTECTION_MARK.light), half, clip);
        }
      }
    }, (shown) => (sameKey(shown.slice(1), placed.slice(1))
      ? changedStoneRects(shown[0], model, map, canvas.width, canvas.height) : null));

    // The hole outline, 2 screen pixels wide, marks each selected stone.
    const chosen = selection();
    const marked = chosen.length > 0 && model.holeRadius > 0;
    if (marked) {
      // The selection is compared stone by stone: a string of 50,000 indices each frame costs more
      // than the pan that moved the rings.
      const held = selectionLayer.chosen;
      const same = held !== null && held.length === chosen.length && chosen.every((index, i) => index === held[i]);
      if (!same) selectionLayer.chosen = Int32Array.from(chosen);
      const ringsKey = [...placed, selectionLayer.chosen];
      // The rings of the same stones in the same places (a recolour keeps the selection) stay.
      const ringsKept = (shown) => {
        const before = shown[0];
        if (!sameKey(shown.slice(1), ringsKey.slice(1)) || before.holeRadius !== model.holeRadius) return null;
        const drawnIn = (m, index) => index >= 0 && index < m.layerOf.length && m.layerOf[index] >= 0;
        for (const index of chosen) {
          const drawn = drawnIn(before, index);
          if (drawn !== drawnIn(model, index)) return null;
          if (drawn && (before.xs[index] !== model.xs[index] || before.ys[index] !== model.ys[index] ||
            before.holeRadii[index] !== model.holeRadii[index])) return null;
        }
        return [];
      };
      refreshLayer(selectionLayer, ringsKey, map, (target, clip) => {
        const { rings } = selectedCentres();
        // Zoomed out, the rings of neighbours overlap many times over: the outer rings are left out
        // where an inner ring, painted after them all, wholly covers the pixel (with rings of one
        // radius; rings of several are all painted).
        const hidden = rings.length === 1
          ? wholeRingPixels(target, rings[0].points, rings[0].n, map, rings[0].radius * scale, ratio, clip) : null;
        for (const { radius, points, n } of rings) {
          rasterise(target, points, n, map, radius * scale + 2 * ratio, rgbOf(SELECTION_RING.outer), ratio, clip, hidden);
        }
        for (const { radius, points, n } of rings) {
          rasterise(target, points, n, map, radius * scale, rgbOf(SELECTION_RING.inner), ratio, clip);
        }
      }, ringsKept);
    }

    context.fillStyle = background;
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.setTransform(scale, 0, 0, scale, map.offsetX, map.offsetY);
    runHooks(underlays, view);
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.drawImage(stoneLayer.canvas, 0, 0);
    if (marked) context.drawImage(selectionLayer.canvas, 0, 0);
    context.setTransform(scale, 0, 0, scale, map.offsetX, map.offsetY);
    runHooks(overlays, view);

    if (band) {
      const a = toDesign(band.from.x, band.from.y);
      const b = toDesign(band.to.x, band.to.y);
      context.lineWidth = 1 / zoom;
      context.setLineDash([4 / zoom, 3 / zoom]);
      context.strokeStyle = dark ? BAND_STROKE.dark : BAND_STROKE.light;
      context.strokeRect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(a.x - b.x), Math.abs(a.y - b.y));
      context.setLineDash([]);
    }
  }

  function addHook(hooks, hook) {
    if (typeof hook !== 'function') throw new TypeError('A stage drawing hook must be a function');
    hooks.add(hook);
    requestDraw();
    return () => {
      hooks.delete(hook);
      requestDraw();
    };
  }

  // ---- Tools and pointer ----------------------------------------------------------------------------

  let tool = 'select';

  function setTool(name) {
    if (!TOOLS.includes(name)) throw new Error(`Unknown stage tool: ${String(name)}`);
    if (!offered.has(name)) throw new Error(`The ${TOOL_LABELS[name]} tool is not available yet.`);
    cancelGesture();
    letAddPreviewGo();
    tool = name;
    canvas.dataset.tool = name;
    for (const [key, element] of toolButtons) element.setAttribute('aria-pressed', String(key === name));
  }

  // An add checked with the host before it is sent counts too: its stone is not in the mirror yet.
  const busy = () => {
    const session = authority();
    return shell.isBusy() || (session !== null && (session.busy === true || session.moving === true)) || dropBusy();
  };

  let gesture = null;

  function canvasPoint(event) {
    const box = canvas.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  }

  // Ends the host gesture of a drag without a drop; `viewChanged` says why on the status line.
  function endDrag(viewChanged = false) {
    const handle = dragHandle;
    dragHandle = null;
    if (handle !== null) handle.cancel(viewChanged);
    if (gesture && gesture.kind === 'move') cancelGesture();
    requestDraw();
  }

  function cancelGesture() {
    if (dragHandle !== null) {
      endDrag();
      return;
    }
    if (!gesture) return;
    if (canvas.hasPointerCapture(gesture.pointer)) canvas.releasePointerCapture(gesture.pointer);
    gesture = null;
    canvas.removeAttribute('data-panning');
    if (band) {
      band = null;
      requestDraw();
    }
  }

  // Whether a press has travelled from where it began. Stones move by the session's rule, a
  // distance in millimetres whatever the zoom (at 1 px/mm a 3 px wander moves them 3 mm); a press on
  // stones the session refuses to move is a drag by the same rule, so its refusal is said exactly
  // when a drag would have moved them. Every other press allows the screen's click slop.
  function travelled(pressed, point, handle = dragHandle) {
    const dx = point.x - pressed.from.x;
    const dy = point.y - pressed.from.y;
    const session = pressed.kind === 'refused' ? authority() : null;
    const drags = pressed.kind === 'move' && handle !== null ? handle.drags : session !== null ? session.drags : undefined;
    if (typeof drags === 'function') return drags(dx / zoom, dy / zoom);
    return Math.hypot(dx, dy) > CLICK_SLOP;
  }

  canvas.addEventListener('pointerdown', (event) => {
    if (gesture || !model) return;
    const point = canvasPoint(event);
    const panning = event.button === 1 || (event.button === 0 && tool === 'pan');
    if (!panning && event.button !== 0) return;
    // Presses that would select or edit are swallowed while an operation runs; looking is not.
    if (!panning && busy()) return;
    event.preventDefault();
    canvas.focus({ preventScroll: true });
    const modified = event.shiftKey || event.ctrlKey || event.altKey || event.metaKey;
    let handle = null;
    // A drag the session refuses still lets the press select the stone as a click; moved, it says
    // why the stones stay, rather than turning into a selection box.
    let refusal = null;
    if (!panning && tool === 'select' && !modified) {
      try {
        handle = beginDrag(point);
      } catch (failure) {
        refusal = shell.failureText(failure);
      }
    }
    gesture = {
      pointer: event.pointerId,
      pointerType: event.pointerType,
      kind: handle !== null ? 'move' : refusal !== null ? 'refused' : panning ? 'pan' : tool,
      from: point,
      last: point,
      moved: false,
      // Ctrl adds and takes out as Shift does, as desktop design tools on this platform let it;
      // Meta, which the desktop keeps for itself, does not.
      extend: event.shiftKey || event.ctrlKey,
      refusal,
    };
    dragHandle = handle;
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch (_) {
      // A pointer that is already gone: its up or cancel event ends the gesture.
    }
    if (panning) canvas.setAttribute('data-panning', '');
    else if (gesture.kind === 'add') hoverAdd(event, point);
  });

  canvas.addEventListener('pointermove', (event) => {
    if (!gesture || event.pointerId !== gesture.pointer) return;
    const point = canvasPoint(event);
    if (!gesture.moved && travelled(gesture, point)) gesture.moved = true;
    if (gesture.kind === 'pan') {
      setView(zoom, panX + point.x - gesture.last.x, panY + point.y - gesture.last.y);
    } else if (gesture.kind === 'move') {
      // A press that wanders less than a drag of the stones is still a click: they do not follow it.
      if (dragHandle !== null && gesture.moved) {
        dragHandle.moveTo((point.x - gesture.from.x) / zoom, (point.y - gesture.from.y) / zoom);
      }
      requestDraw();
    } else if (gesture.kind === 'refused') {
      if (gesture.moved && gesture.refusal !== null) {
        window.status(gesture.refusal, 'error');
        gesture.refusal = null;
      }
    } else if (gesture.moved && (gesture.kind === 'select' || gesture.kind === 'erase')) {
      band = { from: gesture.from, to: point };
      requestDraw();
    }
    gesture.last = point;
  });

  canvas.addEventListener('pointerup', (event) => {
    if (!gesture || event.pointerId !== gesture.pointer) return;
    const done = gesture;
    const point = canvasPoint(event);
    const handle = dragHandle;
    dragHandle = null;
    cancelGesture();
    if (done.kind === 'pan') return;
    if (done.kind === 'refused') {
      if (!done.moved) finishClick({ ...done, kind: 'select' }, point);
      return;
    }
    if (done.kind === 'move') {
      // A press that stayed put is a click on the stone: no drop, and the click selects as always.
      if (!done.moved && !travelled(done, point, handle)) {
        if (handle !== null) handle.cancel(false);
        finishClick({ ...done, kind: 'select' }, point);
      } else if (handle !== null) {
        runEdit(() => handle.finish((point.x - done.from.x) / zoom, (point.y - done.from.y) / zoom));
      }
      requestDraw();
      return;
    }
    if (done.moved) finishRectangle(done, point);
    else finishClick(done, point);
  });

  canvas.addEventListener('pointercancel', cancelGesture);
  canvas.addEventListener('lostpointercapture', (event) => {
    if (gesture && event.pointerId === gesture.pointer) cancelGesture();
  });
  window.addEventListener('blur', cancelGesture);
  window.addEventListener('resize', () => {
    if (dragHandle !== null) endDrag(true);
  });

  // A press without a modifier on a stone drags the selection (the stone first becomes the
  // selection when it is not in it); anywhere else the select tool draws its rectangle. Throws the
  // session's refusal when the stones may not be moved now.
  function beginDrag(point) {
    const session = authority();
    if (!session || !session.active || session.dragging !== true || typeof session.beginMove !== 'function') return null;
    const hit = hitTest(point.x, point.y);
    if (hit < 0) return null;
    if (!selection().includes(hit)) chooseStones([hit], true);
    return session.beginMove({ zoom: () => zoom });
  }

  // ---- The outlines of a drag: painted straight into pixels -----------------------------------------
  //
  // A drag redraws on every pointer move, and the canvas rasterising one dashed path of the outlines
  // of 50,000 holes took most of a frame. The outlines are painted here instead, with the look such a
  // stroke has: a line `DRAG_LINE` CSS px wide centred on the hole's rim, dashes `DRAG_DASH` on and
  // `DRAG_GAP` off along it, each hole's starting afresh at its right-most point and running
  // clockwise on the screen, every edge smoothed over one pixel. All holes are one size, so at the
  // sizes of a crowded view each pixel's coverage is worked out once for each of a few positions of
  // the centre within a pixel, and a hole copies the set nearest its own.
  const DRAG_LINE = 1;
  const DRAG_DASH = 4;
  const DRAG_GAP = 3;
  const STAMP_STEPS = 8;    // positions of a centre within a pixel, each way: off by 1/16 px at most
  const STAMP_REACH = 16;   // device px: larger holes are few on the canvas, and painted one by one
  const STAMP_SIZES = 32;   // rim radii whose stamps are kept: more than the size catalogue holds

  const dragLayer = pixelLayer();

  // The dashed rim of a hole of `radius` device pixels at the device pixel ratio `ratio`.
  function dashedRim(radius, ratio) {
    const half = DRAG_LINE * ratio / 2;
    const dash = DRAG_DASH * ratio;
    const period = (DRAG_DASH + DRAG_GAP) * ratio;
    const length = 2 * Math.PI * radius;
    // The length of dash between the start of the rim and `u` along it (0 ≤ u ≤ length).
    const inked = (u) => {
      const whole = Math.floor(u / period);
      return whole * dash + Math.min(u - whole * period, dash);
    };
    return { radius, ratio, half, reach: radius + half + 0.5, length, inked, total: inked(length) };
  }

  // How much of the pixel whose centre lies (dx, dy) device pixels from the hole's centre the dashed
  // rim covers, as an alpha of 0 to 255: the cover across the line times the share of dash in the
  // pixel's span along the rim. A line wider than a device pixel covers across as `rasterise`
  // measures a ring's. The canvas draws a line no wider than that as a hairline, one pixel of
  // smoothing across the line in each row or column it runs along, its alpha scaled by the width,
  // so its diagonals are thinner; so is this.
  function dashedCover(rim, dx, dy) {
    const d = Math.sqrt(dx * dx + dy * dy);
    const off = Math.abs(d - rim.radius);
    const across = rim.half > 0.5 ? Math.min(1, rim.half + 0.5 - off)
      : 2 * rim.half * (1 - off * d / Math.max(Math.abs(dx), Math.abs(dy)));
    if (!(across > 0)) return 0;
    const { length, inked } = rim;
    // A pixel spans one pixel about the centre, that is this much of the rim.
    const span = rim.radius / Math.max(d, 0.5);
    let along;
    if (span >= length) {
      along = rim.total / length;
    } else {
      let angle = Math.atan2(dy, dx);
      if (angle < 0) angle += 2 * Math.PI;
      const from = angle * rim.radius - span / 2;
      const to = from + span;
      const between = (a, b) => inked(Math.min(b, length)) - inked(Math.max(a, 0));
      // Across the start of the rim the span reaches its end, where the last dash may be cut short.
      along = (between(from, to) + (from < 0 ? between(length + from, length) : 0) +
        (to > length ? between(0, to - length) : 0)) / span;
    }
    return Math.round(255 * across * Math.min(1, along));
  }

  // Each position of a centre within a pixel: the covered pixels about it, as column and row offsets
  // from the pixel the centre lies in, their index offsets in a buffer `width` pixels wide and their
  // alphas.
  function rimStamps(rim, width) {
    const reach = Math.ceil(rim.reach);
    const stamps = [];
    for (let qy = 0; qy < STAMP_STEPS; qy += 1) {
      for (let qx = 0; qx < STAMP_STEPS; qx += 1) {
        const cx = (qx + 0.5) / STAMP_STEPS;
        const cy = (qy + 0.5) / STAMP_STEPS;
        const columns = [];
        const rows = [];
        const offsets = [];
        const alphas = [];
        for (let j = -reach; j <= reach; j += 1) {
          for (let i = -reach; i <= reach; i += 1) {
            const alpha = dashedCover(rim, i + 0.5 - cx, j + 0.5 - cy);
            if (alpha === 0) continue;
            columns.push(i);
            rows.push(j);
            offsets.push(j * width + i);
            alphas.push(alpha);
          }
        }
        stamps.push({ columns: Int32Array.from(columns), rows: Int32Array.from(rows), offsets: Int32Array.from(offsets),
          alphas: Uint8Array.from(alphas) });
      }
    }
    return stamps;
  }

  // Paints the dashed rims about the centres (device pixel x, y pairs) into `alpha`, one byte a pixel
  // of a buffer `width` × `height`, where two rims meet keeping the larger cover; returns the
  // rectangle of pixels painted, or null.
  function paintDashedRims(layer, centres, count, rim) {
    const { width, height } = layer.buffer.image;
    const alpha = layer.alpha;
    let stamps = null;
    if (rim.reach <= STAMP_REACH) {
      // Kept per radius: a mixed-size selection paints rims of several in every frame. A zoom gives
      // every rim a new radius, so stamps of a few earlier zooms are let go rather than piling up.
      const held = layer.stamps;
      if (!held || held.ratio !== rim.ratio || held.width !== width || held.byRadius.size >= STAMP_SIZES) {
        layer.stamps = { ratio: rim.ratio, width, byRadius: new Map() };
      }
      const byRadius = layer.stamps.byRadius;
      if (!byRadius.has(rim.radius)) byRadius.set(rim.radius, rimStamps(rim, width));
      stamps = byRadius.get(rim.radius);
    }
    const reach = Math.ceil(rim.reach);
    let left = width;
    let top = height;
    let right = 0;
    let bottom = 0;
    for (let k = 0; k < 2 * count; k += 2) {
      const sx = centres[k];
      const sy = centres[k + 1];
      const px = Math.floor(sx);
      const py = Math.floor(sy);
      const x0 = Math.max(0, px - reach);
      const x1 = Math.min(width - 1, px + reach);
      const y0 = Math.max(0, py - reach);
      const y1 = Math.min(height - 1, py + reach);
      if (x0 > x1 || y0 > y1) continue;
      left = Math.min(left, x0);
      top = Math.min(top, y0);
      right = Math.max(right, x1 + 1);
      bottom = Math.max(bottom, y1 + 1);
      if (stamps === null) {
        for (let y = y0; y <= y1; y += 1) {
          for (let x = x0, at = y * width + x0; x <= x1; x += 1, at += 1) {
            const cover = dashedCover(rim, x + 0.5 - sx, y + 0.5 - sy);
            if (cover > alpha[at]) alpha[at] = cover;
          }
        }
        continue;
      }
      const stamp = stamps[((((sy - py) * STAMP_STEPS) | 0) * STAMP_STEPS + (((sx - px) * STAMP_STEPS) | 0))];
      const { offsets, alphas } = stamp;
      const base = py * width + px;
      if (x0 === px - reach && y0 === py - reach && x1 === px + reach && y1 === py + reach) {
        for (let e = 0; e < offsets.length; e += 1) {
          const at = base + offsets[e];
          if (alphas[e] > alpha[at]) alpha[at] = alphas[e];
        }
      } else {
        // Cut by an edge of the canvas.
        const { columns, rows } = stamp;
        for (let e = 0; e < offsets.length; e += 1) {
          const x = px + columns[e];
          const y = py + rows[e];
          if (x < 0 || y < 0 || x >= width || y >= height) continue;
          const at = base + offsets[e];
          if (alphas[e] > alpha[at]) alpha[at] = alphas[e];
        }
      }
    }
    return right > left ? { left, top, right, bottom } : null;
  }

  const unionRect = (a, b) => ({
    left: Math.min(a.left, b.left), top: Math.min(a.top, b.top),
    right: Math.max(a.right, b.right), bottom: Math.max(a.bottom, b.bottom),
  });

  // The dragged stones grouped by the radius of their outline, their hole's (else their disc's), as
  // the model read them; kept while the model and the selection stay.
  function dragOutlines(layer, selected) {
    const held = layer.outlines;
    if (held && held.model === model && held.selected === selected) return held.groups;
    const { holeRadii, radii, xs } = model;
    const byRadius = new Map();
    for (const index of selected) {
      if (index < 0 || index >= xs.length) continue;
      const radius = holeRadii[index] > 0 ? holeRadii[index] : radii[index];
      if (!(radius > 0)) continue;
      if (!byRadius.has(radius)) byRadius.set(radius, []);
      byRadius.get(radius).push(index);
    }
    const groups = [...byRadius].map(([radius, indices]) => ({ radius, indices }));
    layer.outlines = { model, selected, groups };
    return groups;
  }

  // The dragged holes follow the pointer; where the host's preview puts them is ringed.
  function drawDrag(context, view) {
    // A gesture the session has let go of (the host refused it, or it ended) moves no stone: its
    // outlines go, rather than staying where the pointer was when it ended until the release.
    if (dragHandle === null || !dragHandle.active || !model) return;
    const { dx, dy } = dragHandle.offset;
    const radius = model.holeRadius > 0 ? model.holeRadius : model.radius;
    if (!(radius > 0)) return;
    const scale = view.zoom * view.ratio;
    const layer = dragLayer;
    const { width, height } = pixelBuffer(layer).image;
    if (!layer.alpha || layer.alpha.length !== width * height) {
      layer.alpha = new Uint8Array(width * height);
      layer.shown = null;
    }
    if (layer.canvas.width !== width || layer.canvas.height !== height) {
      layer.canvas.width = width;
      layer.canvas.height = height;
      layer.shown = null;
    }
    // The centres in device pixels, one list per outline radius (a mixed-size design outlines each
    // hole at its own); holes whose outline lies wholly off the canvas are left out: zoomed in on a
    // large design, most of a dragged selection is.
    const selected = dragHandle.selected;
    if (!layer.centres || layer.centres.length < 2 * selected.length) layer.centres = new Float64Array(2 * selected.length);
    const centres = layer.centres;
    const offsetX = view.panX * view.ratio;
    const offsetY = view.panY * view.ratio;
    const { xs, ys } = model;
    let painted = null;
    for (const { radius: outline, indices } of dragOutlines(layer, selected)) {
      const rim = dashedRim(outline * scale, view.ratio);
      const reach = rim.reach;
      let count = 0;
      for (const index of indices) {
        const sx = (xs[index] + dx) * scale + offsetX;
        const sy = (ys[index] + dy) * scale + offsetY;
        if (!(sx > -reach && sy > -reach && sx < width + reach && sy < height + reach)) continue;
        centres[2 * count] = sx;
        centres[2 * count + 1] = sy;
        count += 1;
      }
      const rims = paintDashedRims(layer, centres, count, rim);
      if (rims !== null) painted = painted === null ? rims : unionRect(painted, rims);
    }
    // The layer's canvas is clear outside what it showed last: the pixels of that and of this frame
    // are put on it, the alphas read as the outline's colour and cleared for the next frame.
    const shown = layer.shown;
    const put = painted === null ? shown : shown === null ? painted : unionRect(shown, painted);
    if (put !== null) {
      const tint = tintWords(rgbOf(view.dark ? BAND_STROKE.dark : BAND_STROKE.light));
      const { pixels } = layer.buffer;
      const alpha = layer.alpha;
      for (let y = put.top; y < put.bottom; y += 1) {
        const row = y * width;
        for (let at = row + put.left; at < row + put.right; at += 1) pixels[at] = tint[alpha[at]];
        alpha.fill(0, row + put.left, row + put.right);
      }
      layer.context.putImageData(layer.buffer.image, 0, 0, put.left, put.top, put.right - put.left, put.bottom - put.top);
    }
    layer.shown = painted;
    if (painted !== null) {
      context.save();
      context.setTransform(1, 0, 0, 1, 0, 0);
      const w = painted.right - painted.left;
      const h = painted.bottom - painted.top;
      context.drawImage(layer.canvas, painted.left, painted.top, w, h, painted.left, painted.top, w, h);
      context.restore();
    }
    // The host's verdict, drawn as the drop hint draws it: where a release would put the stones, or
    // the neighbours that keep them from the spot under the pointer, each on its own hole (a change
    // is the dragged stone of its place in the selection, a blocker the stone it names), as the
    // outlines above are.
    const hint = window.KVDropHint;
    if (dragHandle.preview && hint && typeof hint.drawPreview === 'function') {
      const { holeRadii } = model;
      const holeOf = (item, kind, index) => {
        const stone = kind === 'blocker' ? item.id : selected[index];
        return Number.isSafeInteger(stone) && stone >= 0 && stone < holeRadii.length ? holeRadii[stone] : null;
      };
      hint.drawPreview(context, dragHandle.preview, { diameter: 2 * radius, holeExtra: 0 }, view.zoom, holeOf);
    }
  }
  overlays.add(drawDrag);
  document.addEventListener('kv:project-move', () => requestDraw());

  // A click of the select tool picks one stone; with Shift or Ctrl it adds the stone after the
  // others, or takes it out again. A click on empty space clears, unless Shift or Ctrl is held; a
  // box drawn with either adds the stones inside it to the others.
  function finishClick(done, point) {
    if (done.kind === 'select') {
      const hit = hitTest(point.x, point.y);
      const current = selection();
      if (!done.extend) chooseStones(hit < 0 ? [] : [hit], current.length > 0 || hit >= 0);
      else if (hit >= 0) chooseStones(current.includes(hit) ? current.filter((i) => i !== hit) : [...current, hit], true);
    } else if (done.kind === 'erase') {
      // A click near a protected stone takes the deletable one beside it that is also in reach,
      // the stone the user meant, rather than being stopped by the one it cannot delete.
      const hit = hitTest(point.x, point.y, deletable);
      if (hit >= 0) erase([hit]);
      else if (hitTest(point.x, point.y) >= 0) window.status(PROTECTED_REFUSAL, 'error');
      else window.status('No stone here', 'info');
    } else if (done.kind === 'add') {
      if (previewsAdd(done.pointerType)) addThroughPreview(point);
      else addAt(point);
    }
  }

  function finishRectangle(done, point) {
    const inside = stonesInside(done.from, point);
    if (done.kind === 'select') {
      if (!done.extend) chooseStones(inside, true);
      else {
        const current = selection();
        const held = new Set(current);
        chooseStones([...current, ...inside.filter((i) => !held.has(i))], true);
      }
    } else if (done.kind === 'erase') {
      if (inside.length > 0) erase(inside);
      else window.status('No stone here', 'info');
    }
  }

  function runEdit(work) {
    return window.safe(work)();
  }

  // The eraser reports what it deleted in the words of the toolbar's Delete; a refusal or an edit
  // that changed nothing leaves the host's own sentence on the status line. A click or a box of the
  // eraser is one edit, whatever it takes away, and so one line while the host works on it (it
  // sends the whole layout back, seconds for a large one). Its report, as Add's, is said in the
  // edit's own turn: an Undo pressed meanwhile starts right after it, and a report said later would
  // stand over that Undo's line.
  //
  // The host refuses a delete that holds any protected stone and then deletes nothing, which is
  // right for a selection the user chose but not for a stroke: what the eraser passes over is
  // everything under the pointer, and the user expects it to take the stones it may and leave the
  // protected ones standing. So it sends only the stones the host would delete, by the host's own
  // four flags, and says how many it kept.
  const PROTECTED_REFUSAL = 'Protected native stones cannot be deleted';

  const deletable = (index) => !window.KVStoneRules.protectionFlagged(model.body.stones[index]);

  function erase(indices) {
    const taken = indices.filter(deletable);
    const kept = indices.length - taken.length;
    if (taken.length === 0) {
      window.status(PROTECTED_REFUSAL, 'error');
      return Promise.resolve(null);
    }
    const count = taken.length;
    const left = kept === 0 ? '' : `; ${countText(kept)} protected ${kept === 1 ? 'stone' : 'stones'} kept`;
    return runEdit(() => authority().edit({ action: 'delete', selected: taken }, {
      working: `Deleting ${stonesText(count)}…`,
      after: (done) => {
        if (done) window.status(`Deleted ${stonesText(count)}${left}.`, 'success');
        return done;
      },
    }));
  }

  // The host places the stone (it may move it to the nearest free slot); the new stone comes back as
  // the last one of the reloaded list and is selected alone. Resolves with whether it was added; a
  // refusal is said on the status line.
  async function addStone(at, color) {
    const before = model ? model.body.stones.length : 0;
    let added = false;
    // The new stone is chosen in the edit's own turn too, while the project is the one it was added to.
    await runEdit(() => authority().edit({ action: 'add', x: at.x, y: at.y, color, zoom }, {
      working: 'Adding a stone…',
      after: (result) => {
        const session = authority();
        const stones = session && session.project && Array.isArray(session.project.stones) ? session.project.stones.length : 0;
        if (result !== null && stones === before + 1) {
          added = true;
          select([stones - 1]);
          window.status('Stone added.', 'success');
        }
        return result;
      },
    }));
    return added;
  }

  function addAt(point) {
    return addStone(toDesign(point.x, point.y), activeLayer);
  }

  // ---- The add tool's preview -----------------------------------------------------------------------
  //
  // With a mouse, the Add tool shows where a click would put the new stone before the click: every
  // move over the canvas asks the drop bridge for the stone under the pointer, through one add
  // context of the bridge that holds the layout on the host (sent once, when the context opens) and
  // answers each move's one stone, the latest move winning. The context lasts while the pointer
  // hovers; leaving the canvas, another tool or colour, a change of the design and the add itself let
  // it go. The click adds through the same context: the host finds the place and checks it exactly,
  // and the edit then adds the stone at that place. Touch and pen add straight through the edit.

  const dropBridge = () => {
    const drop = window.QMSNativeDrop70Z;
    return drop && drop.enabled === true && typeof drop.previewAddStone === 'function' ? drop : null;
  };
  const dropBusy = () => {
    const drop = window.QMSNativeDrop70Z;
    return Boolean(drop) && drop.busy > 0;
  };
  // A design of several stone sizes adds through the session's own mixed-size add, as pen and touch
  // do everywhere: the drop bridge opens no context for it.
  const previewsAdd = (pointerType) => pointerType === 'mouse' && dropBridge() !== null &&
    !(model && model.mixed);

  let addPreview = null;   // the bridge's live preview of the stone under the pointer, or null
  let addVerdict = null;   // the refusal last said on the status line for the spot under the pointer

  const NO_LAYOUT = Object.freeze([]);
  const shownBody = () => {
    const session = authority();
    return session && session.active && isObject(session.project) ? session.project : null;
  };
  const shownList = (key) => {
    const body = shownBody();
    return body !== null && Array.isArray(body[key]) ? body[key] : NO_LAYOUT;
  };
  const shownRevision = () => {
    const session = authority();
    return session && session.status ? session.status.revision : 0;
  };

  // The stage's layout as the drop bridge reads an editor: the session's mirror, the stage's
  // selection, active colour and zoom. The mirror is replaced whole on every change, so its body
  // stands for the snapshot.
  const addEditor = Object.freeze({
    stones: () => shownList('stones'),
    layers: () => shownList('layers'),
    options: () => {
      const body = shownBody();
      return body !== null && isObject(body.options) ? body.options : {};
    },
    selected: () => selection(),
    // The session's revision stands for both: the stage has no source selection of its own.
    revision: shownRevision,
    sourceRevision: shownRevision,
    activeColor: () => activeLayer,
    zoom: () => zoom,
    mixed: () => {
      refreshModel();
      return model ? model.mixed : null;
    },
    snapshot: () => shownBody(),
    showPreview: (preview) => {
      addPreview = preview;
      requestDraw();
    },
    answered: (preview) => {
      if (preview !== addPreview) return;
      sayAddVerdict(preview);
      requestDraw();
    },
    append: (stone) => addStone(stone, stone.color),
    // The host refuses a stone in a hidden colour or a full layout, and says why.
    appendRefused: (stone) => addStone(stone, stone.color),
  });

  // A refused spot is said with the host's reason, once while the pointer stays over refused spots
  // for that reason; a free spot after it says so, and then nothing, so that the line keeps what
  // the last add or edit reported while the pointer moves over free space.
  function sayAddVerdict(preview) {
    const hint = window.KVDropHint;
    if (!isObject(preview) || preview.kind === 'pending' || !hint || typeof hint.hintText !== 'function') return;
    const refused = preview.kind === 'invalid';
    if (!refused && addVerdict === null) return;
    const text = hint.hintText(preview);
    if (refused && text === addVerdict) return;
    addVerdict = refused ? text : null;
    window.status(text, refused ? 'warning' : 'info');
  }

  // A hidden colour takes no stone: the pointer shows none, and the click says why.
  function hoverAdd(event, point) {
    if (!previewsAdd(event.pointerType) || !model || busy()) return;
    const layer = model.layers[activeLayer];
    if (!layer || layer.hidden) {
      letAddPreviewGo();
      return;
    }
    const at = toDesign(point.x, point.y);
    try {
      dropBridge().previewAddStone(at.x, at.y, addEditor);
    } catch (_) {
      // A layout the bridge does not preview (mixed sizes): the click says why it adds nothing.
      addPreview = null;
    }
  }

  // A click's add holds the context until it ends, and lets it go itself: the pointer wandering off
  // or another tool meanwhile would otherwise drop the add the user already asked for, without a word.
  function letAddPreviewGo() {
    const drop = window.QMSNativeDrop70Z;
    if (drop && typeof drop.releaseAddContext === 'function' && !dropBusy()) drop.releaseAddContext(addEditor);
    addVerdict = null;
    if (addPreview === null) return;
    addPreview = null;
    requestDraw();
  }

  function addThroughPreview(point) {
    const at = toDesign(point.x, point.y);
    const color = activeLayer;
    return runEdit(async () => {
      try {
        // A held preview or an export keeps the stones: said before the host is asked for a place.
        authority().refuseEditNow({ action: 'add' });
        const added = await dropBridge().addManualStone({ x: at.x, y: at.y, color }, addPreview, null, addEditor);
        addVerdict = null;
        return added;
      } finally {
        // Added or refused (a full layout, a place taken meanwhile, a held preview), the hover's
        // stone no longer says where a stone would go: left drawn, a refused add would look added.
        // The next move of the pointer asks again.
        addPreview = null;
        requestDraw();
      }
    });
  }

  canvas.addEventListener('pointermove', (event) => {
    if (tool !== 'add' || (gesture && gesture.kind !== 'add')) return;
    hoverAdd(event, canvasPoint(event));
  });
  canvas.addEventListener('pointerleave', () => {
    if (!gesture) letAddPreviewGo();
  });
  // A new mirror is another layout (an edit, an undo or redo, another project): the context holds
  // the old one. The add's own context is let go by the add.
  document.addEventListener('kv:project-mirror', () => letAddPreviewGo());

  // The new stone where the host would put it, in the active colour, ringed as the drop hint rings
  // a placement; a refused spot shows the stones in the way.
  function drawAddPreview(context, view) {
    const preview = addPreview;
    if (tool !== 'add' || !isObject(preview) || !model) return;
    const radius = model.radius;
    const hole = model.holeRadius > 0 ? model.holeRadius : radius;
    if (!(radius > 0)) return;
    const placeable = ['valid', 'snap', 'home'].includes(preview.kind);
    const list = placeable ? preview.changes : preview.requested;
    const stone = Array.isArray(list) && isObject(list[0]) && finite(list[0].x) && finite(list[0].y) ? list[0] : null;
    const layer = model.layers[activeLayer];
    if (stone !== null && preview.kind !== 'invalid') {
      context.save();
      context.globalAlpha = placeable ? 0.6 : 0.3;
      context.fillStyle = layer && layer.colour ? layer.colour : BAND_STROKE.light;
      context.beginPath();
      context.arc(stone.x, stone.y, radius, 0, Math.PI * 2);
      context.fill();
      context.restore();
    }
    const hint = window.KVDropHint;
    if (hint && typeof hint.drawPreview === 'function') {
      hint.drawPreview(context, preview, { diameter: 2 * hole, holeExtra: 0 }, view.zoom,
        (item, kind) => (kind === 'blocker' && Number.isSafeInteger(item.id) && item.id >= 0 &&
          item.id < model.holeRadii.length ? model.holeRadii[item.id] : null));
    }
  }
  overlays.add(drawAddPreview);

  canvas.addEventListener('wheel', (event) => {
    if (!model) return;
    event.preventDefault();
    const unit = event.deltaMode === 1 ? 16 : event.deltaMode === 2 ? cssHeight : 1;
    const point = canvasPoint(event);
    zoomBy(Math.exp(-event.deltaY * unit * WHEEL_RATE), point.x, point.y);
  }, { passive: false });

  canvas.addEventListener('dblclick', (event) => {
    if (tool === 'pan') {
      event.preventDefault();
      fit();
    }
  });

  // ---- Keys -----------------------------------------------------------------------------------------

  // Captured, so that an Escape that closes a menu is seen while the menu is still open.
  document.addEventListener('keydown', (event) => {
    const session = authority();
    if (!session || !session.active || event.defaultPrevented || shell.typingInto(event.target)) return;
    // A dialog or an open menu has the keyboard: its Escape closes it, and its arrow and delete keys
    // neither move nor delete the stones behind it.
    if (document.querySelector('dialog[open], details.kv-menu[open]')) return;
    if (event.key === 'Escape') {
      // One Escape ends one thing: a held preview's own Escape waits for the next press.
      if (gesture) {
        event.preventDefault();
        cancelGesture();
      } else if (selection().length > 0) {
        event.preventDefault();
        chooseStones([], true);
      }
    } else if ((event.key === 'Delete' || event.key === 'Backspace') && !event.altKey && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      if (dragRefuses()) return;
      // The indices name stones of the mirror as it is now; an edit still running will replace it.
      if (busy()) return;
      // The same action as the toolbar's Delete button, with its refusals.
      shell.runAction('delete');
    } else if (Object.hasOwn(NUDGE_KEYS, event.key) && !event.altKey && !event.ctrlKey && !event.metaKey) {
      if (selection().length === 0 && nudging === null) return;
      event.preventDefault();
      if (dragRefuses()) return;
      const [x, y] = NUDGE_KEYS[event.key];
      const step = event.shiftKey ? NUDGE_LARGE : NUDGE_SMALL;
      nudge(x * step, y * step);
    }
  }, true);

  // ---- Nudging ----------------------------------------------------------------------------------------

  // The arrow keys move the selection by a fixed distance in millimetres, whatever the zoom: a drop
  // of the host's move gesture, so a nudge passes the same clearance rules as a drag and is one
  // undo step. Presses that come while a nudge is on its way (a held key repeats faster than the
  // host answers) are added up and sent together once it has landed.
  const NUDGE_KEYS = Object.freeze({ ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] });
  const NUDGE_SMALL = 0.1;  // mm a press
  const NUDGE_LARGE = 1;    // mm a press with Shift
  let nudging = null;       // { dx, dy } not sent yet, while nudges run
  const roundMm = (value) => Math.round(value * 10000) / 10000;

  // A drop near a generated stone's own slot puts it back there (a drag let go close to home
  // restores it), and a press moves a stone far less than that reach: every nudge of a stone still
  // in its slot would land where it was. Such presses are kept, while they go the same way on the
  // same stones of the same revision, and the next press sends them all together, so that a few
  // presses carry the stones out of their slot instead of none ever moving them.
  let nudgeCarry = null;    // { key, revision, dx, dy } of presses that left the stones in their slots
  const nudgeKey = (indices) => indices.join(',');
  const sameWay = (carry, dx, dy) => carry.dx * dy === carry.dy * dx && carry.dx * dx + carry.dy * dy > 0;
  const NUDGE_HELD = 'Still in the original slot: a generated stone snaps back to it until it goes further. Keep pressing to move it out.';

  function nudge(dx, dy) {
    if (nudging !== null) {
      nudging.dx += dx;
      nudging.dy += dy;
      return;
    }
    nudging = { dx, dy };
    runEdit(async () => {
      try {
        while (nudging.dx !== 0 || nudging.dy !== 0) {
          let offset = { dx: roundMm(nudging.dx), dy: roundMm(nudging.dy) };
          nudging.dx = 0;
          nudging.dy = 0;
          // A pointer gesture or another operation has the stones: the presses are let go.
          if (gesture || dragHandle !== null || busy()) return;
          const session = authority();
          if (!session || !session.active || session.dragging !== true || selection().length === 0) return;
          const picked = selection();
          const key = nudgeKey(picked);
          const revision = session.status ? session.status.revision : null;
          const carry = nudgeCarry;
          nudgeCarry = null;
          if (carry !== null && carry.key === key && carry.revision === revision && sameWay(carry, offset.dx, offset.dy)) {
            offset = { dx: roundMm(carry.dx + offset.dx), dy: roundMm(carry.dy + offset.dy) };
          }
          const handle = session.beginMove({ zoom: () => zoom });
          if (handle === null) return;
          if (!handle.drags(offset.dx, offset.dy)) {
            handle.cancel(false);
            return;
          }
          // Null when the drop was refused or let go, which the status line has said already.
          const landed = await handle.finish(offset.dx, offset.dy);
          requestDraw();
          const after = authority();
          // Only the slot's pull is worth pressing through: stones that the frame's edge or another
          // stone holds go no further however many presses are kept, and the line says which.
          if (landed && landed.revision === revision && after && nudgeKey(selection()) === key &&
              window.KVStoneRules.heldMoveReason(after.project, picked, offset.dx, offset.dy, zoom) === 'slot') {
            nudgeCarry = { key, revision, dx: offset.dx, dy: offset.dy };
            window.status(NUDGE_HELD, 'info');
          }
        }
      } finally {
        nudging = null;
      }
    });
  }

  // ---- Page updates ---------------------------------------------------------------------------------

  document.addEventListener('kv:project-mirror', () => {
    cancelGesture();
    refreshModel();
    requestDraw();
  });

  new ResizeObserver(() => {
    boxChanged = true;
    if (dragHandle !== null && (stage.clientWidth !== cssWidth || stage.clientHeight !== cssHeight)) endDrag(true);
    drawNow();
  }).observe(stage);
  // The tool bar wraps onto another line when its controls change size after the first fit: a
  // fitted frame moves down under it rather than staying behind it.
  new ResizeObserver(() => {
    if (!fitted || tools.offsetHeight === fittedToolsHeight) return;
    needsFit = true;
    requestDraw();
  }).observe(tools);

  setTool('select');
  zoomReadout.textContent = '';
  shell.bindAction('selectAll', selectAll);
  shell.bindAction('zoomIn', () => zoomAtCentre(ZOOM_STEP));
  shell.bindAction('zoomOut', () => zoomAtCentre(1 / ZOOM_STEP));
  shell.bindAction('fit', () => fit());

  const api = {
    get canvas() { return canvas; },
    get zoom() { return zoom; },
    get pan() { return { x: panX, y: panY }; },
    get view() { return { zoom, panX, panY, width: cssWidth, height: cssHeight, ratio }; },
    get tool() { return tool; },
    set tool(name) { setTool(name); },
    get tools() { return TOOLS.filter((name) => offered.has(name)); },
    // Offers a tool once the host carries it out (or takes it away again).
    offerTool(name, on) {
      if (!TOOLS.includes(name)) return;
      if (on) offered.add(name);
      else {
        offered.delete(name);
        if (tool === name) setTool('select');
      }
      toolButtons.get(name).hidden = !offered.has(name);
    },
    get activeLayer() { return activeLayer; },
    set activeLayer(index) {
      if (!Number.isSafeInteger(index) || index < 0) return;
      activeLayer = index;
      layerSelect.value = String(index);
      rememberActiveColour();
      showLayerSwatch();
      letAddPreviewGo();
    },
    get background() {
      refreshModel();
      return model !== null && model.dark ? PORTRAIT_BACKGROUND : BACKGROUND;
    },
    get selection() { return selection(); },
    // The Add tool's preview of the stone under the pointer (the drop bridge's live preview), or null.
    get addPreview() { return addPreview; },
    select,
    clearSelection,
    hitTest,
    fit,
    zoomBy,
    setView,
    toScreen,
    toDesign,
    requestDraw,
    drawNow,
    addOverlay: (hook) => addHook(overlays, hook),
    addUnderlay: (hook) => addHook(underlays, hook),
  };

  Object.defineProperty(window, 'KVEditorStage', {
    value: Object.seal(api),
    writable: true,
    enumerable: true,
    configurable: true,
  });
  requestDraw();
})();
