// The Design Library panel: one dialog with the user's projects, artwork, the online collection,
// favourites and trash, a detail dialog, and the three actions that bring a design into the
// workspace (open a stored project, use personal artwork, use a collection design), the save
// dialog that stores the workspace as a library project, and the actions that change the library:
// item edits, duplicates, trash and purge, imports, the integrity check, recovered files and the
// backup and its restore.
//
// Every host call of the panel goes through one chain, so list refreshes, thumbnails and library
// changes never overlap. A foreground action (open, use artwork, use design) waits for the chain
// to drain and then holds it closed until it ends; only the cancel of a running download is sent
// beside it, so that it reaches the host while the download still runs. Counters make late answers
// of closed, superseded or cancelled work stale: they are dropped, never shown.
//
// Published: KVDesignLibraryNative { drainClosedLibrary, open, openSaveDialog, refreshPersonal,
// refreshCollection, openProjectItem, usePersonalArtwork, useCollectionDesign, saving,
// busy, getActiveProject, getState }, and the hidden launcher button `kv57-browse` that other scripts click.
(() => {
  'use strict';

  if (window.__KV_DESIGN_LIBRARY_NATIVE_V1__) return;
  Object.defineProperty(window, '__KV_DESIGN_LIBRARY_NATIVE_V1__', { value: true });

  const MAX_THUMB_URLS = 160;
  const THUMB_MARGIN_PX = 120;
  // The host's words that the user has chosen, in the host's file dialog, what long library work
  // takes: the backup's file (writing begins), the backup to restore, the files or folder to import.
  const CHOSEN_EVENTS = {
    backup: 'corvenstead-library-backup-writing',
    restore: 'corvenstead-library-backup-reading',
    import: 'corvenstead-library-import-reading',
  };

  const TEXT = {
    noHost: 'Native Design Library requires the Corvenstead desktop application.',
    fallback: 'The operation could not complete. Please try again.',
    previewOnly: 'Desktop preview only — native personal storage requires the Windows app.',
    storageUnlisted: 'Local personal storage',
    checking: 'Checking Corvenstead Collection…',
    cachedIntegrity: 'Cached collection artwork failed integrity verification',
    notCached: 'Collection design is not cached locally yet',
    notConnected: 'Online Corvenstead Collection is not connected. Personal files remain available offline.',
    endpointHint: 'A collection endpoint must be configured to browse online designs. Your personal library keeps working offline.',
    drainOpen: 'Close the Design Library before choosing a file.',
    noImporter: 'Authorized artwork importer is unavailable.',
    finishFirst: 'Finish the current operation before using a design.',
    useTitle: 'Use artwork from Design Library?',
    useNote: 'This replaces the current artwork in your workspace. Save your project first if you want to keep unsaved changes.',
    useButton: 'Use artwork',
    recommendationPartly: 'Some of the design\'s recommended settings could not be applied: ',
    recommendationScaled: (width, height) => `The design's recommended size was scaled down to ${width} \u00d7 ${height} mm, ` +
      'the largest the design area takes in this artwork\'s proportions.',
    recommendationNone: 'None of the design\'s recommended settings could be applied: ',
    // While the host writes them after the import: it sends the whole project back.
    recommendationApplying: 'Applying the design\'s recommended settings…',
    noAuthority: 'Native project authority is unavailable.',
    previewFirst: 'Apply or discard your artwork preview before opening a saved project. You can still choose artwork or a collection design here.',
    openPreview: 'Apply or discard your current preview before opening a saved project.',
    usePreview: 'Apply or discard your current preview before using a design.',
    cancelling: 'Cancelling download…',
    detailCancelled: 'Design use cancelled.',
    statusCancelled: 'Collection download cancelled.',
    cacheRemoved: 'Removed cached collection copy. Personal files are unaffected.',
    cacheNotFound: 'No cached copy of this design was found. Nothing was removed.',
    previewUnavailable: 'Preview unavailable',
    saveNoHost: 'Native Design Library requires the Corvenstead desktop app.',
    saveNothing: 'Generate and apply a rhinestone design before saving to My Library.',
    savePreview: 'Apply or discard your current preview before saving to My Library.',
    saveDefaultName: 'My Rorizedoro Design',
    saveUntitled: 'Untitled Project',
    saving: 'Saving natively…',
    // The host's refusal of an update whose entry is no longer among the items, and what the dialog
    // says instead when the listing shows the entry in the Trash.
    updateTargetGone: 'Target library project no longer exists. Save as a new copy instead.',
    updateTargetTrashed: 'The linked library entry was moved to the Trash in another window; save as a new entry instead.',
    noSerializer: 'Project serializer is unavailable.',
    projectNameKept: 'The open project keeps its name: ',
    projectNameTooLong: (bytes) => `This name is too long for a project: a project name holds at most ${PROJECT_NAME_BYTES} bytes of ` +
      `text, and this one takes ${bytes} (an emoji takes 4, most accented letters 2). Shorten it.`,
    storedMissing: 'Stored library file is missing. Run Verify Integrity.',
    storedCorrupt: 'Stored library file failed SHA-256 integrity check; open refused.',
    savedUpdated: 'Updated project in My Library.',
    savedCopy: 'Saved copy to My Library.',
    trashed: 'Moved item to Trash. Original disk files are untouched.',
    restored: 'Restored item from Trash.',
    // The host's refusals that mean an entry the panel shows is no longer where it is shown.
    itemGone: 'Library item not found',
    trashItemGone: 'Trash item not found',
    trashChanged: 'The Trash changed since it was shown; nothing was removed. Look at the Trash again before emptying it.',
    purgeTitle: 'Delete permanently?',
    purgeNote: (name) => `${name ? `"${name}"` : 'This item'} is removed from the Trash for good. This cannot be undone.`,
    purgeButton: 'Delete Permanently',
    // A trash entry another window restored or deleted since the Trash was shown: what became of the
    // press (`outcome`: "removed", "restored").
    trashEntryGone: (name, outcome) => `${name ? `"${name}"` : 'This item'} was no longer in the Trash `
      + `(restored or deleted in another window); nothing was ${outcome}.`,
    emptyTitle: 'Empty the Trash?',
    emptyNote: (count) => `${count === 1 ? 'The 1 item in the Trash is' : `All ${count} items in the Trash are`} removed `
      + 'for good. This cannot be undone.',
    emptyButton: 'Empty Trash',
    recoveryChecking: 'Checking retained recovery copies...',
    recoveryNone: 'No inventoried recovery copies. Unclassified files may remain protected on disk.',
    recoveryMismatch: 'Hash mismatch. Preserved for inspection; automatic restore unavailable.',
    recoveryRestore: 'Restore verified copy',
    recoveryConfirm: 'Confirm restore (copy retained)',
    recoveryRestored: 'Verified recovery copy restored. Original recovery copy retained.',
    importingProjects: 'Importing project files…',
    importingArtwork: 'Importing artwork…',
    importingFolder: 'Importing folder…',
    verifying: 'Verifying library integrity…',
    backingUp: 'Backing up library…',
    restoringBackup: 'Restoring library backup…',
  };
  // The document a page without a native session saves when it has no project serialiser of its own.
  const ENVELOPE_FORMAT = 'CorvensteadDivurarozoRurade';
  const ENVELOPE_APP_VERSION = '1.0.13';

  const TABS = [
    { id: 'project', label: '◈ My Projects', title: 'My Projects', subtitle: 'Editable Corvenstead projects stored durably on this computer.' },
    { id: 'artwork', label: '▧ My Artwork', title: 'My Artwork', subtitle: 'Validated personal source images (PNG, JPEG, WebP) kept locally with exact original bytes.' },
    { id: 'collection', label: '✦ Corvenstead Collection', title: 'Corvenstead Collection', subtitle: 'Approved Corvenstead designs, verified before use. Downloaded designs stay in a separate offline cache.' },
    { id: 'favorite', label: '★ Favorites', title: 'Favorites', subtitle: 'Starred personal projects and artwork across all folders.' },
    { id: 'trash', label: '⌫ Trash', title: 'Trash', subtitle: 'Removed library items stay recoverable here until permanently deleted. Original disk files are never deleted.' },
  ];
  const TAB_IDS = new Set(TABS.map((tab) => tab.id));
  const MODE_NAMES = { outline: 'Outline', contour: 'Contour', fill: 'Filled' };

  // ---- Small helpers ----------------------------------------------------------------------------

  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  const text = (value) => (typeof value === 'string' ? value : '');
  // The host counts a name's characters as whole code points: cutting UTF-16 units would also shorten
  // names the library already holds.
  const firstCharacters = (value, limit) => window.KVEditorShell.firstCharacters(value, limit);
  const list = (value) => (Array.isArray(value) ? value : []);

  function failureText(failure) {
    if (typeof failure === 'string' && failure !== '') return failure;
    if (isObject(failure) && typeof failure.message === 'string' && failure.message !== '') return failure.message;
    return TEXT.fallback;
  }

  // Outside text (names, folders, titles, host sentences) only ever enters as text.
  function make(tag, attributes = {}, content) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === 'className') node.className = value;
      else node.setAttribute(name, value);
    }
    if (content !== undefined) node.textContent = content;
    return node;
  }

  // A name field's limit is in characters as the host counts them: an input's maxlength counts UTF-16
  // units and would stop at half the length for characters beyond the basic plane. Only growth past
  // the limit is refused: the text just typed or pasted (from where the selection began up to the
  // caret) gives way, never the text that was there, and the caret stays where it was. A stored name
  // already over the limit (a hand-edited catalog) is shown whole, and an edit may leave it as long
  // as it was but no longer. A composition in progress is cut once it ends.
  // A library entry's name holds 100 characters, but the project it names holds its name in at
  // most 160 bytes of UTF-8: 100 emoji fit the entry and not the project, which then kept its old
  // name on every open and the next save gave the entry that name back. A project entry's name is
  // refused up front instead, counted as the library will store it (control characters dropped,
  // white space trimmed, the first 100 characters kept).
  const NAME_CHARACTERS = 100;
  const PROJECT_NAME_BYTES = 160;
  function projectNameRefusal(name) {
    const stored = Array.from(String(name).replace(/[\u0000-\u001f\u007f-\u009f]/g, '').trim()).slice(0, NAME_CHARACTERS).join('');
    const bytes = new TextEncoder().encode(stored).length;
    return bytes > PROJECT_NAME_BYTES ? TEXT.projectNameTooLong(bytes) : null;
  }

  function limitCharacters(input, limit) {
    let before = null;  // the value and selection as the edit under way found them
    const remember = () => {
      before = { value: input.value, start: input.selectionStart, end: input.selectionEnd };
    };
    const cut = () => {
      const value = input.value;
      const count = Array.from(value).length;
      if (count > limit) {
        const caret = typeof input.selectionEnd === 'number' ? input.selectionEnd : value.length;
        const start = before && typeof before.start === 'number' ? before.start : 0;
        const inserted = before !== null && caret >= start && value.slice(0, start) === before.value.slice(0, start) &&
          value.slice(caret) === before.value.slice(before.end);
        if (inserted) {
          const typed = Array.from(value.slice(start, caret));
          const room = Math.max(0, Math.max(limit, Array.from(before.value).length) - (count - typed.length));
          if (typed.length > room) {
            const kept = value.slice(0, start) + typed.slice(0, room).join('');
            input.value = kept + value.slice(caret);
            input.setSelectionRange(kept.length, kept.length);
          }
        } else if (before !== null) {
          // An edit of another shape: refused whole when it lengthens the text past the limit.
          if (count > Math.max(limit, Array.from(before.value).length)) {
            input.value = before.value;
            input.setSelectionRange(before.start, before.end);
          }
        } else {
          input.value = firstCharacters(value, limit);
        }
      }
      remember();
    };
    input.addEventListener('beforeinput', (event) => { if (!event.isComposing) remember(); });
    input.addEventListener('compositionstart', remember);
    input.addEventListener('input', (event) => { if (!event.isComposing) cut(); });
    input.addEventListener('compositionend', cut);
    return input;
  }

  function button(label, className = '') {
    return make('button', { type: 'button', className }, label);
  }

  // A recommendation is often a metric size (100 mm is 3.937007874015748 in): shown like the other
  // sizes of the panel, to two decimals at most, without the zeros a whole size would get.
  function recommendedInches(value) {
    return Number.isFinite(value) ? String(Math.round(value * 100) / 100) : text(String(value ?? ''));
  }

  function formatSize(value) {
    const bytes = Number(value);
    if (!Number.isFinite(bytes) || bytes < 0) return '0 B';
    if (bytes < 1024) return `${Math.round(bytes)} B`;
    if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${(bytes / 1048576).toFixed(2)} MB`;
  }

  const grouped = new Intl.NumberFormat('en-US');

  function projectLine(meta) {
    if (!isObject(meta)) return 'Corvenstead project';
    const inches = (mm) => (Number(mm) / 25.4).toFixed(2);
    const colors = Number(meta.colors) || 0;
    const parts = [`${inches(meta.widthMm)} × ${inches(meta.heightMm)} in`,
      `${grouped.format(Number(meta.stones) || 0)} stones`, `${colors} ${colors === 1 ? 'color' : 'colors'}`];
    if (meta.mixedSizes) parts.push('Mixed sizes');
    if (meta.hasText) parts.push('Text');
    if (meta.hasEffects) parts.push('Effects');
    return parts.join(' · ');
  }

  function artworkLine(item) {
    const meta = item.artworkMeta;
    const size = formatSize(item.bytes);
    if (isObject(meta) && Number(meta.width) > 0 && Number(meta.height) > 0) return `${meta.width} × ${meta.height} px · ${size}`;
    return size;
  }

  const itemLine = (item) => (item.kind === 'project' ? projectLine(item.projectMeta) : artworkLine(item));

  function localDate(ms, withTime) {
    const date = new Date(Number(ms) || 0);
    return withTime ? date.toLocaleString() : date.toLocaleDateString();
  }

  function matches(fields, query) {
    if (query === '') return true;
    return fields.map((field) => text(field)).join(' ').toLowerCase().includes(query);
  }

  const stonesOf = (item) => (isObject(item.projectMeta) ? Number(item.projectMeta.stones) || 0 : 0);

  function ordered(items, order) {
    const copy = items.slice();
    if (order === 'oldest') copy.sort((a, b) => (Number(a.modifiedAt) || 0) - (Number(b.modifiedAt) || 0));
    else if (order === 'name') copy.sort((a, b) => text(a.name).localeCompare(text(b.name)));
    else if (order === 'stones') copy.sort((a, b) => stonesOf(b) - stonesOf(a));
    else copy.sort((a, b) => (Number(b.modifiedAt) || 0) - (Number(a.modifiedAt) || 0));
    return copy;
  }

  // ---- Thumbnail URL cache -----------------------------------------------------------------------

  // Insertion order is age: storing a key again makes it newest, a lookup does not.
  const thumbUrls = new Map();

  function storeThumb(key, url) {
    const old = thumbUrls.get(key);
    if (old !== undefined) {
      thumbUrls.delete(key);
      if (old !== url) URL.revokeObjectURL(old);
    }
    thumbUrls.set(key, url);
    while (thumbUrls.size > MAX_THUMB_URLS) {
      const [oldestKey, oldestUrl] = thumbUrls.entries().next().value;
      thumbUrls.delete(oldestKey);
      URL.revokeObjectURL(oldestUrl);
    }
  }

  // ---- State -------------------------------------------------------------------------------------

  const KEPT_LINK_KEY = 'corvenstead.libraryLink';

  const state = {
    tab: 'project',
    selectedFolder: '',
    items: [],
    trash: [],
    folders: [],
    listed: false,
    // The status text of the last personal listing when it failed; '' after a listing succeeded.
    listFailure: '',
    collectionData: { configured: false, online: false, statusCode: 0, notice: '', items: [], cachedCount: 0 },
    activeLibraryProject: null,
    linkSession: null,
    keptLink: readKeptLink(),
    currentDetail: null,
    busy: false,
    // The personal listing and the catalog each drop only their own older replies: a catalog check
    // asked for while the library is listed (or the other way round) must not cost the other its
    // result. Closing the panel drops both.
    listEpoch: 0,
    catalogEpoch: 0,
    actionEpoch: 0,
    closeEpoch: 0,
    thumbEpoch: 0,
    ipcTail: Promise.resolve(),
    foreground: null,
    closingOwn: false,
    returnFocus: null,
  };

  const hasBridge = () => {
    const host = window.CorvensteadHost;
    return Boolean(host && typeof host.invoke === 'function');
  };

  // `options` carries the headers of a raw-body call.
  function callHost(command, args, options) {
    const shell = window.KVEditorShell;
    if (!hasBridge()) return Promise.reject(new Error(TEXT.noHost));
    const target = shell && typeof shell.invoke === 'function' ? shell : window.CorvensteadHost;
    return options === undefined ? target.invoke(command, args) : target.invoke(command, args, options);
  }

  // ---- The command chain ----------------------------------------------------------------------------

  function queueIpc(run) {
    const call = state.ipcTail.then(() => run());
    state.ipcTail = call.then(() => undefined, () => undefined);
    return call;
  }

  // `onStart`, when given, is called as the call leaves the chain for the host.
  async function invoke(command, args, options, onStart) {
    while (state.foreground) await state.foreground.done;
    return queueIpc(() => {
      if (onStart) onStart();
      return callHost(command, args, options);
    });
  }

  // Waits until no chained call is outstanding: the end of the chain did not move while we waited.
  async function drainChain() {
    for (;;) {
      const tail = state.ipcTail;
      await tail;
      if (tail === state.ipcTail) return;
    }
  }

  function beginForeground() {
    clearEarlierLines(true);
    state.actionEpoch += 1;
    let release;
    const done = new Promise((resolve) => { release = resolve; });
    const action = {
      epoch: state.actionEpoch,
      done,
      release,
      detail: ui.detail.open ? state.currentDetail : null,
      jobId: 0,
      cancellation: null,
      closingDialogs: false,
      // Started from the detail's use button by keyboard or click: disabling that button would drop
      // the focus to the page behind the modal dialogs, where no key reaches anything.
      fromUseButton: document.activeElement === ui.detailUse,
      // The lines that say what the action is doing ("Opening …", "Verifying …").
      progress: [],
    };
    state.foreground = action;
    state.busy = true;
    ui.panel.dataset.foreground = 'active';
    ui.detailUse.disabled = true;
    dropThumbnails();
    return action;
  }

  // The focus stays in the detail dialog while its use button is off, parked on the dialog's status
  // line, which reads out what is being done. Not on "Cancel Use Design" or the close button: the
  // second Enter of a double press would land there and undo what the first one asked for. The
  // next Tab reaches "Cancel Use Design".
  function holdDetailFocus(action) {
    if (!action.fromUseButton || !ui.detail.open) return;
    const focused = document.activeElement;
    if (focused && focused !== document.body && focused !== ui.detailUse) return;
    ui.detailStatus.focus({ preventScroll: true });
  }

  // Once the use button is on again, it takes back a focus that was only parked (or that fell to
  // the page as "Cancel Use Design" was hidden); a focus the person moved elsewhere stays.
  function returnDetailFocus(action) {
    if (!action.fromUseButton || !ui.detail.open || ui.detailUse.hidden || ui.detailUse.disabled) return;
    const focused = document.activeElement;
    const parked = [document.body, ui.detailStatus, ui.detailCancel];
    if (focused && !parked.includes(focused)) return;
    ui.detailUse.focus();
  }

  const stale = (action) => action.epoch !== state.actionEpoch;

  // Puts `message` on `line` (the panel's or the detail's status) and returns what it covered.
  function showProgressLine(line, message) {
    const shown = { line, message, before: { text: line.textContent, tone: line.dataset.tone } };
    line.textContent = message;
    line.dataset.tone = 'info';
    return shown;
  }

  // Puts back what a progress line covered, unless something else has written the line since.
  function takeBackLine({ line, message, before }) {
    if (line.textContent !== message) return;
    line.textContent = before.text;
    if (before.tone === undefined) delete line.dataset.tone;
    else line.dataset.tone = before.tone;
  }

  function showProgress(action, line, message) {
    action.progress.push(showProgressLine(line, message));
  }

  // An action that ends without a report of its own (a question declined, a refusal the session
  // layer showed on the page, a success that closed the panel) must not leave its progress behind:
  // the panel opened again would still say that it is opening or verifying.
  function takeBackProgress(action) {
    for (const shown of action.progress.reverse()) takeBackLine(shown);
    action.progress = [];
  }

  async function finishForeground(action) {
    if (action.cancellation) await action.cancellation;
    takeBackProgress(action);
    if (state.foreground === action) {
      state.foreground = null;
      state.busy = false;
      delete ui.panel.dataset.foreground;
      ui.detailUse.disabled = false;
      ui.detailCancel.hidden = true;
      returnDetailFocus(action);
    }
    action.release();
    if (ui.panel.open) {
      render();
      if (ui.detail.open) {
        showCollectionCacheState();
        loadDetailImages();
      }
    }
  }

  function cancelForeground() {
    const action = state.foreground;
    if (!action) return;
    state.actionEpoch += 1;
    if (action.jobId !== 0 && !action.cancellation) {
      const jobId = action.jobId;
      action.cancellation = callHost('collection_cancel_v1', { jobId }).then(() => undefined, () => undefined);
    }
  }

  // ---- The dialogs ----------------------------------------------------------------------------------

  const ui = {};

  function build() {
    const panel = make('dialog', { id: 'kv-lib-dialog', className: 'kv-lib-dialog', 'aria-label': 'Design Library' });
    const header = make('header', { className: 'kv-lib-header' });
    const heading = make('div');
    heading.append(make('p', { className: 'kv-lib-eyebrow' }, 'CORVENSTEAD STUDIO · DESIGN LIBRARY'));
    ui.title = make('h2', { className: 'kv-lib-title' });
    ui.subtitle = make('p', { className: 'kv-lib-subtitle' });
    heading.append(ui.title, ui.subtitle);
    ui.badge = make('span', { className: 'kv-lib-badge' });
    ui.close = button('Close ×', 'kv-lib-close');
    header.append(heading, ui.badge, ui.close);

    const sidebar = make('aside', { className: 'kv-lib-sidebar' });
    const tabs = make('div', { className: 'kv-lib-tabs', role: 'group', 'aria-label': 'Library sections' });
    ui.tabs = new Map();
    for (const tab of TABS) {
      const tabButton = button('', 'kv-lib-tab');
      tabButton.dataset.tab = tab.id;
      const count = make('span', { className: 'kv-lib-count' }, '0');
      tabButton.append(make('span', {}, tab.label), count);
      tabButton.addEventListener('click', () => switchTab(tab.id));
      ui.tabs.set(tab.id, { button: tabButton, count });
      tabs.append(tabButton);
    }
    const folderSection = make('section', { className: 'kv-lib-folders' });
    folderSection.append(make('h3', {}, 'FOLDERS'));
    ui.allFolders = button('All folders', 'kv-lib-folder');
    ui.allFolders.addEventListener('click', () => selectFolder(''));
    ui.folderList = make('div', { className: 'kv-lib-folder-list' });
    folderSection.append(ui.allFolders, ui.folderList);
    const storage = make('section', { className: 'kv-lib-storage' });
    storage.append(make('h3', {}, 'STORAGE & BACKUP'));
    ui.storage = make('p', { className: 'kv-lib-storage-line' }, TEXT.storageUnlisted);
    const storageButtons = make('div', { className: 'kv-lib-storage-buttons' });
    ui.backup = button('Backup Library…');
    ui.restore = button('Restore Backup…');
    ui.verify = button('Verify Integrity');
    ui.recovered = button('Recovered files');
    ui.recoveredPanel = make('div', { className: 'kv-lib-recovered', id: 'kv-lib-recovered', hidden: '' });
    ui.recovered.setAttribute('aria-expanded', 'false');
    ui.recovered.setAttribute('aria-controls', 'kv-lib-recovered');
    ui.backup.addEventListener('click', () => { backupLibrary(); });
    ui.restore.addEventListener('click', () => { restoreBackup(); });
    ui.verify.addEventListener('click', () => { verifyIntegrity(); });
    ui.recovered.addEventListener('click', () => { toggleRecovered(); });
    storageButtons.append(ui.backup, ui.restore, ui.verify, ui.recovered);
    storage.append(ui.storage, storageButtons, ui.recoveredPanel, make('p', { className: 'kv-lib-note' },
      'Personal projects & artwork stay on your device. Portable backups include active items, not Trash, recovery history or the collection cache.'));
    sidebar.append(tabs, folderSection, storage);

    const main = make('section', { className: 'kv-lib-main' });
    const toolbar = make('div', { className: 'kv-lib-toolbar' });
    ui.toolbar = {
      saveCurrent: button('Save Current Project', 'kv-primary'),
      saveCopy: button('Save as New Copy'),
      importProjects: button('Import Project Files…'),
      importArtwork: button('Import Artwork…'),
      importFolder: button('Import Folder…'),
      refreshCatalog: button('Refresh Catalog'),
      emptyTrash: button('Empty Trash'),
    };
    toolbar.append(...Object.values(ui.toolbar));
    ui.toolbar.refreshCatalog.addEventListener('click', () => { refreshCollection(); });
    ui.toolbar.saveCurrent.addEventListener('click', () => openSaveDialog(false));
    ui.toolbar.saveCopy.addEventListener('click', () => openSaveDialog(true));
    ui.toolbar.importProjects.addEventListener('click', () => { importFiles('project'); });
    ui.toolbar.importArtwork.addEventListener('click', () => { importFiles('artwork'); });
    ui.toolbar.importFolder.addEventListener('click', () => { importFolder(); });
    ui.toolbar.emptyTrash.addEventListener('click', () => { purgeTrash(null, false); });
    const filters = make('div', { className: 'kv-lib-filters' });
    ui.search = make('input', { type: 'search', className: 'kv-lib-search', placeholder: 'Search by name, folder or filename…',
      'aria-label': 'Search the library' });
    ui.search.addEventListener('input', () => render());
    ui.order = make('select', { className: 'kv-lib-order', 'aria-label': 'Order' });
    for (const [value, label] of [['newest', 'Newest first'], ['oldest', 'Oldest first'], ['name', 'Name (A–Z)'], ['stones', 'Most stones']]) {
      ui.order.append(make('option', { value }, label));
    }
    ui.order.addEventListener('change', () => render());
    filters.append(ui.search, ui.order);
    ui.banner = make('p', { className: 'kv-lib-banner', hidden: '' });
    ui.downloadBar = make('div', { className: 'kv-lib-download', hidden: '' });
    ui.downloadText = make('span', {}, 'Downloading design…');
    ui.downloadCancel = button('Cancel');
    ui.downloadCancel.addEventListener('click', () => userCancel());
    ui.downloadBar.append(ui.downloadText, ui.downloadCancel);
    ui.statusLine = make('p', { className: 'kv-lib-status', role: 'status' });
    ui.grid = make('div', { className: 'kv-lib-grid' });
    ui.grid.addEventListener('click', (event) => gridClick(event));
    ui.empty = make('div', { className: 'kv-lib-empty' });
    ui.emptyTitle = make('h3', {}, 'Your library is ready');
    ui.emptyText = make('p', {}, 'Save your current project or import artwork to begin.');
    ui.empty.append(ui.emptyTitle, ui.emptyText);
    main.append(toolbar, filters, ui.banner, ui.downloadBar, ui.statusLine, ui.grid, ui.empty);
    ui.main = main;

    const footer = make('footer', { className: 'kv-lib-footer' });
    footer.append(make('span', {}, 'Native durable storage · Atomic writes & SHA-256 verification · Portable Save As remains in File menu.'),
      make('span', {}, 'Esc to close'));
    const body = make('div', { className: 'kv-lib-body' });
    body.append(sidebar, main);
    panel.append(header, body, footer);
    ui.panel = panel;

    // The detail dialog.
    const detail = make('dialog', { id: 'kv-lib-detail-dialog', className: 'kv-lib-detail', 'aria-label': 'Design details' });
    const detailHead = make('header');
    ui.detailEyebrow = make('p', { className: 'kv-lib-eyebrow' });
    ui.detailTitle = make('h2');
    ui.detailClose = button('×', 'kv-lib-close');
    ui.detailClose.setAttribute('aria-label', 'Close details');
    // The eyebrow and title read as one column beside the close button, as in the panel's header.
    const detailHeading = make('div');
    detailHeading.append(ui.detailEyebrow, ui.detailTitle);
    detailHead.append(detailHeading, ui.detailClose);
    ui.detailImage = make('img', { className: 'kv-lib-detail-image', alt: '' });
    ui.detailFigure = make('figure', { className: 'kv-lib-qualified', hidden: '' });
    ui.detailPreview = make('img', { alt: 'Verified rhinestone preview' });
    ui.detailFigure.append(ui.detailPreview, make('figcaption', {}, 'Verified rhinestone preview'));
    ui.detailLine = make('p', { className: 'kv-lib-detail-line' });
    ui.detailRights = make('p', { className: 'kv-lib-detail-rights' });
    ui.detailFields = make('div', { className: 'kv-lib-detail-fields', hidden: '' });
    ui.detailName = limitCharacters(make('input', { type: 'text', id: 'kv-lib-detail-name', autocomplete: 'off' }), NAME_CHARACTERS);
    ui.detailFolder = limitCharacters(make('input', { type: 'text', id: 'kv-lib-detail-folder', autocomplete: 'off',
      placeholder: 'e.g. Holidays, Varsity, Practice' }), 60);
    ui.detailFields.append(make('label', { for: 'kv-lib-detail-name' }, 'Display name'), ui.detailName,
      make('label', { for: 'kv-lib-detail-folder' }, 'Folder'), ui.detailFolder);
    // Focusable by the page only: it holds the keyboard's place while a use runs.
    ui.detailStatus = make('p', { className: 'kv-lib-status', role: 'status', tabindex: '-1' });
    const detailButtons = make('div', { className: 'kv-lib-detail-buttons' });
    ui.detailUse = button('Open Project', 'kv-primary');
    ui.detailCancel = button('Cancel Use Design');
    ui.detailCancel.hidden = true;
    ui.detailItemButtons = ['Save Name & Folder', 'Duplicate', 'Export Portable Copy…', 'Move to Trash'].map((label) => button(label));
    const [saveMeta, duplicate, exportCopy, trash] = ui.detailItemButtons;
    saveMeta.addEventListener('click', () => { saveDetailMeta(); });
    duplicate.addEventListener('click', () => { duplicateDetail(); });
    exportCopy.addEventListener('click', () => { exportDetail(); });
    trash.addEventListener('click', () => { trashDetail(); });
    ui.detailRestore = button('Restore from Trash');
    ui.detailPurge = button('Delete Permanently');
    ui.detailRemoveCache = button('Remove Local Cache Copy');
    detailButtons.append(ui.detailUse, ui.detailCancel, ...ui.detailItemButtons, ui.detailRestore, ui.detailPurge, ui.detailRemoveCache);
    detail.append(detailHead, ui.detailImage, ui.detailFigure, ui.detailLine, ui.detailRights, ui.detailFields, ui.detailStatus, detailButtons);
    ui.detail = detail;
    ui.detailUse.addEventListener('click', () => useFromDetail());
    ui.detailCancel.addEventListener('click', () => userCancel());
    ui.detailRemoveCache.addEventListener('click', () => removeCachedCopy());
    ui.detailRestore.addEventListener('click', () => { restoreTrashed(detailTrash(), true); });
    ui.detailPurge.addEventListener('click', () => { purgeTrash(detailTrash(), true); });
    ui.detailClose.addEventListener('click', () => closeDetail());
    detail.addEventListener('close', () => { if (!detail.open) detailClosed(); });

    ui.confirm = buildSaveDialog();

    ui.launcher = make('button', { type: 'button', id: 'kv57-browse', hidden: '' }, 'Design Library');
    ui.launcher.addEventListener('click', () => { open(); });

    document.body.append(panel, detail, ui.confirm, ui.launcher);

    ui.close.addEventListener('click', () => closePanel());
    // A close event arrives a task late: by then the panel may be open again, and stays so.
    panel.addEventListener('close', () => { if (!panel.open) panelClosed(); });
  }

  function buildSaveDialog() {
    const dialog = make('dialog', { id: 'kv-lib-confirm-dialog', className: 'kv-lib-confirm', 'aria-labelledby': 'kv-lib-save-title' });
    const form = make('form', { method: 'dialog' });
    ui.saveTitle = make('h2', { id: 'kv-lib-save-title' });
    ui.saveDescription = make('p', { className: 'kv-lib-save-description' });
    ui.saveName = limitCharacters(make('input', { type: 'text', id: 'kv-lib-save-name', autocomplete: 'off' }), NAME_CHARACTERS);
    ui.saveFolder = limitCharacters(make('input', { type: 'text', id: 'kv-lib-save-folder', autocomplete: 'off',
      placeholder: 'e.g. Custom Orders' }), 60);
    ui.saveChoices = make('fieldset', { className: 'kv-lib-save-choices' });
    ui.saveChoice = {};
    for (const [value, bold, rest] of [['update', 'Update existing library entry', ' — keeps ID, folder & favorites, increments revision'],
      ['copy', 'Save as a separate new copy', ' — keeps the earlier entry untouched']]) {
      const input = make('input', { type: 'radio', name: 'kv-lib-save-mode', value });
      const label = make('label', { className: 'kv-lib-save-choice' });
      label.append(input, make('strong', {}, bold), document.createTextNode(rest));
      ui.saveChoice[value] = input;
      ui.saveChoices.append(label);
    }
    ui.saveError = make('p', { className: 'kv-lib-status kv-lib-save-error', role: 'status' });
    const buttons = make('div', { className: 'kv-lib-detail-buttons' });
    ui.saveCancel = button('Cancel');
    ui.saveConfirm = make('button', { type: 'submit', className: 'kv-primary' }, 'Save to My Library');
    buttons.append(ui.saveCancel, ui.saveConfirm);
    form.append(make('p', { className: 'kv-lib-eyebrow' }, 'SAVE TO MY LIBRARY'), ui.saveTitle, ui.saveDescription,
      make('label', { for: 'kv-lib-save-name' }, 'Project name'), ui.saveName,
      make('label', { for: 'kv-lib-save-folder' }, 'Folder (optional)'), ui.saveFolder,
      ui.saveChoices, ui.saveError, buttons);
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      executeSaveToLibrary();
    });
    ui.saveCancel.addEventListener('click', () => dialog.close());
    dialog.append(form);
    return dialog;
  }

  // ---- Status lines -------------------------------------------------------------------------------

  function showStatus(message, tone = 'info') {
    ui.statusLine.textContent = message;
    ui.statusLine.dataset.tone = tone;
  }

  function showDetailStatus(message, tone = 'info') {
    ui.detailStatus.textContent = message;
    ui.detailStatus.dataset.tone = tone;
  }

  // Each use of the panel starts on a clean line (the detail's too, for a use started there): a
  // line an earlier use left, a refusal above all, would otherwise stay through a use that ends
  // without a line of its own (an opened project, a star, a file dialog closed without a choice)
  // and speak of work no longer in question. A progress line put back at the end puts back this.
  function clearEarlierLines(fromDetail) {
    showStatus('', 'info');
    if (fromDetail && ui.detail.open) showDetailStatus('', 'info');
  }

  // ---- Opening and closing ---------------------------------------------------------------------------

  function guided() {
    const guide = window.KVGuided102;
    return isObject(guide) && isObject(guide.state) ? guide : { state: {} };
  }

  function authority() {
    const session = window.QMSProjectAuthorityG139;
    return isObject(session) ? session : null;
  }

  // Over the guided start's inline review the library may open (on My Artwork): the user picks
  // different artwork for the review they are looking at.
  function overInlineReview(openDialogs) {
    const review = document.getElementById('guide70v');
    if (!review || !review.open || review.dataset.mode !== 'inline-review') return false;
    const guide = guided().state;
    if (!guide.visible || !guide.hasArtworkPreview || guide.importing || guide.hasNewPendingFile) return false;
    if (window.QMS70V && window.QMS70V.state && window.QMS70V.state.running) return false;
    const session = authority();
    if (session && (session.active || session.busy)) return false;
    return openDialogs.every((dialog) => dialog === review || dialog === ui.panel);
  }

  async function open(tab) {
    const openDialogs = [...document.querySelectorAll('dialog[open]')];
    let initial = TAB_IDS.has(tab) ? tab : null;
    if (openDialogs.some((dialog) => dialog !== ui.panel)) {
      if (!overInlineReview(openDialogs)) return false;
      if (!initial) initial = 'artwork';
    }
    if (!ui.panel.open) state.returnFocus = document.activeElement;
    state.closeEpoch += 1;
    const epoch = state.closeEpoch;
    if (initial) state.tab = initial;
    state.selectedFolder = '';
    if (!ui.panel.open) ui.panel.showModal();
    showing.panel = true;
    render();
    // The keyboard starts in the search field at once, not on "Close ×": the lists may take a
    // while (a catalog check waits up to 15 s for the collection host), and a key pressed meanwhile
    // must not close the panel. Where the user moves in the meantime is where the focus stays.
    ui.search.focus();
    await refreshPersonal();
    if (epoch !== state.closeEpoch || !ui.panel.open) return false;
    if (state.tab === 'collection') {
      await refreshCollection();
      if (epoch !== state.closeEpoch || !ui.panel.open) return false;
    }
    // Only a focus the new cards took away (the focused card was replaced) comes back to the search.
    if (document.activeElement === null || document.activeElement === document.body) ui.search.focus();
    return true;
  }

  // Closing with an action of its own keeps the running action; any other close is the user's,
  // and stops what the panel started.
  function closeOwn() {
    state.closingOwn = true;
    try {
      closeDetail();
      closePanel();
    } finally {
      state.closingOwn = false;
    }
  }

  // The dialogs' close events come a task later; the panel acts on a close at once, so an answer
  // arriving in between already finds itself stale. The events still cover Escape.
  const showing = { panel: false, detail: false };

  function closePanel() {
    if (ui.panel.open) ui.panel.close();
    panelClosed();
  }

  function closeDetail() {
    if (ui.detail.open) ui.detail.close();
    detailClosed();
  }

  function panelClosed() {
    if (!showing.panel) return;
    showing.panel = false;
    state.closeEpoch += 1;
    state.listEpoch += 1;
    state.catalogEpoch += 1;
    // A catalog still being checked is dropped with the panel: its line would greet the next opening.
    if (ui.statusLine.textContent === TEXT.checking) showStatus('', 'info');
    dropThumbnails();
    if (state.closingOwn) return;
    if (ui.detail.open) {
      state.closingOwn = true;
      closeDetail();
      state.closingOwn = false;
    }
    cancelForeground();
    const focus = state.returnFocus;
    state.returnFocus = null;
    window.KVEditorShell.giveFocusBack(ui.panel, focus);
  }

  function detailClosed() {
    if (!showing.detail) return;
    showing.detail = false;
    dropDetailLoads();
    const action = state.foreground;
    if (state.closingOwn || !action || action.closingDialogs) return;
    if (action.detail && action.detail === state.currentDetail) userCancel();
  }

  // The bar's Cancel, Cancel Use Design, or closing the detail that started it.
  function userCancel() {
    const action = state.foreground;
    if (!action) return;
    cancelForeground();
    ui.downloadText.textContent = TEXT.cancelling;
    showDetailStatus(TEXT.detailCancelled, 'warning');
    showStatus(TEXT.statusCancelled, 'warning');
  }

  // ---- Refreshing -------------------------------------------------------------------------------

  async function refreshPersonal() {
    if (!hasBridge()) {
      showStatus(TEXT.previewOnly, 'warning');
      render();
      return;
    }
    state.listEpoch += 1;
    const epoch = state.listEpoch;
    try {
      const reply = await invoke('library_list_v1', {});
      if (epoch !== state.listEpoch) return;
      const data = isObject(reply) ? reply : {};
      state.items = list(data.items).filter(isObject);
      state.trash = list(data.trash).filter((entry) => isObject(entry) && isObject(entry.item));
      state.folders = list(data.folders).filter((folder) => typeof folder === 'string' && folder !== '');
      state.listed = true;
      forgetListedFavorites(epoch);
      followListedLink();
      if (state.listFailure !== '' && ui.statusLine.textContent === state.listFailure) showStatus('', 'info');
      state.listFailure = '';
      const count = state.items.length;
      ui.storage.textContent = `${count} ${count === 1 ? 'item' : 'items'} · ${formatSize(data.totalBlobBytes)} stored · ${formatSize(data.totalThumbBytes)} previews`;
      render();
    } catch (failure) {
      if (epoch !== state.listEpoch) return;
      // The earlier listing may no longer be the library: its cards, counts and folders would
      // offer items that are gone or stand for ones that changed.
      state.items = [];
      state.trash = [];
      state.folders = [];
      ui.storage.textContent = TEXT.storageUnlisted;
      state.listFailure = `Could not load library: ${failureText(failure)}`;
      showStatus(state.listFailure, 'error');
      render();
    }
  }

  // A catalog check that has not left the chain yet answers every refresh asked for until it does:
  // it reaches the host after all of them, so its reply is as fresh as another check's would be.
  // Pressing Refresh Catalog again on a slow link (a check may wait 15 s for the collection host)
  // then adds one check at most, not one per press, each in front of the user's next action.
  let waitingCatalog = null;
  // The check on its way, from its request until its answer, and when the last one was answered
  // (or failed), on the page's clock.
  let askedCatalog = null;
  let catalogCheckedAt = null;
  const CATALOG_FRONT_PAUSE_MS = 60000;

  function catalogDueAtFront() {
    if (askedCatalog !== null) return false;
    if (catalogCheckedAt === null || !state.collectionData.configured) return true;
    return Date.now() - catalogCheckedAt >= CATALOG_FRONT_PAUSE_MS;
  }

  function checkCatalog() {
    if (waitingCatalog) return waitingCatalog;
    const check = invoke('collection_catalog_v1', {}, undefined, () => {
      if (waitingCatalog === check) waitingCatalog = null;
    });
    waitingCatalog = check;
    askedCatalog = check;
    const answered = () => {
      if (askedCatalog === check) askedCatalog = null;
      catalogCheckedAt = Date.now();
    };
    check.then(answered, answered);
    return check;
  }

  // `atFront`: the listing a window coming to the front asks for by itself, which puts up no
  // "Checking" line: that line is taken back once the catalog answers, and with it whatever the
  // panel said last (a refused download), which the user has not asked to be done with.
  async function refreshCollection({ atFront = false } = {}) {
    if (!hasBridge()) return;
    state.catalogEpoch += 1;
    const epoch = state.catalogEpoch;
    if (!atFront) showStatus(TEXT.checking, 'info');
    try {
      const reply = await checkCatalog();
      if (epoch !== state.catalogEpoch) return;
      const data = isObject(reply) ? reply : {};
      const items = list(data.items).filter((item) => isObject(item) && typeof item.id === 'string');
      state.collectionData = {
        configured: data.configured === true,
        online: data.online === true,
        statusCode: Number(data.statusCode) || 0,
        notice: text(data.notice),
        items,
        cachedCount: items.filter((item) => item.cachedArtwork === true).length,
      };
      // A catalog has no report of its own: it takes back its "Checking" line, but what an action
      // reported meanwhile (a rename, an integrity check) stands.
      if (ui.statusLine.textContent === TEXT.checking) showStatus('', 'info');
      render();
      followCatalogInDetail();
    } catch (failure) {
      if (epoch !== state.catalogEpoch) return;
      showStatus(`Collection check failed: ${failureText(failure)}`, 'error');
    }
  }

  // ---- Tabs, folders and the grid -------------------------------------------------------------------

  function switchTab(tab) {
    if (!TAB_IDS.has(tab)) return;
    state.tab = tab;
    state.selectedFolder = '';
    render();
    if (tab === 'collection') refreshCollection();
  }

  function selectFolder(folder) {
    state.selectedFolder = state.selectedFolder === folder ? '' : folder;
    render();
  }

  function folderNames() {
    if (state.tab === 'collection') {
      const categories = new Set(state.collectionData.items.map((item) => text(item.category)).filter((name) => name !== ''));
      return [...categories].sort((a, b) => a.localeCompare(b));
    }
    return state.folders;
  }

  function rows() {
    const query = ui.search.value.trim().toLowerCase();
    const folder = state.selectedFolder;
    if (state.tab === 'trash') {
      return state.trash.filter((entry) => matches([entry.item.name, entry.item.folder, entry.item.filename], query));
    }
    if (state.tab === 'collection') {
      const found = state.collectionData.items.filter((item) => (folder === '' || item.category === folder)
        && matches([item.title, item.category, item.access, item.rights], query));
      if (ui.order.value === 'name') found.sort((a, b) => text(a.title).localeCompare(text(b.title)));
      return found;
    }
    const picked = state.items.filter((item) => (state.tab === 'favorite' ? item.favorite === true : item.kind === state.tab)
      && (folder === '' || item.folder === folder) && matches([item.name, item.folder, item.filename], query));
    return ordered(picked, ui.order.value);
  }

  function emptyState(filtered) {
    const data = state.collectionData;
    if (state.tab === 'collection') {
      const hint = data.notice || TEXT.endpointHint;
      if (!data.configured) return ['Online collection not connected', hint];
      if (!data.online) return ['Corvenstead Collection is offline', hint];
      return ['No matching collection designs', hint];
    }
    // Nothing is known about a library that could not be listed: the status line says why.
    if (state.listFailure !== '') return null;
    if (state.tab === 'trash') return ['Trash is empty', 'Removed library items appear here so you can recover them safely.'];
    if (!state.listed) return ['Your library is ready', 'Save your current project or import artwork to begin.'];
    if (filtered) return ['No matching designs', 'Try clearing your search text or folder filter.'];
    if (state.tab === 'favorite') return ['No favorites yet', 'Click the star on any project or artwork to pin it to Favorites.'];
    if (state.tab === 'artwork') return ['Your artwork belongs here', 'Import PNG, JPEG or WebP images to build a reusable offline artwork collection.'];
    return ['Save your first project here', 'Click Save Current Project or Import Project Files to store editable Corvenstead designs locally.'];
  }

  function render() {
    dropThumbnails();
    const tab = TABS.find((entry) => entry.id === state.tab);
    ui.title.textContent = tab.title;
    ui.subtitle.textContent = tab.subtitle;
    for (const [id, entry] of ui.tabs) entry.button.setAttribute('aria-pressed', String(id === state.tab));
    const toolbar = ui.toolbar;
    toolbar.saveCurrent.hidden = toolbar.saveCopy.hidden = toolbar.importProjects.hidden = state.tab !== 'project';
    toolbar.importArtwork.hidden = toolbar.importFolder.hidden = state.tab !== 'artwork';
    toolbar.refreshCatalog.hidden = state.tab !== 'collection';
    toolbar.emptyTrash.hidden = state.tab !== 'trash' || state.trash.length === 0;
    const data = state.collectionData;
    ui.banner.hidden = state.tab !== 'collection';
    ui.banner.textContent = data.notice || TEXT.notConnected;
    ui.banner.dataset.online = String(data.online);
    updateSaveControls();
    ui.tabs.get('project').count.textContent = String(state.items.filter((item) => item.kind === 'project').length);
    ui.tabs.get('artwork').count.textContent = String(state.items.filter((item) => item.kind === 'artwork').length);
    ui.tabs.get('collection').count.textContent = String(data.items.length);
    ui.tabs.get('favorite').count.textContent = String(state.items.filter((item) => item.favorite === true).length);
    ui.tabs.get('trash').count.textContent = String(state.trash.length);

    // A folder that the listing no longer holds (its last item refiled or trashed, here or in
    // another window) has no button left to click off: its filter would keep the grid empty for a
    // reason the sidebar no longer shows.
    const names = folderNames();
    if (state.selectedFolder !== '' && !names.includes(state.selectedFolder)) state.selectedFolder = '';
    ui.allFolders.textContent = state.selectedFolder === '' ? 'All folders' : 'All folders (clear filter)';
    ui.allFolders.setAttribute('aria-pressed', String(state.selectedFolder === ''));
    const folderButtons = names.map((name) => {
      const folderButton = button(name, 'kv-lib-folder');
      folderButton.setAttribute('aria-pressed', String(name === state.selectedFolder));
      folderButton.addEventListener('click', () => selectFolder(name));
      return folderButton;
    });
    ui.folderList.replaceChildren(...folderButtons);

    const shown = rows();
    renderCards(shown);
    watchNearCards();
    const filtered = ui.search.value.trim() !== '' || state.selectedFolder !== '';
    const empty = emptyState(filtered);
    if (empty) [ui.emptyTitle.textContent, ui.emptyText.textContent] = empty;
    ui.empty.hidden = shown.length > 0 || !empty;
    watchThumbnails();
  }

  // One listener for the whole grid: a card's buttons name their action, the card its record.

  function gridClick(event) {
    const target = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    const card = target ? target.closest('article') : null;
    const entry = card ? cardParts.get(card) : undefined;
    if (!entry) return;
    const action = target.dataset.action;
    if (action === 'detail') openDetail(entry.type, entry.row);
    else if (action === 'star') toggleFavorite(entry.row);
    else if (action === 'restore') restoreTrashed(entry.row, false);
    else if (action === 'purge') purgeTrash(entry.row, false);
    else if (action === 'use') {
      if (entry.type === 'collection') useCollectionDesign(entry.row);
      else if (entry.row.kind === 'project') openProjectItem(entry.row);
      else usePersonalArtwork(entry.row);
    }
  }

  // ---- Cards ---------------------------------------------------------------------------------------

  // Each kind of card is cloned from a template built once, and its fill sets every part that
  // differs between rows. A re-render refills the cards already in the grid where the kind at that
  // place is the same, so a refreshed listing, a tab switch or a search keystroke creates and
  // removes only the cards the count changed, not the whole grid. A card's parts also hold the row
  // it shows (`type`, `row`) and its image's thumbnail (`key`, `thumbKind`, `id`).
  const cardParts = new WeakMap();
  const imageParts = new WeakMap();
  const templates = new Map();

  function templateImage(checkered) {
    const image = make('img', { className: checkered ? 'kv-lib-thumb kv-lib-checkered' : 'kv-lib-thumb', alt: '', draggable: 'false' });
    image.setAttribute('data-action', 'detail');
    return image;
  }

  function actionButton(label, action, className) {
    const node = button(label, className);
    node.setAttribute('data-action', action);
    return node;
  }

  function cardActions(...buttons) {
    const actions = make('div', { className: 'kv-lib-card-actions' });
    actions.append(...buttons);
    return actions;
  }

  const CARD_TEMPLATES = {
    project: () => personalTemplate('Open Project', false),
    artwork: () => personalTemplate('Use Artwork', true),
    trash: () => {
      const card = make('article', { className: 'kv-lib-card kv-lib-trashed' });
      card.append(templateImage(false), make('h3'), make('p', { className: 'kv-lib-card-line' }),
        cardActions(actionButton('Restore', 'restore'), actionButton('Delete', 'purge')));
      return card;
    },
    collection: () => {
      const card = make('article', { className: 'kv-lib-card kv-lib-collection' });
      const figure = make('div', { className: 'kv-lib-thumb-box' });
      figure.append(templateImage(false), make('span', { className: 'kv-lib-access' }));
      card.append(figure, make('h3'), make('p', { className: 'kv-lib-card-line' }),
        cardActions(actionButton('Download & Use', 'use', 'kv-primary'), actionButton('Details', 'detail')));
      return card;
    },
  };

  function personalTemplate(useLabel, checkered) {
    const card = make('article', { className: 'kv-lib-card' });
    card.append(templateImage(checkered), actionButton('☆', 'star', 'kv-lib-star'), make('h3'),
      make('p', { className: 'kv-lib-card-line' }), cardActions(actionButton(useLabel, 'use', 'kv-primary'), actionButton('Details', 'detail')));
    return card;
  }

  function newCard(kind) {
    let template = templates.get(kind);
    if (!template) {
      template = CARD_TEMPLATES[kind]();
      templates.set(kind, template);
    }
    const card = template.cloneNode(true);
    const first = card.firstElementChild;
    const second = first.nextElementSibling;
    const third = second.nextElementSibling;
    const parts = { kind, type: '', row: null, key: '', thumbKind: kind === 'collection' ? 'collection' : 'personal', id: '',
      image: first, star: null, badge: null, title: second, line: third, use: null };
    if (kind === 'collection') {
      parts.image = first.firstChild;
      parts.badge = first.lastChild;
      parts.use = third.nextElementSibling.firstChild;
    } else if (kind !== 'trash') {
      parts.star = second;
      parts.title = third;
      parts.line = third.nextElementSibling;
    }
    cardParts.set(card, parts);
    imageParts.set(parts.image, parts);
    return card;
  }

  // Writes only what differs: a refilled card with the same row changes nothing.
  function setText(node, value) {
    const only = node.firstChild;
    if (only !== null && only === node.lastChild && only.nodeType === Node.TEXT_NODE) {
      if (only.data !== value) only.data = value;
    } else {
      node.textContent = value;
    }
  }

  function setAttr(node, name, value) {
    if (node.getAttribute(name) !== value) node.setAttribute(name, value);
  }

  function fillImage(parts, key, id, alt) {
    // Another row's picture never stays on a refilled card; the thumbnail watch shows this one's.
    if (parts.key !== key && parts.key !== '') parts.image.removeAttribute('src');
    parts.key = key;
    parts.id = id;
    setAttr(parts.image, 'alt', alt);
  }

  function fillPersonal(card, parts, item, link) {
    const id = text(item.id);
    const name = text(item.name);
    setAttr(card, 'data-item-id', id);
    if (link && link.id === item.id) setAttr(card, 'data-linked', 'true');
    else if (card.hasAttribute('data-linked')) card.removeAttribute('data-linked');
    fillImage(parts, `per-${text(item.sha256)}`, id, name);
    const label = item.favorite ? 'Remove from Favorites' : 'Add to Favorites';
    setText(parts.star, item.favorite ? '★' : '☆');
    setAttr(parts.star, 'aria-label', label);
    setAttr(parts.star, 'title', label);
    setText(parts.title, name);
    const folder = text(item.folder);
    setText(parts.line, itemLine(item) + (folder ? ` · ${folder}` : ''));
  }

  function fillTrash(card, parts, entry) {
    const item = entry.item;
    const id = text(item.id);
    setAttr(card, 'data-item-id', id);
    fillImage(parts, `per-${text(item.sha256)}`, id, text(item.name));
    setText(parts.title, text(item.name));
    setText(parts.line, `Trashed ${localDate(entry.deletedAt, false)} · ${text(item.kind)}`);
  }

  function fillCollection(card, parts, item) {
    setAttr(card, 'data-item-id', item.id);
    const thumb = isObject(item.thumbnail) ? item.thumbnail : {};
    fillImage(parts, `col-${item.id}-${text(thumb.sha256)}`, item.id, text(item.title));
    const access = text(item.access);
    setText(parts.badge, (item.cachedArtwork ? 'Cached · ' : '') + access);
    setAttr(parts.badge, 'data-access', access === 'premium' ? 'premium' : 'included');
    setText(parts.title, text(item.title));
    const artwork = isObject(item.artwork) ? item.artwork : {};
    setText(parts.line, `${text(item.category)} · v${text(String(item.version ?? ''))} · ${formatSize(artwork.bytes)}`);
    setText(parts.use, item.cachedArtwork ? 'Use Design' : 'Download & Use');
  }

  function renderCards(shown) {
    const type = state.tab === 'trash' ? 'trash' : state.tab === 'collection' ? 'collection' : 'personal';
    const link = currentLink();
    const grid = ui.grid;
    const old = grid.children;
    const oldCount = old.length;
    const added = document.createDocumentFragment();
    for (let index = 0; index < shown.length; index += 1) {
      const row = shown[index];
      const kind = type === 'personal' ? (row.kind === 'project' ? 'project' : 'artwork') : type;
      const existing = index < oldCount ? old[index] : null;
      const existingParts = existing === null ? undefined : cardParts.get(existing);
      let card = existing;
      let parts = existingParts;
      if (existingParts === undefined || existingParts.kind !== kind) {
        card = newCard(kind);
        parts = cardParts.get(card);
      }
      if (kind === 'trash') fillTrash(card, parts, row);
      else if (kind === 'collection') fillCollection(card, parts, row);
      else fillPersonal(card, parts, row, link);
      parts.type = type;
      parts.row = row;
      if (existing === null) added.append(card);
      else if (card !== existing) grid.replaceChild(card, existing);
    }
    if (added.firstChild !== null) grid.append(added);
    else if (oldCount > shown.length) {
      // The cards past the new count go in one range, not one by one.
      const surplus = document.createRange();
      surplus.setStartBefore(old[shown.length]);
      surplus.setEndAfter(grid.lastElementChild);
      surplus.deleteContents();
    }
  }

  // Cards near the grid's view are drawn whatever the engine makes of their content-visibility: the
  // desktop's engine can keep a card it once judged far from the view skipped after it has come into
  // it, drawn blank and taking no clicks. The page's own watch of the grid's scroller marks the cards
  // near its view; only the others are left to the engine to skip.
  let nearCards = null;

  function watchNearCards() {
    if (nearCards === null) {
      nearCards = new IntersectionObserver((entries) => {
        for (const entry of entries) entry.target.toggleAttribute('data-near', entry.isIntersecting);
      }, { root: ui.main, rootMargin: `${THUMB_MARGIN_PX}px` });
    }
    // Observing a card already watched changes nothing.
    for (const card of ui.grid.children) nearCards.observe(card);
  }

  // ---- Thumbnails -------------------------------------------------------------------------------------

  let observer = null;
  let thumbQueue = Promise.resolve();
  let detailLoads = 0;

  function dropThumbnails() {
    state.thumbEpoch += 1;
    if (observer) observer.disconnect();
    observer = null;
    thumbQueue = Promise.resolve();
  }

  function dropDetailLoads() {
    detailLoads += 1;
  }

  function watchThumbnails() {
    if (!ui.panel.open || state.foreground) return;
    const cards = ui.grid.children;
    if (cards.length === 0) return;
    const epoch = state.thumbEpoch;
    observer = new IntersectionObserver((entries, watcher) => {
      for (const entry of entries) {
        if (!entry.isIntersecting) continue;
        watcher.unobserve(entry.target);
        loadGridThumb(entry.target, epoch);
      }
    }, { root: ui.main, rootMargin: `${THUMB_MARGIN_PX}px` });
    for (const card of cards) {
      const { image, key } = cardParts.get(card);
      const cached = thumbUrls.get(key);
      if (cached === undefined) observer.observe(image);
      else if (image.getAttribute('src') !== cached) image.src = cached;
    }
  }

  const gridCurrent = (image, epoch) => !state.foreground && ui.panel.open && epoch === state.thumbEpoch && ui.grid.contains(image);

  function thumbRequest(kind, id, qualifiedPreview) {
    if (kind === 'collection') {
      const item = state.collectionData.items.find((entry) => entry.id === id);
      if (!item) return null;
      return qualifiedPreview ? ['collection_thumbnail_v1', { item, qualifiedPreview: true }] : ['collection_thumbnail_v1', { item }];
    }
    return ['library_thumbnail_v1', { itemId: id }];
  }

  async function fetchThumb(request, current) {
    return queueIpc(() => {
      if (!current()) return null;
      return callHost(request[0], request[1]);
    });
  }

  function show(image, key, bytes) {
    const url = URL.createObjectURL(new Blob([bytes], { type: 'image/png' }));
    storeThumb(key, url);
    image.src = url;
  }

  function loadGridThumb(image, epoch) {
    const { key, thumbKind: kind, id } = imageParts.get(image);
    const cached = thumbUrls.get(key);
    if (cached !== undefined) {
      image.src = cached;
      return;
    }
    const current = () => gridCurrent(image, epoch);
    thumbQueue = thumbQueue.then(async () => {
      if (!current()) return;
      const request = thumbRequest(kind, id, false);
      if (!request) return;
      await fetchAndShow(image, key, request, current);
    });
  }

  // Shows the fetched preview while `current()` still holds; a failed fetch says so in the image's
  // alternative text, and one that no longer matters says nothing.
  async function fetchAndShow(image, key, request, current) {
    try {
      const bytes = await fetchThumb(request, current);
      if (bytes === null || !current()) return;
      show(image, key, bytes);
    } catch {
      if (current()) image.alt = TEXT.previewUnavailable;
    }
  }

  async function loadDetailImage(image, key, kind, id, qualifiedPreview) {
    const record = state.currentDetail;
    const loads = detailLoads;
    const current = () => !state.foreground && ui.detail.open && state.currentDetail === record && loads === detailLoads;
    const cached = thumbUrls.get(key);
    if (cached !== undefined) {
      image.src = cached;
      return;
    }
    const request = thumbRequest(kind, id, qualifiedPreview);
    if (!request || !current()) return;
    await fetchAndShow(image, key, request, current);
  }

  // The thumbnail cache keys of a collection design's two pictures (none for a preview it lacks).
  function detailImageKeys(item) {
    const thumb = isObject(item.thumbnail) ? item.thumbnail : {};
    const qualification = isObject(item.qualification) ? item.qualification : null;
    const preview = qualification && isObject(qualification.preview) ? qualification.preview : {};
    return { thumbnail: `col-${item.id}-${text(thumb.sha256)}`, preview: qualification ? `preview-${item.id}-${text(preview.sha256)}` : null };
  }

  function loadDetailImages() {
    const detail = state.currentDetail;
    if (!detail) return;
    if (detail.type === 'collection') {
      const item = detail.record;
      const keys = detailImageKeys(item);
      loadDetailImage(ui.detailImage, keys.thumbnail, 'collection', item.id, false);
      if (keys.preview !== null) loadDetailImage(ui.detailPreview, keys.preview, 'collection', item.id, true);
    } else {
      const item = detail.type === 'trash' ? detail.record.item : detail.record;
      loadDetailImage(ui.detailImage, `per-${text(item.sha256)}`, 'personal', text(item.id), false);
    }
  }

  // ---- The detail dialog -------------------------------------------------------------------------------

  function openDetail(type, record) {
    dropDetailLoads();
    state.currentDetail = { type, record };
    const item = type === 'trash' ? record.item : record;
    ui.detailImage.removeAttribute('src');
    ui.detailPreview.removeAttribute('src');
    ui.detailPreview.alt = 'Verified rhinestone preview';
    showDetailStatus('');
    ui.detailFigure.hidden = true;
    ui.detailFields.hidden = type !== 'personal';
    for (const entry of ui.detailItemButtons) entry.hidden = type !== 'personal';
    if (type === 'personal') {
      ui.detailName.value = text(record.name);
      ui.detailFolder.value = text(record.folder);
    }
    ui.detailRestore.hidden = ui.detailPurge.hidden = type !== 'trash';
    ui.detailRemoveCache.hidden = true;
    ui.detailUse.hidden = type === 'trash';
    ui.detailCancel.hidden = true;
    if (type === 'collection') {
      fillCollectionDetail(item);
    } else {
      ui.detailEyebrow.textContent = type === 'trash' ? 'PERSONAL LIBRARY · RECOVERABLE TRASH' : `PERSONAL LIBRARY · ${text(item.kind).toUpperCase()}`;
      ui.detailTitle.textContent = text(item.name);
      ui.detailImage.alt = text(item.name);
      ui.detailLine.textContent = `${itemLine(item)} · Rev ${text(String(item.itemRevision ?? ''))} · Modified ${localDate(item.modifiedAt, true)} · SHA-256 ${text(item.sha256).slice(0, 12)}…`;
      ui.detailRights.textContent = '';
      ui.detailUse.textContent = item.kind === 'project' ? 'Open Project' : 'Use Artwork';
    }
    ui.detailUse.disabled = state.busy;
    if (!ui.detail.open) ui.detail.showModal();
    showing.detail = true;
    loadDetailImages();
  }

  function fillCollectionDetail(item) {
    showCollectionCacheState();
    ui.detailTitle.textContent = text(item.title);
    ui.detailImage.alt = 'Original artwork';
    const q = isObject(item.qualification) ? item.qualification : null;
    ui.detailFigure.hidden = !q;
    const line = q ? `Recommended · ${recommendedInches(q.widthIn)} × ${recommendedInches(q.heightIn)} in · ${text(String(q.stoneSize ?? ''))} · ${MODE_NAMES[q.mode] || text(q.mode)}`
      : text(item.category);
    ui.detailLine.textContent = line;
    ui.detailRights.textContent = text(item.rights);
    ui.detailUse.textContent = 'Use Design';
  }

  // A catalog check that ends while a design's detail is open replaced the record the detail shows:
  // the detail follows the new catalog's record of the design (its version, cache state, pictures),
  // or keeps the one it had when the catalog no longer lists it.
  function followCatalogInDetail() {
    const detail = state.currentDetail;
    if (!ui.detail.open || !detail || detail.type !== 'collection') return;
    const fresh = currentCatalogEntry(detail.record);
    if (fresh === detail.record) return;
    // A picture of the earlier version does not stay up while the new one loads.
    if (detailImageKeys(fresh).thumbnail !== detailImageKeys(detail.record).thumbnail) ui.detailImage.removeAttribute('src');
    if (detailImageKeys(fresh).preview !== detailImageKeys(detail.record).preview) ui.detailPreview.removeAttribute('src');
    detail.record = fresh;
    fillCollectionDetail(fresh);
    if (!state.foreground) {
      dropDetailLoads();
      loadDetailImages();
    }
  }

  // The detail dialog's cache line and its Remove Local Cache Copy button follow the design's state,
  // also when a design use started from the dialog has just downloaded it or found it gone.
  function showCollectionCacheState() {
    const detail = state.currentDetail;
    if (!detail || detail.type !== 'collection') return;
    const cached = detail.record.cachedArtwork === true;
    ui.detailEyebrow.textContent = cached ? 'CORVENSTEAD COLLECTION · CACHED OFFLINE' : 'CORVENSTEAD COLLECTION · ONLINE CATALOG';
    ui.detailRemoveCache.hidden = !cached;
  }

  function useFromDetail() {
    const detail = state.currentDetail;
    if (!detail) return;
    if (detail.type === 'collection') useCollectionDesign(detail.record);
    else if (detail.type === 'personal') {
      if (detail.record.kind === 'project') openProjectItem(detail.record);
      else usePersonalArtwork(detail.record);
    }
  }

  function removeCachedCopy() {
    const detail = state.currentDetail;
    if (!detail || detail.type !== 'collection') return Promise.resolve(false);
    const item = detail.record;
    // Keyed by the copy: a second click while the first removal is on its way would find nothing
    // left to remove.
    return libraryChange(async () => {
      const removed = await invoke('collection_cache_remove_v1', { itemId: item.id });
      // false: the cache holds no copy of the design (removed elsewhere, or its file went), so the
      // item is shown as not cached all the same, but nothing is reported as removed.
      const [text, tone] = removed === false ? [TEXT.cacheNotFound, 'warning'] : [TEXT.cacheRemoved, 'success'];
      item.cachedArtwork = false;
      closeDetail();
      showStatus(text, tone);
      await refreshCollection();
      showStatus(text, tone);
    }, true, `cache:${item.id}`);
  }

  // ---- Bringing designs into the workspace ------------------------------------------------------------

  // The project workspace's own artwork import, where the guided start takes no artwork (this page
  // works through the project workspace): the verified bytes are imported exactly as a picked file
  // is, into a project of their own.
  function projectImporter(guide) {
    if (guide.takesArtwork !== false) return null;
    const frame = window.KVSourceFrame;
    const session = authority();
    if (!isObject(frame) || !session || typeof session.newProject !== 'function') return null;
    const offered = ['importArtworkBytes', 'importIntoNewProject', 'handOverBusy', 'applySettings'];
    if (offered.some((key) => typeof frame[key] !== 'function')) return null;
    return { frame, session };
  }

  const INCH_MM = 25.4;

  // The project settings a design's recommendation asks for, as [setting, value] pairs: its layout
  // style, colour (the artwork's colours, or one colour for black and white), stone size, and the
  // finished size in inches, the longer side as recommended and the other in the artwork's own
  // proportions. The stone size and the size were chosen for that style: a recommendation whose
  // style the project does not offer is taken not at all, and a stone size it does not offer is left
  // as it is. Artwork of other proportions than the recommendation's can make that other side the
  // longer one and carry it past the largest side a design takes (`largestSide` mm): the pair is
  // then scaled down together until it fits, the artwork's proportions kept, and `scaled` says so.
  function recommendedSettings(recommendation, choices, source, largestSide = Infinity) {
    if (!isObject(recommendation)) return { settings: [], scaled: false };
    const offered = (key, value) => isObject(choices) && Array.isArray(choices[key]) && choices[key].includes(value);
    if (typeof recommendation.mode !== 'string' || recommendation.mode === 'divererara' || !offered('mode', recommendation.mode)) {
      return { settings: [], scaled: false };
    }
    const settings = [['mode', recommendation.mode]];
    if (typeof recommendation.colorMode === 'string') settings.push(['color_mode', recommendation.colorMode === 'color' ? 'auto' : 'single']);
    if (offered('size', recommendation.stoneSize)) settings.push(['size', recommendation.stoneSize]);
    const { widthIn, heightIn } = recommendation;
    let scaled = false;
    if (Number.isFinite(widthIn) && Number.isFinite(heightIn) && widthIn > 0 && heightIn > 0) {
      const tall = heightIn > widthIn;
      // The imported image's own pixel size, as the host recorded it.
      const pixels = isObject(source) && isObject(source.nativeOriginal147) ? source.nativeOriginal147 : null;
      const sourceRatio = pixels && pixels.width > 0 && pixels.height > 0 ? pixels.height / pixels.width : null;
      // Height over width, for the artwork as imported, else as the recommendation has it.
      const ratio = sourceRatio ?? heightIn / widthIn;
      const longer = (tall ? heightIn : widthIn) * INCH_MM;
      let width = tall ? longer / ratio : longer;
      let height = tall ? longer : longer * ratio;
      // Rounded to the tenths the size is written in: a side that rounds to the largest still fits.
      const tenth = (mm) => Math.round(mm * 10) / 10;
      if (Number.isFinite(largestSide) && Math.max(tenth(width), tenth(height)) > largestSide) {
        const factor = largestSide / Math.max(width, height);
        width *= factor;
        height *= factor;
        scaled = true;
      }
      settings.push(['width', Math.min(tenth(width), largestSide)], ['height', Math.min(tenth(height), largestSide)]);
    }
    return { settings, scaled };
  }

  // While a project session is open the workspace goes back to a new design before artwork comes
  // in (the session asks its own question over unsaved changes). Resolves false when that is
  // declined or the action went stale meanwhile, or when the session offers no way back.
  async function leaveOpenProject(action, session) {
    if (!session || !session.active) return true;
    if (typeof session.resetToNewWorkspace !== 'function' || !(await session.resetToNewWorkspace())) return false;
    return !stale(action);
  }

  async function sendArtworkToProject(action, road, bytes, name, recommendation) {
    const { frame, session } = road;
    if (frame.handOverBusy()) throw new Error(TEXT.finishFirst);
    // The import's own refusal of artwork larger than it takes is said before anything is asked or
    // a new project begun.
    const tooLarge = typeof frame.artworkBytesRefusal === 'function' ? frame.artworkBytesRefusal(bytes) : null;
    if (tooLarge !== null) throw new Error(tooLarge);
    const importNow = () => {
      if (stale(action)) return null;
      // The questions leave time for other work to begin.
      if (frame.handOverBusy()) throw new Error(TEXT.finishFirst);
      action.closingDialogs = true;
      closeOwn();
      return frame.importArtworkBytes(bytes, name);
    };
    // An open project gives way to a new design first, as the guided start's hand-over does: the
    // session's own step asks "Start a new design?" over unsaved changes (declined, the project
    // stays exactly as it was and the library open on the design). The design's project is then
    // the start screen's: a new one, which goes again when the design does not get into it.
    const asked = await askOverUnsavedWork(action, session);
    if (asked === null) return false;
    if (!(await leaveOpenProject(action, session))) return false;
    // Agreed to once, the new project the design begins asks nothing more.
    const made = await frame.importIntoNewProject(importNow, { unsavedAsked: asked });
    if (!made.created) return false;
    const imported = made.imported;
    if (imported === null || imported === undefined) return false;
    const source = isObject(session.project) ? session.project.source : null;
    const limits = isObject(frame.settingLimits) ? frame.settingLimits : {};
    const largest = Math.min(...['width', 'height'].map((key) => (isObject(limits[key]) &&
      Number.isFinite(limits[key].max) ? limits[key].max : Infinity)));
    const { settings, scaled } = recommendedSettings(recommendation, frame.settingChoices, source, largest);
    if (settings.length > 0 && await applyRecommendation(frame, settings) && scaled) {
      const size = (key) => settings.find(([name]) => name === key)[1].toLocaleString();
      window.status(TEXT.recommendationScaled(size('width'), size('height')), 'info');
    }
    return true;
  }

  // The recommendation goes in as one change after the import, so one Undo takes all of it back
  // and leaves the artwork. The host writes all of a change or none: refused (a finished size the
  // design area cannot take in the artwork's proportions, say), the other settings still go in
  // together, and the warning says what was refused. When they are refused too, or there are no
  // others, the project keeps every setting it had, and the warning says so with the host's reasons.
  // Resolves true when all of it went in.
  async function applyRecommendation(frame, settings) {
    try {
      await frame.applySettings(Object.fromEntries(settings), { working: TEXT.recommendationApplying });
      return true;
    } catch (failure) {
      const rest = settings.filter(([key]) => key !== 'width' && key !== 'height');
      const reasons = [failureText(failure)];
      if (rest.length > 0 && rest.length < settings.length) {
        try {
          await frame.applySettings(Object.fromEntries(rest), { working: TEXT.recommendationApplying });
          window.status(TEXT.recommendationPartly + reasons[0], 'warning');
          return false;
        } catch (again) {
          const reason = failureText(again);
          if (!reasons.includes(reason)) reasons.push(reason);
        }
      }
      window.status(TEXT.recommendationNone + reasons.join(' '), 'warning');
      return false;
    }
  }

  // The stage shows a preview held for Apply over the open project: a design brought in now would
  // let it go unapplied without a word, by an import's new revision or a new design in its place.
  // It is no unsaved work the use asks about, so the use is refused before anything starts.
  function stageShowsPreview() {
    const session = authority();
    return Boolean(session) && session.showsPreview === true;
  }

  // A refusal said before an action starts: on the panel's line and in the open detail.
  function refuseBeforeStart(refusal) {
    showStatus(refusal, 'warning');
    if (ui.detail.open) showDetailStatus(refusal, 'warning');
    return false;
  }

  // Over unsaved work in the workspace, with no project open (an open one asks its own question
  // as it gives way) and no artwork preview on the guided start, the use asks first whether the
  // design may replace it. Resolves true when it asked and was agreed to, false when there was
  // nothing to ask, null when declined or the action went stale meanwhile.
  async function askOverUnsavedWork(action, session) {
    if (guided().state.hasArtworkPreview || (session && session.active) || window.dirty !== true) return false;
    const confirmed = await window.confirmAction(TEXT.useTitle, TEXT.useNote, TEXT.useButton);
    return confirmed && !stale(action) ? true : null;
  }

  async function sendArtworkToWorkspace(action, bytes, name, type, recommendation) {
    if (stale(action)) return false;
    const guide = guided();
    const session = authority();
    const road = projectImporter(guide);
    if (road !== null) return sendArtworkToProject(action, road, bytes, name, recommendation);
    if ((await askOverUnsavedWork(action, session)) === null) return false;
    // An importer that says it takes no artwork (this page's guided stand-in) is no importer: the
    // open project must not be closed for a hand-off that can only fail.
    if (typeof guide.importLibraryArtwork !== 'function' || guide.takesArtwork === false) throw new Error(TEXT.noImporter);
    if (!(await leaveOpenProject(action, session))) return false;
    action.closingDialogs = true;
    closeOwn();
    const file = new File([bytes], name, { type: type || 'image/png' });
    await guide.importLibraryArtwork(file, recommendation);
    return true;
  }

  async function usePersonalArtwork(item) {
    if (state.busy || !isObject(item)) return false;
    if (stageShowsPreview()) return refuseBeforeStart(TEXT.usePreview);
    const action = beginForeground();
    holdDetailFocus(action);
    showProgress(action, ui.statusLine, `Verifying "${text(item.name)}"…`);
    if (action.detail) showProgress(action, ui.detailStatus, 'Verifying artwork…');
    try {
      await drainChain();
      if (stale(action)) return false;
      const bytes = await callHost('library_use_artwork_v1', { itemId: item.id, sourceOrigin: 'personal' });
      if (stale(action)) return false;
      const done = await sendArtworkToWorkspace(action, bytes, text(item.filename) || text(item.name), text(item.mime), null);
      if (done) showStatus('', 'info');
      return done;
    } catch (failure) {
      if (!stale(action)) {
        reportForegroundFailure('Could not load artwork', failure, false, item.id);
        // Listed once the action is over: the panel's calls wait for it.
        if (shownEntryGone(failureText(failure))) showGoneEntries(ui.statusLine.textContent);
      }
      return false;
    } finally {
      await finishForeground(action);
    }
  }

  // A foreground action's failure: on the panel, in the open detail, and on the page's status line
  // when the panel is closed (or always, when asked).
  function reportForegroundFailure(lead, failure, alwaysOnPage, itemId) {
    const line = showForegroundFailure(lead, failure, itemId);
    if (alwaysOnPage || !ui.panel.open) window.status(line, 'error');
  }

  // The failure on the panel and in the open detail; the line the page's status line shows for it.
  function showForegroundFailure(lead, failure, itemId) {
    const message = itemId === undefined ? failureText(failure) : afterVerifyForItem(failure, itemId);
    showStatus(`${lead}: ${message}`, 'error');
    if (ui.detail.open) showDetailStatus(message, 'error');
    return `${lead}: ${message}`;
  }

  function currentCatalogEntry(item) {
    return state.collectionData.items.find((entry) => entry.id === item.id) || item;
  }

  // What a design use says while it works: the check of the cached copy, or the download of the
  // design at its size.
  function useDesignProgress(item) {
    const title = text(item.title);
    const artwork = isObject(item.artwork) ? item.artwork : {};
    return item.cachedArtwork ? `Verifying cached "${title}"…` : `Downloading & verifying "${title}" (${formatSize(artwork.bytes)})…`;
  }

  function showUseProgress(action, message) {
    ui.downloadText.textContent = message;
    ui.downloadBar.hidden = false;
    if (action.detail) {
      showProgress(action, ui.detailStatus, message);
      ui.detailCancel.hidden = false;
    }
  }

  async function useCollectionDesign(item) {
    if (state.busy || !isObject(item)) return false;
    if (stageShowsPreview()) return refuseBeforeStart(TEXT.usePreview);
    const action = beginForeground();
    // Job ids only need to differ between downloads of one run; the epoch keeps two actions started
    // in the same millisecond apart.
    const jobId = Date.now() + action.epoch;
    const barText = useDesignProgress(item);
    showUseProgress(action, barText);
    holdDetailFocus(action);
    try {
      await drainChain();
      if (stale(action)) return false;
      // A catalog check that ended while the action waited (or before the open detail was used)
      // replaced the catalog's records: the design is fetched, and marked as cached, as the current
      // catalog names it. One the catalog no longer lists is asked for as it was; the host says why.
      item = currentCatalogEntry(item);
      if (action.detail && action.detail.type === 'collection' && action.detail.record.id === item.id) action.detail.record = item;
      // The progress line says what is done now: a new version is downloaded, at its own size.
      if (useDesignProgress(item) !== barText) showUseProgress(action, useDesignProgress(item));
      if (!item.cachedArtwork) {
        action.jobId = jobId;
        try {
          await callHost('collection_download_v1', { item, jobId });
        } finally {
          action.jobId = 0;
        }
        if (stale(action)) return false;
        item.cachedArtwork = true;
      }
      const expectedSha256 = text(isObject(item.artwork) ? item.artwork.sha256 : '');
      const bytes = await callHost('library_use_artwork_v1', { itemId: item.id, sourceOrigin: 'collection_cache', expectedSha256 });
      if (stale(action)) return false;
      return await sendArtworkToWorkspace(action, bytes, `${text(item.title)}.png`, 'image/png', isObject(item.qualification) ? item.qualification : null);
    } catch (failure) {
      if (!stale(action)) {
        // The host no longer counts a cached copy that failed its check, nor one that has gone (removed
        // from another window, its file deleted), so the next press downloads it.
        const refusal = failureText(failure);
        if (refusal === TEXT.cachedIntegrity || refusal === TEXT.notCached) item.cachedArtwork = false;
        reportForegroundFailure('Could not use design', failure, false);
      }
      return false;
    } finally {
      ui.downloadBar.hidden = true;
      await finishForeground(action);
    }
  }

  const OPEN_FAILED = 'Could not open project';

  async function openProjectItem(item) {
    if (state.busy || !isObject(item)) return false;
    // The saved project would take the place of the one shown, and a preview held over it would go
    // unapplied without a word: it is not unsaved work the open asks about.
    const refusal = guided().state.hasArtworkPreview ? TEXT.previewFirst : stageShowsPreview() ? TEXT.openPreview : null;
    if (refusal !== null) return refuseBeforeStart(refusal);
    const action = beginForeground();
    holdDetailFocus(action);
    showProgress(action, ui.statusLine, `Opening "${text(item.name)}"…`);
    try {
      const session = authority();
      if (!session || typeof session.openLibraryItem !== 'function') throw new Error(TEXT.noAuthority);
      await drainChain();
      if (stale(action)) return false;
      action.closingDialogs = true;
      closeOwn();
      // The link and the project's name come from the entry as opened: the card may show it as it
      // stood before another window renamed, refiled or saved into it.
      let link = { id: item.id, name: text(item.name), folder: text(item.folder), revision: item.itemRevision };
      const took = (entry) => {
        if (entry.id !== item.id) return;
        link = {
          id: item.id,
          name: typeof entry.name === 'string' ? entry.name : link.name,
          folder: typeof entry.folder === 'string' ? entry.folder : link.folder,
          revision: Number.isSafeInteger(entry.revision) && entry.revision >= 0 ? entry.revision : link.revision,
        };
      };
      // The session layer shows the host's refusal on the page itself (the panel is closed by now);
      // it reads as every other refusal of an open does, wherever it was found.
      const opened = await session.openLibraryItem(item.id, text(item.filename) || text(item.name),
        (refusal) => showForegroundFailure(OPEN_FAILED, refusal, item.id), took);
      if (opened !== true) return false;
      linkTo(link);
      await nameOpenedProject(link.name);
      libraryCopy('noteLibraryCopy');
      const guide = guided();
      if (guide.state.visible && window.QMS70V && typeof window.QMS70V.mode === 'function') window.QMS70V.mode('advanced');
      return true;
    } catch (failure) {
      if (!stale(action)) {
        reportForegroundFailure(OPEN_FAILED, failure, true, item.id);
      }
      return false;
    } finally {
      await finishForeground(action);
    }
  }

  // ---- The workspace link ----------------------------------------------------------------------------

  function sessionId() {
    const session = authority();
    const status = session && session.active ? session.status : null;
    return status ? status.session : null;
  }

  // The session layer takes its project back when the page starts again (a reload, a lost page
  // process); the link goes along with it, so that saving the project taken back still updates its
  // entry instead of filing a second copy. It is noted beside the session it belongs to and taken
  // back only for that session.
  function readKeptLink() {
    try {
      const kept = JSON.parse(window.sessionStorage.getItem(KEPT_LINK_KEY) || 'null');
      if (!isObject(kept) || !Number.isSafeInteger(kept.session) || kept.session < 1 || !isObject(kept.link)) return null;
      const { id, name, folder, revision } = kept.link;
      if (typeof id !== 'string' || id === '' || typeof name !== 'string' || typeof folder !== 'string' ||
        !Number.isSafeInteger(revision) || revision < 0) return null;
      return { session: kept.session, link: { id, name, folder, revision } };
    } catch (_) {
      return null;
    }
  }

  function keepLink() {
    try {
      const link = state.activeLibraryProject;
      if (link === null || state.linkSession === null) window.sessionStorage.removeItem(KEPT_LINK_KEY);
      else window.sessionStorage.setItem(KEPT_LINK_KEY, JSON.stringify({ session: state.linkSession, link }));
    } catch (_) {
      // Without the page's session storage the link lasts as long as this page; nothing else is lost.
    }
  }

  function setLink(link, session) {
    state.keptLink = null;
    state.activeLibraryProject = link;
    state.linkSession = link === null ? null : session;
    keepLink();
  }

  function linkTo(link) {
    setLink(link, sessionId());
  }

  // A workspace that holds another session than when it was linked (a new design, another file,
  // the reset before new artwork) no longer holds the linked project: saving it must not update
  // that entry. A link kept by an earlier page waits until the session layer shows a project.
  function currentLink() {
    const now = sessionId();
    if (state.keptLink !== null && now !== null) {
      const kept = state.keptLink;
      if (state.activeLibraryProject === null && kept.session === now) setLink(kept.link, now);
      else setLink(state.activeLibraryProject, state.linkSession);
    }
    if (state.activeLibraryProject && state.linkSession !== now) setLink(null, null);
    return state.activeLibraryProject;
  }

  // ---- Saving the workspace into My Library -----------------------------------------------------------

  function setBusy(value) {
    state.busy = value;
    updateSaveControls();
  }

  // A project is committed when a native session is open or, on a page without one, when the
  // ordinary workspace holds stones.
  function committedProject() {
    const session = authority();
    if (session && session.active) return true;
    const stones = window.stones;
    return Array.isArray(stones) && stones.length > 0;
  }

  // The session saves its committed project, not a preview or a drag the stage shows over it.
  function previewPending() {
    if (stageShowsPreview()) return true;
    if (!document.body.classList.contains('kv102-start-visible')) return false;
    const apply = document.getElementById('kv-int07-apply');
    return Boolean(apply) && !apply.disabled && !apply.hidden && apply.getClientRects().length > 0;
  }

  function updateSaveControls() {
    const link = currentLink();
    const committed = committedProject();
    if (link && committed) ui.badge.textContent = `Editing library project: ${link.name} (rev ${link.revision})`;
    else if (committed) ui.badge.textContent = 'Unsaved workspace project ready to save';
    ui.badge.hidden = !committed;
    ui.badge.dataset.linked = String(Boolean(link && committed));
    ui.toolbar.saveCurrent.textContent = link ? 'Save Changes to Library' : 'Save Current Project';
    const blocked = !hasBridge() || !committed || previewPending() || state.busy;
    ui.toolbar.saveCurrent.disabled = blocked;
    ui.toolbar.saveCopy.disabled = blocked;
  }

  function refuseSave(message, tone) {
    window.status(message, tone);
    if (ui.panel.open) showStatus(message, tone);
    return false;
  }

  function showSaveError(message, tone = 'error') {
    ui.saveError.textContent = message;
    ui.saveError.dataset.tone = tone;
  }

  // The save dialog's heading and description: for a copy, for an update of `link` offered beside a
  // copy, or (no link) for a new entry.
  function showSaveIntro(copy, link) {
    ui.saveTitle.textContent = copy ? 'Save Copy to My Library' : link ? 'Save to My Library' : 'Save New Project to My Library';
    ui.saveDescription.textContent = link
      ? `Currently linked to "${link.name}" (rev ${link.revision}). Choose whether to update it in place or save a separate copy.`
      : 'Saves your exact committed project (geometry, source, colors, layers & settings) into durable local storage.';
  }

  function openSaveDialog(forceCopy = false) {
    if (!hasBridge()) return refuseSave(TEXT.saveNoHost, 'error');
    if (!committedProject()) return refuseSave(TEXT.saveNothing, 'warning');
    if (previewPending()) return refuseSave(TEXT.savePreview, 'warning');
    const link = currentLink();
    const copy = forceCopy === true;
    const offerUpdate = !copy && Boolean(link);
    showSaveIntro(copy, offerUpdate ? link : null);
    const field = document.getElementById('projectName');
    const pageName = field && typeof field.value === 'string' ? field.value.trim() : '';
    ui.saveName.value = firstCharacters(pageName || (link ? link.name.trim() : '') || TEXT.saveDefaultName, NAME_CHARACTERS);
    // On the collection tab the filter is a catalogue category, not a library folder.
    const selected = state.tab === 'collection' ? '' : state.selectedFolder;
    ui.saveFolder.value = firstCharacters((link && link.folder) || selected || '', 60);
    ui.saveChoices.hidden = !offerUpdate;
    ui.saveChoice.update.checked = offerUpdate;
    ui.saveChoice.copy.checked = !offerUpdate;
    showSaveError('', 'info');
    ui.saveConfirm.disabled = state.busy;
    if (!ui.confirm.open) ui.confirm.showModal();
    ui.saveName.focus();
    return true;
  }

  // The project document of a page without a native session: its own serialiser's, or a plain
  // envelope around the workspace snapshot.
  function ordinaryDocument(name) {
    let serialise = null;
    if (window.mixed70a === true && typeof window.project70a === 'function') serialise = window.project70a;
    else if (typeof window.project70 === 'function') serialise = window.project70;
    if (serialise) {
      let document = serialise();
      if (typeof document === 'string') document = JSON.parse(document);
      if (isObject(document) && isObject(document.base)) document.base.name = name;
      return document;
    }
    const source = typeof window.snapshot === 'function' ? window.snapshot() : window.snapshot;
    if (!isObject(source)) throw new Error(TEXT.noSerializer);
    const info = window.QMS;
    const appVersion = isObject(info) && typeof info.VERSION === 'string' && info.VERSION !== '' ? info.VERSION : ENVELOPE_APP_VERSION;
    // The snapshot's fields never override what the envelope says it is.
    const fixed = { format: ENVELOPE_FORMAT, version: 1, appVersion };
    return Object.assign({ ...fixed }, source, fixed, { name });
  }

  // `taken.mark`: the unsaved mark of the moment the saved project was taken. A change marked
  // after it (an edit the host commits once the library has the named revision) is not saved.
  // A preview asked for before the dialog opened may have arrived while it was open, or while the
  // save waited its turn: the library would keep the committed project under it, not the stones the
  // user sees, so the save is refused with the sentence the dialog's opening gives.
  function refuseOverArrivedPreview() {
    if (previewPending()) throw new Error(TEXT.savePreview);
  }

  async function saveRequest(name, folder, targetItemId, mode, taken) {
    const session = authority();
    const status = session && session.active ? session.status : null;
    if (status) {
      taken.mark = window.KVEditorShell.unsavedMark();
      return invoke('library_save_session_v1', { session: status.session, expectedRevision: status.revision, name, folder, targetItemId, mode },
        undefined, refuseOverArrivedPreview);
    }
    if (typeof window.flush === 'function') await window.flush();
    taken.mark = window.KVEditorShell.unsavedMark();
    const body = window.KVEditorShell.textBody(JSON.stringify(ordinaryDocument(name)));
    return invoke('library_save_ordinary_v1', body, {
      headers: {
        'x-kv-lib-name': encodeURIComponent(name),
        'x-kv-lib-folder': encodeURIComponent(folder),
        'x-kv-lib-target': encodeURIComponent(targetItemId || ''),
        'x-kv-lib-mode': mode,
      },
    }, refuseOverArrivedPreview);
  }

  const libraryStateLine = (name, revision) => `Saved in My Library: ${name} (rev ${revision})`;

  // A save into the library on its way: it decides whether the workspace is left saved, so closing
  // the window meanwhile waits for it as for a project save.
  let savingToLibrary = false;

  async function executeSaveToLibrary() {
    if (state.busy) return false;
    const name = ui.saveName.value.trim() || TEXT.saveUntitled;
    const folder = ui.saveFolder.value.trim();
    const link = currentLink();
    const mode = !ui.saveChoices.hidden && ui.saveChoice.update.checked && link ? 'update' : 'copy';
    const targetItemId = mode === 'update' ? link.id : null;
    const refusal = projectNameRefusal(name);
    if (refusal !== null) {
      showSaveError(refusal, 'error');
      return false;
    }
    clearEarlierLines(false);
    setBusy(true);
    savingToLibrary = true;
    ui.saveConfirm.disabled = true;
    showSaveError(TEXT.saving, 'info');
    let refreshed = null;
    let saved = false;
    try {
      const taken = { mark: null };
      const reply = await saveRequest(name, folder, targetItemId, mode, taken);
      const item = isObject(reply) && isObject(reply.item) && typeof reply.item.id === 'string' ? reply.item : null;
      if (!item) throw new Error(TEXT.fallback);
      const savedName = text(item.name);
      const revision = item.itemRevision;
      linkTo({ id: item.id, name: savedName, folder: text(item.folder), revision });
      // A change marked since the project was taken is not in the library: it stays unsaved.
      const stateLine = window.KVEditorShell.markSavedSince(taken.mark) ? document.getElementById('projectState') : null;
      if (stateLine) {
        stateLine.textContent = libraryStateLine(savedName, revision);
        libraryCopy('noteLibraryCopy');
      } else {
        libraryCopy('loseLibraryCopy');
      }
      const updated = reply.updatedExisting === true;
      window.status(updated ? TEXT.savedUpdated : TEXT.savedCopy, 'success');
      if (ui.confirm.open) ui.confirm.close();
      showStatus(updated ? `Updated "${savedName}" (rev ${revision}).` : `Saved "${savedName}" to My Library.`, 'success');
      if (ui.panel.open) refreshed = refreshPersonal();
      saved = true;
    } catch (failure) {
      let message = failureText(failure);
      // The linked entry left the items (moved to the Trash or deleted in another window): an
      // update can never be made, and the dialog would refuse every press the same way. It is set
      // to save a new entry, the name kept, reads as the dialog for a new entry does, and says what
      // became of the linked one as the library now lists it. The link stays: restored from the
      // Trash, the entry is the one to update again.
      if (mode === 'update' && message === TEXT.updateTargetGone) {
        await refreshPersonal();
        if (state.trash.some((entry) => text(entry.item.id) === targetItemId)) message = TEXT.updateTargetTrashed;
        ui.saveChoice.update.checked = false;
        ui.saveChoice.copy.checked = true;
        showSaveIntro(false, null);
      }
      showSaveError(message, 'error');
      // The dialog closed while the save was on its way (Escape, Cancel) no longer shows its line:
      // the work is still unsaved, and the person must hear that the save they asked for failed.
      if (!ui.confirm.open) {
        window.status(message, 'error');
        showStatus(message, 'error');
      }
    } finally {
      savingToLibrary = false;
      setBusy(false);
      ui.saveConfirm.disabled = false;
      if (ui.panel.open) render();
    }
    if (refreshed) await refreshed;
    return saved;
  }

  // ---- Item actions ------------------------------------------------------------------------------------

  // Runs one library change; its failure becomes one line in the detail dialog (for its buttons)
  // or the panel's status line.
  // The items (and cached collection copies) with a change on its way. A second click on an item's
  // actions meanwhile (a double click) is ignored: it would act on an item that has moved on, making
  // a second copy or reporting a trashed item or a removed copy as not found over the first click's
  // success.
  const changing = new Set();

  // `ask`, when given, puts the question a change that cannot be undone needs; a no changes nothing,
  // not even the lines. The key is held while it is asked, so a second click asks nothing more.
  async function libraryChange(run, fromDetail, key, ask) {
    if (key !== undefined) {
      if (changing.has(key)) return false;
      changing.add(key);
    }
    try {
      if (ask !== undefined && (await ask()) !== true) return false;
      clearEarlierLines(fromDetail);
      await run();
      return true;
    } catch (failure) {
      const message = failureText(failure);
      if (fromDetail && ui.detail.open) showDetailStatus(message, 'error');
      else showStatus(message, 'error');
      if (shownEntryGone(message)) await showGoneEntries(message);
      return false;
    } finally {
      if (key !== undefined) changing.delete(key);
    }
  }

  // Another window trashed, restored or deleted an entry this panel still shows: the host refuses
  // to act on it where it was, and the panel would go on offering it until it is opened again.
  const shownEntryGone = (message) => message === TEXT.itemGone || message === TEXT.trashItemGone || message === TEXT.trashChanged;

  function detailListed() {
    const detail = state.currentDetail;
    if (!detail || detail.type === 'collection') return true;
    return detail.type === 'trash'
      ? state.trash.some((entry) => namesTrashEntry(detail.record, entry))
      : state.items.some((item) => item.id === detail.record.id);
  }

  // After such a refusal the library is listed again; a detail of an entry no longer listed where it
  // showed it closes, and its refusal moves to the panel's line, over the cards as they are now.
  async function showGoneEntries(line) {
    await refreshPersonal();
    if (ui.detail.open && !detailListed()) {
      closeDetail();
      showStatus(line, 'error');
    }
  }

  function personalDetail() {
    const detail = state.currentDetail;
    return detail && detail.type === 'personal' ? detail.record : null;
  }

  function detailTrash() {
    const detail = state.currentDetail;
    return detail && detail.type === 'trash' ? detail.record : { item: { id: '' } };
  }

  // The favourite each item's latest star click asked for, until a listing made after that change
  // shows it: a second click before then turns over what the first asked for, not the card's older
  // state, so a double click leaves the item as it was. `listedAfter` is the listing epoch once the
  // change is made; only a later listing shows it.
  const favoriteWanted = new Map();

  function forgetListedFavorites(epoch) {
    for (const [id, entry] of favoriteWanted) {
      if (entry.listedAfter !== null && entry.listedAfter < epoch) favoriteWanted.delete(id);
    }
  }

  function toggleFavorite(item) {
    const id = item.id;
    const earlier = favoriteWanted.get(id);
    const wanted = !(earlier !== undefined ? earlier.wanted : item.favorite === true);
    const mine = { wanted, listedAfter: null };
    favoriteWanted.set(id, mine);
    return libraryChange(async () => {
      try {
        await invoke('library_edit_meta_v1', { itemId: id, favorite: wanted });
      } catch (failure) {
        // Not made, and the panel's calls run one after the other: the card shows the item as it is.
        if (favoriteWanted.get(id) === mine) favoriteWanted.delete(id);
        throw failure;
      }
      mine.listedAfter = state.listEpoch;
      await refreshPersonal();
    }, false);
  }

  function saveDetailMeta() {
    const item = personalDetail();
    if (!item) return Promise.resolve(false);
    const name = ui.detailName.value;
    const folder = ui.detailFolder.value;
    // Only the fields changed here go: one left as the detail showed it may be out of date (another
    // window renamed or refiled the entry since), and sending it would undo that change unasked.
    const edit = { itemId: item.id };
    if (name !== text(item.name)) edit.name = name;
    if (folder !== text(item.folder)) edit.folder = folder;
    const refusal = item.kind === 'project' && edit.name !== undefined ? projectNameRefusal(name) : null;
    if (refusal !== null) {
      showDetailStatus(refusal, 'error');
      return Promise.resolve(false);
    }
    return libraryChange(async () => {
      const reply = await invoke('library_edit_meta_v1', edit);
      const updated = isObject(reply) ? reply : {};
      const link = state.activeLibraryProject;
      const linked = Boolean(link) && updated.id === link.id;
      // Only a link of the project open now names the workspace's project.
      const holdsProject = linked && state.linkSession === sessionId();
      if (linked) {
        setLink({ ...link, name: text(updated.name), folder: text(updated.folder) }, state.linkSession);
        updateSaveControls();
      }
      closeDetail();
      const shown = `Updated "${typeof updated.name === 'string' ? updated.name : name}".`;
      showStatus(shown, 'success');
      if (holdsProject && text(updated.name) !== '' && text(updated.name) !== link.name) {
        await renameLinkedProject(link, text(updated.name), `${shown} `);
      }
      await refreshPersonal();
    }, true, `item:${item.id}`);
  }

  // The linked entry of the project open now has a new name (`link` holds the one before), given
  // here or in another window. The state line names the entry the work is saved in: it takes the new
  // name at once, and keeps it when the project cannot take it; the panel's line then says why,
  // after `shown`.
  async function renameLinkedProject(link, name, shown) {
    const stateLine = document.getElementById('projectState');
    if (stateLine && stateLine.textContent === libraryStateLine(link.name, link.revision)) {
      stateLine.textContent = libraryStateLine(name, link.revision);
    }
    try {
      await renameWorkspaceProject(name);
    } catch (failure) {
      showStatus(`${shown}${TEXT.projectNameKept}${failureText(failure)}`, 'warning');
    }
  }

  // The workspace holds the linked entry's project, so a new name of the entry is the project's new
  // name too: the next save starts from the project's name and would otherwise give the old one back.
  // `unsaved` false: the name is the one the project is stored under already.
  async function renameWorkspaceProject(name, { unsaved = true } = {}) {
    const session = authority();
    const field = document.getElementById('projectName');
    if (field && field.value.trim() === name) return;
    if (session && session.active) {
      // The panel says what became of the name; the page's line behind it keeps what it says.
      if (typeof session.rename === 'function') await session.rename(name, { unsaved, line: false });
      return;
    }
    // A page without a native session keeps its project name in the field alone.
    if (field) field.value = name;
  }

  // An entry renamed while no workspace was linked to it still holds its old name inside its stored
  // document. The entry's name is the one the user gave it last, so the opened project takes it: the
  // save dialog starts from the project's name and would otherwise name the entry back. The project
  // is stored under that name, so taking it leaves nothing unsaved.
  async function nameOpenedProject(name) {
    if (name === '') return;
    try {
      await renameWorkspaceProject(name, { unsaved: false });
    } catch (failure) {
      window.status(`${TEXT.projectNameKept}${failureText(failure)}`, 'warning');
    }
  }

  // `noteLibraryCopy`: the linked entry holds the work as it is now, so undo and redo back to here
  // show it saved again; `loseLibraryCopy`: the entry no longer holds what it held.
  // Says whether the session took the step.
  function libraryCopy(step) {
    const session = authority();
    if (!session || !session.active || typeof session[step] !== 'function') return false;
    session[step]();
    return true;
  }

  function duplicateDetail() {
    const item = personalDetail();
    if (!item) return Promise.resolve(false);
    return libraryChange(async () => {
      const copy = await invoke('library_duplicate_v1', { itemId: item.id });
      closeDetail();
      showStatus(`Created duplicate "${text(isObject(copy) ? copy.name : '')}".`, 'success');
      await refreshPersonal();
    }, true, `item:${item.id}`);
  }

  function exportDetail() {
    const item = personalDetail();
    if (!item) return Promise.resolve(false);
    return libraryChange(async () => {
      let path;
      try {
        path = await invoke('library_export_portable_v1', { itemId: item.id });
      } catch (failure) {
        throw new Error(afterVerifyForItem(failure, item.id));
      }
      if (typeof path === 'string' && path !== '') showDetailStatus(`Portable copy saved: ${path}`, 'success');
    }, true, `item:${item.id}`);
  }

  function trashDetail() {
    const item = personalDetail();
    if (!item) return Promise.resolve(false);
    return libraryChange(async () => {
      await invoke('library_trash_v1', { itemId: item.id });
      // A link left from an earlier workspace says nothing of the one open now.
      const link = currentLink();
      if (link && link.id === item.id) {
        setLink(null, null);
        // The entry may have been the workspace's only stored copy; a restore brings the entry back
        // but not the claim that the workspace, changed or not since, is what it holds.
        if (!libraryCopy('loseLibraryCopy')) window.KVEditorShell.loseSavedCopy();
        updateSaveControls();
      }
      closeDetail();
      showStatus(TEXT.trashed, 'info');
      await refreshPersonal();
    }, true, `item:${item.id}`);
  }

  // One trash entry as the host is to find it: by its item's id and the time it was deleted, since
  // two entries may share an id (an item trashed, brought back by a backup restore and trashed
  // again, possibly as another version of it) and the id alone names the first of them.
  function trashEntryArgs(entry) {
    const itemId = text(entry.item.id);
    return Number.isSafeInteger(entry.deletedAt) ? { itemId, deletedAt: entry.deletedAt } : { itemId };
  }

  // The change on its way for one trash entry, named as the host names it: a press on another
  // entry of the same id is a change of its own.
  function trashEntryKey(entry) {
    const { itemId, deletedAt } = trashEntryArgs(entry);
    return `trash:${itemId}@${deletedAt ?? ''}`;
  }

  // Whether `listed` is the trash entry `shown`, as the host finds it by trashEntryArgs: another
  // entry sharing the id is not it.
  function namesTrashEntry(shown, listed) {
    const args = trashEntryArgs(shown);
    return text(listed.item.id) === args.itemId && (args.deletedAt === undefined || listed.deletedAt === args.deletedAt);
  }

  // An entry another window restored or deleted meanwhile is no failure of this press: the Trash
  // is shown again as it is now, and the line says what became of the entry.
  function restoreTrashed(entry, fromDetail) {
    const args = trashEntryArgs(entry);
    return libraryChange(async () => {
      let gone = false;
      try {
        await invoke('library_restore_trash_v1', args);
      } catch (failure) {
        if (failureText(failure) !== TEXT.trashItemGone) throw failure;
        gone = true;
      }
      closeDetail();
      if (gone) showStatus(TEXT.trashEntryGone(text(entry.item.name), 'restored'), 'info');
      else showStatus(TEXT.restored, 'success');
      await refreshPersonal();
    }, fromDetail, trashEntryKey(entry));
  }

  // The linked entry listed at another revision than the one the work was linked with holds
  // another state: another window saved into it, or a restore brought it back as the trash or a
  // backup held it. It no longer holds the work, so undo and redo back to the linked state must not
  // show the work saved; the link follows the entry as listed, so that its badge names it and the
  // next save still updates it. The panel's calls go to the host one after the other, so no
  // listing comes between this page's own save into the entry and the link taking its revision.
  function followListedLink() {
    const link = currentLink();
    if (!link) return;
    const entry = state.items.find((item) => item.id === link.id && item.kind === 'project');
    if (!entry) {
      // Moved to the trash or deleted from another window: the library no longer holds the work, so
      // closing it or starting a new design asks first instead of letting the only copy go. The link
      // stays, so that the entry restored from the trash or a backup is still the one a save updates.
      if (!libraryCopy('loseLibraryCopy')) window.KVEditorShell.loseSavedCopy();
      return;
    }
    if (entry.itemRevision === link.revision) {
      // Renamed or refiled in another window: it still holds the work, under the name and folder
      // listed, which the badge shows and the next save into it keeps. The project open now takes
      // the new name as a rename here gives it, unless it was given a name of its own here.
      if (text(entry.name) === link.name && text(entry.folder) === link.folder) return;
      setLink({ ...link, name: text(entry.name), folder: text(entry.folder) }, state.linkSession);
      updateSaveControls();
      const field = document.getElementById('projectName');
      if (text(entry.name) !== link.name && state.linkSession === sessionId() && field && field.value.trim() === link.name) {
        renameLinkedProject(link, text(entry.name), '');
      }
      return;
    }
    setLink({ ...link, name: text(entry.name), folder: text(entry.folder), revision: entry.itemRevision }, state.linkSession);
    if (!libraryCopy('loseLibraryCopy')) window.KVEditorShell.loseSavedCopy();
    updateSaveControls();
  }

  // One trash entry, or the whole trash with null. Either is gone for good, so it is asked first,
  // naming the item or counting the entries the trash shows; nothing goes to the host before a yes.
  // Emptying sends the entries that were counted, not "everything": another window may have trashed
  // more since, and those were never asked about. When the trash no longer holds what was shown
  // (restored or deleted elsewhere), the host removes nothing and the listing shows the trash as it
  // is, to be asked about again. One entry is named as trashEntryArgs names it: the id alone would
  // take every entry sharing it.
  function purgeTrash(entry, fromDetail) {
    const shown = entry === null ? state.trash.map((listed) => text(listed.item.id)) : null;
    const ask = entry === null
      ? () => window.confirmAction(TEXT.emptyTitle, TEXT.emptyNote(shown.length), TEXT.emptyButton)
      : () => window.confirmAction(TEXT.purgeTitle, TEXT.purgeNote(text(entry.item.name)), TEXT.purgeButton);
    const args = entry === null ? { itemIds: shown } : trashEntryArgs(entry);
    return libraryChange(async () => {
      const removed = await invoke('library_purge_trash_v1', args);
      const count = Number.isSafeInteger(removed) && removed > 0 ? removed : 0;
      closeDetail();
      // The one entry asked about had left the trash already: a count of none would read as if the
      // user's yes had been ignored.
      if (entry !== null && count === 0) showStatus(TEXT.trashEntryGone(text(entry.item.name), 'removed'), 'warning');
      else showStatus(`Permanently removed ${count} trashed ${count === 1 ? 'item' : 'items'}.`, 'info');
      await refreshPersonal();
    }, fromDetail, entry === null ? 'trash:' : trashEntryKey(entry), ask);
  }

  // ---- Imports, integrity check, recovered files, backup -----------------------------------------------

  const count = (value) => {
    const number = Number(value);
    return Number.isFinite(number) && number > 0 ? number : 0;
  };

  // The most files one folder import reads (the host's walk stops there).
  const FOLDER_IMPORT_LIMIT = 200;
  const FOLDER_LIMIT_TEXT = 'Stopped at 200 files, the most one folder import reads; import any others with Import Artwork… or from a smaller folder';
  const importFolderArg = () => (state.tab !== 'collection' && state.selectedFolder !== '' ? state.selectedFolder : null);

  // Runs `run` holding `busy`; ignored while the panel is busy.
  async function whileBusy(run) {
    if (state.busy) return false;
    clearEarlierLines(false);
    setBusy(true);
    try {
      await run();
      return true;
    } catch (failure) {
      showStatus(failureText(failure), 'error');
      return false;
    } finally {
      setBusy(false);
    }
  }

  // The host answers a long import, check, backup or restore only once it is over: until then the
  // status line says what runs, and afterwards it goes back to what it said before unless the
  // answer wrote its own line.
  async function withProgressLine(message, run) {
    const shown = showProgressLine(ui.statusLine, message);
    try {
      return await run();
    } finally {
      takeBackLine(shown);
    }
  }

  // The imports, the backup and the restore first show one of the host's file dialogs, which may
  // stay open a long while: the host says when the user has chosen (`event`), and only from then on
  // does the line say that the work runs. A dialog closed without a choice shows nothing, so the
  // line stays the clean one the use started on.
  const onceChosen = new Map();
  if (window.CorvensteadHost && typeof window.CorvensteadHost.listen === 'function') {
    for (const event of Object.values(CHOSEN_EVENTS)) {
      Promise.resolve(window.CorvensteadHost.listen(event, () => { if (onceChosen.has(event)) onceChosen.get(event)(); }))
        .catch(() => undefined);
    }
  }

  async function withLineOnceChosen(event, message, run) {
    let shown = null;
    onceChosen.set(event, () => { if (shown === null) shown = showProgressLine(ui.statusLine, message); });
    try {
      return await run();
    } finally {
      onceChosen.delete(event);
      if (shown !== null) takeBackLine(shown);
    }
  }

  function importFiles(kind) {
    return whileBusy(async () => {
      const summary = await withLineOnceChosen(CHOSEN_EVENTS.import, kind === 'artwork' ? TEXT.importingArtwork : TEXT.importingProjects,
        () => invoke('library_import_files_v1', { kind, folder: importFolderArg() }));
      if (!isObject(summary)) return;
      const failed = list(summary.failed).map((entry) => String(entry));
      let message = `${count(summary.added)} ${kind === 'artwork' ? 'artwork added' : 'added'} · ${count(summary.duplicates)} already stored`;
      if (failed.length > 0) message += ` · Rejected: ${failed.join('; ')}`;
      showStatus(message, failed.length > 0 ? 'warning' : 'success');
      await refreshPersonal();
    });
  }

  function importFolder() {
    return whileBusy(async () => {
      const summary = await withLineOnceChosen(CHOSEN_EVENTS.import, TEXT.importingFolder,
        () => invoke('library_import_folder_v1', { folder: importFolderArg() }));
      if (!isObject(summary)) return;
      const failed = list(summary.failed);
      let message = `Folder import: ${count(summary.added)} added · ${count(summary.duplicates)} duplicates`;
      if (failed.length > 0) message += ` · Rejected: ${failed.length}`;
      // Every file the walk collected comes back added, already stored or rejected, and the walk
      // stops at its limit: a full count means files beyond it may have been left unread, and
      // importing the same folder again would read the same ones.
      const limited = count(summary.added) + count(summary.duplicates) + failed.length >= FOLDER_IMPORT_LIMIT;
      if (limited) message += ` · ${FOLDER_LIMIT_TEXT}`;
      showStatus(message, failed.length > 0 || limited ? 'warning' : 'success');
      await refreshPersonal();
    });
  }

  function integritySummary(report) {
    const r = isObject(report) ? report : {};
    const quarantined = count(r.orphanBlobsQuarantined);
    const leftInPlace = Math.max(0, count(r.orphanBlobsFound) - quarantined);
    const line = `${r.ok === true ? 'Integrity verified' : 'Integrity issues'}: ${count(r.itemsChecked)} active, ${count(r.trashChecked)} trash; `
      + `${list(r.missingBlobs).length} missing, ${list(r.corruptBlobs).length} corrupt; ${count(r.regeneratedThumbs)} previews rebuilt. `
      + `${quarantined} recovery copies preserved; ${leftInPlace} unclassified files left in place.`;
    return r.recoveredFromBackup === true ? `${line} Catalog recovered from verified history.` : line;
  }

  // The items whose stored file the last Verify Integrity found missing or damaged. The check
  // only reports them (it cannot make their content again), so the sentences that send the user to
  // it say, once it has run, what can mend them instead.
  let unmendable = new Set();

  function itemNamed(id) {
    const found = state.items.find((item) => isObject(item) && item.id === id)
      || state.trash.map((entry) => (isObject(entry) ? entry.item : null)).find((item) => isObject(item) && item.id === id);
    return found && typeof found.name === 'string' && found.name !== '' ? found.name : id;
  }

  function quotedNames(ids) {
    const names = [...new Set(ids)].map((id) => `"${itemNamed(id)}"`);
    const shown = names.length > 4 ? [...names.slice(0, 3), `${names.length - 3} more`] : names;
    return shown.length === 1 ? shown[0] : `${shown.slice(0, -1).join(', ')} and ${shown.at(-1)}`;
  }

  function mendAdvice(ids) {
    if (new Set(ids).size === 1) {
      return `Verify Integrity cannot rebuild the stored file of ${quotedNames(ids)}. Restore Backup… from a backup `
        + 'that holds it puts the file back; otherwise remove the item with Move to Trash and Delete Permanently.';
    }
    return `Verify Integrity cannot rebuild the stored files of ${quotedNames(ids)}. Restore Backup… from a backup `
      + 'that holds them puts the files back; otherwise remove the items with Move to Trash and Delete Permanently.';
  }

  // A host sentence that asks for Verify Integrity (or reports the damage it found), followed by
  // what to do instead when the last check already listed the item.
  function afterVerify(message, ids) {
    const listed = ids.filter((id) => unmendable.has(id));
    return listed.length > 0 ? `${message} ${mendAdvice(listed)}` : message;
  }

  function afterVerifyForItem(failure, id) {
    const message = failureText(failure);
    return message === TEXT.storedMissing || message === TEXT.storedCorrupt ? afterVerify(message, [id]) : message;
  }

  // The backup names the stored file it could not take by its digest: every item holding it counts.
  function afterVerifyForBackup(message) {
    const named = /^(?:Cannot back up missing library blob ([0-9a-f]{64}); run Verify Integrity first\.|Library blob ([0-9a-f]{64}) failed integrity check during backup\.)$/.exec(message);
    if (!named) return message;
    const digest = named[1] || named[2];
    const holders = [...state.items, ...state.trash.map((entry) => (isObject(entry) ? entry.item : null))]
      .filter((item) => isObject(item) && item.sha256 === digest).map((item) => item.id);
    return afterVerify(message, holders);
  }

  function verifyIntegrity() {
    return whileBusy(async () => {
      const report = await withProgressLine(TEXT.verifying, async () => {
        const reply = await invoke('library_verify_integrity_v1', { repair: true });
        await refreshPersonal();
        return reply;
      });
      const damaged = isObject(report) ? [...list(report.missingBlobs), ...list(report.corruptBlobs)].filter((id) => typeof id === 'string') : [];
      unmendable = new Set(damaged);
      const summary = integritySummary(report);
      showStatus(damaged.length > 0 ? `${summary} ${mendAdvice(damaged)}` : summary, isObject(report) && report.ok === true ? 'success' : 'warning');
    });
  }

  let recoveryEpoch = 0;

  function toggleRecovered() {
    const opening = ui.recoveredPanel.hidden;
    ui.recoveredPanel.hidden = !opening;
    ui.recovered.setAttribute('aria-expanded', String(opening));
    recoveryEpoch += 1;
    if (opening) return loadRecovered();
    return Promise.resolve();
  }

  async function loadRecovered() {
    const epoch = recoveryEpoch;
    ui.recoveredPanel.replaceChildren(make('p', { className: 'kv-lib-note' }, TEXT.recoveryChecking));
    try {
      const rows = list(await invoke('library_quarantine_list_v1', {})).filter(isObject);
      if (epoch !== recoveryEpoch) return;
      if (rows.length === 0) ui.recoveredPanel.replaceChildren(make('p', { className: 'kv-lib-note' }, TEXT.recoveryNone));
      else ui.recoveredPanel.replaceChildren(...rows.map(recoveryRow));
    } catch (failure) {
      if (epoch === recoveryEpoch) ui.recoveredPanel.replaceChildren(make('p', { className: 'kv-lib-note' }, failureText(failure)));
    }
  }

  const KIND_HINTS = { project: 'Project', artwork: 'Artwork' };

  function recoveryRow(record) {
    const row = make('div', { className: 'kv-lib-recovered-row' });
    const hint = text(record.kindHint);
    const expected = text(record.expectedSha256);
    row.append(make('strong', {}, KIND_HINTS[hint] || 'Unclassified file'),
      make('span', { className: 'kv-lib-recovered-meta' }, `${formatSize(record.bytes)} | ${expected.slice(0, 12)}...`));
    if (expected === '' || expected !== text(record.actualSha256)) {
      row.append(make('p', { className: 'kv-lib-note' }, TEXT.recoveryMismatch));
      return row;
    }
    const kind = make('select', { 'aria-label': 'Recovered file type' });
    for (const [value, label] of [['', 'Choose file type'], ['project', 'Project'], ['artwork', 'Artwork']]) kind.append(make('option', { value }, label));
    if (KIND_HINTS[hint]) kind.value = hint;
    const restore = button(TEXT.recoveryRestore);
    let armed = false;
    let restoring = false;
    // A second, deliberate click restores; a change of type asks again.
    const reset = () => {
      armed = false;
      restore.textContent = TEXT.recoveryRestore;
      restore.disabled = kind.value === '' || restoring;
    };
    reset();
    kind.addEventListener('change', reset);
    restore.addEventListener('click', async () => {
      if (kind.value === '' || restoring) return;
      if (!armed) {
        armed = true;
        restore.textContent = TEXT.recoveryConfirm;
        return;
      }
      if (state.busy) return;
      restoring = true;
      restore.disabled = true;
      const chosen = kind.value;
      await whileBusy(async () => {
        await invoke('library_quarantine_restore_v1', { hash: expected, kind: chosen });
        await refreshPersonal();
        showStatus(TEXT.recoveryRestored, 'success');
      });
      restoring = false;
      reset();
    });
    row.append(kind, restore);
    return row;
  }

  // A backup or restore runs once at a time: a second click meanwhile would open its file dialog
  // again only after the first had ended, and a second restore of the same archive reads it all
  // again.
  let storageWork = false;

  async function storageTask(run) {
    if (storageWork) return false;
    clearEarlierLines(false);
    storageWork = true;
    ui.backup.disabled = ui.restore.disabled = true;
    try {
      await run();
      return true;
    } finally {
      storageWork = false;
      ui.backup.disabled = ui.restore.disabled = false;
    }
  }

  function backupLibrary() {
    return storageTask(async () => {
      try {
        const result = await withLineOnceChosen(CHOSEN_EVENTS.backup, TEXT.backingUp, () => invoke('library_backup_export_v1', {}));
        if (!isObject(result)) return;
        const items = count(result.items);
        showStatus(`Verified library backup exported (${items} ${items === 1 ? 'item' : 'items'}): ${text(result.path)}`, 'success');
      } catch (failure) {
        showStatus(`Backup failed: ${afterVerifyForBackup(failureText(failure))}`, 'error');
      }
    });
  }

  function restoreBackup() {
    return storageTask(async () => {
      try {
        const result = await withLineOnceChosen(CHOSEN_EVENTS.restore, TEXT.restoringBackup, () => invoke('library_backup_restore_v1', {}));
        if (!isObject(result)) return;
        showStatus(`Backup restored: ${count(result.imported)} imported · ${count(result.skippedExisting)} already present `
          + `(${count(result.verifiedBlobs)} blobs verified).`, 'success');
        await refreshPersonal();
      } catch (failure) {
        showStatus(`Restore failed: ${failureText(failure)}`, 'error');
      }
    });
  }

  // ---- Draining before another script's file picker ------------------------------------------------

  async function drainClosedLibrary() {
    const assertClosed = () => {
      if (ui.panel.open || ui.detail.open) throw new Error(TEXT.drainOpen);
    };
    assertClosed();
    dropThumbnails();
    for (;;) {
      if (state.foreground) await state.foreground.done;
      const tail = state.ipcTail;
      await tail;
      assertClosed();
      if (!state.foreground && tail === state.ipcTail) return;
    }
  }

  // ---- The File menu and the new-design unlink -------------------------------------------------------

  function fileMenuItems() {
    for (const menu of document.querySelectorAll('details.kv-menu')) {
      const summary = menu.querySelector('summary');
      if (summary && summary.textContent.trim() === 'File') return { menu, items: menu.querySelector('.kv-menu-items') };
    }
    return null;
  }

  function addMenuEntries() {
    const found = fileMenuItems();
    if (!found || !found.items || found.items.querySelector('#kv-lib-menu-open')) return;
    const entry = (id, label, run) => {
      const item = make('button', { type: 'button', role: 'menuitem', id }, label);
      item.addEventListener('click', () => {
        found.menu.open = false;
        run();
      });
      return item;
    };
    const entries = [make('hr', { className: 'kv-menu-separator', role: 'separator' }),
      entry('kv-lib-menu-open', 'Design Library…', () => open('project')),
      entry('kv-lib-menu-save', 'Save to My Library…', () => openSaveDialog(false)),
      entry('kv-lib-menu-save-copy', 'Save Copy to My Library…', () => openSaveDialog(true))];
    const save = found.items.querySelector('[data-kv-action="save"]');
    if (save) save.after(...entries);
    else found.items.append(...entries);
  }

  // Starting a new design ends the link. A link held for a native session already ends with that
  // session, so a New declined at its question, or refused while work runs, leaves the project
  // shown linked and its next save still updates its entry; only a workspace without a session has
  // nothing but the click to go by.
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('#new, #kv-ui01-new, [data-kv-action="new"]') : null;
    if (target && (currentLink() === null || state.linkSession === null)) setLink(null, null);
  }, true);

  // Another window may have saved, renamed, trashed or restored entries while this one was behind,
  // or downloaded a design or removed its cached copy: an open panel lists the library again when
  // the window comes to the front, as it does when it opens, and on the collection tab the catalog
  // too. Not while an action of the panel's runs: its answer lists the library itself. A catalog
  // check asks the collection host, so at the front it is asked once a minute at most; without an
  // endpoint it reads the local cache alone and is asked every time.
  const listAtFront = () => {
    if (!ui.panel.open || state.foreground || !hasBridge()) return;
    refreshPersonal();
    if (state.tab === 'collection' && catalogDueAtFront()) refreshCollection({ atFront: true });
  };
  window.addEventListener('focus', listAtFront);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') listAtFront();
  });

  build();
  addMenuEntries();
  // A script that rebuilds the menu's items gets the entries back once.
  new MutationObserver(() => addMenuEntries()).observe(document.querySelector('.kv-menubar') || document.body, { childList: true, subtree: true });
  render();

  Object.defineProperty(window, 'KVDesignLibraryNative', {
    value: Object.freeze({
      drainClosedLibrary,
      open,
      openSaveDialog,
      refreshPersonal,
      refreshCollection,
      openProjectItem,
      usePersonalArtwork,
      useCollectionDesign,
      get saving() { return savingToLibrary; },
      // An action or the listing after it still runs: the panel's buttons ignore presses until then.
      get busy() { return state.busy; },
      getActiveProject: () => {
        const link = currentLink();
        return link ? { ...link } : null;
      },
      getState: () => ({
        tab: state.tab,
        itemCount: state.items.length,
        trashCount: state.trash.length,
        collectionCount: state.collectionData.items.length,
        online: state.collectionData.online,
      }),
    }),
    enumerable: true,
  });
})();
