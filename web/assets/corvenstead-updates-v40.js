// Update panel: the software update dialog with its states (checking, download progress,
// verification, the restart into the new version and its retry), the release history, the
// start-up preference, the About dialog, their Help and Settings menu entries and a small status
// indicator. It runs the start-up check unless the preference says not to.
//
// Every decision about channels, signatures and installers is the host's: the panel shows the
// answers of `CorvensteadUpdaterNativeBridge`, which it looks for once, when it starts. What it does
// decide is that restarting into an update never discards unsaved work without a question.
//
// While the installer downloads, "Cancel download" asks the host to stop the transfer
// (`cancelUpdateDownload`); the preparation then fails with "download-cancelled", nothing was
// prepared and the release is still selected, so the panel offers it again.
//
// Page events: "corvenstead:update-ui-state" {status, mode} on the document after every status
// change; "kv:open-software-updates" on the document opens the dialog and checks.
(() => {
  'use strict';
  if (window.__KV_UPDATES_V40__) return;
  window.__KV_UPDATES_V40__ = true;

  // Only the studio page carries the menu bar, the workspace and the body class.
  const menubar = document.querySelector('.kv-menubar');
  if (!menubar || !document.querySelector('.workspace') || !document.body ||
    !String(document.body.className).split(/\s+/).includes('kv-ui')) return;

  const STATUSES = Object.freeze({
    idle: ['Updates ready when you are', 'Check for new releases from Help.', '↻'],
    checking: ['Checking for updates…', 'Connecting to the approved update service.', '↻'],
    current: ['You\'re up to date', 'The installed version is current.', '✓'],
    available: ['An update is ready', 'Review the release notes before installing.', '↥'],
    downloading: ['Downloading your update…', 'You can monitor the download here.', '↻'],
    verifying: ['Verifying signed update…', 'The trusted native updater is checking the package.', '↻'],
    installing: ['Installing update…', 'Do not close or modify your project until the installer finishes.', '↻'],
    'restart-needed': ['Update step complete', 'Reopen Corvenstead as directed by the native installer.', '↻'],
    'install-retry-available': ['Installer did not complete',
      'Check the installed version before retrying the verified package.', '↻'],
    offline: ['Unable to reach updates', 'Corvenstead remains usable offline.', '!'],
    error: ['Couldn\'t complete the update check', 'Your current application remains available.', '!'],
    'signature-invalid': ['Update blocked for your protection',
      'The signature did not validate. Installation is disabled; never bypass this check.', '!'],
    recovery: ['Update interrupted', 'Your installed version may not have changed. Review recovery guidance.', '!'],
  });

  const GUIDANCE = Object.freeze({
    'signature-invalid': 'No override is available. Contact Corvenstead support and retry only after the release is corrected.',
    'install-retry-available': 'First check the installed version. If it has not changed, you may retry the retained signed installer without downloading it again.',
    recovery: 'Reopen the installed application and check its version before retrying. Save project backups normally.',
    offline: 'You can create, edit and save projects normally. Release history is available separately.',
    installing: 'Protect your work while the native installer runs.',
  });

  const INDICATOR = Object.freeze({
    available: '↥ Update available',
    'signature-invalid': '⚠ Update blocked',
    recovery: '⚠ Update needs attention',
    'install-retry-available': '⚠ Update needs attention',
  });

  const TEXT = Object.freeze({
    timedOut: 'Update check timed out; continue working and try later.',
    unexpected: 'An unexpected update error occurred.',
    invalidReply: 'Invalid updater response.',
    noBridgeStartup: 'Native updater connection required.',
    noBridgeCheck: 'The native updater connection has not been installed.',
    preparingStartup: 'Preparing the startup update check…',
    alreadyPrepared: 'A signed update is already prepared. Save your work and use the installer action, or restart the app to check again.',
    requesting: 'Requesting signed update from the trusted native updater.',
    prepared: 'Signed update prepared. Save your project, then reopen Corvenstead to launch installation.',
    launching: 'Launching the previously verified installer.',
    launchReturned: 'Installer launch returned. Verify the installed version after reopening Corvenstead.',
    noNotes: 'Release notes have not yet been provided for this version.',
    verifyingBytes: 'Authenticity checks run in the trusted native updater.',
    installingBytes: 'Waiting for the native installer.',
    historyTitle: 'What’s new in Corvenstead',
    noticeTitle: 'Updated to version ',
    noHistory: 'No release notes are bundled or cached on this device yet. The native application must ship its current notes and historical cache for offline access.',
    noDetails: 'No details provided.',
    settingsMissing: 'Native settings are not connected.',
    settingSaved: 'Preference saved.',
    settingFailed: 'Could not save preference: ',
    modeNative: 'CORVENSTEAD SOFTWARE UPDATES',
    modeMissing: 'NATIVE UPDATER CONNECTION REQUIRED',
    aboutNative: 'Updates are managed by the native Corvenstead host.',
    aboutMissing: 'The native updater has not been connected.',
    leaveTitle: 'Install the update now?',
    leaveNote: 'Corvenstead closes to install the update. Save your project first, or discard the changes.',
    leaveButton: 'Install and restart',
  });

  // How long the page waits for each call; the host's operation itself goes on.
  const LIMITS = Object.freeze({ version: 5000, check: 8000, settings: 2500, notice: 2000 });
  const VERSION_LENGTH = 80;
  const FAILURE_LENGTH = 280;
  const HISTORY_ENTRIES = 80;
  const PROGRESS_STATUSES = new Set(['downloading', 'verifying', 'installing', 'restart-needed',
    'install-retry-available', 'signature-invalid', 'recovery', 'error']);
  // These end the running work; the first three also arrive when nothing runs.
  const ENDING_STATUSES = new Set(['signature-invalid', 'recovery', 'error', 'restart-needed', 'install-retry-available']);
  const UNPROMPTED_STATUSES = new Set(['recovery', 'signature-invalid', 'install-retry-available']);
  const PREPARED_STATUSES = new Set(['restart-needed', 'install-retry-available']);
  const RUNNING_STATUSES = new Set(['downloading', 'verifying', 'installing']);
  const NOTES_STATUSES = new Set(['available', 'downloading', 'verifying', 'installing', 'restart-needed']);
  const PROTECTED_CONTROLS = ['#new', '#open', '#save', '[data-kv-action="new"]', '[data-kv-action="open"]',
    '[data-kv-action="save"]'].map((selector) => 'button' + selector).join(', ');
  const BRIDGE_FUNCTIONS = ['getVersion', 'checkForUpdates', 'installUpdate', 'subscribeProgress',
    'getChangelogHistory', 'getUpdateSettings', 'setUpdateSettings'];

  const found = window.CorvensteadUpdaterNativeBridge;
  const complete = found !== null && typeof found === 'object' &&
    BRIDGE_FUNCTIONS.every((name) => typeof found[name] === 'function');
  const bridge = complete ? found : null;
  const mode = bridge ? 'native' : 'unavailable';

  // ---- Values from outside ----------------------------------------------------------------------------

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

  // The shell's helpers (its script runs earlier among the deferred scripts): firstCharacters cuts
  // by whole characters, never inside a surrogate pair.
  const { element, firstCharacters, giveFocusBack, holdOpenWhile } = window.KVEditorShell;

  function cleanVersion(value) {
    if (typeof value !== 'string') return 'Unknown';
    const trimmed = value.trim();
    return trimmed === '' ? 'Unknown' : firstCharacters(trimmed, VERSION_LENGTH);
  }

  function cleanFailure(failure) {
    if (typeof failure === 'string') return firstCharacters(failure, FAILURE_LENGTH);
    if (failure !== null && typeof failure === 'object' && typeof failure.message === 'string') {
      return firstCharacters(failure.message, FAILURE_LENGTH);
    }
    return TEXT.unexpected;
  }

  function failureCode(failure) {
    return failure !== null && typeof failure === 'object' && typeof failure.code === 'string'
      ? failure.code.toLowerCase() : '';
  }

  function classify(failure) {
    switch (failureCode(failure)) {
      case 'signature-invalid':
      case 'invalid_signature':
        return 'signature-invalid';
      case 'offline':
      case 'network_unavailable':
      case 'timeout':
      case 'dns':
        return 'offline';
      case 'interrupted':
      case 'installer_failure':
      case 'insufficient_disk':
        return 'recovery';
      default:
        return 'error';
    }
  }

  // A bridge call as a promise, a synchronous throw included.
  function call(body) {
    try {
      return Promise.resolve(body());
    } catch (failure) {
      return Promise.reject(failure);
    }
  }

  // Stops waiting after `ms`; the timers are the page's, so a test clock drives them.
  function within(promise, ms) {
    return new Promise((resolve, reject) => {
      const timer = window.setTimeout(() => reject({ code: 'timeout', message: TEXT.timedOut }), ms);
      promise.then((value) => {
        window.clearTimeout(timer);
        resolve(value);
      }, (failure) => {
        window.clearTimeout(timer);
        reject(failure);
      });
    });
  }

  // A size as the byte label writes it: megabytes with one decimal from 1,048,576 bytes, else whole
  // kilobytes. Downloads report often, so the text is formed again only when the shown figure can
  // have changed (a twentieth of a megabyte, or a kilobyte).
  function sizeLabel(cache, bytes) {
    const key = bytes >= 1048576 ? Math.floor(bytes * 20 / 1048576) : -1 - Math.round(bytes / 1024);
    if (key !== cache.key) {
      cache.key = key;
      cache.text = bytes >= 1048576 ? (bytes / 1048576).toFixed(1) + ' MB' : Math.round(bytes / 1024) + ' KB';
    }
    return cache.text;
  }

  // ---- Panel state --------------------------------------------------------------------------------

  const state = {
    status: 'idle',
    message: null,
    installed: 'Unknown',
    info: null,  // { latest, notes, date } of the offered release
    history: [],
    checking: false,
    working: false,  // a preparation or an installer start
    preparing: false,  // the running work is a preparation
    cancelling: false,  // its download was asked to stop
    startupPending: false,
    retryVersion: null,
    notice: null,
    setting: true,
    received: 0,
    total: null,
  };

  // ---- Elements --------------------------------------------------------------------------------------

  function button(text, attributes = {}) {
    return element('button', { type: 'button', ...attributes }, text);
  }

  // A dialog's head: the small label, the title and the close button.
  function dialogHead(label, titleId, title, closeLabel) {
    const head = element('header', { className: 'kv-update-head' });
    const words = element('div', { className: 'kv-update-head-text' });
    const heading = element('h2', { id: titleId, className: 'kv-update-title' }, title);
    words.append(element('p', { className: 'kv-update-label' }, label), heading);
    const close = button('×', { className: 'kv-update-x', 'aria-label': closeLabel });
    head.append(words, close);
    return { head, words, heading, close };
  }

  function dialogShell(id, titleId) {
    return element('dialog', { id, className: 'kv-update-dialog-frame', 'aria-labelledby': titleId });
  }

  const view = {};

  function buildUpdateDialog() {
    const dialog = dialogShell('kv-update-dialog', 'kv-update-title');
    const { head, words, close } = dialogHead('SOFTWARE UPDATES', 'kv-update-title', 'Corvenstead Studio updates', 'Close update window');
    close.id = 'kv-update-close';
    words.append(element('p', { className: 'kv-update-caption' }, 'Small improvements. A smoother creative flow.'));

    const body = element('div', { className: 'kv-update-body' });
    view.mode = element('p', { id: 'kv-update-mode', className: 'kv-update-mode' });
    const stateRow = element('div', { className: 'kv-update-state' });
    view.glyph = element('span', { className: 'kv-update-glyph', 'aria-hidden': 'true' });
    const stateText = element('div', { className: 'kv-update-state-text' });
    view.stateTitle = element('h3', { id: 'kv-update-state-title', className: 'kv-update-state-title' });
    view.stateBody = element('p', { id: 'kv-update-state-body', className: 'kv-update-state-body', role: 'status', 'aria-live': 'polite' });
    stateText.append(view.stateTitle, view.stateBody);
    stateRow.append(view.glyph, stateText);

    const versions = element('div', { className: 'kv-update-versions' });
    const installedBox = element('div', { className: 'kv-update-version' });
    view.installed = element('span', { id: 'kv-update-installed', className: 'kv-update-version-value' }, '—');
    installedBox.append(element('span', { className: 'kv-update-label' }, 'INSTALLED'), view.installed);
    const latestBox = element('div', { className: 'kv-update-version' });
    view.latest = element('span', { id: 'kv-update-latest', className: 'kv-update-version-value' }, '—');
    latestBox.append(element('span', { className: 'kv-update-label' }, 'AVAILABLE'), view.latest);
    versions.append(installedBox, element('span', { className: 'kv-update-arrow', 'aria-hidden': 'true' }, '→'), latestBox);

    view.notesSection = element('section', { className: 'kv-update-notes-section', 'aria-label': 'What has changed' });
    const notesHead = element('div', { className: 'kv-update-notes-head' });
    view.date = element('span', { id: 'kv-update-date', className: 'kv-update-date' });
    notesHead.append(element('h4', {}, 'What has changed'), view.date);
    view.notes = element('div', { id: 'kv-update-notes', className: 'kv-update-notes' });
    view.notesSection.append(notesHead, view.notes);

    view.progressSection = element('section', { id: 'kv-update-progress-section', className: 'kv-update-progress-section' });
    view.progressSection.hidden = true;
    const progressHead = element('div', { className: 'kv-update-progress-head' });
    view.stage = element('span', { id: 'kv-update-stage', className: 'kv-update-stage' }, 'Downloading');
    view.percent = element('span', { id: 'kv-update-percent', className: 'kv-update-percent' });
    progressHead.append(view.stage, view.percent);
    view.meter = element('progress', { id: 'kv-update-meter', className: 'kv-update-meter', max: '100' });
    view.meter.setAttribute('aria-labelledby', 'kv-update-stage');
    view.byteLabel = element('p', { id: 'kv-update-byte-label', className: 'kv-update-byte-label' });
    view.progressSection.append(progressHead, view.meter, view.byteLabel);

    view.guidance = element('p', { id: 'kv-update-guidance', className: 'kv-update-guidance' });
    body.append(view.mode, stateRow, versions, view.notesSection, view.progressSection, view.guidance);

    const buttons = element('div', { className: 'kv-update-buttons' });
    view.changelog = button('View changelog', { id: 'kv-update-changelog' });
    view.later = button('Later', { id: 'kv-update-later' });
    view.check = button('Check again', { id: 'kv-update-check' });
    view.install = button('Install update', { id: 'kv-update-install', className: 'kv-primary' });
    view.retry = button('Retry download', { id: 'kv-update-retry-download', className: 'kv-primary' });
    view.retry.hidden = true;
    view.cancel = button('Cancel download', { id: 'kv-update-cancel' });
    view.cancel.hidden = true;
    view.restart = button('Reopen Corvenstead', { id: 'kv-update-restart', className: 'kv-primary' });
    view.restart.hidden = true;
    buttons.append(view.changelog, view.later, view.check, view.install, view.cancel, view.retry, view.restart);

    dialog.append(head, body, buttons);
    view.close = close;
    view.dialog = dialog;

    close.addEventListener('click', dismissUpdateDialog);
    view.later.addEventListener('click', dismissUpdateDialog);
    view.check.addEventListener('click', () => { check(); });
    view.install.addEventListener('click', () => { prepare(); });
    view.retry.addEventListener('click', () => { retryDownload(); });
    view.cancel.addEventListener('click', () => { cancelDownload(); });
    view.restart.addEventListener('click', () => { startInstaller(); });
    view.changelog.addEventListener('click', () => {
      if (dismissBlocked()) return;
      closeDialog(dialog);
      showHistory();
    });
    holdOpenWhile(dialog, dismissBlocked);
    // Closed anyway while the work runs: it comes back.
    dialog.addEventListener('close', () => {
      if (dismissBlocked() && dialog.isConnected && !dialog.open) dialog.showModal();
    });
    return dialog;
  }

  function buildHistoryDialog() {
    const dialog = dialogShell('kv-update-history-dialog', 'kv-update-history-title');
    const { head, words, heading, close } = dialogHead('RELEASE HISTORY', 'kv-update-history-title', TEXT.historyTitle, 'Close changelog');
    view.historyTitle = heading;
    words.append(element('p', { className: 'kv-update-caption' },
      'Notes remain available whenever the native app has them cached or bundled.'));
    view.historyList = element('div', { id: 'kv-update-history-list', className: 'kv-update-history-list' });
    const foot = element('p', { className: 'kv-update-footnote' }, 'Notes are informational; not a manufacturing certification.');
    const buttons = element('div', { className: 'kv-update-buttons' });
    const done = button('Done', { className: 'kv-primary' });
    buttons.append(done);
    const body = element('div', { className: 'kv-update-body' });
    body.append(view.historyList, foot);
    dialog.append(head, body, buttons);
    close.addEventListener('click', () => closeDialog(dialog));
    done.addEventListener('click', () => closeDialog(dialog));
    dialog.addEventListener('close', acknowledgeNotice);
    view.history = dialog;
    return dialog;
  }

  function buildSettingsDialog() {
    const dialog = dialogShell('kv-update-settings-dialog', 'kv-update-settings-title');
    const { head, words, close } = dialogHead('PREFERENCES', 'kv-update-settings-title', 'Software updates', 'Close update settings');
    words.append(element('p', { className: 'kv-update-caption' }, 'Decide when Corvenstead checks for new releases.'));
    const body = element('div', { className: 'kv-update-body' });
    const row = element('label', { className: 'kv-update-setting' });
    view.autocheck = element('input', { id: 'kv-update-autocheck', type: 'checkbox' });
    view.autocheck.checked = true;
    const words2 = element('span', { className: 'kv-update-setting-text' });
    words2.append(element('strong', {}, 'Automatically check at startup'),
      element('span', { className: 'kv-update-setting-note' }, 'Enabled by default. Offline problems never prevent normal design work.'));
    row.append(view.autocheck, words2);
    view.feedback = element('p', { id: 'kv-update-settings-feedback', className: 'kv-update-feedback', role: 'status', 'aria-live': 'polite' });
    const secure = element('div', { className: 'kv-update-secure' });
    secure.append(element('strong', {}, 'Secure by design'), element('p', {},
      'The native application validates signed updates and selects the trusted release channel. This screen never stores credentials or installs files.'));
    body.append(row, view.feedback, secure);
    const buttons = element('div', { className: 'kv-update-buttons' });
    const done = button('Done', { className: 'kv-primary' });
    buttons.append(done);
    dialog.append(head, body, buttons);
    close.addEventListener('click', () => closeDialog(dialog));
    done.addEventListener('click', () => closeDialog(dialog));
    view.autocheck.addEventListener('change', () => { saveSetting(); });
    view.settings = dialog;
    return dialog;
  }

  function buildAboutDialog() {
    const dialog = dialogShell('kv-update-about-dialog', 'kv-update-about-title');
    const { head, words, close } = dialogHead('ABOUT THE APP', 'kv-update-about-title', 'Corvenstead Studio', 'Close About');
    words.append(element('p', { className: 'kv-update-caption' }, 'Zovudavodi Vazarive Virazazir'));
    const body = element('div', { className: 'kv-update-body' });
    const facts = element('dl', { className: 'kv-update-facts' });
    view.aboutVersion = element('dd', { id: 'kv-update-about-version' }, '—');
    view.aboutStatus = element('dd', { id: 'kv-update-about-status' }, 'Not checked');
    facts.append(element('dt', {}, 'INSTALLED VERSION'), view.aboutVersion, element('dt', {}, 'UPDATE STATUS'), view.aboutStatus);
    view.aboutMode = element('p', { id: 'kv-update-about-mode', className: 'kv-update-mode-line' });
    body.append(facts, view.aboutMode);
    const buttons = element('div', { className: 'kv-update-buttons' });
    const changelog = button('View changelog');
    const checkNow = button('Check for updates', { className: 'kv-primary' });
    buttons.append(changelog, checkNow);
    dialog.append(head, body, buttons);
    close.addEventListener('click', () => closeDialog(dialog));
    changelog.addEventListener('click', () => {
      closeDialog(dialog);
      showHistory();
    });
    checkNow.addEventListener('click', () => {
      closeDialog(dialog);
      openUpdateDialog();
      check();
    });
    view.about = dialog;
    return dialog;
  }

  function buildIndicator() {
    const indicator = button('', { id: 'kv-update-indicator', className: 'kv-update-indicator', 'aria-label': 'Open software update status' });
    indicator.hidden = true;
    indicator.addEventListener('click', openUpdateDialog);
    menubar.after(indicator);
    view.indicator = indicator;
  }

  function menuNamed(name) {
    for (const menu of document.querySelectorAll('details.kv-menu')) {
      const summary = menu.querySelector('summary');
      if (summary && summary.textContent.trim() === name) return menu;
    }
    return null;
  }

  function menuEntry(menu, text, run) {
    const items = menu && menu.querySelector('.kv-menu-items');
    if (!items) return;
    const entry = button(text, { role: 'menuitem' });
    entry.dataset.kvSupport183 = 'updates';
    entry.addEventListener('click', () => {
      menu.open = false;
      run();
    });
    items.append(entry);
  }

  function buildMenus() {
    const help = menuNamed('Help');
    if (help) {
      for (const placeholder of help.querySelectorAll('[data-kv-action="unavailable"]')) placeholder.remove();
      menuEntry(help, 'Check for Updates…', () => {
        openUpdateDialog();
        check();
      });
      menuEntry(help, 'View Changelog…', showHistory);
      menuEntry(help, 'About Corvenstead Studio…', showAbout);
    }
    menuEntry(menuNamed('Settings'), 'Updates…', showSettings);
  }

  // ---- Dialogs ------------------------------------------------------------------------------------

  const returnFocus = new Map();

  // A dialog already open stays open; while another dialog of the page is open, the request is
  // dropped. False when the dialog is not open afterwards.
  function openDialog(dialog) {
    if (dialog.open) return true;
    if (document.querySelector('dialog[open]')) return false;
    const focused = document.activeElement;
    returnFocus.set(dialog, focused && focused !== document.body ? focused : null);
    dialog.showModal();
    return true;
  }

  function closeDialog(dialog) {
    if (dialog.open) dialog.close();
  }

  function restoreFocus(dialog) {
    const focused = returnFocus.get(dialog);
    returnFocus.delete(dialog);
    giveFocusBack(dialog, focused);
  }

  function openUpdateDialog() {
    return openDialog(view.dialog);
  }

  // Only the download itself can be stopped: verification and preparation take moments.
  function cancellable() {
    return state.preparing && state.status === 'downloading' && bridge !== null &&
      typeof bridge.cancelUpdateDownload === 'function';
  }

  function dismissBlocked() {
    return state.working && RUNNING_STATUSES.has(state.status);
  }

  function dismissUpdateDialog() {
    if (!dismissBlocked()) closeDialog(view.dialog);
  }

  // ---- Rendering -----------------------------------------------------------------------------------

  // What each element was last given: an unchanged text is not written again.
  const written = new WeakMap();

  function setText(node, text) {
    if (written.get(node) === text) return;
    written.set(node, text);
    node.textContent = text;
  }

  let announced = null;

  function render() {
    const status = state.status;
    const [title, body, glyph] = STATUSES[status];
    setText(view.stateTitle, title);
    setText(view.stateBody, state.message ?? body);
    setText(view.glyph, glyph);
    view.dialog.dataset.status = status;
    setText(view.installed, state.installed);
    setText(view.aboutVersion, state.installed);
    setText(view.latest, state.info ? state.info.latest : status === 'current' ? state.installed : '—');
    setText(view.aboutStatus, title);

    const busy = state.checking || state.working;
    view.install.hidden = status !== 'available';
    view.install.disabled = busy || !bridge || !(state.info && state.info.latest);
    view.retry.hidden = !(status === 'error' && state.retryVersion !== null);
    view.retry.disabled = busy;
    view.cancel.hidden = !cancellable();
    view.cancel.disabled = state.cancelling;
    view.check.disabled = busy || PREPARED_STATUSES.has(status);
    const blocked = dismissBlocked();
    view.later.disabled = blocked;
    view.close.disabled = blocked;
    view.restart.hidden = !(PREPARED_STATUSES.has(status) && bridge && typeof bridge.restartToUpdate === 'function');
    view.restart.disabled = state.working;
    setText(view.restart, status === 'install-retry-available' ? 'Retry verified installer' : 'Reopen Corvenstead');

    view.progressSection.hidden = !RUNNING_STATUSES.has(status);
    view.notesSection.hidden = !NOTES_STATUSES.has(status);
    setText(view.date, state.info ? state.info.date : '');
    setText(view.notes, state.info && state.info.notes !== '' ? state.info.notes : TEXT.noNotes);
    renderProgress();

    setText(view.guidance, GUIDANCE[status] ?? '');
    const indicator = INDICATOR[status];
    view.indicator.hidden = indicator === undefined;
    setText(view.indicator, indicator ?? '');
    view.indicator.dataset.status = status;
  }

  // The progress section alone: what a progress event of the running status changes.
  const receivedSize = { key: NaN, text: '' };
  const totalSize = { key: NaN, text: '' };
  let meterShown;  // the bar's value, null when indeterminate
  let receivedShown = null;
  let totalShown = null;

  function renderProgress() {
    const status = state.status;
    setText(view.stage, STATUSES[status][0]);
    if (status === 'downloading' && state.total !== null) {
      const percent = Math.min(100, Math.max(0, Math.floor(state.received / state.total * 100)));
      if (percent !== meterShown) {
        meterShown = percent;
        view.meter.setAttribute('value', String(percent));
        setText(view.percent, percent + '%');
      }
      const received = sizeLabel(receivedSize, state.received);
      const total = sizeLabel(totalSize, state.total);
      if (received !== receivedShown || total !== totalShown) {
        receivedShown = received;
        totalShown = total;
        setText(view.byteLabel, received + ' of ' + total);
      }
      return;
    }
    if (meterShown !== null) {
      meterShown = null;
      view.meter.removeAttribute('value');
    }
    receivedShown = null;
    totalShown = null;
    setText(view.percent, '');
    setText(view.byteLabel, status === 'verifying' ? TEXT.verifyingBytes : status === 'installing' ? TEXT.installingBytes : '');
  }

  // Shows a status (one outside the table is ignored); a message replaces the default body.
  function show(status, message) {
    if (!Object.prototype.hasOwnProperty.call(STATUSES, status)) return;
    state.status = status;
    state.message = typeof message === 'string' && message !== '' ? message : null;
    render();
    if (announced === status) return;
    announced = status;
    document.dispatchEvent(new CustomEvent('corvenstead:update-ui-state', { detail: { status, mode } }));
  }

  // ---- Project controls ------------------------------------------------------------------------------

  // Each held button with the state its owner last asked for. The session layer keeps setting these
  // buttons as it renders; while the work runs such a change is remembered and undone at once.
  let held = null;
  let heldObserver = null;

  function protectControls() {
    if (held !== null) return;
    held = new Map();
    for (const control of document.querySelectorAll(PROTECTED_CONTROLS)) {
      held.set(control, control.disabled);
      control.disabled = true;
    }
    if (typeof MutationObserver !== 'function') return;
    heldObserver = new MutationObserver((records) => {
      if (held === null) return;
      // Each control once: its state now is the owner's last wish, read before it is held again.
      for (const control of new Set(records.map((record) => record.target))) {
        if (!held.has(control)) continue;
        held.set(control, control.disabled);
        if (!control.disabled) control.disabled = true;
      }
      // Our own writes above are not the owner's wishes.
      heldObserver.takeRecords();
    });
    for (const control of held.keys()) heldObserver.observe(control, { attributes: true, attributeFilter: ['disabled'] });
  }

  function releaseControls() {
    if (held === null) return;
    if (heldObserver !== null) {
      for (const record of heldObserver.takeRecords()) {
        if (held.has(record.target)) held.set(record.target, record.target.disabled);
      }
      heldObserver.disconnect();
      heldObserver = null;
    }
    const restore = held;
    held = null;
    for (const [control, disabled] of restore) if (control.isConnected) control.disabled = disabled;
  }

  function endWork() {
    state.working = false;
    state.preparing = false;
    state.cancelling = false;
    releaseControls();
  }

  // ---- Check -------------------------------------------------------------------------------------------

  let checksBegun = 0;

  async function check({ startup = false } = {}) {
    if (state.checking || state.working) return;
    // A host check would discard the prepared installer.
    if (PREPARED_STATUSES.has(state.status)) {
      show(state.status, TEXT.alreadyPrepared);
      return;
    }
    if (!bridge) {
      show('error', TEXT.noBridgeCheck);
      return;
    }
    state.info = null;
    state.checking = true;
    checksBegun += 1;
    const run = checksBegun;
    if (startup) openUpdateDialog();
    show('checking');
    try {
      const installed = await within(call(() => bridge.getVersion()), LIMITS.version);
      state.installed = cleanVersion(installed);
      const reply = await within(call(() => bridge.checkForUpdates()), LIMITS.check);
      if (!isObject(reply)) throw TEXT.invalidReply;
      if (reply.currentVersion !== undefined && reply.currentVersion !== null) state.installed = cleanVersion(reply.currentVersion);
      if (reply.available === true && typeof reply.latestVersion === 'string' && reply.latestVersion.trim() !== '') {
        state.info = {
          latest: cleanVersion(reply.latestVersion),
          notes: typeof reply.notes === 'string' ? reply.notes : '',
          date: typeof reply.publishedAt === 'string' ? reply.publishedAt : '',
        };
      }
      state.checking = false;
      const found = state.info !== null;
      show(found ? 'available' : 'current');
      await refreshHistory();
      // A check asked for while the history was read (from the menu) has the dialog now: the
      // start-up check closes it only while no later one has begun.
      if (startup && !found && run === checksBegun) {
        closeDialog(view.dialog);
        await showNoticeIfDue();
      }
    } catch (failure) {
      state.checking = false;
      show(classify(failure), cleanFailure(failure));
      if (startup) {
        closeDialog(view.dialog);
        await showNoticeIfDue();
      }
    } finally {
      state.checking = false;
      if (startup) state.startupPending = false;
    }
  }

  // ---- Preparation and the installer -------------------------------------------------------------

  async function prepare() {
    const offered = state.info && state.info.latest;
    if (state.status !== 'available' || !offered || state.checking || state.working || !bridge) return;
    state.retryVersion = null;
    state.working = true;
    state.preparing = true;
    state.cancelling = false;
    state.received = 0;
    state.total = null;
    protectControls();
    show('downloading', TEXT.requesting);
    try {
      await call(() => bridge.installUpdate(offered));
      endWork();
      // The reply alone is authoritative, whatever progress events were missed.
      if (RUNNING_STATUSES.has(state.status) || state.status === 'available') show('restart-needed', TEXT.prepared);
      else render();
    } catch (failure) {
      endWork();
      const code = failureCode(failure);
      if (code === 'download-failed') state.retryVersion = offered;
      // Stopped by the user: the host kept the release selected, so it is offered as before.
      if (code === 'download-cancelled' && state.info && state.info.latest === offered) show('available', cleanFailure(failure));
      else show(classify(failure), cleanFailure(failure));
    }
  }

  async function cancelDownload() {
    if (!cancellable() || state.cancelling) return;
    state.cancelling = true;
    render();
    try {
      const reply = await call(() => bridge.cancelUpdateDownload());
      // Nothing was downloading any more (the bytes were in): the preparation goes on.
      if (isObject(reply) && reply.cancelled === false && state.preparing) state.cancelling = false;
    } catch (_) {
      if (state.preparing) state.cancelling = false;
    }
    render();
  }

  async function retryDownload() {
    const version = state.retryVersion;
    if (version === null || state.checking || state.working) return;
    state.retryVersion = null;
    await check();
    if (state.status === 'available' && state.info && state.info.latest === version) await prepare();
  }

  // The installer ends the program without the window's close question, so unsaved work is asked
  // about here, before anything is sent.
  async function mayLeaveForInstaller() {
    try {
      const unsaved = window.KVUnsavedWork;
      if (unsaved && typeof unsaved.askToLeave === 'function') {
        return (await unsaved.askToLeave(TEXT.leaveTitle, TEXT.leaveNote)) === true;
      }
      if (typeof window.confirmAction === 'function') {
        return (await window.confirmAction(TEXT.leaveTitle, TEXT.leaveNote, TEXT.leaveButton)) === true;
      }
      return true;
    } catch (_) {
      return false;
    }
  }

  const installerReady = () => !state.working && bridge !== null && typeof bridge.restartToUpdate === 'function' &&
    PREPARED_STATUSES.has(state.status);

  let askingToLeave = false;

  async function startInstaller() {
    if (!installerReady() || askingToLeave) return;
    askingToLeave = true;
    let leave;
    try {
      leave = await mayLeaveForInstaller();
    } finally {
      askingToLeave = false;
    }
    if (!leave || !installerReady()) return;
    state.working = true;
    protectControls();
    show('installing', TEXT.launching);
    try {
      await call(() => bridge.restartToUpdate());
      show('restart-needed', TEXT.launchReturned);
    } catch (failure) {
      const code = failureCode(failure);
      const retry = code === 'installer_failure' || code === 'retry-check-unavailable';
      show(retry ? 'install-retry-available' : classify(failure), cleanFailure(failure));
    } finally {
      endWork();
      show(state.status);
    }
  }

  // ---- Progress events ------------------------------------------------------------------------------

  function onProgress(payload) {
    if (!isObject(payload) || !PROGRESS_STATUSES.has(payload.status)) return;
    const status = payload.status;
    if (!state.working && !UNPROMPTED_STATUSES.has(status)) return;
    if (ENDING_STATUSES.has(status)) endWork();
    const received = payload.receivedBytes;
    const total = payload.totalBytes;
    state.received = typeof received === 'number' && Number.isFinite(received) && received >= 0 ? received : 0;
    state.total = typeof total === 'number' && Number.isFinite(total) && total > 0 ? total : null;
    const message = typeof payload.message === 'string' && payload.message !== '' ? firstCharacters(payload.message, FAILURE_LENGTH) : null;
    // The same status with the same message: only the progress section changes.
    if (status === state.status && message === state.message && state.working) {
      renderProgress();
      return;
    }
    show(status, message);
  }

  // ---- Release history and the post-update notice ------------------------------------------------

  async function refreshHistory() {
    if (!bridge) return;
    try {
      const reply = await call(() => bridge.getChangelogHistory());
      if (Array.isArray(reply)) {
        state.history = reply
          .filter((entry) => isObject(entry) && typeof entry.version === 'string')
          .slice(0, HISTORY_ENTRIES)
          .map((entry) => ({
            version: cleanVersion(entry.version),
            notes: typeof entry.notes === 'string' ? entry.notes : '',
            date: typeof entry.date === 'string' ? entry.date : '',
          }));
      }
    } catch (_) {
      // The previous list stays.
    }
    renderHistory();
  }

  function renderHistory() {
    const list = view.historyList;
    while (list.firstChild) list.firstChild.remove();
    if (state.history.length === 0) {
      list.append(element('p', { className: 'kv-update-history-empty' }, TEXT.noHistory));
      return;
    }
    for (const entry of state.history) {
      const article = element('article', { className: 'kv-update-history-entry' });
      article.append(element('h3', {}, 'Version ' + entry.version));
      if (entry.date !== '') article.append(element('p', { className: 'kv-update-date' }, entry.date));
      article.append(element('p', { className: 'kv-update-history-notes' }, entry.notes !== '' ? entry.notes : TEXT.noDetails));
      list.append(article);
    }
  }

  async function showHistory() {
    await refreshHistory();
    openDialog(view.history);
  }

  async function showNoticeIfDue() {
    if (!bridge || typeof bridge.getPostUpdateNotice !== 'function') return;
    let notice;
    try {
      notice = await within(call(() => bridge.getPostUpdateNotice()), LIMITS.notice);
    } catch (_) {
      return;
    }
    if (!isObject(notice)) return;
    const version = cleanVersion(notice.version);
    if (version === 'Unknown' || version !== state.installed) return;
    await refreshHistory();
    if (typeof notice.notes === 'string' && notice.notes !== '' && !state.history.some((entry) => entry.version === version)) {
      state.history.unshift({ version, notes: notice.notes, date: '' });
    }
    renderHistory();
    state.notice = version;
    setText(view.historyTitle, TEXT.noticeTitle + version);
    if (!openDialog(view.history)) {
      // Not seen: it comes again at the next start.
      state.notice = null;
      setText(view.historyTitle, TEXT.historyTitle);
    }
  }

  function acknowledgeNotice() {
    const version = state.notice;
    if (version === null) return;
    state.notice = null;
    setText(view.historyTitle, TEXT.historyTitle);
    if (typeof bridge.acknowledgePostUpdateNotice === 'function') {
      call(() => bridge.acknowledgePostUpdateNotice(version)).catch(() => undefined);
    }
  }

  // ---- Preferences and About -------------------------------------------------------------------------

  async function showSettings() {
    if (bridge) {
      try {
        const settings = await call(() => bridge.getUpdateSettings());
        state.setting = !(isObject(settings) && settings.checkOnStartup === false);
      } catch (_) {
        // The last known value stays.
      }
    }
    view.autocheck.checked = state.setting;
    view.autocheck.disabled = !bridge;
    setText(view.feedback, bridge ? '' : TEXT.settingsMissing);
    openDialog(view.settings);
  }

  async function saveSetting() {
    if (!bridge) return;
    const wanted = view.autocheck.checked;
    view.autocheck.disabled = true;
    try {
      await call(() => bridge.setUpdateSettings({ checkOnStartup: wanted }));
      state.setting = wanted;
      setText(view.feedback, TEXT.settingSaved);
    } catch (failure) {
      view.autocheck.checked = !wanted;
      setText(view.feedback, TEXT.settingFailed + cleanFailure(failure));
    } finally {
      view.autocheck.disabled = false;
    }
  }

  async function showAbout() {
    if (bridge) {
      try {
        state.installed = cleanVersion(await within(call(() => bridge.getVersion()), LIMITS.version));
      } catch (_) {
        // The version known so far stays.
      }
    }
    render();
    openDialog(view.about);
  }

  // ---- Start-up ----------------------------------------------------------------------------------------

  async function startup() {
    if (!bridge) {
      show('error', TEXT.noBridgeStartup);
      return;
    }
    // At once, so that no other first-run dialog takes the screen first.
    openUpdateDialog();
    show('checking', TEXT.preparingStartup);
    let checkOnStartup = true;
    try {
      const settings = await within(call(() => bridge.getUpdateSettings()), LIMITS.settings);
      checkOnStartup = !(isObject(settings) && settings.checkOnStartup === false);
    } catch (_) {
      // An unreadable preference is the default.
    }
    state.setting = checkOnStartup;
    if (!checkOnStartup) {
      try {
        state.installed = cleanVersion(await within(call(() => bridge.getVersion()), LIMITS.version));
      } catch (_) {
        // Shown as unknown.
      }
      show('idle');
      closeDialog(view.dialog);
      await showNoticeIfDue();
      return;
    }
    state.startupPending = true;
    await check({ startup: true });
  }

  // ---- Activation -----------------------------------------------------------------------------------

  const dialogs = [buildUpdateDialog(), buildHistoryDialog(), buildSettingsDialog(), buildAboutDialog()];
  for (const dialog of dialogs) {
    dialog.addEventListener('close', () => restoreFocus(dialog));
    document.body.append(dialog);
  }
  buildIndicator();
  buildMenus();
  setText(view.mode, bridge ? TEXT.modeNative : TEXT.modeMissing);
  setText(view.aboutMode, bridge ? TEXT.aboutNative : TEXT.aboutMissing);
  renderHistory();

  document.addEventListener('kv:open-software-updates', () => {
    openUpdateDialog();
    check();
  });

  if (bridge) {
    let unsubscribe = null;
    let leaving = false;
    call(() => bridge.subscribeProgress(onProgress)).then((stop) => {
      if (typeof stop !== 'function') return;
      if (leaving) stop();
      else unsubscribe = stop;
    }, () => undefined);
    window.addEventListener('pagehide', () => {
      leaving = true;
      if (unsubscribe !== null) unsubscribe();
      unsubscribe = null;
    });
  }

  show('idle');
  startup();
})();
