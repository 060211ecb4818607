// Artwork quality check bridge: the page's way to the host's advisory quality check. The normalised
// preview goes up as RGBA bytes in base64 pieces of 65,536 bytes under a job id of its own, the host
// prepares and measures it (and compares the current stones with it when the options carry them),
// and answers with findings. The preview metadata (framing advice) is one synchronous command.
// Advice only: nothing here changes the project.
//
// Published: QMSNativeQuality70Z { enabled, check(preview, options, config), metadata(request),
// cancel(), receipts, active }.
// The native path is on while QMS70ZQualityAcceptance is true and the filled-generation backend is
// "native"; this page has no quality advice of its own, so the flag is switched on here when no one
// has set it.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeQuality70Z')) return;
  if (window.QMS70ZQualityAcceptance === undefined) window.QMS70ZQualityAcceptance = true;

  const ALGORITHM = 'quality70i-v1';
  const METADATA_ALGORITHM = 'quality70i-metadata-v1';
  const PIECE = 65536;
  const TIMEOUT_MS = 90000;
  const MAX_PIXELS = 1000000;
  const MAX_RECEIPTS = 100;
  const TEXT = Object.freeze({
    size: 'Quality check uses the existing preview, up to one million pixels.',
    timeout: 'Native quality check timed out; layout retained.',
    contract: 'Native quality result contract mismatch; layout retained.',
    metadataContract: 'Native quality metadata contract mismatch; layout retained.',
    cancelled: 'Native quality check cancelled',
  });

  let counter = 8500000000000;
  const active = new Map();  // jobId -> { reject } of the checks in flight
  const receipts = [];

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const yieldToPage = () => window.KVEditorShell.yieldToPage();
  const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now());

  function enabled() {
    const filled = window.QMSNativeFilled70X;
    return window.QMS70ZQualityAcceptance === true && isObject(filled) && filled.backend === 'native';
  }

  function base64(bytes) {
    let binary = '';
    for (let at = 0; at < bytes.length; at += 8192) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 8192));
    }
    return btoa(binary);
  }

  function abort(jobId) {
    return Promise.resolve()
      .then(() => host.invoke('native_quality_abort', { jobId }))
      .catch(() => undefined);
  }

  // Stops every check in flight (a new check, the dialog closing, the page cancelling its tasks).
  function cancel() {
    const ids = [...active.keys()];
    for (const jobId of ids) {
      const job = active.get(jobId);
      active.delete(jobId);
      job.reject(new Error(TEXT.cancelled));
      abort(jobId);
    }
    return ids.length;
  }

  function checkPreview(preview) {
    const { width, height, rgba } = isObject(preview) ? preview : {};
    const bytes = rgba instanceof Uint8Array || rgba instanceof Uint8ClampedArray ? rgba : null;
    if (!Number.isInteger(width) || !Number.isInteger(height) || width < 1 || height < 1 ||
        width * height > MAX_PIXELS || bytes === null || bytes.length !== width * height * 4) {
      throw new Error(TEXT.size);
    }
    return { width, height, bytes: new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length) };
  }

  async function transfer(jobId, width, height, bytes, options, config, stopped) {
    await host.invoke('native_quality_begin', {
      jobId,
      request: { schema: 1, algorithm: ALGORITHM, width, height, rgba: [], options, config: config ?? null },
    });
    for (let offset = 0; offset < bytes.length; offset += PIECE) {
      await yieldToPage();
      if (stopped()) return null;
      const chunk = base64(bytes.subarray(offset, Math.min(bytes.length, offset + PIECE)));
      await host.invoke('native_quality_chunk', { jobId, offset, chunk });
    }
    if (stopped()) return null;
    return host.invoke('native_quality_finish', { jobId });
  }

  // Resolves with the host's QualityResult; rejects with the host's sentence or the bridge's own.
  async function check(preview, options, config) {
    const { width, height, bytes } = checkPreview(preview);
    counter += 1;
    const jobId = counter;
    const started = now();
    let done = false;
    let timer = 0;
    const ended = new Promise((_, reject) => {
      active.set(jobId, { reject });
      timer = setTimeout(() => {
        if (!active.has(jobId)) return;
        active.delete(jobId);
        abort(jobId);
        reject(new Error(TEXT.timeout));
      }, TIMEOUT_MS);
    });
    const stopped = () => done || !active.has(jobId);
    try {
      const reply = await Promise.race([transfer(jobId, width, height, bytes, options, config, stopped), ended]);
      const result = isObject(reply) ? reply.result : null;
      const measurements = isObject(result) ? result.measurements : null;
      const shape = isObject(measurements) && Array.isArray(measurements.preview) ? measurements.preview : null;
      if (!isObject(reply) || reply.schema !== 1 || reply.jobId !== jobId || reply.algorithm !== ALGORITHM ||
          !isObject(result) || result.version !== ALGORITHM || shape === null || shape.length !== 2 ||
          shape[0] !== width || shape[1] !== height) {
        throw new Error(TEXT.contract);
      }
      receipts.push({
        jobId, nativeOnly: true, width, height, bytes: bytes.length,
        nativeMS: typeof reply.nativeMS === 'number' ? reply.nativeMS : null, totalMS: now() - started,
      });
      while (receipts.length > MAX_RECEIPTS) receipts.shift();
      return result;
    } finally {
      done = true;
      clearTimeout(timer);
      active.delete(jobId);
      await abort(jobId);
    }
  }

  // The framing advice: request {operation, width, height, analysis, options}; resolves with `result`.
  async function metadata(request) {
    const source = isObject(request) ? request : {};
    const reply = await host.invoke('native_quality_metadata', {
      request: {
        schema: 1, algorithm: METADATA_ALGORITHM, operation: source.operation ?? 'metadata',
        width: source.width, height: source.height, analysis: source.analysis ?? null, options: source.options ?? null,
      },
    });
    if (!isObject(reply) || reply.schema !== 1 || reply.algorithm !== METADATA_ALGORITHM ||
        !Object.prototype.hasOwnProperty.call(reply, 'result') || reply.result === undefined) {
      throw new Error(TEXT.metadataContract);
    }
    return reply.result;
  }

  // The page's general cancel of geometry tasks also stops a running check.
  const previousCancel = window.cancelGeometryTasks;
  window.cancelGeometryTasks = function cancelGeometryTasks(...args) {
    cancel();
    return typeof previousCancel === 'function' ? previousCancel.apply(this, args) : undefined;
  };

  Object.defineProperty(window, 'QMSNativeQuality70Z', {
    value: Object.freeze({
      get enabled() { return enabled(); },
      check,
      metadata,
      cancel,
      get active() { return [...active.keys()]; },
      get receipts() { return receipts.map((receipt) => ({ ...receipt })); },
      text: TEXT,
    }),
    enumerable: true,
  });
})();
