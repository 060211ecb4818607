// Smart Repair panel: a floating panel of the editor in which the user analyses the open design,
// previews a repair proposal, compares it with the current layout on the stage, applies it as one
// undoable step or undoes it, and protects stones from repair. Every computation goes to
// `repairTask`, which the host bridge (native-smart-repair70z.js, loaded later) supplies; the panel's
// own `repairTask` computes nothing and fails. The design changes only in Apply, Undo Repair and the
// protection button, each through the editor's own undo history.
//
// The editor it works with is the ordinary workspace, read at call time through its globals, each
// only when present: `stones`, `options`, `layers`, `selected` (a Set or array of indices),
// `snapshot()`, `checkpoint(label)`, `undo()`, `undoStack` (its history), `update()`, `draw()`,
// `flush()`, `loading`, `drag`, `touchEdit`, `cancelTouch()`, `revision`, `source` (with
// `colorSettings`), the source previews `processedPreview` and `originalPreview` (canvases) with
// their `previewKey`, `grid`, `focusPreview`, `viewMode`, `mixed70a`, `validateProject70a`. The
// status line, the failure wrapper, the busy flag and the element helper are the shell's; the stage,
// its tools and its view are KVEditorStage's unless the editor draws its own canvas. While a project
// of the project workspace is open its stones are owned by the host, so every entry is refused: that
// project reaches Smart Repair through its own repair controls.
(() => {
  'use strict';

  const REPAIR_TIMEOUT_MS = 30000;
  const STONE_COLOR = '#7655c5';
  const INK = Object.freeze({
    from: '#64748b', moved: '#2563eb', added: '#087c65', problem: '#b45309', grid: '#d6ccdf80',
  });
  const MAX_POCKET_DETAILS = 12;
  const MAX_POCKET_RINGS = 64;
  const MAX_UNRESOLVED = 8;
  const HOLE_TOLERANCE = 0.00001;
  const REDISTRIBUTION_VERSIONS = Object.freeze(['redistribute-r15-v1', 'redistribute-r16-v1']);
  const MODES = Object.freeze([
    ['conservative', 'Conservative \u00b7 preserve placement'],
    ['balanced', 'Balanced \u00b7 small local improvements'],
    ['aggressive', 'Aggressive \u00b7 broader local search'],
  ]);
  const METRICS = Object.freeze([
    ['Stones', 'total'], ['Hole collisions', 'collisions'], ['Spacing violations', 'spacingViolations'],
    ['Boundary violations', 'boundaryViolations'], ['Invalid coordinates', 'invalidCoordinates'],
    ['Protected positions', 'protected'], ['Isolated warnings', 'suspectedStrays'],
    ['Unique pocket groups', 'uniqueGaps'], ['Confirmed bounded solutions', 'confirmedRepairable'],
    ['Pockets resolved', 'resolvedGaps'], ['Spacing RMS (mm)', 'spacingRMS'],
    ['Contour deviation (mm)', 'contourDeviation'],
  ]);
  const GUARDED = Object.freeze({
    open: 'legacy Smart Repair opening', run: 'legacy Smart Repair proposal', apply: 'legacy Smart Repair Apply',
    undo: 'legacy repair Undo', protect: 'legacy repair protection edits',
  });
  const TEXT = Object.freeze({
    title: 'Smart Repair',
    ready: 'Ready to analyze.',
    readyOpen: 'Ready to analyze. Your saved positions will be preserved.',
    noDesign: 'Create or open a design first.',
    cancelled: 'Cancelled. Your design is unchanged.',
    starting: 'Analyzing your design\u2026',
    analysing: 'Analyzing geometry\u2026',
    proposing: 'Finding a safe local repair proposal\u2026',
    designChanged: 'Design changed. Analyze again.',
    sourceChanged: 'Artwork or project changed. Proposal cancelled.',
    settingsChanged: 'Repair settings changed. Preview again.',
    redistributionPrivate: 'Experimental redistribution is available only in private test builds.',
    redistributionUnavailable: 'Experimental redistribution is unavailable in this release candidate.',
    redistributionSelection: 'Close Smart Repair and select 3\u201348 stones surrounding one gap, then preview redistribution.',
    expired: 'Proposal expired. Analyze the current design again.',
    expiredAgain: 'Proposal expired. Analyze again.',
    nothing: 'No changes to apply.',
    incomplete: 'Validation was incomplete.',
    mixed: 'This editor exports one global hole size. Mixed-size proposals cannot be applied here.',
    rejected: 'Physical validator rejected this proposal.',
    applied: 'Repair applied as one undoable step. Save your project to keep it.',
    newerSteps: 'Use ordinary Undo for the newer editing steps first.',
    undone: 'Repair undone. Redo remains available.',
    protected: 'Selected stones protected from Smart Repair.',
    unprotected: 'Repair protection removed. Manual edits still stay fixed.',
    invalidHole: 'Invalid hole diameter.',
    unavailable: 'Smart Repair is unavailable.',
    analysisDetails: 'Confirmed geometry problems are separate from isolated-element warnings. Source cutouts and manual positions are protected. Analysis never changes the layout.',
    redistributionNote: 'To spread existing stones into a gap, select 3\u201348 surrounding stones before opening Smart Repair. Preview keeps the same count and protects boundaries and manual edits. Nothing redistributes automatically after deletion.',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const list = (value) => (Array.isArray(value) ? value : []);
  const finite = (value) => typeof value === 'number' && Number.isFinite(value);
  const isAbort = (error) => Boolean(error) && typeof error === 'object' && error.name === 'AbortError';
  const messageOf = (error) => String(error && typeof error === 'object' && 'message' in error ? error.message : error);
  const redistributionOn = () => window.QMS70ZRedistributionAcceptance === true;

  // ---- The editor, read at call time ------------------------------------------------------------

  const stoneList = () => (Array.isArray(window.stones) ? window.stones : []);
  const optionsOf = () => (isObject(window.options) ? window.options : {});
  const layersOf = () => (Array.isArray(window.layers) ? window.layers : []);
  const history = () => (Array.isArray(window.undoStack) ? window.undoStack : []);
  const newestStep = () => {
    const steps = history();
    return steps.length > 0 ? steps[steps.length - 1] : null;
  };
  const pendingWork = () => window.busy70a === true;
  const loading = () => window.loading === true;
  const gesture = () => isObject(window.drag) || isObject(window.touchEdit);
  const stage = () => (isObject(window.KVEditorStage) ? window.KVEditorStage : null);

  function selection() {
    const chosen = window.selected;
    const list = chosen instanceof Set || Array.isArray(chosen) ? [...chosen] : [];
    return list.filter((index) => Number.isSafeInteger(index) && index >= 0).sort((a, b) => a - b);
  }

  function designSnapshot() {
    if (typeof window.snapshot === 'function') return window.snapshot();
    return { stones: stoneList(), options: optionsOf(), layers: layersOf() };
  }

  function status(text, tone) {
    if (typeof window.status === 'function') window.status(text, tone);
  }

  // The ordinary editor draws its own canvas (`draw`, `canvas`, `zoom`, `panX`, `panY`); without one
  // the page's stage is the view.
  const ownCanvas = () => typeof window.draw === 'function' && typeof HTMLCanvasElement === 'function' &&
    window.canvas instanceof HTMLCanvasElement;

  function redraw() {
    if (ownCanvas()) window.draw();
    else stage()?.requestDraw();
  }

  function update() {
    if (typeof window.update === 'function') window.update();
    else syncWithEditor();
  }

  const ownTools = () => typeof window.setTool === 'function' || typeof window.tool === 'string';

  function currentTool() {
    const view = stage();
    return ownTools() || !view ? window.tool : view.tool;
  }

  function selectTool(name) {
    if (typeof window.setTool === 'function') {
      window.setTool(name);
      return;
    }
    const view = stage();
    if (ownTools() || !view) {
      window.tool = name;
      return;
    }
    try {
      view.tool = name;
    } catch {
      // A tool the stage does not offer now stays unselected.
    }
  }

  function setFocusPreview(on) {
    if (typeof window.setFocusPreview === 'function') window.setFocusPreview(on);
    else window.focusPreview = on;
  }

  // The guard against browser-side changes of a project whose stones the host owns.
  function guard(operation) {
    const project = window.QMSProjectAuthorityG139;
    if (isObject(project) && project.active === true) {
      throw new Error(`A protected native project is open. Use Native Project controls for ${operation}. Browser canvas changes are disabled.`);
    }
  }

  // ---- Panel state ------------------------------------------------------------------------------

  let sequence = 0;
  let proposal = null;
  let analysis = null;
  let input = null;
  let base = null;
  let display = 'proposed';
  let appliedStep = null;
  let oldTool = null;
  let oldFocus = null;
  let opened = false;
  let sourceCache = { key: null, data: null };

  // ---- Elements ---------------------------------------------------------------------------------

  // The shell's element helper: attributes, `className` for the class, and the text when given.
  const { element } = window.KVEditorShell;

  const panel = element('section', { id: 'repairPanel', className: 'repair-panel', 'aria-label': TEXT.title });
  panel.hidden = true;
  const head = element('div', { className: 'repair-head' });
  head.append(element('h2', { className: 'repair-title' }, TEXT.title));
  const closeButton = element('button', { type: 'button', id: 'closeRepair' }, 'Close');
  head.append(closeButton);

  const optionsBox = element('details', { id: 'repairOptions', className: 'repair-options' });
  const summary = element('summary', {}, 'Repair settings \u00b7 Balanced');
  const modeSelect = element('select', { id: 'repairMode' });
  for (const [value, label] of MODES) modeSelect.append(element('option', { value }, label));
  modeSelect.value = 'balanced';
  const modeLabel = element('label', { for: 'repairMode' }, 'Repair mode');
  const fillBox = element('input', { type: 'checkbox', id: 'repairFill' });
  fillBox.checked = true;
  const fillLabel = element('label', { className: 'repair-check' });
  fillLabel.append(fillBox, ' Fill supported gaps inside filled artwork');
  optionsBox.append(summary,
    element('p', { className: 'repair-note' }, 'Preview stays separate until you Apply.'),
    modeLabel, modeSelect, fillLabel,
    element('p', { className: 'repair-note' },
      'Manual edits, hidden layers and repair-protected stones stay fixed. Isolated decorations are flagged, never deleted.'));

  const analyseActions = element('div', { className: 'repair-actions repair-analyse' });
  const analyzeButton = element('button', { type: 'button', id: 'analyzeRepair' }, 'Analyze Design');
  const previewButton = element('button', { type: 'button', id: 'previewRepair' }, 'Preview Repair');
  const redistributeButton = element('button', { type: 'button', id: 'redistributeRepair' },
    'Redistribute selected stones (Beta)\u2026');
  analyseActions.append(analyzeButton, previewButton, redistributeButton);
  const redistributeNote = element('p', { className: 'repair-note', id: 'redistributeNote' }, TEXT.redistributionNote);

  const message = element('p', { id: 'repairMessage', className: 'repair-message', 'aria-live': 'polite' }, TEXT.ready);

  const resultActions = element('div', { className: 'repair-actions repair-result' });
  const applyButton = element('button', { type: 'button', id: 'applyRepair', className: 'kv-primary' }, 'Apply Repair');
  const cancelButton = element('button', { type: 'button', id: 'cancelRepair' }, 'Cancel');
  const undoButton = element('button', { type: 'button', id: 'undoRepair' }, 'Undo Repair');
  applyButton.disabled = true;
  undoButton.disabled = true;
  resultActions.append(applyButton, cancelButton, undoButton);

  const compare = element('div', { id: 'repairCompare', className: 'repair-compare', role: 'group', 'aria-label': 'Compare repair' });
  compare.hidden = true;
  const originalButton = element('button', { type: 'button', id: 'repairOriginal', 'aria-pressed': 'false' }, 'Original');
  const proposedButton = element('button', { type: 'button', id: 'repairProposed', 'aria-pressed': 'true' }, 'Proposed');
  const legend = element('p', { className: 'repair-legend' });
  for (const [kind, label] of [['moved', 'Moved + arrows'], ['added', 'Added'], ['problem', 'Unresolved']]) {
    const item = element('span', { className: `repair-key repair-key-${kind}` }, label);
    legend.append(item);
  }
  compare.append(originalButton, proposedButton, legend);

  const metrics = element('table', { id: 'repairMetrics', className: 'repair-metrics' });
  const detailsBox = element('details', { className: 'repair-details-box' });
  const details = element('div', { id: 'repairDetails', className: 'repair-details' });
  detailsBox.append(element('summary', {}, 'Details & limits'), details);

  panel.append(head, optionsBox, analyseActions, redistributeNote, message, resultActions, compare, metrics, detailsBox,
    element('p', { className: 'repair-note' },
      'Pinch or use Pan to inspect at high zoom. Add and Move resume when you close this panel.'));
  document.body.append(panel);

  function showRedistribution() {
    const on = redistributionOn();
    redistributeButton.hidden = !on;
    redistributeNote.hidden = !on;
    return on;
  }
  showRedistribution();

  function say(text) {
    message.textContent = text;
  }

  function setAnalyseEnabled(on) {
    analyzeButton.disabled = !on;
    previewButton.disabled = !on;
    redistributeButton.disabled = !on || !redistributionOn();
  }

  // ---- Settings, source, fingerprint, radius ----------------------------------------------------

  function repairSettings() {
    const layers = layersOf();
    const hidden = [];
    layers.forEach((layer, index) => {
      if (window.KVStoneRules.layerHidden(layer)) hidden.push(index);
    });
    return {
      mode: modeSelect.value,
      protectManual: true,
      protectedColors: hidden,
      fillGaps: fillBox.checked,
      redistributionIds: selection(),
    };
  }

  // RGBA of a preview drawn at w × h, so the pixels run in the mask's order whatever the preview's size.
  function rgbaAt(preview, w, h) {
    if (!preview) return null;
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(preview, 0, 0, w, h);
    return new Uint8Array(context.getImageData(0, 0, w, h).data.buffer);
  }

  function repairSource() {
    const source = window.source;
    const processed = window.processedPreview;
    const original = window.originalPreview;
    if (!source || !processed || !original || !(processed.width > 0) || !(processed.height > 0)) {
      return { key: 'no-source', data: null };
    }
    const colorSettings = isObject(source) && source.colorSettings !== undefined ? source.colorSettings : null;
    const key = JSON.stringify([window.previewKey ?? null, optionsOf(), layersOf(), colorSettings]);
    if (sourceCache.key === key) return { key, data: sourceCache.data };
    const w = processed.width;
    const h = processed.height;
    const alpha = rgbaAt(processed, w, h);
    const mask = new Uint8Array(w * h);
    for (let i = 0; i < mask.length; i++) mask[i] = alpha[4 * i + 3] > 128 ? 1 : 0;
    const data = { mask, w, h, pixels: rgbaAt(original, w, h) };
    sourceCache = { key, data };
    return { key, data };
  }

  function repairFingerprint() {
    return JSON.stringify(designSnapshot());
  }

  function repairRadius(stone, options) {
    const chosen = isObject(options) ? options : {};
    const diameter = isObject(stone) && stone.holeDiameter !== undefined
      ? stone.holeDiameter : chosen.diameter + chosen.holeExtra;
    if (!finite(diameter) || !(diameter > 0)) throw new Error(TEXT.invalidHole);
    return diameter / 2;
  }

  // The panel's own task does no computation: the host bridge replaces it.
  async function repairTask() {
    throw new Error(TEXT.unavailable);
  }

  // ---- Report rendering -------------------------------------------------------------------------

  function cellText(value) {
    if (value === undefined || value === null) return 'Unavailable';
    if (typeof value === 'number' && !Number.isInteger(value)) return value.toFixed(4);
    return String(value);
  }

  function renderMetrics(before, after) {
    metrics.replaceChildren();
    const headRow = element('tr');
    for (const label of after ? ['Measure', 'Before', 'After'] : ['Measure', 'Before']) {
      headRow.append(element('th', { scope: 'col' }, label));
    }
    metrics.append(element('thead'));
    metrics.firstChild.append(headRow);
    const body = element('tbody');
    const read = (report, key) => (isObject(report) && isObject(report.metrics) ? report.metrics[key] : undefined);
    for (const [label, key] of METRICS) {
      const row = element('tr');
      row.append(element('th', { scope: 'row' }, label), element('td', {}, cellText(read(before, key))));
      if (after) row.append(element('td', {}, cellText(read(after, key))));
      body.append(row);
    }
    metrics.append(body);
  }

  const fixed = (value, digits) => (finite(value) ? value.toFixed(digits) : cellText(value));
  const pointOf = (pocket) => (isObject(pocket.p) ? pocket.p : pocket);

  function pocketParagraph(pocket) {
    const point = pointOf(pocket);
    let text = `Pocket ${cellText(pocket.id)} at (${fixed(point.x, 4)}, ${fixed(point.y, 4)}) mm: ${cellText(pocket.classification)}. `;
    const measured = Array.isArray(pocket.measurements) ? pocket.measurements : [];
    if (measured.length > 0 && isObject(measured[0])) {
      const first = measured[0];
      const bead = Number.isInteger(first.id) ? first.id + 1 : cellText(first.id);
      text += `Nearest blocking bead ${bead}: center distance ${fixed(first.distance, 6)} mm; required ${fixed(first.required, 6)} mm. `;
    }
    if (typeof pocket.reason === 'string') text += pocket.reason;
    return text;
  }

  function renderRepairReport(reply, isProposal) {
    const report = isObject(reply) ? reply : {};
    const before = isProposal ? report.before : report;
    const after = isProposal ? report.after : null;
    analysis = isObject(before) ? before : null;
    renderMetrics(before, isProposal ? (isObject(after) ? after : {}) : null);
    const paragraphs = [];
    if (isProposal) {
      const reasons = Array.isArray(report.reasons) ? report.reasons.map(String) : [];
      const unresolved = Array.isArray(report.unresolved) ? report.unresolved.slice(0, MAX_UNRESOLVED).map(String) : [];
      paragraphs.push([...reasons, ...unresolved].join(' '));
    } else {
      paragraphs.push(TEXT.analysisDetails);
    }
    const gaps = isObject(report.gaps) ? report.gaps : null;
    if (gaps) {
      let text = `${cellText(gaps.rawTargets)} raw targets grouped into ${cellText(gaps.uniqueTargets)} pockets; ` +
        `${cellText(gaps.duplicateTargets)} duplicate targets. ${cellText(gaps.confirmedRepairable)} pockets have ` +
        'independently feasible solutions; they may compete for neighbors. ';
      if (isProposal) {
        text += `${cellText(gaps.resolved)} resolved; ${cellText(gaps.leftUnchanged)} left unchanged; ` +
          `${cellText(gaps.passes)} bounded passes.`;
      }
      text += ' Unresolved search does not prove a larger rearrangement impossible.';
      paragraphs.push(text);
      const pockets = isProposal ? gaps.remaining : gaps.before;
      for (const pocket of (Array.isArray(pockets) ? pockets : []).slice(0, MAX_POCKET_DETAILS)) {
        if (isObject(pocket)) paragraphs.push(pocketParagraph(pocket));
      }
    }
    if (isProposal) {
      const sum = isObject(report.summary) ? report.summary : {};
      const limited = isObject(report.budget) && report.budget.limited === true;
      paragraphs.push(`Displacement: ${fixed(sum.totalDisplacement, 4)} mm total, ${fixed(sum.maxDisplacement, 4)} mm ` +
        `maximum. Added hole area: ${fixed(sum.coverageChange, 2)} mm\u00b2; ${cellText(sum.redistributed)} local ` +
        'redistribution(s). Removed: 0. ' +
        (limited ? 'Local search budget reached; further opportunities may remain.' : 'Limited local search completed.') +
        ' Coverage and spacing are quality indicators, not proof of image fidelity.');
    }
    details.replaceChildren(...paragraphs.map((text) => element('p', {}, text)));
  }

  // ---- Stage drawing ----------------------------------------------------------------------------

  function layerInk(layers, stone) {
    const layer = layers[stone.color];
    return isObject(layer) && typeof layer.color === 'string' && layer.color !== '' ? layer.color : STONE_COLOR;
  }

  function ring(context, x, y, radius, ink, dash) {
    context.strokeStyle = ink;
    context.setLineDash(dash || []);
    context.beginPath();
    context.arc(x, y, radius, 0, 2 * Math.PI);
    context.stroke();
  }

  function radiusOr(stone, options, fallback) {
    try {
      return repairRadius(stone, options);
    } catch {
      return fallback;
    }
  }

  function drawRepair(context, view) {
    if (!opened || (!proposal && !analysis)) return;
    const zoom = finite(view && view.zoom) && view.zoom > 0 ? view.zoom : 1;
    const options = optionsOf();
    const width = finite(options.width) ? options.width : 0;
    const height = finite(options.height) ? options.height : 0;
    const layers = layersOf();
    const standard = radiusOr(null, options, 1);
    const proposedView = proposal && display === 'proposed';
    context.save();
    if (width > 0 && height > 0) {
      context.beginPath();
      context.rect(0, 0, width, height);
      context.clip();
    }
    context.lineWidth = 2 / zoom;
    if (proposedView) {
      context.fillStyle = '#ffffff';
      context.fillRect(0, 0, width, height);
      if (window.grid === true) {
        context.save();
        context.strokeStyle = INK.grid;
        context.lineWidth = 0.5 / zoom;
        context.beginPath();
        for (let x = 0; x <= width; x += 10) {
          context.moveTo(x, 0);
          context.lineTo(x, height);
        }
        for (let y = 0; y <= height; y += 10) {
          context.moveTo(0, y);
          context.lineTo(width, y);
        }
        context.stroke();
        context.restore();
      }
      for (const stone of list(proposal.stones)) {
        if (!isObject(stone) || !finite(stone.x) || !finite(stone.y)) continue;
        const layer = layers[stone.color];
        if (window.KVStoneRules.layerHidden(layer)) continue;
        context.fillStyle = layerInk(layers, stone);
        context.beginPath();
        context.arc(stone.x, stone.y, radiusOr(stone, options, standard), 0, 2 * Math.PI);
        context.fill();
      }
      const dash = [5 / zoom, 4 / zoom];
      for (const move of list(proposal.moves)) {
        const from = move.from;
        const to = move.to;
        if (!isObject(from) || !isObject(to) || ![from.x, from.y, to.x, to.y].every(finite)) continue;
        const r = radiusOr(to, options, standard) + 1 / zoom;
        ring(context, from.x, from.y, r, INK.from, dash);
        ring(context, to.x, to.y, r, INK.moved);
        context.beginPath();
        context.moveTo(from.x, from.y);
        context.lineTo(to.x, to.y);
        const angle = Math.atan2(to.y - from.y, to.x - from.x);
        const tip = 5 / zoom;
        for (const turn of [0.5, -0.5]) {
          context.moveTo(to.x, to.y);
          context.lineTo(to.x - tip * Math.cos(angle + turn), to.y - tip * Math.sin(angle + turn));
        }
        context.stroke();
      }
      for (const stone of list(proposal.additions)) {
        if (!isObject(stone) || !finite(stone.x) || !finite(stone.y)) continue;
        ring(context, stone.x, stone.y, radiusOr(stone, options, standard) + 1 / zoom, INK.added);
      }
    }
    const gaps = proposal ? (isObject(proposal.gaps) ? proposal.gaps : {}) : (isObject(analysis.gaps) ? analysis.gaps : {});
    const pockets = proposal ? (proposedView ? gaps.remaining : gaps.before) : gaps.before;
    const dash = [5 / zoom, 4 / zoom];
    for (const pocket of (Array.isArray(pockets) ? pockets : []).slice(0, MAX_POCKET_RINGS)) {
      if (!isObject(pocket)) continue;
      const point = pointOf(pocket);
      if (!finite(point.x) || !finite(point.y)) continue;
      ring(context, point.x, point.y, standard + 1 / zoom, pocket.confirmedRepairable === true ? INK.added : INK.problem, dash);
    }
    const report = proposal ? (proposedView ? proposal.after : proposal.before) : analysis;
    const stones = proposedView ? list(proposal.stones) : stoneList();
    const named = new Set();
    if (isObject(report)) {
      for (const pair of Array.isArray(report.pairs) ? report.pairs : []) {
        if (isObject(pair)) named.add(pair.a).add(pair.b);
      }
      for (const entry of Array.isArray(report.boundary) ? report.boundary : []) {
        if (isObject(entry)) named.add(entry.id);
      }
    }
    for (const index of named) {
      const stone = Number.isInteger(index) ? stones[index] : null;
      if (!isObject(stone) || !finite(stone.x) || !finite(stone.y)) continue;
      ring(context, stone.x, stone.y, radiusOr(stone, options, standard) + 1 / zoom, INK.problem);
    }
    context.restore();
  }

  let stageHooked = false;

  // ---- Cancel, open, close ----------------------------------------------------------------------

  function cancelRepairWork(text = TEXT.cancelled) {
    panel.removeAttribute('data-stage');
    sequence += 1;
    proposal = null;
    analysis = null;
    input = null;
    base = null;
    window.repairProposal = null;
    applyButton.disabled = true;
    compare.hidden = true;
    say(text);
    setAnalyseEnabled(true);
    redraw();
  }
  const cancel = (text) => window.cancelRepairWork(text);

  const narrow = () => window.innerWidth <= 700 && !(window.innerHeight <= 500);

  function fitView() {
    if (ownCanvas()) {
      if (typeof window.fit === 'function') window.fit();
    } else {
      stage()?.fit();
    }
  }

  // On a wide screen the design is zoomed to the part of the stage that the panel leaves free.
  function fitBesidePanel() {
    fitView();
    if (window.innerWidth <= 700) return;
    const { width, height } = optionsOf();
    const own = ownCanvas();
    const view = own ? null : stage();
    const area = own ? window.canvas.getBoundingClientRect() : document.getElementById('kv-stage')?.getBoundingClientRect();
    if (!finite(width) || !finite(height) || width <= 0 || height <= 0 || !area || !(area.width > 0) || (!own && !view)) return;
    const overlap = Math.max(0, Math.min(area.width, area.right - panel.getBoundingClientRect().left));
    const zoom = Math.max(0.15, Math.min((area.width - overlap - 44) / width, (area.height - 44) / height));
    const panX = (area.width - overlap - width * zoom) / 2;
    const panY = (area.height - height * zoom) / 2;
    if (view) {
      view.setView(zoom, panX, panY);
      return;
    }
    window.zoom = zoom;
    window.panX = panX;
    window.panY = panY;
    redraw();
  }

  async function openSmartRepair() {
    guard(GUARDED.open);
    if (typeof window.flush === 'function') await window.flush();
    if (loading() || stoneList().length === 0) {
      status(TEXT.noDesign, 'warning');
      return;
    }
    installEditorHooks();
    if (typeof window.cancelTouch === 'function') window.cancelTouch();
    if (!opened) {
      oldTool = currentTool();
      oldFocus = window.focusPreview === true;
    }
    if (narrow()) setFocusPreview(true);
    document.body.classList.add('repair-open');
    selectTool('pan');
    if (typeof window.setViewMode === 'function') window.setViewMode('stones');
    else if (window.viewMode !== undefined) window.viewMode = 'stones';
    opened = true;
    panel.hidden = false;
    showRedistribution();
    setAnalyseEnabled(true);
    undoButton.disabled = appliedStep === null || newestStep() !== appliedStep;
    requestAnimationFrame(fitBesidePanel);
    metrics.replaceChildren();
    details.replaceChildren();
    say(TEXT.readyOpen);
    redraw();
  }

  function closeSmartRepair() {
    cancel(TEXT.cancelled);
    panel.hidden = true;
    opened = false;
    document.body.classList.remove('repair-open');
    if (!oldFocus) setFocusPreview(false);
    if (oldTool) selectTool(oldTool);
    oldTool = null;
    requestAnimationFrame(fitView);
    redraw();
  }

  // ---- Run --------------------------------------------------------------------------------------

  function showProposal(restored) {
    proposal = restored;
    window.repairProposal = restored;
    display = 'proposed';
    panel.setAttribute('data-stage', 'preview');
    proposedButton.setAttribute('aria-pressed', 'true');
    originalButton.setAttribute('aria-pressed', 'false');
    compare.hidden = false;
    const verdict = isObject(restored.applicationValidation)
      ? restored.applicationValidation : { valid: false, reason: TEXT.incomplete };
    const sum = isObject(restored.summary) ? restored.summary : {};
    const changes = (finite(sum.moved) ? sum.moved : 0) + (finite(sum.added) ? sum.added : 0);
    applyButton.disabled = !(changes > 0 && verdict.valid === true);
    let text = `Proposal: ${cellText(sum.moved)} move, ${cellText(sum.added)} add, 0 remove. ` +
      `${cellText(sum.unresolved)} unresolved confirmed problems.`;
    if (verdict.valid !== true) text += ` ${cellText(verdict.reason)} Nothing applied.`;
    say(text);
    redraw();
  }

  async function runSmartRepair(action = 'preview') {
    guard(GUARDED.run);
    if (action === 'redistribute') {
      if (!redistributionOn()) {
        say(TEXT.redistributionPrivate);
        return;
      }
      const count = selection().length;
      if (count < 3 || count > 48) {
        say(TEXT.redistributionSelection);
        return;
      }
    }
    if (pendingWork() || loading() || gesture()) return;
    cancel(TEXT.starting);
    const snap = designSnapshot();
    const fingerprint = JSON.stringify(snap);
    sequence += 1;
    const run = sequence;
    const settings = repairSettings();
    const settingsText = JSON.stringify(settings);
    const body = isObject(snap) ? snap : {};
    const source = window.source;
    base = {
      fingerprint, stones: window.stones, revision: window.revision, history: history().length, source,
      settings: settingsText,
    };
    input = {
      stones: Array.isArray(body.stones) ? body.stones : stoneList(),
      options: isObject(body.options) ? body.options : optionsOf(),
      layers: Array.isArray(body.layers) ? body.layers : layersOf(),
      colorSettings: isObject(source) && source.colorSettings !== undefined ? source.colorSettings : null,
      settings,
    };
    const mine = input;
    analyzeButton.disabled = true;
    previewButton.disabled = true;
    redistributeButton.disabled = true;
    say(action === 'analyze' ? TEXT.analysing : TEXT.proposing);
    try {
      const { key, data } = repairSource();
      const reply = await window.repairTask(action, mine, key, data);
      if (run !== sequence) return;
      if (!opened || repairFingerprint() !== fingerprint || JSON.stringify(repairSettings()) !== settingsText) {
        cancel(TEXT.designChanged);
        return;
      }
      renderRepairReport(reply, action !== 'analyze');
      if (action === 'analyze') {
        const sum = isObject(reply) && isObject(reply.metrics) ? reply.metrics : {};
        const number = (value) => (finite(value) ? value : 0);
        const total = finite(sum.total) ? sum.total.toLocaleString() : cellText(sum.total);
        say(`Analyzed ${total} stones. ${number(sum.collisions) + number(sum.spacingViolations)} physical conflicts; ` +
          `${cellText(sum.boundaryViolations)} boundary problems. Preview to evaluate improvements.`);
        redraw();
      } else {
        showProposal(reply);
      }
    } catch (error) {
      if (run !== sequence) return;
      // The bridge gives a request up with an abort when the design changed under it, also by a
      // change the editor's update does not report (a colour hidden, a stone nudged in place);
      // unless the panel itself moved on meanwhile, that is the change its own check would find.
      if (isAbort(error)) {
        cancel(TEXT.designChanged);
      } else {
        say(messageOf(error));
        proposal = null;
        window.repairProposal = null;
        applyButton.disabled = true;
      }
    } finally {
      analyzeButton.disabled = false;
      previewButton.disabled = false;
      redistributeButton.disabled = !redistributionOn();
    }
  }

  // ---- Apply, undo, protect ---------------------------------------------------------------------

  const settingsChanged = () => !base || JSON.stringify(repairSettings()) !== base.settings;

  async function nativeCheck(stones, layers, options, still) {
    const bridge = window.QMSNativeValidation70Z;
    if (window.QMS70ZValidationAcceptance !== true || !isObject(bridge) || typeof bridge.exactPass !== 'function') {
      return true;
    }
    const pass = await bridge.exactPass(stones, options, layers);
    still();
    return pass === true;
  }

  async function geometryCheck(stones, layers, options) {
    if (typeof window.validateProject70a !== 'function') return true;
    const verdict = await window.validateProject70a({ stones, layers, options });
    if (verdict === false) return false;
    if (isObject(verdict)) {
      const count = (value) => (Array.isArray(value) ? value.length : finite(value) ? value : 0);
      return count(verdict.overlaps) === 0 && count(verdict.outside) === 0 && verdict.valid !== false;
    }
    return true;
  }

  async function applySmartRepair() {
    guard(GUARDED.apply);
    if (proposal && REDISTRIBUTION_VERSIONS.includes(proposal.version) && !redistributionOn()) {
      cancel(TEXT.redistributionUnavailable);
      return false;
    }
    if (!proposal || !base || pendingWork() || loading() || repairFingerprint() !== base.fingerprint) {
      cancel(TEXT.expired);
      return false;
    }
    if (list(proposal.moves).length === 0 && list(proposal.additions).length === 0) {
      say(TEXT.nothing);
      return false;
    }
    const held = proposal;
    const run = sequence;
    const fingerprint = base.fingerprint;
    applyButton.disabled = true;
    let verdict;
    try {
      const { key, data } = repairSource();
      verdict = await window.repairTask('validate', { ...input, proposal: held }, key, data);
    } catch (error) {
      // An abort the panel did not cause (a cancel, a newer run) is the bridge giving the check up
      // over a changed design, as under a run.
      if (!isAbort(error)) say(messageOf(error));
      else if (run === sequence && proposal === held) cancel(TEXT.expiredAgain);
      return false;
    }
    if (!base || proposal !== held || repairFingerprint() !== fingerprint || settingsChanged()) {
      cancel(TEXT.expiredAgain);
      return false;
    }
    if (!isObject(verdict) || verdict.valid !== true) {
      say(cellText(isObject(verdict) ? verdict.reason : TEXT.incomplete));
      return false;
    }
    const options = optionsOf();
    const standard = options.diameter + options.holeExtra;
    const mixedHoles = list(held.stones).some((stone) => isObject(stone) && stone.holeDiameter !== undefined &&
      !(Math.abs(stone.holeDiameter - standard) <= HOLE_TOLERANCE));
    if (mixedHoles) {
      say(TEXT.mixed);
      return false;
    }
    const layers = layersOf();
    if (!isObject(window.mixed70a)) {
      const still = () => {
        if (run !== sequence || proposal !== held || repairFingerprint() !== fingerprint || settingsChanged()) {
          const error = new Error(TEXT.cancelled);
          error.name = 'AbortError';
          throw error;
        }
      };
      try {
        if (!(await nativeCheck(held.stones, layers, options, still))) {
          say(TEXT.rejected);
          return false;
        }
      } catch (error) {
        if (!isAbort(error)) say(messageOf(error));
        return false;
      }
    }
    if (!(await geometryCheck(held.stones, layers, options))) {
      say(TEXT.rejected);
      return false;
    }
    if (proposal !== held || !base || repairFingerprint() !== fingerprint) {
      cancel(TEXT.expiredAgain);
      return false;
    }
    proposal = null;
    window.repairProposal = null;
    base = null;
    panel.removeAttribute('data-stage');
    if (typeof window.checkpoint === 'function') window.checkpoint('Smart Repair');
    const copies = list(held.stones).map((stone) => ({ ...stone }));
    if (Array.isArray(window.stones)) window.stones.splice(0, window.stones.length, ...copies);
    else window.stones = copies;
    if (window.selected instanceof Set) window.selected.clear();
    else window.selected = new Set();
    appliedStep = newestStep();
    if (typeof window.markDirty === 'function') window.markDirty();
    update();
    undoButton.disabled = false;
    applyButton.disabled = true;
    compare.hidden = true;
    say(TEXT.applied);
    redraw();
    return true;
  }

  function undoSmartRepair() {
    guard(GUARDED.undo);
    if (appliedStep === null || newestStep() !== appliedStep) {
      say(TEXT.newerSteps);
      return;
    }
    cancel(TEXT.cancelled);
    if (typeof window.undo === 'function') window.undo();
    appliedStep = null;
    undoButton.disabled = true;
    say(TEXT.undone);
  }

  function protectSelection() {
    guard(GUARDED.protect);
    const chosen = selection();
    if (chosen.length === 0 || pendingWork() || loading()) return;
    const stones = stoneList();
    const picked = chosen.map((index) => stones[index]).filter(isObject);
    if (picked.length === 0) return;
    // On is what the stage's ring shows for the flag, 1 or "yes" from a file included.
    const value = !picked.every((stone) => window.KVStoneRules.truthy(stone.repairProtected));
    if (typeof window.checkpoint === 'function') window.checkpoint('Repair protection');
    for (const stone of picked) stone.repairProtected = value;
    update();
    status(value ? TEXT.protected : TEXT.unprotected, 'success');
  }

  // ---- Editor hooks -----------------------------------------------------------------------------

  let smartButton = null;
  let protectButton = null;

  // The stones and the selection the two entries answer for: the ordinary editor's, or those of the
  // open project of the project workspace, whose entries then say the guard's refusal. A project
  // open for repair inspection holds both entries off, as it holds every control but looking and
  // its clean-ups: a selection made there to look at stones must not turn one back on.
  function entryState() {
    const session = window.QMSProjectAuthorityG139;
    const owned = isObject(session) && session.active === true;
    const project = owned && isObject(session.project) ? session.project : null;
    return {
      stones: owned ? list(project && project.stones) : stoneList(),
      chosen: owned ? list(session.selection) : selection(),
      busy: pendingWork() || loading() || (owned && session.busy === true),
      inspecting: owned && session.repairInspection !== null && session.repairInspection !== undefined,
    };
  }

  // "Smart Repair" is off without stones, the protection button without a selection, both while
  // work is pending or a project is inspected; the protection button says which way it would turn
  // the selection.
  function syncEntries() {
    const { stones, chosen, busy, inspecting } = entryState();
    if (smartButton) smartButton.disabled = stones.length === 0 || busy || inspecting;
    if (protectButton) {
      protectButton.disabled = chosen.length === 0 || busy || inspecting;
      const all = chosen.length > 0 &&
        chosen.every((index) => isObject(stones[index]) && window.KVStoneRules.truthy(stones[index].repairProtected));
      const label = all ? 'Unprotect from repair' : 'Protect from repair';
      if (protectButton.textContent !== label) protectButton.textContent = label;
    }
  }

  // What the editor's update also does for the panel.
  function syncWithEditor() {
    const busy = pendingWork() || loading();
    syncEntries();
    undoButton.disabled = appliedStep === null || newestStep() !== appliedStep;
    if (base && (window.stones !== base.stones || window.revision !== base.revision ||
        history().length !== base.history || window.source !== base.source || busy)) {
      cancel(TEXT.designChanged);
    }
  }

  // The editor may define (or redefine) its functions after this script: the hooks go in when the
  // panel opens, once per function the editor has.
  const HOOK = Symbol('smart repair hook');
  function hook(name, make) {
    const original = window[name];
    if (typeof original !== 'function' || original[HOOK]) return;
    const wrapper = make(original);
    wrapper[HOOK] = true;
    window[name] = wrapper;
  }

  function installEditorHooks() {
    hook('update', (original) => function update(...args) {
      const result = original.apply(this, args);
      syncWithEditor();
      return result;
    });
    hook('draw', (original) => function draw(...args) {
      const result = original.apply(this, args);
      const canvas = window.canvas;
      const context = ownCanvas() ? canvas.getContext('2d') : null;
      if (context && finite(window.zoom) && window.zoom > 0) {
        const ratio = window.devicePixelRatio || 1;
        context.save();
        context.setTransform(ratio * window.zoom, 0, 0, ratio * window.zoom,
          ratio * (finite(window.panX) ? window.panX : 0), ratio * (finite(window.panY) ? window.panY : 0));
        drawRepair(context, { zoom: window.zoom });
        context.restore();
      }
      return result;
    });
    const view = stage();
    if (!stageHooked && view && typeof view.addOverlay === 'function') {
      view.addOverlay((context, shown) => {
        if (!ownCanvas()) drawRepair(context, shown);
      });
      stageHooked = true;
    }
  }

  const editorCancel = window.cancelGeometryTasks;
  window.cancelGeometryTasks = function cancelGeometryTasks(...args) {
    if (proposal) cancel(TEXT.sourceChanged);
    return typeof editorCancel === 'function' ? editorCancel.apply(this, args) : undefined;
  };

  // A press on the stage while the panel is open only pans.
  document.addEventListener('pointerdown', (event) => {
    if (!opened || currentTool() === 'pan') return;
    const area = document.getElementById('kv-stage');
    if (!area || !(event.target instanceof Node) || !area.contains(event.target)) return;
    if (event.target.closest && event.target.closest('button, select, input, label')) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    selectTool('pan');
  }, true);

  // ---- Buttons ----------------------------------------------------------------------------------

  const wrapped = (handler) => (typeof window.safe === 'function' ? window.safe(handler) : handler);
  const bind = (button, handler) => button.addEventListener('click', wrapped(handler));

  bind(closeButton, () => window.closeSmartRepair());
  bind(analyzeButton, () => window.runSmartRepair('analyze'));
  bind(previewButton, () => window.runSmartRepair('preview'));
  bind(redistributeButton, () => window.runSmartRepair('redistribute'));
  bind(applyButton, () => window.applySmartRepair());
  bind(cancelButton, () => cancel(TEXT.cancelled));
  bind(undoButton, undoSmartRepair);
  for (const [button, shown] of [[originalButton, 'original'], [proposedButton, 'proposed']]) {
    bind(button, () => {
      display = shown;
      originalButton.setAttribute('aria-pressed', String(shown === 'original'));
      proposedButton.setAttribute('aria-pressed', String(shown === 'proposed'));
      redraw();
    });
  }
  const settingsEdited = () => {
    const label = modeSelect.selectedOptions[0] ? modeSelect.selectedOptions[0].textContent : '';
    summary.textContent = `Repair settings \u00b7 ${label.split(' \u00b7 ')[0]}`;
    cancel(TEXT.settingsChanged);
  };
  modeSelect.addEventListener('change', wrapped(settingsEdited));
  fillBox.addEventListener('change', wrapped(settingsEdited));

  // The entries outside the panel: Smart Repair opens it, the protection button sits with the edits.
  const toolbar = document.querySelector('.kv-toolbar');
  if (toolbar) {
    smartButton = element('button', { type: 'button', id: 'smartRepair' }, TEXT.title);
    protectButton = element('button', { type: 'button', id: 'protectRepair' }, 'Protect from repair');
    const deleteButton = document.getElementById('deleteSelected');
    if (deleteButton && deleteButton.parentNode === toolbar) deleteButton.after(protectButton);
    else toolbar.append(protectButton);
    const exportButton = document.getElementById('export');
    if (exportButton && exportButton.parentNode === toolbar) exportButton.before(smartButton);
    else toolbar.append(smartButton);
    bind(smartButton, () => window.openSmartRepair());
    bind(protectButton, protectSelection);
    // The entries are on the toolbar before the panel first opens, so their states follow the design
    // from the start: the editor's update once it has one, and whatever else changes the design or
    // the selection meanwhile.
    installEditorHooks();
    syncEntries();
    for (const name of ['kv:project-mirror', 'kv:project-state', 'kv:dirty', 'click', 'change', 'keyup']) {
      document.addEventListener(name, () => syncEntries());
    }
    window.setInterval(syncEntries, 300);
  }
  const moreTools = document.getElementById('moreTools');
  if (moreTools) {
    const item = element('button', { type: 'button', role: 'menuitem' }, TEXT.title);
    bind(item, () => {
      if (typeof moreTools.close === 'function') moreTools.close();
      else moreTools.hidden = true;
      return window.openSmartRepair();
    });
    moreTools.append(item);
  }

  // ---- Publication ------------------------------------------------------------------------------

  const publish = (name, value) => {
    Object.defineProperty(window, name, { value, writable: true, enumerable: true, configurable: true });
  };
  publish('REPAIR_TIMEOUT_MS', REPAIR_TIMEOUT_MS);
  publish('repairProposal', null);
  publish('openSmartRepair', openSmartRepair);
  publish('repairEntryState', () => {
    const { stones, chosen, busy } = entryState();
    return { stones: stones.length, selected: chosen.length, busy };
  });
  publish('closeSmartRepair', closeSmartRepair);
  publish('runSmartRepair', runSmartRepair);
  publish('applySmartRepair', applySmartRepair);
  publish('cancelRepairWork', cancelRepairWork);
  publish('renderRepairReport', renderRepairReport);
  publish('repairSettings', repairSettings);
  publish('repairSource', repairSource);
  publish('repairFingerprint', repairFingerprint);
  publish('repairRadius', repairRadius);
  publish('repairTask', repairTask);
})();
