// The source uploader of the prepared generation road: the design's pixels go to the host once, as
// a source upload, and are finished there into a prepared source under a numeric handle, which the
// generation, original-colour and release commands then name instead of sending the pixels again.
//
// Global published here:
//   QMSNativeSourceUpload70Y {
//     prepare(plan)            -> the host's prepared-source reply with `transferMetrics` added
//     colorRequest(options)    -> the colour analysis request of a plan ("source-color-assignment70z-v1")
//     finalPolicy(options)     -> the final-colour policy of a plan ("configured-source-color70z-v1")
//     identity(fields, colors) -> the prepared identity; its `dependencies` are the colour request
//                                 without its pixels, mask and result
//   }
// `plan` is { request, rgba, identity, colors, policy, isStale }: `request` the source request as
// `native_source_upload_begin` declares it (its `rgba` is sent empty), `rgba` the pixels (width x
// height x 4 bytes), and `isStale()` (optional) the caller's own check that the job is still wanted.
// The whole preparation runs under a 90 s timer; on any failure after the upload was begun the
// upload is aborted. Failures reject with an Error whose message is the sentence to show.
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativeSourceUpload70Y')) return;

  const MAX_BYTES = 16000000;
  const CHUNK_BYTES = 65536;
  const RAW_BYTES = 1048576;
  const YIELD_MS = 12;
  const TIMEOUT_MS = 90000;
  const CONTRACT = 'prepared-source-color70z-v1';

  const TEXT = Object.freeze({
    invalidBuffer: 'Invalid native source buffer',
    identityMismatch: 'Prepared source identity mismatch',
    timedOut: 'Native generation timed out. Existing layout retained.',
    cancelled: 'Generation cancelled.',
  });

  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  const invoke = (name, args, options) => window.KVEditorShell.invoke(name, args, options);

  // The host rejects with its sentence as a plain string; the page's callers expect Errors.
  function asError(failure) {
    if (failure instanceof Error) return failure;
    return new Error(typeof failure === 'string' ? failure : String(failure && failure.message || failure));
  }

  function cancelledError() {
    const error = new Error(TEXT.cancelled);
    error.name = 'AbortError';
    return error;
  }

  // Standard base64 of a byte slice, built in pieces small enough for String.fromCharCode.
  function base64(bytes) {
    let binary = '';
    for (let at = 0; at < bytes.length; at += 8192) {
      binary += String.fromCharCode.apply(null, bytes.subarray(at, at + 8192));
    }
    return btoa(binary);
  }

  function colorRequest(options) {
    const o = options || {};
    const settings = isObject(o.settings) ? o.settings : {};
    const physical = o.physical || {};
    const limited = settings.mode === 'limited' && Number.isInteger(settings.maxColors);
    return {
      schema: 1,
      algorithm: 'source-color-assignment70z-v1',
      mathProfile: o.mathProfile,
      width: o.width,
      height: o.height,
      rgba: [],
      mask: [],
      options: {
        width: physical.width, height: physical.height, diameter: physical.diameter, holeExtra: physical.holeExtra,
        ignoreWhite: o.ignoreWhite === true, white: o.white,
      },
      gap: physical.gap,
      limit: limited ? settings.maxColors : 8,
      detail59: o.detail59 === true,
      attributionMethod: o.attribution === false ? null : (o.attributionMethod || 'hybrid'),
      manualGuard: o.fidelity === true,
      settings,
      result: { stones: [] },
    };
  }

  function finalPolicy(options) {
    const o = options || {};
    return {
      schema: 1,
      algorithm: 'configured-source-color70z-v1',
      defaultMode: typeof o.defaultMode === 'string' ? o.defaultMode : null,
      enabled57b: o.enabled57b === true,
      enabled60: o.enabled60 === true,
      color58: false,
      editor: true,
      resolveDefault: o.resolveDefault === true,
      isolation: o.isolation !== false,
      geometry: o.geometry !== false,
    };
  }

  function identity(fields, colors) {
    const dependencies = {};
    for (const key of Object.keys(colors)) {
      if (key !== 'rgba' && key !== 'mask' && key !== 'result') dependencies[key] = colors[key];
    }
    return {
      schema: 1,
      jobId: fields.jobId,
      projectId: fields.projectId,
      projectRevision: fields.projectRevision,
      sourceRevision: fields.sourceRevision,
      sourceIdentity: fields.sourceIdentity,
      framing: fields.framing,
      sourcePolicy: fields.sourcePolicy,
      strategy: fields.strategy,
      dependencies,
    };
  }

  const releaseSwitchOn = () => window.QMSReleaseEnginesV2 === true;

  // Sends the pixels in order from offset 0; yields to the page whenever 12 ms passed since the last
  // turn. Returns the encode time (base64 only), the number of pieces and their size.
  async function sendPixels(jobId, rgba, stale) {
    const raw = releaseSwitchOn();
    const size = raw ? RAW_BYTES : CHUNK_BYTES;
    let encodeMS = 0;
    let chunks = 0;
    let turn = now();
    for (let offset = 0; offset < rgba.length; offset += size) {
      if (now() - turn >= YIELD_MS) {
        await window.KVEditorShell.yieldToPage();
        turn = now();
      }
      if (stale()) throw cancelledError();
      const piece = rgba.subarray(offset, offset + size);
      if (raw) {
        await invoke('native_source_upload_binary', piece, {
          headers: { 'x-qms-source-job': String(jobId), 'x-qms-source-offset': String(offset) },
        });
      } else {
        const started = now();
        const chunk = base64(piece);
        encodeMS += now() - started;
        await invoke('native_source_upload_chunk', { jobId, offset, chunk });
      }
      chunks += 1;
    }
    return { encodeMS, chunks, chunkSize: size };
  }

  async function run(plan, timer) {
    const started = now();
    const request = plan.request || {};
    const rgba = plan.rgba;
    const jobId = plan.identity && plan.identity.jobId;
    const stale = typeof plan.isStale === 'function' ? () => plan.isStale() === true : () => false;
    const expected = Number(request.width) * Number(request.height) * 4;
    if (!(rgba instanceof Uint8Array) || rgba.length !== expected || rgba.length > MAX_BYTES) {
      throw new Error(TEXT.invalidBuffer);
    }
    let begun = false;
    try {
      await invoke('native_source_upload_begin', { request: { ...request, rgba: [] } });
      begun = true;
      timer.jobId = jobId;
      const sent = await sendPixels(jobId, rgba, stale);
      const uploaded = now();
      if (stale()) throw cancelledError();
      const reply = await invoke('native_prepared_source_finish',
        { identity: plan.identity, colors: plan.colors, policy: plan.policy });
      const finished = now();
      if (!isObject(reply) || reply.contract !== CONTRACT || reply.jobId !== jobId ||
          !Number.isSafeInteger(reply.handle)) {
        throw new Error(TEXT.identityMismatch);
      }
      if (stale() || timer.fired) {
        await invoke('native_prepared_release', { handle: reply.handle, identity: plan.identity }).catch(() => {});
        throw timer.fired ? new Error(TEXT.timedOut) : cancelledError();
      }
      reply.transferMetrics = {
        bytes: rgba.length,
        chunks: sent.chunks,
        chunkSize: sent.chunkSize,
        encodeMS: sent.encodeMS,
        uploadMS: uploaded - started,
        finishMS: finished - uploaded,
        totalMS: now() - started,
      };
      return reply;
    } catch (failure) {
      if (begun) {
        // Whatever the host still holds for the job goes; the abort's own failure changes nothing.
        await invoke('native_source_upload_abort', { jobId }).catch(() => {});
      }
      throw asError(failure);
    }
  }

  function prepare(plan) {
    const timer = { fired: false, jobId: plan && plan.identity ? plan.identity.jobId : undefined };
    let handle = null;
    const timeout = new Promise((_, reject) => {
      handle = setTimeout(() => {
        timer.fired = true;
        window.KVEditorShell.cancelJobQuietly(timer.jobId);
        reject(new Error(TEXT.timedOut));
      }, TIMEOUT_MS);
    });
    const work = run(plan || {}, timer);
    work.catch(() => {});  // a late failure after the timer fired is already answered
    return Promise.race([work, timeout]).finally(() => clearTimeout(handle));
  }

  Object.defineProperty(window, 'QMSNativeSourceUpload70Y', {
    value: Object.freeze({ prepare, colorRequest, finalPolicy, identity, TEXT }),
    enumerable: true,
  });
})();
