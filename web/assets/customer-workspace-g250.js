// The "Divererara Portrait" entry and the resource section of its dialog. The portrait engine needs
// an optional resource package that the program does not ship: this panel shows whether it is
// installed and verified, offers its download (after a consent prompt that states the size) or the
// import of a downloaded package, shows the download's progress and turns failures into short
// messages. While the package downloads, "Cancel download" stops the transfer
// (`portrait_package_download_cancel`): the host removes the partial file and the installed
// resources stay as they were. The portrait workspace itself joins the same dialog from the owned portrait script,
// which follows this panel's status event and asks it for checks.
//
// Host texts (failure sentences) are shown as text, never as markup.
//
// Published: QMSPortraitResourceStatusG276 (the shared status request) and KVPortraitResourceUI
// { check(), busy() }; the event "corvenstead:portrait-resource-status" on document after every
// refresh, with the status reply as detail, or null when the request failed.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  if (!shell || Object.prototype.hasOwnProperty.call(window, 'KVPortraitResourceUI')) return;

  const STATUS_EVENT = 'corvenstead:portrait-resource-status';
  const PROGRESS_EVENT = 'corvenstead-portrait-download-progress';
  const STATUS_CODES = new Set(['MONO_STATUS_ROOT', 'MONO_STATUS_QUERY', 'MONO_STATUS_MANIFEST', 'MONO_STATUS_SERIALIZE']);

  const TEXT = Object.freeze({
    entry: 'Divererara Portrait',
    eyebrow: 'CORVENSTEAD STUDIO · ARTWORK',
    resources: 'Optional portrait resources',
    initial: 'Additional resources are required. Customer downloading is not yet available. Your other design tools remain available.',
    download: 'Download Additional Resources',
    retryDownload: 'Retry Download',
    import: 'Install downloaded package',
    retry: 'Retry resource check',
    cancel: 'Cancel download',
    close: 'Close',
    promptTitle: 'Additional resources required',
    promptLead: 'Divererara requires a one-time download of additional image-processing resources. After installation, generation runs locally.',
    promptQuestion: 'Would you like to download and install them now?',
    notNow: 'Not now',
    confirm: 'Download & install',
    noBridge: 'Resource installation is available in the desktop application.',
    // On this platform the runtime check cannot fail; the note shows while a resource operation
    // holds the check (its reply then carries no runtime state).
    runtime: 'Divererara resources are not ready yet. Wait for the current resource operation, then choose Retry resource check. All other Corvenstead tools remain available.',
    verified: 'The optional resources passed native verification.',
    install: 'Install the matching optional resource package. Existing projects remain unchanged.',
    unfinished: 'Resource installation did not finish. Existing resources are unchanged.',
    bridge: 'The native resource bridge is unavailable. [MONO_STATUS_BRIDGE]',
    command: 'The native resource command is unavailable. [MONO_STATUS_COMMAND]',
    state: 'The native resource service was not initialized. [MONO_STATUS_STATE]',
    arguments: 'The resource request did not match its native contract. [MONO_STATUS_ARGUMENTS]',
    unavailable: 'The optional resource status could not be checked. Nothing was changed; you can retry the resource check. [MONO_STATUS_UNAVAILABLE]',
    checkFailed: (code) => `The native resource check failed. Your project is unchanged. [${code}]`,
    progress: (percent) => `Downloading additional resources: ${percent}%`,
  });

  const { byId, element, isObject } = shell;

  // ---- The host ------------------------------------------------------------------------------------

  const hostBridge = () => {
    const bridge = window.CorvensteadHost;
    return bridge && typeof bridge.invoke === 'function' ? bridge : null;
  };

  function hostCall(name) {
    const bridge = hostBridge();
    if (bridge === null) return Promise.reject(TEXT.noBridge);
    try {
      return Promise.resolve(bridge.invoke(name, {}));
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  // Callers at the same moment share the one request in flight; nothing is kept once it settles.
  let statusInFlight = null;
  function requestStatus() {
    if (statusInFlight !== null) return statusInFlight;
    const request = hostCall('portrait_package_status').finally(() => {
      if (statusInFlight === request) statusInFlight = null;
    });
    statusInFlight = request;
    return request;
  }

  const failureText = (failure) => {
    if (typeof failure === 'string') return failure;
    if (failure instanceof Error || (isObject(failure) && typeof failure.message === 'string')) return failure.message;
    return null;
  };

  function failureMessage(failure) {
    if (isObject(failure) && STATUS_CODES.has(failure.code)) return TEXT.checkFailed(failure.code);
    const text = failureText(failure);
    if (text === TEXT.noBridge) return TEXT.bridge;
    if (typeof text === 'string') {
      if (text.startsWith('Command portrait_package_status not found')) return TEXT.command;
      if (text.includes('state not managed for field')) return TEXT.state;
      if (text.startsWith('invalid args')) return TEXT.arguments;
    }
    return TEXT.unavailable;
  }

  // A download needs every gate open and a size that a script number holds exactly.
  const allowsDownload = (reply) => isObject(reply) && reply.runtimeReady === true &&
    reply.installationAvailable === true && reply.downloadAvailable === true &&
    Number.isSafeInteger(reply.downloadBytes) && reply.downloadBytes > 0;

  // ---- Elements ------------------------------------------------------------------------------------

  const entry = element('button', { type: 'button', id: 'customerPortraitG250', 'aria-haspopup': 'dialog' }, TEXT.entry);
  const dialog = element('dialog', { id: 'customerPortraitDialogG250', className: 'kv-dialog kv-portrait-studio',
    'aria-labelledby': 'customerPortraitTitleG250' });
  const heading = element('header', { className: 'kv-portrait-heading' });
  heading.append(element('p', { className: 'kv-portrait-eyebrow' }, TEXT.eyebrow),
    element('h2', { id: 'customerPortraitTitleG250', className: 'kv-dialog-title' }, TEXT.entry));
  const section = element('section', { className: 'kv-portrait-resources', 'aria-label': TEXT.resources });
  const note = element('p', { className: 'kv-portrait-resource-note', role: 'status' }, TEXT.initial);
  const actions = element('div', { className: 'kv-portrait-resource-actions' });
  const downloadButton = element('button', { type: 'button', className: 'kv-portrait-download' }, TEXT.download);
  const importButton = element('button', { type: 'button', className: 'kv-portrait-import' }, TEXT.import);
  const retryButton = element('button', { type: 'button', className: 'kv-portrait-retry' }, TEXT.retry);
  const cancelButton = element('button', { type: 'button', className: 'kv-portrait-download-cancel' }, TEXT.cancel);
  downloadButton.disabled = true;
  importButton.disabled = true;
  retryButton.hidden = true;
  cancelButton.hidden = true;
  actions.append(downloadButton, importButton, retryButton, cancelButton);
  const meter = element('progress', { className: 'kv-portrait-download-meter', max: '100' });
  meter.hidden = true;
  meter.setAttribute('aria-label', TEXT.download);
  section.append(note, meter, actions);
  const closeRow = element('div', { className: 'kv-dialog-buttons kv-portrait-close-row' });
  const closeButton = element('button', { type: 'button', className: 'kv-portrait-close' }, TEXT.close);
  closeRow.append(closeButton);
  dialog.append(heading, section, closeRow);

  const prompt = element('dialog', { id: 'rr30-portrait-resource-prompt', className: 'kv-dialog kv-portrait-prompt',
    'aria-labelledby': 'rr30-portrait-resource-title' });
  const sizeLine = element('p', { id: 'rr30-portrait-download-size', className: 'kv-dialog-text', 'aria-live': 'polite' });
  const promptRow = element('div', { className: 'rr30-resource-actions kv-dialog-buttons' });
  const notNow = element('button', { type: 'button', id: 'rr30-portrait-not-now' }, TEXT.notNow);
  const confirmButton = element('button', { type: 'button', id: 'rr30-portrait-download-confirm', className: 'kv-primary' }, TEXT.confirm);
  promptRow.append(notNow, confirmButton);
  prompt.append(element('h2', { id: 'rr30-portrait-resource-title', className: 'kv-dialog-title' }, TEXT.promptTitle),
    element('p', { className: 'kv-dialog-text' }, TEXT.promptLead), sizeLine,
    element('p', { className: 'kv-dialog-text' }, TEXT.promptQuestion), promptRow);

  // Beside the artwork's own entry where the page has one, else at the project toolbar's end.
  const imageTab = byId('imageTab');
  if (imageTab && imageTab.parentElement && imageTab.parentElement.parentElement) imageTab.parentElement.after(entry);
  else {
    const toolbar = document.querySelector('.kv-toolbar');
    if (toolbar) toolbar.append(entry);
  }
  document.body.append(dialog, prompt);

  const privateBar = byId('g141PrivateBar');
  if (privateBar) {
    privateBar.hidden = true;
    privateBar.setAttribute('inert', '');
    privateBar.setAttribute('aria-hidden', 'true');
  }

  // ---- State ---------------------------------------------------------------------------------------

  let busy = false;          // an import or download runs (its refresh included)
  let lastResource = null;   // the last status reply
  let prompted = false;      // the consent prompt was shown since the dialog opened
  let downloading = false;   // a download's transfer may still be running (cancel offered)
  let cancelAsked = false;   // the user asked to stop the running download

  const showing = () => dialog.open === true || dialog.dataset.rr30Inline === 'true';

  function announce(reply) {
    document.dispatchEvent(new CustomEvent(STATUS_EVENT, { detail: reply }));
  }

  // Only the languages Intl takes: the desktop view in the C locale names its language "C", which
  // Intl refuses (a RangeError that stopped the consent prompt and a failed import's sentence). With
  // none left, the engine's own default applies.
  const isLanguageTag = (tag) => {
    try {
      return Intl.getCanonicalLocales(tag).length === 1;
    } catch (_) {
      return false;
    }
  };
  const numberLocale = () => {
    const languages = typeof navigator === 'object' && navigator && Array.isArray(navigator.languages) ? navigator.languages : [];
    const usable = languages.filter(isLanguageTag);
    return usable.length > 0 ? usable : undefined;
  };

  function sizeText(bytes) {
    const locale = numberLocale();
    const megabytes = new Intl.NumberFormat(locale, { maximumFractionDigits: 1 }).format(bytes / 1000000);
    const whole = new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(bytes);
    return `Download size: ${megabytes} MB (${whole} bytes)`;
  }

  // ---- Refresh -------------------------------------------------------------------------------------

  // `afterCommand`: the refresh that ends an import or download, which clears `busy` once the
  // status has come back.
  async function refresh(afterCommand = false) {
    let reply;
    let failed = null;
    try {
      reply = await requestStatus();
      if (!isObject(reply)) failed = reply;
    } catch (failure) {
      failed = failure === undefined ? null : failure;
      reply = null;
    }
    if (afterCommand) busy = false;
    if (!isObject(reply)) {
      lastResource = null;
      downloadButton.disabled = true;
      importButton.disabled = true;
      retryButton.hidden = false;
      note.textContent = failureMessage(failed);
      announce(null);
      return null;
    }
    lastResource = reply;
    const usable = reply.installationAvailable === true && reply.runtimeReady === true;
    const installed = reply.state === 'installed';
    retryButton.hidden = installed && reply.runtimeReady === true;
    downloadButton.disabled = !(!busy && usable && allowsDownload(reply) && !installed);
    importButton.disabled = !(!busy && usable);
    if (reply.runtimeReady !== true) note.textContent = TEXT.runtime;
    else note.textContent = installed ? TEXT.verified : TEXT.install;
    announce(reply);
    if (showing() && !prompted && !busy && allowsDownload(reply) && !installed) offerDownload();
    return reply;
  }

  // ---- Download and import -------------------------------------------------------------------------

  function offerDownload() {
    const reply = lastResource;
    if (!showing() || busy || prompt.open || !allowsDownload(reply) || reply.state === 'installed') return;
    sizeLine.textContent = sizeText(reply.downloadBytes);
    confirmButton.disabled = false;
    prompt.showModal();
    prompted = true;
  }

  function showDownloading(shown) {
    downloading = shown;
    cancelButton.hidden = !shown;
    cancelButton.disabled = false;
    meter.hidden = !shown;
    if (!shown) meter.removeAttribute('value');
  }

  async function perform(command) {
    if (busy) return;
    busy = true;
    downloadButton.disabled = true;
    importButton.disabled = true;
    const download = command === 'portrait_package_download';
    cancelAsked = false;
    if (download) showDownloading(true);
    let kept = null;
    try {
      await hostCall(command);
    } catch (failure) {
      kept = typeof failure === 'string' ? failure : TEXT.unfinished;
    }
    if (download) showDownloading(false);
    try {
      await refresh(true);
    } finally {
      // The command's sentence stands even when the refresh after it failed on the page.
      if (kept !== null) note.textContent = kept;
      // A download the user stopped is offered again as a download, not as a failure to retry.
      if (download) downloadButton.textContent = kept !== null && !cancelAsked ? TEXT.retryDownload : TEXT.download;
      cancelAsked = false;
    }
  }

  async function cancelDownload() {
    if (!busy || !downloading || cancelAsked) return;
    cancelAsked = true;
    cancelButton.disabled = true;
    let reply = null;
    try {
      reply = await hostCall('portrait_package_download_cancel');
    } catch (_) {
      reply = null;
    }
    // Nothing was receiving any more (the package is being installed): it goes on.
    if (!(isObject(reply) && reply.cancelled === true) && downloading) {
      cancelAsked = false;
      cancelButton.disabled = false;
    }
  }

  function showProgress(payload) {
    if (!busy || !isObject(payload)) return;
    const { receivedBytes, totalBytes } = payload;
    if (!Number.isFinite(receivedBytes) || !Number.isFinite(totalBytes) || !(totalBytes > 0)) return;
    const percent = Math.min(100, Math.floor(receivedBytes * 100 / totalBytes));
    note.textContent = TEXT.progress(percent);
    if (!downloading) return;
    meter.value = percent;
    // Every byte is in: what follows is the installation, which is not stopped half-way.
    if (receivedBytes >= totalBytes) cancelButton.hidden = true;
  }

  const bridge = window.CorvensteadHost;
  if (bridge && typeof bridge.listen === 'function') {
    Promise.resolve(bridge.listen(PROGRESS_EVENT, (event) => showProgress(isObject(event) ? event.payload : undefined)))
      .catch(() => undefined);
  }

  // ---- Opening and closing -------------------------------------------------------------------------

  const failSafe = (body) => (...args) => {
    Promise.resolve().then(() => body(...args)).catch((failure) => {
      if (typeof window.status === 'function') window.status(failureText(failure) ?? TEXT.unavailable, 'error');
    });
  };

  entry.addEventListener('click', () => {
    if (document.querySelector('dialog[open]')) return;
    prompted = false;
    lastResource = null;
    dialog.showModal();
    closeButton.focus();
    failSafe(refresh)();
  });
  dialog.addEventListener('close', () => {
    if (prompt.open) prompt.close();
    if (entry.isConnected && !entry.hidden) entry.focus();
  });
  closeButton.addEventListener('click', () => dialog.close());
  retryButton.addEventListener('click', failSafe(() => refresh()));
  cancelButton.addEventListener('click', failSafe(cancelDownload));
  downloadButton.addEventListener('click', () => offerDownload());
  importButton.addEventListener('click', failSafe(() => perform('portrait_package_import')));
  notNow.addEventListener('click', () => prompt.close());
  confirmButton.addEventListener('click', () => {
    if (busy || !showing() || !allowsDownload(lastResource)) return;
    confirmButton.disabled = true;
    prompt.close();
    failSafe(perform)('portrait_package_download');
  });

  Object.defineProperty(window, 'QMSPortraitResourceStatusG276', {
    value: requestStatus, writable: true, enumerable: true, configurable: true,
  });
  Object.defineProperty(window, 'KVPortraitResourceUI', {
    value: Object.freeze({
      check() {
        lastResource = null;
        prompted = false;
        return refresh();
      },
      busy: () => busy,
    }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
