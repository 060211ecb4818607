// The project's artwork on the page: the import of an image into the open project, the framing and
// layout settings that go with it, and the source frame, a drawing of the artwork exactly where the
// host takes it from.
//
// The frame follows the host's framing model. The design area is a raster whose longer side is
// 1000 pixels; the source window is the image minus cropL/cropR percent of its width and
// cropT/cropB percent of its height; at scale 100 the window just fits the raster; it turns by
// `rotation` degrees about its centre, which sits at the design centre moved by offsetX/offsetY
// percent of the design width/height. Only this geometry is applied here: brightness, contrast,
// threshold, white and invert travel to the host in the source request and are the host's to apply.
//
// The host holds the project (QMSProjectAuthorityG139 mirrors it); every control here sends one
// project edit and the panel and frame then show what the mirror holds, so a refused value springs
// back to the stored one. Published: KVSourceFrame.
(() => {
  'use strict';

  const shell = window.KVEditorShell;
  if (!shell || Object.prototype.hasOwnProperty.call(window, 'KVSourceFrame')) return;

  const RASTER_SIDE = 1000;
  const MAX_DESIGN_SIDE = 600;
  const JOB_BASE = 939000000;
  const ALGORITHM = 'project-authority-g138-v1';
  const PRESET_TOLERANCE = 0.00001;  // mm
  const WATCH_INTERVAL = 120;        // ms between looks at the project mirror

  const TEXT = Object.freeze({
    noProject: 'Create or open a project first.',
    busy: 'Finish the current operation first.',
    stonesPresent: 'Native artwork import requires empty uniform artwork; existing project retained',
    invalidReply: 'Invalid native project response.',
    importCancelled: 'Artwork import cancelled — design unchanged.',
    // Said after the session layer's words that the project changed outside this window.
    movedBeforeImport: 'Nothing was imported; import the artwork again on the project as shown.',
    importing: 'Importing artwork…',
    imported: 'Artwork imported: ',
    importedUnnamed: 'Artwork imported.',
    fitted: 'Artwork fitted to the design area. Undo restores the previous framing.',
    prepareTitle: 'Change layout settings?',
    prepareNote: 'The generated stones are removed so that the artwork can be laid out again with other settings. Undo restores the removed layout.',
    prepareButton: 'Change settings',
    prepared: 'Layout cleared: change the settings, then generate again. Undo restores the removed layout.',
    // What stands on the line while the host writes a change of the panel: it sends the whole layout
    // back, seconds for a large one.
    settingWorking: 'Applying the artwork setting…',
    fitting: 'Fitting the artwork to the design area…',
    preparing: 'Clearing the layout…',
    unsupportedSetting: 'Unsupported artwork setting: ',
    field: 'Unsupported framing field: ',
    dimensions: 'Unsupported framing design dimensions',
    emptyWindow: 'Unsupported empty framing source window',
    spacingDimensions: 'Invalid native spacing dimensions',
    artworkUnreadable: 'The imported artwork cannot be shown on this page.',
    noArtwork: 'No artwork imported',
    custom: 'Custom',
    colorsNeedArtwork: 'Import artwork to choose its stone colours.',
    colorsNotChosen: 'No colour settings saved yet: the layout comes out in one stone colour until you choose them here.',
    limitOnlyLimited: '“Artwork colours” uses up to 8 colours found in the artwork; choose “A limited number of colours” to set a limit.',
    limitSingle: 'One colour lays every stone in the single colour; there is no limit to set.',
    singleUnused: 'The single colour is used with “One colour”, or by an outline set to Single Color.',
    outlineOnly: 'Outline colour applies to the Outline layout style only.',
    contourSizes: 'Edges & contours lays SS3 to SS30 stones: SS34 and SS40 are not available for contour rows.',
  });

  const CANCELLED_IMPORT = new Set(['Native artwork import cancelled', 'Native project transaction cancelled']);
  // The name of an import's step in the undo and redo reports.
  const IMPORT_STEP = 'import artwork';
  // The most bytes an artwork file may have: the host reads no more of it.
  const ARTWORK_FILE_LIMIT = 11999900;
  const megabytes = (bytes) => `${(bytes / 1000000).toFixed(1)} MB`;
  // Just over the limit the size rounds to "12.0 MB", which reads as allowed: say the bytes then.
  const tooLargeArtwork = (bytes) => (megabytes(bytes) === '12.0 MB'
    ? `This image is ${bytes.toLocaleString('en-US')} bytes; artwork files can be at most ${ARTWORK_FILE_LIMIT.toLocaleString('en-US')} bytes`
    : `This image is ${megabytes(bytes)}; artwork files can be at most 12 MB`);

  // The settings the page may send, by the intent that carries them.
  const NUMBER_FIELDS = Object.freeze(['width', 'height', 'diameter', 'holeExtra', 'gap', 'density', 'detail',
    'threshold', 'edge', 'minFeature', 'white', 'brightness', 'contrast', 'rotation', 'scale', 'offsetX', 'offsetY',
    'cropL', 'cropR', 'cropT', 'cropB']);
  const FLAG_FIELDS = Object.freeze(['invert', 'ignoreWhite']);
  // The settings that place the artwork in the design area: what a framing proposal sets.
  const FRAMING_KEYS = Object.freeze(['cropL', 'cropR', 'cropT', 'cropB', 'scale', 'rotation', 'offsetX', 'offsetY']);
  const MODES = Object.freeze(['fill', 'silhouette', 'outline', 'contour']);
  const SIZES = Object.freeze(['SS3', 'SS4', 'SS5', 'SS6', 'SS8', 'SS10', 'SS12', 'SS16', 'SS20', 'SS30', 'SS34', 'SS40']);
  // The sizes whose cutting holes the contour engine does not cut: the panel does not offer them
  // with Edges & contours, nor that style with them. (The host refuses any other stone it cannot
  // cut in contour rows, a custom one or another hole allowance, when the generation begins.)
  const NO_CONTOUR_SIZES = Object.freeze(['SS34', 'SS40']);
  const SPACING = Object.freeze(['tight', 'classic', 'standard', 'open']);

  const { byId, invoke, isObject, element } = shell;

  // The settings a new project starts with: the host's template, which it lays a project's own
  // options over wherever it reads the settings in force. A project file written without some of
  // them (the framing keys, say) is framed, estimated and laid out with these, so the page reads
  // them the same way. The page holds no other copy.
  const DESIGN_DEFAULTS = Object.freeze({
    width: 254, height: 254, size: 'SS10', diameter: 2.8, holeExtra: 0.2, gap: 0.6, spaceX: 0, spaceY: 0,
    density: 100, detail: 65, threshold: 220, edge: 35, minFeature: 1, mode: 'fill', colors: 1, invert: false,
    ignoreWhite: true, white: 245, brightness: 0, contrast: 0, rotation: 0, scale: 100, offsetX: 0, offsetY: 0,
    cropL: 0, cropR: 0, cropT: 0, cropB: 0, text: 'SHINE', font: 'Arial', fontSize: 150, bold: true,
    letterSpacing: 3, bagPrice: 8, bagQty: 1440,
  });

  // The settings in force for a project's `options`: each member it holds replaces the template's,
  // whatever its value (a member present but not a number is refused as the host refuses it).
  const effectiveOptions = (options) => ({ ...DESIGN_DEFAULTS, ...(isObject(options) ? options : {}) });

  const authority = () => {
    const value = window.QMSProjectAuthorityG139;
    return isObject(value) ? value : null;
  };

  // ---- Framing geometry -------------------------------------------------------------------------

  // A number of the options; the host refuses the same fields with the same sentence.
  function framingNumber(object, key) {
    const value = isObject(object) ? object[key] : undefined;
    if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error(TEXT.field + key);
    return value;
  }

  // The raster of the design area: the longer side 1000 pixels, the other in proportion.
  function rasterSize(options) {
    const dw = framingNumber(options, 'width');
    const dh = framingNumber(options, 'height');
    if (dh > MAX_DESIGN_SIDE || dw > MAX_DESIGN_SIDE || dw <= 0 || dh <= 0) throw new Error(TEXT.dimensions);
    // Math.round takes halves up, which for these positive sizes is away from zero.
    const width = dw >= dh ? RASTER_SIDE : Math.max(1, Math.round(RASTER_SIDE * dw / dh));
    const height = dh >= dw ? RASTER_SIDE : Math.max(1, Math.round(dh * RASTER_SIDE / dw));
    return { width, height };
  }

  // Where a source of `sourceWidth` × `sourceHeight` pixels lands on the raster under `options`:
  // the source window (sx, sy, sw, sh), the scale k from source to raster pixels, the turn and the
  // raster point that the window's centre goes to.
  function framingModel(options, sourceWidth, sourceHeight) {
    const cropL = framingNumber(options, 'cropL');
    const cropR = framingNumber(options, 'cropR');
    const cropT = framingNumber(options, 'cropT');
    const cropB = framingNumber(options, 'cropB');
    const sw = (1 - (cropL + cropR) / 100) * sourceWidth;
    const sh = (1 - (cropT + cropB) / 100) * sourceHeight;
    if (!(sourceWidth > 0) || !(sourceHeight > 0) || !(sw > 0) || !(sh > 0)) throw new Error(TEXT.emptyWindow);
    const raster = rasterSize(options);
    const scale = framingNumber(options, 'scale');
    const rotation = framingNumber(options, 'rotation');
    const offsetX = framingNumber(options, 'offsetX');
    const offsetY = framingNumber(options, 'offsetY');
    return {
      raster,
      sx: sourceWidth * cropL / 100,
      sy: sourceHeight * cropT / 100,
      sw,
      sh,
      k: Math.min(raster.width / sw, raster.height / sh) * scale / 100,
      angle: rotation * Math.PI / 180,
      centerX: (0.5 + offsetX / 100) * raster.width,
      centerY: (0.5 + offsetY / 100) * raster.height,
    };
  }

  // Past this magnification (raster pixels per source pixel) the artwork is drawn without smoothing.
  // Filtering a small image blown up that far paints a band one source pixel wide of blended
  // colours round every shape, millimetres wide on the design: the colour analysis then takes the
  // blends for colours of the artwork, and a one-colour icon comes back in four or five colours.
  const SMOOTHING_MAX_MAGNIFICATION = 4;

  // Draws `image` framed by `options` on a transparent canvas of exactly the design raster; uses
  // `canvas` when given. Nothing outside the source window is drawn. A photo (`photo` true) is
  // always smoothed: it has no flat colours to keep, and blocks would only mislead its analysis.
  function render(image, options, canvas, photo = false) {
    const width = image.naturalWidth || image.videoWidth || image.width;
    const height = image.naturalHeight || image.videoHeight || image.height;
    const model = framingModel(options, width, height);
    const target = canvas || document.createElement('canvas');
    target.width = model.raster.width;
    target.height = model.raster.height;
    const context = target.getContext('2d');
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, target.width, target.height);
    context.imageSmoothingEnabled = photo || model.k <= SMOOTHING_MAX_MAGNIFICATION;
    context.imageSmoothingQuality = 'high';
    context.translate(model.centerX, model.centerY);
    context.rotate(model.angle);
    context.scale(model.k, model.k);
    context.drawImage(image, model.sx, model.sy, model.sw, model.sh, -model.sw / 2, -model.sh / 2, model.sw, model.sh);
    context.setTransform(1, 0, 0, 1, 0, 0);
    return target;
  }

  // ---- Settings -----------------------------------------------------------------------------------

  // Rounds a gap up to 0.01 mm, ignoring a billionth.
  const upToHundredth = (value) => Math.ceil((value - 0.000000001) * 100) / 100;

  // The four spacing presets (tight, classic, standard, open) for a stone and its hole allowance.
  function spacingPresets(diameter, holeExtra) {
    const valid = Number.isFinite(diameter) && diameter >= 0.8 && diameter <= 12 &&
      Number.isFinite(holeExtra) && holeExtra >= 0 && holeExtra <= 2;
    if (!valid) throw new Error(TEXT.spacingDimensions);
    const hole = diameter + holeExtra;
    const tight = window.KVStoneRules.gapFloor(hole);
    const classic = upToHundredth(Math.max(0.09 + tight, Math.max(0.2 * hole, 0.6)));
    const standard = upToHundredth(1.5 * classic);
    const open = upToHundredth(11 * standard / 9);
    return { tight, classic, standard, open };
  }

  // The preset whose gap is the design's gap, or null for a custom gap.
  function activeSpacing(options) {
    if (!isObject(options) || typeof options.gap !== 'number') return null;
    let presets;
    try {
      presets = spacingPresets(options.diameter, options.holeExtra);
    } catch (_) {
      return null;
    }
    return SPACING.find((name) => Math.abs(options.gap - presets[name]) <= PRESET_TOLERANCE) ?? null;
  }

  // The edit intent for one setting of the page; a key outside the list is refused here, before
  // anything is sent.
  function settingIntent(key, value) {
    if (key === 'spacing') return { setting: 'spacing', value: String(value) };
    if (NUMBER_FIELDS.includes(key)) return { setting: 'number', field: key, value: Number(value) };
    if (FLAG_FIELDS.includes(key)) return { setting: 'flag', field: key, value: Boolean(value) };
    if (key === 'mode' || key === 'size' || key === 'color_mode' || key === 'foreground' || key === 'outline_color') {
      return { setting: key, value: String(value) };
    }
    if (key === 'color_limit') return { setting: 'color_limit', value: Number(value) };
    if (key === 'single_color') return { setting: 'single_color', hex: String(value) };
    throw new Error(TEXT.unsupportedSetting + String(key));
  }

  // ---- Project edits ----------------------------------------------------------------------------

  function requireProject() {
    const session = authority();
    if (!session || !session.active) throw new Error(TEXT.noProject);
    return session;
  }

  const stonesOf = (project) => (isObject(project) && Array.isArray(project.stones) ? project.stones : []);
  const optionsOf = (project) => (isObject(project) && isObject(project.options) ? effectiveOptions(project.options) : null);
  const sourceOf = (project) => (isObject(project) && isObject(project.source) ? project.source : null);

  // Sends one edit and shows the project as the host left it, whether the edit took or not.
  // `working`: the line while the host works on it, until its answer or refusal. `report`, the line
  // of an edit that changed the project (in `tone`), is said in the edit's own turn: an Undo pressed
  // meanwhile waits behind it, and its line then stands over the report instead of under it.
  async function sendEdit(change, working = null, report = null, tone = 'success') {
    const session = requireProject();
    const after = (done) => {
      if (done) window.status(report, tone);
      return done;
    };
    try {
      return await session.edit(change, report === null ? { working } : { working, after });
    } finally {
      refresh(true);
    }
  }

  async function applySetting(key, value) {
    const intent = settingIntent(key, value);
    return sendEdit({ action: 'artwork_setting', intent }, TEXT.settingWorking);
  }

  // Several settings changed at once ({ key: value }, in the order given), as one edit and so one
  // Undo; the host writes all of them or, refusing one, none. They come from elsewhere on the page:
  // a reviewed framing says on its own line what it does; an import's recommended settings give
  // `working`, the page's line while the host writes them (it sends the whole project back, seconds
  // with a large artwork), in place of the import's report, which the host's answer brings back.
  async function applySettings(values, { working = null } = {}) {
    const intents = Object.entries(values).map(([key, value]) => settingIntent(key, value));
    const change = { action: 'artwork_settings', intents };
    const line = document.getElementById('kv-status');
    if (working === null || line === null) return sendEdit(change);
    return sendEdit(change, working, line.textContent, line.dataset.tone || 'info');
  }

  async function fitArtwork() {
    return sendEdit({ action: 'frame_artwork', reset: false }, TEXT.fitting, TEXT.fitted);
  }

  async function prepareLayout() {
    requireProject();
    if (!(await window.confirmAction(TEXT.prepareTitle, TEXT.prepareNote, TEXT.prepareButton))) return null;
    return sendEdit({ action: 'prepare_artwork' }, TEXT.preparing, TEXT.prepared);
  }

  // ---- Import -------------------------------------------------------------------------------------

  // Import job ids: the session layer's shared counter when it offers one, else a count of our own
  // from the same base.
  let ownJobCounter = 0;
  function nextJobId(session) {
    if (typeof session.nextJobId === 'function') return session.nextJobId();
    ownJobCounter += 1;
    return JOB_BASE + ownJobCounter;
  }

  let importJob = null;        // { jobId, cancelled } while an import runs

  // The controls that cannot work while an import runs (Generate: its preview would be made of the
  // project the import is about to replace) follow its start and end on this notice.
  function setImportJob(job) {
    importJob = job;
    document.dispatchEvent(new CustomEvent('kv:artwork-import', { detail: { importing: job !== null } }));
  }

  const isImportReply = (reply, session) => isObject(reply) && reply.schema === 1 && reply.algorithm === ALGORITHM &&
    reply.session === session && Number.isSafeInteger(reply.revision) && typeof reply.documentText === 'string';

  // Work an artwork import would land in the middle of: an import, the session's own work, an
  // export or an operation of the shell. Those who hand artwork to the import ask it before and after
  // their questions.
  function workRunning() {
    const session = authority();
    return importJob !== null || (session && session.busy === true) || (session && session.exporting === true) ||
      shell.isBusy();
  }

  // What artwork handed over from elsewhere on the page (Create from Text, a design of the library)
  // waits for: the work an import would land in the middle of, a generation of the guided workflow,
  // and whatever the stage shows over the project (a drag, any preview held for Apply), which the
  // import's new revision would let go of unapplied, or go on showing over a design the new artwork
  // no longer is.
  function handOverBusy() {
    const session = authority();
    if (workRunning() || (session && session.showsPreview === true)) return true;
    const guided = window.QMS70V;
    return Boolean(guided && guided.state && guided.state.running);
  }

  // Artwork goes only into a project without stones; "Change layout settings" clears a layout.
  const holdsLayout = (session) => stonesOf(session.project).length > 0;

  // Whether an import may start now: the sentence that refuses it, or null.
  function importRefusal() {
    const session = authority();
    if (!session || !session.active) return TEXT.noProject;
    if (workRunning()) return TEXT.busy;
    if (holdsLayout(session)) return TEXT.stonesPresent;
    return null;
  }

  // Whether the open project is laid out, so that artwork can only go into another project.
  function laidOut() {
    const session = authority();
    return Boolean(session && session.active) && holdsLayout(session);
  }

  // The artwork file the user picks in the open dialog.
  const pickedFile = () => invoke('pick_file', { kind: 'image' });

  // The sentence that refuses bytes the page holds for their size, or null. A host reply of raw
  // bytes comes as an ArrayBuffer, which has no length of its own: the byte length counts for both.
  // Those who ask before the artwork is replaced say it first: agreeing could not help.
  function artworkBytesRefusal(bytes) {
    const size = ArrayBuffer.isView(bytes) || bytes instanceof ArrayBuffer ? bytes.byteLength : null;
    return size !== null && size > ARTWORK_FILE_LIMIT ? tooLargeArtwork(size) : null;
  }

  // An image the page made (lettering drawn in the Text Studio, a design of the library), imported
  // exactly as a picked file is: the host holds the bytes as the file grant that the import then takes. The size is known
  // before anything is sent, so bytes the import would refuse are never handed over: the host
  // would keep them in memory as the grant until the next pick replaced it. `sealedDraft`, the
  // Text Studio's draft sealed over the image's data URL, becomes the new source's own in the
  // same step, so that the project can give its lettering back to the Text Studio.
  function importArtworkBytes(bytes, name, sealedDraft = null) {
    return runImport(async () => {
      const refusal = artworkBytesRefusal(bytes);
      if (refusal !== null) throw new Error(refusal);
      const granted = await invoke('grant_page_file', bytes);
      return isObject(granted) ? { ...granted, name } : granted;
    }, sealedDraft);
  }

  // `onWorking`, when given, hears the line the status line shows from the moment the file is
  // chosen until the host has answered: a dialog over the page (the portrait workspace) shows it on
  // a line of its own, where the page's is out of sight behind it. A click handler's event carries none.
  const importArtwork = (options = null) => {
    const onWorking = isObject(options) && typeof options.onWorking === 'function' ? options.onWorking : null;
    return runImport(pickedFile, null, onWorking);
  };

  // Artwork handed over on the start screen begins a project of its own. When the import then takes
  // nothing (refused, cancelled, or given up by `importing`), that project is closed again: the
  // person is back on the start screen as before, not in an empty project nobody asked for.
  // Resolves { created: false } when no project was made (the person kept the current work), else
  // { created: true, imported } with what `importing` resolved; its failure is passed on.
  // `newProject` is handed to the session's New (a caller that asked over the unsaved work itself).
  async function importIntoNewProject(importing, newProject = null) {
    const session = authority();
    if (!session || typeof session.newProject !== 'function') throw new Error(TEXT.noProject);
    const dirty = window.dirty;
    await session.newProject(newProject);
    const made = session.active ? session.status : null;
    if (made === null) return { created: false };
    let imported = null;
    try {
      imported = await importing();
    } finally {
      if (imported === null || imported === undefined || imported === false) await closeUntouched(session, made, dirty);
    }
    return { created: true, imported };
  }

  // Closes the project made at `made` while nothing has gone into it, and puts back the unsaved mark
  // of the work it was made over; a project that took anything (an import the host committed even
  // though its reply could not be read) stays open.
  async function closeUntouched(session, made, dirty) {
    const now = session.status;
    const project = session.project;
    if (now === null || now.session !== made.session || now.revision !== made.revision || sourceOf(project) !== null ||
        stonesOf(project).length > 0) return;
    try {
      await session.close();
      window.dirty = dirty;
    } catch (_) {
      // Left open: the refusal that ended the hand-over is the one to report.
    }
  }

  async function runImport(obtainFile, sealedDraft = null, onWorking = null) {
    const refusal = importRefusal();
    if (refusal !== null) throw new Error(refusal);
    const session = requireProject();
    const job = { jobId: null, cancelled: false };
    setImportJob(job);
    refresh(true);
    try {
      return await shell.runOperation(async () => {
        const picked = await obtainFile();
        if (picked === null || picked === undefined || job.cancelled) {
          window.status(TEXT.importCancelled, 'info');
          return null;
        }
        if (!isObject(picked) || !Number.isSafeInteger(picked.grant) || picked.grant < 1) throw new Error(TEXT.invalidReply);
        // Said here, with the file's own size, before the host reads anything of it.
        if (Number.isSafeInteger(picked.size) && picked.size > ARTWORK_FILE_LIMIT) throw new Error(tooLargeArtwork(picked.size));
        const held = session.status;
        if (!session.active || held === null) throw new Error(TEXT.noProject);
        // An export begun while the file dialog was open writes the revision it was asked for: the
        // import would move the project past it, and the host would refuse the export.
        if (session.exporting === true) throw new Error(TEXT.busy);
        if (holdsLayout(session)) throw new Error(TEXT.stonesPresent);
        job.jobId = nextJobId(session);
        refresh(true);
        window.status(TEXT.importing, 'info');
        if (onWorking !== null) onWorking(TEXT.importing);
        let reply;
        try {
          const request = { session: held.session, revision: held.revision, grant: picked.grant, jobId: job.jobId };
          // The step's name goes with it, for the other windows on the session and a page started again.
          const args = { request, stepLabel: IMPORT_STEP };
          reply = await invoke('native_project_import_image_g147',
            sealedDraft === null ? args : { ...args, textStudioTS07: sealedDraft });
        } catch (failure) {
          if (typeof failure === 'string' && CANCELLED_IMPORT.has(failure)) {
            window.status(failure, 'info');
            return null;
          }
          // Refused because another window stepped the project on meanwhile: the window shows it as
          // it is now, and the picked file is the user's to import again there.
          if (typeof session.refusedAsMovedElsewhere === 'function') {
            throw await session.refusedAsMovedElsewhere(failure, held, TEXT.movedBeforeImport);
          }
          throw failure;
        }
        // The host has committed the import: the mirror shows the session as it is now, even when
        // the reply itself cannot be taken.
        let taken = isImportReply(reply, held.session);
        window.markDirty();
        if (typeof session.recordStep === 'function') session.recordStep(IMPORT_STEP);
        let shown = false;
        if (taken && typeof session.adoptSnapshot === 'function') {
          // The session layer checks the snapshot more closely than the shape looked at here: one
          // it refuses is read from the host instead.
          try {
            await session.adoptSnapshot(reply);
            shown = true;
          } catch (_) {
            taken = false;
          }
        }
        if (!shown) await session.refresh();
        if (!taken) throw new Error(TEXT.invalidReply);
        const name = typeof picked.name === 'string' && picked.name !== '' ? picked.name : '';
        window.status(name === '' ? TEXT.importedUnnamed : TEXT.imported + name, 'success');
        return session.status;
      });
    } catch (failure) {
      // The import's working line gives way to its failure: whoever handed the artwork over may say
      // the failure only where it is (a dialog opened again over the page), and the page's line
      // would go on saying the artwork is being imported.
      shell.failureInPlaceOf(TEXT.importing, failure);
      throw failure;
    } finally {
      setImportJob(null);
      refresh(true);
    }
  }

  // Asks the host to stop the running import; the import then ends with the host's sentence.
  // The host lists the job only once it has found the session and taken the picked file, so the
  // Cancel is asked again until the job is listed or the import has ended.
  function cancelImport() {
    return shell.cancelCurrentJob(() => importJob);
  }

  // ---- The artwork's pixels as the host decodes them -----------------------------------------------

  // The host decodes the stored file's pixels as they are and keeps their size, visible bounds and
  // digest; the browser would turn a photo by its orientation tag first. The frame, the fit and
  // every upload must see the host's pixels, so the orientation records (JPEG's Exif segment, PNG's
  // eXIf chunk, WebP's EXIF chunk) are left out of the copy the page decodes. The stored file is
  // never changed.
  const ORIENTATION_FREE = new Map();  // data URL → the URL the page decodes, for the last one seen

  // A base64 text as bytes, or null when it is not base64.
  function bytesOfBase64(text) {
    if (typeof text !== 'string') return null;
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

  // Standard base64 of bytes (the artwork review sends its uploads with it too).
  function base64Of(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 32768) {
      text += String.fromCharCode.apply(null, bytes.subarray(i, Math.min(bytes.length, i + 32768)));
    }
    return btoa(text);
  }

  function dataUrlBytes(data) {
    const comma = data.indexOf(',');
    if (comma < 0 || !/;base64$/.test(data.slice(0, comma))) return null;
    const bytes = bytesOfBase64(data.slice(comma + 1));
    return bytes === null ? null : { head: data.slice(0, comma + 1), bytes };
  }

  // [start, end) ranges of the orientation records; empty when the file carries none or its
  // structure is not the plain one the host accepts (the host refuses such a file anyway).
  function orientationRanges(bytes) {
    const n = bytes.length;
    const u32be = (at) => ((bytes[at] << 24) >>> 0) + (bytes[at + 1] << 16) + (bytes[at + 2] << 8) + bytes[at + 3];
    const u32le = (at) => bytes[at] + (bytes[at + 1] << 8) + (bytes[at + 2] << 16) + ((bytes[at + 3] << 24) >>> 0);
    const ascii = (at, length) => String.fromCharCode(...bytes.subarray(at, at + length));
    const ranges = [];
    if (n >= 8 && bytes[0] === 0x89 && ascii(1, 3) === 'PNG') {
      for (let at = 8; at + 12 <= n;) {
        const end = at + 12 + u32be(at);
        if (end > n) return [];
        if (ascii(at + 4, 4) === 'eXIf') ranges.push([at, end]);
        at = end;
      }
    } else if (n >= 4 && bytes[0] === 0xff && bytes[1] === 0xd8) {
      // Markers up to the first scan; Exif lives in an APP1 segment before it.
      for (let at = 2; at + 4 <= n && bytes[at] === 0xff;) {
        const marker = bytes[at + 1];
        if (marker === 0xda || marker === 0xd9) break;
        if (marker === 0xff) { at += 1; continue; }
        const end = at + 2 + ((bytes[at + 2] << 8) | bytes[at + 3]);
        if (end > n) return [];
        if (marker === 0xe1 && ascii(at + 4, 6) === 'Exif\0\0') ranges.push([at, end]);
        at = end;
      }
    } else if (n >= 12 && ascii(0, 4) === 'RIFF' && ascii(8, 4) === 'WEBP') {
      for (let at = 12; at + 8 <= n;) {
        const size = u32le(at + 4);
        const end = at + 8 + size + (size % 2);
        if (end > n) return [];
        if (ascii(at, 4) === 'EXIF') ranges.push([at, end]);
        at = end;
      }
    }
    return ranges;
  }

  // The data URL the page decodes for `data`, or null when `data` is no base64 data URL.
  function withoutOrientation(data) {
    if (ORIENTATION_FREE.has(data)) return ORIENTATION_FREE.get(data);
    const parsed = typeof data === 'string' ? dataUrlBytes(data) : null;
    let result = parsed === null ? null : data;
    const ranges = parsed ? orientationRanges(parsed.bytes) : [];
    if (ranges.length > 0) {
      const kept = [];
      let from = 0;
      for (const [start, end] of ranges) {
        kept.push(parsed.bytes.subarray(from, start));
        from = end;
      }
      kept.push(parsed.bytes.subarray(from));
      const total = kept.reduce((sum, part) => sum + part.length, 0);
      const bytes = new Uint8Array(total);
      let at = 0;
      for (const part of kept) {
        bytes.set(part, at);
        at += part.length;
      }
      if (parsed.head.startsWith('data:image/webp')) {
        // The RIFF size counts what follows it; the container's EXIF flag goes with the chunk.
        const size = total - 8;
        bytes[4] = size & 0xff;
        bytes[5] = (size >>> 8) & 0xff;
        bytes[6] = (size >>> 16) & 0xff;
        bytes[7] = (size >>> 24) & 0xff;
        if (String.fromCharCode(...bytes.subarray(12, 16)) === 'VP8X') bytes[20] &= ~0x08;
      }
      result = parsed.head + base64Of(bytes);
    }
    ORIENTATION_FREE.clear();
    ORIENTATION_FREE.set(data, result);
    return result;
  }

  // The address an image element takes the project's artwork (a data URL) from, as the host
  // decodes it; null for a stored source whose text is no base64 image data URL (a damaged project
  // file): handed over, the browser would only log an invalid address or show a broken picture.
  function artworkAddress(data) {
    return typeof data === 'string' && data.startsWith('data:image/') ? withoutOrientation(data) : null;
  }

  // The project's artwork decoded as the host decodes it: resolves with the image. Bytes that are
  // no image the browser can decode are refused with the same sentence as a damaged address, not
  // the browser's own, so that everything drawing the artwork says one thing of it.
  async function decodeArtwork(data) {
    const url = artworkAddress(data);
    if (url === null) throw new Error(TEXT.artworkUnreadable);
    const image = new Image();
    image.decoding = 'async';
    image.src = url;
    try {
      await image.decode();
    } catch {
      throw new Error(TEXT.artworkUnreadable);
    }
    return image;
  }

  // ---- The panel ----------------------------------------------------------------------------------

  // Every numeric setting with the range the host's artwork settings accept (both bounds
  // inclusive; the host refuses a value outside with its own sentence, which the page shows), the
  // step of the control, its label and its unit, and (`initial`) the value a new project starts with.
  const SETTING_LIMITS = Object.freeze(Object.fromEntries(Object.entries({
    width: { min: 10, max: 600, step: 0.1, label: 'Design width', unit: 'mm' },
    height: { min: 10, max: 600, step: 0.1, label: 'Design height', unit: 'mm' },
    cropL: { min: 0, max: 45, step: 0.5, label: 'Crop left', unit: '%' },
    cropR: { min: 0, max: 45, step: 0.5, label: 'Crop right', unit: '%' },
    cropT: { min: 0, max: 45, step: 0.5, label: 'Crop top', unit: '%' },
    cropB: { min: 0, max: 45, step: 0.5, label: 'Crop bottom', unit: '%' },
    scale: { min: 10, max: 200, step: 1, label: 'Scale', unit: '%' },
    rotation: { min: -180, max: 180, step: 1, label: 'Rotation', unit: '°' },
    offsetX: { min: -100, max: 100, step: 0.5, label: 'Move right', unit: '%' },
    offsetY: { min: -100, max: 100, step: 0.5, label: 'Move down', unit: '%' },
    threshold: { min: 0, max: 255, step: 1, label: 'Artwork sensitivity', unit: '' },
    brightness: { min: -100, max: 100, step: 1, label: 'Brightness', unit: '' },
    contrast: { min: -100, max: 100, step: 1, label: 'Contrast', unit: '' },
    white: { min: 0, max: 255, step: 1, label: 'White background cutoff', unit: '' },
    edge: { min: 1, max: 255, step: 1, label: 'Edge strength', unit: '' },
    detail: { min: 0, max: 100, step: 1, label: 'Keep circles inside edges', unit: '%' },
    minFeature: { min: 0, max: 20, step: 0.1, label: 'Remove features smaller than', unit: 'mm' },
    diameter: { min: 0.8, max: 12, step: 0.1, label: 'Stone diameter', unit: 'mm' },
    holeExtra: { min: 0, max: 2, step: 0.05, label: 'Hole allowance', unit: 'mm' },
    gap: { min: 0.1, max: 10, step: 0.01, label: 'Gap between stones', unit: 'mm' },
    density: { min: 10, max: 100, step: 1, label: 'Density', unit: '%' },
  }).map(([key, limits]) => [key, { ...limits, initial: DESIGN_DEFAULTS[key] }])));

  const FLAG_LABELS = Object.freeze({ invert: 'Invert light / dark selection', ignoreWhite: 'Ignore near-white background' });
  const MODE_LABELS = Object.freeze(['Filled design', 'Solid silhouette', 'Outline', 'Edges & contours']);
  const COLOR_MODES = Object.freeze(['single', 'auto', 'limited']);
  const COLOR_MODE_LABELS = Object.freeze(['One colour', 'Artwork colours (up to 8)', 'A limited number of colours']);
  const COLOR_LIMITS = Object.freeze([2, 3, 4, 5, 6, 8]);
  const FOREGROUNDS = Object.freeze(['artwork', 'stencil']);
  const FOREGROUND_LABELS = Object.freeze(['Artwork (preserve pale colors)', 'Stencil (strict sensitivity)']);
  const OUTLINE_COLORS = Object.freeze(['source', 'single']);
  const OUTLINE_COLOR_LABELS = Object.freeze(['Source Colors', 'Single Color']);
  // Where each colour setting is kept in the source's colour settings.
  const COLOR_KEYS = Object.freeze({ color_mode: 'mode', color_limit: 'maxColors', single_color: 'singleColor',
    foreground: 'foreground70d', outline_color: 'outlineColor' });
  const DEFAULT_SINGLE_COLOR = '#000000';

  // The controls by group, as a person preparing a transfer thinks of them.
  const GROUPS = Object.freeze({
    artwork: ['width', 'height', 'cropL', 'cropR', 'cropT', 'cropB', 'scale', 'rotation', 'offsetX', 'offsetY'],
    conversion: ['threshold', 'brightness', 'contrast', 'white', 'edge', 'detail', 'minFeature'],
    stones: ['diameter', 'holeExtra', 'gap', 'density'],
  });

  const controls = { numbers: new Map(), flags: new Map(), selects: new Map(), spacing: new Map() };

  // The text of each settings field's stored value, as the panel last showed the project.
  const storedText = new Map();

  // A refusal stands on the line until the user's next action. Typing the stored value back into
  // the field it sprang back in is one, yet sends nothing (the field holds no change): the refusal
  // gives way then, since the field shows a value the host accepted. `typed` reads the field as its
  // stored value is written.
  function refusalGivesWay(field, typed) {
    field.addEventListener('input', () => {
      const line = document.getElementById('kv-status');
      if (line !== null && line.dataset.tone === 'error' && typed() === storedText.get(field)) window.status('', 'info');
    });
  }

  // Whether `value` is the number the open project holds for the setting. A stored number outside
  // the host's range does not count: typed again, it goes to the host, whose refusal says why.
  function holdsStoredValue(key, value) {
    const session = authority();
    const options = session && session.active ? optionsOf(session.project) : null;
    const limits = SETTING_LIMITS[key];
    return options !== null && options[key] === value && value >= limits.min && value <= limits.max;
  }

  const rangeText = (limits) => `${limits.min} to ${limits.max}${limits.unit === '' ? '' : ' ' + limits.unit}` +
    ` · starts at ${limits.initial}`;

  function numberRow(key) {
    const limits = SETTING_LIMITS[key];
    const id = `artwork-${key}`;
    const row = element('div', { className: 'kv-artwork-row' });
    const input = element('input', {
      id, type: 'number', inputmode: 'decimal', 'data-kv-setting': key,
      min: String(limits.min), max: String(limits.max), step: String(limits.step), title: rangeText(limits),
    });
    row.append(element('label', { for: id, title: rangeText(limits) }, limits.label), input,
      element('span', { className: 'kv-artwork-unit' }, limits.unit));
    input.addEventListener('change', window.safe(() => {
      const value = input.valueAsNumber;
      // An empty or unreadable field, or one holding the stored number written another way
      // ("0.60" for 0.6), shows the stored value again and sends nothing: the host would write the
      // same number and still add an Undo step.
      if (!Number.isFinite(value) || holdsStoredValue(key, value)) {
        refresh(true);
        return undefined;
      }
      return applySetting(key, value);
    }));
    refusalGivesWay(input, () => numberText(input.valueAsNumber));
    controls.numbers.set(key, input);
    return row;
  }

  function flagRow(key) {
    const id = `artwork-${key}`;
    const row = element('label', { className: 'kv-artwork-check', for: id });
    const box = element('input', { id, type: 'checkbox', 'data-kv-setting': key });
    row.append(box, document.createTextNode(' ' + FLAG_LABELS[key]));
    box.addEventListener('change', window.safe(() => applySetting(key, box.checked)));
    controls.flags.set(key, box);
    return row;
  }

  function selectRow(key, label, values, names) {
    const id = `artwork-${key}`;
    const row = element('div', { className: 'kv-artwork-row kv-artwork-choice' });
    const select = element('select', { id, 'data-kv-setting': key });
    values.forEach((value, i) => select.append(element('option', { value: String(value) }, names ? names[i] : String(value))));
    row.append(element('label', { for: id }, label), select);
    select.addEventListener('change', window.safe(() => applySetting(key, select.value)));
    controls.selects.set(key, select);
    controls[key] = select;
    return row;
  }

  // The single stone colour: a six-digit text the host checks, with a colour picker beside it.
  function singleColorRow() {
    const id = 'artwork-single_color';
    const row = element('div', { className: 'kv-artwork-row kv-artwork-color' });
    const text = element('input', { id, type: 'text', maxlength: '16', spellcheck: 'false', autocomplete: 'off',
      'data-kv-setting': 'single_color', placeholder: '#rrggbb' });
    const picker = element('input', { id: 'artwork-single_color-picker', type: 'color', 'aria-label': 'Pick the single colour' });
    row.append(element('label', { for: id }, 'Single colour'), text, picker);
    text.addEventListener('change', window.safe(() => applySetting('single_color', text.value.trim())));
    refusalGivesWay(text, () => text.value.trim());
    picker.addEventListener('change', window.safe(() => applySetting('single_color', picker.value)));
    controls.singleColor = text;
    controls.singleColorPicker = picker;
    return row;
  }

  function section(title, id, ...children) {
    const box = element('section', { id, className: 'kv-artwork-section' });
    box.append(element('h2', { className: 'kv-artwork-heading' }, title), ...children);
    return box;
  }

  function spacingButtons() {
    const spacing = element('div', { id: 'artwork-spacing', className: 'kv-artwork-spacing', role: 'group', 'aria-label': 'Spacing' });
    for (const name of SPACING) {
      const button = element('button', { type: 'button', 'data-kv-spacing': name, 'aria-pressed': 'false' });
      button.append(element('span', { className: 'kv-spacing-name' }, name[0].toUpperCase() + name.slice(1)),
        element('span', { className: 'kv-spacing-value' }, ''));
      button.addEventListener('click', window.safe(() => applySetting('spacing', name)));
      controls.spacing.set(name, button);
      spacing.append(button);
    }
    controls.spacingCustom = element('span', { id: 'artwork-spacing-custom', className: 'kv-spacing-custom' }, TEXT.custom);
    spacing.append(controls.spacingCustom);
    return spacing;
  }

  function buildPanel(workspace) {
    const panel = element('aside', { id: 'kv-artwork', className: 'kv-artwork', 'aria-label': 'Artwork and layout' });

    controls.importButton = element('button', { type: 'button', id: 'artworkImport', className: 'kv-primary' }, 'Import artwork…');
    controls.cancelButton = element('button', { type: 'button', id: 'artworkImportCancel' }, 'Cancel import');
    controls.cancelButton.hidden = true;
    controls.fitButton = element('button', { type: 'button', id: 'artworkFit' }, 'Fit artwork to design area');
    controls.prepareButton = element('button', { type: 'button', id: 'artworkPrepare' }, 'Change layout settings');
    controls.sourceNote = element('p', { id: 'artwork-source', className: 'kv-artwork-note' }, TEXT.noArtwork);
    controls.actions = element('div', { id: 'artwork-actions', className: 'kv-artwork-actions' });
    controls.actions.append(controls.importButton, controls.cancelButton, controls.fitButton, controls.prepareButton);

    controls.importButton.addEventListener('click', window.safe(importArtwork));
    controls.cancelButton.addEventListener('click', window.safe(cancelImport));
    controls.fitButton.addEventListener('click', window.safe(shell.unlessBusy(fitArtwork)));
    controls.prepareButton.addEventListener('click', window.safe(prepareLayout));

    const rows = (keys) => keys.map((key) => numberRow(key));
    panel.append(section('Artwork', 'artwork-group-artwork', controls.sourceNote, controls.actions, ...rows(GROUPS.artwork)));

    const conversion = section('Conversion', 'artwork-group-conversion', ...rows(GROUPS.conversion),
      flagRow('invert'), flagRow('ignoreWhite'));
    panel.append(conversion);

    const stones = rows(GROUPS.stones);
    stones.splice(2, 0, spacingButtons());  // the presets beside the gap they set
    controls.contourNote = element('p', { id: 'artwork-contour-note', className: 'kv-artwork-note', hidden: true },
      TEXT.contourSizes);
    panel.append(section('Stones', 'artwork-group-stones',
      selectRow('mode', 'Layout style', MODES, MODE_LABELS),
      selectRow('size', 'Stone size', [...SIZES, 'custom'], [...SIZES, 'Custom']), controls.contourNote, ...stones));

    controls.colorNote = element('p', { id: 'artwork-colors-note', className: 'kv-artwork-note' }, '');
    panel.append(section('Colours', 'artwork-group-colors', controls.colorNote,
      selectRow('color_mode', 'Colours', COLOR_MODES, COLOR_MODE_LABELS),
      selectRow('color_limit', 'Most colours', COLOR_LIMITS, null),
      singleColorRow(),
      selectRow('foreground', 'Foreground', FOREGROUNDS, FOREGROUND_LABELS),
      selectRow('outline_color', 'Outline colour', OUTLINE_COLORS, OUTLINE_COLOR_LABELS)));
    // The generation controls, when their script built them first, come right after the settings:
    // a layout is generated once the settings above are right. The project's other editing
    // sections, built by the same earlier script, follow in their order. Left in the workspace
    // they would stand as narrow columns beside the stage and take its width.
    const generation = byId('kv-generation');
    if (generation) panel.append(generation);
    for (const section of [...workspace.children]) {
      if (section.classList.contains('kv-artwork-section')) panel.append(section);
    }
    workspace.append(panel);
    return panel;
  }

  // ---- The frame ----------------------------------------------------------------------------------

  // The framed artwork is drawn on its own canvas of exactly the design raster. With the stone
  // view on the page that canvas is painted under the stones, stretched over the design area in
  // millimetres; without it the canvas itself is shown on the stage.
  let frame = null;           // the stand-alone frame element, when there is no stone view
  let stoneView = null;       // the stone view the frame is painted under
  let painted = null;         // design area (mm) of the artwork on the canvas, null when none
  const images = { data: null, loading: null };

  function buildFrame(stage) {
    controls.canvas = element('canvas', { id: 'kv-source-canvas', className: 'kv-source-canvas', 'aria-label': 'Design area with the framed artwork' });
    controls.frameNote = element('p', { id: 'kv-source-note', className: 'kv-source-note', role: 'status' });
    const view = window.KVEditorStage;
    if (isObject(view) && typeof view.addUnderlay === 'function') {
      stoneView = view;
      view.addUnderlay((context) => {
        if (painted === null) return;
        context.imageSmoothingEnabled = true;
        context.drawImage(controls.canvas, 0, 0, painted.width, painted.height);
      });
      controls.frameNote.classList.add('kv-source-note-floating');
      stage.append(controls.frameNote);
      return;
    }
    frame = element('div', { id: 'kv-source-frame', className: 'kv-source-frame' });
    frame.append(controls.canvas, controls.frameNote);
    stage.append(frame);
  }

  // The decoded artwork of a data URL, loaded once per source; null when it cannot be decoded.
  function loadImage(data) {
    if (images.data === data) return images.loading;
    images.data = data;
    images.loading = decodeArtwork(data).then((image) => image, () => null);
    return images.loading;
  }

  // The square window {left, top, side} of the 640-pixel portrait frame that a portrait project's
  // stones were generated on (the whole frame unless its record names another); null for a project
  // that is no portrait.
  const PORTRAIT_FRAME_SIDE = 640;
  const WHOLE_PORTRAIT_FRAME = Object.freeze({ left: 0, top: 0, side: PORTRAIT_FRAME_SIDE });
  function portraitCrop(source) {
    const record = isObject(source) && isObject(source.divereraraMI02) ? source.divereraraMI02 : null;
    if (record === null) return null;
    const crop = record.schema === 1 && isObject(record.effectiveCrop) ? record.effectiveCrop : null;
    if (crop === null || !Number.isSafeInteger(crop.left) || !Number.isSafeInteger(crop.top) ||
      !Number.isSafeInteger(crop.side) || crop.side <= 0) return WHOLE_PORTRAIT_FRAME;
    return crop;
  }
  let scratch = null;
  const portraitScratch = () => (scratch ??= document.createElement('canvas'));

  let drawn = '';      // what the canvas shows: `${session}:${revision}` of the mirror, or ''
  let drawing = null;  // the draw in progress

  function showDrawing(design, note) {
    painted = design;
    if (design === null) {
      const canvas = controls.canvas;
      canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
    }
    controls.frameNote.textContent = note;
    controls.frameNote.hidden = note === '';
    if (stoneView !== null) stoneView.requestDraw();
  }

  async function draw(stamp, project) {
    const canvas = controls.canvas;
    const options = optionsOf(project);
    const source = sourceOf(project);
    try {
      const raster = rasterSize(options);
      if (canvas.width !== raster.width || canvas.height !== raster.height) {
        canvas.width = raster.width;
        canvas.height = raster.height;
      }
    } catch (failure) {
      canvas.width = 1;
      canvas.height = 1;
      showDrawing(null, shell.failureText(failure));
      return;
    }
    const data = source && typeof source.data === 'string' && source.data.startsWith('data:image/') ? source.data : null;
    if (data === null) {
      images.data = null;
      showDrawing(null, '');
      return;
    }
    const image = await loadImage(data);
    if (stamp !== currentStamp()) return;  // a newer project state draws instead
    if (image === null) {
      showDrawing(null, TEXT.artworkUnreadable);
      return;
    }
    try {
      const crop = portraitCrop(source);
      if (crop === null) {
        render(image, options, canvas);
      } else {
        // A portrait's stones were laid out on the square its framing cut from the framed photo,
        // stretched over the whole design area: the artwork under them is that square too. The
        // frame was the photo over white, white also where the square leaves the photo, and the
        // stage under a portrait is dark: the white must be painted, or the stones would sit on
        // dark where the portrait saw white.
        const framed = render(image, options, portraitScratch(), true);
        const context = canvas.getContext('2d');
        const kx = framed.width / PORTRAIT_FRAME_SIDE;
        const ky = framed.height / PORTRAIT_FRAME_SIDE;
        context.setTransform(1, 0, 0, 1, 0, 0);
        context.fillStyle = '#ffffff';
        context.fillRect(0, 0, canvas.width, canvas.height);
        context.imageSmoothingEnabled = true;
        context.imageSmoothingQuality = 'high';
        context.drawImage(framed, crop.left * kx, crop.top * ky, crop.side * kx, crop.side * ky, 0, 0, canvas.width, canvas.height);
      }
      showDrawing({ width: options.width, height: options.height }, '');
    } catch (failure) {
      showDrawing(null, shell.failureText(failure));
    }
  }

  function currentStamp() {
    const session = authority();
    const status = session && session.active ? session.status : null;
    return status ? `${status.session}:${status.revision}` : '';
  }

  function redraw(force) {
    const session = authority();
    const stamp = currentStamp();
    if (!force && stamp === drawn) return drawing || Promise.resolve();
    drawn = stamp;
    if (frame !== null) frame.hidden = stamp === '';
    let run;
    if (stamp === '') {
      showDrawing(null, '');
      run = Promise.resolve();
    } else {
      run = draw(stamp, session.project);
    }
    drawing = run.finally(() => {
      if (drawn === stamp) controls.canvas.dataset.kvDrawn = stamp;
    });
    return drawing;
  }

  // ---- Showing the mirror -------------------------------------------------------------------------

  // Settings are exact to 0.0001 (millimetres or percent); a framing the host computed may hold
  // more digits than that, which a field shows rounded to four decimals at most.
  const SHOWN_DECIMALS = 4;
  const numberText = (value) => (typeof value === 'number' && Number.isFinite(value)
    ? String(Number(value.toFixed(SHOWN_DECIMALS))) : '');

  // Why a colour control has no effect with the colours and layout style chosen now; '' when it has.
  function colorControlIdle(key, colors, options) {
    const mode = colors ? colors.mode : undefined;
    const outline = isObject(options) && options.mode === 'outline';
    if (key === 'color_limit') {
      if (mode === 'single') return TEXT.limitSingle;
      return mode === 'limited' ? '' : TEXT.limitOnlyLimited;
    }
    if (key === 'single_color') return mode === 'single' || (outline && colors && colors.outlineColor === 'single') ? '' : TEXT.singleUnused;
    if (key === 'outline_color') return outline ? '' : TEXT.outlineOnly;
    return '';
  }

  // `force`: also over a field the user is typing in (after the user's own change).
  function showSettings(project, active, force) {
    // The host lays the document's options over the defaults of a new project; so does the panel.
    const options = effectiveOptions(isObject(project) ? project.options : null);
    const stones = stonesOf(project).length;
    const source = sourceOf(project);
    const editable = active && stones === 0;
    const busy = importJob !== null;

    controls.importButton.disabled = !editable || busy;
    controls.cancelButton.hidden = !busy;
    controls.fitButton.disabled = !editable || busy || !source || source.type !== 'image';
    controls.prepareButton.disabled = !active || busy || stones === 0;

    const original = source && isObject(source.nativeOriginal147) ? source.nativeOriginal147 : null;
    controls.sourceNote.textContent = original && Number.isFinite(original.width) && Number.isFinite(original.height)
      ? `Artwork ${original.width} × ${original.height} px` : (source ? `Artwork: ${String(source.type)}` : TEXT.noArtwork);

    for (const [key, input] of controls.numbers) {
      input.disabled = !editable || busy;
      storedText.set(input, numberText(options[key]));
      if (force || document.activeElement !== input) input.value = storedText.get(input);
    }
    for (const [key, box] of controls.flags) {
      box.disabled = !editable || busy;
      box.checked = options[key] === true;
    }
    for (const key of ['size', 'mode']) showChoice(controls[key], options[key], !editable || busy);
    showContourSizes(options);

    // The colour choices live with the imported artwork.
    const colorable = editable && !busy && Boolean(source) && (source.type === 'image' || source.type === 'sample');
    const colors = source && isObject(source.colorSettings) ? source.colorSettings : null;
    // A colour control that does nothing with the colours chosen is off, and says why.
    const idle = (key, ...inputs) => {
      const reason = colorControlIdle(key, colors, options);
      for (const input of inputs) {
        if (reason === '') delete input.dataset.kvIdle;
        else input.dataset.kvIdle = reason;
      }
      return reason !== '';
    };
    for (const key of ['color_mode', 'color_limit', 'foreground', 'outline_color']) {
      showChoice(controls[key], colors ? colors[COLOR_KEYS[key]] : undefined, !colorable || idle(key, controls[key]));
    }
    const single = colors && typeof colors.singleColor === 'string' ? colors.singleColor : '';
    const singleIdle = idle('single_color', controls.singleColor, controls.singleColorPicker);
    controls.singleColor.disabled = !colorable || singleIdle;
    controls.singleColorPicker.disabled = !colorable || singleIdle;
    storedText.set(controls.singleColor, single);
    if (force || document.activeElement !== controls.singleColor) controls.singleColor.value = single;
    controls.singleColorPicker.value = /^#[0-9a-f]{6}$/i.test(single) ? single.toLowerCase() : DEFAULT_SINGLE_COLOR;
    controls.colorNote.textContent = !source ? TEXT.colorsNeedArtwork : (colors ? '' : TEXT.colorsNotChosen);
    controls.colorNote.hidden = controls.colorNote.textContent === '';

    let presets = null;
    try {
      presets = spacingPresets(options.diameter, options.holeExtra);
    } catch (_) {
      presets = null;
    }
    const chosen = activeSpacing(options);
    for (const [name, button] of controls.spacing) {
      button.disabled = !editable || busy || presets === null;
      button.querySelector('.kv-spacing-value').textContent = presets ? String(presets[name]) : '–';
      button.setAttribute('aria-pressed', String(name === chosen));
    }
    controls.spacingCustom.hidden = chosen !== null;
  }

  // Edges & contours and the sizes it cannot lay exclude each other in the choices, and the note
  // says why while either is chosen.
  function showContourSizes(options) {
    const contour = options.mode === 'contour';
    const refusedSize = NO_CONTOUR_SIZES.includes(options.size);
    const offer = (option, refused) => {
      option.disabled = refused;
      if (refused) option.title = TEXT.contourSizes;
      else option.removeAttribute('title');
    };
    for (const option of controls.size.options) offer(option, contour && NO_CONTOUR_SIZES.includes(option.value));
    for (const option of controls.mode.options) offer(option, refusedSize && option.value === 'contour');
    controls.contourNote.hidden = !(contour || refusedSize);
  }

  // A choice shows the stored value, or nothing chosen when the value is not one of its options.
  function showChoice(select, value, disabled) {
    select.disabled = disabled;
    const text = typeof value === 'string' || typeof value === 'number' ? String(value) : '';
    select.value = text;
    if (select.value !== text || text === '') select.selectedIndex = -1;
  }

  let shownText = null;
  let shownActive = false;

  // Shows the mirror when it changed (or always with `force`) and redraws the frame.
  function refresh(force) {
    const session = authority();
    const active = Boolean(session && session.active);
    const text = active ? session.documentText : null;
    if (!force && text === shownText && active === shownActive) return;
    shownText = text;
    shownActive = active;
    showSettings(active ? session.project : null, active, force);
    redraw(force);
  }

  // ---- Start --------------------------------------------------------------------------------------

  const workspace = byId('workspace');
  const stage = byId('kv-stage');
  if (workspace && stage) {
    buildFrame(stage);
    buildPanel(workspace);
    refresh(true);
    // The session layer reloads its mirror after every operation (undo, open, another script's
    // edit); the panel and the frame follow it, on the layer's notice where it gives one.
    document.addEventListener('kv:project-mirror', () => refresh(false));
    window.setInterval(() => refresh(false), WATCH_INTERVAL);
  }

  Object.defineProperty(window, 'KVSourceFrame', {
    value: Object.freeze({
      rasterSize,
      framingModel,
      render,
      artworkAddress,
      decodeArtwork,
      bytesOfBase64,
      base64Of,
      spacingPresets,
      activeSpacing,
      settingLimits: SETTING_LIMITS,
      framingKeys: FRAMING_KEYS,
      // The values each choice setting offers.
      settingChoices: Object.freeze({ mode: MODES, size: SIZES, color_mode: COLOR_MODES }),
      designDefaults: DESIGN_DEFAULTS,
      effectiveOptions,
      settingIntent,
      applySetting,
      applySettings,
      fitArtwork,
      prepareLayout,
      importArtwork,
      importArtworkBytes,
      importIntoNewProject,
      artworkBytesRefusal,
      importRefusal,
      laidOut,
      workRunning,
      handOverBusy,
      cancelImport,
      get importing() { return importJob !== null; },
      // From the moment the import is sent to the host until it has ended: it commits a revision.
      get importCommitting() { return importJob !== null && importJob.jobId !== null; },
      get canvas() { return controls.canvas || null; },
      // Resolves once the frame shows the project as the mirror holds it now.
      drawn() {
        if (!controls.canvas) return Promise.resolve();
        refresh(false);
        return redraw(false);
      },
    }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
