// File adapter: the page's way to the user's files through the host's dialogs, and the guard against
// losing unsaved work. (The Text Studio opens its lettering drafts through a plain file input instead:
// none of the host's dialog kinds accepts a draft. The desktop host answers the input with the
// program's own open dialog, its filter made of the input's accept list.)
//
// Opening asks the host for the open dialog (`pick_file`) and then for the granted file's bytes
// (`read_selected`); saving sends each file as a raw body with its proposed name (`save_file`), one
// at a time through a single queue. `KVUnsavedWork` asks the user before work would be lost: the
// host turns every close request of the window into `KVUnsavedWork.requestClose()`, and only the
// page's answer (`confirm_main_window_close_rr15`) closes the window.
//
// Globals published here:
//   KVUnsavedWork  { askToLeave(title, note, {always}), requestClose(), pendingWork(), pickArtwork() }
//   KVFileAdapter  { open(kind, consume), pickArtwork(), download(name, content, type), exportFiles(items),
//                    saveProject(prepare), busy(), lastProjectResult() }
// A project save lets the page prepare its project file: `prepare` (by default the page's global
// `saveProject`) hands its files to `KVFileAdapter.download`, which collects the project files and
// writes them once the page is done.
//
// Page objects read at call time, each only when present: status, dirty, busy70a, KVEditorShell,
// QMSProjectAuthorityG139, KVGuided102, QMS70V, QMSNative70X, QMSCutterCT01, KVDesignLibraryNative,
// options.
(() => {
  'use strict';

  const host = window.CorvensteadHost;
  if (!host || typeof host.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(window, 'KVUnsavedWork')) return;

  const FILE_LIMIT = 60000000;
  // How long a close waits for the host to say whether the saved file still holds the project; the
  // host itself gives the disk half a second.
  const SAVED_FILE_WAIT_MS = 1500;
  const PROJECT_EXTENSIONS = ['.qmsproject', '.qms65', '.qms70', '.qms70a', '.qms70p', '.qms70s'];
  const ARTWORK_EXTENSIONS = new Set(['png', 'jpg', 'jpeg', 'webp']);
  const MEDIA_TYPES = {
    png: 'image/png',
    jpg: 'image/jpeg',
    jpeg: 'image/jpeg',
    webp: 'image/webp',
    gif: 'image/gif',
    bmp: 'image/bmp',
    svg: 'image/svg+xml',
  };

  const TEXT = {
    fileBusy: 'Finish the current file operation first.',
    operationBusy: 'Finish the current operation first.',
    openCancelled: 'Open cancelled — working design unchanged.',
    openFailed: 'Open failed — ',
    artworkKind: 'Choose PNG, JPG or WebP artwork.',
    tooLarge: 'This file exceeds the 60 MB desktop limit.',
    svgServiceMissing: 'Native SVG safety service is unavailable.',
    noProjectFile: 'No project file was prepared.',
    chooseProjectPlace: 'Choose where to save your project…',
    projectSaved: 'Project saved: ',
    projectSavedWhileChanged: (path) => `Project saved: ${path}. Changes made while it was being saved are not in the ` +
      'file and are still unsaved.',
    projectCancelled: 'Save cancelled — working design retained.',
    projectFailed: 'Save failed — working design retained. ',
    exportSaved: 'Export saved: ',
    exportCancelled: 'Export cancelled — design unchanged.',
    exportFailed: 'Export failed: ',
    closeTitle: 'Close Corvenstead?',
    closeNote: 'You have unsaved work. Save your project before closing, or discard the changes.',
    busyLeave: 'Finish or cancel the current operation first. Your project is retained.',
    busyClose: 'Finish the current operation before closing.',
    unableToClose: 'Unable to close: ',
    previewOpen: 'Apply or cancel the preview before saving your project.',
    saveNotDone: 'Save was cancelled. Your project is still open.',
    changedWhileSaving: 'Your project changed while it was being saved, so it still has unsaved changes.',
    fallbackFailure: 'The operation could not complete. Please try again.',
  };

  // ---- Page objects, read when needed ---------------------------------------------------------

  const pageObject = (name) => {
    const value = window[name];
    return value !== null && typeof value === 'object' ? value : null;
  };

  function report(text, tone) {
    if (typeof window.status === 'function') window.status(text, tone);
  }

  // Host replies reject with the failure text itself; page code throws Error objects.
  function failureText(failure) {
    if (typeof failure === 'string' && failure !== '') return failure;
    if (failure !== null && typeof failure === 'object' && typeof failure.message === 'string' && failure.message !== '') {
      return failure.message;
    }
    return TEXT.fallbackFailure;
  }

  const hasUnsavedChanges = () => window.dirty === true;

  // The shell's count of the times the work was marked unsaved, or null on a page without it.
  function unsavedMark() {
    const shell = pageObject('KVEditorShell');
    return shell && typeof shell.unsavedMark === 'function' ? shell.unsavedMark() : null;
  }

  // `mark`: taken once the project file was prepared; a change marked since is not in the file.
  // Says whether the work now counts as saved.
  function markSaved(mark) {
    const shell = pageObject('KVEditorShell');
    if (mark !== null && shell && typeof shell.markSavedSince === 'function') {
      if (!shell.markSavedSince(mark)) return false;
      if (typeof shell.noteFileCopy === 'function') {
        const line = document.getElementById('projectState');
        shell.noteFileCopy(line ? line.textContent : '');
      }
      return true;
    }
    try {
      window.dirty = false;
    } catch (_) {
      // A page without a writable flag has nothing to clear.
    }
    return true;
  }

  // A preview held on the stage is work the project does not hold yet, whatever its kind: the
  // session's own rule of held previews (a generation, a repair proposal, new stone sizes, a mixed
  // activation, a colour review, a stone edit). A repair proposal the host may not apply is none:
  // letting it go loses nothing, though the exports still refuse over it.
  function previewOpen() {
    const guided = pageObject('KVGuided102');
    const session = pageObject('QMSProjectAuthorityG139');
    return Boolean(guided && guided.state && guided.state.hasArtworkPreview) ||
      Boolean(session && session.showsPreview === true);
  }

  function pendingWork() {
    return hasUnsavedChanges() || previewOpen();
  }

  let fileOperation = null;  // the running open, artwork pick or project save

  function operationBusy() {
    if (fileOperation !== null) return true;
    const session = pageObject('QMSProjectAuthorityG139');
    if (session && (session.busy || session.moving)) return true;
    const guidedGeneration = pageObject('QMS70V');
    if (guidedGeneration && guidedGeneration.state && guidedGeneration.state.running) return true;
    const guided = pageObject('KVGuided102');
    if (guided && guided.state && (guided.state.importing || guided.state.hasNewPendingFile)) return true;
    // The cutting-machine dialog checks, splits and packs on its own, outside the shell's operations.
    const cutter = pageObject('QMSCutterCT01');
    if (cutter && cutter.busy === true) return true;
    // So does a save into the library, which also leaves the work saved or not.
    const library = pageObject('KVDesignLibraryNative');
    if (library && library.saving === true) return true;
    const shell = pageObject('KVEditorShell');
    if (shell && typeof shell.isBusy === 'function') return shell.isBusy() === true;
    return window.busy70a === true;
  }

  // ---- Host calls -------------------------------------------------------------------------------

  const extensionOf = (name) => {
    const text = String(name);
    const dot = text.lastIndexOf('.');
    return dot < 0 ? '' : text.slice(dot + 1).toLowerCase();
  };

  const hasProjectExtension = (name) => {
    const lower = String(name).toLowerCase();
    return PROJECT_EXTENSIONS.some((extension) => lower.endsWith(extension));
  };

  // Picks and reads one file of the kind; null when the user cancelled. `check` sees the picked
  // name before the bytes are read.
  async function pickAndRead(kind, check) {
    const picked = await host.invoke('pick_file', { kind });
    if (picked === null || picked === undefined) return null;
    const name = String(picked.name);
    const extension = extensionOf(name);
    if (check) check(extension);
    const bytes = await host.invoke('read_selected', { grant: picked.grant });
    return new File([bytes], name, { type: MEDIA_TYPES[extension] || 'application/json' });
  }

  // A Blob goes to the host's bridge as it is: the bridge reads it only where its engine cannot send
  // a Blob as a request body, so elsewhere a package of tens of megabytes is not copied once more.
  // Text becomes its UTF-8 bytes in the body form the shell finds cheapest for this bridge.
  function asBody(content) {
    if (content instanceof ArrayBuffer || ArrayBuffer.isView(content)) return content;
    if (typeof Blob !== 'undefined' && content instanceof Blob) return content;
    const text = content === undefined || content === null ? '' : String(content);
    const shell = pageObject('KVEditorShell');
    return shell && typeof shell.textBody === 'function' ? shell.textBody(text) : new TextEncoder().encode(text);
  }

  async function svgText(content) {
    if (typeof content === 'string') return content;
    if (typeof Blob !== 'undefined' && content instanceof Blob) return content.text();
    return new TextDecoder().decode(content);
  }

  // The page's SVG validation with its current gap and density (100 for mixed sizes or when none
  // is set). Its refusal is the item's failure.
  async function validateSvg(content) {
    const native = pageObject('QMSNative70X');
    if (!native || typeof native.validateSVG !== 'function') throw new Error(TEXT.svgServiceMissing);
    const settings = pageObject('options') || {};
    const mixed = settings.mixed === true || settings.mixedSizes === true;
    const gap = Number.isFinite(settings.gap) ? settings.gap : undefined;
    const density = !mixed && Number.isFinite(settings.density) ? settings.density : 100;
    await native.validateSVG(await svgText(content), { gap, density });
  }

  // One item through save_file: the saved path, or null when the user cancelled.
  async function writeItem(item) {
    const name = String(item.name);
    if (name.toLowerCase().endsWith('.svg')) await validateSvg(item.content);
    const body = asBody(item.content);
    if ((body.byteLength !== undefined ? body.byteLength : body.size) > FILE_LIMIT) throw new Error(TEXT.tooLarge);
    const path = await host.invoke('save_file', body, {
      headers: { 'x-corvenstead-name': encodeURIComponent(name) },
    });
    return typeof path === 'string' ? path : null;
  }

  // Saves run one at a time, in the order they were asked for.
  let queue = Promise.resolve();

  // Writes a batch in order and stops at the first item that was not saved.
  function writeBatch(items) {
    const run = async () => {
      let path = null;
      for (const item of items) {
        path = await writeItem(item);
        if (path === null) return { saved: false, cancelled: true, path: null };
      }
      return { saved: true, cancelled: false, path };
    };
    const turn = queue.then(run);
    queue = turn.then(() => undefined, () => undefined);
    return turn;
  }

  async function exclusive(kind, body) {
    if (fileOperation !== null) throw new Error(TEXT.fileBusy);
    fileOperation = kind;
    try {
      return await body();
    } finally {
      fileOperation = null;
    }
  }

  // ---- Opening ------------------------------------------------------------------------------------

  // Opens a project or an image and hands the File to `consume` (the page's import or load), whose
  // failure is the open's failure. Resolves with the File, or null when cancelled or failed (the
  // status line says which).
  async function open(kind, consume) {
    if (fileOperation !== null) {
      report(TEXT.fileBusy, 'error');
      return null;
    }
    try {
      return await exclusive('open', async () => {
        const file = await pickAndRead(kind);
        if (file === null) {
          report(TEXT.openCancelled, 'info');
          return null;
        }
        if (typeof consume === 'function') await consume(file);
        return file;
      });
    } catch (failure) {
      report(TEXT.openFailed + failureText(failure), 'error');
      return null;
    }
  }

  // Replacement artwork for the guided workflow: a File, or null when the user cancelled.
  async function pickArtwork() {
    if (operationBusy()) throw new Error(TEXT.operationBusy);
    return exclusive('artwork', () => pickAndRead('image', (extension) => {
      if (!ARTWORK_EXTENSIONS.has(extension)) throw new Error(TEXT.artworkKind);
    }));
  }

  // ---- Saving -------------------------------------------------------------------------------------

  // A project file the page writes carries the project's cutting machine when that script is loaded.
  function withCutter(name, content) {
    const cutter = window.QMSCutterCT01;
    if (!hasProjectExtension(name) || !cutter || typeof cutter.projectFileText !== 'function') return content;
    return cutter.projectFileText(name, content);
  }

  let collecting = null;  // the project files of the project save being prepared
  let lastProject = null;

  // The page's way to hand over a file: collected while a project save prepares it, else exported.
  function download(name, content, type) {
    const item = { name: String(name), content: withCutter(String(name), content), type: type === undefined ? '' : String(type) };
    if (collecting !== null && hasProjectExtension(item.name)) {
      collecting.push(item);
      return Promise.resolve({ saved: false, collected: true, cancelled: false, path: null });
    }
    return exportFiles([item]);
  }

  async function exportFiles(items) {
    if (fileOperation !== null) {
      report(TEXT.fileBusy, 'error');
      return { saved: false, cancelled: false, path: null, error: TEXT.fileBusy };
    }
    try {
      const result = await writeBatch([...items]);
      if (result.saved) report(TEXT.exportSaved + result.path, 'success');
      else report(TEXT.exportCancelled, 'info');
      return result;
    } catch (failure) {
      const error = failureText(failure);
      report(TEXT.exportFailed + error, 'error');
      return { saved: false, cancelled: false, path: null, error };
    }
  }

  function defaultPrepare() {
    if (typeof window.saveProject === 'function') return window.saveProject();
    return undefined;
  }

  // The line a successful save left, while it may still stand. A change leaves the file behind,
  // and the line would go on telling of a file that no longer holds the work shown; a line some
  // later step wrote in its place is that step's and stays.
  let savedReport = null;
  document.addEventListener('kv:dirty', (event) => {
    if (savedReport === null || !event.detail || !event.detail.dirty) return;
    const line = document.getElementById('kv-status');
    if (line !== null && line.textContent === savedReport) report('', 'info');
    savedReport = null;
  });

  async function saveProject(prepare) {
    if (fileOperation !== null) {
      report(TEXT.fileBusy, 'error');
      return { saved: false, cancelled: false, path: null, error: TEXT.fileBusy };
    }
    let result;
    await exclusive('project-save', async () => {
      try {
        const collected = [];
        collecting = collected;
        try {
          await (typeof prepare === 'function' ? prepare() : defaultPrepare());
        } finally {
          collecting = null;
        }
        if (collected.length === 0) throw new Error(TEXT.noProjectFile);
        const mark = unsavedMark();
        report(TEXT.chooseProjectPlace, 'info');
        result = await writeBatch(collected);
        if (result.saved) {
          // A change made while the file was written is not in it: the line says so beside the file.
          const clean = markSaved(mark);
          savedReport = clean ? TEXT.projectSaved + result.path : TEXT.projectSavedWhileChanged(result.path);
          report(savedReport, clean ? 'success' : 'warning');
        } else {
          report(TEXT.projectCancelled, 'info');
        }
      } catch (failure) {
        const error = failureText(failure);
        result = { saved: false, cancelled: false, path: null, error };
        report(TEXT.projectFailed + error, 'error');
      }
    });
    lastProject = result;
    return result;
  }

  // ---- Leaving ------------------------------------------------------------------------------------

  let dialog = null;
  const parts = {};

  function buildDialog() {
    if (dialog !== null) return dialog;
    dialog = document.createElement('dialog');
    dialog.id = 'kv-unsaved-work';
    dialog.className = 'kv-dialog kv-unsaved-work';
    dialog.setAttribute('aria-labelledby', 'kv-unsaved-title');
    dialog.setAttribute('aria-describedby', 'kv-unsaved-note');
    const element = (tag, id, className, text) => {
      const node = document.createElement(tag);
      node.id = id;
      node.className = className;
      if (text !== undefined) node.textContent = text;
      return node;
    };
    parts.title = element('h2', 'kv-unsaved-title', 'kv-dialog-title');
    parts.note = element('p', 'kv-unsaved-note', 'kv-dialog-text');
    parts.error = element('p', 'kv-unsaved-error', 'kv-unsaved-error');
    parts.error.setAttribute('role', 'alert');
    parts.error.hidden = true;
    const buttons = element('div', 'kv-unsaved-buttons', 'kv-dialog-buttons');
    parts.cancel = element('button', 'kv-unsaved-cancel', '', 'Cancel');
    parts.discard = element('button', 'kv-unsaved-discard', '', 'Discard changes');
    parts.save = element('button', 'kv-unsaved-save', 'kv-primary', 'Save project');
    for (const button of [parts.cancel, parts.discard, parts.save]) {
      button.type = 'button';
      buttons.append(button);
    }
    dialog.append(parts.title, parts.note, parts.error, buttons);
    document.body.append(dialog);

    parts.cancel.addEventListener('click', () => answer(false));
    parts.discard.addEventListener('click', () => answer(true));
    parts.save.addEventListener('click', () => saveAndLeave());
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      answer(false);
    });
    dialog.addEventListener('close', () => {
      // The close event of an answered prompt may arrive after the next prompt has opened.
      if (leavePending === null || dialog.open) return;
      // Closed some other way while a save runs: the prompt stays until the save has answered.
      if (saving) dialog.showModal();
      else answer(false);
    });
    return dialog;
  }

  let leavePending = null;  // { promise, resolve } of the one prompt that is open
  let saving = false;
  let closePending = false;

  function answer(value) {
    if (leavePending === null || saving) return;
    const { resolve } = leavePending;
    leavePending = null;
    if (dialog.open) dialog.close();
    resolve(value);
  }

  function setButtonsEnabled(enabled) {
    for (const button of [parts.cancel, parts.discard, parts.save]) button.disabled = !enabled;
  }

  // Resolves 'saved', 'cancelled' (the user cancelled the save dialog) or 'changed' (the file was
  // written, but the work changed while it was, so what is shown is still unsaved). Fails with the
  // sentence the prompt's error line shows, the failure's own message: "Unable to close: " belongs
  // to the status line, where a close that could not go ahead is reported.
  async function saveBeforeLeaving() {
    if (previewOpen()) throw new Error(TEXT.previewOpen);
    const session = pageObject('QMSProjectAuthorityG139');
    let written;
    if (session && session.active) {
      const path = await session.save();
      written = typeof path === 'string' && path !== '';
    } else {
      const result = await saveProject();
      if (result && typeof result.error === 'string') throw new Error(result.error);
      written = Boolean(result && result.saved);
    }
    if (!written) return 'cancelled';
    return hasUnsavedChanges() ? 'changed' : 'saved';
  }

  async function saveAndLeave() {
    if (leavePending === null || saving) return;
    saving = true;
    setButtonsEnabled(false);
    parts.error.hidden = true;
    parts.error.textContent = '';
    let saved = false;
    try {
      const outcome = await saveBeforeLeaving();
      saved = outcome === 'saved';
      if (outcome === 'cancelled') parts.error.textContent = TEXT.saveNotDone;
      else if (outcome === 'changed') parts.error.textContent = TEXT.changedWhileSaving;
    } catch (failure) {
      parts.error.textContent = failureText(failure);
    } finally {
      saving = false;
      setButtonsEnabled(true);
    }
    if (saved) answer(true);
    else parts.error.hidden = false;
  }

  function askToLeave(title, note, options) {
    return ask(title, note, Boolean(options && options.always), false);
  }

  // `unknown`: whether the file the work was saved to still holds it could not be learnt, so the
  // work counts as unsaved.
  function ask(title, note, always, unknown) {
    if (leavePending !== null) return leavePending.promise;
    if (operationBusy()) {
      report(TEXT.busyLeave, 'error');
      return Promise.resolve(false);
    }
    const pending = unknown || pendingWork();
    if (!always && !pending) return Promise.resolve(true);

    buildDialog();
    parts.title.textContent = String(title ?? '');
    parts.note.textContent = String(note ?? '');
    parts.error.hidden = true;
    parts.error.textContent = '';
    parts.save.hidden = !pending;
    parts.discard.textContent = pending ? 'Discard changes' : 'Continue';
    setButtonsEnabled(true);
    let resolve;
    const promise = new Promise((done) => { resolve = done; });
    leavePending = { promise, resolve };
    dialog.showModal();
    // The choice that loses nothing has the focus.
    parts.cancel.focus();
    return promise;
  }

  // The page learns that another program wrote the file the project was saved to or opened from
  // only when it asks the host, which it does as the window comes to the front: a click on the
  // window's close can come before that answer. Resolves true once the page's count of the work
  // as saved can be trusted; a host that does not answer in time counts as a changed file, so
  // closing asks instead of closing over the only copy.
  async function savedFileKnown() {
    const session = pageObject('QMSProjectAuthorityG139');
    if (!session || typeof session.checkSavedFile !== 'function') return true;
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(() => resolve(false), SAVED_FILE_WAIT_MS); });
    try {
      const look = Promise.resolve().then(() => session.checkSavedFile()).then((known) => known !== false, () => false);
      return await Promise.race([look, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  async function requestClose() {
    if (closePending) return;
    closePending = true;
    try {
      const known = await savedFileKnown();
      const leave = await ask(TEXT.closeTitle, TEXT.closeNote, false, !known);
      if (leave) {
        if (operationBusy()) throw new Error(TEXT.busyClose);
        await host.invoke('confirm_main_window_close_rr15', {});
      }
    } catch (failure) {
      report(TEXT.unableToClose + failureText(failure), 'error');
    } finally {
      closePending = false;
    }
  }

  // ---- Publication ------------------------------------------------------------------------------

  const fixed = { writable: false, enumerable: true, configurable: false };
  Object.defineProperty(window, 'KVUnsavedWork', {
    ...fixed,
    value: Object.freeze({ askToLeave, requestClose, pendingWork, pickArtwork }),
  });
  Object.defineProperty(window, 'KVFileAdapter', {
    ...fixed,
    value: Object.freeze({
      open,
      pickArtwork,
      download,
      exportFiles,
      saveProject,
      busy: () => fileOperation !== null,
      lastProjectResult: () => lastProject,
    }),
  });
})();
