// Editor shell: the status line, the confirmation dialog, the failure wrapper, the busy and unsaved
// state, the menu bar and the project buttons. Every later page script joins the page through the
// globals published here, so this script runs first among the deferred scripts.
//
// Globals other scripts read, call or wrap: status, confirmAction, safe, dirty, markDirty, flush,
// cancelGeometryTasks, busy70a, QMS.VERSION, and KVEditorShell, which also carries the helpers the
// later scripts share (invoke, textBody, cancelJob, cancelCurrentJob, cancelJobQuietly, runFirst, byId,
// isObject, element, failureText, replaceStandingStatus, failureInPlaceOf, firstCharacters, countText, stonesText, giveFocusBack,
// focusFirstIn, keepFocusBeside, holdOpenWhile, ignorePressesWhile, yieldToPage, unlessBusy,
// typingInto, unsavedMark, markSavedSince, noteFileCopy, heldFileCopy, loseSavedCopy). Wrappers
// replace a global by assignment and call the one they replaced, so the shell itself always calls
// through `window`, never through a captured reference: a wrapper installed later must see every
// call.
(() => {
  'use strict';

  const VERSION = '1.0.17';
  const TONES = new Set(['info', 'success', 'warning', 'error']);
  const FALLBACK_FAILURE = 'The operation could not complete. Please try again.';
  const GENERATION_CANCELLED = 'Generation cancelled.';
  const BUSY_OPENING = 'Finish the current operation before opening project workspace.';
  const BUSY_GENERAL = 'Finish the current operation first.';
  const NO_PROJECT = 'Create or open a project first.';
  const NO_SESSION_LAYER = 'The project workspace is not installed on this page; the new project session was closed.';
  const NO_HOST = 'The desktop host is not available: this page runs outside the program.';
  const UNSAVED_STATE = 'Unsaved changes';
  const WAITING_FOR_EDITS = 'Waiting for the last change to finish…';
  // What Save, Open and New say when a change they waited for was cancelled on its way.
  const CANCELLED_BEFORE = Object.freeze({
    save: 'The last change was cancelled; the project was not saved. Save again to save it as it is now.',
    open: 'The last change was cancelled; nothing was opened. Open again to open a project in place of the work as '
      + 'it is now.',
    new: 'The last change was cancelled; no new project was started. Choose New again to start one in place of the '
      + 'work as it is now.',
  });
  // How long Save, Open or New wait for the edits on their way before the line says that they do.
  const WAITING_FOR_EDITS_MS = 800;

  // Small helpers every page script uses, published on KVEditorShell.
  const byId = (id) => document.getElementById(id);
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  // A new element with attributes (`className` for the class) and, when given, its text.
  const element = (tag, attributes = {}, text) => {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
      if (name === 'className') node.className = value;
      else node.setAttribute(name, value);
    }
    if (text !== undefined) node.textContent = text;
    return node;
  };
  // The first `limit` characters of a text, counted in whole code points as the host counts them:
  // cutting UTF-16 units could leave half a surrogate pair, which shows as a broken character and
  // which no request can carry.
  const firstCharacters = (value, limit) => {
    const text = String(value);
    return text.length <= limit ? text : Array.from(text).slice(0, limit).join('');
  };

  // A count as the page writes it: digits grouped by thousands, as the host's own sentences write
  // their limits ("more than 50,000 stones"), so a count beside one reads the same way. The page's
  // words are English, and so is its grouping, whatever the system's locale. One formatter for
  // them all: toLocaleString makes a new one each time, and an edit writes a dozen counts.
  const COUNT_FORMAT = new Intl.NumberFormat('en-US');
  const countText = (count) => (Number.isFinite(count) ? COUNT_FORMAT.format(count) : String(count));
  const stonesText = (count) => `${countText(count)} ${count === 1 ? 'stone' : 'stones'}`;

  // Puts the focus back on the control that opened a dialog once the dialog has closed. A dialog's
  // close event comes a task late: by then the person may have moved on (a Tab, another menu, a
  // dialog opened since), and the focus they chose stays where it is.
  // With no control to go back to, the next Tab starts from the page's beginning, as in Chromium,
  // which moves the focus off a closed dialog itself. WebKit leaves it on the dialog's control, and
  // Tab goes on from there: with the dialog at the page's end, past every control and out of the
  // view, so that no Tab reaches the page's controls again.
  function giveFocusBack(dialog, opener) {
    if (dialog.open) return;
    const focused = document.activeElement;
    if (focused && focused !== document.body && !dialog.contains(focused)) return;
    if (opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    else focusPageStart();
  }

  function focusPageStart() {
    const { body } = document;
    if (!body || body.hasAttribute('tabindex')) return;
    body.tabIndex = -1;
    body.focus({ preventScroll: true });
    body.removeAttribute('tabindex');
  }

  // Puts the focus on the first control inside `root` that can hold it, as a modal dialog's own
  // focusing does in Chromium. WebKit's does not enter a shadow root: for a dialog whose controls
  // live in one, it focuses the first control after it (often the closing button at the end) and
  // scrolls the dialog down to that. Says whether a control took the focus.
  function focusFirstIn(root) {
    const first = [...root.querySelectorAll(FOCUSABLE)].find(canHoldFocus);
    if (!first) return false;
    first.focus();
    return true;
  }

  // Keeps the person from closing a modal dialog while `blocked()` says the work it shows must not
  // be left. Escape is stopped before it asks the dialog to close: Chromium does not let a page
  // refuse that request twice in a row with nothing else pressed between, and closes the dialog
  // anyway. Any other request to close is refused. An Escape meant for a dialog opened over this
  // one (the focus is in that one) is left alone. The page's own scripts may still close it.
  function holdOpenWhile(dialog, blocked) {
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || !dialog.open || !blocked()) return;
      if (event.target === document.body || dialog.contains(event.target)) event.preventDefault();
    }, true);
    dialog.addEventListener('cancel', (event) => {
      if (blocked()) event.preventDefault();
    });
  }

  // Escape in an empty search box of a modal dialog asks the dialog to close, as Escape does from
  // any other control in it. WebKit's search box keeps every Escape for itself, even with nothing
  // to clear, so the dialog never hears it; Chromium's keeps only the one that clears its words.
  // The keydown is stopped before the request here, so Chromium does not ask a second time; a
  // dialog held open (holdOpenWhile) has stopped it already and stays.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented || event.isComposing) return;
    const field = event.composedPath()[0];
    if (!(field instanceof HTMLInputElement) || field.type !== 'search' || field.value !== '') return;
    const dialog = field.closest('dialog');
    if (!dialog || !dialog.open || !dialog.matches(':modal')) return;
    event.preventDefault();
    if (typeof dialog.requestClose === 'function') dialog.requestClose();
    else if (dialog.dispatchEvent(new Event('cancel', { cancelable: true }))) dialog.close();
  });

  // A host command; fails with a sentence when the page runs without the host's bridge. `options`
  // (raw-body headers) go to the bridge as they are.
  function invoke(name, args, options) {
    const host = window.CorvensteadHost;
    if (!host || typeof host.invoke !== 'function') return Promise.reject(new Error(NO_HOST));
    return options === undefined ? host.invoke(name, args) : host.invoke(name, args, options);
  }

  // `text` as a raw command body, its UTF-8 bytes in the form the host's bridge sends with the fewest
  // copies: encoded straight into a Blob where the bridge hands a Blob to the request as it is (the
  // engine would copy an array of bytes into the request once more), else the encoded bytes, as a
  // Blob there would have to be read back into bytes.
  function textBody(text) {
    const host = window.CorvensteadHost;
    if (host && host.sendsBlobs === true && typeof Blob !== 'undefined') {
      return new Blob([text], { type: 'application/octet-stream' });
    }
    return new TextEncoder().encode(text);
  }

  // Asks the host to stop the job `jobId`; true once the host has found it. The host lists a job
  // only after its first checks (the session, a picked file): a Cancel that comes earlier finds no
  // job, so it is asked again until the job is listed or `running()` says the job has ended on the
  // page, whose own reply then reports how it ended.
  const CANCEL_RETRY_MS = 50;
  async function cancelJob(jobId, running) {
    for (;;) {
      if (await invoke('native_filled_cancel', { jobId }) === true) return true;
      if (!running()) return false;
      await new Promise((resolve) => setTimeout(resolve, CANCEL_RETRY_MS));
      if (!running()) return false;
    }
  }

  // Asks the host to stop `jobId` of work the page has already let go (a superseded call, the
  // page's general cancel): sent at once and not waited for, and a refusal or a bridge that throws
  // changes nothing, as the work's own answer, when it comes, is no longer taken.
  function cancelJobQuietly(jobId) {
    const host = window.CorvensteadHost;
    if (!host || typeof host.invoke !== 'function') return;
    try {
      Promise.resolve(host.invoke('native_filled_cancel', { jobId })).catch(() => undefined);
    } catch (ignored) {
      // nothing to undo: the job's answer is dropped either way
    }
  }

  // Cancels the job that `current()` names ({jobId, cancelled}, null while none runs): it is marked
  // cancelled at once, so that its own next step stops and its reply reports how it ended, and once
  // it has a job id the host is asked to stop it, again until the host has listed it or `current()`
  // names another. False when nothing runs; otherwise what the host answered, or true when no
  // request of it had gone yet.
  async function cancelCurrentJob(current) {
    const job = current();
    if (job === null) return false;
    job.cancelled = true;
    if (job.jobId === null) return true;
    return cancelJob(job.jobId, () => current() === job);
  }

  // A global that later scripts may wrap by plain assignment. Defined rather than assigned: some
  // names (status) are also legacy window attributes whose setters would turn a function into text.
  function publish(name, value) {
    Object.defineProperty(window, name, { value, writable: true, enumerable: true, configurable: true });
  }

  // ---- Failures ---------------------------------------------------------------------------------

  function isAbortError(failure) {
    return failure !== null && typeof failure === 'object' && failure.name === 'AbortError';
  }

  // A turn for the page between slices of long work (uploads, batches of host calls): a zero timer
  // lets input, painting and the cancel buttons run before the next slice starts.
  const yieldToPage = () => new Promise((resolve) => setTimeout(resolve, 0));

  function abortError(message = GENERATION_CANCELLED) {
    const error = new Error(message);
    error.name = 'AbortError';
    return error;
  }

  // Host replies reject with the failure text itself; page code throws Error objects.
  function failureText(failure) {
    if (typeof failure === 'string') return failure === '' ? FALLBACK_FAILURE : failure;
    if (failure !== null && typeof failure === 'object' && typeof failure.message === 'string' && failure.message !== '') {
      return failure.message;
    }
    return FALLBACK_FAILURE;
  }

  // ---- Status line --------------------------------------------------------------------------------

  const statusLine = byId('kv-status');

  // One line: each message replaces the one before; a long one is cut with an ellipsis on screen
  // and shown whole on hover (and to assistive technology, which reads the text itself).
  function status(text, tone) {
    const chosen = TONES.has(tone) ? tone : 'info';
    // Host sentences, names and file names arrive here: text only, never markup.
    const shown = text === undefined || text === null ? '' : String(text);
    statusLine.textContent = shown;
    statusLine.dataset.tone = chosen;
    if (shown === '') statusLine.removeAttribute('title');
    else statusLine.title = shown;
  }

  // Keeps presses on `target` (a stage) from reaching anything while `busy()` says a job is changing
  // what it shows: taken in the capture phase, before the target's own handlers start a gesture on
  // stones the job is about to replace.
  function ignorePressesWhile(target, busy) {
    target.addEventListener('pointerdown', (event) => {
      if (!busy()) return;
      event.preventDefault();
      event.stopImmediatePropagation();
    }, true);
  }

  // An error stays until the user's next action, not past it: whatever that action reports then
  // stands alone, and an action that reports nothing leaves an empty line instead of a stale error.
  function clearStaleError() {
    if (statusLine.dataset.tone === 'error') status('', 'info');
  }
  document.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target.closest('button, [role="menuitem"], summary') : null;
    if (target && !target.disabled) clearStaleError();
  }, true);
  document.addEventListener('change', clearStaleError, true);
  document.addEventListener('pointerdown', (event) => {
    if (event.target instanceof Element && event.target.closest('canvas')) clearStaleError();
  }, true);

  // Failures already said on the status line in their own turn (an edit's refusal in place of its
  // working line): said again by the handler that catches them a few promise steps later, they
  // would stand over the line of the step that started meanwhile (an Undo pressed while the refused
  // edit was on its way). Host refusals are bare texts, so a failure is known by its value, and only
  // until the page's next task: by then every handler of that failure has had it.
  const saidFailures = new Set();
  function failureSaid(failure) {
    if (saidFailures.size === 0) setTimeout(() => saidFailures.clear(), 0);
    saidFailures.add(failure);
  }

  // The status line, while it still says `standing`, says `text` instead; any other report stays.
  function replaceStandingStatus(standing, text, tone) {
    if (statusLine.textContent === standing) window.status(text, tone);
  }

  // Work that ended with `failure` while its line (`working`) still stood says the failure there,
  // once: a handler that reports it too finds it said. Cancelled work leaves an empty line. Any
  // other report written since stays.
  function failureInPlaceOf(working, failure) {
    const aborted = isAbortError(failure);
    if (!aborted && statusLine.textContent === working) failureSaid(failure);
    replaceStandingStatus(working, aborted ? '' : failureText(failure), aborted ? 'info' : 'error');
  }

  function reportFailure(failure) {
    if (isAbortError(failure)) return;
    if (saidFailures.delete(failure)) return;
    window.status(failureText(failure), 'error');
  }

  function safe(handler) {
    return function safeHandler(...args) {
      let result;
      try {
        result = handler.apply(this, args);
      } catch (failure) {
        reportFailure(failure);
        return undefined;
      }
      if (result !== null && typeof result === 'object' && typeof result.then === 'function') {
        return Promise.resolve(result).catch((failure) => {
          reportFailure(failure);
          return undefined;
        });
      }
      return result;
    };
  }

  // ---- Confirmation dialog ------------------------------------------------------------------------

  const confirmDialog = byId('kv-confirm');
  const confirmTitle = byId('kv-confirm-title');
  const confirmText = byId('kv-confirm-text');
  const confirmCancel = byId('kv-confirm-cancel');
  const confirmOk = byId('kv-confirm-ok');
  let answerOpenConfirm = null;

  function settleConfirm(answer) {
    const answerWith = answerOpenConfirm;
    if (!answerWith) return;
    answerOpenConfirm = null;
    if (confirmDialog.open) confirmDialog.close();
    answerWith(answer);
  }

  confirmOk.addEventListener('click', () => settleConfirm(true));
  confirmCancel.addEventListener('click', () => settleConfirm(false));
  // Escape: keep the dialog's own cancel from racing the answer; the answer closes it.
  confirmDialog.addEventListener('cancel', (event) => {
    event.preventDefault();
    settleConfirm(false);
  });
  // Closed some other way (a script, a form) before an answer: that is a no. The close event of an
  // answered question can arrive after the next question has opened the dialog again; it is stale.
  confirmDialog.addEventListener('close', () => {
    if (!confirmDialog.open) settleConfirm(false);
  });

  function askOnce(title, text, label) {
    return new Promise((resolve) => {
      confirmTitle.textContent = String(title ?? '');
      confirmText.textContent = String(text ?? '');
      confirmOk.textContent = label === undefined || label === null || label === '' ? 'OK' : String(label);
      answerOpenConfirm = resolve;
      try {
        confirmDialog.showModal();
      } catch (failure) {
        answerOpenConfirm = null;
        throw failure;
      }
      // The safe default for a question that may discard work.
      confirmCancel.focus();
    });
  }

  // One dialog, one question at a time: a second caller waits for the first answer.
  let confirmQueue = Promise.resolve();

  function confirmAction(title, text, label) {
    const turn = confirmQueue.then(() => askOnce(title, text, label));
    confirmQueue = turn.then(() => undefined, () => undefined);
    return turn;
  }

  // ---- Busy, unsaved and pending edits --------------------------------------------------------

  let runningOperations = 0;
  let busyFlag = false;
  let unsaved = false;
  // How many times the work has been marked unsaved. A save writes the work as it was when it
  // took it: a change marked after that is not in the file, so the save leaves the work unsaved.
  let unsavedMarks = 0;
  const pendingEdits = new Set();
  const projectBox = byId('kv-project');

  function reflectBusy() {
    document.body.toggleAttribute('data-kv-busy', runningOperations > 0 || busyFlag);
  }

  // `busy70a` reads true while a shell operation runs or while another script has raised it.
  Object.defineProperty(window, 'busy70a', {
    get: () => runningOperations > 0 || busyFlag,
    set: (value) => {
      busyFlag = value === true;
      reflectBusy();
    },
    enumerable: true,
    configurable: true,
  });

  Object.defineProperty(window, 'dirty', {
    get: () => unsaved,
    set: (value) => {
      unsaved = Boolean(value);
      if (unsaved) unsavedMarks += 1;
      projectBox.toggleAttribute('data-dirty', unsaved);
      document.dispatchEvent(new CustomEvent('kv:dirty', { detail: { dirty: unsaved } }));
    },
    enumerable: true,
    configurable: true,
  });

  function isBusy() {
    return window.busy70a === true;
  }

  // A button of an edit does what the stage's Delete key does: a press while an operation runs is
  // ignored. The edit is made for the project as the page shows it, so the second press of a double
  // click would go out for the project as it was before the first and be refused by the host with
  // its mismatch sentence once the first had done the work. A quick host has often done that work
  // before a person's second click comes: that click is still part of the one press (the browser
  // counts it in the click's `detail`) and is ignored too, where it would do the edit again over the
  // first one's report (a second fit changes nothing and says so instead).
  const repeatedClick = (event) => typeof MouseEvent === 'function' && event instanceof MouseEvent && event.detail > 1;
  const unlessBusy = (action) => (...args) => (isBusy() || repeatedClick(args[0]) ? undefined : action(...args));

  async function runOperation(body) {
    runningOperations += 1;
    reflectBusy();
    try {
      return await body();
    } finally {
      runningOperations -= 1;
      reflectBusy();
    }
  }

  // The edits a field's commit starts while a shortcut takes it (see commitField), or null.
  let committing = null;

  // An edit that a save, export or generation must wait for. Its own failure is its owner's to report.
  // Each is kept twice while on its way: as its own promise, for Save, Open and New to learn how it
  // ended, and settled, for a flush.
  const editsOnTheirWay = new Set();
  function trackEdit(promise) {
    if (committing !== null) committing.push(promise);
    const entry = Promise.resolve(promise).then(() => undefined, () => undefined);
    pendingEdits.add(entry);
    editsOnTheirWay.add(promise);
    entry.then(() => {
      pendingEdits.delete(entry);
      editsOnTheirWay.delete(promise);
    });
    return promise;
  }

  async function flush() {
    while (pendingEdits.size > 0) await Promise.all([...pendingEdits]);
  }

  // Save, Open and New take the work as the edits on their way leave it, and do nothing over one the
  // host refused or that never reached it: they would save, open or leave the work without the value
  // just typed, and put their own line over the refusal. Waits for `edits` (by default every edit on
  // its way, and those begun meanwhile, as a flush does) and rejects with the first failure among
  // them. One that takes longer than a moment puts up a
  // line saying what is waited for, so the command never waits unseen. Once they are answered that
  // line goes, or gives its place to the failure, unless something else was said meanwhile (the
  // edit's owner says its own refusal).
  async function editsAnswered(edits = null) {
    let awaited = edits === null ? [...editsOnTheirWay] : [...edits];
    if (awaited.length === 0) return;
    const waiting = setTimeout(() => window.status(WAITING_FOR_EDITS, 'info'), WAITING_FOR_EDITS_MS);
    let failure = null;
    try {
      while (awaited.length > 0) {
        const answers = await Promise.allSettled(awaited);
        const refused = answers.find((answer) => answer.status === 'rejected');
        if (refused !== undefined && failure === null) failure = refused;
        awaited = edits === null ? [...editsOnTheirWay] : [];
      }
    } finally {
      clearTimeout(waiting);
    }
    if (statusLine.textContent === WAITING_FOR_EDITS) {
      if (failure === null || isAbortError(failure.reason)) window.status('', 'info');
      else window.status(failureText(failure.reason), 'error');
    }
    if (failure !== null) throw failure.reason;
  }

  // What stops Save, Open or New (`action`) that waited for the edits before it (editsAnswered's
  // failure): a refusal as it is, and a cancel, which ends quietly, as the sentence saying that
  // nothing was done, since the user pressed the command counting the change in.
  function stoppedBy(action, failure) {
    if (!isAbortError(failure) || !Object.hasOwn(CANCELLED_BEFORE, action)) return failure;
    return new Error(CANCELLED_BEFORE[action]);
  }

  function markDirty() {
    window.dirty = true;
  }

  // Taken when a save takes the work it writes; `markSavedSince` clears the unsaved state with the
  // save's success only if nothing was marked unsaved since, and says whether it did.
  const unsavedMark = () => unsavedMarks;
  function markSavedSince(mark) {
    if (unsavedMarks !== mark) return false;
    window.dirty = false;
    return true;
  }

  // The project file that holds the work as it is: the state line its save or opening showed, and
  // the unsaved mark of that moment. Any change marked since leaves the file behind. A save to the
  // library leaves it as it is, so when that library copy goes the file still counts.
  let fileCopy = null;
  function noteFileCopy(state) {
    fileCopy = typeof state === 'string' ? { mark: unsavedMarks, state } : null;
  }

  // The state line of the file that holds the work as it is now, or null when none does: what a
  // step that may have to be taken back (an opening that fails) notes again afterwards.
  function heldFileCopy() {
    return !unsaved && fileCopy !== null && fileCopy.mark === unsavedMarks ? fileCopy.state : null;
  }

  // A stored copy the work counted as saved in is gone (a library entry moved to the trash): the
  // work stays saved only while a project file still holds it, and the state line says so again;
  // otherwise the work is unsaved, so leaving asks first. Says whether a file still holds it.
  function loseSavedCopy() {
    const line = byId('projectState');
    const held = heldFileCopy();
    if (held !== null) {
      if (line) line.textContent = held;
      return true;
    }
    window.dirty = true;
    if (line) line.textContent = UNSAVED_STATE;
    return false;
  }

  // Head of the cancel chain: each bridge wraps it with its own cancel. Nothing runs here yet, so
  // there is nothing of the shell's own to cancel.
  function cancelGeometryTasks() {}

  // How a bridge joins a chain of page globals (cancelGeometryTasks, markDirty): its own `step`
  // runs first, so its work has stopped before the function it wraps goes on, which is then called
  // with the caller's `this` and arguments and answers for the chain. A name that is not a function
  // on the page has no chain to join and stays as it is. True once the step has joined.
  function runFirst(name, step) {
    const wrapped = window[name];
    if (typeof wrapped !== 'function') return false;
    const wrapper = function (...args) {
      step();
      return wrapped.apply(this, args);
    };
    Object.defineProperty(wrapper, 'name', { value: name });
    window[name] = wrapper;
    return true;
  }

  // ---- Project actions ------------------------------------------------------------------------------

  // No script of this page holds a project session yet: one the host opened anyway is closed again
  // at once rather than left orphaned behind a page that claims success.
  async function refuseSession(reply) {
    const session = reply && reply.session;
    const revision = reply && reply.revision;
    if (Number.isSafeInteger(session) && session > 0) {
      await invoke('native_project_close_g139', {
        session,
        expectedRevision: Number.isSafeInteger(revision) ? revision : null,
      }).catch(() => undefined);
    }
    throw new Error(NO_SESSION_LAYER);
  }

  async function newProject() {
    if (isBusy()) throw new Error(BUSY_OPENING);
    if (window.dirty && !(await window.confirmAction('Create a native project?',
      'Save the current project first. Your previous ordinary workspace remains recoverable when leaving project workspace.',
      'Create'))) return;
    window.cancelGeometryTasks();
    await runOperation(async () => {
      const reply = await invoke('native_project_create_g142', { request: {} });
      await refuseSession(reply);
    });
  }

  async function openProject() {
    if (isBusy()) throw new Error(BUSY_OPENING);
    if (window.dirty && !(await window.confirmAction('Open project workspace project?',
      'Save your current work first. Protected workspace supports a restricted set of editing actions.',
      'Open'))) return;
    window.cancelGeometryTasks();
    await runOperation(async () => {
      const picked = await invoke('pick_file', { kind: 'project' });
      if (picked === null || picked === undefined) {
        window.status('Open cancelled — working design unchanged.', 'info');
        return;
      }
      const reply = await invoke('native_project_open_g139', { grant: picked.grant });
      await refuseSession(reply);
    });
  }

  function needsProject() {
    if (isBusy()) throw new Error(BUSY_GENERAL);
    throw new Error(NO_PROJECT);
  }

  // Later scripts (the project session layer) take over an action with bindAction; the buttons and
  // menu entries keep calling whatever is bound at click time.
  const actions = new Map([
    ['new', newProject],
    ['open', openProject],
    ['save', needsProject],
    ['export', needsProject],
    ['undo', needsProject],
    ['redo', needsProject],
    ['delete', needsProject],
    ['restorePositions', needsProject],
  ]);

  function bindAction(name, handler) {
    if (typeof handler !== 'function') throw new TypeError('bindAction needs a handler function');
    actions.set(name, handler);
  }

  function runAction(name) {
    const handler = actions.get(name);
    if (!handler) return Promise.resolve(undefined);
    return Promise.resolve(safe(handler)());
  }

  // Toolbar buttons and the menu entries that mirror them.
  const buttonActions = { new: 'new', open: 'open', save: 'save', export: 'export', undo: 'undo', redo: 'redo', deleteSelected: 'delete',
    'kv-start-new': 'new', 'kv-start-open': 'open' };

  function controlsFor(action) {
    const controls = [...document.querySelectorAll(`.kv-menu-items [data-kv-action="${action}"]`)];
    for (const [id, bound] of Object.entries(buttonActions)) {
      const button = byId(id);
      if (bound === action && button) controls.push(button);
    }
    return controls;
  }

  // Enables or disables an action's button and its menu entries together.
  function setActionEnabled(action, enabled) {
    for (const control of controlsFor(action)) control.disabled = !enabled;
  }

  // The toolbar's Delete takes a double click as one press, as the other edit buttons do
  // (unlessBusy): its second click, even once a quick host has done the first's work, would delete
  // the stones chosen after the first delete. Undo and Redo are left to count every click: quick
  // clicks on Undo are how a user walks back several steps. A click from the keyboard (detail 0), a
  // menu entry and a shortcut act every time.
  const EDITS_OF_THE_PROJECT = new Set(['delete']);
  for (const [id, action] of Object.entries(buttonActions)) {
    const button = byId(id);
    if (!button) continue;
    button.addEventListener('click', (event) => {
      if (EDITS_OF_THE_PROJECT.has(action) && repeatedClick(event)) return;
      runAction(action);
    });
  }

  // ---- Menu bar -------------------------------------------------------------------------------------

  const menubar = document.querySelector('.kv-menubar');
  const MENU_ENTRY = '.kv-menu-items button, .kv-menu-items [role="menuitem"]';
  const menus = () => [...menubar.querySelectorAll('details.kv-menu')];
  const closeMenus = (except) => {
    for (const menu of menus()) if (menu !== except && menu.open) menu.open = false;
  };

  // One menu open at a time. A click on a closed menu's summary (also Enter or Space on it) closes
  // the others before the click opens it, so two menus are never open together; toggle events
  // arrive a task later and only cover a menu opened some other way (a script).
  menubar.addEventListener('toggle', (event) => {
    if (event.target.matches('details.kv-menu') && event.target.open) closeMenus(event.target);
  }, true);

  // A chosen entry hides with its menu, and a hidden control cannot hold the focus: the menu's own
  // heading takes it before the entry acts, so that a dialog the entry opens hands the focus back
  // there when it closes instead of dropping it on the page.
  menubar.addEventListener('click', (event) => {
    const item = event.target.closest(MENU_ENTRY);
    const summary = item && !item.disabled && item.closest('details.kv-menu')?.querySelector(':scope > summary');
    if (summary) summary.focus({ preventScroll: true });
  }, true);

  menubar.addEventListener('click', (event) => {
    const summary = event.target.closest('summary');
    const menu = summary && summary.parentElement;
    if (menu && menu.matches('details.kv-menu')) {
      if (!menu.open) closeMenus(menu);
      return;
    }
    const item = event.target.closest(MENU_ENTRY);
    if (!item) return;
    const itemMenu = item.closest('details.kv-menu');
    if (itemMenu) itemMenu.open = false;
    const action = item.dataset.kvAction;
    if (action && actions.has(action) && !item.disabled) runAction(action);
  });

  document.addEventListener('pointerdown', (event) => {
    if (!event.target.closest || !event.target.closest('.kv-menubar')) closeMenus(null);
  });

  // ---- Menu keys --------------------------------------------------------------------------------------

  // The menus work from the keyboard as desktop menus do: Down and Up move among the entries that can
  // be chosen (wrapping), Home and End go to the first and last, Enter and Space choose, Left and
  // Right go to the neighbouring menu, Escape closes the menu and gives the focus to its button, Tab
  // closes it and moves on from its button. A menu opened from the keyboard (Enter, Space, Down;
  // Up from the end) puts the focus on an entry. In an open menu a letter goes to the next entry
  // that can be chosen and whose label starts with it (wrapping), whatever its case. Entries do
  // what a click does: the key clicks them. Entries other scripts add later are found when a key is
  // pressed.
  const menuButton = (menu) => menu.querySelector(':scope > summary');
  const choosable = (entry) => !entry.disabled && entry.getAttribute('aria-disabled') !== 'true' &&
    entry.getClientRects().length > 0;
  const menuEntries = (menu) => [...menu.querySelectorAll(MENU_ENTRY)].filter(choosable);

  // Opens `menu` alone and focuses its first (or last) entry; one without any keeps the focus on its button.
  function openMenu(menu, last) {
    closeMenus(menu);
    menu.open = true;
    const entries = menuEntries(menu);
    const entry = last ? entries.at(-1) : entries[0];
    (entry || menuButton(menu)).focus();
  }

  function closeMenu(menu) {
    menu.open = false;
    menuButton(menu).focus();
  }

  // The menu `step` places from `menu` along the bar, wrapping.
  function neighbour(menu, step) {
    const all = menus();
    return all[(all.indexOf(menu) + step + all.length) % all.length];
  }

  // Which entry of `entries` a key moves to from `index` (-1: the menu's button), or undefined.
  function entryFor(key, entries, index) {
    const n = entries.length;
    if (n === 0) return undefined;
    if (key === 'ArrowDown') return entries[index < 0 ? 0 : (index + 1) % n];
    if (key === 'ArrowUp') return entries[index < 0 ? n - 1 : (index - 1 + n) % n];
    if (key === 'Home') return entries[0];
    if (key === 'End') return entries[n - 1];
    return undefined;
  }

  // A key that types one visible character, which an open menu takes to find an entry by.
  const typedCharacter = (key) => [...key].length === 1 && /\S/u.test(key);
  // An entry's label: its own text, without the accelerator beside it.
  const entryLabel = (entry) => [...entry.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE)
    .map((node) => node.textContent).join('').trim();

  // The entry after `index` (-1: the menu's button) whose label starts with `character`, wrapping.
  function entryStartingWith(character, entries, index) {
    const wanted = character.toLocaleLowerCase();
    for (let step = 1; step <= entries.length; step += 1) {
      const entry = entries[(index + step + entries.length) % entries.length];
      if (entryLabel(entry).toLocaleLowerCase().startsWith(wanted)) return entry;
    }
    return undefined;
  }

  function menuKey(event, menu) {
    const key = event.key;
    const button = menuButton(menu);
    const entry = event.target === button ? null : event.target.closest(MENU_ENTRY);
    if (entry === null && event.target !== button) return false;
    if (typedCharacter(key)) {
      // A closed menu's button leaves the letter to the page; an open menu spends it, found or not.
      if (!menu.open) return false;
      const entries = menuEntries(menu);
      const target = entryStartingWith(key, entries, entry === null ? -1 : entries.indexOf(entry));
      if (target) target.focus();
      return true;
    }
    if (key === 'Tab') {
      // The focus leaves from the menu's button, so the next Tab stop is the one after the menu.
      if (menu.open) closeMenu(menu);
      return false;
    }
    if (key === 'ArrowLeft' || key === 'ArrowRight') {
      const next = neighbour(menu, key === 'ArrowLeft' ? -1 : 1);
      if (menu.open) openMenu(next, false);
      else menuButton(next).focus();
      return true;
    }
    if (entry === null) {
      // On the menu's button.
      if (key === 'Enter' || key === ' ' || key === 'ArrowDown' || key === 'ArrowUp') {
        // Enter or Space on an open menu's button closes it, as a click would.
        if (menu.open && (key === 'Enter' || key === ' ')) return false;
        openMenu(menu, key === 'ArrowUp');
        return true;
      }
      if ((key === 'Home' || key === 'End') && menu.open) {
        const target = entryFor(key, menuEntries(menu), -1);
        if (target) target.focus();
        return true;
      }
      return false;
    }
    if (key === 'Enter' || key === ' ') {
      if (choosable(entry)) entry.click();
      return true;
    }
    const entries = menuEntries(menu);
    const target = entryFor(key, entries, entries.indexOf(entry));
    if (target === undefined) return false;
    target.focus();
    return true;
  }

  // Captured on the window, ahead of the page's other keys: an arrow key on a menu is the menu's
  // and does not also nudge the chosen stones; an Escape that closes a menu is spent on it, so what
  // it would do on the page otherwise (discard a held preview) waits for the next press.
  window.addEventListener('keydown', (event) => {
    if (event.defaultPrevented || event.isComposing) return;
    if (event.key === 'Escape') {
      const open = menus().find((menu) => menu.open);
      if (!open) return;
      event.preventDefault();
      closeMenu(open);
      return;
    }
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const target = event.target instanceof Element ? event.target : null;
    const menu = target && menubar.contains(target) ? target.closest('details.kv-menu') : null;
    if (!menu || (event.shiftKey && event.key !== 'Tab' && !typedCharacter(event.key))) return;
    if (menuKey(event, menu)) event.preventDefault();
  }, true);

  // ---- A focused control that turns itself off --------------------------------------------------------

  // Many buttons turn off (or hide) while the work they started runs: Import artwork, Generate, a
  // last Undo. The browser then drops the focus on the page body, and a keyboard user is left
  // nowhere, with the next Tab starting again from the top. The focus goes on to the nearest control
  // beside it that can hold it instead (Cancel import, Discard preview, Redo), and back to the control
  // itself once it is on again, unless the person has pressed a key or the pointer in between.
  // Dialogs and menus hand their focus back their own way (giveFocusBack, the menu heading).
  const FOCUSABLE = 'button, input, select, textarea, summary, a[href], [tabindex]';
  // The stand-in is most often the Cancel of the work the control started (Discard preview, Cancel
  // import, Redo after the last Undo): the second Enter of a double press, or a held key's
  // repeats, would land there and undo what the first press asked for. Activation keys that reach
  // the stand-in this soon after the press that turned the control off are taken as part of it.
  const DOUBLE_PRESS_MS = 500;
  const ACTIVATION_KEYS = new Set(['Enter', ' ']);
  let lastFocused = null;
  let keptFrom = null;  // { original, standIn, pressedAt } while the original is off
  let lastKeyAt = -Infinity;  // when the last key went down, in event time

  // Off: disabled, hidden or gone. A control the page focuses itself outside the Tab order (one
  // with a tabindex of -1) is not off for that. A control with no box is not shown: that holds in
  // every engine the page runs in, where checkVisibility is younger than some of them.
  function turnedOff(control) {
    return !control.isConnected || control.matches(':disabled') || control.getClientRects().length === 0;
  }

  // The same for the controls the focus is watched on, after every change the page makes to
  // `disabled` or `hidden`. An edit of a large design changes hundreds of them in several bursts,
  // and asking whether a control has a box lays the page out each time, which cost more than the
  // edit's own drawing. Whether a control has a box changes only with the attributes or children
  // of the control or of a box around it, with the style sheets, or with the window's size (their
  // media queries): the answer found stands until one of those changes. A `data-` or `aria-`
  // attribute counts only where a rule that shows or hides boxes selects by it (the busy mark on
  // the body, which every edit sets and clears, only changes the cursor). The style sheets are
  // seen to change when a style or link element does; the page edits no rule in place.
  const boxFound = new Map();  // control → whether it had a box when last asked
  function hasBox(control) {
    let shown = boxFound.get(control);
    if (shown === undefined) {
      shown = control.getClientRects().length > 0;
      // Only the control last focused and the one the focus waits to go back to are asked.
      if (boxFound.size >= 8) boxFound.clear();
      boxFound.set(control, shown);
    }
    return shown;
  }
  const watchedTurnedOff = (control) => !control.isConnected || control.matches(':disabled') || !hasBox(control);

  // What the style sheets place or remove boxes by: the `data-` and `aria-` attributes, `disabled`
  // and `title` that their rules setting `display` or `content-visibility` select by, and whether
  // any such rule reaches past an element's own box (`:has`, `+`, `~`), so that a change anywhere
  // may show or hide it. Null until the sheets are read (again after they change).
  let boxRules = null;
  function readBoxRules() {
    const named = new Set();
    let reaching = false;
    const visit = (rules) => {
      for (const rule of rules) {
        if (rule.styleSheet) visit(rule.styleSheet.cssRules);
        if (rule.cssRules) visit(rule.cssRules);
        const style = rule.style;
        if (typeof rule.selectorText !== 'string' || !style) continue;
        if (style.display === '' && style.contentVisibility === '' && style.getPropertyValue('all') === '') continue;
        for (const [, name] of rule.selectorText.matchAll(/\[\s*([\w-]+)/g)) named.add(name.toLowerCase());
        if (/:disabled|:enabled/i.test(rule.selectorText)) named.add('disabled');
        if (/:has\(|[+~]/.test(rule.selectorText)) reaching = true;
      }
    };
    try {
      for (const sheet of document.styleSheets) visit(sheet.cssRules);
    } catch (_) {
      // A sheet whose rules cannot be read: every attribute may place boxes.
      return { named: null, reaching: true };
    }
    return { named, reaching };
  }

  // The browser's own style sheet shows and hides boxes by none of these.
  const SHEET_ONLY = new Set(['disabled', 'title']);
  function placesBoxes(attribute) {
    if (!attribute.startsWith('data-') && !attribute.startsWith('aria-') && !SHEET_ONLY.has(attribute)) return true;
    if (boxRules === null) boxRules = readBoxRules();
    return boxRules.named === null || boxRules.named.has(attribute);
  }

  const styleNode = (node) => node !== null && (node.nodeName === 'STYLE' || node.nodeName === 'LINK');
  const holdsStyleNode = (nodes) => {
    for (let i = 0; i < nodes.length; i += 1) {
      if (styleNode(nodes[i])) return true;
    }
    return false;
  };
  function forgetBoxes(records) {
    if (boxFound.size === 0) return;
    for (const { type, target, attributeName, addedNodes, removedNodes } of records) {
      if (type === 'attributes' && !placesBoxes(attributeName)) continue;
      const element = target instanceof Element ? target : target.parentElement;
      if (element === null || styleNode(element) || holdsStyleNode(addedNodes) || holdsStyleNode(removedNodes)) {
        boxRules = null;
        boxFound.clear();
        return;
      }
      if (boxRules === null) boxRules = readBoxRules();
      for (const control of boxFound.keys()) {
        if (boxRules.reaching || element.contains(control)) boxFound.delete(control);
      }
      if (boxFound.size === 0) return;
    }
  }

  function canHoldFocus(control) {
    return control instanceof HTMLElement && control.tabIndex >= 0 && !turnedOff(control);
  }

  // The control that takes the focus while `control` is off: the nearest one that can hold it, in
  // the smallest container around `control` that has one, never outside its open dialog. There, one
  // that came on in the same change (the Cancel of the work the control started) comes first; else
  // the first after it, else the last before it.
  function focusNeighbour(control, records) {
    const boundary = control.closest('dialog[open]') || document.body;
    const cameOn = new Set();
    for (const { target } of records) {
      if (!(target instanceof HTMLElement) || !boundary.contains(target)) continue;
      for (const each of [target, ...target.querySelectorAll(FOCUSABLE)]) {
        if (each !== control && each.matches(FOCUSABLE) && canHoldFocus(each)) cameOn.add(each);
      }
    }
    for (let box = control.parentElement; box !== null; box = box.parentElement) {
      const candidates = [...box.querySelectorAll(FOCUSABLE)].filter((each) => each !== control && canHoldFocus(each));
      const after = candidates.find((each) => control.compareDocumentPosition(each) & Node.DOCUMENT_POSITION_FOLLOWING);
      const chosen = candidates.find((each) => cameOn.has(each)) || after || candidates[candidates.length - 1];
      if (chosen) return chosen;
      if (box === boundary) break;
    }
    return null;
  }

  // A control whose focus others hand back: one in a closed dialog or a closed menu.
  function handedBackElsewhere(control) {
    const dialog = control.closest('dialog');
    if (dialog && !dialog.open) return true;
    const menu = control.closest('details');
    return Boolean(menu && !menu.open && control.parentElement !== menu);
  }

  // The control that holds the focus, inside the shadow trees it lies in.
  function focusedControl() {
    let focused = document.activeElement;
    while (focused && focused.shadowRoot && focused.shadowRoot.activeElement) focused = focused.shadowRoot.activeElement;
    return focused;
  }

  function keepFocus(records) {
    const focused = focusedControl();
    const lost = focused === null || focused === document.body;
    if (keptFrom !== null) {
      const { original, standIn } = keptFrom;
      if (focused !== standIn && !lost) {
        keptFrom = null;
      } else if (!watchedTurnedOff(original)) {
        keptFrom = null;
        original.focus({ preventScroll: true });
        return;
      }
    }
    const control = lastFocused;
    if (control === null || !control.isConnected || !watchedTurnedOff(control) || handedBackElsewhere(control)) return;
    if (!lost && focused !== control) return;
    // With no control beside it on (a question whose buttons all wait for a save), the focus
    // comes back to the control as soon as it is on again.
    const standIn = focusNeighbour(control, records);
    keptFrom = { original: keptFrom !== null && control === keptFrom.standIn ? keptFrom.original : control, standIn,
      pressedAt: lastKeyAt };
    // The page is laid out now: whether the control shows is known when it comes on again, with
    // no layout then unless something around it changed meanwhile.
    hasBox(keptFrom.original);
    if (standIn !== null) standIn.focus({ preventScroll: true });
  }

  // The same for a control inside a shadow tree, which the watch here does not see into: the
  // tree's script, turning off the control that holds the focus, hands the focus on by this rule.
  // The focus does not come back by itself when the control comes on again. Says whether a control
  // took the focus.
  function keepFocusBeside(control) {
    const standIn = focusNeighbour(control, []);
    if (standIn === null) return false;
    keptFrom = { original: control, standIn, pressedAt: lastKeyAt };
    standIn.focus({ preventScroll: true });
    return true;
  }

  // A control inside a shadow tree (the lettering studio's) is left to the tree's own script: its
  // changes are not seen here, and its host is no control of its own.
  document.addEventListener('focusin', (event) => {
    const target = event.composedPath()[0];
    lastFocused = target instanceof HTMLElement && target.getRootNode() === document ? target : null;
  });
  document.addEventListener('keydown', (event) => {
    const doublePress = keptFrom !== null && focusedControl() === keptFrom.standIn &&
      ACTIVATION_KEYS.has(event.key) && (event.repeat || event.timeStamp - keptFrom.pressedAt < DOUBLE_PRESS_MS);
    if (!event.repeat) lastKeyAt = event.timeStamp;
    if (doublePress) {
      event.preventDefault();
      event.stopImmediatePropagation();
    }
  }, true);
  for (const type of ['keydown', 'pointerdown']) {
    document.addEventListener(type, () => {
      const focused = document.activeElement;
      if (focused !== null && focused !== document.body) keptFrom = null;
      // A press elsewhere on the page takes the focus off the control, wherever it lands.
      if (type === 'pointerdown') lastFocused = null;
    }, true);
  }
  // Made first, so that it has seen every change before keepFocus asks.
  new MutationObserver(forgetBoxes).observe(document.documentElement,
    { subtree: true, attributes: true, childList: true, characterData: true });
  for (const type of ['resize', 'load']) {
    window.addEventListener(type, () => {
      boxRules = null;
      boxFound.clear();
    });
  }
  new MutationObserver(keepFocus).observe(document.body,
    { subtree: true, attributes: true, attributeFilter: ['disabled', 'hidden'] });

  // ---- Keyboard shortcuts ----------------------------------------------------------------------------

  // Each shortcut runs the same action as its button or menu entry, with the same checks; an action
  // whose controls are all disabled does nothing, as its button would. None acts while a dialog is
  // open. Inside a text field the field keeps its keys (its own undo included); on any other control
  // (a drop-down, a check box, a colour well) only the plain keys stay the control's, and the
  // Ctrl shortcuts act on the project.
  const SHORTCUTS = [
    { action: 'new', key: 'n', ctrl: true, text: 'Ctrl+N', aria: 'Control+N' },
    { action: 'open', key: 'o', ctrl: true, text: 'Ctrl+O', aria: 'Control+O' },
    { action: 'save', key: 's', ctrl: true, text: 'Ctrl+S', aria: 'Control+S' },
    { action: 'undo', key: 'z', ctrl: true, text: 'Ctrl+Z', aria: 'Control+Z' },
    { action: 'redo', key: 'z', ctrl: true, shift: true, text: 'Ctrl+Shift+Z', aria: 'Control+Shift+Z Control+Y' },
    { action: 'redo', key: 'y', ctrl: true },
    { action: 'selectAll', key: 'a', ctrl: true, text: 'Ctrl+A', aria: 'Control+A' },
    { action: 'delete', key: 'Delete', text: 'Delete', aria: 'Delete' },
    { action: 'zoomIn', key: '+', text: '+', aria: '+' },
    { action: 'zoomIn', key: '=' },
    { action: 'zoomOut', key: '-', text: '\u2212', aria: '-' },
    { action: 'fit', key: '0', text: '0', aria: '0' },
  ];

  // A key typed into a field (or a closed drop-down) is the field's: the page's own keys leave it alone.
  function typingInto(target) {
    return target instanceof Element &&
      target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]') !== null;
  }

  // Inputs whose keys edit text: text, number and their kin, not check boxes, colour wells or ranges.
  const NON_TEXT_INPUTS = new Set(['checkbox', 'radio', 'color', 'range', 'button', 'submit', 'reset', 'file', 'image']);
  function textField(target) {
    if (!(target instanceof Element)) return false;
    if (target.closest('textarea, [contenteditable=""], [contenteditable="true"]')) return true;
    const input = target.closest('input');
    return input !== null && !NON_TEXT_INPUTS.has(input.type);
  }

  // The value each text field held before the typing not yet taken from it: recorded at the first
  // keystroke after the page last took the field's value (its change event, the one every field's
  // owner takes it at), and dropped there. Values the page itself writes into a field are none of
  // it. A field whose input comes without a keystroke announced before it counts as typed in.
  const valuesBeforeTyping = new WeakMap();
  const fieldText = (field) => ('value' in field ? String(field.value) : field.textContent);
  document.addEventListener('beforeinput', (event) => {
    const field = event.target;
    if (textField(field) && !valuesBeforeTyping.has(field)) valuesBeforeTyping.set(field, fieldText(field));
  }, true);
  document.addEventListener('input', (event) => {
    const field = event.target;
    if (textField(field) && !valuesBeforeTyping.has(field)) valuesBeforeTyping.set(field, null);
  }, true);
  document.addEventListener('change', (event) => { valuesBeforeTyping.delete(event.target); }, true);

  // Whether `field` holds a value typed and not yet taken: one that differs from the value the page
  // last took from it (typing undone back to that value is nothing new).
  function typedNotTaken(field) {
    if (!textField(field) || !valuesBeforeTyping.has(field)) return false;
    return fieldText(field) !== valuesBeforeTyping.get(field);
  }

  function shortcutFor(event) {
    const ctrl = event.ctrlKey || event.metaKey;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    return SHORTCUTS.find((entry) => entry.key === key && Boolean(entry.ctrl) === ctrl &&
      (entry.ctrl ? Boolean(entry.shift) === event.shiftKey : true)) || null;
  }

  function actionAvailable(action) {
    const controls = controlsFor(action);
    return controls.length === 0 || controls.some((control) => !control.disabled);
  }

  // New, Open and Save are no keys of a text field's own: they act from one too, once what was typed
  // there is taken as leaving the field takes it (a name typed and saved at once is saved with it).
  const FROM_TEXT_FIELDS = new Set(['new', 'open', 'save']);

  // Leaving and entering the field again commits it through its own change event, once, as the
  // browser counts it; the caret stays where it was. Answers the edits that commit started.
  function commitField(field) {
    const input = field.closest('input, textarea');
    const caret = input !== null && typeof input.selectionStart === 'number'
      ? [input.selectionStart, input.selectionEnd, input.selectionDirection] : null;
    const started = [];
    committing = started;
    try {
      field.blur();
    } finally {
      committing = null;
    }
    if (!field.isConnected || field.disabled) return started;
    field.focus({ preventScroll: true });
    if (caret !== null) {
      try {
        input.setSelectionRange(...caret);
      } catch (_) {
        // Inputs without a caret of their own (number fields) keep whatever the browser gives them.
      }
    }
    return started;
  }

  // The shortcut's action once what the field's commit started has been answered, and only if none
  // of it was refused: Save would otherwise write the project without the value just typed and put
  // its "saved" over the refusal, so that the person takes the value for saved; Open and New would
  // leave the project behind with the refusal unread. Save, Open or New pressed again while an
  // earlier press's commits are still on their way (a second Ctrl+S on a slow rename) waits for them
  // too: the field committed nothing new, and acting at once would save, open or leave over their
  // refusal. The other keys (zoom, undo) do not depend on the value and act at once.
  const awaitedCommits = new Set();
  function afterCommits(commits, action, act) {
    for (const commit of commits) {
      awaitedCommits.add(commit);
      const settled = () => awaitedCommits.delete(commit);
      Promise.resolve(commit).then(settled, settled);
    }
    const awaited = FROM_TEXT_FIELDS.has(action) ? [...awaitedCommits] : commits;
    if (awaited.length === 0) {
      act();
      return;
    }
    // The refusal is the commit's owner's to say (editsAnswered says it only in its own line's place);
    // a cancel says nothing of its own, so Save, Open or New stopped by one says why, as the Save
    // button does.
    editsAnswered(awaited).then(act, (failure) => {
      if (isAbortError(failure)) reportFailure(stoppedBy(action, failure));
    });
  }

  document.addEventListener('keydown', (event) => {
    if (event.defaultPrevented || event.altKey || event.isComposing) return;
    if (document.querySelector('dialog[open]')) return;
    const entry = shortcutFor(event);
    const inField = textField(event.target);
    if (inField && !(entry && entry.ctrl && FROM_TEXT_FIELDS.has(entry.action))) return;
    if (entry && !entry.ctrl && typingInto(event.target)) return;
    // Delete has its own handler in the stone view (with Backspace); the table only names it.
    if (!entry || entry.action === 'delete') return;
    if (entry.ctrl || actions.has(entry.action)) event.preventDefault();
    if (!actions.has(entry.action) || !actionAvailable(entry.action)) return;
    const commits = inField ? commitField(event.target) : [];
    // A shortcut pressed on an open menu's entry closes the menu as a chosen entry does: its button
    // takes the focus, which the entry loses as it hides.
    const inMenu = event.target instanceof Element && menubar.contains(event.target)
      ? event.target.closest('details.kv-menu') : null;
    if (inMenu !== null && inMenu.open) closeMenu(inMenu);
    closeMenus(null);
    afterCommits(commits, entry.action, () => actionAvailable(entry.action) && runAction(entry.action));
  });

  // The accelerator beside each menu entry, as the platform writes it.
  function labelShortcuts() {
    for (const entry of SHORTCUTS) {
      if (!entry.text) continue;
      for (const item of document.querySelectorAll(`.kv-menu-items [data-kv-action="${entry.action}"]`)) {
        if (item.querySelector('.kv-accel')) continue;
        const accel = document.createElement('span');
        accel.className = 'kv-accel';
        accel.setAttribute('aria-hidden', 'true');
        accel.textContent = entry.text;
        item.append(accel);
        item.setAttribute('aria-keyshortcuts', entry.aria);
      }
    }
  }
  labelShortcuts();

  // ---- Publication ----------------------------------------------------------------------------------

  publish('status', status);
  publish('confirmAction', confirmAction);
  publish('safe', safe);
  publish('markDirty', markDirty);
  publish('flush', flush);
  publish('cancelGeometryTasks', cancelGeometryTasks);
  const pageInfo = window.QMS && typeof window.QMS === 'object' ? window.QMS : {};
  pageInfo.VERSION = VERSION;
  publish('QMS', pageInfo);

  publish('KVEditorShell', Object.freeze({
    version: VERSION,
    invoke,
    textBody,
    cancelJob,
    cancelCurrentJob,
    cancelJobQuietly,
    runFirst,
    byId,
    isObject,
    element,
    firstCharacters,
    countText,
    stonesText,
    giveFocusBack,
    focusFirstIn,
    keepFocusBeside,
    holdOpenWhile,
    ignorePressesWhile,
    yieldToPage,
    abortError,
    isAbortError,
    failureText,
    failureSaid,
    replaceStandingStatus,
    failureInPlaceOf,
    isBusy,
    unlessBusy,
    typingInto,
    textField,
    typedNotTaken,
    runOperation,
    trackEdit,
    editsAnswered,
    stoppedBy,
    unsavedMark,
    markSavedSince,
    noteFileCopy,
    heldFileCopy,
    loseSavedCopy,
    bindAction,
    runAction,
    setActionEnabled,
    controlsFor,
    shortcuts: Object.freeze(SHORTCUTS.map((entry) => Object.freeze({ ...entry }))),
  }));

  for (const action of ['save', 'export', 'undo', 'redo', 'delete', 'restorePositions']) setActionEnabled(action, false);
  window.status('Create a new project or open one to begin.', 'info');
})();
