// Two ways to see the artwork as the host sees it, beside the artwork panel:
//
// - the processed preview: the framed artwork sent to the host's source preparation under the
//   project's conversion settings, and the foreground mask it answers drawn on the stage in place of
//   the artwork. The page applies no image processing of its own: the host's preparation is the one
//   that generation uses, so the preview shows exactly what a generation would start from.
// - the bounds review ("Review artwork bounds"): the host measures where the visible artwork lies in
//   the imported pixels (transparent margins or plain white paper), proposes a framing around it,
//   and the page applies the proposal's eight framing settings to the project.
//
// Published: KVArtworkReview.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  const frame = window.KVSourceFrame;
  if (!shell || !frame || Object.prototype.hasOwnProperty.call(window, 'KVArtworkReview')) return;

  const { byId, invoke, isObject, element } = shell;

  const CHUNK_BYTES = 65536;
  const GEOMETRY_TIMEOUT_MS = 90000;
  const PREVIEW_DEBOUNCE_MS = 250;
  const PREVIEW_JOB_BASE = 890000000;
  // The bounds jobs count from their own base above 8,000,000,000,000, apart from the import
  // advisory's ids, which start right above it.
  const BOUNDS_JOB_BASE = 8200000000000;
  const MAX_BOUNDS_PIXELS = 2560000;
  const BOUNDS_ALGORITHM = 'bounds70h-analysis-v1';
  const FRAMING_ALGORITHM = 'bounds70h-framing-v1';
  const PREVIEW_TRANSPORT = 'preview-mask70z-v1';
  const FRAMING_KEYS = frame.framingKeys;
  const PADDING = Object.freeze({ min: 0, max: 20, step: 0.5, initial: 2 });
  const RECTANGLE_COLOR = '#1aa34a';
  const MAX_RECEIPTS = 20;

  const TEXT = Object.freeze({
    framingContract: 'Native framing result contract mismatch; original artwork retained.',
    boundsContract: 'Native bounds result contract mismatch; original artwork retained.',
    boundsTimeout: 'Native bounds analysis timed out; original artwork retained.',
    boundsSize: 'Bounds review supports imported sources up to2.56 million pixels. Use the existing manual framing controls for larger saved sources.',
    previewContract: 'The processed preview does not match what was asked for; the preview was not changed.',
    previewNeedsArtwork: 'Import artwork to see how it will be processed.',
    previewWorking: 'Processing the artwork…',
    noArtwork: 'Import artwork before reviewing its bounds.',
    unreadable: 'The imported artwork cannot be read on this page.',
    analysing: 'Measuring the artwork…',
    planning: 'Working out the framing…',
    abandoned: 'A newer framing request replaced this one.',
    noChange: 'The project already has this framing.',
    settingsChanged: 'The project changed while the review was open; review the bounds again.',
    previewFirst: 'Preview the proposal before applying it.',
    applied: 'Framing from the bounds review applied. Undo restores the previous framing.',
    // The host sends the whole layout back with the framing: seconds for a large one.
    applying: 'Applying the framing…',
  });

  const authority = () => {
    const value = window.QMSProjectAuthorityG139;
    return isObject(value) ? value : null;
  };

  function activeProject() {
    const session = authority();
    return session && session.active && isObject(session.project) ? { session, project: session.project } : null;
  }

  const imageSource = (project) => {
    const source = isObject(project) && isObject(project.source) ? project.source : null;
    return source && typeof source.data === 'string' && source.data.startsWith('data:image/') ? source : null;
  };

  // The project's options as the host reads them: the stored ones over the defaults of a new project.
  const effectiveOptions = (project) => frame.effectiveOptions(isObject(project) ? project.options : null);

  const pick = (object, keys) => Object.fromEntries(keys.map((key) => [key, object[key]]));

  const { base64Of, bytesOfBase64 } = frame;

  // One byte per pixel from a mask packed least significant bit first.
  function unpackMask(packed, count) {
    const mask = new Uint8Array(count);
    for (let i = 0; i < count; i += 1) mask[i] = (packed[i >> 3] >> (i & 7)) & 1;
    return mask;
  }

  const images = { data: null, loading: null };
  function loadImage(data) {
    if (images.data === data) return images.loading;
    images.data = data;
    images.loading = frame.decodeArtwork(data).then((image) => image, () => null);
    return images.loading;
  }

  // ---- Processed preview --------------------------------------------------------------------------

  let previewCounter = 0;
  const processed = {
    enabled: false,
    running: null,      // { jobId, superseded } of the preview in flight
    shown: null,        // { stamp, width, height, foreground, jobId, design: {width, height} }
    wanted: '',         // the settings stamp the preview should show
    timer: 0,
    scheduled: false,   // a preview is asked for and waits for the settings to settle
    failedStamp: null,  // the settings stamp whose preview failed (not asked again until they change)
    canvas: element('canvas', { id: 'kv-processed-canvas', className: 'kv-processed-canvas' }),
    settled: Promise.resolve(),
  };

  // What decides the preview: the artwork, its framing and the conversion settings.
  function previewStamp(project) {
    const source = imageSource(project);
    if (source === null) return '';
    const options = effectiveOptions(project);
    const colors = isObject(source.colorSettings) ? source.colorSettings.foreground70d ?? null : null;
    return JSON.stringify([source.data.length, source.data.slice(-64), options, colors]);
  }

  function previewRequest(jobId, width, height, options) {
    return {
      schema: 1, jobId, preparation: 'source70y-v1', width, height, rgba: [],
      physical: pick(options, ['width', 'height', 'diameter', 'holeExtra', 'gap', 'density', 'spaceX', 'spaceY']),
      settings: pick(options, ['threshold', 'brightness', 'contrast', 'white', 'ignoreWhite', 'invert', 'minFeature', 'detail']),
      mode: options.mode,
      trace: false,
    };
  }

  // The foreground the generation itself takes: the stored foreground decides, and without stored
  // colour settings the artwork foreground, as the generation does.
  function previewPolicy(project, options) {
    const source = imageSource(project);
    const colors = source && isObject(source.colorSettings) ? source.colorSettings : null;
    const colorCount = Number.isInteger(options.colors) && options.colors >= 1 && options.colors <= 8 ? options.colors : 1;
    return {
      colors: colorCount,
      foreground70d: typeof options.foreground70d === 'string' ? options.foreground70d : null,
      independentForeground: true,
      config: colors ? { foreground70d: typeof colors.foreground70d === 'string' ? colors.foreground70d : null } : null,
    };
  }

  function readPreviewReply(reply, jobId, width, height) {
    const count = width * height;
    const valid = isObject(reply) && reply.schema === 1 && reply.transport === PREVIEW_TRANSPORT &&
      reply.jobId === jobId && reply.width === width && reply.height === height;
    const packed = valid ? bytesOfBase64(reply.maskBits) : null;
    if (packed === null || packed.length !== Math.ceil(count / 8)) throw new Error(TEXT.previewContract);
    return unpackMask(packed, count);
  }

  async function cancelPreviewJob(job) {
    job.superseded = true;
    try {
      await invoke('native_filled_cancel', { jobId: job.jobId });
    } catch (_) {
      // The job may have ended already; its own finish reports how.
    }
  }

  // Runs one preview of the project as it is now; a newer one supersedes it and cancels its job.
  async function runPreview() {
    const current = activeProject();
    const stamp = current ? previewStamp(current.project) : '';
    processed.wanted = stamp;
    if (processed.running !== null) await cancelPreviewJob(processed.running);
    if (!processed.enabled || stamp === '') {
      processed.shown = null;
      showPreview();
      return null;
    }
    previewCounter += 1;
    const job = { jobId: PREVIEW_JOB_BASE + previewCounter, superseded: false };
    processed.running = job;
    showPreview();
    const options = effectiveOptions(current.project);
    let begun = false;
    try {
      const image = await loadImage(imageSource(current.project).data);
      if (image === null) throw new Error(TEXT.unreadable);
      if (job.superseded) return null;
      const canvas = frame.render(image, options);
      const { width, height } = canvas;
      const pixels = canvas.getContext('2d').getImageData(0, 0, width, height).data;
      await invoke('native_source_upload_begin', { request: previewRequest(job.jobId, width, height, options) });
      begun = true;
      for (let offset = 0; offset < pixels.length; offset += CHUNK_BYTES) {
        if (job.superseded) return null;
        const chunk = base64Of(pixels.subarray(offset, Math.min(pixels.length, offset + CHUNK_BYTES)));
        await invoke('native_source_upload_chunk', { jobId: job.jobId, offset, chunk });
      }
      if (job.superseded) return null;
      const reply = await invoke('native_source_preview_finish', { jobId: job.jobId, policy: previewPolicy(current.project, options) });
      if (job.superseded) return null;
      const mask = readPreviewReply(reply, job.jobId, width, height);
      let foreground = 0;
      for (const bit of mask) foreground += bit;
      paintMask(mask, width, height);
      processed.shown = { stamp, width, height, foreground, jobId: job.jobId, design: { width: options.width, height: options.height } };
      processed.failedStamp = null;
      return processed.shown;
    } catch (failure) {
      if (job.superseded) return null;
      processed.failedStamp = stamp;
      throw failure;
    } finally {
      if (begun) await invoke('native_source_upload_abort', { jobId: job.jobId }).catch(() => undefined);
      if (processed.running === job) processed.running = null;
      showPreview();
    }
  }

  function paintMask(mask, width, height) {
    const canvas = processed.canvas;
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d');
    const image = context.createImageData(width, height);
    const data = image.data;
    for (let i = 0; i < mask.length; i += 1) {
      const at = i * 4;
      const on = mask[i] === 1;
      data[at] = on ? 36 : 255;
      data[at + 1] = on ? 26 : 255;
      data[at + 2] = on ? 58 : 255;
      data[at + 3] = 255;
    }
    context.putImageData(image, 0, 0);
  }

  // Asks for a preview shortly after the last change; the status line reports a refusal.
  function schedulePreview() {
    window.clearTimeout(processed.timer);
    processed.scheduled = true;
    processed.timer = window.setTimeout(() => {
      processed.scheduled = false;
      processed.settled = runPreview().catch((failure) => {
        if (!shell.isAbortError(failure)) window.status(shell.failureText(failure), 'error');
        return null;
      });
    }, PREVIEW_DEBOUNCE_MS);
  }

  const controls = {};

  function showPreview() {
    if (!controls.processedNote) return;
    const current = activeProject();
    const hasArtwork = current !== null && imageSource(current.project) !== null;
    // The repair inspection holds every control but looking and its own.
    controls.processedToggle.disabled = current === null || document.body.hasAttribute('data-kv-repair');
    let note = '';
    if (processed.enabled && !hasArtwork) note = TEXT.previewNeedsArtwork;
    else if (processed.enabled && processed.running !== null) note = TEXT.previewWorking;
    else if (processed.enabled && processed.shown !== null) {
      const share = processed.shown.foreground / Math.max(1, processed.shown.width * processed.shown.height);
      note = `Dark areas become stones: ${Math.round(share * 1000) / 10}% of the design area.`;
    }
    controls.processedNote.textContent = note;
    controls.processedNote.hidden = note === '';
    const view = window.KVEditorStage;
    if (isObject(view)) view.requestDraw();
  }

  function setProcessed(on) {
    processed.enabled = Boolean(on);
    if (controls.processedToggle) controls.processedToggle.checked = processed.enabled;
    if (!processed.enabled) {
      window.clearTimeout(processed.timer);
      processed.scheduled = false;
      if (processed.running !== null) cancelPreviewJob(processed.running);
      processed.shown = null;
      processed.wanted = '';
      showPreview();
      return;
    }
    schedulePreview();
  }

  // Follows the project: a change of artwork or settings asks for a new preview.
  function followProject() {
    if (!processed.enabled) return;
    const current = activeProject();
    const stamp = current ? previewStamp(current.project) : '';
    if (stamp === processed.wanted && (processed.scheduled || processed.running !== null || stamp === '' ||
        processed.shown?.stamp === stamp || processed.failedStamp === stamp)) return;
    processed.wanted = stamp;
    schedulePreview();
  }

  function buildPreviewControls() {
    const group = byId('artwork-group-conversion');
    if (!group) return;
    const id = 'artwork-processed';
    const row = element('label', { className: 'kv-artwork-check', for: id });
    controls.processedToggle = element('input', { id, type: 'checkbox' });
    row.append(controls.processedToggle, document.createTextNode(' Show processed preview'));
    controls.processedNote = element('p', { id: 'artwork-processed-note', className: 'kv-artwork-note', role: 'status' });
    controls.processedNote.hidden = true;
    group.append(row, controls.processedNote);
    controls.processedToggle.addEventListener('change', () => setProcessed(controls.processedToggle.checked));
    const view = window.KVEditorStage;
    if (isObject(view) && typeof view.addUnderlay === 'function') {
      // Drawn over the artwork, over the whole design area, while the preview is on.
      view.addUnderlay((context) => {
        const shown = processed.shown;
        if (!processed.enabled || shown === null || activeProject() === null) return;
        context.imageSmoothingEnabled = false;
        context.drawImage(processed.canvas, 0, 0, shown.design.width, shown.design.height);
      });
    }
  }

  // ---- Bounds review ------------------------------------------------------------------------------

  let boundsCounter = 0;
  const receipts = [];
  const review = {
    open: false,
    mode: null,           // 'alpha' or 'white'
    analysis: null,       // the accepted analysis result
    plan: null,           // the accepted plan result
    reset: false,
    job: null,            // { jobId, cancelled, timedOut } of the running analysis
    pixels: null,         // { width, height, image } of the imported artwork
    stamp: '',            // the project state the review was opened on
    previewed: false,
    applying: false,      // the framing settings are being written
  };

  // Plans run one at a time; at most one waits, and a newer request takes its place.
  const planQueue = { running: null, waiting: null };

  function requestPlan(request) {
    return new Promise((resolve, reject) => {
      if (planQueue.waiting !== null) planQueue.waiting.resolve(null);  // abandoned
      planQueue.waiting = { request, resolve, reject };
      if (planQueue.running === null) drainPlans();
    });
  }

  async function drainPlans() {
    while (planQueue.waiting !== null) {
      const next = planQueue.waiting;
      planQueue.waiting = null;
      planQueue.running = next;
      try {
        const reply = await invoke('native_bounds_framing', { request: next.request });
        if (!isObject(reply) || reply.schema !== 1 || reply.algorithm !== FRAMING_ALGORITHM ||
            !isObject(reply.result) || Object.keys(reply.result).length === 0) {
          throw new Error(TEXT.framingContract);
        }
        next.resolve(reply.result);
      } catch (failure) {
        next.reject(failure);
      } finally {
        planQueue.running = null;
      }
    }
  }

  // The imported artwork's own pixels, at their own size.
  async function artworkPixels(project) {
    const source = imageSource(project);
    if (source === null) throw new Error(TEXT.noArtwork);
    const image = await loadImage(source.data);
    if (image === null) throw new Error(TEXT.unreadable);
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    if (!(width > 0 && height > 0) || width * height > MAX_BOUNDS_PIXELS) throw new Error(TEXT.boundsSize);
    const canvas = element('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(image, 0, 0);
    const rgba = context.getImageData(0, 0, width, height).data;
    if (rgba.length !== width * height * 4) throw new Error(TEXT.boundsSize);
    return { width, height, image, rgba };
  }

  // Does the artwork have transparent pixels? Then transparent margins are the natural rule.
  function hasTransparency(rgba) {
    for (let i = 3; i < rgba.length; i += 4) if (rgba[i] < 255) return true;
    return false;
  }

  function abortBoundsJob(job) {
    return invoke('native_bounds_abort', { jobId: job.jobId }).catch(() => undefined);
  }

  // One bounds analysis of `pixels` in `mode` under `job`: begin, the pixels in chunks, finish under
  // the page's timer; null when the job was cancelled. The job is always aborted at the end.
  async function measureBounds(pixels, mode, job) {
    let timer = 0;
    try {
      await invoke('native_bounds_begin', {
        jobId: job.jobId,
        request: { schema: 1, algorithm: BOUNDS_ALGORITHM, width: pixels.width, height: pixels.height, mode, rgba: [] },
      });
      for (let offset = 0; offset < pixels.rgba.length; offset += CHUNK_BYTES) {
        if (job.cancelled) return null;
        const chunk = base64Of(pixels.rgba.subarray(offset, Math.min(pixels.rgba.length, offset + CHUNK_BYTES)));
        await invoke('native_bounds_chunk', { jobId: job.jobId, offset, chunk });
      }
      if (job.cancelled) return null;
      const timeout = new Promise((_, reject) => {
        timer = window.setTimeout(() => {
          job.timedOut = true;
          abortBoundsJob(job);
          reject(new Error(TEXT.boundsTimeout));
        }, GEOMETRY_TIMEOUT_MS);
      });
      const reply = await Promise.race([invoke('native_bounds_finish', { jobId: job.jobId }), timeout]);
      if (job.cancelled) return null;
      const result = isObject(reply) ? reply.result : null;
      if (!isObject(reply) || reply.schema !== 1 || reply.jobId !== job.jobId || reply.algorithm !== BOUNDS_ALGORITHM ||
          !isObject(result) || result.width !== pixels.width || result.height !== pixels.height || result.mode !== mode) {
        throw new Error(TEXT.boundsContract);
      }
      receipts.push({ jobId: job.jobId, mode, elapsedMS: result.elapsedMS ?? null });
      if (receipts.length > MAX_RECEIPTS) receipts.shift();
      return result;
    } catch (failure) {
      if (job.cancelled && !job.timedOut) return null;
      throw failure;
    } finally {
      window.clearTimeout(timer);
      await abortBoundsJob(job);
    }
  }

  const newBoundsJob = () => {
    boundsCounter += 1;
    return { jobId: BOUNDS_JOB_BASE + boundsCounter, cancelled: false, timedOut: false };
  };

  async function analyse(mode) {
    const pixels = review.pixels;
    if (review.job !== null) {
      review.job.cancelled = true;
      await abortBoundsJob(review.job);
    }
    const job = newBoundsJob();
    review.job = job;
    review.mode = mode;
    review.analysis = null;
    review.plan = null;
    showReview(TEXT.analysing);
    try {
      const result = await measureBounds(pixels, mode, job);
      if (result !== null) {
        review.analysis = result;
        review.reset = false;
      }
      return result;
    } finally {
      if (review.job === job) review.job = null;
    }
  }

  // The imported artwork's size and, when it has at most 2,560,000 pixels, its bounds analysis in
  // `mode` (null above that), without opening the review. For other dialogs that need the bounds
  // (the quality check); `job.cancelled` set by the caller stops it.
  async function measureArtwork(mode, job = newBoundsJob()) {
    const current = activeProject();
    if (current === null) throw new Error('Create or open a project first.');
    const source = imageSource(current.project);
    if (source === null) throw new Error(TEXT.noArtwork);
    const image = await loadImage(source.data);
    if (image === null) throw new Error(TEXT.unreadable);
    const width = image.naturalWidth;
    const height = image.naturalHeight;
    if (!(width > 0 && height > 0)) throw new Error(TEXT.unreadable);
    if (width * height > MAX_BOUNDS_PIXELS) return { width, height, image, analysis: null };
    const pixels = await artworkPixels(current.project);
    const analysis = await measureBounds(pixels, mode, job);
    return { width, height, image, analysis, cancelled: analysis === null };
  }

  // A field left empty or holding no number gets back the last padding it held within range, so the
  // plan, and the framing an Apply writes, never use a padding other than the one the field shows.
  let keptPadding = PADDING.initial;
  function paddingValue() {
    const value = controls.padding.valueAsNumber;
    if (!Number.isFinite(value)) {
      controls.padding.value = String(keptPadding);
      return keptPadding;
    }
    if (value >= PADDING.min && value <= PADDING.max) keptPadding = value;
    return value;
  }

  // Asks for the plan that goes with the review's current choices and shows it.
  async function plan() {
    const current = activeProject();
    if (current === null || review.pixels === null) return null;
    const analysis = review.analysis ?? { width: review.pixels.width, height: review.pixels.height, box: null };
    review.previewed = false;
    showReview(TEXT.planning);
    let result;
    try {
      result = await requestPlan({
        schema: 1, algorithm: FRAMING_ALGORITHM, operation: 'plan', analysis,
        options: effectiveOptions(current.project), padding: paddingValue(),
        fit: controls.fit.checked, reset: review.reset,
      });
    } catch (failure) {
      review.plan = null;
      showReview(shell.failureText(failure), 'error');
      throw failure;
    }
    if (result === null) return null;  // a newer request replaced this one
    review.plan = result;
    showReview('');
    return result;
  }

  const planOptions = () => (review.plan !== null && isObject(review.plan.options) ? review.plan.options : null);
  const planErrors = () => (review.plan !== null && Array.isArray(review.plan.errors) ? review.plan.errors : []);
  const planUsable = () => planOptions() !== null && planErrors().length === 0;

  const millimetres = (box) => (isObject(box) && [box.x, box.y, box.width, box.height].every(Number.isFinite)
    ? `${box.width.toFixed(1)} × ${box.height.toFixed(1)} mm at ${box.x.toFixed(1)}, ${box.y.toFixed(1)} mm${box.clipped ? ' (cut off at the edge)' : ''}`
    : '–');

  // The imported pixels with the proposed source window in green.
  function drawSource() {
    const canvas = controls.sourceCanvas;
    const pixels = review.pixels;
    const context = canvas.getContext('2d');
    if (pixels === null) {
      context.clearRect(0, 0, canvas.width, canvas.height);
      return;
    }
    const fit = Math.min(1, 420 / pixels.width, 300 / pixels.height);
    canvas.width = Math.max(1, Math.round(pixels.width * fit));
    canvas.height = Math.max(1, Math.round(pixels.height * fit));
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.drawImage(pixels.image, 0, 0, canvas.width, canvas.height);
    const rectangle = review.plan !== null && isObject(review.plan.rectangle) ? review.plan.rectangle : null;
    if (rectangle !== null && [rectangle.x, rectangle.y, rectangle.width, rectangle.height].every(Number.isFinite)) {
      const line = Math.max(2, Math.round(Math.min(canvas.width, canvas.height) / 150));
      context.strokeStyle = RECTANGLE_COLOR;
      context.lineWidth = line;
      context.strokeRect(rectangle.x * fit, rectangle.y * fit, rectangle.width * fit, rectangle.height * fit);
    }
  }

  function drawPreview() {
    const canvas = controls.previewCanvas;
    const options = planOptions();
    const current = activeProject();
    canvas.hidden = !review.previewed || options === null || review.pixels === null || current === null;
    if (canvas.hidden) return;
    frame.render(review.pixels.image, { ...effectiveOptions(current.project), ...pick(options, FRAMING_KEYS) }, canvas);
  }

  function showReview(message, tone) {
    if (!controls.dialog) return;
    const analysis = review.analysis;
    const busy = review.job !== null || planQueue.running !== null;
    // While the framing is written nothing that would change it is on: a new plan would turn
    // Apply on again for settings the project no longer holds.
    const writing = review.applying;
    for (const radio of controls.modes) {
      radio.checked = radio.value === review.mode;
      radio.disabled = review.pixels === null || writing;
    }
    controls.padding.disabled = review.pixels === null || writing;
    controls.fit.disabled = review.pixels === null || writing;
    controls.reset.disabled = review.pixels === null || writing;
    controls.reset.setAttribute('aria-pressed', String(review.reset));

    let finding = '';
    if (analysis !== null) {
      if (typeof analysis.declined === 'string' && analysis.declined !== '') finding = analysis.declined;
      else if (isObject(analysis.box)) {
        finding = `Artwork found: ${analysis.box.width} × ${analysis.box.height} px at ${analysis.box.x}, ${analysis.box.y} of ${analysis.width} × ${analysis.height} px.`;
        if (typeof analysis.note === 'string' && analysis.note !== '') finding += ' ' + analysis.note;
      }
    }
    controls.finding.textContent = finding;

    const result = review.plan;
    controls.errors.replaceChildren(...planErrors().map((text) => element('li', {}, String(text))));
    controls.errors.hidden = planErrors().length === 0;
    const windowPixels = result !== null && isObject(result.windowPixels) ? result.windowPixels : null;
    controls.details.replaceChildren();
    if (result !== null && (windowPixels !== null || result.content !== undefined)) {
      const rows = [
        ['Source window', windowPixels ? `${windowPixels.width} × ${windowPixels.height} px` : '–'],
        ['Artwork now', millimetres(result.currentContent)],
        ['Artwork after', millimetres(result.content)],
      ];
      for (const [name, value] of rows) controls.details.append(element('dt', {}, name), element('dd', {}, value));
    }
    controls.preview.disabled = busy || writing || !planUsable();
    controls.apply.disabled = busy || writing || !planUsable() || !review.previewed;
    controls.cancel.disabled = writing;
    controls.message.textContent = message ?? '';
    controls.message.dataset.tone = tone ?? 'info';
    drawSource();
    drawPreview();
  }

  async function openReview() {
    const current = activeProject();
    if (current === null) throw new Error('Create or open a project first.');
    if (imageSource(current.project) === null) throw new Error(TEXT.noArtwork);
    review.pixels = null;
    review.analysis = null;
    review.plan = null;
    review.reset = false;
    review.previewed = false;
    review.stamp = JSON.stringify(current.project.options ?? null);
    controls.padding.value = String(PADDING.initial);
    keptPadding = PADDING.initial;
    controls.fit.checked = true;
    review.open = true;
    if (!controls.dialog.open) controls.dialog.showModal();
    showReview(TEXT.analysing);
    try {
      review.pixels = await artworkPixels(current.project);
    } catch (failure) {
      showReview(shell.failureText(failure), 'error');
      throw failure;
    }
    const mode = hasTransparency(review.pixels.rgba) ? 'alpha' : 'white';
    return chooseMode(mode);
  }

  async function chooseMode(mode) {
    try {
      const analysis = await analyse(mode);
      if (analysis === null) return null;
    } catch (failure) {
      review.analysis = null;
      review.plan = null;
      showReview(shell.failureText(failure), 'error');
      throw failure;
    }
    return plan();
  }

  function closeReview() {
    review.open = false;
    if (review.job !== null) {
      review.job.cancelled = true;
      abortBoundsJob(review.job);
    }
    if (planQueue.waiting !== null) {
      planQueue.waiting.resolve(null);
      planQueue.waiting = null;
    }
    if (controls.dialog.open) controls.dialog.close();
  }

  function previewPlan() {
    if (!planUsable()) throw new Error(planErrors()[0] ?? TEXT.previewFirst);
    review.previewed = true;
    showReview('');
  }

  // Applies the proposal's framing settings that differ from the project's, and nothing else, as
  // one project edit: one Undo takes the whole framing back, and a refusal leaves all of it out.
  async function applyPlan() {
    if (review.applying) return null;
    const options = planOptions();
    if (!planUsable() || !review.previewed) throw new Error(TEXT.previewFirst);
    const current = activeProject();
    if (current === null) throw new Error('Create or open a project first.');
    if (JSON.stringify(current.project.options ?? null) !== review.stamp) throw new Error(TEXT.settingsChanged);
    const held = effectiveOptions(current.project);
    const changes = FRAMING_KEYS.filter((key) => Number.isFinite(options[key]) && options[key] !== held[key]);
    if (changes.length === 0) {
      closeReview();
      window.status(TEXT.noChange, 'info');
      return 0;
    }
    // A close while the edit is on its way would leave the person believing the framing was
    // cancelled while it still went in. The review stays open until the host has answered.
    // The review covers the page, so it says on its own line that the framing is under way until
    // the host's answer or refusal replaces it.
    review.applying = true;
    showReview(TEXT.applying, 'info');
    const writingEnded = (message, tone) => {
      review.applying = false;
      const now = activeProject();
      review.stamp = now ? JSON.stringify(now.project.options ?? null) : '';
      showReview(message, tone);
    };
    let done;
    try {
      done = await frame.applySettings(Object.fromEntries(changes.map((key) => [key, options[key]])));
    } catch (failure) {
      // The review stays with the failure; nothing of the framing went in.
      writingEnded(shell.failureText(failure), 'error');
      throw failure;
    }
    writingEnded('');
    closeReview();
    // The host found every setting as proposed: no Undo step was made.
    if (done === null) {
      window.status(TEXT.noChange, 'info');
      return 0;
    }
    window.status(TEXT.applied, 'success');
    return changes.length;
  }

  function buildDialog() {
    const dialog = element('dialog', { id: 'kv-bounds', className: 'kv-dialog kv-bounds', 'aria-labelledby': 'kv-bounds-title' });
    dialog.append(element('h2', { id: 'kv-bounds-title', className: 'kv-dialog-title' }, 'Review artwork bounds'));
    dialog.append(element('p', { className: 'kv-dialog-text' },
      'Find where the artwork lies in the imported picture and frame the design around it.'));

    const rules = element('div', { className: 'kv-bounds-row', role: 'radiogroup', 'aria-label': 'Background' });
    controls.modes = [];
    for (const [value, label] of [['alpha', 'Transparent margins'], ['white', 'Simple white paper']]) {
      const id = `boundsMode-${value}`;
      const radio = element('input', { id, type: 'radio', name: 'boundsMode', value });
      radio.addEventListener('change', window.safe(() => (radio.checked ? chooseMode(value) : null)));
      controls.modes.push(radio);
      const holder = element('label', { for: id, className: 'kv-bounds-check' });
      holder.append(radio, document.createTextNode(' ' + label));
      rules.append(holder);
    }

    const settings = element('div', { className: 'kv-bounds-row' });
    controls.padding = element('input', { id: 'boundsPadding', type: 'number', min: String(PADDING.min), max: String(PADDING.max),
      step: String(PADDING.step), value: String(PADDING.initial), inputmode: 'decimal' });
    controls.fit = element('input', { id: 'boundsFit', type: 'checkbox' });
    controls.fit.checked = true;
    controls.reset = element('button', { type: 'button', id: 'boundsReset', 'aria-pressed': 'false' }, 'Reset to original');
    const fitLabel = element('label', { for: 'boundsFit', className: 'kv-bounds-check' });
    fitLabel.append(controls.fit, document.createTextNode(' Fit Within'));
    settings.append(element('label', { for: 'boundsPadding' }, 'Padding around the artwork (%)'), controls.padding, fitLabel, controls.reset);
    controls.padding.addEventListener('change', window.safe(() => {
      review.reset = false;
      return plan();
    }));
    controls.fit.addEventListener('change', window.safe(() => {
      review.reset = false;
      return plan();
    }));
    controls.reset.addEventListener('click', window.safe(() => {
      review.reset = true;
      return plan();
    }));

    const pictures = element('div', { className: 'kv-bounds-pictures' });
    controls.sourceCanvas = element('canvas', { id: 'boundsSource', className: 'kv-bounds-source', 'aria-label': 'Imported artwork with the proposed window' });
    controls.previewCanvas = element('canvas', { id: 'boundsPreviewFrame', className: 'kv-bounds-preview', 'aria-label': 'Design area with the proposed framing' });
    controls.previewCanvas.hidden = true;
    pictures.append(controls.sourceCanvas, controls.previewCanvas);

    controls.finding = element('p', { id: 'boundsFinding', className: 'kv-bounds-finding' });
    controls.errors = element('ul', { id: 'boundsErrors', className: 'kv-bounds-errors' });
    controls.details = element('dl', { id: 'boundsDetails', className: 'kv-bounds-details' });
    controls.message = element('p', { id: 'boundsStatus', className: 'kv-bounds-status', role: 'status', 'aria-live': 'polite' });

    const buttons = element('div', { className: 'kv-dialog-buttons' });
    const cancel = element('button', { type: 'button', id: 'boundsCancel' }, 'Cancel');
    controls.cancel = cancel;
    controls.preview = element('button', { type: 'button', id: 'boundsPreview' }, 'Preview');
    controls.apply = element('button', { type: 'button', id: 'boundsApply', className: 'kv-primary' }, 'Apply framing');
    buttons.append(cancel, controls.preview, controls.apply);
    cancel.addEventListener('click', () => closeReview());
    controls.preview.addEventListener('click', window.safe(previewPlan));
    controls.apply.addEventListener('click', window.safe(applyPlan));
    // While the framing is being written the review stays open, whatever Escape asks.
    shell.holdOpenWhile(dialog, () => review.applying);
    dialog.addEventListener('cancel', () => {
      if (!review.applying) closeReview();
    });

    dialog.append(rules, settings, pictures, controls.finding, controls.errors, controls.details, controls.message, buttons);
    document.body.append(dialog);
    controls.dialog = dialog;

    const actions = byId('artwork-actions');
    controls.open = element('button', { type: 'button', id: 'artworkBounds' }, 'Review artwork bounds…');
    controls.open.addEventListener('click', window.safe(openReview));
    if (actions) {
      const fit = byId('artworkFit');
      actions.insertBefore(controls.open, fit ? fit.nextSibling : null);
    }
  }

  function showOpenButton() {
    if (!controls.open) return;
    const current = activeProject();
    const editable = current !== null && Array.isArray(current.project.stones) && current.project.stones.length === 0;
    controls.open.disabled = !editable || imageSource(current.project) === null || frame.importing;
  }

  // ---- Start --------------------------------------------------------------------------------------

  if (byId('kv-artwork')) {
    buildPreviewControls();
    buildDialog();
    const follow = () => {
      showOpenButton();
      followProject();
      showPreview();
    };
    follow();
    document.addEventListener('kv:project-mirror', follow);
    window.setInterval(follow, 150);
  }

  Object.defineProperty(window, 'KVArtworkReview', {
    value: Object.freeze({
      unpackMask,
      setProcessed,
      get processed() {
        return Object.freeze({
          enabled: processed.enabled,
          running: processed.running === null ? null : processed.running.jobId,
          shown: processed.shown === null ? null : { ...processed.shown },
          canvas: processed.canvas,
        });
      },
      // Resolves once the preview shows the project as it is now (or has failed).
      async settled() {
        for (let i = 0; i < 400; i += 1) {
          const current = activeProject();
          const stamp = current ? previewStamp(current.project) : '';
          await processed.settled;
          const idle = processed.running === null && !processed.scheduled;
          if (!processed.enabled || stamp === '' ||
              (idle && (processed.shown?.stamp === stamp || processed.failedStamp === stamp))) {
            return processed.shown === null ? null : { ...processed.shown };
          }
          await new Promise((resolve) => window.setTimeout(resolve, 50));
        }
        return null;
      },
      openReview,
      chooseMode,
      closeReview,
      measureArtwork,
      effectiveOptions,
      loadImage,
      previewPlan,
      applyPlan,
      get review() {
        return Object.freeze({
          open: review.open,
          mode: review.mode,
          analysis: review.analysis,
          plan: review.plan,
          busy: review.job !== null || planQueue.running !== null,
          receipts: receipts.map((receipt) => ({ ...receipt })),
        });
      },
    }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
