// Text and Effects: the modal dialog in which the user adds or edits a lettering or Scatter layer of
// the open project (or creates standalone lettering), watches the host's preview on a canvas while
// editing, drags lettering into place with snapping, hides, recolours or removes layers, and applies
// the preview to the project. The host computes every preview under a token of the page; at most one
// request is in flight, a newer edit supersedes the older one (a generation counter on the page and a
// cancel by token on the host), and Apply commits exactly the ready preview through the project
// session layer.
//
// A text request with a project goes to the Text Studio layer editor (QMSTextStudioOpenForLayer) when
// the page has it; its lettering comes back here as an image, is previewed as a Text Studio layer and
// reviewed over the artwork before it is applied.
//
// Installed only when the host set QMSUnifiedRC. Published: QMSUnifiedDialogRR07 { open(kind, layerId,
// standalone, manageOnly), logic } — `logic` holds the dialog's rules without the page (intents,
// labels, reply checks, the preview flow, the canvas drawing), which the dialog itself runs on.
(() => {
  'use strict';

  if (window.QMSUnifiedRC !== true) return;
  const shell = window.KVEditorShell;
  if (!shell || Object.prototype.hasOwnProperty.call(window, 'QMSUnifiedDialogRR07')) return;
  const { byId, element, isObject, failureText, firstCharacters } = shell;
  const authority = () => (isObject(window.QMSProjectAuthorityG139) ? window.QMSProjectAuthorityG139 : null);

  const TEXT = Object.freeze({
    dialogTitle: 'Text and Effects',
    editText: 'Edit rhinestone text',
    editEffect: 'Edit effect',
    addText: 'Add text to design',
    addEffect: 'Add effect to design',
    createText: 'Create rhinestone text',
    blockedTitle: 'Open design for composition editing',
    blocked: 'Save your current design, then reopen the saved project to add text or effects.',
    applyChanges: 'Apply changes',
    applyText: 'Add Text',
    applyCreate: 'Create design',
    applyEffect: 'Add Effect',
    editExisting: 'Change a setting or choose a layer action.',
    studioLayer: 'Use layer actions here. The original radial recipe can be edited in Text Studio.',
    studioRecolor: 'Use Text Studio to recolor individual letters; existing lettering retained.',
    studioEdit: 'Edit in Text Studio',
    expansion: 'Enter dimensions at least as large as this design and no greater than 600 mm.',
    seed: 'Enter a seed from 0 to 4294967295.',
    preparing: 'Preparing preview...',
    tint: 'Using a design color to fit this project\'s color limit.',
    canceled: 'Preview canceled. The project is unchanged.',
    release: 'Release to check the new position.',
    replaced: (count) => `${count.toLocaleString()} underlying ${count === 1 ? 'stone' : 'stones'} will be replaced.`,
    visible: (count) => `${count.toLocaleString()} visible holes. Review and apply.`,
    physical: (width, height) => `${width.toFixed(2)} \u00d7 ${height.toFixed(2)} mm design area`,
    effectsButton: 'Effects',
    effectsTitle: 'Add a Scatter effect to this design',
    textButton: 'Text',
    textTitle: 'Add rhinestone text to this design',
    addLayer: 'Add a layer',
    studioEffects: 'Add radial effects using the main Effects tool after applying lettering.',
    studioChanged: 'The active design changed. Reopen Text Studio.',
    reviewTitle: 'Review lettering on artwork',
    reviewWorking: 'Generating and checking cutting clearance...',
    reviewInvalid: 'Invalid native lettering preview.',
    reviewReady: (count) => `${count.toLocaleString()} visible holes. Original artwork retained; review and apply.`,
    reviewUnsafe: 'The project changed or the lettering is unsafe. Return to editing.',
    reviewAddLettering: 'Add lettering',
    reviewMoved: 'The project changed. Return to Text Studio.',
    reviewNotApplied: 'The lettering could not be applied.',
    reviewBack: 'Back to Text Studio',
    catalogMissing: 'The studio catalogue is unavailable.',
  });

  const STUDIO_KINDS = new Set(['studio_scatter', 'studio_text']);
  const LAYER_ACTIONS = new Set(['visibility', 'recolor', 'remove']);
  const FAMILIES = Object.freeze([['artwork_aware', 'Artwork-aware'], ['atmospheric', 'Atmospheric'], ['motif', 'Motifs']]);
  const SWATCHES = Object.freeze([['Crystal', '#e5e7eb'], ['Black', '#111111'], ['White', '#ffffff'], ['Red', '#d62828'],
    ['Pink', '#ff69b4'], ['Purple', '#7655c5'], ['Teal', '#287b91'], ['Blue', '#2563eb'], ['Green', '#228b22'],
    ['Gold', '#d4af37']]);
  const DEFAULTS = Object.freeze({
    text: 'SHINE', color: '#287b91', size: 'SS10', mode: 'auto', layout: 'straight', alignment: 'center',
    overlap: 'preserve', clearance: 1, placement: 'preset', angle: 0, strength: 0.85, seed: 17, effectSize: 'mixed',
    frameWidth: 254, frameHeight: 177.8,
  });
  const DELAY = Object.freeze({ edit: 220, now: 0, moved: 120 });
  const MAX_TEXT = 100;
  const MAX_AREA = 600;
  // The host's side of a design where none is given: its default design settings, and standalone
  // lettering whose size field is empty.
  const UNSET_SIDE = 254;
  const MAX_SEED = 4294967295;
  // Letter and word spacing and extra clearance (mm) within the host's limits for lettering, and
  // the custom Scatter angle (degrees) and strength within the host's limits for effects.
  const SPACING = Object.freeze({ tracking: Object.freeze({ min: -2, max: 20 }), wordSpacing: Object.freeze({ min: -2, max: 40 }) });
  const CLEARANCE = Object.freeze({ min: 0, max: 5 });
  const ANGLE = Object.freeze({ min: -360, max: 360 });
  const STRENGTH = Object.freeze({ min: 0, max: 1 });
  const LABEL_LENGTH = 45;
  const MAX_REVIEW_STONES = 50000;
  const MAX_REVIEW_RADIUS = 7;
  const MARGIN = 17;
  const DRAG_START = 3;    // screen pixels a press moves before it drags
  const PICK_REACH = 3;    // screen pixels beyond a stone that still pick it
  const SNAP_REACH = 7;    // screen pixels within which an edge or centre snaps to a guide
  const COLORS = Object.freeze({ frame: '#e6eaf0', frameDark: '#586575', outline: '#8299a7', active: '#49c8ee',
    unsafe: '#ff755f', guide: '#49c8ee' });
  const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;

  const finite = (value) => typeof value === 'number' && Number.isFinite(value);
  const round4 = (value) => Math.sign(value) * Math.round(Math.abs(value) * 10000) / 10000;
  // A number field: its number, or null when empty or not a number.
  const numberOrNull = (text) => {
    if (typeof text === 'number') return Number.isFinite(text) ? text : null;
    if (typeof text !== 'string' || text.trim() === '') return null;
    const value = Number(text);
    return Number.isFinite(value) ? value : null;
  };

  // ---- The dialog's rules ------------------------------------------------------------------------------

  // A Scatter intent from the effect controls. `placement` is left out for "preset"; the angle and
  // strength go only with "custom"; the colour only when "Use one color" is ticked.
  function scatterIntent(form, layerId) {
    const settings = {
      preset: form.preset,
      target: form.target,
      size: form.size,
      seed: Number(form.seed),
      density: numberOrNull(form.density),
      band: numberOrNull(form.band),
      color: form.useColor ? form.color : null,
    };
    if (form.placement !== 'preset') settings.placement = form.placement;
    if (form.placement === 'custom') {
      settings.angle = numberOrNull(form.angle) ?? DEFAULTS.angle;
      settings.strength = numberOrNull(form.strength) ?? DEFAULTS.strength;
    }
    return { action: 'scatter', layer: layerId ?? null, settings };
  }

  function letteringSettings(form, withProject) {
    const settings = {
      text: form.text,
      font: form.font,
      mode: form.mode,
      layout: form.layout,
      alignment: form.alignment,
      size: form.size,
      height: numberOrNull(form.height),
      x: numberOrNull(form.x) ?? 0,
      y: numberOrNull(form.y) ?? 0,
      tracking: numberOrNull(form.tracking) ?? 0,
      wordSpacing: numberOrNull(form.wordSpacing) ?? 0,
      rowCap: numberOrNull(form.rowCap),
      color: form.color,
    };
    if (withProject && form.overlap !== 'preserve') {
      settings.overlap = form.overlap;
      if (form.overlap === 'clear') settings.extraClearance = numberOrNull(form.clearance) ?? DEFAULTS.clearance;
    }
    return settings;
  }

  const LETTERING_KEYS = Object.freeze(['text', 'font', 'mode', 'layout', 'alignment', 'size', 'height', 'x', 'y',
    'tracking', 'wordSpacing', 'rowCap']);
  const sameValue = (a, b) => (a ?? null) === (b ?? null);
  // The text box gives its lines back ended by line feeds alone, so saved lettering whose lines end
  // in CR LF or CR is the same text to it.
  const asTextBoxLines = (text) => (typeof text === 'string' ? text.replace(/\r\n?/g, '\n') : text);
  const sameSetting = (key, a, b) => (key === 'text' ? sameValue(asTextBoxLines(a), asTextBoxLines(b)) : sameValue(a, b));

  // A text intent from the lettering controls; a change of the colour alone on a committed lettering
  // layer (same overlap and clearance, no larger area, position "custom") is sent as a recolour.
  function textIntent(form, layerId, { withProject, committed = null, expanding = false } = {}) {
    const settings = letteringSettings(form, withProject);
    if (committed !== null && layerId && !expanding && form.position === 'custom' &&
        LETTERING_KEYS.every((key) => sameSetting(key, settings[key], committed[key])) &&
        (settings.overlap ?? 'preserve') === (committed.overlap ?? 'preserve') &&
        ((settings.overlap ?? 'preserve') !== 'clear' ||
          (settings.extraClearance ?? DEFAULTS.clearance) === (committed.extraClearance ?? DEFAULTS.clearance)) &&
        typeof committed.color === 'string' && committed.color.toLowerCase() !== String(settings.color).toLowerCase()) {
      return { action: 'recolor', layer: layerId, color: settings.color };
    }
    const position = withProject && form.position !== 'custom' ? form.position : null;
    return { action: 'text', layer: layerId ?? null, settings, position };
  }

  // The error that holds an intent back, or null: a Text Studio layer takes layer actions only.
  function intentRefusal(intent, layer) {
    if (layer !== null && STUDIO_KINDS.has(recipeKind(layer)) && !LAYER_ACTIONS.has(intent.action)) return TEXT.studioLayer;
    return null;
  }

  // The host reads a Scatter seed as an unsigned 32-bit integer and refuses any other number with its
  // argument reader's words, which tell the user nothing; the dialog holds such a seed back itself.
  function seedRefusal(intent) {
    if (!isObject(intent) || intent.action !== 'scatter' || !isObject(intent.settings)) return null;
    const { seed } = intent.settings;
    return Number.isInteger(seed) && seed >= 0 && seed <= MAX_SEED ? null : TEXT.seed;
  }

  // The larger design area, or null when not asked for; refused below the frame or above 600 mm.
  function readExpansion(on, width, height, frame) {
    if (!on) return { expansion: null };
    const w = numberOrNull(width);
    const h = numberOrNull(height);
    if (w === null || h === null || w < frame[0] || h < frame[1] || w > MAX_AREA || h > MAX_AREA) {
      return { error: TEXT.expansion };
    }
    return { expansion: [w, h] };
  }

  const recipeKind = (layer) => (isObject(layer) && isObject(layer.recipe) ? layer.recipe.kind : null);
  const recipeSettings = (layer) => (isObject(layer) && isObject(layer.recipe) && isObject(layer.recipe.settings)
    ? layer.recipe.settings : {});

  function layerLabel(layer, presets = []) {
    const settings = recipeSettings(layer);
    switch (recipeKind(layer)) {
      case 'text': return firstCharacters(String(settings.text ?? '').replace(/\s+/g, ' ').trim(), LABEL_LENGTH);
      case 'studio_text': {
        const words = isObject(settings.draft) && typeof settings.draft.words === 'string' ? settings.draft.words : '';
        return words !== '' ? words : 'Text';
      }
      case 'studio_scatter': return 'Text Studio Scatter';
      case 'scatter': {
        const preset = presets.find((entry) => entry.id === settings.preset);
        return preset ? preset.name : 'Scatter';
      }
      default: return String(isObject(layer) ? layer.id : '');
    }
  }

  // What a Scatter effect may surround: the artwork, then each lettering layer.
  function scatterTargets(project, presets = []) {
    if (project === null) return [];
    const targets = project.artwork ? [{ value: 'artwork', label: 'Artwork' }] : [];
    for (const layer of project.layers) {
      if (recipeKind(layer) === 'text') targets.push({ value: layer.id, label: `Text \u00b7 ${layerLabel(layer, presets)}` });
    }
    return targets;
  }

  // Presets by family in the gallery's order; presets of any other family follow ungrouped.
  function groupPresets(presets) {
    const groups = FAMILIES.map(([family, label]) => ({ label, presets: presets.filter((p) => p.family === family) }))
      .filter((group) => group.presets.length > 0);
    const known = new Set(FAMILIES.map(([family]) => family));
    const rest = presets.filter((p) => !known.has(p.family));
    if (rest.length > 0) groups.push({ label: null, presets: rest });
    return groups;
  }

  // The first colour row that shows, from the project's document.
  function firstVisibleColor(rows) {
    const row = (Array.isArray(rows) ? rows : []).find((entry) => isObject(entry) && !window.KVStoneRules.layerHidden(entry) &&
      typeof entry.color === 'string' && HEX_COLOR.test(entry.color));
    return row ? row.color.toLowerCase() : null;
  }

  // With the automatic tint on: one design colour when the preset's colours would take the project
  // past its colour limit. Answers { useColor, color, note }.
  function automaticTint(project, rows, presetColors) {
    if (project === null) return { useColor: false, color: null, note: false };
    const colors = new Set();
    for (const row of Array.isArray(rows) ? rows : []) {
      if (isObject(row) && typeof row.color === 'string') colors.add(row.color.toLowerCase());
    }
    for (const color of presetColors) colors.add(String(color).toLowerCase());
    if (colors.size <= project.colorCap) return { useColor: false, color: null, note: false };
    return { useColor: true, color: firstVisibleColor(rows), note: true };
  }

  // The lettering height a new text layer starts with on a project: a tenth of the frame, 12.7 to 24 mm.
  const proposedHeight = (frameHeight) => Math.round(Math.max(12.7, Math.min(24, 0.1 * frameHeight)) * 10) / 10;

  // What the status line says of a ready preview.
  function readyStatus(preview) {
    const replaced = Number(preview.replacedStones) || 0;
    if (replaced > 0) return TEXT.replaced(replaced);
    const warnings = isObject(preview.diagnostics) && Array.isArray(preview.diagnostics.warnings) ? preview.diagnostics.warnings : [];
    if (warnings.length > 0 && typeof warnings[0] === 'string') return warnings[0];
    return TEXT.visible(Array.isArray(preview.stones) ? preview.stones.length : 0);
  }

  // The preview of a Text Studio layer, checked before it is shown; an Error otherwise.
  function readLetteringReview(reply, token, frame) {
    const preview = isObject(reply) ? reply.preview : null;
    const valid = isObject(reply) && reply.token === token && isObject(preview) &&
      Array.isArray(preview.frame) && preview.frame.length === 2 &&
      Math.abs(preview.frame[0] - frame[0]) <= 1e-9 && Math.abs(preview.frame[1] - frame[1]) <= 1e-9 &&
      Array.isArray(preview.stones) && preview.stones.length <= MAX_REVIEW_STONES &&
      preview.stones.every((stone) => Array.isArray(stone) && finite(stone[0]) && finite(stone[1]) && finite(stone[2]) &&
        stone[2] > 0 && stone[2] <= MAX_REVIEW_RADIUS && typeof stone[3] === 'string' && HEX_COLOR.test(stone[3]));
    if (!valid) throw new Error(TEXT.reviewInvalid);
    return preview;
  }

  // The stones of a document's design as the canvas draws them: [x, y, hole radius, colour, layer id]
  // for each stone whose colour row shows.
  function basePreview(root, body) {
    const options = isObject(body) && isObject(body.options) ? body.options : {};
    const frame = [finite(options.width) ? options.width : UNSET_SIDE, finite(options.height) ? options.height : UNSET_SIDE];
    const stones = [];
    if (!isObject(body) || !Array.isArray(body.stones)) return { frame, stones };
    const rows = Array.isArray(body.layers) ? body.layers : [];
    const mixed = window.KVStoneRules.mixedRecord(root, body);
    const plain = ((finite(options.diameter) ? options.diameter : 0) + (finite(options.holeExtra) ? options.holeExtra : 0)) / 2;
    const holeOf = mixed !== null ? window.KVStoneRules.shownHoleReader(mixed, plain) : () => plain;
    for (const stone of body.stones) {
      if (!isObject(stone) || !finite(stone.x) || !finite(stone.y)) continue;
      const row = Number.isSafeInteger(stone.color) ? rows[stone.color] : undefined;
      if (!isObject(row) || window.KVStoneRules.layerHidden(row)) continue;
      const radius = holeOf(stone);
      stones.push([stone.x, stone.y, radius, typeof row.color === 'string' ? row.color : '#000000',
        typeof stone.layerRR06 === 'string' ? stone.layerRR06 : null]);
    }
    return { frame, stones };
  }

  // The canvas view: the frame and every stone fitted with the margin on each side. screen = mm ×
  // scale + origin.
  function fitView(frame, stones, width, height) {
    let left = 0;
    let top = 0;
    let right = frame[0];
    let bottom = frame[1];
    for (const stone of stones) {
      const [x, y, r] = stone;
      if (!finite(x) || !finite(y)) continue;
      const reach = finite(r) ? r : 0;
      if (x - reach < left) left = x - reach;
      if (y - reach < top) top = y - reach;
      if (x + reach > right) right = x + reach;
      if (y + reach > bottom) bottom = y + reach;
    }
    const spanX = Math.max(right - left, 1e-6);
    const spanY = Math.max(bottom - top, 1e-6);
    const scale = Math.max(1e-6, Math.min((width - 2 * MARGIN) / spanX, (height - 2 * MARGIN) / spanY));
    return {
      scale,
      originX: (width - spanX * scale) / 2 - left * scale,
      originY: (height - spanY * scale) / 2 - top * scale,
    };
  }

  // The preview on the canvas: the frame, the stones by colour (one path a colour), the active
  // layer's stones outlined one pixel outside, and the snapping guides.
  function drawPreview(context, canvasWidth, canvasHeight, shown, { active = null, unsafe = false, dark = false,
    shift = null, guides = null, view: fixed = null } = {}) {
    const view = fixed ?? fitView(shown.frame, shown.stones, canvasWidth, canvasHeight);
    const { scale, originX, originY } = view;
    context.clearRect(0, 0, canvasWidth, canvasHeight);
    context.fillStyle = dark ? COLORS.frameDark : COLORS.frame;
    context.fillRect(originX, originY, shown.frame[0] * scale, shown.frame[1] * scale);
    context.strokeStyle = COLORS.outline;
    context.lineWidth = 1;
    context.strokeRect(originX + 0.5, originY + 0.5, shown.frame[0] * scale - 1, shown.frame[1] * scale - 1);
    const byColor = new Map();
    const outlined = [];
    const dx = shift ? shift[0] : 0;
    const dy = shift ? shift[1] : 0;
    for (const stone of shown.stones) {
      const [x, y, r, color, layer] = stone;
      if (!finite(x) || !finite(y)) continue;
      const moved = active !== null && layer === active;
      const sx = originX + (moved ? x + dx : x) * scale;
      const sy = originY + (moved ? y + dy : y) * scale;
      const sr = Math.max(0.5, (finite(r) ? r : 0) * scale);
      let path = byColor.get(color);
      if (path === undefined) {
        path = [];
        byColor.set(color, path);
      }
      path.push(sx, sy, sr);
      if (moved) outlined.push(sx, sy, sr);
    }
    const TAU = Math.PI * 2;
    for (const [color, path] of byColor) {
      context.fillStyle = typeof color === 'string' ? color : '#000000';
      context.beginPath();
      for (let i = 0; i < path.length; i += 3) {
        context.moveTo(path[i] + path[i + 2], path[i + 1]);
        context.arc(path[i], path[i + 1], path[i + 2], 0, TAU);
      }
      context.fill();
    }
    if (outlined.length > 0) {
      context.strokeStyle = unsafe ? COLORS.unsafe : COLORS.active;
      context.lineWidth = 1;
      context.beginPath();
      for (let i = 0; i < outlined.length; i += 3) {
        const reach = outlined[i + 2] + 0.5;
        context.moveTo(outlined[i] + reach, outlined[i + 1]);
        context.arc(outlined[i], outlined[i + 1], reach, 0, TAU);
      }
      context.stroke();
    }
    if (guides) {
      context.strokeStyle = COLORS.guide;
      context.setLineDash?.([4, 3]);
      context.beginPath();
      if (guides.x !== null && guides.x !== undefined) {
        context.moveTo(originX + guides.x * scale, 0);
        context.lineTo(originX + guides.x * scale, canvasHeight);
      }
      if (guides.y !== null && guides.y !== undefined) {
        context.moveTo(0, originY + guides.y * scale);
        context.lineTo(canvasWidth, originY + guides.y * scale);
      }
      context.stroke();
      context.setLineDash?.([]);
    }
    return view;
  }

  // The box of some stones' discs, or null.
  function stoneBox(stones, keep) {
    let box = null;
    for (const stone of stones) {
      const [x, y, r, , layer] = stone;
      if (!keep(layer) || !finite(x) || !finite(y)) continue;
      const reach = finite(r) ? r : 0;
      if (box === null) box = { left: x - reach, top: y - reach, right: x + reach, bottom: y + reach };
      else {
        box.left = Math.min(box.left, x - reach);
        box.top = Math.min(box.top, y - reach);
        box.right = Math.max(box.right, x + reach);
        box.bottom = Math.max(box.bottom, y + reach);
      }
    }
    return box;
  }

  // One axis of a drag: the moved box's near edge, far edge or centre pulled onto the reference's
  // edges or centre when within `reach` mm. Answers the snapped shift and the guide (or null).
  function snapAxis(near, far, refNear, refFar, shift, reach) {
    const moved = [near + shift, far + shift, (near + far) / 2 + shift];
    const guides = [refNear, refFar, (refNear + refFar) / 2];
    let best = null;
    for (const m of moved) {
      for (const g of guides) {
        const gap = g - m;
        if (Math.abs(gap) <= reach && (best === null || Math.abs(gap) < Math.abs(best.gap))) best = { gap, guide: g };
      }
    }
    return best === null ? { shift, guide: null } : { shift: shift + best.gap, guide: best.guide };
  }

  function snapShift(box, reference, dx, dy, reach) {
    const x = snapAxis(box.left, box.right, reference.left, reference.right, dx, reach);
    const y = snapAxis(box.top, box.bottom, reference.top, reference.bottom, dy, reach);
    return { dx: x.shift, dy: y.shift, guides: { x: x.guide, y: y.guide } };
  }

  // ---- The preview flow ------------------------------------------------------------------------------------

  // Scheduling and sending: at most one request in flight; an edit cancels the work before it (the
  // timer, the pending request, the ready preview and, on the host, the token in flight or ready);
  // a reply for an older generation or another token is dropped. `view` is told what to show.
  const pageTimers = Object.freeze({
    setTimeout: (handler, delay) => window.setTimeout(handler, delay),
    clearTimeout: (id) => window.clearTimeout(id),
  });

  // After a failed Apply the same preview may be applied again only when the page refused it before
  // asking the host, which then still holds it, and the design is still the one it was made for:
  // otherwise every further click meets the same refusal. `current(binding)` tells the latter.
  const appliesAgain = (failure, binding, current) => isObject(failure) && failure.previewKept === true &&
    current(binding ?? null) === true;

  // `current(binding)`: whether the open design is still the one a preview was made for.
  function createPreviewFlow({ bridge, view, current, timers = pageTimers, now = () => Date.now() }) {
    let sequence = now() * 1000;
    let timer = null;
    let generation = 0;
    let inFlight = 0;
    let ready = null;        // { token, binding } Apply may commit
    let pending = null;      // { request, due }
    let applying = false;
    let closed = false;
    let blocked = false;

    const nextToken = () => {
      sequence += 1;
      return sequence;
    };

    function cancelWork() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      generation += 1;
      pending = null;
      const token = inFlight !== 0 ? inFlight : ready !== null ? ready.token : 0;
      ready = null;
      view.applyEnabled(false);
      if (token !== 0) Promise.resolve().then(() => bridge.cancelUnified(token)).catch(() => undefined);
    }

    // `request`: { intent, binding, width, height, expansion } without its token; `refusal`: a
    // sentence that holds it back after the older work was cancelled.
    function schedule(request, { delay = DELAY.edit, keepDraft = false, refusal = null, layer = null } = {}) {
      if (applying || blocked || closed) return false;
      const held = layer !== null ? intentRefusal(request.intent, layer) : null;
      if (held !== null) {
        view.status(held, 'error');
        return false;
      }
      cancelWork();
      if (refusal !== null) {
        view.status(refusal, 'error');
        return false;
      }
      pending = { request, due: false };
      if (!keepDraft) view.drawBase();
      view.status(TEXT.preparing, 'info');
      const mine = pending;
      timer = timers.setTimeout(() => {
        timer = null;
        mine.due = true;
        pump();
      }, delay);
      return true;
    }

    function pump() {
      if (inFlight !== 0 || pending === null || !pending.due || closed) return;
      const { request } = pending;
      pending = null;
      const token = nextToken();
      const sent = { ...request, token };
      const mine = generation;
      inFlight = token;
      Promise.resolve().then(() => bridge.previewUnified(sent)).then((reply) => {
        inFlight = 0;
        if (closed || mine !== generation || !isObject(reply) || reply.token !== token || !isObject(reply.preview)) return;
        const preview = reply.preview;
        view.show(preview, sent);
        if (preview.canApply !== true) {
          view.status(typeof preview.problem === 'string' ? preview.problem : TEXT.reviewUnsafe, 'error');
          return;
        }
        ready = { token, binding: sent.binding ?? null };
        view.status(readyStatus(preview), 'success');
        view.applyEnabled(true);
      }, (failure) => {
        inFlight = 0;
        if (closed || mine !== generation) return;
        view.status(failureText(failure), 'error');
      }).finally(() => {
        if (!closed) pump();
      });
    }

    async function apply() {
      if (ready === null || applying || closed) return null;
      const { token, binding } = ready;
      applying = true;
      view.applyEnabled(false);
      try {
        const done = await bridge.applyUnified(token, binding);
        ready = null;
        return done;
      } catch (failure) {
        // A refusal that reached the host has used up the preview there, and one for a design that
        // has changed since would come again: another Apply could only be told to refresh it.
        if (!appliesAgain(failure, binding, current)) {
          ready = null;
          if (isObject(failure) && failure.previewKept === true) {
            Promise.resolve().then(() => bridge.cancelUnified(token)).catch(() => undefined);
          }
        }
        view.status(failureText(failure), 'error');
        view.applyEnabled(ready !== null);
        throw failure;
      } finally {
        applying = false;
      }
    }

    return {
      schedule,
      apply,
      nextToken,
      cancel() {
        if (applying) return false;
        cancelWork();
        view.status(TEXT.canceled, 'info');
        return true;
      },
      // Stops the previews without a word: a drag begins, the layer changes.
      halt() {
        if (!applying) cancelWork();
      },
      close() {
        if (applying) return false;
        cancelWork();
        closed = true;
        return true;
      },
      reopen() {
        closed = false;
        applying = false;
      },
      set blocked(on) { blocked = on === true; },
      get blocked() { return blocked; },
      get applying() { return applying; },
      get ready() { return ready; },
      get inFlight() { return inFlight; },
      get generation() { return generation; },
    };
  }

  const logic = Object.freeze({
    TEXT, DEFAULTS, SWATCHES, scatterIntent, textIntent, intentRefusal, seedRefusal, readExpansion, layerLabel, scatterTargets,
    groupPresets, automaticTint, firstVisibleColor, proposedHeight, readyStatus, readLetteringReview, basePreview,
    fitView, drawPreview, snapShift, stoneBox, createPreviewFlow, appliesAgain, round4,
  });

  // ---- The page --------------------------------------------------------------------------------------------

  document.body.classList.add('kv-rr06-unified');

  let catalog = null;        // { fonts, presets } once fetched
  let dialog = null;         // the built dialog's parts
  let opening = false;
  let state = null;          // what the open dialog edits

  const project = () => {
    const session = authority();
    return session && typeof session.unifiedProject !== 'undefined' ? session.unifiedProject : null;
  };
  // The open design is still the one of `binding` (a preview's): the same session at the same
  // revision, or, for standalone lettering (null), still no session and nothing on the page.
  const stillCurrent = (binding) => {
    const now = project();
    if (!isObject(binding)) return now === null && pageIsClean();
    return now !== null && now.session === binding.session && now.revision === binding.revision;
  };
  const pageBusy = () => {
    const session = authority();
    return shell.isBusy() || (session !== null && (session.busy === true || session.moving === true));
  };

  // The page holds nothing a new standalone design would leave behind.
  function pageIsClean() {
    const guided = isObject(window.KVGuided102) && isObject(window.KVGuided102.state) ? window.KVGuided102.state : {};
    return (window.source === undefined || window.source === null) &&
      !(Array.isArray(window.stones) && window.stones.length > 0) && window.dirty !== true &&
      guided.hasArtworkPreview !== true && guided.hasNewPendingFile !== true;
  }

  const dark = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;

  function option(value, label) {
    const node = element('option', { value }, label);
    return node;
  }

  function field(label, control, className = 'kv-rr06-field') {
    const box = element('label', { className });
    box.append(element('span', { className: 'kv-rr06-label' }, label), control);
    return box;
  }

  function selectOf(id, choices, label) {
    const node = element('select', { id, 'aria-label': label });
    for (const [value, text] of choices) node.append(option(value, text));
    return node;
  }

  function numberInput(id, { min, max, step, value = '', placeholder }) {
    const attributes = { id, type: 'number', inputmode: 'decimal' };
    if (min !== undefined) attributes.min = String(min);
    if (max !== undefined) attributes.max = String(max);
    if (step !== undefined) attributes.step = String(step);
    if (placeholder !== undefined) attributes.placeholder = placeholder;
    const node = element('input', attributes);
    node.value = String(value);
    return node;
  }

  function buildDialog() {
    const c = {};
    c.dialog = element('dialog', { id: 'rr06-dialog', className: 'kv-dialog kv-rr06', 'aria-labelledby': 'rr06-title' });
    c.heading = element('p', { className: 'kv-rr06-heading' }, TEXT.dialogTitle);
    c.title = element('h2', { id: 'rr06-title', className: 'kv-dialog-title' });
    c.kind = selectOf('rr06-kind', [['text', 'Lettering'], ['scatter', 'Scatter']], 'Kind');
    c.layer = element('select', { id: 'rr06-layer', 'aria-label': 'Layer' });
    const top = element('div', { className: 'kv-rr06-row' });
    top.append(field('Kind', c.kind), field('Layer', c.layer));

    // Layer actions.
    c.actions = element('div', { id: 'rr06-layer-actions', className: 'kv-rr06-row', role: 'group', 'aria-label': 'Layer actions' });
    c.selectStones = element('button', { type: 'button', id: 'rr06-select-stones' }, 'Select stones');
    c.visibility = element('button', { type: 'button', id: 'rr06-visibility' }, 'Hide layer');
    c.layerColor = element('input', { id: 'rr06-layer-color', type: 'color', 'aria-label': 'Layer color' });
    c.recolor = element('button', { type: 'button', id: 'rr06-recolor' }, 'Preview recolor');
    c.remove = element('button', { type: 'button', id: 'rr06-remove' }, 'Preview removal');
    // Lettering drawn in the Text Studio is edited there again: its letters, font and place are the
    // studio's draft, which this dialog does not lay out.
    c.studioEdit = element('button', { type: 'button', id: 'rr06-studio-edit' }, TEXT.studioEdit);
    c.actions.append(c.selectStones, c.visibility, c.layerColor, c.recolor, c.remove, c.studioEdit);

    // Lettering.
    c.textBox = element('fieldset', { id: 'rr06-text-fields', className: 'kv-rr06-fields' });
    // The host letters up to four lines; a one-line input would drop the line breaks, also those of a
    // layer edited again.
    c.text = element('textarea', { id: 'rr06-text', rows: '2', maxlength: String(MAX_TEXT), autocomplete: 'off', spellcheck: 'false',
      dir: 'auto' });
    c.position = selectOf('rr06-position', [['above', 'Above'], ['below', 'Below'], ['left', 'Left'], ['right', 'Right'],
      ['center', 'Center'], ['custom', 'Custom']], 'Position');
    c.snap = element('input', { id: 'rr06-snap', type: 'checkbox' });
    c.snap.checked = true;
    const snapLabel = element('label', { className: 'kv-rr06-check' });
    snapLabel.append(c.snap, document.createTextNode(' Snap to guides'));
    c.overlap = selectOf('rr06-overlap', [['preserve', 'Preserve existing stones'], ['replace', 'Replace stones behind text'],
      ['clear', 'Clear space around text']], 'Text overlap');
    c.clearance = numberInput('rr06-clearance', { ...CLEARANCE, step: 0.1, value: DEFAULTS.clearance });
    c.clearanceBox = field('Extra clearance (mm)', c.clearance);
    c.fontFilter = element('input', { id: 'rr06-font-filter', type: 'search', placeholder: 'Search fonts', autocomplete: 'off',
      'aria-label': 'Search fonts' });
    c.font = element('select', { id: 'rr06-font', 'aria-label': 'Font' });
    c.height = numberInput('rr06-height', { min: 12.7, max: 600, step: 0.1, placeholder: 'Automatic' });
    c.mode = selectOf('rr06-mode', [['auto', 'Automatic'], ['single_row', 'Single row'], ['multi_row', 'Multiple rows'],
      ['outline', 'Outline'], ['filled', 'Filled']], 'Style');
    c.layout = selectOf('rr06-layout', [['straight', 'Straight'], ['curved_arc', 'Curved arc'], ['arched', 'Arched']], 'Layout');
    c.size = selectOf('rr06-size', [['SS6', 'SS6'], ['SS8', 'SS8'], ['SS10', 'SS10'], ['SS16', 'SS16']], 'Stone size');
    c.color = element('input', { id: 'rr06-color', type: 'color', 'aria-label': 'Text color' });
    c.swatches = element('div', { id: 'rr06-swatches', className: 'kv-rr06-swatches', role: 'group', 'aria-label': 'Quick colors' });
    SWATCHES.forEach(([name, hex], index) => {
      const swatch = element('button', { type: 'button', id: `rr06-swatch-${index}`, className: 'kv-rr06-swatch',
        title: name, 'aria-label': name, 'data-color': hex });
      swatch.classList.add(`kv-rr06-swatch-${name.toLowerCase()}`);
      c.swatches.append(swatch);
    });
    c.x = numberInput('rr06-x', { step: 0.1, value: 0 });
    c.y = numberInput('rr06-y', { step: 0.1, value: 0 });
    c.tracking = numberInput('rr06-tracking', { ...SPACING.tracking, step: 0.1, value: 0 });
    c.wordSpacing = numberInput('rr06-word-spacing', { ...SPACING.wordSpacing, step: 0.1, value: 0 });
    c.alignment = selectOf('rr06-alignment', [['center', 'Center'], ['left', 'Left'], ['right', 'Right']], 'Alignment');
    c.rowCap = selectOf('rr06-row-cap', [['', 'Automatic'], ['2', '2'], ['3', '3']], 'Rows at most');
    c.textBox.append(field('Text', c.text), field('Position', c.position), snapLabel, field('Text overlap', c.overlap),
      c.clearanceBox, field('Font', c.fontFilter), c.font, field('Letter height (mm)', c.height), field('Style', c.mode),
      field('Layout', c.layout), field('Stone size', c.size), field('Color', c.color), c.swatches,
      field('Offset X (mm)', c.x), field('Offset Y (mm)', c.y), field('Letter spacing (mm)', c.tracking),
      field('Word spacing (mm)', c.wordSpacing), field('Alignment', c.alignment), field('Rows at most', c.rowCap));

    // Scatter.
    c.effectBox = element('fieldset', { id: 'rr06-effect-fields', className: 'kv-rr06-fields' });
    c.gallery = element('div', { id: 'rr06-gallery', className: 'kv-rr06-gallery', role: 'group', 'aria-label': 'Effect gallery' });
    c.preset = element('select', { id: 'rr06-preset', 'aria-label': 'Preset' });
    c.target = element('select', { id: 'rr06-target', 'aria-label': 'Around' });
    c.targetCaption = element('span', { id: 'rr06-target-caption', className: 'kv-rr06-caption' });
    c.placement = selectOf('rr06-placement', [['preset', 'Preset'], ['around', 'Around'], ['top', 'Top'], ['bottom', 'Bottom'],
      ['left', 'Left'], ['right', 'Right'], ['custom', 'Custom']], 'Placement');
    c.effectSize = selectOf('rr06-effect-size', [['mixed', 'Mixed'], ['ss6', 'SS6'], ['ss10', 'SS10'], ['ss16', 'SS16']], 'Stone sizes');
    c.density = numberInput('rr06-density', { min: 0.05, max: 1, step: 0.05, placeholder: 'Preset' });
    c.band = numberInput('rr06-band', { min: 3, max: 100, step: 1, placeholder: 'Preset' });
    c.useColor = element('input', { id: 'rr06-use-color', type: 'checkbox' });
    const useColorLabel = element('label', { className: 'kv-rr06-check' });
    useColorLabel.append(c.useColor, document.createTextNode(' Use one color'));
    c.effectColor = element('input', { id: 'rr06-effect-color', type: 'color', 'aria-label': 'Effect color' });
    c.tintNote = element('p', { id: 'rr06-tint-note', className: 'kv-rr06-note' });
    c.angle = numberInput('rr06-angle', { ...ANGLE, step: 1, value: DEFAULTS.angle });
    c.strength = numberInput('rr06-strength', { ...STRENGTH, step: 0.05, value: DEFAULTS.strength });
    c.customBox = element('div', { className: 'kv-rr06-row' });
    c.customBox.append(field('Angle (degrees)', c.angle), field('Direction strength', c.strength));
    c.seed = numberInput('rr06-seed', { min: 0, max: 4294967295, step: 1, value: DEFAULTS.seed });
    const aroundBox = field('Around', c.target);
    aroundBox.append(c.targetCaption);
    c.effectBox.append(c.gallery, field('Preset', c.preset), aroundBox, field('Placement', c.placement), c.customBox,
      field('Stone sizes', c.effectSize), field('Density', c.density), field('Spread (mm)', c.band), useColorLabel,
      c.effectColor, c.tintNote, field('Seed', c.seed));

    // Design area.
    c.areaBox = element('div', { id: 'rr06-area', className: 'kv-rr06-row' });
    c.expand = element('input', { id: 'rr06-expand', type: 'checkbox' });
    const expandLabel = element('label', { className: 'kv-rr06-check' });
    expandLabel.append(c.expand, document.createTextNode(' Use a larger design area'));
    c.expandWidth = numberInput('rr06-expand-width', { min: 10, max: MAX_AREA, step: 0.1 });
    c.expandHeight = numberInput('rr06-expand-height', { min: 10, max: MAX_AREA, step: 0.1 });
    c.areaBox.append(expandLabel, field('Width (mm)', c.expandWidth), field('Height (mm)', c.expandHeight));
    c.frameBox = element('div', { id: 'rr06-frame', className: 'kv-rr06-row' });
    c.frameWidth = numberInput('rr06-frame-width', { min: 10, max: MAX_AREA, step: 0.1, value: DEFAULTS.frameWidth });
    c.frameHeight = numberInput('rr06-frame-height', { min: 10, max: MAX_AREA, step: 0.1, value: DEFAULTS.frameHeight });
    c.frameBox.append(field('Design width (mm)', c.frameWidth), field('Design height (mm)', c.frameHeight));

    // Preview.
    c.canvas = element('canvas', { id: 'rr06-canvas', className: 'kv-rr06-canvas', width: '640', height: '420', tabindex: '0',
      role: 'img', 'aria-label': 'Preview' });
    c.physical = element('p', { id: 'rr06-physical', className: 'kv-rr06-physical' });
    c.status = element('p', { id: 'rr06-status', className: 'kv-rr06-status', role: 'status', 'aria-live': 'polite' });
    c.status.dataset.tone = 'info';
    const buttons = element('div', { className: 'kv-dialog-buttons' });
    c.refresh = element('button', { type: 'button', id: 'rr06-refresh' }, 'Refresh preview');
    c.cancelPreview = element('button', { type: 'button', id: 'rr06-cancel-preview' }, 'Cancel preview');
    c.close = element('button', { type: 'button', id: 'rr06-close' }, 'Close');
    c.apply = element('button', { type: 'button', id: 'rr06-apply', className: 'kv-primary' });
    buttons.append(c.refresh, c.cancelPreview, c.close, c.apply);

    const form = element('div', { className: 'kv-rr06-form' });
    form.append(top, c.actions, c.textBox, c.effectBox, c.areaBox, c.frameBox);
    const preview = element('div', { className: 'kv-rr06-preview' });
    preview.append(c.canvas, c.physical);
    const body = element('div', { className: 'kv-rr06-body' });
    body.append(form, preview);
    c.dialog.append(c.heading, c.title, body, c.status, buttons);
    document.body.append(c.dialog);
    c.context = c.canvas.getContext('2d');
    wireDialog(c);
    return c;
  }

  // ---- What the open dialog shows -------------------------------------------------------------------

  function setStatus(text, tone) {
    if (!dialog) return;
    dialog.status.textContent = String(text ?? '');
    dialog.status.dataset.tone = tone;
  }

  const flow = createPreviewFlow({
    current: stillCurrent,
    bridge: {
      previewUnified: (request) => authority().previewUnified(request),
      cancelUnified: (token) => authority().cancelUnified(token),
      applyUnified: (token, binding) => authority().applyUnified(token, binding),
    },
    view: {
      status: setStatus,
      applyEnabled(on) {
        if (dialog) dialog.apply.disabled = !on || state === null || state.blocked;
      },
      drawBase() {
        if (!state) return;
        if (state.project === null) state.base = { frame: frameOf(), stones: [] };
        showPreview(state.base, null, true);
      },
      show(preview, sent) {
        if (!state) return;
        const layerId = typeof preview.pendingLayer === 'string' ? preview.pendingLayer : null;
        state.activeLayer = layerId ?? state.activeLayer;
        // The host placed the lettering: its offsets are what the controls show from now on.
        if (sent.intent.action === 'text' && layerId !== null && Array.isArray(preview.layers)) {
          const placed = preview.layers.find((layer) => isObject(layer) && layer.id === layerId);
          const settings = recipeSettings(placed);
          if (finite(settings.x)) showKept('x', settings.x);
          if (finite(settings.y)) showKept('y', settings.y);
        }
        showPreview({ frame: preview.frame, stones: preview.stones }, state.activeLayer, preview.canApply === true);
      },
    },
  });

  function showPreview(shown, active, safeToApply, extra = {}) {
    if (!dialog || !state) return;
    const frame = Array.isArray(shown.frame) && finite(shown.frame[0]) && finite(shown.frame[1]) ? shown.frame : state.base.frame;
    state.shown = { frame, stones: Array.isArray(shown.stones) ? shown.stones : [] };
    state.shownActive = active;
    state.shownSafe = safeToApply;
    redraw(extra);
    dialog.physical.textContent = TEXT.physical(frame[0], frame[1]);
  }

  function redraw(extra = {}) {
    if (!dialog || !state || !state.shown || !dialog.context) return;
    state.view = drawPreview(dialog.context, dialog.canvas.width, dialog.canvas.height, state.shown, {
      active: state.shownActive, unsafe: !state.shownSafe, dark: dark(), ...extra,
    });
  }

  function currentKind() {
    return dialog.kind.value === 'scatter' ? 'scatter' : 'text';
  }

  function showKind() {
    const kind = currentKind();
    const layer = state.layer;
    const studio = layer !== null && STUDIO_KINDS.has(recipeKind(layer));
    dialog.textBox.hidden = kind !== 'text' || studio;
    dialog.effectBox.hidden = kind !== 'scatter' || studio;
    dialog.clearanceBox.hidden = dialog.overlap.value !== 'clear';
    dialog.customBox.hidden = dialog.placement.value !== 'custom';
    dialog.actions.hidden = layer === null;
    // The host keeps a Text Studio layer's letters in the colours they were given there: its recolour
    // is refused, so the control is off and says where the letters are recoloured.
    const letters = layer !== null && recipeKind(layer) === 'studio_text';
    dialog.studioEdit.hidden = !letters || typeof window.QMSTextStudioOpenForLayer !== 'function';
    for (const control of [dialog.layerColor, dialog.recolor]) {
      control.disabled = letters;
      if (letters) {
        control.title = TEXT.studioRecolor;
        control.setAttribute('aria-description', TEXT.studioRecolor);
      } else {
        control.removeAttribute('title');
        control.removeAttribute('aria-description');
      }
    }
    dialog.areaBox.hidden = state.project === null;
    dialog.frameBox.hidden = state.project !== null;
    const withProject = state.project !== null;
    dialog.overlap.disabled = !withProject;
    for (const value of ['above', 'below', 'left', 'right', 'center']) {
      const entry = [...dialog.position.options].find((o) => o.value === value);
      if (entry) entry.disabled = !withProject;
    }
    if (state.blocked) {
      dialog.title.textContent = TEXT.blockedTitle;
    } else if (layer !== null) {
      dialog.title.textContent = kind === 'text' ? TEXT.editText : TEXT.editEffect;
    } else if (withProject) {
      dialog.title.textContent = kind === 'text' ? TEXT.addText : TEXT.addEffect;
    } else {
      dialog.title.textContent = TEXT.createText;
    }
    dialog.apply.textContent = layer !== null ? TEXT.applyChanges
      : kind === 'text' ? (withProject ? TEXT.applyText : TEXT.applyCreate) : TEXT.applyEffect;
    const scatterOption = [...dialog.kind.options].find((o) => o.value === 'scatter');
    if (scatterOption) scatterOption.disabled = state.targets.length === 0;
    if (layer !== null) {
      dialog.visibility.textContent = layer.visible === false ? 'Show layer' : 'Hide layer';
    }
  }

  function fillFonts(chosen) {
    const filter = dialog.fontFilter.value.trim().toLowerCase();
    const fonts = catalog ? catalog.fonts : [];
    dialog.font.replaceChildren();
    for (const name of fonts) {
      if (filter !== '' && !name.toLowerCase().includes(filter) && name !== chosen) continue;
      dialog.font.append(option(name, name));
    }
    if (chosen && fonts.includes(chosen)) dialog.font.value = chosen;
  }

  function fillPresets() {
    dialog.preset.replaceChildren();
    for (const group of groupPresets(catalog.presets)) {
      const holder = group.label === null ? dialog.preset : element('optgroup', { label: group.label });
      for (const preset of group.presets) holder.append(option(preset.id, preset.name));
      if (holder !== dialog.preset) dialog.preset.append(holder);
    }
    dialog.gallery.replaceChildren();
    catalog.presets.forEach((preset, index) => {
      const tile = element('button', { type: 'button', className: 'kv-rr06-tile', 'data-preset': preset.id, title: preset.name });
      const image = element('img', { src: `assets/rr07-presets/${String(index).padStart(2, '0')}.png`, alt: preset.name,
        width: '64', height: '64' });
      tile.append(image, element('span', {}, preset.name));
      dialog.gallery.append(tile);
    });
  }

  function showGallerySelection() {
    for (const tile of dialog.gallery.children) tile.setAttribute('aria-pressed', String(tile.dataset.preset === dialog.preset.value));
  }

  function fillTargets() {
    dialog.target.replaceChildren();
    for (const target of state.targets) dialog.target.append(option(target.value, target.label));
    const single = state.targets.length === 1;
    dialog.target.hidden = single;
    dialog.targetCaption.hidden = !single;
    dialog.targetCaption.textContent = single ? state.targets[0].label : '';
  }

  function fillLayers() {
    dialog.layer.replaceChildren(option('', TEXT.addLayer));
    for (const layer of state.project ? state.project.layers : []) {
      if (isObject(layer) && typeof layer.id === 'string') dialog.layer.append(option(layer.id, layerLabel(layer, catalog.presets)));
    }
    dialog.layer.value = state.layer !== null ? state.layer.id : '';
  }

  const presetColors = () => {
    const preset = catalog.presets.find((entry) => entry.id === dialog.preset.value);
    return preset && Array.isArray(preset.colors) ? preset.colors : [];
  };

  const documentRows = () => {
    const session = authority();
    const body = session ? session.project : null;
    return isObject(body) && Array.isArray(body.layers) ? body.layers : [];
  };

  function applyTint() {
    if (!state.autoTint || state.project === null) {
      dialog.tintNote.textContent = '';
      return;
    }
    const tint = automaticTint(state.project, documentRows(), presetColors());
    dialog.useColor.checked = tint.useColor;
    if (tint.useColor && tint.color) dialog.effectColor.value = tint.color;
    dialog.tintNote.textContent = tint.note ? TEXT.tint : '';
  }

  // The last value each of the offset, spacing, clearance, angle and strength fields held within
  // the host's limits (an offset moves the lettering at most the frame's width or height either
  // way), at first its default. A field left empty or holding no number stands for that value, and
  // gets it back once it is left, so a preview never uses a value the field does not show; one out
  // of range is sent for the host to refuse.
  const offsetReach = (axis) => {
    const side = frameOf()[axis];
    return { min: -side, max: side };
  };
  const KEPT = Object.freeze({
    x: { limits: () => offsetReach(0), unset: 0 },
    y: { limits: () => offsetReach(1), unset: 0 },
    tracking: { limits: () => SPACING.tracking, unset: 0 },
    wordSpacing: { limits: () => SPACING.wordSpacing, unset: 0 },
    clearance: { limits: () => CLEARANCE, unset: DEFAULTS.clearance },
    angle: { limits: () => ANGLE, unset: DEFAULTS.angle },
    strength: { limits: () => STRENGTH, unset: DEFAULTS.strength },
  });
  const keptValues = Object.fromEntries(Object.entries(KEPT).map(([key, field]) => [key, field.unset]));
  function holdKept(key, value) {
    const { min, max } = KEPT[key].limits();
    if (finite(value) && value >= min && value <= max) keptValues[key] = value;
  }
  function keptValue(key) {
    const value = numberOrNull(dialog[key].value);
    if (value === null) return keptValues[key];
    holdKept(key, value);
    return value;
  }
  function restoreKept(key) {
    if (numberOrNull(dialog[key].value) === null) dialog[key].value = String(keptValues[key]);
  }
  // Puts `value` in the field as the one it stands for from now on; `fresh` forgets what it held
  // before, so that a value out of range is shown for the host to refuse and, emptied, gives the
  // field's default.
  function showKept(key, value, fresh = false) {
    dialog[key].value = String(value);
    if (fresh) keptValues[key] = KEPT[key].unset;
    holdKept(key, value);
  }

  // The form of the lettering and effect controls, as the intents read it.
  function textForm() {
    return {
      text: dialog.text.value, font: dialog.font.value, mode: dialog.mode.value, layout: dialog.layout.value,
      alignment: dialog.alignment.value, size: dialog.size.value, height: dialog.height.value, x: keptValue('x'),
      y: keptValue('y'), tracking: keptValue('tracking'), wordSpacing: keptValue('wordSpacing'), rowCap: dialog.rowCap.value,
      color: dialog.color.value, overlap: dialog.overlap.value, clearance: keptValue('clearance'), position: dialog.position.value,
    };
  }

  function effectForm() {
    return {
      preset: dialog.preset.value, target: state.targets.length === 1 ? state.targets[0].value : dialog.target.value,
      size: dialog.effectSize.value, seed: numberOrNull(dialog.seed.value) ?? DEFAULTS.seed, density: dialog.density.value,
      band: dialog.band.value, useColor: dialog.useColor.checked, color: dialog.effectColor.value,
      placement: dialog.placement.value, angle: keptValue('angle'), strength: keptValue('strength'),
    };
  }

  function frameOf() {
    if (state.project !== null) return state.base.frame;
    // An empty field is sent as none, for which the host makes the design its default size.
    return [numberOrNull(dialog.frameWidth.value) ?? UNSET_SIDE, numberOrNull(dialog.frameHeight.value) ?? UNSET_SIDE];
  }

  // The request of an intent, with the binding and sizes of the moment.
  function requestFor(intent) {
    const p = state.project;
    const area = readExpansion(p !== null && dialog.expand.checked, dialog.expandWidth.value, dialog.expandHeight.value, frameOf());
    const request = {
      intent,
      binding: p !== null ? { session: p.session, revision: p.revision } : null,
      width: p === null ? numberOrNull(dialog.frameWidth.value) : null,
      height: p === null ? numberOrNull(dialog.frameHeight.value) : null,
      expansion: area.expansion ?? null,
    };
    return { request, refusal: area.error ?? seedRefusal(intent) };
  }

  function editedIntent() {
    const layerId = state.layer !== null ? state.layer.id : null;
    if (currentKind() === 'scatter') return scatterIntent(effectForm(), layerId);
    const committed = state.layer !== null && recipeKind(state.layer) === 'text' ? recipeSettings(state.layer) : null;
    return textIntent(textForm(), layerId, { withProject: state.project !== null, committed, expanding: dialog.expand.checked });
  }

  // The project may have moved on under the open dialog (another script edited it), and a refused
  // Apply asks for a fresh preview: previews are made for the project as it is now, with its layers
  // and stones. Another project, or none, is not this dialog's to follow.
  function followProject() {
    const now = project();
    const was = state.project;
    if (was === null || now === null || now.session !== was.session || now.revision === was.revision) return;
    const base = baseOfSession();
    if (base === null) return;
    state.project = now;
    state.base = base;
    state.targets = scatterTargets(now, catalog.presets);
    if (state.layer !== null) state.layer = now.layers.find((entry) => isObject(entry) && entry.id === state.layer.id) ?? state.layer;
    const target = dialog.target.value;
    fillTargets();
    if (state.targets.some((entry) => entry.value === target)) dialog.target.value = target;
    fillLayers();
    showKind();
  }

  function scheduleEdit(delay = DELAY.edit, keepDraft = false) {
    if (!state || state.blocked) return;
    followProject();
    const { request, refusal } = requestFor(editedIntent());
    flow.schedule(request, { delay, keepDraft, refusal, layer: state.layer });
  }

  function scheduleAction(intent) {
    followProject();
    const { request, refusal } = requestFor(intent);
    flow.schedule(request, { delay: DELAY.now, refusal, layer: state.layer });
  }

  // ---- Loading a layer or a new one into the controls ----------------------------------------------

  function loadTextSettings(settings) {
    dialog.text.value = typeof settings.text === 'string' ? settings.text : DEFAULTS.text;
    fillFonts(settings.font);
    for (const [control, key, fallback] of [[dialog.mode, 'mode', DEFAULTS.mode], [dialog.layout, 'layout', DEFAULTS.layout],
      [dialog.alignment, 'alignment', DEFAULTS.alignment], [dialog.size, 'size', DEFAULTS.size],
      [dialog.overlap, 'overlap', DEFAULTS.overlap]]) {
      control.value = typeof settings[key] === 'string' ? settings[key] : fallback;
      if (control.value === '') control.value = fallback;
    }
    dialog.height.value = finite(settings.height) ? String(settings.height) : '';
    for (const key of ['x', 'y', 'tracking', 'wordSpacing']) showKept(key, finite(settings[key]) ? settings[key] : 0, true);
    dialog.rowCap.value = Number.isSafeInteger(settings.rowCap) ? String(settings.rowCap) : '';
    dialog.color.value = typeof settings.color === 'string' && HEX_COLOR.test(settings.color) ? settings.color.toLowerCase() : DEFAULTS.color;
    showKept('clearance', finite(settings.extraClearance) ? settings.extraClearance : DEFAULTS.clearance, true);
    dialog.position.value = 'custom';
  }

  function loadEffectSettings(settings) {
    if (typeof settings.preset === 'string') dialog.preset.value = settings.preset;
    if (typeof settings.target === 'string' && state.targets.some((t) => t.value === settings.target)) {
      dialog.target.value = settings.target;
    }
    dialog.effectSize.value = typeof settings.size === 'string' ? settings.size : DEFAULTS.effectSize;
    dialog.seed.value = String(Number.isSafeInteger(settings.seed) ? settings.seed : DEFAULTS.seed);
    dialog.density.value = finite(settings.density) ? String(settings.density) : '';
    dialog.band.value = finite(settings.band) ? String(settings.band) : '';
    dialog.useColor.checked = typeof settings.color === 'string';
    if (typeof settings.color === 'string' && HEX_COLOR.test(settings.color)) dialog.effectColor.value = settings.color.toLowerCase();
    dialog.placement.value = typeof settings.placement === 'string' ? settings.placement : DEFAULTS.placement;
    for (const key of ['angle', 'strength']) showKept(key, finite(settings[key]) ? settings[key] : DEFAULTS[key], true);
  }

  function layerColor(layer) {
    const settings = recipeSettings(layer);
    if (typeof settings.color === 'string' && HEX_COLOR.test(settings.color)) return settings.color.toLowerCase();
    const preset = catalog.presets.find((entry) => entry.id === settings.preset);
    return preset && typeof preset.colors[0] === 'string' ? preset.colors[0] : DEFAULTS.color;
  }

  // Resets the controls for a new layer of `kind` and schedules its preview at once.
  function startNewLayer(kind) {
    state.layer = null;
    state.activeLayer = null;
    dialog.kind.value = kind;
    const p = state.project;
    dialog.overlap.value = DEFAULTS.overlap;
    dialog.placement.value = DEFAULTS.placement;
    dialog.position.value = p !== null ? 'below' : 'custom';
    for (const key of ['clearance', 'angle', 'strength', 'x', 'y']) showKept(key, KEPT[key].unset, true);
    state.autoTint = true;
    if (kind === 'text' && p !== null) dialog.height.value = String(proposedHeight(state.base.frame[1]));
    if (p !== null && p.colorCount >= p.colorCap) {
      const first = firstVisibleColor(documentRows());
      if (first) dialog.color.value = first;
    }
    if (kind === 'scatter') {
      const selected = authority() && typeof authority().unifiedSelection === 'function' ? authority().unifiedSelection() : [];
      if (selected.length === 1 && state.targets.some((t) => t.value === selected[0])) dialog.target.value = selected[0];
      applyTint();
    }
    fillLayers();
    showKind();
    showGallerySelection();
    if (!state.blocked) scheduleEdit(DELAY.now);
  }

  function loadLayer(layer) {
    flow.halt();
    state.layer = layer;
    state.activeLayer = layer.id;
    state.autoTint = false;
    dialog.tintNote.textContent = '';
    const kind = recipeKind(layer);
    dialog.kind.value = kind === 'scatter' || kind === 'studio_scatter' ? 'scatter' : 'text';
    if (kind === 'text') loadTextSettings(recipeSettings(layer));
    if (kind === 'scatter') loadEffectSettings(recipeSettings(layer));
    dialog.layerColor.value = layerColor(layer);
    fillLayers();
    showKind();
    showGallerySelection();
    showPreview(state.base, layer.id, true);
    setStatus(TEXT.editExisting, 'info');
  }

  // ---- Opening and closing -----------------------------------------------------------------------

  async function ensureCatalog() {
    if (catalog !== null) return catalog;
    const reply = await authority().unifiedCatalog();
    if (!isObject(reply) || !Array.isArray(reply.fonts) || !Array.isArray(reply.presets)) throw new Error(TEXT.catalogMissing);
    catalog = {
      fonts: reply.fonts.filter((name) => typeof name === 'string'),
      presets: reply.presets.filter((p) => isObject(p) && typeof p.id === 'string')
        .map((p) => ({ id: p.id, name: typeof p.name === 'string' ? p.name : p.id, family: p.family,
          colors: Array.isArray(p.colors) ? p.colors.filter((c) => typeof c === 'string') : [] })),
    };
    return catalog;
  }

  function baseOfSession() {
    const session = authority();
    if (!session || session.document === null || session.project === null) return null;
    return basePreview(session.document, session.project);
  }

  async function open(kind = 'text', layerId = null, standalone = false, manageOnly = false) {
    if (opening || (dialog && dialog.dialog.open) || pageBusy()) return false;
    const session = authority();
    if (!session) return false;
    opening = true;
    try {
      const p = project();
      const layer = p !== null && layerId ? p.layers.find((entry) => isObject(entry) && entry.id === layerId) ?? null : null;
      if (p !== null && kind === 'text' && !manageOnly && (layer === null || recipeKind(layer) === 'studio_text') &&
          typeof window.QMSTextStudioOpenForLayer === 'function') {
        return openTextStudio(p, layer);
      }
      await ensureCatalog();
      if (!dialog) {
        dialog = buildDialog();
        fillPresets();
      }
      const base = p !== null ? baseOfSession() : { frame: [DEFAULTS.frameWidth, DEFAULTS.frameHeight], stones: [] };
      state = {
        project: p,
        base,
        layer: null,
        activeLayer: null,
        targets: scatterTargets(p, catalog.presets),
        blocked: p === null && !(standalone && pageIsClean()),
        autoTint: true,
        shown: null,
        view: null,
        drag: null,
      };
      flow.reopen();
      flow.blocked = state.blocked;
      fillFonts(catalog.fonts[0]);
      fillTargets();
      dialog.text.value = DEFAULTS.text;
      dialog.color.value = DEFAULTS.color;
      dialog.size.value = DEFAULTS.size;
      dialog.expand.checked = false;
      dialog.expandWidth.value = String(base.frame[0]);
      dialog.expandHeight.value = String(base.frame[1]);
      dialog.frameWidth.value = String(DEFAULTS.frameWidth);
      dialog.frameHeight.value = String(DEFAULTS.frameHeight);
      dialog.seed.value = String(DEFAULTS.seed);
      dialog.effectSize.value = DEFAULTS.effectSize;
      dialog.density.value = '';
      dialog.band.value = '';
      dialog.useColor.checked = false;
      dialog.apply.disabled = true;
      const chosenKind = kind === 'scatter' && state.targets.length > 0 ? 'scatter' : 'text';
      dialog.kind.value = chosenKind;
      dialog.dialog.showModal();
      showPreview(base, null, true);
      if (state.blocked) {
        showKind();
        setStatus(TEXT.blocked, 'error');
        for (const control of [dialog.apply, dialog.refresh, dialog.cancelPreview]) control.disabled = true;
        return true;
      }
      dialog.refresh.disabled = false;
      dialog.cancelPreview.disabled = false;
      if (layer !== null) loadLayer(layer);
      else startNewLayer(chosenKind);
      return true;
    } catch (failure) {
      window.status(failureText(failure), 'error');
      return false;
    } finally {
      opening = false;
    }
  }

  function closeDialog() {
    if (!dialog || !dialog.dialog.open) return true;
    if (!flow.close()) return false;
    state = null;
    dialog.dialog.close();
    return true;
  }

  // ---- The dialog's controls -----------------------------------------------------------------------

  function wireDialog(c) {
    const edit = window.safe(() => scheduleEdit());
    for (const control of [c.text, c.height, c.x, c.y, c.tracking, c.wordSpacing, c.clearance, c.density, c.band, c.seed,
      c.angle, c.strength, c.expandWidth, c.expandHeight, c.frameWidth, c.frameHeight]) {
      control.addEventListener('input', edit);
    }
    for (const control of [c.mode, c.layout, c.size, c.alignment, c.rowCap, c.font, c.position, c.effectSize, c.target]) {
      control.addEventListener('change', edit);
    }
    c.color.addEventListener('input', edit);
    for (const key of Object.keys(KEPT)) c[key].addEventListener('change', window.safe(() => restoreKept(key)));
    c.overlap.addEventListener('change', window.safe(() => {
      showKind();
      scheduleEdit();
    }));
    c.placement.addEventListener('change', window.safe(() => {
      showKind();
      scheduleEdit();
    }));
    c.expand.addEventListener('change', edit);
    c.preset.addEventListener('change', window.safe(() => {
      applyTint();
      showGallerySelection();
      scheduleEdit();
    }));
    c.gallery.addEventListener('click', window.safe((event) => {
      const tile = event.target.closest('.kv-rr06-tile');
      if (!tile) return;
      c.preset.value = tile.dataset.preset;
      applyTint();
      showGallerySelection();
      scheduleEdit();
    }));
    const tintTouched = window.safe(() => {
      if (!state) return;
      state.autoTint = false;
      c.tintNote.textContent = '';
      scheduleEdit();
    });
    c.useColor.addEventListener('change', tintTouched);
    c.effectColor.addEventListener('input', tintTouched);
    c.swatches.addEventListener('click', window.safe((event) => {
      const swatch = event.target.closest('.kv-rr06-swatch');
      if (!swatch) return;
      c.color.value = swatch.dataset.color;
      scheduleEdit();
    }));
    c.fontFilter.addEventListener('input', window.safe(() => fillFonts(c.font.value)));
    c.kind.addEventListener('change', window.safe(() => {
      if (!state) return;
      startNewLayer(currentKind());
    }));
    c.layer.addEventListener('change', window.safe(() => {
      if (!state) return;
      const chosen = state.project ? state.project.layers.find((layer) => layer.id === c.layer.value) : undefined;
      if (chosen) loadLayer(chosen);
      else startNewLayer(currentKind());
    }));
    c.selectStones.addEventListener('click', window.safe(() => {
      if (!state || state.layer === null) return;
      const id = state.layer.id;
      if (closeDialog()) authority().selectUnifiedLayer(id);
    }));
    c.visibility.addEventListener('click', window.safe(() => {
      if (!state || state.layer === null) return;
      scheduleAction({ action: 'visibility', layer: state.layer.id, visible: state.layer.visible === false });
    }));
    c.recolor.addEventListener('click', window.safe(() => {
      if (!state || state.layer === null) return;
      scheduleAction({ action: 'recolor', layer: state.layer.id, color: c.layerColor.value });
    }));
    c.remove.addEventListener('click', window.safe(() => {
      if (!state || state.layer === null) return;
      scheduleAction({ action: 'remove', layer: state.layer.id });
    }));
    c.studioEdit.addEventListener('click', window.safe(() => {
      if (!state || state.layer === null || recipeKind(state.layer) !== 'studio_text') return;
      const id = state.layer.id;
      if (closeDialog()) open('text', id);
    }));
    c.refresh.addEventListener('click', window.safe(() => scheduleEdit(DELAY.now)));
    c.cancelPreview.addEventListener('click', window.safe(() => flow.cancel()));
    c.close.addEventListener('click', window.safe(closeDialog));
    c.dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      closeDialog();
    });
    c.apply.addEventListener('click', window.safe(async () => {
      const done = await flow.apply().catch(() => undefined);
      if (done !== undefined && done !== null) closeDialog();
    }));
    c.canvas.addEventListener('pointerdown', window.safe(pressCanvas));
    c.canvas.addEventListener('pointermove', window.safe(dragCanvas));
    c.canvas.addEventListener('pointerup', window.safe(releaseCanvas));
    c.canvas.addEventListener('pointercancel', window.safe(() => endDrag(false)));
    c.canvas.addEventListener('keydown', window.safe(keyOnCanvas));
  }

  // ---- Moving lettering on the canvas ------------------------------------------------------------

  function canvasPoint(event) {
    const bounds = dialog.canvas.getBoundingClientRect();
    const sx = bounds.width > 0 ? dialog.canvas.width / bounds.width : 1;
    const sy = bounds.height > 0 ? dialog.canvas.height / bounds.height : 1;
    return { x: (event.clientX - bounds.left) * sx, y: (event.clientY - bounds.top) * sy };
  }

  const toDesign = (point) => ({ x: (point.x - state.view.originX) / state.view.scale, y: (point.y - state.view.originY) / state.view.scale });

  const letteringLayers = () => new Set((state.project ? state.project.layers : [])
    .filter((layer) => recipeKind(layer) === 'text').map((layer) => layer.id));

  function pressCanvas(event) {
    if (!state || !state.view || state.blocked || flow.applying || currentKind() !== 'text') return;
    if (state.layer !== null && STUDIO_KINDS.has(recipeKind(state.layer))) return;
    const point = canvasPoint(event);
    const at = toDesign(point);
    const active = state.shownActive;
    const lettering = letteringLayers();
    const reach = PICK_REACH / state.view.scale;
    for (const [x, y, r, , layer] of state.shown.stones) {
      if (layer === null || layer === active || !lettering.has(layer)) continue;
      if (Math.hypot(at.x - x, at.y - y) <= r + reach) {
        const chosen = state.project.layers.find((entry) => entry.id === layer);
        if (chosen) loadLayer(chosen);
        return;
      }
    }
    if (active === null) return;
    const box = stoneBox(state.shown.stones, (layer) => layer === active);
    if (box === null || at.x < box.left || at.x > box.right || at.y < box.top || at.y > box.bottom) return;
    const others = stoneBox(state.shown.stones, (layer) => layer !== active);
    state.drag = {
      pointer: event.pointerId,
      start: point,
      box,
      reference: others ?? { left: 0, top: 0, right: state.shown.frame[0], bottom: state.shown.frame[1] },
      from: { x: keptValue('x'), y: keptValue('y') },
      moving: false,
      shift: [0, 0],
    };
    dialog.canvas.setPointerCapture?.(event.pointerId);
  }

  function dragCanvas(event) {
    const drag = state ? state.drag : null;
    if (!drag || event.pointerId !== drag.pointer) return;
    const point = canvasPoint(event);
    const moved = Math.hypot(point.x - drag.start.x, point.y - drag.start.y);
    if (!drag.moving) {
      if (moved < DRAG_START) return;
      drag.moving = true;
      flow.halt();
      setStatus(TEXT.release, 'info');
    }
    let dx = (point.x - drag.start.x) / state.view.scale;
    let dy = (point.y - drag.start.y) / state.view.scale;
    let guides = null;
    if (dialog.snap.checked) {
      const snapped = snapShift(drag.box, drag.reference, dx, dy, SNAP_REACH / state.view.scale);
      dx = snapped.dx;
      dy = snapped.dy;
      guides = snapped.guides;
    }
    drag.shift = [dx, dy];
    // The view stays as it was at the press while the lettering moves over it.
    drawPreview(dialog.context, dialog.canvas.width, dialog.canvas.height, state.shown, {
      active: state.shownActive, unsafe: false, dark: dark(), shift: drag.shift, guides, view: state.view,
    });
  }

  function releaseCanvas(event) {
    const drag = state ? state.drag : null;
    if (!drag || event.pointerId !== drag.pointer) return;
    endDrag(drag.moving);
  }

  function endDrag(commit) {
    const drag = state ? state.drag : null;
    if (!drag) return;
    state.drag = null;
    if (!commit) {
      redraw();
      return;
    }
    moveLettering(drag.from.x + drag.shift[0], drag.from.y + drag.shift[1], drag.shift);
  }

  // The active lettering to offsets (x, y): committed as a custom position and checked by the host.
  function moveLettering(x, y, shift) {
    showKept('x', round4(x));
    showKept('y', round4(y));
    dialog.position.value = 'custom';
    const shown = state.shown;
    const active = state.shownActive;
    state.shown = { frame: shown.frame, stones: shown.stones.map((stone) => (stone[4] === active && active !== null
      ? [stone[0] + shift[0], stone[1] + shift[1], stone[2], stone[3], stone[4]] : stone)) };
    redraw();
    scheduleEdit(DELAY.moved, true);
  }

  const ARROWS = Object.freeze({ ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] });

  function keyOnCanvas(event) {
    const step = ARROWS[event.key];
    if (!step || !state || state.blocked || flow.applying || currentKind() !== 'text' || state.shownActive === null) return;
    if (state.layer !== null && STUDIO_KINDS.has(recipeKind(state.layer))) return;
    event.preventDefault();
    const distance = event.shiftKey ? 5 : 1;
    const shift = [step[0] * distance, step[1] * distance];
    flow.halt();
    moveLettering(keptValue('x') + shift[0], keptValue('y') + shift[1], shift);
  }

  // ---- The Text Studio review ------------------------------------------------------------------------

  let review = null;   // the review dialog's parts

  function buildReview() {
    const r = {};
    r.dialog = element('dialog', { id: 'rr06-review', className: 'kv-dialog kv-rr06-review', 'aria-labelledby': 'rr06-review-title' });
    r.title = element('h2', { id: 'rr06-review-title', className: 'kv-dialog-title' }, TEXT.reviewTitle);
    r.canvas = element('canvas', { id: 'rr06-review-canvas', className: 'kv-rr06-review-canvas', width: '560', height: '400' });
    r.note = element('p', { id: 'rr06-review-note', className: 'kv-rr06-status', role: 'status', 'aria-live': 'polite' });
    const buttons = element('div', { className: 'kv-dialog-buttons' });
    r.back = element('button', { type: 'button', id: 'rr06-review-back' }, TEXT.reviewBack);
    r.apply = element('button', { type: 'button', id: 'rr06-review-apply', className: 'kv-primary' });
    buttons.append(r.back, r.apply);
    r.dialog.append(r.title, r.canvas, r.note, buttons);
    document.body.append(r.dialog);
    r.dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      r.back.click();
    });
    return r;
  }

  // The lettering image drawn into the raster the host reads, as base64 of its RGBA bytes. The host
  // checks it against the frame of the design area, so its size is the source frame's own: 1000
  // pixels on the longer side, the other in proportion, rounded as the host rounds it.
  async function letteringRaster(image, frame) {
    const { width, height } = window.KVSourceFrame.rasterSize({ width: frame[0], height: frame[1] });
    let source = image;
    if (typeof Blob !== 'undefined' && image instanceof Blob) source = await createImageBitmap(image);
    else if (typeof image === 'string') {
      source = await new Promise((resolve, reject) => {
        const img = new Image();
        img.onload = () => resolve(img);
        img.onerror = () => reject(new Error(TEXT.reviewInvalid));
        img.src = image;
      });
    }
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    context.clearRect(0, 0, width, height);
    context.drawImage(source, 0, 0, width, height);
    const bytes = context.getImageData(0, 0, width, height).data;
    let text = '';
    const CHUNK = 0x8000;
    for (let i = 0; i < bytes.length; i += CHUNK) text += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
    return { width, height, rgba: btoa(text) };
  }

  // Opens the Text Studio layer editor on the project; its lettering comes back through `reviewLettering`.
  function openTextStudio(p, layer) {
    const base = baseOfSession();
    const settings = layer !== null ? recipeSettings(layer) : {};
    const context = {
      width: base.frame[0],
      height: base.frame[1],
      stones: base.stones.filter((stone) => layer === null || stone[4] !== layer.id).map((stone) => stone.slice(0, 4)),
      draft: layer !== null && settings.draft !== undefined ? settings.draft : null,
      mode: typeof settings.mode === 'string' ? settings.mode : undefined,
      size: typeof settings.size === 'string' ? settings.size : undefined,
    };
    const frame = [base.frame[0], base.frame[1]];
    const binding = { session: p.session, revision: p.revision };
    // The editor answers when it closes; a context it cannot take, or a second editor, is refused.
    Promise.resolve().then(() => window.QMSTextStudioOpenForLayer(context, (image, chosen, draft) =>
      reviewLettering({ image, settings: chosen, draft, layer, frame, binding })))
      .catch((failure) => window.status(failureText(failure), 'error'));
    return true;
  }

  // The review of Text Studio lettering over the artwork: previewed as a Text Studio layer, shown,
  // and applied or sent back. Resolves true once applied. Lettering that cannot be reviewed is
  // refused with its reason, which the editor shows in front of the page's own status line.
  async function reviewLettering({ image, settings, draft, layer, frame, binding }) {
    if (isObject(draft) && Array.isArray(draft.effects) && draft.effects.length > 0) throw new Error(TEXT.studioEffects);
    if (!stillCurrent(binding) || pageBusy()) throw new Error(TEXT.studioChanged);
    if (!review) review = buildReview();
    const r = review;
    r.apply.textContent = layer !== null ? TEXT.applyChanges : TEXT.reviewAddLettering;
    r.apply.disabled = true;
    r.back.disabled = false;
    r.note.textContent = TEXT.reviewWorking;
    r.note.dataset.tone = 'info';
    const base = baseOfSession();
    const reference = { frame, stones: base.stones.filter((stone) => layer === null || stone[4] !== layer.id) };
    const drawReview = (shown, active) => {
      const context = r.canvas.getContext('2d');
      if (context) drawPreview(context, r.canvas.width, r.canvas.height, shown, { active, dark: dark() });
    };
    drawReview(reference, null);
    r.dialog.showModal();
    const token = flow.nextToken();
    let answered = false;
    // While the apply runs the review stays: the host may already be committing the lettering, and
    // going back to the editor then would offer to add it a second time.
    let applying = false;
    const answer = new Promise((resolve) => {
      const finish = (value) => {
        if (answered) return;
        answered = true;
        r.back.onclick = null;
        r.apply.onclick = null;
        r.back.disabled = false;
        if (r.dialog.open) r.dialog.close();
        resolve(value);
      };
      r.back.onclick = () => {
        if (applying) return;
        Promise.resolve().then(() => authority().cancelUnified(token)).catch(() => undefined);
        finish(false);
      };
      r.apply.onclick = () => {
        if (applying) return;
        r.apply.disabled = true;
        if (!stillCurrent(binding)) {
          r.note.textContent = TEXT.reviewMoved;
          r.note.dataset.tone = 'error';
          return;
        }
        applying = true;
        r.back.disabled = true;
        authority().applyUnified(token, binding).then((done) => {
          if (done === null || done === undefined) throw new Error(TEXT.reviewNotApplied);
          applying = false;
          finish(true);
        }).catch((failure) => {
          applying = false;
          r.back.disabled = false;
          const text = failureText(failure);
          r.note.textContent = text === 'The active design changed. Refresh the preview.' ? TEXT.reviewMoved : text;
          r.note.dataset.tone = 'error';
          // Refused on the page before the host was asked: the host still holds the reviewed
          // lettering, and Apply may try again once the page is free.
          if (appliesAgain(failure, binding, stillCurrent)) r.apply.disabled = false;
        });
      };
    });
    try {
      const raster = await letteringRaster(image, frame);
      const intent = {
        action: 'studio_text',
        layer: layer !== null ? layer.id : null,
        settings: { draft, mode: isObject(settings) ? settings.mode : undefined, size: isObject(settings) ? settings.size : undefined },
        raster,
      };
      const reply = await authority().previewUnified({ token, binding, width: null, height: null, expansion: null, intent });
      if (answered) return answer;
      const preview = readLetteringReview(reply, token, frame);
      drawReview({ frame: preview.frame, stones: preview.stones }, typeof preview.pendingLayer === 'string' ? preview.pendingLayer : null);
      if (preview.canApply === true && stillCurrent(binding)) {
        r.note.textContent = TEXT.reviewReady(preview.stones.length);
        r.note.dataset.tone = 'success';
        r.apply.disabled = false;
      } else {
        r.note.textContent = typeof preview.problem === 'string' ? preview.problem : TEXT.reviewUnsafe;
        r.note.dataset.tone = 'error';
      }
    } catch (failure) {
      if (!answered) {
        r.note.textContent = failureText(failure);
        r.note.dataset.tone = 'error';
      }
    }
    return answer;
  }

  // ---- The entry buttons -------------------------------------------------------------------------------

  // Until the editor has a rail, the Effects and text buttons stand in the project toolbar; once a
  // rail exists the Effects button joins it, and comes back whenever the rail is rebuilt.
  function entryButton(id, label, title) {
    const button = element('button', { type: 'button', id, title }, label);
    return button;
  }
  const effectsButton = entryButton('rr06-effects', TEXT.effectsButton, TEXT.effectsTitle);
  const textButton = byId('kv-ui01-text') ?? entryButton('kv-ui01-text', TEXT.textButton, TEXT.textTitle);

  function placeButtons() {
    const rail = byId('kv-ui01-rail');
    if (rail) {
      if (effectsButton.parentNode !== rail) rail.append(effectsButton);
    } else if (!effectsButton.isConnected) {
      // At the toolbar's end, with the other ways into lettering: the buttons before them keep their places.
      const toolbar = document.querySelector('.kv-toolbar');
      if (toolbar) toolbar.append(effectsButton);
    }
    if (!textButton.isConnected) effectsButton.after(textButton);
  }
  placeButtons();
  if (typeof MutationObserver === 'function') {
    new MutationObserver(() => {
      const rail = byId('kv-ui01-rail');
      if ((rail && effectsButton.parentNode !== rail) || !effectsButton.isConnected) placeButtons();
    }).observe(document.body, { childList: true, subtree: true });
  }

  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element
      ? event.target.closest('#rr06-effects, #kv-ui01-text, #ts04-start, #ts04-toolbar') : null;
    if (!target || target.disabled) return;
    const session = authority();
    if (target.id === 'ts04-start' || target.id === 'ts04-toolbar') {
      // Without an open project the Text Studio start is the Text Studio's own: its lettering goes to
      // the design setup. With one, its lettering becomes a layer of that project, as from Text,
      // unless the project's artwork is Text Studio lettering, which the studio opens for editing.
      if (!session || !session.active) return;
      const entry = window.QMSTextStudioEntry;
      if (isObject(entry) && typeof entry.projectLettering === 'function' && entry.projectLettering()) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    }
    const kind = target.id === 'rr06-effects' ? 'scatter' : 'text';
    open(kind, null, kind === 'text', false);
  }, true);

  Object.defineProperty(window, 'QMSUnifiedDialogRR07', {
    value: Object.freeze({ open, logic }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
