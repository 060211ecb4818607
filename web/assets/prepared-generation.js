// The native generation bridge of the prepared road: a generation by mode on a prepared source that
// QMSNativeSourceUpload70Y.prepare left in the host, the checks of the editor result the host
// returns, and the release of the prepared source once the page is done with it.
//
// Global published here:
//   QMSNativePreparedGeneration70Z {
//     generate(run)       -> the checked editor result
//     strategyFor(mode)   -> the identity's `strategy` for a generation mode
//     unpackMaskBits(text, width, height) -> one byte (0 or 1) per pixel
//   }
// `run` is { mode, handle, identity, width, height, effects, keepHandle, isCurrent }: `effects` only
// for a detached lettering preview, `keepHandle` when the caller asks for original colours on the
// same source next (it then releases the source itself), `isCurrent()` (optional) the caller's check
// that this generation was not superseded. Failures reject with an Error whose message is the
// sentence to show; a superseded generation rejects with an AbortError "Generation cancelled.".
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMSNativePreparedGeneration70Z')) return;

  const TIMEOUT_MS = 90000;
  const TEXT = Object.freeze({
    invalidResult: 'Native editor result identity or geometry validation failed',
    maskMismatch: 'Native editor mask dimensions mismatch',
    timedOut: 'Native generation timed out. Existing layout retained.',
    cancelled: 'Generation cancelled.',
    failedSuffix: ' could not create a layout. ',
  });
  const CONTRACTS = Object.freeze({
    outline: 'prepared-native-outline-editor70z-v1',
    contour: 'prepared-native-contour-editor70z-v1',
    fill: 'prepared-filled-editor70z-v1',
    silhouette: 'prepared-filled-editor70z-v1',
  });
  const STRATEGIES = Object.freeze({
    outline: 'outline-generation70w-v1',
    contour: 'contour-generation70w-v1',
    fill: 'integrated-packed70w-v1',
    silhouette: 'integrated-packed70w-v1',
  });

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  const invoke = (name, args) => window.KVEditorShell.invoke(name, args);

  function cancelledError() {
    const error = new Error(TEXT.cancelled);
    error.name = 'AbortError';
    return error;
  }

  function engineName(mode) {
    if (mode === 'outline') return 'Native Outline';
    if (mode === 'contour') return 'Native Contour';
    return 'Native Filled';
  }

  function strategyFor(mode) {
    return STRATEGIES[mode];
  }

  // Bytes of a standard base64 text with padding, or null when it is not one.
  function decodeBase64(text) {
    if (typeof text !== 'string' || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
    let binary;
    try {
      binary = atob(text);
    } catch (_) {
      return null;
    }
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // Pixel i is bit (i mod 8) of byte floor(i / 8), least significant bit first.
  function unpackMaskBits(text, width, height) {
    const bytes = decodeBase64(text);
    const pixels = width * height;
    if (bytes === null || bytes.length !== Math.ceil(pixels / 8)) throw new Error(TEXT.maskMismatch);
    const mask = new Uint8Array(pixels);
    for (let i = 0; i < pixels; i += 1) mask[i] = (bytes[i >> 3] >> (i & 7)) & 1;
    return mask;
  }

  function checkResult(reply, run) {
    const final = isObject(reply) && isObject(reply.precision57b) ? reply.precision57b.final : null;
    if (!isObject(reply) || reply.nativeContract !== CONTRACTS[run.mode] ||
        reply.nativeJobId !== run.identity.jobId || !Array.isArray(reply.stones) ||
        !isObject(final) || final.pass !== true) {
      throw new Error(TEXT.invalidResult);
    }
    const bytes = decodeBase64(reply.maskBits);
    if (bytes === null || bytes.length !== Math.ceil((run.width * run.height) / 8)) throw new Error(TEXT.maskMismatch);
  }

  // The page is done with the prepared source: release it, then abort the job's upload (which
  // raises the job's flag, so whatever the release left goes at the next sweep). Failures of
  // either are of no consequence to the user.
  async function releaseSource(run) {
    await invoke('native_prepared_release', { handle: run.handle, identity: run.identity }).catch(() => {});
    await invoke('native_source_upload_abort', { jobId: run.identity.jobId }).catch(() => {});
  }

  async function generate(run) {
    const current = typeof run.isCurrent === 'function' ? () => run.isCurrent() !== false : () => true;
    const args = { handle: run.handle, identity: run.identity };
    if (run.effects !== undefined && run.effects !== null) args.effects = run.effects;
    let timer = null;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => {
        window.KVEditorShell.cancelJobQuietly(run.identity.jobId);
        reject(new Error(TEXT.timedOut));
      }, TIMEOUT_MS);
    });
    const call = invoke('native_prepared_generate', args);
    call.catch(() => {});  // a late failure after the timer is already answered
    let reply;
    let accepted = false;
    try {
      try {
        reply = await Promise.race([call, timeout]);
      } catch (failure) {
        if (!current()) throw cancelledError();
        if (failure instanceof Error) throw failure;
        throw new Error(engineName(run.mode) + TEXT.failedSuffix + String(failure));
      } finally {
        clearTimeout(timer);
      }
      if (!current()) throw cancelledError();
      checkResult(reply, run);
      accepted = true;
    } finally {
      if (run.keepHandle !== true || !accepted) await releaseSource(run);
    }
    return reply;
  }

  Object.defineProperty(window, 'QMSNativePreparedGeneration70Z', {
    value: Object.freeze({ generate, strategyFor, unpackMaskBits, TEXT }),
    enumerable: true,
  });
})();
