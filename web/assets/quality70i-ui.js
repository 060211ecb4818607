// The artwork quality dialog ("Check artwork quality…" beside the artwork panel's actions): advice
// on the imported artwork and the current layout, never a change. It measures the artwork's bounds
// (transparent margins first, plain white paper when the host says the content spans the whole
// canvas), asks the host for the framing advice, then sends the normalised preview with the
// current visible stones to the host's quality check, and lists the framing warnings followed by
// the check's findings, each with its advice.
//
// Published: KVQualityDialog { open(), close(), last }.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  const frame = window.KVSourceFrame;
  const review = window.KVArtworkReview;
  const bridge = window.QMSNativeQuality70Z;
  if (!shell || !frame || !review || !bridge) return;
  if (Object.prototype.hasOwnProperty.call(window, 'KVQualityDialog')) return;

  const { byId, isObject, element, stonesText } = shell;
  const MAX_BOUNDS_PIXELS = 2560000;
  const TEXT = Object.freeze({
    noProject: 'Create or open a project first.',
    noArtwork: 'Import artwork before checking its quality.',
    measuring: 'Measuring the artwork…',
    checking: 'Checking the preview against the current settings…',
    noAdvice: 'No advice: nothing in this check calls for a review.',
    notAssessed: 'The current layout was not assessed.',
    remarks: 'This check only gives advice; your project and layout are unchanged.',
  });

  const authority = () => (isObject(window.QMSProjectAuthorityG139) ? window.QMSProjectAuthorityG139 : null);
  const controls = {};
  const state = { run: 0, last: null };


  const fixed = (value, places) => (Number.isFinite(value) ? value.toFixed(places) : '?');
  const size = (box) => (isObject(box) ? `${fixed(box.width, 2)} × ${fixed(box.height, 2)} mm` : '—');

  function activeProject() {
    const session = authority();
    return session && session.active && isObject(session.project) ? session.project : null;
  }

  // The visible stones as the check reads them: centre, the colour of the stone's layer and the
  // cutting radius.
  function visibleStones(project, options) {
    const layers = Array.isArray(project.layers) ? project.layers : [];
    const radius = (Number(options.diameter) + Number(options.holeExtra)) / 2;
    const stones = [];
    for (const stone of Array.isArray(project.stones) ? project.stones : []) {
      if (!isObject(stone) || !Number.isFinite(stone.x) || !Number.isFinite(stone.y)) continue;
      const layer = Number.isSafeInteger(stone.color) ? layers[stone.color] : undefined;
      if (window.KVStoneRules.layerHidden(layer)) continue;
      const color = isObject(layer) && typeof layer.color === 'string' ? layer.color : null;
      stones.push({ x: stone.x, y: stone.y, color, radius: Number.isFinite(radius) ? radius : 0 });
    }
    return stones;
  }

  function show(message, tone = 'info') {
    controls.message.textContent = message ?? '';
    controls.message.dataset.tone = tone;
  }

  function listAdvice(warnings) {
    controls.findings.replaceChildren();
    for (const warning of warnings) {
      const item = element('li', { className: 'kv-quality-finding', 'data-id': String(warning.id) });
      item.append(element('strong', {}, String(warning.text)), element('p', {}, String(warning.advice)));
      controls.findings.append(item);
    }
    if (warnings.length === 0) controls.findings.append(element('li', {}, TEXT.noAdvice));
  }

  function listFacts(framing, result, options) {
    const facts = [];
    const m = isObject(result) && isObject(result.measurements) ? result.measurements : {};
    if (isObject(framing)) {
      if (Number.isFinite(framing.ppi)) facts.push(`${fixed(framing.ppi, 1)} pixels/inch along the fitted source axes`);
      if (isObject(framing.projected)) facts.push(`Detected content in the design: ${size(framing.projected)}`);
    }
    facts.push(`Retained source bounds: ${size(m.sourceBoundsMM)}`);
    facts.push(`Stone size ${String(options.size ?? '?')}, hole ${fixed(m.holeMM, 2)} mm, gap ${fixed(Number(options.gap), 2)} mm`);
    const post = isObject(result) ? result.post : null;
    if (isObject(post)) {
      facts.push(`Current layout: ${stonesText(post.stones)}, bounds ${size(post.bounds)}`);
    } else {
      facts.push(TEXT.notAssessed);
    }
    controls.facts.replaceChildren(...facts.map((fact) => element('li', {}, fact)));
    const limits = isObject(result) && typeof result.limitations === 'string' ? result.limitations + ' ' : '';
    controls.limits.textContent = limits + TEXT.remarks;
  }

  // The framing advice: bounds in alpha mode, again in white mode when the host asks for it.
  async function framingAdvice(options, run) {
    let measured = await review.measureArtwork('alpha', undefined);
    if (run !== state.run) return null;
    const { width, height, image } = measured;
    let analysis = measured.analysis;
    if (analysis !== null && width * height <= MAX_BOUNDS_PIXELS) {
      const answer = await bridge.metadata({ operation: 'needsWhite', width, height, analysis, options });
      if (run !== state.run) return null;
      if (isObject(answer) && answer.needsWhite === true) {
        measured = await review.measureArtwork('white', undefined);
        if (run !== state.run) return null;
        analysis = measured.analysis;
      }
    }
    const result = await bridge.metadata({ operation: 'metadata', width, height, analysis, options });
    return { image, result };
  }

  async function open() {
    const project = activeProject();
    if (project === null) throw new Error(TEXT.noProject);
    const source = isObject(project.source) ? project.source : null;
    if (!source || typeof source.data !== 'string' || !source.data.startsWith('data:image/')) throw new Error(TEXT.noArtwork);
    bridge.cancel();
    state.run += 1;
    const run = state.run;
    state.last = null;
    if (!controls.dialog.open) controls.dialog.showModal();
    controls.findings.replaceChildren();
    controls.facts.replaceChildren();
    controls.limits.textContent = '';
    show(TEXT.measuring);
    try {
      const options = { ...review.effectiveOptions(project) };
      const advice = await framingAdvice(options, run);
      if (advice === null || run !== state.run) return null;
      show(TEXT.checking);
      const canvas = frame.render(advice.image, options);
      const rgba = canvas.getContext('2d', { willReadFrequently: true }).getImageData(0, 0, canvas.width, canvas.height).data;
      const checked = { ...options, __qualityStones: visibleStones(project, options) };
      const config = isObject(source.colorSettings) ? source.colorSettings : null;
      const result = await bridge.check({ width: canvas.width, height: canvas.height, rgba }, checked, config);
      if (run !== state.run) return null;
      const framing = advice.result;
      const warnings = [
        ...(isObject(framing) && Array.isArray(framing.warnings) ? framing.warnings : []),
        ...(Array.isArray(result.warnings) ? result.warnings : []),
      ];
      listAdvice(warnings);
      listFacts(framing, result, options);
      show('');
      state.last = { framing, result };
      return state.last;
    } catch (failure) {
      if (run !== state.run) return null;
      show(shell.failureText(failure), 'error');
      throw failure;
    }
  }

  function close() {
    state.run += 1;
    bridge.cancel();
    if (controls.dialog.open) controls.dialog.close();
  }

  function build() {
    const dialog = element('dialog', { id: 'kv-quality', className: 'kv-dialog kv-quality', 'aria-labelledby': 'kv-quality-title' });
    dialog.append(element('h2', { id: 'kv-quality-title', className: 'kv-dialog-title' }, 'Artwork quality check'));
    dialog.append(element('p', { className: 'kv-dialog-text' },
      'Advice on the imported artwork at the current size, stone and spacing. Nothing is changed.'));
    controls.findings = element('ul', { id: 'qualityFindings', className: 'kv-quality-findings' });
    controls.facts = element('ul', { id: 'qualityFacts', className: 'kv-quality-facts' });
    controls.limits = element('p', { id: 'qualityLimits', className: 'kv-dialog-text' });
    controls.message = element('p', { id: 'qualityMessage', className: 'kv-dialog-text', role: 'status' });
    const buttons = element('div', { className: 'kv-dialog-buttons' });
    const again = element('button', { type: 'button', id: 'qualityAgain' }, 'Check again');
    const done = element('button', { type: 'button', id: 'qualityClose' }, 'Close');
    again.addEventListener('click', window.safe(open));
    done.addEventListener('click', () => close());
    dialog.addEventListener('cancel', () => close());
    buttons.append(again, done);
    dialog.append(controls.message, controls.findings, controls.facts, controls.limits, buttons);
    document.body.append(dialog);
    controls.dialog = dialog;

    controls.open = element('button', { type: 'button', id: 'artworkQuality' }, 'Check artwork quality…');
    controls.open.addEventListener('click', window.safe(open));
    const actions = byId('artwork-actions');
    if (actions) actions.append(controls.open);
  }

  function follow() {
    if (!controls.open) return;
    const project = activeProject();
    const source = project && isObject(project.source) ? project.source : null;
    controls.open.hidden = !bridge.enabled;
    controls.open.disabled = !source || typeof source.data !== 'string' || frame.importing;
  }

  if (byId('kv-artwork')) {
    build();
    follow();
    document.addEventListener('kv:project-mirror', follow);
    window.setInterval(follow, 250);
  }

  Object.defineProperty(window, 'KVQualityDialog', {
    value: Object.freeze({ open, close, get last() { return state.last; } }),
    enumerable: true,
  });
})();
