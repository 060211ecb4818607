// The portrait workspace of the "Divererara Portrait" dialog (or inline in the guided setup): the
// portrait settings, a preview that follows them, and Apply. The host does the portrait itself;
// the project session layer frames the photo, sends it and holds the preview, and this workspace
// keeps the settings and the shown preview in step: one request at a time, changes made meanwhile
// wait behind it (a short pause first, so that a slider drag asks once), and a result whose request
// no longer matches the settings is shown but cannot be applied. The committed project changes
// only with Apply.
//
// Tickets number the requests (a new one with every change or invalidation); the epoch changes
// with every opening and closing and the cancel epoch with every invalidation, so a result that
// comes back for a closed or cancelled workspace, or for another project state, is dropped without
// a word. The resource section and its status event come from the resource panel.
//
// Published: KVPortraitStudio { openGuided(config) }.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  if (!shell || Object.prototype.hasOwnProperty.call(window, 'KVPortraitStudio')) return;
  const dialog = shell.byId('customerPortraitDialogG250');
  const resources = dialog ? dialog.querySelector('.kv-portrait-resources') : null;
  if (!dialog || !resources) return;

  const STATUS_EVENT = 'corvenstead:portrait-resource-status';
  const DEBOUNCE_MS = 180;
  const CANVAS_SIDE = 640;
  const LIGHT_BACKGROUND = '#f8fafc';
  const DARK_BACKGROUND = '#080808';
  // Stones of a layer that names no "#" and six-digit colour are drawn in the default layer colour,
  // as the project's generation previews draw them: a text the canvas refuses would leave the last
  // fill, the ground, and the stones would not show.
  const FALLBACK_STONE_COLOUR = '#7655c5';
  const SIX_DIGIT_COLOUR = /^#[0-9a-f]{6}$/i;
  const WAIT_STEP_MS = 50;

  // The host's sentences for a package that went missing or was damaged after the resource check
  // passed: the resource panel checks again, so that it stops calling the package verified.
  const PACKAGE_FAILURES = new Set([
    'The Divererara resources could not be installed. Check free disk space and folder access, then retry. Existing projects and the application were not changed.',
    'The Divererara package is incomplete, incompatible or altered. Nothing was installed. Download the matching package again and retry.',
    'Portrait resources are not installed or are incomplete. This core package does not include the optional portrait resources. Your existing artwork is unchanged.',
    'The Divererara runtime could not load. Verify the optional package, then retry. The existing design is unchanged.',
  ]);

  const TEXT = Object.freeze({
    checking: 'Checking portrait resources.',
    runtime: 'Verify the optional resources, then retry the resource check.',
    resourceBusy: 'Resource operation in progress.',
    install: 'Install the verified optional resources before generating.',
    choosePhoto: 'Choose a photograph to begin.',
    openProject: 'Create or open a project first.',
    updating: 'Updating preview… previous result remains visible.',
    preparing: 'Preparing portrait preview…',
    generating: 'Generating locally. Your project is unchanged.',
    showingPrevious: (lift, mode) => `Showing previous preview at Shadow Lift ${lift} (${mode} framing) while updating.`,
    importFirst: 'Import the photograph into the project before generating.',
    noProject: 'The native portrait project is unavailable.',
    settingsChanged: 'The native preview settings changed. Refresh the preview.',
    ready: (count, lift) => `${count.toLocaleString()} stones · Shadow Lift ${lift}`,
    readyCaption: 'Preview ready. Compare the original, adjust Shadow Lift or Apply to design.',
    updatingFor: (lift) => `Updating preview for Shadow Lift ${lift}…`,
    showingLift: (lift) => `Showing Shadow Lift ${lift} while the latest setting is prepared.`,
    failed: 'Portrait preview could not finish.',
    unchanged: 'The previous project is unchanged.',
    cancelled: 'Preview cancelled. Your committed project is unchanged.',
    untilApply: 'Your project is unchanged until Apply.',
    cancelFailed: 'Unable to cancel the native preview. Retry before continuing.',
    expired: 'This preview expired before it was applied. Preview it again.',
    heading: 'Portrait preview',
    original: 'Original',
    stones: 'Rhinestones',
    canvas: 'Native monochrome rhinestone preview',
    photo: 'Original photograph',
    placeholder: 'Choose a photograph and install the optional resources to preview your portrait.',
    caption: 'Native preview • Your project is unchanged until Apply.',
    settings: 'Portrait settings',
    settingsLead: 'Adjust the portrait while comparing the original and rhinestone preview. Only Apply commits the selected layout.',
    size: 'Stone size',
    subject: 'Subject',
    framing: 'Framing',
    framingHelp: 'Fit to subject removes unnecessary background before stone generation. Stone sizes and clearance stay unchanged.',
    manualHelp: 'Zoom and position the square crop. The full original remains saved. Compare the generated preview before applying.',
    lift: 'Shadow Lift',
    liftHelp: 'Bring back detail in dark areas. The preview refreshes automatically as you adjust this slider.',
    liftLow: '0 · Original shadows',
    liftHigh: '100 · Lifted',
    zoom: 'Crop zoom (%)',
    x: 'Horizontal crop position',
    y: 'Vertical crop position',
    choose: 'Choose photograph',
    refresh: 'Refresh preview',
    cancel: 'Cancel preview',
    apply: 'Apply to design',
    back: 'Back to template setup',
  });

  const { element, isObject } = shell;
  const authority = () => (isObject(window.QMSProjectAuthorityG139) ? window.QMSProjectAuthorityG139 : null);
  const resourceUI = () => (isObject(window.KVPortraitResourceUI) ? window.KVPortraitResourceUI : null);
  // Called on the window: a browser's timers refuse to run as methods of another object.
  const timers = () => ({ set: (run, ms) => window.setTimeout(run, ms), clear: (id) => window.clearTimeout(id) });

  // ---- Settings ------------------------------------------------------------------------------------

  const sameFraming = (a, b) => isObject(a) && isObject(b) && a.mode === b.mode &&
    (a.mode !== 'manual' || (a.zoom === b.zoom && a.x === b.x && a.y === b.y));

  const PHOTO_ADDRESS = /^(blob:|data:image\/(png|jpeg|webp)[;,])/i;

  // Dark visible colours are drawn on a light ground, anything else on the dark one.
  function previewBackground(palette, visible) {
    const shown = palette.filter((_, index) => visible[index] !== false);
    const dark = shown.length > 0 && shown.every((color) => {
      const match = typeof color === 'string' ? /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(color) : null;
      return match !== null && parseInt(match[1], 16) + parseInt(match[2], 16) + parseInt(match[3], 16) < 240;
    });
    return dark ? LIGHT_BACKGROUND : DARK_BACKGROUND;
  }

  // ---- Elements ------------------------------------------------------------------------------------

  const labelled = (text, control, help) => {
    const field = element('label', { className: 'kv-portrait-field' });
    field.append(element('span', { className: 'kv-portrait-label' }, text), control);
    if (help) field.append(element('small', { className: 'kv-portrait-help' }, help));
    return field;
  };
  const select = (options) => {
    const node = element('select');
    for (const [value, text] of options) node.append(element('option', { value }, text));
    node.value = options[0][0];
    return node;
  };
  const range = (min, max, value) => {
    const node = element('input', { type: 'range', min: String(min), max: String(max), step: '1' });
    node.value = String(value);
    return node;
  };
  const button = (text, className) => element('button', { type: 'button', className }, text);

  const ui = {};
  ui.workspace = element('section', { className: 'kv-portrait-workspace', 'aria-labelledby': 'kv-portrait-preview-title' });
  const previewBox = element('div', { className: 'kv-portrait-preview' });
  const previewHead = element('div', { className: 'kv-portrait-preview-head' });
  ui.originalToggle = button(TEXT.original, 'kv-portrait-view-original');
  ui.stonesToggle = button(TEXT.stones, 'kv-portrait-view-stones');
  const toggles = element('div', { className: 'kv-portrait-toggles', role: 'group' });
  toggles.append(ui.originalToggle, ui.stonesToggle);
  previewHead.append(element('h3', { id: 'kv-portrait-preview-title' }, TEXT.heading), toggles);
  ui.canvas = element('canvas', { className: 'kv-portrait-canvas', 'aria-label': TEXT.canvas, role: 'img' });
  ui.canvas.width = CANVAS_SIDE;
  ui.canvas.height = CANVAS_SIDE;
  ui.photo = element('img', { className: 'kv-portrait-photo', alt: TEXT.photo });
  ui.placeholder = element('p', { className: 'kv-portrait-placeholder' }, TEXT.placeholder);
  ui.message = element('p', { className: 'kv-portrait-message', role: 'status' });
  ui.caption = element('p', { className: 'kv-portrait-caption' }, TEXT.caption);
  const stageBox = element('div', { className: 'kv-portrait-stage' });
  stageBox.append(ui.canvas, ui.photo, ui.placeholder);
  previewBox.append(previewHead, stageBox, ui.message, ui.caption);

  const panel = element('section', { className: 'kv-portrait-settings', 'aria-label': TEXT.settings });
  ui.size = select([['SS6', 'SS6 · 2 mm'], ['SS10', 'SS10 · 2.8 mm']]);
  ui.subject = select([['people', 'People'], ['other', 'Animals, flowers or other subjects']]);
  ui.framing = select([['subject', 'Fit to subject'], ['original', 'Fit to original image'], ['manual', 'Manual crop']]);
  ui.lift = range(0, 100, 0);
  ui.zoom = range(100, 400, 100);
  ui.x = range(0, 100, 50);
  ui.y = range(0, 100, 50);
  const liftEnds = element('div', { className: 'kv-portrait-range-ends' });
  liftEnds.append(element('span', {}, TEXT.liftLow), element('span', {}, TEXT.liftHigh));
  ui.manual = element('div', { className: 'kv-portrait-manual' });
  ui.manual.append(element('small', { className: 'kv-portrait-help' }, TEXT.manualHelp),
    labelled(TEXT.zoom, ui.zoom), labelled(TEXT.x, ui.x), labelled(TEXT.y, ui.y));
  const liftField = labelled(TEXT.lift, ui.lift, TEXT.liftHelp);
  liftField.append(liftEnds);
  const buttons = element('div', { className: 'kv-portrait-actions' });
  ui.choose = button(TEXT.choose, 'kv-portrait-choose');
  ui.refresh = button(TEXT.refresh, 'kv-portrait-refresh');
  ui.cancel = button(TEXT.cancel, 'kv-portrait-cancel');
  ui.apply = button(TEXT.apply, 'kv-portrait-apply kv-primary');
  ui.back = button(TEXT.back, 'kv-portrait-back');
  ui.back.hidden = true;
  buttons.append(ui.choose, ui.refresh, ui.cancel, ui.apply, ui.back);
  panel.append(element('h3', {}, TEXT.settings), element('p', { className: 'kv-portrait-lead' }, TEXT.settingsLead),
    labelled(TEXT.size, ui.size), labelled(TEXT.subject, ui.subject),
    labelled(TEXT.framing, ui.framing, TEXT.framingHelp), ui.manual, liftField, buttons);
  ui.workspace.append(previewBox, panel);
  resources.after(ui.workspace);

  // ---- State ---------------------------------------------------------------------------------------

  const state = {
    open: false,
    closing: false,
    applied: false,
    changing: false,
    available: false,
    ticket: 0,
    epoch: 0,
    cancelEpoch: 0,
    inFlight: false,
    queued: false,
    timer: null,
    ready: null,          // { ticket, binding {session, revision}, job } of the last exact preview
    lastRendered: null,   // { count, lift, framing } of the drawn preview
    drawn: null,          // the preview reply that is drawn, with the design's width and height
    view: 'original',
    photo: null,          // the photo's address, when it can be shown
    queuedEpoch: -1,      // the epoch in which the usable resources last queued a preview
    guided: null,         // the guided setup's config while the workspace is inline
    applying: null,       // the Apply under way: settles once it has committed or failed
    reopened: false,      // the dialog was opened again while the last closing still waited
    reopenStatus: null,   // the resource status that came meanwhile, taken once the workspace starts
  };

  const settings = () => ({
    size: ui.size.value === 'SS6' ? 'SS6' : 'SS10',
    subjectKind: ui.subject.value === 'other' ? 'other' : 'people',
    shadowLift: Number(ui.lift.value),
    framing: ui.framing.value === 'manual'
      ? { mode: 'manual', zoom: Number(ui.zoom.value), x: Number(ui.x.value), y: Number(ui.y.value) }
      : { mode: ui.framing.value === 'original' ? 'original' : 'subject' },
  });

  const message = (text) => { ui.message.textContent = text; };
  // The status line said "Generating…" or offered Apply for the job; once that job has ended
  // without a preview to apply, it must not go on saying so after the dialog is gone.
  const statusLine = (text, tone) => { if (typeof window.status === 'function') window.status(text, tone); };
  const caption = (text) => { ui.caption.textContent = text; };

  function hasPhoto() {
    const session = authority();
    const saved = session ? session.portraitSettings : null;
    if (saved !== null && saved !== undefined && saved.hasImage === true) return true;
    return state.guided !== null && state.guided.hasImage === true && !(session && session.active);
  }

  function exactPreview() {
    const session = authority();
    if (state.ready === null || state.ready.ticket !== state.ticket || !session) return false;
    const status = session.status;
    const preview = session.portraitPreview;
    const chosen = settings();
    return status !== null && status !== undefined && state.ready.binding.session === status.session &&
      state.ready.binding.revision === status.revision && isObject(preview) && preview.job === state.ready.job &&
      preview.size === chosen.size && preview.subjectKind === chosen.subjectKind &&
      preview.shadowLift === chosen.shadowLift && sameFraming(preview.framing, chosen.framing);
  }

  function showControls() {
    const session = authority();
    const project = Boolean(session && session.active);
    ui.manual.hidden = ui.framing.value !== 'manual';
    ui.apply.disabled = !(state.open && !state.closing && !state.changing && exactPreview() && !state.inFlight && !state.queued);
    ui.choose.disabled = !(state.open && project && !hasPhoto() && !state.changing);
    ui.refresh.disabled = !(state.open && state.available && hasPhoto() && !state.changing);
    // An Apply under way cannot be taken back any more: cancelling its job would race the commit.
    // A preview left drawn once its job is gone (Apply refused, the job outlived) has nothing left
    // to cancel: Refresh makes a new one.
    const held = Boolean(session && isObject(session.portraitPreview));
    ui.cancel.disabled = !(state.open && !state.changing && (state.inFlight || state.queued || held));
    ui.back.hidden = state.guided === null;
    ui.originalToggle.setAttribute('aria-pressed', String(state.view === 'original'));
    ui.stonesToggle.setAttribute('aria-pressed', String(state.view === 'preview'));
    ui.stonesToggle.disabled = state.drawn === null;
    ui.originalToggle.disabled = state.photo === null;
  }

  // ---- Drawing -------------------------------------------------------------------------------------

  function draw() {
    const showStones = state.view === 'preview' && state.drawn !== null;
    const showPhoto = state.view === 'original' && state.photo !== null;
    ui.canvas.hidden = !showStones;
    ui.photo.hidden = !showPhoto;
    ui.placeholder.hidden = showStones || showPhoto;
    const context = typeof ui.canvas.getContext === 'function' ? ui.canvas.getContext('2d') : null;
    if (!context) return;
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, CANVAS_SIDE, CANVAS_SIDE);
    if (!showStones) return;
    const { stones, palette, radii, visible, width, height } = state.drawn;
    const scale = Math.min(CANVAS_SIDE / width, CANVAS_SIDE / height);
    const left = (CANVAS_SIDE - width * scale) / 2;
    const top = (CANVAS_SIDE - height * scale) / 2;
    context.fillStyle = previewBackground(palette, visible);
    context.fillRect(0, 0, CANVAS_SIDE, CANVAS_SIDE);
    for (let color = 0; color < palette.length; color += 1) {
      if (visible[color] === false) continue;
      context.beginPath();
      for (let i = 0; i < stones.length; i += 1) {
        const stone = stones[i];
        if (stone.color !== color) continue;
        const x = left + stone.x * scale;
        const y = top + stone.y * scale;
        const r = radii[i] * scale;
        context.moveTo(x + r, y);
        context.arc(x, y, r, 0, 2 * Math.PI);
      }
      context.fillStyle = SIX_DIGIT_COLOUR.test(palette[color]) ? palette[color] : FALLBACK_STONE_COLOUR;
      context.fill();
    }
  }

  function showView(view) {
    state.view = view;
    draw();
    showControls();
  }

  // ---- The request queue ---------------------------------------------------------------------------

  function queuePreview(delay = DEBOUNCE_MS) {
    if (!state.open || !state.available || !hasPhoto() || state.changing || state.closing) return false;
    state.ticket += 1;
    state.ready = null;
    state.queued = true;
    if (state.drawn !== null && state.lastRendered !== null) {
      message(TEXT.updating);
      caption(TEXT.showingPrevious(state.lastRendered.lift, state.lastRendered.framing.mode));
    } else {
      message(TEXT.preparing);
      caption(TEXT.generating);
    }
    const { set, clear } = timers();
    if (state.timer !== null && delay === 0) {
      clear(state.timer);
      state.timer = null;
    }
    if (state.timer === null) {
      state.timer = set(() => {
        state.timer = null;
        pump();
      }, delay);
    }
    showControls();
    return true;
  }

  const sameBinding = (a, b) => isObject(a) && isObject(b) && a.session === b.session && a.revision === b.revision;

  async function pump() {
    if (state.inFlight || !state.queued || state.timer !== null || !state.open || !state.available ||
      state.changing || state.closing) return;
    state.queued = false;
    state.inFlight = true;
    const mine = { ticket: state.ticket, epoch: state.epoch, cancelEpoch: state.cancelEpoch };
    const used = settings();
    let binding = null;
    const isCurrent = () => {
      const session = authority();
      return state.open && !state.closing && state.epoch === mine.epoch && state.cancelEpoch === mine.cancelEpoch &&
        session !== null && sameBinding(session.status, binding);
    };
    showControls();
    try {
      let session = authority();
      if (state.guided !== null && (!session || !session.active)) {
        await state.guided.prepare();
        session = authority();
      }
      if (state.epoch !== mine.epoch || state.cancelEpoch !== mine.cancelEpoch) return;
      if (!session || !session.portraitSettings || session.portraitSettings.hasImage !== true) {
        message(TEXT.importFirst);
        return;
      }
      binding = session.status ? { session: session.status.session, revision: session.status.revision } : null;
      if (binding === null) {
        message(TEXT.noProject);
        return;
      }
      const result = await session.previewPortrait(used.size, used.subjectKind, used.shadowLift, isCurrent, used.framing);
      if (!isCurrent()) return;
      const held = session.portraitPreview;
      if (!isObject(held) || held.size !== used.size || held.subjectKind !== used.subjectKind ||
        held.shadowLift !== used.shadowLift || !sameFraming(held.framing, used.framing)) {
        message(TEXT.settingsChanged);
        return;
      }
      state.drawn = {
        stones: result.stones,
        palette: result.palette.map((color) => (typeof color === 'string' ? color : '')),
        visible: result.palette.map((_, index) => result.visible[index] !== false),
        radii: result.radii,
        width: result.width,
        height: result.height,
      };
      state.lastRendered = { count: result.stones.length, lift: used.shadowLift, framing: used.framing };
      state.view = 'preview';
      draw();
      if (state.ticket === mine.ticket) {
        state.ready = { ticket: mine.ticket, binding, job: held.job };
        message(TEXT.ready(result.stones.length, used.shadowLift));
        caption(TEXT.readyCaption);
      } else {
        message(TEXT.updatingFor(ui.lift.value));
        caption(TEXT.showingLift(used.shadowLift));
      }
    } catch (failure) {
      if (!shell.isAbortError(failure) && (binding === null ? state.epoch === mine.epoch && state.open : isCurrent())) {
        const text = typeof failure === 'string' ? failure
          : isObject(failure) && typeof failure.message === 'string' && failure.message !== '' ? failure.message : null;
        message(text ?? TEXT.failed);
        caption(TEXT.unchanged);
        statusLine(text ?? TEXT.failed, 'error');
        if (PACKAGE_FAILURES.has(text)) recheckResources();
      }
    } finally {
      state.inFlight = false;
      showControls();
      if (state.queued) pump();
    }
  }

  // Stops what is queued and what runs; `clear` also forgets the drawn preview.
  async function invalidate(clear) {
    if (state.timer !== null) timers().clear(state.timer);
    state.timer = null;
    state.ticket += 1;
    state.cancelEpoch += 1;
    state.queued = false;
    state.ready = null;
    if (clear) {
      state.drawn = null;
      state.lastRendered = null;
      if (state.view === 'preview') state.view = 'original';
      caption(TEXT.untilApply);
      draw();
    }
    showControls();
    const session = authority();
    try {
      if (session && typeof session.cancelPortrait === 'function') await session.cancelPortrait();
    } catch (_) {
      message(TEXT.cancelFailed);
    }
    showControls();
  }

  // ---- Resources -----------------------------------------------------------------------------------

  // What the workspace waits for before it can preview: the photograph is chosen into a project, so
  // without one open the first step is opening one (Choose photograph is off until then).
  function waitingLine() {
    const session = authority();
    return session && session.active ? TEXT.choosePhoto : TEXT.openProject;
  }

  function recheckResources() {
    const panel = resourceUI();
    if (panel === null || panel.busy()) return;
    Promise.resolve().then(() => panel.check()).catch(() => undefined);
  }

  function resourceStatus(event) {
    if (state.reopened && state.closing) {
      state.reopenStatus = event;
      return;
    }
    if (!state.open) return;
    const reply = isObject(event.detail) ? event.detail : null;
    state.available = reply !== null && reply.state === 'installed' && reply.runtimeReady === true &&
      reply.installationAvailable === true;
    if (!state.available) {
      if (reply !== null && reply.runtimeReady === false) message(TEXT.runtime);
      else if (reply !== null && reply.state === 'busy') message(TEXT.resourceBusy);
      else message(TEXT.install);
      if (state.queued) invalidate(false).catch(() => undefined);
      // Resources that come back (installed from this dialog, the operation over) preview the photo
      // again as the opening did, instead of leaving the line asking for an installation.
      state.queuedEpoch = -1;
    } else if (!hasPhoto()) {
      message(waitingLine());
    } else if (state.queuedEpoch !== state.epoch) {
      state.queuedEpoch = state.epoch;
      queuePreview(0);
    }
    showControls();
  }
  document.addEventListener(STATUS_EVENT, resourceStatus);
  // A project closed or moved on under the shown preview can no longer take it. A photo can reach
  // the project while the workspace waits for one, from an import begun before the dialog opened:
  // it is shown, and previewed as if it had been there at the opening. A project opened or closed
  // while it waits changes what it waits for.
  document.addEventListener('kv:project-mirror', () => {
    if (!state.open) return;
    if (state.photo === null && !state.closing && !state.changing) {
      showPhoto(photoAddress(state.guided));
      if (state.available && hasPhoto() && state.queuedEpoch !== state.epoch) {
        state.queuedEpoch = state.epoch;
        queuePreview(0);
      } else if (state.available && !hasPhoto() && [TEXT.choosePhoto, TEXT.openProject].includes(ui.message.textContent)) {
        // A project opened or closed meanwhile changes what the wait is for; any other line (a
        // refused import) stays until the user acts again.
        message(waitingLine());
      }
    }
    showControls();
  });
  // The session layer lets a preview go once the host's job for it has run out of life: the shown
  // preview can no longer be applied, and the dialog says why.
  document.addEventListener('kv:owned-preview', () => {
    if (!state.open || state.closing || state.changing || state.applied || state.ready === null || state.inFlight ||
      state.queued) return;
    const session = authority();
    const held = session ? session.portraitPreview : null;
    if (isObject(held) && held.job === state.ready.job) return;
    state.ready = null;
    message(TEXT.expired);
    caption(TEXT.unchanged);
    showControls();
  });

  // ---- Opening and closing -------------------------------------------------------------------------

  function photoAddress(config) {
    let address = null;
    if (config !== null && typeof config.sourceUrl === 'string') address = config.sourceUrl;
    else {
      const session = authority();
      const project = session && session.active ? session.project : null;
      const source = isObject(project) && isObject(project.source) ? project.source : null;
      if (source !== null && typeof source.data === 'string') address = source.data;
    }
    if (address === null || !PHOTO_ADDRESS.test(address)) return null;
    if (address.startsWith('blob:')) return address;
    // A data address is shown as the frame decodes it, and not at all when it is damaged.
    const frame = window.KVSourceFrame;
    return isObject(frame) && typeof frame.artworkAddress === 'function' ? frame.artworkAddress(address) : null;
  }

  function showPhoto(address) {
    state.photo = address;
    if (address !== null) ui.photo.setAttribute('src', address);
    else ui.photo.removeAttribute('src');
    draw();
  }

  function start(config = null) {
    const { clear } = timers();
    if (state.timer !== null) clear(state.timer);
    state.timer = null;
    state.open = true;
    state.closing = false;
    state.applied = false;
    state.changing = false;
    state.available = false;
    state.epoch += 1;
    state.ticket += 1;
    state.ready = null;
    state.queued = false;
    state.lastRendered = null;
    state.drawn = null;
    state.guided = config;
    const session = authority();
    const saved = session ? session.portraitSettings : null;
    const savedSettings = isObject(saved) ? saved : null;
    const pick = (value, allowed, fallback) => (allowed.includes(value) ? value : fallback);
    ui.size.value = pick(config !== null ? config.size : undefined, ['SS6', 'SS10'], savedSettings ? savedSettings.size : 'SS10');
    ui.subject.value = pick(config !== null ? config.subjectKind : undefined, ['people', 'other'],
      savedSettings ? savedSettings.subjectKind : 'people');
    ui.lift.value = String(savedSettings ? savedSettings.shadowLift : 0);
    const framing = config !== null ? { mode: 'subject' } : savedSettings ? savedSettings.framing : { mode: 'subject' };
    ui.framing.value = ['subject', 'original', 'manual'].includes(framing.mode) ? framing.mode : 'subject';
    const manual = framing.mode === 'manual';
    ui.zoom.value = String(manual ? framing.zoom : 100);
    ui.x.value = String(manual ? framing.x : 50);
    ui.y.value = String(manual ? framing.y : 50);
    state.view = 'original';
    showPhoto(photoAddress(config));
    message(TEXT.checking);
    caption(TEXT.caption);
    showControls();
  }

  // Waits until the project session has no operation queued or running.
  function settledAuthority() {
    return new Promise((resolve) => {
      const look = () => {
        const session = authority();
        if (!session || !session.busy) resolve();
        else timers().set(look, WAIT_STEP_MS);
      };
      look();
    });
  }

  async function finish() {
    if (!state.open || state.closing) return;
    state.epoch += 1;
    state.closing = true;
    const guided = state.guided;
    try {
      // Closed while Apply commits: whether the project changed is known only once it has ended.
      if (state.applying !== null) await state.applying.catch(() => undefined);
      if (!state.applied) {
        const held = state.inFlight || state.queued || state.drawn !== null;
        await invalidate(false);
        await settledAuthority();
        if (held) statusLine(TEXT.cancelled, 'info');
        if (guided !== null) {
          if (typeof guided.release === 'function') await guided.release();
          if (typeof guided.onCancel === 'function') await guided.onCancel();
        }
      } else if (guided !== null && typeof guided.onApply === 'function') {
        await guided.onApply();
      }
    } finally {
      state.open = false;
      state.closing = false;
      if (guided !== null) leaveInline();
      state.guided = null;
      showControls();
      // Opened again while this closing waited for the project: the new opening starts now.
      const reopened = state.reopened;
      const status = state.reopenStatus;
      state.reopened = false;
      state.reopenStatus = null;
      if (reopened && dialog.open) {
        start(null);
        if (status !== null) resourceStatus(status);
      }
    }
  }

  // The resource section and the workspace back in the dialog, which no longer counts as shown.
  let inline = false;
  function leaveInline() {
    if (!inline) return;
    const heading = dialog.querySelector('.kv-portrait-heading');
    if (heading) heading.after(resources);
    else dialog.append(resources);
    resources.after(ui.workspace);
    dialog.removeAttribute('data-rr30-inline');
    inline = false;
  }

  const entry = shell.byId('customerPortraitG250');
  if (entry) {
    // After the resource panel's own handler, which opens the dialog.
    entry.addEventListener('click', () => {
      if (!dialog.open || state.guided !== null) return;
      if (!state.open) start(null);
      else if (state.closing) state.reopened = true;
    });
  }
  dialog.addEventListener('close', () => {
    if (state.guided === null) finish().catch(() => undefined);
  });

  function openGuided(config) {
    const ui2 = resourceUI();
    if (state.open || state.closing || (ui2 !== null && ui2.busy()) || !isObject(config) ||
      typeof config.prepare !== 'function' || !config.host || typeof config.host.append !== 'function' ||
      !resources.isConnected) {
      return false;
    }
    inline = true;
    config.host.append(resources, ui.workspace);
    dialog.dataset.rr30Inline = 'true';
    start(config);
    if (typeof config.onOpen === 'function') config.onOpen();
    if (ui2 !== null) ui2.check();
    return true;
  }

  // ---- Controls ------------------------------------------------------------------------------------

  const act = (body) => (event) => {
    Promise.resolve().then(() => body(event)).catch((failure) => {
      const text = shell.failureText ? shell.failureText(failure) : String(failure);
      message(text);
      if (!shell.isAbortError(failure)) statusLine(text, 'error');
      showControls();
    });
  };

  ui.lift.addEventListener('input', () => queuePreview(DEBOUNCE_MS));
  ui.lift.addEventListener('change', () => {
    if (!exactPreview()) queuePreview(0);
  });
  for (const control of [ui.size, ui.subject, ui.framing]) {
    control.addEventListener('change', () => {
      showControls();
      queuePreview(DEBOUNCE_MS);
    });
  }
  for (const control of [ui.zoom, ui.x, ui.y]) {
    control.addEventListener('input', () => queuePreview(DEBOUNCE_MS));
    control.addEventListener('change', () => queuePreview(0));
  }
  ui.refresh.addEventListener('click', () => queuePreview(0));
  ui.cancel.addEventListener('click', act(async () => {
    await invalidate(true);
    message(TEXT.cancelled);
    statusLine(TEXT.cancelled, 'info');
  }));
  ui.originalToggle.addEventListener('click', () => showView('original'));
  ui.stonesToggle.addEventListener('click', () => showView('preview'));
  ui.choose.addEventListener('click', act(async () => {
    await invalidate(true);
    const frame = window.KVSourceFrame;
    if (!isObject(frame) || typeof frame.importArtwork !== 'function') return;
    state.changing = true;
    showControls();
    // The host reads and checks the chosen photo for a while before it answers: the import's own
    // working line stands here meanwhile, and an import that ends without a line of its own (the
    // chooser closed, the import cancelled) gives back the line it stood over. A failure's line,
    // or the preview's, comes after it.
    const before = ui.message.textContent;
    let working = null;
    try {
      await frame.importArtwork({ onWorking: (text) => {
        if (!state.open) return;
        working = text;
        message(text);
      } });
    } finally {
      state.changing = false;
      if (working !== null && ui.message.textContent === working) message(before);
    }
    showPhoto(photoAddress(state.guided));
    showControls();
    if (state.available && hasPhoto()) {
      state.queuedEpoch = state.epoch;
      queuePreview(0);
    } else if (state.available) message(waitingLine());
  }));
  ui.apply.addEventListener('click', act(async () => {
    // A second press while the first commits would be refused by the session and say so.
    if (!exactPreview() || state.inFlight || state.queued || state.changing) return;
    const session = authority();
    state.changing = true;
    showControls();
    state.applying = (async () => {
      await session.applyGeneration();
      state.applied = true;
    })();
    try {
      await state.applying;
    } catch (failure) {
      // A refused Apply ends the host's job: the drawn preview stays for comparison, but it is no
      // longer one that can be applied.
      state.ready = null;
      caption(TEXT.unchanged);
      throw failure;
    } finally {
      state.applying = null;
      state.changing = false;
      showControls();
    }
    if (state.guided !== null) await finish();
    else dialog.close();
  }));
  ui.back.addEventListener('click', act(() => finish()));

  Object.defineProperty(window, 'KVPortraitStudio', {
    value: Object.freeze({ openGuided }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
