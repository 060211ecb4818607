// Project session layer: the page's side of a native project that the host holds in a document
// session. The host owns the document, its revision and its undo history; the page keeps a mirror
// of the latest snapshot (parsed from its documentText), sends every change as a host edit with the
// revision it holds, and reloads the snapshot each reply carries. One project operation runs at a
// time, through a single queue.
//
// Published: QMSProjectAuthorityG139 { active, busy, moving, generationPreview, status, document,
// project, selection, exporting, newProject(), openProject(), edit(), undo(), redo(),
// deleteSelection(), rename(), refresh(), save(), exportLayout(), exportTiles(), cancelExport(),
// close() }. It takes over the shell's new, open, save, undo, redo and
// delete actions.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  if (!shell || Object.prototype.hasOwnProperty.call(window, 'QMSProjectAuthorityG139')) return;

  const ALGORITHM = 'project-authority-g138-v1';
  const JOB_BASE = 939000000;
  const MAX_DOCUMENT_CHARS = 60000000;
  const MAX_HISTORY_DEPTH = 25;
  const MAX_BODY_DEPTH = 9;
  const PLAIN_FORMAT = 'CorvensteadDivurarozoRurade';

  const TEXT = Object.freeze({
    busyOpening: 'Finish the current operation before opening project workspace.',
    busy: 'Finish the current operation first.',
    invalidReply: 'Invalid native project response.',
    unsupportedView: 'Unsupported native document view.',
    noProject: 'Create or open a project first.',
    createTitle: 'Create a native project?',
    createNote: 'Save the current project first. Your previous ordinary workspace remains recoverable when leaving project workspace.',
    createButton: 'Create',
    openTitle: 'Open project workspace project?',
    openNote: 'Save your current work first. Protected workspace supports a restricted set of editing actions.',
    openButton: 'Open',
    created: 'Native empty project created. Artwork/generation integration remains guarded.',
    createdState: 'New native project · save to keep it',
    opened: 'Native-owned project opened. Private supported actions only.',
    openCancelled: 'Open cancelled — working design unchanged.',
    saved: 'Native project saved: ',
    saveCancelled: 'Save cancelled. Native project retained.',
    noChange: 'No change was needed; the project is unchanged.',
    selectFirst: 'Select stones first.',
    localChange: 'The canvas contains an unsupported local change. Refresh the native project before continuing.',
    exportPreviewOpen: 'Finish or cancel the current native preview before exporting.',
    tilesPreviewOpen: 'Finish or cancel the native preview first.',
    noMachine: 'Choose a cutting machine first.',
    exportCancelled: 'Native export cancelled.',
    tilesCancelled: 'Native tile export cancelled.',
    tilesExported: 'Native tiled ZIP exported: ',
    newFileName: 'new-native.qmsproject',
    openedFileName: 'native.qms70',
  });

  const { byId, invoke, isObject } = shell;

  // ---- Reply checks and the document mirror -----------------------------------------------------

  const safeAtLeast = (value, least) => Number.isSafeInteger(value) && value >= least;
  const depth = (value) => Number.isSafeInteger(value) && value >= 0 && value <= MAX_HISTORY_DEPTH;

  // The body holding the stones: the root, or reached through "project" or "base" members.
  function findBody(root) {
    let node = root;
    const path = [];
    for (let level = 0; level <= MAX_BODY_DEPTH; level += 1) {
      if (!isObject(node)) return null;
      if (Array.isArray(node.stones)) return { body: node, path };
      const key = isObject(node.project) ? 'project' : isObject(node.base) ? 'base' : null;
      if (key === null) return null;
      path.push(key);
      node = node[key];
    }
    return null;
  }

  // A snapshot reply made into a mirror, or an Error with the page's sentence.
  function readSnapshot(reply, expectedSession) {
    const valid = isObject(reply) &&
      reply.schema === 1 &&
      reply.algorithm === ALGORITHM &&
      safeAtLeast(reply.session, 1) &&
      (expectedSession === undefined || reply.session === expectedSession) &&
      safeAtLeast(reply.revision, 0) &&
      safeAtLeast(reply.projectionRevision, 0) &&
      reply.projectionRevision <= reply.revision &&
      typeof reply.documentText === 'string' &&
      reply.documentText.length <= MAX_DOCUMENT_CHARS &&
      depth(reply.undoDepth) &&
      depth(reply.redoDepth);
    if (!valid) throw new Error(TEXT.invalidReply);
    let root;
    try {
      root = JSON.parse(reply.documentText);
    } catch (_) {
      throw new Error(TEXT.unsupportedView);
    }
    const found = findBody(root);
    if (!found) throw new Error(TEXT.unsupportedView);
    return {
      session: reply.session,
      revision: reply.revision,
      projectionRevision: reply.projectionRevision,
      undoDepth: reply.undoDepth,
      redoDepth: reply.redoDepth,
      canUndo: reply.undoDepth > 0,
      canRedo: reply.redoDepth > 0,
      documentText: reply.documentText,
      root,
      body: found.body,
      bodyPath: found.path,
      certified: reply.legacyGridCertified === true && root.format === PLAIN_FORMAT && root.version === 1,
    };
  }

  // ---- State ------------------------------------------------------------------------------------

  let mirror = null;      // the attached session's latest snapshot, or null
  let fileName = '';
  let selection = [];
  let jobCounter = 0;
  let pending = 0;        // queued or running project operations
  let queue = Promise.resolve();

  const nextJobId = () => {
    jobCounter += 1;
    return JOB_BASE + jobCounter;
  };

  // One project operation at a time; a failure does not stop the ones queued behind it.
  function enqueue(operation) {
    pending += 1;
    const run = queue.then(() => shell.runOperation(operation));
    queue = run.then(() => undefined, () => undefined);
    return run.finally(() => {
      pending -= 1;
    });
  }

  // ---- What the page shows ----------------------------------------------------------------------

  const nameField = byId('projectName');
  const stateLabel = byId('projectState');
  const stage = byId('kv-stage');
  let summary = null;

  function showSummary(text) {
    if (!stage) return;
    if (!summary) {
      summary = document.createElement('p');
      summary.id = 'kv-project-summary';
      summary.className = 'kv-project-summary';
      summary.setAttribute('role', 'status');
      stage.append(summary);
    }
    summary.textContent = text;
  }

  function describe(current) {
    const stones = current.body.stones.length;
    const options = isObject(current.body.options) ? current.body.options : {};
    const size = Number.isFinite(options.width) && Number.isFinite(options.height)
      ? ` · ${options.width} × ${options.height} mm` : '';
    return `${stones} ${stones === 1 ? 'stone' : 'stones'}${size}`;
  }

  function render() {
    const active = mirror !== null;
    if (nameField) {
      nameField.disabled = !active;
      if (document.activeElement !== nameField) {
        nameField.value = active && typeof mirror.body.name === 'string' ? mirror.body.name : '';
      }
    }
    shell.setActionEnabled('save', active);
    shell.setActionEnabled('export', active);
    shell.setActionEnabled('delete', active);
    shell.setActionEnabled('undo', active && mirror.canUndo);
    shell.setActionEnabled('redo', active && mirror.canRedo);
    document.body.toggleAttribute('data-kv-project', active);
    if (active) showSummary(describe(mirror));
    else if (summary) summary.textContent = '';
  }

  function load(next) {
    mirror = next;
    // Indices of a changed stone list no longer name the same stones.
    selection = [];
    render();
    // Views of the document (the stone view) redraw from the new mirror.
    document.dispatchEvent(new CustomEvent('kv:project-mirror', { detail: publicStatus() }));
  }

  // ---- Sessions ---------------------------------------------------------------------------------

  function closeSession(session, revision) {
    return invoke('native_project_close_g139', { session, expectedRevision: revision });
  }

  // A session the page will not keep (a refused reply or a failed attach): closed, quietly.
  async function discardReply(reply) {
    if (!isObject(reply) || !safeAtLeast(reply.session, 1)) return;
    const revision = safeAtLeast(reply.revision, 0) ? reply.revision : 0;
    await closeSession(reply.session, revision).catch(() => undefined);
  }

  // The shared last step of new and open: check the reply, show the project, then close the
  // session attached before. Any failure restores the earlier state and closes the new session.
  async function attach(reply, shown) {
    let next;
    try {
      next = readSnapshot(reply);
    } catch (failure) {
      await discardReply(reply);
      throw failure;
    }
    const before = { mirror, fileName, dirty: window.dirty, state: stateLabel ? stateLabel.textContent : '' };
    try {
      load(next);
      fileName = shown.fileName;
      window.dirty = shown.unsaved;
      if (stateLabel) stateLabel.textContent = shown.state;
      if (before.mirror && before.mirror.session !== next.session) {
        await closeSession(before.mirror.session, before.mirror.revision);
      }
    } catch (failure) {
      load(before.mirror);
      fileName = before.fileName;
      window.dirty = before.dirty;
      if (stateLabel) stateLabel.textContent = before.state;
      await discardReply(reply);
      throw failure;
    }
    window.status(shown.status, 'success');
    return next;
  }

  function refuseWhileBusy() {
    if (pending > 0 || shell.isBusy()) throw new Error(TEXT.busyOpening);
  }

  async function newProject() {
    refuseWhileBusy();
    if (window.dirty && !(await window.confirmAction(TEXT.createTitle, TEXT.createNote, TEXT.createButton))) return null;
    refuseWhileBusy();
    window.cancelGeometryTasks();
    return enqueue(async () => {
      const reply = await invoke('native_project_create_g142', { request: {} });
      return attach(reply, {
        fileName: TEXT.newFileName,
        unsaved: true,
        state: TEXT.createdState,
        status: TEXT.created,
      }).then(() => publicStatus());
    });
  }

  async function openProject() {
    refuseWhileBusy();
    if (window.dirty && !(await window.confirmAction(TEXT.openTitle, TEXT.openNote, TEXT.openButton))) return null;
    refuseWhileBusy();
    window.cancelGeometryTasks();
    return enqueue(async () => {
      const picked = await invoke('pick_file', { kind: 'project' });
      if (picked === null || picked === undefined) {
        window.status(TEXT.openCancelled, 'info');
        return null;
      }
      const reply = await invoke('native_project_open_g139', { grant: picked.grant });
      const name = isObject(picked) && typeof picked.name === 'string' && picked.name !== '' ? picked.name : TEXT.openedFileName;
      await attach(reply, { fileName: name, unsaved: false, state: name, status: TEXT.opened });
      return publicStatus();
    });
  }

  function requireProject() {
    if (mirror === null) throw new Error(TEXT.noProject);
  }

  // One edit of the attached session. Resolves with the new status, or null when nothing changed.
  // A change that names stones or layers by index means the document as it is now: it is sent with
  // the revision of the moment it was asked for, so if an edit queued ahead of it changes the
  // document the host refuses it instead of applying it to other stones. Undo, redo and rename mean
  // "the latest document" and take the revision when they run.
  function edit(change, { latest = false } = {}) {
    requireProject();
    const pinnedSession = mirror.session;
    const pinnedRevision = mirror.revision;
    const work = enqueue(async () => {
      requireProject();
      if (!latest && mirror.session !== pinnedSession) return null;  // another project replaced it
      const session = mirror.session;
      const sent = latest ? mirror.revision : pinnedRevision;
      const jobId = nextJobId();
      const reply = await invoke('native_project_edit_g139', { session, expectedRevision: sent, jobId, edit: change });
      if (!isObject(reply) || reply.jobId !== jobId) throw new Error(TEXT.invalidReply);
      const next = readSnapshot(reply, session);
      if (mirror === null || mirror.session !== session) return null;  // closed meanwhile
      if (next.revision === sent) {
        window.status(TEXT.noChange, 'info');
        return null;
      }
      load(next);
      window.markDirty();
      return publicStatus();
    });
    return shell.trackEdit(work);
  }

  function deleteSelection() {
    requireProject();
    if (selection.length === 0) throw new Error(TEXT.selectFirst);
    return edit({ action: 'delete', selected: [...selection] });
  }

  function rename(name) {
    return edit({ action: 'rename', name: String(name) }, { latest: true });
  }

  function refresh() {
    requireProject();
    return enqueue(async () => {
      requireProject();
      const session = mirror.session;
      const reply = await invoke('native_project_read_g139', { session, expectedRevision: null });
      const next = readSnapshot(reply, session);
      if (mirror !== null && mirror.session === session) load(next);
      return publicStatus();
    });
  }

  // Resolves with the saved path, or null when the user cancelled the dialog.
  async function save() {
    requireProject();
    await window.flush();
    return enqueue(async () => {
      requireProject();
      const path = await invoke('native_project_save_g139', { session: mirror.session, expectedRevision: mirror.revision });
      if (path === null || path === undefined) {
        window.status(TEXT.saveCancelled, 'info');
        return null;
      }
      if (typeof path !== 'string') throw new Error(TEXT.invalidReply);
      window.dirty = false;
      window.status(TEXT.saved + path, 'success');
      return path;
    });
  }

  // ---- Export ------------------------------------------------------------------------------------

  // The export and tile commands write files from the committed session; the page sends the
  // revision it shows and the host refuses if the session moved on before the file is replaced.
  // Only one export runs at a time, and Cancel reaches it through its job id.
  const EXPORT_FORMATS = new Set(['svg', 'csv', 'png', 'calibration', 'groups']);
  let exportJob = null;

  // The editor shows the mirror only; it differs from the committed session while an edit or
  // another project operation is still on its way.
  async function exportable(previewOpen) {
    requireProject();
    if (exportJob !== null) throw new Error(TEXT.busy);
    if (authority.generationPreview !== null || authority.moving) throw new Error(previewOpen);
    await window.flush();
    requireProject();
    if (pending > 0) throw new Error(TEXT.localChange);
    return { session: mirror.session, revision: mirror.revision };
  }

  async function runExport(command, request, messages) {
    exportJob = request.jobId;
    try {
      const path = await shell.runOperation(() => invoke(command, { request }));
      if (path === null || path === undefined) {
        window.status(messages.cancelled, 'info');
        return null;
      }
      if (typeof path !== 'string') throw new Error(TEXT.invalidReply);
      window.status(messages.exported + path, 'success');
      return path;
    } finally {
      exportJob = null;
    }
  }

  // Resolves with the written path, or null when the user closed the save dialog.
  async function exportLayout(format, { mirror: mirrored = false } = {}) {
    if (!EXPORT_FORMATS.has(format)) throw new TypeError(`Unknown export format ${String(format)}`);
    const { session, revision } = await exportable(TEXT.exportPreviewOpen);
    const jobId = nextJobId();
    const path = await runExport('native_project_export_g150',
      { session, revision, format, mirror: mirrored === true, jobId },
      { cancelled: TEXT.exportCancelled, exported: `Native ${format.toUpperCase()} exported: ` });
    if (path !== null) {
      document.dispatchEvent(new CustomEvent('corvenstead:practice-file-written', {
        detail: { kind: format, session, revision },
      }));
    }
    return path;
  }

  // `machine` is the chosen cutting machine's profile and configuration:
  // { profile, smart, seamsX, seamsY } as the cutting-machine dialog keeps them.
  async function exportTiles(machine, { mirror: mirrored = false, separateColors = false } = {}) {
    requireProject();
    if (!isObject(machine) || !isObject(machine.profile)) throw new Error(TEXT.noMachine);
    const { session, revision } = await exportable(TEXT.tilesPreviewOpen);
    const choices = {
      profile: machine.profile,
      smart: typeof machine.smart === 'boolean' ? machine.smart : true,
      separateColors: separateColors === true,
      seamsX: Array.isArray(machine.seamsX) ? machine.seamsX : null,
      seamsY: Array.isArray(machine.seamsY) ? machine.seamsY : null,
    };
    const jobId = nextJobId();
    return runExport('native_project_tiles_g151',
      { session, revision, mirror: mirrored === true, choices, jobId },
      { cancelled: TEXT.tilesCancelled, exported: TEXT.tilesExported });
  }

  // Asks the host to stop the running export; the export's own reply reports how it ended.
  async function cancelExport() {
    if (exportJob === null) return false;
    return invoke('native_filled_cancel', { jobId: exportJob });
  }

  // Leaves the project workspace: the session is closed and nothing stays attached.
  function close() {
    if (mirror === null) return Promise.resolve(null);
    return enqueue(async () => {
      if (mirror === null) return null;
      await closeSession(mirror.session, mirror.revision);
      load(null);
      fileName = '';
      window.dirty = false;
      if (stateLabel) stateLabel.textContent = 'No project open';
      return null;
    });
  }

  function publicStatus() {
    return mirror === null ? null : Object.freeze({ session: mirror.session, revision: mirror.revision });
  }

  // ---- Controls -----------------------------------------------------------------------------------

  shell.bindAction('new', newProject);
  shell.bindAction('open', openProject);
  shell.bindAction('save', save);
  shell.bindAction('undo', () => edit({ action: 'undo' }, { latest: true }));
  shell.bindAction('redo', () => edit({ action: 'redo' }, { latest: true }));
  shell.bindAction('delete', deleteSelection);

  if (nameField) {
    nameField.addEventListener('change', window.safe(() => {
      if (mirror === null) return undefined;
      const current = typeof mirror.body.name === 'string' ? mirror.body.name : '';
      if (nameField.value === current) return undefined;
      return rename(nameField.value).catch((failure) => {
        render();  // show the name the session still holds
        throw failure;
      });
    }));
  }

  // ---- Publication ----------------------------------------------------------------------------------

  const authority = {
    get active() { return mirror !== null; },
    get busy() { return pending > 0; },
    // Move gestures and generation previews are not offered on this page yet.
    get moving() { return false; },
    get generationPreview() { return null; },
    get exporting() { return exportJob !== null; },
    get status() { return publicStatus(); },
    get document() { return mirror === null ? null : mirror.root; },
    get project() { return mirror === null ? null : mirror.body; },
    get documentText() { return mirror === null ? null : mirror.documentText; },
    get fileName() { return fileName; },
    get certified() { return mirror !== null && mirror.certified; },
    get canUndo() { return mirror !== null && mirror.canUndo; },
    get canRedo() { return mirror !== null && mirror.canRedo; },
    get selection() { return [...selection]; },
    set selection(indices) {
      const count = mirror === null ? 0 : mirror.body.stones.length;
      const list = Array.isArray(indices) ? indices : [];
      selection = [...new Set(list.filter((i) => Number.isSafeInteger(i) && i >= 0 && i < count))];
    },
    newProject,
    openProject,
    edit,
    undo: () => edit({ action: 'undo' }, { latest: true }),
    redo: () => edit({ action: 'redo' }, { latest: true }),
    deleteSelection,
    rename,
    refresh,
    save,
    exportLayout,
    exportTiles,
    cancelExport,
    close,
  };

  // Published like the shell's globals: a later script (or a test) may put its own object in place.
  Object.defineProperty(window, 'QMSProjectAuthorityG139', {
    value: Object.seal(authority),
    writable: true,
    enumerable: true,
    configurable: true,
  });
  render();
})();
