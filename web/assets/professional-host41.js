// Page side of the updater: `CorvensteadUpdaterNativeBridge` over the eight update commands and the
// progress event, the post-update notice kept in the page's local storage, and the start-up gate
// that holds New and Open back until the start-up update check has settled.
//
// Globals published here:
//   CorvensteadUpdaterNativeBridge (frozen; only when the host bridge exists)
//     { getVersion, checkForUpdates, installUpdate(version), cancelUpdateDownload, restartToUpdate,
//       getChangelogHistory,
//       getPostUpdateNotice, acknowledgePostUpdateNotice(version), getUpdateSettings,
//       setUpdateSettings(settings), subscribeProgress(callback) }
//   QMSProfessionalHost41 { startupPending } (read-only: true while the gate is closed)
//
// The update panel looks for the bridge once, when it starts, so this script runs before it. The
// page decides nothing about releases: every answer is the host's, passed on unchanged.
(() => {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'QMSProfessionalHost41')) return;

  const PROGRESS_EVENT = 'corvenstead-update-progress41';
  const ACK_KEY = 'kv_updates_v41_last_ack_version';
  const GATE_TEXT = 'Finishing the local update configuration check…';
  const GATE_LIMIT_MS = 9000;
  // New and Open wherever the page offers them: the toolbar, the File menu, the start screen and
  // the guided start.
  const HELD_CONTROLS = ['#new', '#open', '#gHome', '#gOpen', '#kv-start-new', '#kv-start-open',
    '[data-kv-action="new"]', '[data-kv-action="open"]'].join(', ');

  const host = window.CorvensteadHost;
  const hostPresent = Boolean(host) && typeof host.invoke === 'function' && typeof host.listen === 'function';

  // ---- Start-up gate ----------------------------------------------------------------------------

  let gateClosed = hostPresent;
  let gateTimer = null;

  function report(text) {
    if (typeof window.status === 'function') window.status(text, 'info');
  }

  function heldControl(target) {
    if (!target || typeof target.closest !== 'function') return null;
    return target.closest(HELD_CONTROLS);
  }

  // Capturing on the window runs before every handler of the document and its elements.
  function holdClick(event) {
    const control = gateClosed ? heldControl(event.target) : null;
    if (!control) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    // The menu's own handler never sees the click, so the menu is closed here, as a click would.
    const menu = control.closest('details');
    if (menu) menu.open = false;
    report(GATE_TEXT);
  }

  // The shell's Ctrl+N and Ctrl+O run the same actions as the buttons, so they wait too; keys typed
  // into a field or a dialog stay theirs.
  function holdShortcut(event) {
    if (!gateClosed || !(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey) return;
    const key = typeof event.key === 'string' ? event.key.toLowerCase() : '';
    if (key !== 'n' && key !== 'o') return;
    const target = event.target;
    if (target && typeof target.closest === 'function' &&
      target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]')) return;
    if (document.querySelector('dialog[open]')) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    report(GATE_TEXT);
  }

  function openGate() {
    if (!gateClosed) return;
    gateClosed = false;
    window.removeEventListener('click', holdClick, true);
    window.removeEventListener('keydown', holdShortcut, true);
    if (gateTimer !== null) window.clearTimeout(gateTimer);
    gateTimer = null;
  }

  // Without the host there is no start-up check to wait for, and New and Open stay as they are.
  if (gateClosed) {
    window.addEventListener('click', holdClick, true);
    window.addEventListener('keydown', holdShortcut, true);
    gateTimer = window.setTimeout(openGate, GATE_LIMIT_MS);
  }

  // The start-up update dialog is the first dialog on the screen.
  const guide = document.getElementById('guide70v');
  if (guide && guide.open && typeof guide.close === 'function') guide.close();

  Object.defineProperty(window, 'QMSProfessionalHost41', {
    value: Object.freeze(Object.defineProperty({}, 'startupPending', { get: () => gateClosed, enumerable: true })),
    writable: false,
    enumerable: true,
    configurable: false,
  });

  if (!hostPresent) return;

  // ---- The bridge ----------------------------------------------------------------------------------

  const invoke = (name, args = {}) => host.invoke(name, args);

  // Opens the gate when the promise settles, and passes its outcome on.
  function settling(promise) {
    return Promise.resolve(promise).finally(openGate);
  }

  function getVersion() {
    return invoke('update_version41');
  }

  function checkForUpdates() {
    let call;
    try {
      call = invoke('update_check41');
    } catch (failure) {
      call = Promise.reject(failure);
    }
    return settling(call);
  }

  function installUpdate(version) {
    return invoke('update_install41', { expectedVersion: version });
  }

  // Stops the running installUpdate's download ({cancelled}); that call then fails with
  // "download-cancelled" and the release stays selected.
  function cancelUpdateDownload() {
    return invoke('update_cancel41');
  }

  function restartToUpdate() {
    return invoke('update_restart41');
  }

  function getChangelogHistory() {
    return invoke('update_history41');
  }

  async function getUpdateSettings() {
    let settings;
    try {
      settings = await invoke('update_settings41');
    } catch (failure) {
      openGate();
      throw failure;
    }
    if (settings !== null && typeof settings === 'object' && settings.checkOnStartup === false) openGate();
    return settings;
  }

  function setUpdateSettings(settings) {
    return invoke('update_set_settings41', { settings });
  }

  function subscribeProgress(callback) {
    return host.listen(PROGRESS_EVENT, (event) => callback(event ? event.payload : undefined));
  }

  // ---- Post-update notice -------------------------------------------------------------------------

  const hasContent = (value) => typeof value === 'string' && value.trim() !== '';

  // The first start records the installed version and shows nothing; a start under another version
  // than the recorded one gives the notice. Storage that cannot be read or written gives none.
  async function getPostUpdateNotice() {
    const version = await getVersion();
    if (!hasContent(version)) return null;
    try {
      const recorded = window.localStorage.getItem(ACK_KEY);
      if (recorded === null) {
        window.localStorage.setItem(ACK_KEY, version);
        return null;
      }
      return recorded === version ? null : { version };
    } catch (_) {
      return null;
    }
  }

  // Records the notice as seen, only while it is still the installed version's.
  async function acknowledgePostUpdateNotice(version) {
    const installed = await getVersion();
    if (!hasContent(installed) || installed !== version) return false;
    try {
      window.localStorage.setItem(ACK_KEY, installed);
      return true;
    } catch (_) {
      return false;
    }
  }

  Object.defineProperty(window, 'CorvensteadUpdaterNativeBridge', {
    value: Object.freeze({
      getVersion,
      checkForUpdates,
      installUpdate,
      cancelUpdateDownload,
      restartToUpdate,
      getChangelogHistory,
      getPostUpdateNotice,
      acknowledgePostUpdateNotice,
      getUpdateSettings,
      setUpdateSettings,
      subscribeProgress,
    }),
    writable: false,
    enumerable: true,
    configurable: false,
  });
})();
