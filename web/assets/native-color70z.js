// Colour bridge: the page's way to the host's colour jobs. It resolves the colour-math profile for
// every caller, encodes a job ({operation, request}) in a worker, uploads it in base64 slices of
// 65,536 bytes, runs it on the host and keeps receipts; every job it begins on the host is aborted
// when it ends, so no pending upload stays behind. Any cancel of the page's geometry or a change of
// the design cancels its jobs.
//
// Global published here (only when the host bridge exists):
//   QMSNativeColor70Z { resolveProfile(saved), run(operation, request, check, signal),
//                       configured(layout, image, width, height, options, settings, check),
//                       cancelAll(), receipts(), activeJobs(), stages() }
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeColor70Z')) return;

  const SUPPORTED = new Set(['v8-rounded-static-rgb-v1', 'rr22-portable-rounded-rgb-research-v1']);
  const SLICE = 65536;
  const TRANSPORT = 'color-upload70z-v1';
  const ENCODER = 'assets/native-color-encode70z.js';

  let sequence = 1000000000;
  const active = new Map();
  const receiptList = [];

  const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());
  const yieldToPage = () => window.KVEditorShell.yieldToPage();

  function abortError() {
    const shell = window.KVEditorShell;
    if (shell && typeof shell.abortError === 'function') return shell.abortError();
    const error = new Error('Generation cancelled.');
    error.name = 'AbortError';
    return error;
  }

  // The page's feature flags (colour, fidelity60, detail59, attribution59c) are owned by another
  // page script; until it is there every flag reads false.
  function featureFlag(name) {
    const flags = window.QMSFeatureFlags70Z;
    if (!flags || typeof flags !== 'object') return false;
    return flags[name] === true;
  }

  function base64(bytes) {
    let binary = '';
    for (let at = 0; at < bytes.length; at += 8192) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 8192));
    }
    return btoa(binary);
  }

  async function resolveProfile(saved = null) {
    const given = saved !== null && saved !== undefined;
    if (given && !SUPPORTED.has(saved)) throw new Error('Saved color math profile is unavailable; layout retained.');
    const reply = await host.invoke('native_color_profile_rr22', { saved: given ? saved : null });
    if (!reply || reply.schema !== 1 || !SUPPORTED.has(reply.profile) || (given && reply.profile !== saved)) {
      throw new Error('Native color profile response mismatch; layout retained.');
    }
    return reply.profile;
  }

  function stopEncoder(job) {
    if (job.worker) {
      try {
        job.worker.terminate();
      } catch (_) {
        // A worker that already ended has nothing left to stop.
      }
      job.worker = null;
    }
    if (job.reject) {
      const reject = job.reject;
      job.reject = null;
      reject(abortError());
    }
  }

  function cancelJob(jobId) {
    const job = active.get(jobId);
    if (!job || job.cancelled) return;
    job.cancelled = true;
    stopEncoder(job);
    if (job.begun) host.invoke('native_color_upload_abort', { jobId }).catch(() => {});
  }

  function cancelAll() {
    for (const jobId of Array.from(active.keys())) cancelJob(jobId);
  }

  function encode(job, operation, request) {
    return new Promise((resolve, reject) => {
      let worker;
      try {
        worker = new Worker(ENCODER);
      } catch (_) {
        reject(new Error('Native color encoding failed; committed design retained.'));
        return;
      }
      job.worker = worker;
      job.reject = reject;
      worker.onmessage = (event) => {
        job.reject = null;
        const data = event.data || {};
        if (data.error) reject(new Error(data.error));
        else resolve(data.bytes);
      };
      worker.onerror = () => {
        job.reject = null;
        reject(new Error('Native color encoding failed; committed design retained.'));
      };
      worker.postMessage({ operation, request });
    });
  }

  async function run(operation, request, check = () => {}, signal = undefined) {
    sequence += 1;
    const jobId = sequence;
    const job = { cancelled: false, stage: 'encode', worker: null, reject: null, begun: false };
    active.set(jobId, job);
    const started = now();
    const valid = () => {
      if (job.cancelled) throw abortError();
      if (typeof check === 'function') check();
    };
    const onAbort = () => cancelJob(jobId);
    if (signal) {
      if (signal.aborted) job.cancelled = true;
      else signal.addEventListener('abort', onAbort);
    }
    try {
      valid();
      const profile = operation === 'configured' ? request && request.source && request.source.mathProfile
        : request && request.mathProfile;
      if (!SUPPORTED.has(profile)) throw new Error('Missing qualified color math profile');
      const bytes = await encode(job, operation, request);
      stopEncoder(job);
      valid();
      job.stage = 'upload';
      job.begun = true;
      await host.invoke('native_color_upload_begin', { jobId, bytes: bytes.length });
      let lastYield = now();
      for (let offset = 0; offset < bytes.length; offset += SLICE) {
        if (now() - lastYield >= 12) {
          await yieldToPage();
          lastYield = now();
        }
        valid();
        const chunk = base64(bytes.subarray(offset, offset + SLICE));
        await host.invoke('native_color_upload_chunk', { jobId, offset, chunk });
        valid();
      }
      job.stage = 'native';
      const reply = await host.invoke('native_color_upload_finish', { jobId });
      valid();
      if (!reply || reply.jobId !== jobId || reply.schema !== 1 || reply.transport !== TRANSPORT ||
          reply.operation !== operation) {
        throw new Error('Native color response identity mismatch');
      }
      receiptList.push({ jobId, operation, profile, bytes: bytes.length, nativeMS: reply.nativeMS,
        totalMS: now() - started });
      return reply.result;
    } finally {
      if (signal) signal.removeEventListener('abort', onAbort);
      stopEncoder(job);
      active.delete(jobId);
      if (job.begun) {
        try {
          await host.invoke('native_color_upload_abort', { jobId });
        } catch (_) {
          // The upload is gone either way.
        }
      }
    }
  }

  async function configured(layout, image, width, height, options, settings, check = () => {}) {
    const provenance = layout && layout.generationProvenance;
    const saved = provenance && provenance.colorMathProfile70z !== undefined ? provenance.colorMathProfile70z : null;
    const mathProfile = await resolveProfile(saved);
    if (typeof check === 'function') check();
    const mask = layout && layout.mask;
    if (!(mask instanceof Uint8Array) || mask.length !== width * height) {
      throw new Error('Native color handoff requires the prepared foreground mask');
    }
    const colourSettings = settings || (layout && layout.sourceColorSettings);
    if (!colourSettings) throw new Error('Native color handoff requires resolved source-color settings');
    const result = Object.assign({}, layout);
    delete result.mask;
    delete result.nativePrecisionPayload70z;
    const o = options || {};
    const request = {
      schema: 1,
      algorithm: 'configured-source-color70z-v1',
      enabled57b: featureFlag('colour'),
      enabled60: featureFlag('fidelity60'),
      color58: false,
      source: {
        schema: 1,
        algorithm: 'source-color-assignment70z-v1',
        mathProfile,
        width,
        height,
        rgba: image,
        mask,
        options: { width: o.width, height: o.height, diameter: o.diameter, holeExtra: o.holeExtra,
          ignoreWhite: o.ignoreWhite, white: o.white },
        gap: o.gap,
        limit: colourSettings.mode === 'limited' ? colourSettings.maxColors : 8,
        detail59: featureFlag('detail59'),
        attributionMethod: featureFlag('attribution59c') ? (window.QMSAttributionMethod70Z || 'hybrid') : null,
        manualGuard: featureFlag('fidelity60'),
        settings: colourSettings,
        result,
      },
    };
    const reply = await run('configured', request, check);
    const coloured = reply && reply.result;
    const before = (layout && layout.stones) || [];
    const after = (coloured && coloured.stones) || [];
    if (after.length !== before.length || after.some((s, i) => s.x !== before[i].x || s.y !== before[i].y)) {
      throw new Error('Native colors altered geometry; layout retained.');
    }
    const out = Object.assign({}, coloured, { mask });
    if (layout.nativePrecisionPayload70z !== undefined) out.nativePrecisionPayload70z = layout.nativePrecisionPayload70z;
    return out;
  }

  const bridge = {
    resolveProfile,
    run,
    configured,
    cancelAll,
    receipts: () => receiptList.map((r) => Object.assign({}, r)),
    activeJobs: () => Array.from(active.keys()),
    stages: () => Array.from(active, ([jobId, job]) => ({ jobId, stage: job.stage })),
  };
  Object.defineProperty(window, 'QMSNativeColor70Z', { value: Object.freeze(bridge), enumerable: true, configurable: true });

  // A cancel of the page's geometry work, or a change of the design, cancels the colour jobs first.
  for (const name of ['cancelGeometryTasks', 'markDirty']) window.KVEditorShell.runFirst(name, cancelAll);
})();
