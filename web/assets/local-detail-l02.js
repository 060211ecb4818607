// Local detail repair (private beta): redraws the dark lettering of one selected area of an image
// layout with smaller stones, optionally enlarged and shifted, while every surrounding stone stays
// where it is. The host proposes (native_local_detail_begin, _chunk, _finish, then always _abort);
// the page only previews: Apply is retired and nothing reaches the project.
//
// The script also keeps a project's saved repair recipe (`localDetailL02`) through snapshots,
// restores, saving and opening, and refuses inconsistent projects. Each wrapper is installed only
// where the function it wraps exists; on the project-session editor only cancelGeometryTasks does.
//
// Switch (page global, read at call time): QMSLocalDetailL02Acceptance, never set by the page; the
// dialog also needs the host bridge and the native radius bridge (QMSNativeRadius70Z) reporting
// enabled() and lifecycleEnabled(). Host sentences reach the page only as text.
(() => {
  'use strict';

  const ALGORITHM = 'local-detail-l02-v1';
  const SIZES = Object.freeze(['SS3', 'SS4', 'SS5', 'SS6', 'SS10']);
  const SCALES = Object.freeze([[1, 'Original size'], [1.5, '1.5\u00d7'], [1.8, '1.8\u00d7']]);
  const CHUNK_BYTES = 65536;
  const TIMEOUT_MS = 90000;
  const MAX_PIXELS = 1000000;
  const PREVIEW_SIDE = 1000;
  const REPAIRED_COLOR = '#087d44';
  const AREA_COLOR = '#b121cf';

  const TEXT = Object.freeze({
    title: 'Repair small detail \u00b7 private Beta',
    intro: 'Draw a box around dark lettering. Preview smaller stones, larger lettering, or both. Surrounding stones stay fixed. One area per image; save a separate .qms70a project.',
    note: 'Dark lettering only. Hole allowance is inherited from the image; no automatic quality detection.',
    awaiting: 'Local detail is awaiting private native lifecycle acceptance. Existing generation is unchanged.',
    busy: 'Finish the current operation first.',
    noLayout: 'Generate an image layout before repairing lettering.',
    excluded: 'Restore excluded image stones first.',
    changed: 'Settings changed. Preview again.',
    oneArea: 'One saved repair area per image. Undo the repair before selecting another.',
    drawBox: 'Draw a box around the wording.',
    cancelling: 'Previous native request is cancelling. Retry shortly.',
    selectFirst: 'Select the lettering first.',
    superseded: 'Local detail cancelled or superseded',
    preparing: 'Preparing native repair\u2026',
    mismatch: 'Native local detail identity mismatch.',
    budget: 'Local repair would exceed the selected whole-design color budget. Existing layout retained.',
    timeout: 'Native repair timed out. Existing layout retained.',
    retired: 'Legacy local-detail mutation is retired; retained project integration is required.',
    invalidRecipe: 'Invalid saved local detail recipe; project retained.',
    envelope: 'Local detail requires its mixed-size project envelope.',
    missingRecipe: 'Local detail recipe is missing; project was not opened.',
    physical: 'Saved local detail physical recipe does not match this project.',
    save: 'Apply or cancel the local detail preview before saving.',
    reviewed: 'I have reviewed the enlarged lettering preview.',
    closeUp: 'Actual cutting holes \u00b7 enlarged detail (green marks repaired stones)',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const finite = (value) => typeof value === 'number' && Number.isFinite(value);
  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
  const host = () => (window.CorvensteadHost && typeof window.CorvensteadHost.invoke === 'function'
    ? window.CorvensteadHost : null);

  const state = {
    recipe: null,
    proposal: null,
    epoch: 0,
    job: null,
    sequence: Date.now() * 1000,
    region: null,
    signature: null,
    committed: null,
    settings: { size: 'SS3', scale: 1, offsetX: 0, offsetY: 0 },
  };
  // Job ids already aborted: the page sends one abort per job, whoever ends it first.
  const aborted = new Set();
  let dialog = null;

  // ---- The saved recipe ----------------------------------------------------------------------------

  function validateRecipe(recipe) {
    if (recipe === null || recipe === undefined) return null;
    const fail = () => { throw new Error(TEXT.invalidRecipe); };
    if (!isObject(recipe) || recipe.algorithm !== ALGORITHM) fail();
    const four = (value) => Array.isArray(value) && value.length === 4 && value.every(finite);
    if (!four(recipe.region) || !(recipe.region[2] > 0) || !(recipe.region[3] > 0)) fail();
    if (!four(recipe.destination)) fail();
    if (!SIZES.includes(recipe.size)) fail();
    if (!finite(recipe.scale) || recipe.scale < 1 || recipe.scale > 3) fail();
    if (!finite(recipe.offsetX) || !finite(recipe.offsetY)) fail();
    if (typeof recipe.sourceHash !== 'string' || !/^[0-9a-f]{64}$/.test(recipe.sourceHash)) fail();
    const count = (value) => Number.isSafeInteger(value) && value > 0;
    if (!count(recipe.pixelWidth) || !count(recipe.pixelHeight) ||
      recipe.pixelWidth * recipe.pixelHeight > MAX_PIXELS) fail();
    for (const key of ['frameWidth', 'frameHeight', 'holeExtra', 'gap']) if (!finite(recipe[key])) fail();
    return clone(recipe);
  }

  // A project file's layout: its base when it has one. The mixed-size model travels as `model70s`
  // (or `model`) beside the stones.
  const layoutOf = (project) => (isObject(project) && isObject(project.base) ? project.base : project);
  const stonesOf = (layout) => {
    if (!isObject(layout)) return [];
    if (Array.isArray(layout.stones)) return layout.stones;
    return Array.isArray(layout.points) ? layout.points : [];
  };
  const modelOf = (layout) => {
    if (!isObject(layout)) return null;
    if (isObject(layout.model70s)) return layout.model70s;
    return isObject(layout.model) ? layout.model : null;
  };

  // ---- Switches and currency ----------------------------------------------------------------------

  function enabled() {
    const radius = window.QMSNativeRadius70Z;
    return window.QMSLocalDetailL02Acceptance === true && host() !== null && isObject(radius) &&
      typeof radius.enabled === 'function' && radius.enabled() === true &&
      typeof radius.lifecycleEnabled === 'function' && radius.lifecycleEnabled() === true;
  }
  const editorBusy = () => typeof window.busy70a === 'function' && window.busy70a() === true;
  const signatureNow = () => (typeof window.snapshot === 'function' ? JSON.stringify(window.snapshot()) : 'null');

  function show(text, tone = 'info') {
    if (dialog) dialog.status.textContent = String(text);
    if (typeof window.status === 'function') window.status(String(text), tone);
  }

  // ---- Cancelling --------------------------------------------------------------------------------

  function abortJob(jobId) {
    const bridge = host();
    if (jobId === null || aborted.has(jobId) || !bridge) return;
    aborted.add(jobId);
    Promise.resolve()
      .then(() => bridge.invoke('native_local_detail_abort', { jobId }))
      .catch(() => undefined);
  }

  function cancel() {
    state.epoch += 1;
    state.proposal = null;
    abortJob(state.job);
    if (dialog) {
      dialog.apply.disabled = true;
      dialog.warning.hidden = true;
      dialog.review.hidden = true;
      draw();
    }
  }

  // ---- Wrappers of the editor's functions -----------------------------------------------------------

  function wrap(name, make) {
    const original = window[name];
    if (typeof original !== 'function') return;
    window[name] = make(original);
  }

  wrap('snapshot', (original) => function snapshot(...args) {
    const snap = original.apply(this, args);
    if (state.recipe && isObject(snap)) snap.localDetailL02 = clone(state.recipe);
    return snap;
  });

  wrap('restore', (original) => function restore(snap, ...rest) {
    const recipe = validateRecipe(isObject(snap) ? snap.localDetailL02 : null);
    const adopt = (value) => {
      state.recipe = recipe;
      state.committed = clone(snap);
      return value;
    };
    const restored = original.call(this, snap, ...rest);
    return restored && typeof restored.then === 'function' ? restored.then(adopt) : adopt(restored);
  });

  wrap('project70a', (original) => function project70a(...args) {
    const envelope = original.apply(this, args);
    if (state.recipe) {
      if (!modelOf(layoutOf(envelope))) throw new Error(TEXT.envelope);
      envelope.localDetailL02 = validateRecipe(state.recipe);
    }
    return envelope;
  });

  wrap('validateProject70a', (original) => function validateProject70a(project, ...rest) {
    const recipe = validateRecipe(isObject(project) ? project.localDetailL02 : null);
    const base = layoutOf(project);
    if (!recipe && stonesOf(base).some((stone) => isObject(stone) && stone.localDetailL02)) {
      throw new Error(TEXT.missingRecipe);
    }
    const after = (validated) => {
      if (!recipe) return validated;
      const options = isObject(base) && isObject(base.options) ? base.options : {};
      const image = modelOf(base)?.objects?.image;
      if (recipe.frameWidth !== options.width || recipe.frameHeight !== options.height ||
        recipe.gap !== options.gap || !isObject(image) || recipe.holeExtra !== image.holeExtra) {
        throw new Error(TEXT.physical);
      }
      const keep = layoutOf(validated);
      if (isObject(keep)) keep.localDetailL02 = recipe;
      return validated;
    };
    // The open check may answer at once or later (the native validation bridge's is asynchronous).
    const validated = original.call(this, project, ...rest);
    return validated && typeof validated.then === 'function' ? validated.then(after) : after(validated);
  });

  wrap('saveProject', (original) => function saveProject(...args) {
    if (state.job !== null || state.proposal !== null) throw new Error(TEXT.save);
    return original.apply(this, args);
  });

  // A bare page (no shell) has no chain to join.
  window.KVEditorShell?.runFirst('cancelGeometryTasks', cancel);

  // ---- The preview ----------------------------------------------------------------------------------

  const stones = () => (Array.isArray(window.stones) ? window.stones : []);
  const layers = () => (Array.isArray(window.layers) ? window.layers : []);
  const options = () => (isObject(window.options) ? window.options : {});

  // The project's mixed-size model, or one image owner (and one per text object) made from its
  // physical settings.
  function requestModel() {
    if (isObject(window.model70s)) return clone(window.model70s);
    const o = options();
    const owner = (kind) => ({ kind, size: o.size, holeExtra: o.holeExtra, diameter70s: o.diameter });
    const objects = { image: owner('image') };
    for (const text of Array.isArray(window.textObjects70a) ? window.textObjects70a : []) {
      if (isObject(text) && typeof text.id === 'string') objects[text.id] = owner('text');
    }
    return { version: 1, catalog70s: 'nominal70s-v1', objects };
  }

  function ownedStones() {
    return stones().map((stone) => {
      const copy = clone(stone);
      if (isObject(copy) && typeof copy.owner70a !== 'string') copy.owner70a = 'image';
      return copy;
    });
  }

  // The whole design frame as the owned generation renders it, over white, at most 1000 pixels a side.
  function renderPreview() {
    const frame = window.KVSourceFrame;
    const image = isObject(window.source) ? window.source.image : null;
    const canvas = window.document.createElement('canvas');
    let width = PREVIEW_SIDE;
    let height = PREVIEW_SIDE;
    if (frame && typeof frame.rasterSize === 'function') ({ width, height } = frame.rasterSize(options()));
    if (frame && image && typeof frame.render === 'function') {
      frame.render(image, options(), canvas);
      width = canvas.width;
      height = canvas.height;
    }
    const out = window.document.createElement('canvas');
    out.width = width;
    out.height = height;
    const context = out.getContext('2d');
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, width, height);
    if (canvas.width && canvas.height) context.drawImage(canvas, 0, 0);
    return context.getImageData(0, 0, width, height);
  }

  function base64(bytes) {
    let text = '';
    for (let at = 0; at < bytes.length; at += 8192) {
      text += String.fromCharCode.apply(null, bytes.subarray(at, Math.min(bytes.length, at + 8192)));
    }
    return window.btoa(text);
  }

  function colorBudget() {
    const cap = window.integration?.color?.cap;
    return Number.isSafeInteger(cap) && cap > 0 ? cap : 8;
  }

  function checkReply(reply, jobId) {
    const result = isObject(reply) ? reply.result : null;
    if (!isObject(reply) || reply.jobId !== jobId || reply.algorithm !== ALGORITHM || !isObject(result) ||
      result.algorithm !== ALGORITHM || result.nativeOnly !== true || !Array.isArray(result.points) ||
      !Array.isArray(result.layers) || !isObject(result.report)) {
      throw new Error(TEXT.mismatch);
    }
    const colors = new Set();
    for (const stone of result.points) {
      const layer = isObject(stone) ? result.layers[stone.color] : null;
      if (isObject(layer) && typeof layer.color === 'string') colors.add(layer.color.toLowerCase());
    }
    if (colors.size > colorBudget()) throw new Error(TEXT.budget);
    return result;
  }

  async function preview() {
    cancel();
    if (state.job !== null) throw new Error(TEXT.cancelling);
    const region = state.region;
    if (!Array.isArray(region) || !(region[2] > 0) || !(region[3] > 0)) throw new Error(TEXT.selectFirst);
    const epoch = state.epoch;
    const current = () => {
      if (!enabled() || epoch !== state.epoch || signatureNow() !== state.signature || editorBusy()) {
        throw new Error(TEXT.superseded);
      }
    };
    current();
    const pixels = renderPreview();
    state.sequence += 1;
    const jobId = state.sequence;
    const settings = { ...state.settings };
    const model = requestModel();
    const request = {
      schema: 1,
      algorithm: ALGORITHM,
      state: { points: ownedStones(), layers: clone(layers()), model, options: clone(options()) },
      width: pixels.width,
      height: pixels.height,
      rgba: [],
      region: region.slice(),
      scale: settings.scale,
      offsetX: settings.offsetX,
      offsetY: settings.offsetY,
      size: settings.size,
      idPrefix: `s70a-ld02-${jobId}`,
      requireSmaller: settings.scale === 1,
      previous: state.recipe ? clone(state.recipe) : null,
    };
    const bridge = host();
    state.job = jobId;
    show(TEXT.preparing);
    let timer = null;
    const deadline = new Promise((resolve, reject) => {
      timer = window.setTimeout(() => {
        cancel();
        reject(new Error(TEXT.timeout));
      }, TIMEOUT_MS);
    });
    const run = async () => {
      await bridge.invoke('native_local_detail_begin', { jobId, request });
      const bytes = pixels.data;
      for (let offset = 0; offset < bytes.length; offset += CHUNK_BYTES) {
        current();
        const chunk = base64(bytes.subarray(offset, Math.min(bytes.length, offset + CHUNK_BYTES)));
        await bridge.invoke('native_local_detail_chunk', { jobId, offset, chunk });
      }
      current();
      const reply = await bridge.invoke('native_local_detail_finish', { jobId });
      current();
      const result = checkReply(reply, jobId);
      await window.QMSNativeRadius70Z.prepare(result.points, result.layers, clone(options()), result.model, current);
      current();
      return result;
    };
    try {
      const result = await Promise.race([run(), deadline]);
      state.proposal = result;
      showProposal(result);
      return clone(result);
    } finally {
      window.clearTimeout(timer);
      if (state.job === jobId) state.job = null;
      abortJob(jobId);
    }
  }

  function showProposal(result) {
    const r = result.report;
    const warning = r.resolution && typeof r.resolution.qualityWarning === 'string' ? r.resolution.qualityWarning : null;
    if (dialog) {
      dialog.apply.disabled = true;
      dialog.warning.hidden = warning === null;
      dialog.warning.textContent = warning ?? '';
      dialog.review.hidden = warning === null;
      draw();
    }
    show(`Preview only: ${r.placed} local stones; ${r.keptExact} surrounding stones retained. Hole ${r.holeDiameterMM} mm, gap ${r.gapMM} mm. ${r.blockedByNeighbors} candidates omitted for clearance. Protected Apply is not yet connected; your project remains unchanged.`);
  }

  async function apply() {
    throw new Error(TEXT.retired);
  }

  // ---- The dialog ------------------------------------------------------------------------------------

  function element(tag, props = {}, children = []) {
    const node = window.document.createElement(tag);
    Object.assign(node, props);
    for (const child of children) node.append(child);
    return node;
  }

  function frameSize() {
    const o = options();
    return { width: finite(o.width) && o.width > 0 ? o.width : 1, height: finite(o.height) && o.height > 0 ? o.height : 1 };
  }

  function stoneRadius(stone, proposal) {
    const o = options();
    const size = typeof stone.size70a === 'string' ? stone.size70a : null;
    const diameters = { SS3: 1.4, SS4: 1.6, SS5: 1.8, SS6: 2.0, SS10: 2.8 };
    const holeExtra = proposal?.recipe?.holeExtra ?? o.holeExtra ?? 0;
    const diameter = size && diameters[size] ? diameters[size] : (finite(o.diameter) ? o.diameter : 2.8);
    return (diameter + (finite(holeExtra) ? holeExtra : 0)) / 2;
  }

  function paintStones(context, scale, originX, originY, list, palette, proposal) {
    for (const stone of list) {
      if (!isObject(stone) || !finite(stone.x) || !finite(stone.y)) continue;
      const layer = palette[stone.color];
      context.fillStyle = stone.localDetailL02 ? REPAIRED_COLOR : (isObject(layer) && layer.color) || '#000000';
      context.beginPath();
      context.arc((stone.x - originX) * scale, (stone.y - originY) * scale, stoneRadius(stone, proposal) * scale, 0, Math.PI * 2);
      context.fill();
    }
  }

  function draw() {
    if (!dialog) return;
    const { canvas, closeUp } = dialog;
    const context = canvas.getContext('2d');
    const frame = frameSize();
    const scale = canvas.width / frame.width;
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    const proposal = state.proposal;
    if (proposal) {
      paintStones(context, scale, 0, 0, proposal.points, proposal.layers, proposal);
    } else if (dialog.preview) {
      context.drawImage(dialog.preview, 0, 0, canvas.width, canvas.height);
    }
    const region = state.region;
    if (region) {
      context.strokeStyle = AREA_COLOR;
      context.lineWidth = 2;
      context.strokeRect(region[0] * scale, region[1] * scale, region[2] * scale, region[3] * scale);
    }
    const close = closeUp.getContext('2d');
    close.fillStyle = '#ffffff';
    close.fillRect(0, 0, closeUp.width, closeUp.height);
    if (!proposal || !region) return;
    const d = proposal.recipe && Array.isArray(proposal.recipe.destination) ? proposal.recipe.destination : region;
    const left = Math.min(region[0], d[0]) - 2;
    const top = Math.min(region[1], d[1]) - 2;
    const width = Math.max(region[0] + region[2], d[0] + d[2]) + 2 - left;
    const height = Math.max(region[1] + region[3], d[1] + d[3]) + 2 - top;
    const zoom = Math.min(760 / width, 260 / height);
    closeUp.width = Math.max(1, Math.round(width * zoom));
    closeUp.height = Math.max(1, Math.round(height * zoom));
    const touching = proposal.points.filter((stone) => isObject(stone) && finite(stone.x) && finite(stone.y) &&
      stone.x + stoneRadius(stone, proposal) >= left && stone.x - stoneRadius(stone, proposal) <= left + width &&
      stone.y + stoneRadius(stone, proposal) >= top && stone.y - stoneRadius(stone, proposal) <= top + height);
    paintStones(closeUp.getContext('2d'), zoom, left, top, touching, proposal.layers, proposal);
  }

  function caption() {
    const region = state.region;
    dialog.caption.textContent = region
      ? `Selection ${region[2].toFixed(2)} \u00d7 ${region[3].toFixed(2)} mm`
      : TEXT.drawBox;
  }

  function settingsChanged() {
    cancel();
    const c = dialog.controls;
    state.settings = {
      size: SIZES.includes(c.size.value) ? c.size.value : 'SS3',
      scale: Number(c.scale.value) || 1,
      offsetX: Number.isFinite(Number(c.offsetX.value)) ? Number(c.offsetX.value) : 0,
      offsetY: Number.isFinite(Number(c.offsetY.value)) ? Number(c.offsetY.value) : 0,
    };
    show(TEXT.changed);
  }

  function pointerFrame(event) {
    const rect = dialog.canvas.getBoundingClientRect();
    const frame = frameSize();
    const clamp = (value, max) => Math.min(max, Math.max(0, value));
    return [clamp((event.clientX - rect.left) / rect.width * frame.width, frame.width),
      clamp((event.clientY - rect.top) / rect.height * frame.height, frame.height)];
  }

  function buildDialog() {
    const doc = window.document;
    const controls = {
      size: element('select', { id: 'localDetailL02Size' }, SIZES.map((s) => element('option', { value: s, textContent: s }))),
      scale: element('select', { id: 'localDetailL02Scale' },
        SCALES.map(([value, label]) => element('option', { value: String(value), textContent: label }))),
      offsetX: element('input', { id: 'localDetailL02OffsetX', type: 'number', step: '0.5', value: '0' }),
      offsetY: element('input', { id: 'localDetailL02OffsetY', type: 'number', step: '0.5', value: '0' }),
    };
    const label = (text, control) => element('label', {}, [element('span', { textContent: text }), control]);
    const parts = {
      root: element('dialog', { id: 'localDetailL02Dialog' }),
      status: element('p', { className: 'local-detail-status' }),
      caption: element('p', { className: 'local-detail-caption' }),
      warning: element('p', { className: 'local-detail-warning', hidden: true }),
      review: element('label', { hidden: true }, [element('input', { type: 'checkbox' }), TEXT.reviewed]),
      canvas: element('canvas', { width: 760, height: 500 }),
      closeUp: element('canvas', { width: 760, height: 260 }),
      preview: null,
      previewButton: element('button', { type: 'button', textContent: 'Preview' }),
      apply: element('button', { type: 'button', textContent: 'Apply repair', disabled: true }),
      cancel: element('button', { type: 'button', textContent: 'Cancel' }),
      controls,
    };
    parts.root.append(
      element('h2', { textContent: TEXT.title }), element('p', { textContent: TEXT.intro }), parts.canvas, parts.caption,
      label('Local stones', controls.size), label('Enlargement', controls.scale),
      label('Move horizontally (mm)', controls.offsetX), label('Move vertically (mm)', controls.offsetY),
      element('p', { textContent: TEXT.note }), parts.warning, parts.review, element('p', { textContent: TEXT.closeUp }),
      parts.closeUp, parts.status, element('div', {}, [parts.previewButton, parts.apply, parts.cancel]));
    doc.body.append(parts.root);
    for (const control of Object.values(controls)) control.addEventListener('change', () => settingsChanged());
    let anchor = null;
    parts.canvas.addEventListener('pointerdown', (event) => {
      if (state.recipe) return show(TEXT.oneArea);
      cancel();
      anchor = pointerFrame(event);
      state.region = null;
      caption();
    });
    parts.canvas.addEventListener('pointermove', (event) => {
      if (!anchor) return;
      const at = pointerFrame(event);
      state.region = [Math.min(anchor[0], at[0]), Math.min(anchor[1], at[1]),
        Math.abs(at[0] - anchor[0]), Math.abs(at[1] - anchor[1])];
      caption();
      draw();
    });
    parts.canvas.addEventListener('pointerup', () => { anchor = null; });
    const safe = (work) => () => Promise.resolve().then(work).catch((failure) => show(failure?.message ?? String(failure), 'error'));
    parts.previewButton.addEventListener('click', safe(preview));
    parts.apply.addEventListener('click', safe(apply));
    parts.cancel.addEventListener('click', () => close());
    parts.root.addEventListener('cancel', () => cancel());
    parts.root.addEventListener('close', () => cancel());
    return parts;
  }

  function close() {
    cancel();
    if (dialog && dialog.root.open) dialog.root.close();
  }

  function open() {
    if (!enabled()) throw new Error(TEXT.awaiting);
    if (editorBusy() || state.job !== null) throw new Error(TEXT.busy);
    const source = window.source;
    if (!isObject(source) || source.kind !== 'image' || source.divereraraMI02 || source.artworkTrace70z ||
      stones().length === 0) {
      throw new Error(TEXT.noLayout);
    }
    if (stones().some((stone) => isObject(stone) && stone.excludedByText)) throw new Error(TEXT.excluded);
    cancel();
    state.signature = signatureNow();
    state.region = state.recipe ? state.recipe.region.slice() : null;
    if (!dialog) dialog = buildDialog();
    const pixels = renderPreview();
    const previewCanvas = window.document.createElement('canvas');
    previewCanvas.width = pixels.width;
    previewCanvas.height = pixels.height;
    previewCanvas.getContext('2d').putImageData(pixels, 0, 0);
    dialog.preview = previewCanvas;
    const recipe = state.recipe;
    state.settings = {
      size: recipe ? recipe.size : 'SS3',
      scale: recipe ? recipe.scale : 1,
      offsetX: recipe ? recipe.offsetX : 0,
      offsetY: recipe ? recipe.offsetY : 0,
    };
    dialog.controls.size.value = state.settings.size;
    dialog.controls.scale.value = String(state.settings.scale);
    dialog.controls.offsetX.value = String(state.settings.offsetX);
    dialog.controls.offsetY.value = String(state.settings.offsetY);
    caption();
    draw();
    show(TEXT.note);
    dialog.root.showModal();
  }

  // The toolbar button stays hidden and disabled: the dialog is reached through `open`.
  if (window.document && typeof window.document.getElementById === 'function') {
    const toolbar = window.document.getElementById('toolbar') ?? window.document.body;
    if (toolbar && !window.document.getElementById('localDetailL02Open')) {
      const button = window.document.createElement('button');
      button.id = 'localDetailL02Open';
      button.type = 'button';
      button.textContent = TEXT.title;
      button.hidden = true;
      button.disabled = true;
      toolbar.append(button);
    }
  }

  const bridge = {
    open,
    preview,
    apply,
    cancel,
    enabled,
    validateRecipe,
    get recipe() { return clone(state.recipe); },
    get proposal() { return clone(state.proposal); },
    get job() { return state.job; },
  };
  Object.defineProperty(window, 'QMSLocalDetailL02', {
    value: Object.freeze(bridge), writable: true, enumerable: true, configurable: true,
  });
})();
