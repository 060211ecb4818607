// Project session layer: the page's side of a native project that the host holds in a document
// session. The host owns the document, its revision and its undo history; the page keeps a mirror
// of the latest snapshot (parsed from its documentText), sends every change as a host edit with the
// revision it holds, and reloads the snapshot each reply carries. One project operation runs at a
// time, through a single queue.
//
// Owned jobs (the host regenerates the project's own layout) go through one driver that picks the
// job's command by its kind (genCall); the generation kind previews a layout made from the artwork
// rendered into the frame the host chose, and applies it as one undoable change. The colour review
// of a retained mixed project recolours its stones under a whole-design policy ("Legacy Colors" or
// "Original Image Colors", 4, 6 or 8 colours), with the artwork rendered into the host's frame when
// the mode samples it; its apply changes colours and the policy only. Two more kinds turn a uniform
// project into a mixed one and then use that: the activation previews every stone with its
// identity, owner and cutting-hole radius, and the sizing previews a stone size written into the
// selected stones of a mixed project; both apply as one undoable change. The stones kind previews
// one edit of selected stones (move, position, add, delete, even spacing, reset, restore the
// original layout) with the host's exact checks and source-edge warning, and applies it as one
// undoable change.
//
// The text objects of a retained mixed project are listed by their text; the chosen one can be
// recoloured or removed, each as one project edit of action "text" that the host carries out with
// its text cores. Its stones are moved (dragged, or nudged by the arrow keys) only as the whole
// lettering, which the owned lettering job lays again at the new place and applies at once; the
// host moves no other stones of a mixed-size project, and the page says so before sending anything.
//
// The studio's bridge (Text and Effects): the catalogue, previews under the page's tokens and their
// cancel go straight to the host; applying a preview is a queued project operation that takes the
// returned project (a new session for standalone lettering, closed again when the page cannot take
// it) and announces "corvenstead:unified-applied". The project view `unifiedProject` tells the dialog
// what the document holds; a generated design of the page is adopted as a new session, with the
// host's review of any Text Studio Scatter shown first.
//
// The portrait kind turns the project's photo into a portrait layout: the photo framed by the
// host's options into a white 640 × 640 frame of red, green and blue bytes, sent in 65,536-byte
// chunks; the host's preview is taken only whole and applies as one undoable change. The portrait
// settings the project keeps (its source's portrait record) are read back for the next portrait.
//
// A project opened through "Inspect project for repair" is shown in the repair inspection mode:
// the host's inspection says the holes overlap, the page shows the stone-less shell with the
// overlapping pairs outlined, and only looking, undo, redo, refresh and leaving stay available
// until a reload finds nothing overlapping.
//
// Published: QMSProjectAuthorityG139 { active, busy, saving, moving, moveReceipts, generationPreview, staleGeneration,
// status, document, project, selection, exporting, showsPreview, drawsUncommitted, certified, repairInspection,
// dragging, undoName, redoName, beginMove(), drags(dx, dy), newProject({unsavedAsked}?),
// openProject(), openLibraryItem(itemId, fileName, explain?, took?), noteLibraryCopy(), loseLibraryCopy(),
// resetToNewWorkspace(), inspectProject(), notice(text), edit(), refuseEditNow(change), undo(), redo(), setAsideRedo(count), cleanup(mode),
// deleteSelection(), recolorSelection(hex), toggleRepairProtection(), unusedColourCount, removeUnusedLayers(),
// restorePositions(), rename(name, {unsaved, line}?), refresh(), refusedAsMovedElsewhere(failure, shown, tail), save(),
// exportLayout(), exportTiles(), cancelExport(),
// close(), genCall(), previewGeneration(), previewImageSize(), previewGlyph(), applyGeneration(), cancelGeneration(),
// generationLayout(),
// colorReview, reviewColors(), applyColors(), cancelColors(), mixedEditPreview, previewActivation(),
// previewSelectedSize(), applyMixedEdit(), cancelMixedEdit(), stoneEditPreview, previewStoneEdit(),
// applyStoneEdit(), cancelStoneEdit(), history, origin, unifiedProject, unifiedCatalog(), previewUnified(),
// cancelUnified(), applyUnified(), adoptGuidedArtwork(), selectUnifiedLayer(), unifiedSelection(), portraitSettings,
// portraitPreview, portraitProject, previewPortrait(), cancelPortrait() }. It takes over
// the shell's new, open, save, undo, redo, delete and restorePositions actions.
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
  const REPAIR_ALGORITHM = 'native-repair-inspection-g175-v1';
  const REPAIR_WRAPPER_FORMAT = 'Corvenstead70SRepair';
  const MAX_SHELL_CHARS = 16000000;
  const PAIR_STROKE = '#d9480f';

  const MOVED_ELSEWHERE = 'The project changed outside this window; its latest state is now shown. ';
  const TEXT = Object.freeze({
    busyOpening: 'Finish the current operation before opening project workspace.',
    busy: 'Finish the current operation first.',
    invalidReply: 'Invalid native project response.',
    unsupportedView: 'Unsupported native document view.',
    noProject: 'Create or open a project first.',
    noTextObject: 'Choose a text object first.',
    createTitle: 'Create a native project?',
    createNote: 'Save the current project first. Your previous ordinary workspace remains recoverable when leaving project workspace.',
    createButton: 'Create',
    openTitle: 'Open project workspace project?',
    openNote: 'Save your current work first. Protected workspace supports a restricted set of editing actions.',
    openButton: 'Open',
    openPreview: 'Apply or discard your current preview before opening a project.',
    libraryOpenTitle: 'Open project from My Library?',
    libraryOpenNote: 'Save your current work first. The stored library copy stays unchanged.',
    libraryOpenButton: 'Open',
    libraryOpenPreview: 'Apply or discard your current preview before opening a saved project.',
    libraryOpened: 'Library project opened: ',
    resetTitle: 'Start a new design?',
    newPreview: 'Apply or discard your current preview before starting a new design.',
    resetNote: 'The open project closes without its unsaved changes. Save it first if you want to keep them.',
    resetButton: 'Start new design',
    created: 'Native empty project created. Artwork/generation integration remains guarded.',
    createdState: 'New native project · save to keep it',
    opened: 'Native-owned project opened. Private supported actions only.',
    openCancelled: 'Open cancelled — working design unchanged.',
    recovered: 'The open project was recovered after the page restarted. Save it to keep your changes.',
    recoveredSaved: 'The open project was recovered after the page restarted.',
    // Every save writes the session's whole document, so nothing this version does not know is lost.
    newerVersion: (version) => `This project was saved by a newer version of Corvenstead (${version}); what this ` +
      'version does not know is kept when you save, but may not show or work here.',
    saved: 'Native project saved: ',
    saveCancelled: 'Save cancelled. Native project retained.',
    savePreview: 'Apply or cancel the preview before saving your project.',
    savedFileChanged: (name) => `${name} was changed on disk after this project was saved to it, by another window or ` +
      'program: it no longer holds this project. Save the project again to keep it.',
    openedFileChanged: (name) => `${name} was changed on disk after this project was opened from it, by another window ` +
      'or program: it no longer holds this project. Save the project to keep it.',
    savedWhileChanged: (path) => `Native project saved: ${path}. Changes made while it was being saved are not in the ` +
      'file and are still unsaved.',
    noChange: 'No change was needed; the project is unchanged.',
    textRecolored: 'Native text recolored. Undo restores the previous project.',
    textRemoved: 'Native text object removed. Undo restores the previous project.',
    textRecoloring: 'Recoloring native text…',
    textRemoving: 'Removing native text object…',
    revisionMismatch: 'Native document owner or revision mismatch',
    sessionUnavailable: 'Native document session unavailable',
    // The host's history is the project's, shared by every window that shows it: after a step made
    // elsewhere, Undo and Redo would take back or bring again a step the user has not seen here.
    changedElsewhere: (action, can) => `${MOVED_ELSEWHERE}${
      !can ? `Nothing is left to ${action}.` : action === 'undo' ? 'Undo again to take back its newest step.'
        : 'Redo again to bring back its newest undone step.'}`,
    // A save, an export, an edit of chosen stones, a preview or its apply the host refused because
    // the session had moved on: what this window showed was not the project, so nothing was made of it.
    movedBeforeSave: `${MOVED_ELSEWHERE}Nothing was saved; save again to keep it.`,
    movedBeforeExport: `${MOVED_ELSEWHERE}Nothing was written; export again to cut it as shown.`,
    movedBeforeEdit: `${MOVED_ELSEWHERE}Nothing was changed; make the change again on the project as shown.`,
    movedBeforeApply: `${MOVED_ELSEWHERE}Nothing was applied; preview it again on the project as shown.`,
    movedBeforePreview: `${MOVED_ELSEWHERE}Nothing was previewed; ask for it again on the project as shown.`,
    movedBeforeMove: `${MOVED_ELSEWHERE}Nothing was moved; move the stones again on the project as shown.`,
    // A step another window made, shown once this window came to the front.
    changedWhileBehind: MOVED_ELSEWHERE.trimEnd(),
    selectFirst: 'Select stones first.',
    noColours: 'The design has no colours yet.',
    noUnusedColours: 'Every colour of the design holds stones.',
    textColourLimit: 'Text would exceed the eight-color limit. Choose an existing design color or explicitly remove unused layers first.',
    repairProtected: 'Selected stones protected from Smart Repair.',
    repairUnprotected: 'Repair protection removed. Manual edits still stay fixed.',
    // What stands on the line while the host works on an edit of many stones, until its answer.
    repairProtecting: 'Protecting the selected stones from repair…',
    repairUnprotecting: 'Removing the selected stones\' repair protection…',
    deleting: 'Deleting the selected stones…',
    undoing: 'Undoing…',
    redoing: 'Redoing…',
    renaming: 'Renaming the project…',
    restoring: 'Restoring the selected stones\' positions…',
    recoloring: 'Recoloring the selected stones…',
    duplicating: 'Duplicating the selected stones…',
    aligning: 'Aligning the selected stones…',
    distributing: 'Distributing the selected stones…',
    removingColours: 'Removing unused colours…',
    localChange: 'The canvas contains an unsupported local change. Refresh the native project before continuing.',
    exportPreviewOpen: 'Finish or cancel the current native preview before exporting.',
    tilesPreviewOpen: 'Finish or cancel the native preview first.',
    noMachine: 'Choose a cutting machine first.',
    exportCancelled: 'Native export cancelled.',
    tilesCancelled: 'Native tile export cancelled.',
    tilesExported: 'Native tiled ZIP exported: ',
    newFileName: 'new-native.qmsproject',
    openedFileName: 'native.qms70',
    generationIdentity: 'Native generation identity mismatch.',
    generationFrame: 'Rendered source frame differs from native generation frame.',
    generationPreview: 'Invalid native generation preview.',
    generationMoved: 'The project changed while the native generation ran. Preview it again.',
    previewStale: 'The project changed since this preview. Preview it again.',
    previewExpired: 'This preview expired before it was applied. Preview it again.',
    generationNoArtwork: 'Import artwork before generating.',
    generationNothing: 'Preview native generation first.',
    generationApplied: 'Native generation applied. Undo restores the previous layout.',
    generationApplying: 'Applying the generated layout…',
    generationCancelled: 'Native generation preview cancelled. The project is unchanged.',
    generationReady: 'Native generation preview: apply it, or cancel to keep the project unchanged.',
    imagePolicy: 'Native retained regeneration policy mismatch.',
    imageConflict: 'Image size conflicts with retained text or cutting bounds. Choose a smaller size or move the text; the original project is retained.',
    imageNotMixed: 'Image size regeneration needs a mixed project with retained text.',
    invalidGeometry: 'Native project has invalid cutting geometry; save refused',
    imageClearance: 'The image cannot be laid out again: the layout as it stands breaks its own cutting clearance.',
    imageReady: 'Image preview: the text stays as it is. Apply it, or cancel to keep the project unchanged.',
    imageApplied: 'Image regenerated; the text was kept. Undo restores the previous layout.',
    imageApplying: 'Applying the regenerated image…',
    glyphPlan: 'Invalid native lettering plan.',
    glyphFrame: 'Font raster differs from native frame.',
    glyphPreview: 'Invalid native lettering preview.',
    glyphMoved: 'The project changed while the lettering was prepared. Preview it again.',
    glyphCancelled: 'Lettering preview cancelled. The project is unchanged.',
    glyphReady: 'Lettering preview: apply it, or cancel to keep the project unchanged.',
    glyphBlocked: 'The lettering conflicts with existing cutting holes or the frame; move or resize it before applying.',
    glyphApplied: 'Lettering applied. Undo restores the previous project.',
    glyphApplying: 'Applying lettering…',
    colorsIdentity: 'Native reviewed color identity mismatch.',
    colorsFrame: 'Rendered artwork differs from the reviewed color frame.',
    colorsPreview: 'Invalid native reviewed color preview.',
    colorsMoved: 'The project changed while the colors were reviewed. Review them again.',
    colorsNoArtwork: 'Import source artwork before Original Image Colors',
    colorsNothing: 'Review the colors first.',
    colorsRetained: 'Color review is available for retained mixed projects only.',
    colorsReady: 'Review the proposed colors. Apply changes colors and policy only; cutting geometry stays fixed.',
    colorsApplied: 'Reviewed colors applied. Undo restores the previous project.',
    colorsApplying: 'Applying the reviewed colors…',
    colorsCancelled: 'Color review cancelled. The project is unchanged.',
    colorsReviewing: 'Reviewing colors…',
    stoneEditIdentity: 'Native stone edit identity mismatch.',
    stoneEditFrame: 'Rendered source frame differs from native editing frame.',
    stoneEditPreview: 'Invalid native stone edit preview.',
    stoneEditShown: 'Native stone edit preview. ',
    stoneEditBlocked: 'Physical or source protection prevents this change.',
    stoneEditWarned: 'Source-edge warning: confirm the checkbox before applying.',
    stoneEditReady: 'Apply commits one undoable change.',
    stoneEditUnchanged: 'Nothing to apply: the stones are already where this edit puts them.',
    stoneEditApplied: 'Native stone edit applied. Undo restores the previous project.',
    stoneEditApplying: 'Applying the stone edit…',
    stoneEditNoArtwork: 'Only imported image artwork can be rendered for a native stone edit.',
    stoneEditNumbers: 'Enter X and Y in millimetres and a palette index of 0 or more.',
    imageAllowance: 'Invalid image hole allowance or precision',
    stoneEditNothing: 'Preview a native stone edit first.',
    stoneEditMoved: 'The project changed while the native stone edit ran. Preview it again.',
    stoneEditCancelled: 'Native stone edit preview cancelled. The project is unchanged.',
    stoneEditRunning: 'Previewing stone edit…',
    ownedPreviewOpen: 'Finish or cancel the open native preview first.',
    ownedRepairIdentity: 'Native repair identity mismatch.',
    ownedRepairFrame: 'Rendered source frame differs from native repair frame.',
    ownedRepairResponse: 'Invalid native repair response.',
    ownedRepairPreview: 'Invalid native repair preview.',
    ownedRepairSuperseded: 'Native repair cancelled or superseded',
    ownedRepairAnalysis: 'Native repair analysis complete: ',
    ownedRepairShown: 'Native repair preview: ',
    ownedRepairReady: 'Apply commits one undoable change.',
    ownedRepairBlocked: 'No safe change is available to apply.',
    ownedRepairLimited: 'Local search budget reached; further opportunities may remain.',
    ownedRepairApplied: 'Native repair applied. Undo restores the previous project.',
    ownedRepairApplying: 'Applying the repair…',
    ownedRepairNoArtwork: 'Only imported image artwork can be rendered for a native repair.',
    ownedRepairNothing: 'Preview native repair first.',
    ownedRepairRunning: 'Repairing…',
    ownedRepairOverlaps: 'Remove overlaps with native cleanup before mixed Smart Repair',
    stoneLimit: 'The design needs more than 50,000 stones; the layout stops there — choose larger stones, a wider gap or a smaller design area',
    stoneLimitTitle: 'More stones than one layout holds',
    stoneLimitEstimate: (count) => `This design needs about ${count.toLocaleString('en-US')} stones, and a layout stops at 50,000: the rest of the design would stay empty. Choose larger stones, a wider gap or a smaller design area — or generate anyway and see where it stops.`,
    stoneLimitGo: 'Generate anyway',
    stoneLimitHeld: 'Generation not started: the design needs more than 50,000 stones.',
    refreshLabel: 'Refresh native project',
    refreshed: 'Native project refreshed from the host.',
    inspectLabel: 'Inspect project for repair',
    inspectTitle: 'Inspect another project?',
    inspectNote: 'Save current work first. The original file stays unchanged.',
    inspectButton: 'Inspect',
    repairRevision: 'Repair inspection revision changed; refresh the native project.',
    repairInvalid: 'Invalid native repair inspection response.',
    repairMetadata: 'Native repair display changed project metadata.',
    repairNotice: 'Overlapping holes: remove overlaps before saving or cutting. Cleanup and Undo/Redo are available; your original layout is retained.',
    repairRefused: 'Not available while the project is open for repair inspection.',
    leaveRepairTitle: 'Close inspection?',
    leaveRepairNote: 'The changes made in this inspection are not saved. Remove the remaining overlaps to save the project, or discard the changes. The original file stays unchanged.',
    leaveRepairDiscard: 'Discard changes',
    savedState: 'Saved · ',
    unsavedState: 'Unsaved changes',
    undid: 'Undid: ',
    redid: 'Redid: ',
    lastChange: 'the last change',
    gestureIdentity: 'Native gesture identity mismatch.',
    previewMismatch: 'Native pointer preview mismatch.',
    largeSelection: 'Large selection: exact placement checked on release.',
    viewChanged: 'View changed; native drag cancelled.',
    dragCancelled: 'Drag cancelled; the stones stay where they were.',
    moved: 'Native-owned stones moved. Undo restores the prior positions.',
    noPlacement: 'No valid ordinary placement; native project retained',
    atFrameEdge: (count) => (count === 1 ? 'The stone is at the frame\'s edge; it cannot move further that way.'
      : 'The stones are at the frame\'s edge; they cannot move further that way.'),
    inTheWay: (count) => (count === 1 ? 'Another stone is in the way; the stone stays where it was.'
      : 'Another stone is in the way; the stones stay where they were.'),
    // A mixed-size project has no move of single stones: its lettering moves as a whole text.
    mixedMove: 'In a mixed-size project only lettering moves, one text at a time: select stones of a single lettering.',
    // Lettering of Text and Effects and of Text Studio is a layer of the composition, laid out again
    // from its recipe: its place is set where the recipe is made.
    studioLetteringMove: 'This lettering was made in Text and Effects and moves there: click Effects, choose its layer, ' +
      'then drag the lettering or press the arrow keys.',
    drawnLetteringMove: 'This lettering was drawn in Text Studio, which sets its place; it does not move here. ' +
      'Click Effects, choose its layer and click Edit in Text Studio to move it there, or hide or remove it.',
    letteringMoved: 'Lettering moved. Undo restores it where it was.',
    letteringMoveBlocked: 'The lettering would overlap cutting holes or leave the frame there. It stays where it was.',
    finishGesture: 'Finish the pointer gesture first.',
    enableLabel: 'Preview native mixed activation',
    enableIdentity: 'Native activation identity mismatch.',
    enablePreview: 'Invalid native activation preview.',
    enableSuperseded: 'Native activation preview cancelled or superseded',
    enableReady: 'Native activation preview: centers and counts unchanged. Apply commits one undoable change.',
    enableBlocked: 'Native activation preview blocked by cutting-hole clearance or bounds.',
    enableApplied: 'Native mixed activation applied. Undo restores the previous project.',
    enableApplying: 'Switching the project to mixed stones…',
    sizesLabel: 'Preview native selected size',
    sizesIdentity: 'Native sizing identity mismatch.',
    sizesPreview: 'Invalid native sizing preview.',
    sizesSuperseded: 'Native size preview cancelled or superseded',
    sizesReady: 'Native size preview: centers and counts unchanged. Apply commits one undoable change.',
    sizesBlocked: 'Native size preview blocked by cutting-hole clearance or bounds.',
    sizesApplied: 'Native selected size applied. Undo restores the previous project.',
    sizesApplying: 'Applying the stone size…',
    mixedNothing: 'Preview a native mixed edit first.',
    mixedCancelled: 'Native mixed edit preview cancelled. The project is unchanged.',
    portraitGesture: 'Finish the current pointer gesture first.',
    portraitSuperseded: 'Portrait cancelled or superseded',
    portraitBinding: 'Native portrait binding mismatch.',
    portraitPreview: 'Incomplete native portrait preview. Existing project retained.',
    portraitGenerating: 'Generating the portrait locally. Existing artwork is retained until Apply.',
    portraitNoPhoto: 'Import the photograph into the project before generating.',
    portraitReady: (size, count) => `${size} portrait preview: ${count.toLocaleString()} stones. Apply to commit one undoable change, or Cancel to retain the project.`,
    portraitNothing: 'Preview a native fill first.',
    portraitApplied: 'Native portrait applied. Undo restores the previous project.',
    portraitApplying: 'Applying the portrait…',
  });

  const MOVE_ALGORITHM = 'owned-move-g141-v1';
  const MOVE_PREVIEW_LIMIT = 128;  // larger selections are placed exactly on release only
  const MOVE_MIN_DRAG = 0.05;      // mm: a shorter drag is a click and moves nothing
  const MOVE_RECEIPTS = 200;

  // What an edit did, in a few words, for the undo and redo reports.
  const SETTING_NAMES = Object.freeze({ spacing: 'stone spacing', mode: 'layout style', size: 'stone size',
    color_mode: 'colour choice', color_limit: 'colour limit', single_color: 'single colour', foreground: 'foreground',
    outline_color: 'outline colour' });
  const FLAG_NAMES = Object.freeze({ invert: 'invert light / dark selection', ignoreWhite: 'ignore near-white background' });
  const { stonesText, countText } = shell;
  const coloursText = (count) => `${countText(count)} unused ${count === 1 ? 'colour' : 'colours'}`;
  // Of the stones a restore named, those it moved: a stone already at its original position is
  // left as it was. The edit keeps every stone at its index. Without `after` (the name sent before
  // the answer), those it is to move: a restore moves every stone it names back, or none.
  function restoredCount(selected, before, after) {
    if (!Array.isArray(selected) || !Array.isArray(before)) return 0;
    if (after === null) {
      return selected.filter((index) => isObject(before[index]) &&
        (before[index].x !== before[index].homeX || before[index].y !== before[index].homeY)).length;
    }
    if (!Array.isArray(after)) return 0;
    return selected.filter((index) => isObject(before[index]) && isObject(after[index]) &&
      (before[index].x !== after[index].x || before[index].y !== after[index].y)).length;
  }
  // An artwork setting intent by the name the artwork panel gives the setting, where it has one.
  function settingName(given) {
    const intent = isObject(given) ? given : {};
    if (intent.setting === 'number' || intent.setting === 'flag') {
      const limits = isObject(window.KVSourceFrame) ? window.KVSourceFrame.settingLimits : null;
      const label = limits && isObject(limits[intent.field]) ? limits[intent.field].label : FLAG_NAMES[intent.field];
      return typeof label === 'string' ? label.toLowerCase() : String(intent.field);
    }
    return SETTING_NAMES[intent.setting] ?? 'setting';
  }
  // `before` and `after`: the stone lists the edit went from and to. `after` null: the name the
  // step is sent with, before the answer tells what it did (see stepLabelOf).
  // The alignment modes that spread the stones evenly rather than line them up: their report and the
  // name of their step both say "distribute".
  const spreadsStones = (mode) => mode === 'distributeX' || mode === 'distributeY';

  function describeChange(change, before, after) {
    const count = Array.isArray(change.selected) ? change.selected.length : 0;
    switch (change.action) {
      case 'delete': return `delete ${stonesText(count)}`;
      case 'add': return `add ${stonesText(1)}`;
      case 'duplicate': return `duplicate ${stonesText(count)}`;
      case 'align': return `${spreadsStones(change.mode) ? 'distribute' : 'align'} ${stonesText(count)}`;
      case 'restore_positions': return `restore ${stonesText(restoredCount(change.selected, before, after))}`;
      case 'frame_artwork': return 'fit artwork';
      case 'prepare_artwork': return 'clear layout';
      case 'rename': return 'rename';
      case 'cutting_machine': return 'choose cutting machine';
      case 'recolor': return `recolour ${stonesText(count)}`;
      case 'layer_visibility': return change.hidden ? 'hide colour' : 'show colour';
      case 'remove_layers': return `remove ${coloursText(Array.isArray(change.layers) ? change.layers.length : 0)}`;
      // The one action both protects and releases: the flags it left say which it did, so that an
      // undo of a release is not reported as an undo of a protection. Before the answer, the host's
      // rule tells: it releases only stones that are all protected.
      case 'toggle_repair_protection': {
        const truthy = window.KVStoneRules.truthy;
        const protectedAfter = after === null ?
          !(Array.isArray(change.selected) && Array.isArray(before) && count > 0 &&
            change.selected.every((index) => isObject(before[index]) && before[index].repairProtected === true)) :
          Array.isArray(change.selected) && Array.isArray(after) && count > 0 &&
            change.selected.every((index) => isObject(after[index]) && truthy(after[index].repairProtected));
        return protectedAfter ? `protect ${stonesText(count)} from repair` : `release ${stonesText(count)} from repair protection`;
      }
      // Named after the clean-up the menu offered. Only the answer tells how many stones it took,
      // and the step is named when it is sent: a count known to this window alone would name the
      // step otherwise here than in the other windows and in this page started again. The line
      // that reports the clean-up gives the count.
      case 'cleanup': {
        const kind = CLEANUP_KINDS[change.mode];
        return kind === undefined ? 'clean up stones' : `remove ${kind} stones`;
      }
      case 'text': return isObject(change.intent) && change.intent.operation === 'remove' ? 'remove text' : 'recolour text';
      case 'artwork_setting': return `change ${settingName(change.intent)}`;
      case 'artwork_settings': {
        const intents = Array.isArray(change.intents) ? change.intents : [];
        const frame = window.KVSourceFrame;
        const framingKeys = isObject(frame) && Array.isArray(frame.framingKeys) ? frame.framingKeys : [];
        const framing = intents.length > 0 && intents.every((intent) => isObject(intent) && intent.setting === 'number' &&
          framingKeys.includes(intent.field));
        if (framing) return 'change framing';
        // One or two settings at once (a design's or the lettering's style and stone size) are
        // named as the panel names them; more are counted.
        return intents.length > 0 && intents.length <= 2 ? `change ${intents.map(settingName).join(' and ')}` :
          `change ${intents.length} settings`;
      }
      default: return typeof change.action === 'string' ? change.action.replace(/_/g, ' ') : 'change';
    }
  }

  // The owned job commands, by job kind.
  const OWNED_JOB_COMMANDS = Object.freeze({
    generation: 'native_project_generation_g143',
    image: 'native_project_image_g160',
    colors: 'native_project_colors_g169',
    enable: 'native_project_enable_g158',
    sizes: 'native_project_sizes_g157',
    stones: 'native_project_stones_g154',
    repair: 'native_project_repair_g153',
    glyph: 'native_project_glyph_g165',
    portrait: 'native_project_portrait_g258',
  });
  const GENERATION_ALGORITHM = 'owned-generation-g143-v1';
  const IMAGE_ALGORITHM = 'owned-image-g160-v1';
  const GLYPH_ALGORITHM = 'owned-glyph-g165-v1';
  const PORTRAIT_ALGORITHM = 'owned-portrait-g258-v1';
  const PORTRAIT_INTERPRETATION = 'p06-p10-p12-mask-only-v1';
  const PORTRAIT_SIDE = 640;
  const PORTRAIT_FRAME_BYTES = PORTRAIT_SIDE * PORTRAIT_SIDE * 3;
  const PORTRAIT_CHUNK_BYTES = 65536;
  const GLYPH_CHUNK_BYTES = 65536;
  const IMAGE_STONE_SIZES = Object.freeze(['SS3', 'SS4', 'SS5', 'SS6', 'SS8', 'SS10', 'SS12', 'SS16', 'SS20', 'SS30', 'SS34', 'SS40']);
  const GENERATION_CHUNK_BYTES = 1048576;
  const MAX_GENERATED_STONES = 50000;
  const DEFAULT_GENERATION_COLOR = '#7655c5';
  const FILLING_MODES = new Set(['fill', 'silhouette']);
  const COLORS_ALGORITHM = 'owned-colors-g169-v1';
  const COLORS_CHUNK_BYTES = 65536;
  const RETAINED_FORMAT = 'Corvenstead70ADevelopment';
  const COLOR_MODES = Object.freeze([['legacy', 'Legacy Colors'], ['original', 'Original Image Colors']]);
  const COLOR_CAPS = Object.freeze([4, 6, 8]);
  const MAX_PREVIEW_RADIUS = 7;  // mm: no hole of a named stone size is larger
  // The mixed edits: the contract and texts of each kind, and the most stones a preview may show.
  const MIXED_KINDS = Object.freeze({
    enable: Object.freeze({ algorithm: 'owned-enable-g158-v1', identity: 'enableIdentity', preview: 'enablePreview',
      superseded: 'enableSuperseded', ready: 'enableReady', blocked: 'enableBlocked', applied: 'enableApplied',
      applying: 'enableApplying',
      step: 'switch to mixed stones' }),
    sizes: Object.freeze({ algorithm: 'owned-sizes-g157-v1', identity: 'sizesIdentity', preview: 'sizesPreview',
      superseded: 'sizesSuperseded', ready: 'sizesReady', blocked: 'sizesBlocked', applied: 'sizesApplied',
      applying: 'sizesApplying',
      step: 'change the selected stones\' size' }),
  });
  const MAX_MIXED_STONES = 50000;
  const STONE_SIZES = Object.freeze(['SS3', 'SS4', 'SS5', 'SS6', 'SS8', 'SS10', 'SS12', 'SS16', 'SS20', 'SS30',
    'SS34', 'SS40']);
  const DEFAULT_SIZE_CHOICE = 'SS6';

  const { byId, element, invoke, isObject } = shell;

  // ---- Reply checks and the document mirror -----------------------------------------------------

  const safeAtLeast = (value, least) => Number.isSafeInteger(value) && value >= least;
  const depth = (value) => Number.isSafeInteger(value) && value >= 0 && value <= MAX_HISTORY_DEPTH;
  // The host's identity of the step an undo or redo would take next: null for none, and where a
  // reply does not say.
  const stepIdentity = (value) => (value === undefined || value === null ? null : safeAtLeast(value, 1) ? value : undefined);
  // The name the host keeps with a step, as the window that made it sent it: null for none (an
  // unnamed step, a host that does not say), undefined for a name the host would refuse.
  const MAX_STEP_LABEL_BYTES = 120;
  const CONTROL_CHARACTER = /[\u0000-\u001f\u007f-\u009f]/;
  const acceptableStepLabel = (label) => typeof label === 'string' && label !== '' &&
    utf8Length(label) <= MAX_STEP_LABEL_BYTES && !CONTROL_CHARACTER.test(label);
  const stepLabel = (value) => (value === undefined || value === null ? null : acceptableStepLabel(value) ? value : undefined);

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
      depth(reply.redoDepth) &&
      stepIdentity(reply.undoStep) !== undefined &&
      stepIdentity(reply.redoStep) !== undefined &&
      stepLabel(reply.undoLabel) !== undefined &&
      stepLabel(reply.redoLabel) !== undefined;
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
      undoStep: stepIdentity(reply.undoStep),
      redoStep: stepIdentity(reply.redoStep),
      undoLabel: stepLabel(reply.undoLabel),
      redoLabel: stepLabel(reply.redoLabel),
      documentText: reply.documentText,
      root,
      body: found.body,
      bodyPath: found.path,
      certified: reply.legacyGridCertified === true && root.format === PLAIN_FORMAT && root.version === 1,
      repair: null,
    };
  }

  // The objects of a mirror's document from its root down to its body, the root first: a project
  // wrapped by a later form (mixed stones, a repair) keeps what it held in the body it was.
  function nodesToBody(current) {
    const nodes = [];
    let node = current.root;
    for (let level = 0; level <= current.bodyPath.length && isObject(node); level += 1) {
      nodes.push(node);
      node = node[current.bodyPath[level]];
    }
    return nodes;
  }

  // JSON text with every object's members in ascending order: equal values give equal texts.
  function canonical(value) {
    if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
    if (isObject(value)) {
      return `{${Object.keys(value).sort().map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`).join(',')}}`;
    }
    return JSON.stringify(value);
  }

  // The holes whose discs overlap, as index pairs in document order. A stone's hole is the one the
  // host cuts: in a mixed-size project the size catalogue's, else the project's stone diameter plus
  // its hole extra.
  function overlappingPairs(root, body) {
    const options = isObject(body.options) ? body.options : {};
    const plain = ((Number.isFinite(options.diameter) ? options.diameter : 0) +
      (Number.isFinite(options.holeExtra) ? options.holeExtra : 0)) / 2;
    const mixed = window.KVStoneRules.mixedRecord(root, body);
    const holeOf = mixed !== null ? window.KVStoneRules.shownHoleReader(mixed, plain) : () => plain;
    const holes = body.stones.map((stone) => {
      if (!isObject(stone) || !Number.isFinite(stone.x) || !Number.isFinite(stone.y)) return null;
      return { x: stone.x, y: stone.y, r: holeOf(stone) };
    });
    const widest = holes.reduce((most, hole) => (hole === null ? most : Math.max(most, hole.r)), 0);
    const order = holes.map((hole, index) => index).filter((index) => holes[index] !== null)
      .sort((a, b) => holes[a].x - holes[b].x);
    const pairs = [];
    for (let i = 0; i < order.length; i += 1) {
      const a = holes[order[i]];
      for (let j = i + 1; j < order.length; j += 1) {
        const b = holes[order[j]];
        if (b.x - a.x >= a.r + widest) break;
        if (Math.hypot(a.x - b.x, a.y - b.y) < a.r + b.r) pairs.push([Math.min(order[i], order[j]), Math.max(order[i], order[j])]);
      }
    }
    return pairs.sort((p, q) => p[0] - q[0] || p[1] - q[1]).map(([a, b]) => ({ a: holes[a], b: holes[b] }));
  }

  // A read reply with the repair inspection, checked against the snapshot it re-reads. Resolves
  // to the mirror with its repair view, or an Error with the page's sentence.
  function readInspection(reply, first) {
    const next = readSnapshot(reply, first.session);
    if (next.documentText !== first.documentText || next.revision !== first.revision) throw new Error(TEXT.repairRevision);
    const record = isObject(reply) ? reply.repairInspection175 : undefined;
    const valid = isObject(record) && record.schema === 1 && record.algorithm === REPAIR_ALGORITHM &&
      record.session === next.session && record.revision === next.revision &&
      record.count === next.body.stones.length && record.unsafe === true &&
      typeof record.shellText === 'string' && record.shellText.length <= MAX_SHELL_CHARS;
    if (!valid) throw new Error(TEXT.repairInvalid);
    let shell;
    try {
      shell = JSON.parse(record.shellText);
    } catch (_) {
      throw new Error(TEXT.repairInvalid);
    }
    const emptied = JSON.parse(next.documentText);
    const emptiedBody = findBody(emptied);
    emptiedBody.body.stones = [];
    const shown = findBody(shell);
    if (!shown || canonical(shell) !== canonical(emptied)) throw new Error(TEXT.repairMetadata);
    next.repair = { shellRoot: shell, shellBody: shown.body, pairs: overlappingPairs(next.root, next.body) };
    return next;
  }

  // ---- State ------------------------------------------------------------------------------------

  let mirror = null;      // the attached session's latest snapshot, or null
  // The session attached through "Inspect project for repair", or null: its mode ends once nothing
  // overlaps, and an undo or redo there may bring the overlapping holes, and so the mode, back.
  let inspectedSession = null;
  // Owned jobs and move gestures the host may still hold for the attached session, by "kind:job":
  // begun, and neither let go, applied nor dropped. A page started again lets them go, since nothing
  // else on it knows them and the host would keep refusing a new one of their kind for the rest of
  // their life.
  const liveJobs = new Map();
  const MAX_LIVE_JOBS = 16;
  const MOVE_JOB_KIND = 'move';
  let fileName = '';
  let origin = null;      // how the attached project came: "new" or "file"
  let selection = [];
  // The steps made on this page, newest last, for the undo and redo reports; the host holds the
  // history itself, and a step made elsewhere is reported as "the last change" (an empty name
  // holds its place in the list).
  let undoSteps = [];
  let redoSteps = [];
  // The names of the page's own edits by the host's identity of each step: where a refresh left the
  // lists above guessing whose a step is (another window undid it and made it again), the identity
  // still tells, and Undo and Redo name it.
  const namedSteps = new Map();  // step identity -> name, oldest first
  // The host's revision and history depths the step names above describe, counting the page's
  // own steps as it makes them. A snapshot that finds the host elsewhere (a refresh) has brought
  // in steps made on the host; a page started again takes the names back only for that same
  // revision, since any other history may hold other steps.
  let stepsAt = null;  // { revision, undo, redo }
  // Redo steps at the bottom of the host's redo history that are not the user's: trial edits a
  // script made and undid again (see setAsideRedo). They stay there until an edit clears the
  // history; redo never replays them, and the history shown does not count them.
  let hiddenRedo = 0;
  // Where the project stood when a file last took it (a save, or the file it was opened from), and
  // when the library entry the workspace is linked to last took it, in steps of the host's history: `steps` undos take it back there, a negative count that many
  // redos. The host counts a revision for every step, an undo too, so no revision ever names the
  // saved state again; the page follows the history one step at a time instead. `marks` is the
  // shell's unsaved mark the page expects if nothing but those steps changed the work: a change the
  // page keeps beside the session is not in the host's history, so a mark of its own forgets the
  // saved point, as does anything the page cannot follow step by step.
  // `file` is the state line of the project file that holds the saved state, null when only the
  // library entry holds it: going back there must not make that entry count as a file, which would
  // keep the work saved after the entry went to the trash. The newest point comes last.
  let savedPoints = [];  // [{ session, revision, undoDepth, redoDepth, steps, marks, state, file, library }]
  let jobCounter = 0;
  let pending = 0;        // queued or running project operations
  let move = null;        // the move gesture in progress (see beginMove)
  let workingLine = null; // the `working` line of the edit the host works on, while it is shown (see edit)
  let moveEnding = Promise.resolve();  // the last ended gesture's cancel, answered or not
  const moveReceipts = [];
  let queue = Promise.resolve();
  let queued = 0;         // project operations ever queued: what came after a given one

  const nextJobId = () => {
    jobCounter += 1;
    return JOB_BASE + jobCounter;
  };

  // One project operation at a time; a failure does not stop the ones queued behind it. None
  // starts while a move gesture holds the stones. The shell counts it as running from the moment it
  // is queued: a second press handled in the same turn of the page (a key and a click together)
  // must find the page busy, not slip in before the first operation's turn comes and go out for
  // the project as it was.
  function enqueue(operation) {
    if (move !== null) throw new Error(TEXT.finishGesture);
    pending += 1;
    queued += 1;
    showMixedEditing();
    projectStateChanged();
    const ahead = queue;
    const run = shell.runOperation(() => ahead.then(operation));
    queue = run.then(() => undefined, () => undefined);
    return run.finally(() => {
      pending -= 1;
      showMixedEditing();
      projectStateChanged();
    });
  }

  // The controls of other scripts that follow the selection or the running work (`busy`) hear of
  // each change at once: a step that failed leaves the mirror as it was, so no new mirror tells them.
  function projectStateChanged() {
    document.dispatchEvent(new CustomEvent('kv:project-state'));
  }

  // ---- What the page shows ----------------------------------------------------------------------

  const nameField = byId('projectName');
  const stateLabel = byId('projectState');
  const stage = byId('kv-stage');
  let summary = null;

  // The toolbar's project buttons of this layer, placed after "Project workspace".
  function toolbarButton(id, label) {
    const anchor = byId('open');
    if (!anchor || !anchor.parentNode) return null;
    const button = document.createElement('button');
    button.type = 'button';
    button.id = id;
    button.textContent = label;
    anchor.after(button);
    return button;
  }
  const refreshButton = toolbarButton('refreshProject', TEXT.refreshLabel);
  const inspectButton = toolbarButton('inspectProject', TEXT.inspectLabel);
  let notice = null;

  // Repair inspection: only looking, undo and redo, the clean-ups, refresh and leaving stay
  // available. The controls this mode switched off are switched back on when it ends.
  const REPAIR_KEEPS = new Set(['inspectProject', 'refreshProject', 'undo', 'redo', 'repairClose',
    'kv-confirm-ok', 'kv-confirm-cancel', 'repairRemoveOverlap', 'repairRemoveIsolated']);
  const REPAIR_TOOLS = new Set(['select', 'pan']);
  const repairDisabled = new Set();

  function keptInRepair(control) {
    if (REPAIR_KEEPS.has(control.id)) return true;
    if (control.closest('.kv-stage-tools')) {
      if (control.dataset.tool) return REPAIR_TOOLS.has(control.dataset.tool);
      return control.tagName === 'BUTTON';  // zoom out, zoom in and fit
    }
    return control.closest('dialog') !== null;
  }

  // Also run after the other views redrew from a new mirror, since they enable their own controls.
  function holdControls() {
    const controls = document.querySelectorAll('button, input, select, textarea');
    for (const control of controls) {
      if (control.disabled || keptInRepair(control)) continue;
      control.disabled = true;
      repairDisabled.add(control);
    }
    const view = stoneView();
    if (view && !REPAIR_TOOLS.has(view.tool)) view.tool = 'select';
  }

  function showRepairMode(on) {
    document.body.toggleAttribute('data-kv-repair', on);
    if (on) {
      holdControls();
    } else {
      for (const control of repairDisabled) control.disabled = false;
      repairDisabled.clear();
    }
    if (stage) {
      if (!notice) {
        notice = document.createElement('div');
        notice.id = 'kv-repair';
        notice.className = 'kv-repair';
        const text = document.createElement('p');
        text.id = 'kv-repair-notice';
        text.setAttribute('role', 'alert');
        notice.append(text);
        // The clean-ups thin the layout on the host; each is one undoable edit, and the mode ends
        // by itself once the re-read finds nothing overlapping.
        for (const [id, label, mode] of [['repairRemoveOverlap', 'Remove overlapping stones', 'remove_overlap'],
          ['repairRemoveIsolated', 'Remove isolated stones', 'remove_isolated']]) {
          const button = document.createElement('button');
          button.type = 'button';
          button.id = id;
          button.textContent = label;
          button.addEventListener('click', window.safe(shell.unlessBusy(() => cleanup(mode))));
          notice.append(button);
        }
        const leave = document.createElement('button');
        leave.type = 'button';
        leave.id = 'repairClose';
        leave.textContent = 'Close inspection';
        leave.addEventListener('click', window.safe(leaveInspection));
        notice.append(leave);
        stage.append(notice);
      }
      notice.hidden = !on;
      notice.firstChild.textContent = on ? TEXT.repairNotice : '';
    }
  }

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
    const chosen = selection.length > 0 ? ` · ${countText(selection.length)} selected` : '';
    return `${stonesText(stones)}${chosen}${size}`;
  }

  function render() {
    const active = mirror !== null;
    const repairing = active && mirror.repair !== null;
    // Leaving the mode first gives back the controls it held; the states below then decide.
    if (!repairing && document.body.hasAttribute('data-kv-repair')) showRepairMode(false);
    if (nameField) {
      nameField.disabled = !active;
      if (document.activeElement !== nameField) {
        nameField.value = active && typeof mirror.body.name === 'string' ? mirror.body.name : '';
      }
    }
    shell.setActionEnabled('save', active);
    shell.setActionEnabled('export', active);
    shell.setActionEnabled('delete', active);
    shell.setActionEnabled('restorePositions', active);
    shell.setActionEnabled('undo', active && mirror.canUndo);
    shell.setActionEnabled('redo', active && mirror.canRedo);
    if (refreshButton) refreshButton.disabled = !active;
    document.body.toggleAttribute('data-kv-project', active);
    if (active) showSummary(describe(mirror));
    else if (summary) summary.textContent = '';
    showGeneration();
    showColors();
    showMixedEditing();
    showStoneEdit();
    if (repairing) showRepairMode(true);
  }

  const LAST_PREVIEW_LINES = Object.freeze([TEXT.previewStale, TEXT.previewExpired, TEXT.generationCancelled,
    TEXT.glyphCancelled, TEXT.generationReady, TEXT.glyphReady, TEXT.imageReady, TEXT.stoneLimit]);

  const { replaceStandingStatus } = shell;

  // A held preview's line, said once it is shown, is kept with it: once the preview is let go
  // because the project moved on, a line still saying it (asking for its Apply, or what it found)
  // would speak of a preview that is gone and point at a button that is off.
  function sayShown(held, text, tone) {
    held.shownLine = text;
    window.status(text, tone);
  }

  function leaveShownLine(held) {
    if (typeof held.shownLine === 'string') replaceStandingStatus(held.shownLine, TEXT.previewStale, 'warning');
  }

  // A held job is made of one state of the project. Once `next` is another (an edit, an undo,
  // another session) the job is let go, and the answer is true when its panel's note is to say why:
  // it had shown a preview and the project is still the same one, and the line it put up gives way.
  // Null while the job is still of the state shown, or when nothing is held.
  function letGoOfStale(held, drop, next) {
    if (held === null || (next !== null && next.session === held.session && next.revision === held.revision)) return null;
    const stale = next !== null && next.session === held.session && held.preview !== null;
    if (stale) leaveShownLine(held);
    drop(held).catch(() => undefined);
    return stale;
  }

  // `step` says what moved the document: "undo" or "redo" of the host's history, or "change" for
  // a new step of it; anything else forgets where the saved state lies.
  function load(next, step = null) {
    followSavedPoint(next, step);
    noteDocumentSize(next);
    // A generation held for another project (closed, or replaced by a new one) is cancelled.
    if (generation !== null && (next === null || next.session !== generation.session)) {
      dropGeneration(generation).catch(() => undefined);
    }
    // A finished preview was made of one revision: once the document moves on under it (an undo,
    // another import) its apply could only be refused, so the job is let go and the note says why.
    if (generation !== null && next !== null && next.session === generation.session &&
        next.revision !== generation.revision && generation.preview !== null && !generation.ended) {
      staleGeneration = generation.kind;
      leaveShownLine(generation);
      dropGeneration(generation).catch(() => undefined);
      // A line saying that the change is under way is about to go as well; whatever the change
      // reports of its own (an undo, a refusal) comes after and stays.
      if (workingLine !== null) replaceStandingStatus(workingLine, TEXT.previewStale, 'warning');
    }
    const anotherSession = () => next === null || mirror === null || next.session !== mirror.session;
    if (anotherSession()) staleGeneration = null;
    // So is a colour review: its proposal colours the stones of one revision, and drawn over another
    // it shows stones that are gone; its apply could only be refused.
    colorsStale = letGoOfStale(colors, dropColors, next) ?? colorsStale;
    if (anotherSession()) colorsStale = false;
    // So is a preview of new stone sizes or of the mixed activation.
    mixedEditStale = letGoOfStale(mixedEdit, dropMixedEdit, next) ?? mixedEditStale;
    if (anotherSession()) mixedEditStale = false;
    // A repair proposal is made of one state of the project too: once the document moves on under
    // it (an edit, an undo) its apply could only be refused and its drawing shows stones that are
    // gone.
    ownedRepairStale = letGoOfStale(ownedRepair, dropOwnedRepair, next) ?? ownedRepairStale;
    if (anotherSession()) ownedRepairStale = false;
    // A stone edit previews one state of the project: any other state (an undo, a redo) leaves that
    // preview.
    stoneEditStale = letGoOfStale(stoneEdit, dropStoneEdit, next) ?? stoneEditStale;
    if (anotherSession()) stoneEditStale = false;
    if (anotherSession()) {
      hiddenRedo = 0;
      namedSteps.clear();
    }
    else hiddenRedo = Math.min(hiddenRedo, next.redoDepth);
    if (next !== null) next.canRedo = next.redoDepth > hiddenRedo;
    // Closing a session lets its jobs go on the host.
    if (anotherSession()) liveJobs.clear();
    if (next !== null && (mirror === null || next.session !== mirror.session)) {
      noteSeenSessions({ seen: Math.max(seenSessions().seen, next.session), pending: false });
      holdSession(next.session);
    }
    if (mirror !== null && (next === null || next.session !== mirror.session)) letSessionGo(mirror.session);
    mirror = next;
    keepSessionForReload();
    // Indices of a changed stone list no longer name the same stones.
    selection = [];
    render();
    // Views of the document (the stone view) redraw from the new mirror.
    document.dispatchEvent(new CustomEvent('kv:project-mirror', { detail: publicStatus() }));
    if (mirror !== null && mirror.repair !== null) holdControls();
  }

  // ---- Sessions ---------------------------------------------------------------------------------

  function closeSession(session, revision) {
    return invoke('native_project_close_g139', { session, expectedRevision: revision });
  }

  // The host makes a session for a create or an open even when the page that asked is lost before
  // the answer comes (a reload, a lost page process); nobody can reach it then, and its place in
  // the host's four stays taken until the program ends. The page notes the highest session number
  // it has shown, and that a request which may make a session is under way until its session is
  // shown or let go; a page started after such a request lets go the sessions numbered above it
  // that nobody has changed: each holds only the file, the library copy or the empty project it
  // was made of. A refused request leaves the note behind, which costs the next start a few reads.
  const SEEN_SESSIONS_KEY = 'corvenstead.projectSessionsSeen';
  const MAX_LOST_SESSIONS = 4;  // the host keeps no more sessions than this at once

  function seenSessions() {
    try {
      const seen = JSON.parse(window.sessionStorage.getItem(SEEN_SESSIONS_KEY) || 'null');
      if (isObject(seen) && safeAtLeast(seen.seen, 0) && typeof seen.pending === 'boolean') return seen;
    } catch (_) {
      // Unreadable: nothing is known, and nothing is let go.
    }
    return { seen: 0, pending: false };
  }

  function noteSeenSessions(change) {
    try {
      window.sessionStorage.setItem(SEEN_SESSIONS_KEY, JSON.stringify({ ...seenSessions(), ...change }));
    } catch (_) {
      // Without the page's session storage a lost request's session stays until the program ends.
    }
  }

  // Tabs of one browser share the host's sessions, so a session above the number a page noted may
  // be another tab's project, untouched yet. Each page therefore holds a browser lock named after
  // every session it was answered with or shows, and a shared lock while a request that may make a
  // session is under way; the browser lets a page's locks go with the page. A page started again
  // looks for lost sessions only once no other page's request is under way, and passes over every
  // session some page holds or waits for. Where the browser offers no locks the host serves one
  // page only.
  const locks = window.navigator && window.navigator.locks && typeof window.navigator.locks.request === 'function' &&
    typeof window.navigator.locks.query === 'function' ? window.navigator.locks : null;
  const SESSION_LOCK_PREFIX = 'corvenstead.projectSession.';
  const SESSION_REQUEST_LOCK = 'corvenstead.projectSessionRequest';

  // Between a page going and the page started in its place holding its lock again, the session it
  // shows is held by no page. A page going therefore leaves a note, shared by the tabs, that its
  // session is on its way to the next page; the note counts for a short while only, since a tab
  // closed for good never takes it back.
  const LEAVING_KEY = 'corvenstead.projectSessionsLeaving';
  const LEAVING_LIFE_MS = 30000;

  function leavingSessions() {
    try {
      const notes = JSON.parse(window.localStorage.getItem(LEAVING_KEY) || 'null');
      if (!isObject(notes)) return {};
      const now = Date.now();
      return Object.fromEntries(Object.entries(notes).filter(([, at]) =>
        typeof at === 'number' && at <= now && now - at < LEAVING_LIFE_MS));
    } catch (_) {
      return {};
    }
  }

  function noteLeaving(session, leaving) {
    try {
      const notes = leavingSessions();
      if (leaving) notes[session] = Date.now();
      else delete notes[session];
      if (Object.keys(notes).length === 0) window.localStorage.removeItem(LEAVING_KEY);
      else window.localStorage.setItem(LEAVING_KEY, JSON.stringify(notes));
    } catch (_) {
      // Without shared storage a tab started again at the same moment as another may lose an
      // untouched project: it holds only the file, library copy or empty project it was made of.
    }
  }

  // Each resolves once the lock is held (or cannot be had).
  const sessionLocks = window.KVHeldLocks.heldLocks(locks, SESSION_LOCK_PREFIX);
  const holdSession = (session) => sessionLocks.hold(session);
  const letSessionGo = (session) => sessionLocks.letGo(session);

  function sessionRequest(command, args) {
    noteSeenSessions({ pending: true });
    if (locks === null) return invoke(command, args);
    return locks.request(SESSION_REQUEST_LOCK, { mode: 'shared' }, async () => {
      const reply = await invoke(command, args);
      // Held before the request's lock goes, so that no page looking for lost sessions meets it free.
      // A page the browser has not yet let go of may still hold that number (a host started again
      // under an open tab): the request does not wait for it longer than a moment.
      if (isObject(reply) && safeAtLeast(reply.session, 1)) {
        await Promise.race([holdSession(reply.session), pause(LOCK_WAIT_MS)]);
      }
      return reply;
    });
  }

  const LOCK_WAIT_MS = 2000;
  const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // `keep`: the session the page takes back, never let go here.
  async function closeLostSessions(keep) {
    if (!seenSessions().pending) return;
    if (locks === null) return closeUntakenLostSessions(keep, new Set());
    const scan = async () => {
      // The notes are read before the locks: a new page lets its note go only once it holds the lock.
      const taken = new Set(Object.keys(leavingSessions()).map(Number));
      const { held, pending } = await locks.query();
      for (const { name } of [...(held || []), ...(pending || [])]) {
        if (typeof name === 'string' && name.startsWith(SESSION_LOCK_PREFIX)) {
          taken.add(Number(name.slice(SESSION_LOCK_PREFIX.length)));
        }
      }
      return closeUntakenLostSessions(keep, taken);
    };
    // The lost page's own request lock goes with that page; should the browser keep it longer, the
    // page does not wait for it past a few seconds, and still passes over every session held.
    const giveUp = new AbortController();
    const timer = setTimeout(() => giveUp.abort(), 5 * LOCK_WAIT_MS);
    try {
      return await locks.request(SESSION_REQUEST_LOCK, { signal: giveUp.signal }, scan);
    } catch (failure) {
      if (!giveUp.signal.aborted) throw failure;
      return scan();
    } finally {
      clearTimeout(timer);
    }
  }

  // `taken`: the sessions some page holds, waits for or is handing on to the page after it.
  async function closeUntakenLostSessions(keep, taken) {
    const { seen } = seenSessions();
    let highest = seen;
    for (let session = seen + 1; session <= seen + MAX_LOST_SESSIONS; session += 1) {
      let reply;
      try {
        reply = await invoke('native_project_read_g139', { session, expectedRevision: null });
      } catch (_) {
        continue;  // not there, or not this page's
      }
      if (!isObject(reply) || reply.session !== session) continue;
      highest = session;
      if (session === keep || reply.revision !== 0 || reply.undoDepth !== 0 || reply.redoDepth !== 0) continue;
      if (taken.has(session)) continue;  // another page's
      await closeSession(session, 0).catch(() => undefined);
    }
    noteSeenSessions({ seen: highest, pending: false });
  }

  // A session the page will not keep (a refused reply or a failed attach): closed, quietly.
  async function discardReply(reply) {
    if (!isObject(reply) || !safeAtLeast(reply.session, 1)) return;
    const revision = safeAtLeast(reply.revision, 0) ? reply.revision : 0;
    await closeSession(reply.session, revision).catch(() => undefined);
    if (mirror === null || mirror.session !== reply.session) letSessionGo(reply.session);
    noteSeenSessions({ seen: Math.max(seenSessions().seen, reply.session), pending: false });
  }

  // Warnings the mirror's listeners raise while a project is being shown (a project file's cutting
  // machine this page cannot read): the status of the open itself would cover them at once, so
  // they are gathered and follow it on the same line.
  let openNotices = null;

  function warnAfterOpen(text) {
    const shown = String(text ?? '');
    if (shown === '') return;
    if (openNotices !== null) openNotices.push(shown);
    else window.status(shown, 'warning');
  }

  // The project shown before a new or opened one, closed once that one shows. One closed elsewhere
  // already leaves nothing to close; one another window moved on since is that window's to close
  // (the host refuses it at the revision shown here, which keeps that window's work). Neither may
  // keep the page on it: every New and Open would fail on the same close, and the page could show
  // no other project again.
  async function closeReplaced(shown) {
    try {
      await closeSession(shown.session, shown.revision);
    } catch (failure) {
      const text = shell.failureText(failure);
      if (text !== TEXT.sessionUnavailable && text !== TEXT.revisionMismatch) throw failure;
    }
  }

  // The release named by the open's reply as the newer one that wrote the project, or null: the
  // host sets the release the file names against its own and names it in the reply only when it is
  // newer.
  function namedNewerRelease(reply) {
    const named = isObject(reply) ? reply.newerRelease : undefined;
    return typeof named === 'string' && named !== '' ? shell.firstCharacters(named, 40) : null;
  }

  // The newer release the shown project's file was written by, as the open's reply named it: the
  // session's read names none, so a page started again has it from the note the earlier page kept.
  let newerRelease = null;

  // The shared last step of new and open: check the reply, show the project, then close the
  // session attached before. Any failure restores the earlier state and closes the new session.
  async function attach(reply, shown, inspected = null) {
    let next;
    try {
      next = inspected !== null ? inspected : readSnapshot(reply);
    } catch (failure) {
      await discardReply(reply);
      throw failure;
    }
    const before = { mirror, fileName, origin, inspectedSession, newerRelease, dirty: window.dirty,
      state: stateLabel ? stateLabel.textContent : '', undoSteps, redoSteps, stepsAt, savedPoints,
      fileCopy: shell.heldFileCopy(), marks: shell.unsavedMark() };
    try {
      // Set before the mirror's event, so that its listeners know where the project came from.
      origin = shown.origin ?? (shown.unsaved ? 'new' : 'file');
      // A recovered session comes with its snapshot read beforehand too, but never in the mode.
      inspectedSession = inspected !== null && inspected.repair !== null ? next.session : null;
      undoSteps = [];
      redoSteps = [];
      stepsAt = historyFigures(next);
      fileName = shown.fileName;
      // The earlier project's file does not hold this one; an opened file does, until it changes.
      shell.noteFileCopy(null);
      window.dirty = shown.unsaved;
      openNotices = [];
      // Set before the mirror, which notes it with the session for a page started again.
      newerRelease = namedNewerRelease(reply) ?? shown.newerRelease ?? null;
      load(next);
      if (newerRelease !== null) warnAfterOpen(TEXT.newerVersion(newerRelease));
      if (stateLabel) stateLabel.textContent = shown.state;
      if (before.mirror && before.mirror.session !== next.session) await closeReplaced(before.mirror);
    } catch (failure) {
      openNotices = null;
      origin = before.origin;
      inspectedSession = before.inspectedSession;
      newerRelease = before.newerRelease;
      fileName = before.fileName;
      window.dirty = before.dirty;
      load(before.mirror);
      // The earlier project is as it was, so is the file that holds it, the point where it was
      // saved and the names of its steps: without them a later trash of its library entry, or an
      // undo back to that point, would count it unsaved and ask about changes nobody made. The
      // marks this attempt added are not changes of the project.
      undoSteps = before.undoSteps;
      redoSteps = before.redoSteps;
      stepsAt = before.stepsAt;
      shell.noteFileCopy(before.fileCopy);
      const marked = shell.unsavedMark() - before.marks;
      savedPoints = before.savedPoints.map((point) => ({ ...point, marks: point.marks + marked }));
      if (stateLabel) stateLabel.textContent = before.state;
      await discardReply(reply);
      throw failure;
    }
    const notes = openNotices ?? [];
    openNotices = null;
    const tone = shown.tone ?? 'success';
    window.status([shown.status, ...notes].join(' '), notes.length === 0 ? tone : 'warning');
    return next;
  }

  // An opened or new project takes the place of the one shown, which stays open until the new one is
  // shown: the host counts its room as free, so that a large project can replace another though the
  // two together would pass the room the host keeps for projects.
  function replacingShown() {
    return mirror === null ? {} : { replacing: { session: mirror.session, expectedRevision: mirror.revision } };
  }

  // An export counts from its first check: it waits for pending edits before the shell marks it busy.
  function refuseWhileBusy() {
    if (pending > 0 || shell.isBusy() || exportClaim !== null) throw new Error(TEXT.busyOpening);
  }

  // The page's cutting machine, which a project made here (New, the studio's designs) holds in its
  // document from its creation; null for none.
  function pageMachine() {
    const cutter = isObject(window.QMSCutterCT01) ? window.QMSCutterCT01.config : null;
    return isObject(cutter) ? cutter : null;
  }

  // `options.unsavedAsked`: the caller has just asked its own question over the unsaved work (the
  // library's use of a design), which the person agreed to; a second question would ask it again.
  async function newProject(options = null) {
    await endMoveFirst(TEXT.newPreview);
    const asked = isObject(options) && options.unsavedAsked === true;
    if (window.dirty && !asked && !(await window.confirmAction(TEXT.createTitle, TEXT.createNote, TEXT.createButton))) return null;
    await endMoveFirst(TEXT.newPreview);
    window.cancelGeometryTasks();
    return enqueue(async () => {
      // The page's cutting machine is the new project's from its creation: its document holds it,
      // so that an undo of the first machine chosen goes back to it and every save carries it.
      const args = { request: {}, ...replacingShown() };
      const cutter = pageMachine();
      if (cutter !== null) args.exportCutterCT01 = cutter;
      const reply = await sessionRequest('native_project_create_g142', args);
      return attach(reply, {
        fileName: TEXT.newFileName,
        unsaved: true,
        state: TEXT.createdState,
        status: TEXT.created,
      }).then(() => publicStatus());
    });
  }

  // The opened or new project would take the place of the one shown, and a preview held over it
  // would go unapplied without a word: it is no unsaved change the open asks about. Checked again
  // once the question is answered, as a preview may have been asked for meanwhile. A save refuses
  // the same way (it would write the project without the preview).
  function refuseOverHeldPreview(sentence) {
    if (stageHoldsPreview()) throw new Error(sentence);
  }

  // Stones under the pointer are no preview to apply or discard: an open or a new design ends the
  // drag first, as a desktop tool finishes what the pointer holds before it asks anything. A drag
  // not let go yet is cancelled, its stones where they were; a drop already sent is waited for, so
  // that it has landed (and counts as unsaved work for the question) or been refused, never cut
  // off halfway. Then the open's own checks and question follow.
  async function endMoveFirst(sentence) {
    refuseWhileBusy();
    const held = move;
    if (held !== null) {
      if (!held.finishing) held.letGo();
      if (held.landing !== null) await held.landing.catch(() => undefined);
    }
    refuseWhileBusy();
    refuseOverHeldPreview(sentence);
  }

  // The project file the person picks, opened by the host as a new session in place of the one
  // shown: {picked, reply, name} with the name the page shows for it, or null once the pick was
  // cancelled, which the line says.
  async function pickAndOpenProject() {
    const picked = await invoke('pick_file', { kind: 'project' });
    if (picked === null || picked === undefined) {
      window.status(TEXT.openCancelled, 'info');
      return null;
    }
    const reply = await sessionRequest('native_project_open_g139', { grant: picked.grant, ...replacingShown() });
    const name = isObject(picked) && typeof picked.name === 'string' && picked.name !== '' ? picked.name : TEXT.openedFileName;
    return { picked, reply, name };
  }

  async function openProject() {
    await endMoveFirst(TEXT.openPreview);
    if (window.dirty && !(await window.confirmAction(TEXT.openTitle, TEXT.openNote, TEXT.openButton))) return null;
    await endMoveFirst(TEXT.openPreview);
    window.cancelGeometryTasks();
    return enqueue(async () => {
      const opened = await pickAndOpenProject();
      if (opened === null) return null;
      const { picked, reply, name } = opened;
      const shown = await attach(reply, { fileName: name, unsaved: false, state: name, status: TEXT.opened });
      rememberSavedPoint(name);
      if (isObject(picked) && typeof picked.path === 'string' && picked.path !== '') {
        savedFile = { session: shown.session, path: picked.path, opened: true };
      }
      return publicStatus();
    });
  }

  // A running generation preview or drag ends before the workspace changes hands.
  function stopWorkOnTheProject() {
    if (move !== null) cancelMove(move);
    if (generation !== null) cancelGeneration({ quiet: true });
  }

  // A project of the personal library as a new session (the library panel links the workspace to
  // the item). True once it shows; false when the user keeps the current work, or when the host's
  // answer is refused: the earlier project then stays, and the new session is closed.
  // `explain`, when given, turns the host's refusal into the line shown (the library adds what can
  // mend an item whose stored file it knows to be gone). `took`, when given, hears the entry as the
  // host opened it ({ id, name, folder, revision } of the reply) once it shows: the caller's listing
  // may be older than another window's rename of the entry or save into it.
  async function openLibraryItem(itemId, libraryFileName, explain, took) {
    refuseWhileBusy();
    refuseOverHeldPreview(TEXT.libraryOpenPreview);
    if (window.dirty && !(await window.confirmAction(TEXT.libraryOpenTitle, TEXT.libraryOpenNote, TEXT.libraryOpenButton))) {
      return false;
    }
    refuseWhileBusy();
    refuseOverHeldPreview(TEXT.libraryOpenPreview);
    stopWorkOnTheProject();
    window.cancelGeometryTasks();
    return enqueue(async () => {
      const name = typeof libraryFileName === 'string' && libraryFileName !== '' ? libraryFileName : TEXT.openedFileName;
      let reply;
      try {
        reply = await sessionRequest('library_open_project_v1', { itemId: String(itemId), ...replacingShown() });
        await attach(reply, { fileName: name, unsaved: false, state: name, status: TEXT.libraryOpened + name });
      } catch (failure) {
        const refusal = shell.failureText(failure);
        window.status(typeof explain === 'function' ? explain(refusal) : refusal, 'error');
        return false;
      }
      if (typeof took === 'function') {
        took({ id: reply.libraryItemId, name: reply.libraryItemName, folder: reply.libraryItemFolder, revision: reply.libraryItemRevision });
      }
      return true;
    });
  }

  // Back to a new design: the open session closes (after asking when it holds unsaved changes).
  async function resetToNewWorkspace() {
    await endMoveFirst(TEXT.newPreview);
    if (mirror !== null && window.dirty && !(await window.confirmAction(TEXT.resetTitle, TEXT.resetNote, TEXT.resetButton))) {
      return false;
    }
    await endMoveFirst(TEXT.newPreview);
    stopWorkOnTheProject();
    window.cancelGeometryTasks();
    await close();
    return true;
  }

  // The inspection read of a snapshot: the repair view, or the plain snapshot once nothing
  // overlaps any more (a layout that passes carries no inspection).
  async function inspectionOf(first, { required }) {
    const reply = await invoke('native_project_read_g139',
      { session: first.session, expectedRevision: first.revision, repairInspection: true });
    if (!required && isObject(reply) && !Object.prototype.hasOwnProperty.call(reply, 'repairInspection175')) {
      const plain = readSnapshot(reply, first.session);
      if (plain.documentText !== first.documentText || plain.revision !== first.revision) throw new Error(TEXT.repairRevision);
      return plain;
    }
    return readInspection(reply, first);
  }

  const reinspect = (next) => inspectionOf(next, { required: false });

  // Opens a picked project and shows it in the repair inspection mode. The file is only read.
  async function inspectProject() {
    refuseWhileBusy();
    if (!(await window.confirmAction(TEXT.inspectTitle, TEXT.inspectNote, TEXT.inspectButton))) return null;
    refuseWhileBusy();
    window.cancelGeometryTasks();
    return enqueue(async () => {
      const opened = await pickAndOpenProject();
      if (opened === null) return null;
      const { reply, name } = opened;
      let inspected;
      try {
        inspected = await inspectionOf(readSnapshot(reply), { required: true });
      } catch (failure) {
        await discardReply(reply);
        throw failure;
      }
      await attach(reply, { fileName: name, unsaved: false, state: name, status: TEXT.repairNotice, tone: 'info' }, inspected);
      showFirstPair();
      return publicStatus();
    });
  }

  // The first overlapping pair is brought to the middle of the part of the view that the repair
  // notice leaves free, once the stage has fitted the new project.
  function showFirstPair() {
    const view = stoneView();
    if (!view || mirror === null || mirror.repair === null || mirror.repair.pairs.length === 0) return;
    const { a, b } = mirror.repair.pairs[0];
    const centre = { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 };
    requestAnimationFrame(() => {
      if (mirror === null || mirror.repair === null) return;
      const box = view.canvas.getBoundingClientRect();
      const cover = notice && !notice.hidden ? notice.getBoundingClientRect().bottom - box.top : 0;
      const top = Math.min(box.height, Math.max(0, cover));
      const at = view.toScreen(centre.x, centre.y);
      const target = { x: box.width / 2, y: (top + box.height) / 2 };
      view.setView(view.zoom, view.pan.x + target.x - at.x, view.pan.y + target.y - at.y);
    });
  }

  // Outlines of both holes of every overlapping pair.
  function drawRepairPairs(context, view) {
    if (mirror === null || mirror.repair === null) return;
    context.beginPath();
    for (const { a, b } of mirror.repair.pairs) {
      for (const hole of [a, b]) {
        context.moveTo(hole.x + hole.r, hole.y);
        context.arc(hole.x, hole.y, hole.r, 0, 2 * Math.PI);
      }
    }
    context.strokeStyle = PAIR_STROKE;
    context.lineWidth = 2 / view.zoom;
    context.stroke();
  }

  function refuseInRepair() {
    if (mirror !== null && mirror.repair !== null) throw new Error(TEXT.repairRefused);
  }

  function requireProject() {
    if (mirror === null) throw new Error(TEXT.noProject);
  }

  // A preview held for Apply or Discard (a generated layout, a colour review, a size or activation
  // preview, a Repair Stones edit) was made of the stones as they are: an edit of them would move
  // the project from under it and let it go unasked. Undo and redo still may (the held preview's
  // note then says why it went), as may the settings of a project without stones. A Smart Repair
  // proposal is only a suggestion about the layout: an edit lets it go, and its note says so.
  const STONE_EDITS = new Set(['add', 'delete', 'recolor', 'layer_visibility', 'toggle_repair_protection',
    'restore_positions', 'cleanup', 'align', 'duplicate', 'remove_layers']);
  const previewHeld = () => generation !== null || colors !== null || mixedEdit !== null || stoneEdit !== null;
  function refuseStoneEditWhilePreviewHeld(change) {
    if (previewHeld() && isObject(change) && STONE_EDITS.has(change.action)) throw new Error(TEXT.busy);
  }

  // Throws the refusal `edit` would give the change if it were asked for now (a held preview, an
  // export or an import under way): for a caller that has the host check its work before it asks
  // for the edit, so that the user hears why nothing can change before that check rather than after.
  function refuseEditNow(change) {
    requireProject();
    if (revisionHeld()) throw new Error(TEXT.busy);
    refuseStoneEditWhilePreviewHeld(change);
  }

  // One edit of the attached session. Resolves with the new status, or null when nothing changed.
  // A change that names stones or layers by index means the document as it is now: it is sent with
  // the revision of the moment it was asked for, so if an edit queued ahead of it changes the
  // document the host refuses it instead of applying it to other stones. Undo, redo and rename mean
  // "the latest document" and take the revision when they run. `unsaved` false: the change makes
  // the project no more unsaved than it was (a name taken from where the project is stored). An
  // unchanged answer that says the host found no place for the stones it was asked to move or copy
  // is a refusal: with `unplaced` it fails with that sentence instead of reporting no change.
  // `working`: the line that stands while the host works on a long edit, from the moment it is sent
  // until its answer; whatever the answer says replaces it, an answer that says nothing clears it,
  // and a refusal takes its place (also for a caller that shows its failures elsewhere). It is
  // cleared before the next step in the queue starts, which may put up the same line (a second Undo
  // pressed while the first is on its way). `after(done)`: what the caller makes of the answer (its
  // report, the stones it leaves chosen), done in the edit's own turn: once the next step has
  // started (an Undo pressed meanwhile), a report would stand over that step's line and a selection
  // would be of the project before it. `trial`: a step a script makes and takes back again before
  // it says what it found (a fitted preview's resize and its undo): the page's line says nothing of
  // it (the script says what runs), the script says its refusal, and an undo that finds the session
  // moved on elsewhere undoes nothing and resolves null.
  function edit(change, { latest = false, unsaved = true, unplaced = null, working = null, after = null, trial = false } = {}) {
    requireProject();
    if (revisionHeld()) return refusedWhileRevisionHeld();
    refuseStoneEditWhilePreviewHeld(change);
    const pinnedSession = mirror.session;
    const pinnedRevision = mirror.revision;
    // An Undo asked for while there was a step to take back, which an Undo queued ahead of it took
    // (a double press), finds nothing of the user's left: like a Redo, it sends nothing, and the
    // report of the step undone stands.
    const undoable = change.action === 'undo' && mirror.canUndo;
    const walked = change.action === 'undo' || change.action === 'redo';
    const changesSeen = changesShownFromElsewhere;
    const step = async () => {
      requireProject();
      if (!latest && mirror.session !== pinnedSession) return null;  // another project replaced it
      refuseStoneEditWhilePreviewHeld(change);
      const session = mirror.session;
      if (change.action === 'redo' && !mirror.canRedo) return null;  // nothing of the user's to redo
      if (undoable && !mirror.canUndo) return null;
      if (walked && changesShownFromElsewhere !== changesSeen) return null;  // see changesShownFromElsewhere
      // The project took this very name since it was asked for (another window renamed the linked
      // library entry and the project, and this window's listing follows the entry too): nothing is
      // left to ask, and a line saying that no change was needed would hide the change made there.
      if (change.action === 'rename' && mirror.revision !== pinnedRevision && mirror.body.name === change.name) {
        return publicStatus();
      }
      let sent = latest ? mirror.revision : pinnedRevision;
      if (working !== null) {
        window.status(working, 'info');
        workingLine = working;
      }
      // An undo or redo names the step the page shows next, so that the host takes that step or
      // none: another window may have put an equal project on top of a history the page never saw.
      const stepOf = (shown) => (change.action === 'undo' ? shown.undoStep : shown.redoStep);
      const shownStep = walked ? stepOf(mirror) : null;
      const request = shownStep === null ? change : { ...change, step: shownStep };
      // A new step goes with its name, which the host keeps for the other windows on the session
      // and for this page started again; an undo or redo moves a step with the name it has.
      const label = walked ? null : stepLabelOf(change, mirror.body.stones);
      let reply = await sendEdit(session, sent, request, label);
      if (latest && movedOnElsewhere(reply)) {
        // Another window (or a host job) moved the session on since the page last read it: the
        // page shows the session as it is now. A rename or a chosen machine means the project as it
        // is, so it is made there; an undo or redo steps only over a history the page has shown.
        const shownBefore = mirror.documentText;
        if (!(await showMovedSession(session))) return null;  // closed meanwhile
        const can = change.action === 'undo' ? mirror.canUndo : mirror.canRedo;
        if (walked && (mirror.documentText !== shownBefore || !can || stepOf(mirror) !== shownStep)) {
          if (trial) return null;
          window.status(TEXT.changedElsewhere(change.action, can), 'warning');
          return publicStatus();
        }
        // The same, found by the host's refusal: the line says what changed.
        if (change.action === 'rename' && mirror.body.name === change.name) {
          if (!trial) window.status(TEXT.changedWhileBehind, 'warning');
          return publicStatus();
        }
        sent = mirror.revision;
        reply = await sendEdit(session, sent, request, walked ? null : stepLabelOf(change, mirror.body.stones));
      } else if (!trial && movedOnElsewhere(reply)) {
        // The stones it names are those this window showed, which another window has changed since:
        // the page shows them as they are now, and the change is the user's to make again on them.
        // (A step of this page's own queued ahead moves the mirror too, and the host's refusal then
        // stands; a script's trial step says its own refusal.)
        const failure = await refusedAsMoved(reply.failure, { session, revision: sent }, TEXT.movedBeforeEdit);
        if (mirror === null || mirror.session !== session) return null;  // closed meanwhile
        throw failure;
      }
      if (!reply.ok) throw reply.failure;
      const next = reply.next;
      if (mirror === null || mirror.session !== session) return null;  // closed meanwhile
      if (next.revision === sent) {
        if (unplaced !== null && reply.noPlacement) throw new Error(unplaced);
        if (!trial) window.status(TEXT.noChange, 'info');
        return null;
      }
      const stepped = (change.action === 'undo' || change.action === 'redo') && session === inspectedSession;
      const shown = mirror.repair !== null || stepped ? await reinspect(next) : next;
      if (mirror === null || mirror.session !== session) return null;
      const before = mirror.body.stones;
      // A new name leaves every stone where it is in the list: the stones the user has chosen
      // meanwhile (a click on the stage is what ends typing the name) stay chosen. So does an undo
      // or redo of a step that kept them there.
      const kept = change.action === 'rename' ? selection : walked ? selectionKeptOver(before, shown) : null;
      load(shown, walked ? change.action : 'change');
      if (kept !== null && mirror === shown) {
        authority.selection = kept;
        if (stoneView()) stoneView().requestDraw();
      }
      if (unsaved) window.markDirty();
      if (walked) backAtSavedPoint();
      // A line saying that an earlier edit changed nothing is no longer true once this one has; a
      // caller with a report of its own gives it after this.
      replaceStandingStatus(TEXT.noChange, '', 'info');
      noteStep(change, before, mirror.body.stones, !trial);
      return publicStatus();
    };
    const run = after === null ? step : async () => after(await step());
    if (working === null) return shell.trackEdit(enqueue(run));
    return shell.trackEdit(enqueue(() => run().then((done) => {
      workingLine = null;
      replaceStandingStatus(working, '', 'info');
      return done;
    }, (failure) => {
      workingLine = null;
      shell.failureInPlaceOf(working, failure);
      throw failure;
    })));
  }

  // One edit sent to the host at `revision`: {ok, next, noPlacement} with the snapshot it answered
  // (and whether it found no place for stones it was to move or copy), or {ok: false, failure}.
  async function sendEdit(session, revision, change, label = null) {
    const jobId = nextJobId();
    const args = { session, expectedRevision: revision, jobId, edit: change };
    if (label !== null) args.stepLabel = label;
    try {
      const reply = await invoke('native_project_edit_g139', args);
      if (!isObject(reply) || reply.jobId !== jobId) throw new Error(TEXT.invalidReply);
      return { ok: true, next: readSnapshot(reply, session), noPlacement: reply.noPlacement === true };
    } catch (failure) {
      return { ok: false, failure };
    }
  }

  // Whether the host refused an edit only because its session has moved on since the page read it;
  // the host keeps that check, so a step is never made over a project the page has not seen.
  function movedOnElsewhere(reply) {
    return !reply.ok && movedOnFailure(reply.failure);
  }

  // Whether a failure is the host's refusal of a session that is no longer at the revision sent.
  const movedOnFailure = (failure) => shell.failureText(failure) === TEXT.revisionMismatch;

  // Shows `session` as the host holds it now, after the host refused a step made at the revision
  // this window showed (another window or a host job moved it on); false when it was closed meanwhile.
  async function showMovedSession(session) {
    return showHostSnapshot(await readSession(session), session);
  }

  // The snapshot of `session` as the host holds it now, at whatever revision.
  async function readSession(session) {
    return readSnapshot(await invoke('native_project_read_g139', { session, expectedRevision: null }), session);
  }

  // A step refused for a session moved on since `shown` (the session and revision it was made of,
  // still the ones this window shows): the window shows the project as it is now, and the failure
  // becomes `said`, since the host's words would leave the old project standing as if saved, cut or
  // changed. Any other failure, or a window that has moved on itself meanwhile, keeps its own.
  // `also`: further sentences that may mean the same (a gesture the host ended because its session
  // changed); the session read then tells whether it did.
  async function refusedAsMoved(failure, shown, said, also = []) {
    const text = shell.failureText(failure);
    if ((text !== TEXT.revisionMismatch && !also.includes(text)) || !showsRevision(shown)) return failure;
    let fresh;
    try {
      fresh = await readSession(shown.session);
    } catch (_) {
      return failure;  // the read failed too: what the window shows stays, and so does the host's refusal
    }
    if (fresh.revision === shown.revision || !showsRevision(shown)) return failure;
    await showHostSnapshot(fresh, shown.session);
    return new Error(said);
  }

  // What a failed step of the preview `held` throws once its job is let go with `drop`. A job the
  // user discarded, a newer press replaced or the project left while a step was in flight fails at
  // the host with its refusal of a job it no longer holds (a cancelled job, an owner/job mismatch):
  // that is the end already reported, thrown as the abort `aborted` makes, not a fault.
  async function previewFailure(failure, held, drop, aborted) {
    const endedMeanwhile = held.ended;
    await drop(held);
    if (endedMeanwhile && !shell.isAbortError(failure)) return aborted();
    return refusedAsMoved(failure, held, TEXT.movedBeforePreview);
  }

  // The same for a step of another script (an artwork import) that it made at the revision `shown`:
  // the project is read in the queue's turn, and `tail` says what the user is to do again after the
  // words that the project changed outside this window.
  async function refusedAsMovedElsewhere(failure, shown, tail) {
    try {
      return await enqueue(() => refusedAsMoved(failure, shown, `${MOVED_ELSEWHERE}${String(tail)}`));
    } catch (_) {
      return failure;  // no turn now (a drag holds the stones): the host's refusal stands
    }
  }

  // Whether the window still shows the session and revision of `shown`.
  const showsRevision = (shown) => mirror !== null && mirror.session === shown.session &&
    mirror.revision === shown.revision;

  // The chosen stones that an undo or redo to `next` leaves chosen, or null when none can stay. A
  // step that kept the number of stones (a move, a recolour, an alignment, a protection, a hidden
  // colour) left every stone at its index, so each index still names the stone the user chose;
  // one that added or took stones renumbered them. A stone whose colour the step hid is let go:
  // what is done to a selection (a delete) would reach a stone the user cannot see. So is one whose
  // stable identity the step changed: a new layout of the same count (an image laid again, lettering
  // rebuilt) put another stone at that index.
  function selectionKeptOver(before, next) {
    const stones = next.body.stones;
    if (selection.length === 0 || stones.length !== before.length) return null;
    const layers = Array.isArray(next.body.layers) ? next.body.layers : [];
    const rules = window.KVStoneRules;
    const identity = (stone) => (isObject(stone) && typeof stone.id70a === 'string' ? stone.id70a : null);
    return selection.filter((i) => {
      const stone = stones[i];
      return isObject(stone) && identity(stone) === identity(before[i]) && !rules.layerHidden(layers[stone.color]);
    });
  }

  // The file a save or an opening wrote or read holds the project as it is now.
  function rememberSavedPoint(state) {
    shell.noteFileCopy(state);
    takeSavedPoint(state, state, false);
  }

  // The new point replaces the one of the same kind; one of another project goes too.
  function takeSavedPoint(state, file, library) {
    const kept = savedPoints.filter((point) => point.library !== library && mirror !== null && point.session === mirror.session);
    savedPoints = mirror === null ? [] : [...kept, { session: mirror.session, revision: mirror.revision,
      undoDepth: mirror.undoDepth, redoDepth: mirror.redoDepth, steps: 0, marks: shell.unsavedMark(), state, file, library }];
  }

  // The library entry the workspace is linked to holds the project as it is now (it was opened
  // from it or saved into it), so an undo and redo back here shows it saved again, with the state
  // line shown now. A project file that still holds it goes on holding it there. Says whether the
  // point was taken: not while the work is unsaved.
  function noteLibraryCopy() {
    if (mirror === null || window.dirty) return false;
    takeSavedPoint(stateLabel ? stateLabel.textContent : '', shell.heldFileCopy(), true);
    return true;
  }

  // The linked entry no longer holds the state it was given (it went to the trash, or a save put a
  // later one into it): the work is saved only where a file holds it, now and when undo or redo
  // goes back there. The unsaved mark this makes is no change of the project, so the file's point
  // still follows the history. Says whether a file holds the work now.
  function loseLibraryCopy() {
    const marks = shell.unsavedMark();
    const held = shell.loseSavedCopy();
    const marked = shell.unsavedMark() - marks;
    savedPoints = savedPoints.filter((point) => !point.library).map((point) => ({ ...point, marks: point.marks + marked }));
    return held;
  }

  // Moves the saved points along with one step of the document. The step's owner marks the work
  // unsaved right after it, so a point expects one mark more; a mark beyond that came from
  // somewhere else. A new step made while the saved state lies in the redo history drops that
  // history and the saved state with it.
  function followSavedPoint(next, step) {
    savedPoints = savedPoints.map((point) => followedPoint(point, next, step)).filter((point) => point !== null);
  }

  function followedPoint(point, next, step) {
    if (next !== null && next.session === point.session && next.revision === point.revision) return point;
    if (next === null || next.session !== point.session || next.revision !== point.revision + 1 ||
        shell.unsavedMark() !== point.marks) return null;
    let steps;
    if (step === 'undo' && next.undoDepth === point.undoDepth - 1 && next.redoDepth === point.redoDepth + 1) {
      steps = point.steps - 1;
    } else if (step === 'redo' && next.undoDepth === point.undoDepth + 1 && next.redoDepth === point.redoDepth - 1) {
      steps = point.steps + 1;
    } else if (step === 'change' && next.redoDepth === 0 && point.steps >= 0) {
      steps = point.steps + 1;
    } else {
      return null;
    }
    return { ...point, revision: next.revision, undoDepth: next.undoDepth, redoDepth: next.redoDepth,
      steps, marks: point.marks + 1 };
  }

  // An undo or redo that took the project back to where a file or the linked library entry holds
  // it: the work is saved again, and the state line says where, as the newest such save said.
  function backAtSavedPoint() {
    const here = savedPoints.filter((point) => mirror !== null && point.steps === 0 &&
      mirror.session === point.session && mirror.revision === point.revision);
    const point = here.at(-1);
    if (point === undefined || !shell.markSavedSince(point.marks)) return;
    if (stateLabel) stateLabel.textContent = point.state;
    const file = here.find((held) => held.file !== null);
    if (file !== undefined) shell.noteFileCopy(file.file);
  }

  // Keeps the page's list of steps in line with the host's history and reports undo and redo
  // (unless `said` is false: a script's trial step, which the page's line does not speak of).
  function noteStep(change, before, after, said = true) {
    if (change.action === 'undo') {
      const label = nameOfStep(mirror.redoStep, mirror.redoLabel, undoSteps.length > 0 ? undoSteps.pop() : '');
      redoSteps.push(label);
      countStep(-1, 1);
      if (said) window.status(TEXT.undid + stepName(label), 'info');
    } else if (change.action === 'redo') {
      const label = nameOfStep(mirror.undoStep, mirror.undoLabel, redoSteps.length > 0 ? redoSteps.pop() : '');
      undoSteps.push(label);
      countStep(1, -1);
      if (said) window.status(TEXT.redid + stepName(label), 'info');
    } else {
      recordShownStep(describeChange(change, before, after));
      return;
    }
    stepsNoted();
  }

  // The name the page gave the step of that identity, else the one the window that made it gave it
  // (another window, or this page before it was started again), else the one the page's lists hold.
  const nameOfStep = (step, hostLabel, listed) =>
    (step !== null && namedSteps.has(step) ? namedSteps.get(step) : hostLabel ?? listed);

  // The name a new step is sent with: the page's own, as far as it is known before the answer.
  function stepLabelOf(change, before) {
    const label = describeChange(change, before, null);
    return acceptableStepLabel(label) ? label : null;
  }

  // A step of the page's own that the snapshot now shown put on top: named by its identity too.
  function recordShownStep(label) {
    if (mirror !== null && mirror.undoStep !== null) {
      namedSteps.set(mirror.undoStep, String(label));
      if (namedSteps.size > MAX_STEP_NAMES) namedSteps.delete(namedSteps.keys().next().value);
    }
    recordStep(label);
  }

  const stepName = (label) => (label === '' ? TEXT.lastChange : label);

  // The name of the step an undo or redo takes next, as noteStep names it once taken.
  function nextStepName(action) {
    const listed = action === 'undo' ? undoSteps : redoSteps;
    const top = listed.length > 0 ? listed[listed.length - 1] : '';
    return action === 'undo' ? nameOfStep(mirror.undoStep, mirror.undoLabel, top) :
      nameOfStep(mirror.redoStep, mirror.redoLabel, top);
  }

  // A step that changed the project through another command (an import, an applied generation).
  // It may be noted before the snapshot that shows it is read: the figures count it either way.
  function recordStep(label) {
    undoSteps.push(String(label));
    if (undoSteps.length > MAX_STEP_NAMES) undoSteps.shift();
    redoSteps = [];
    countStep(1, null);
    stepsNoted();
  }

  const MAX_STEP_NAMES = 100;

  const historyFigures = (snapshot) => ({ revision: snapshot.revision, undo: snapshot.undoDepth, redo: snapshot.redoDepth });

  // The host's undo steps hold at most this many bytes together, beside the 25 of MAX_HISTORY_DEPTH:
  // for a large document it drops its oldest steps sooner. A step holds what it changed as it was
  // and as it became, each no larger than the document then, so the largest document the session
  // has shown bounds the room every step takes.
  const HISTORY_BYTES = 64000000;
  let largestDocumentBytes = 0;
  // The document texts shown since the sizes were last counted. Counting the bytes of a large
  // design's text takes a good part of reading it, and only a snapshot from elsewhere asks for
  // the figure: the texts are counted once the page is idle (or when asked), not before the edit
  // is drawn.
  let uncounted = [];
  let countQueued = false;

  // The length of a text in UTF-8 bytes, as the host counts it. A document text is megabytes of
  // nearly nothing but ASCII: the engine's own search skips to the runs of other characters,
  // faster than a loop over every unit.
  const NON_ASCII_RUN = /[^\u0000-\u007f]+/g;
  function utf8Length(text) {
    let bytes = text.length;
    NON_ASCII_RUN.lastIndex = 0;
    for (let run = NON_ASCII_RUN.exec(text); run !== null; run = NON_ASCII_RUN.exec(text)) {
      const units = run[0];
      for (let i = 0; i < units.length; i += 1) {
        const unit = units.charCodeAt(i);
        // A surrogate half is two of the four bytes of its pair.
        bytes += unit < 0x800 || (unit >= 0xd800 && unit < 0xe000) ? 1 : 2;
      }
    }
    return bytes;
  }

  function countDocumentSizes() {
    for (const text of uncounted) largestDocumentBytes = Math.max(largestDocumentBytes, utf8Length(text));
    uncounted = [];
  }

  function noteDocumentSize(next) {
    if (next === null) return;
    if (mirror === null || mirror.session !== next.session) {
      largestDocumentBytes = 0;
      uncounted = [];
    }
    uncounted.push(next.documentText);
    if (countQueued) return;
    countQueued = true;
    const counted = () => {
      countQueued = false;
      countDocumentSizes();
    };
    if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(counted, { timeout: 2000 });
    else setTimeout(counted, 0);
  }

  // Whether the host may have dropped its oldest steps while it made `made` steps from `at`: the
  // history would have passed one of its bounds, or the figures cannot be reached without a drop
  // (an undo lowers the depth by one and raises the count by one; a redo and a new step raise both).
  function mayHaveDroppedSteps(at, next, made) {
    countDocumentSizes();
    return at.undo + made > MAX_HISTORY_DEPTH || (made - (next.undoDepth - at.undo)) % 2 !== 0 ||
      (at.undo + made) * (2 * largestDocumentBytes + 8) > HISTORY_BYTES;
  }

  // One step of the page's own on the host's history: every step moves the revision by one. The
  // host keeps at most MAX_HISTORY_DEPTH steps (fewer for a large document), dropping its oldest
  // to make room, so the snapshot that shows the step, when it is already read, has the figures.
  function countStep(undo, redo) {
    if (stepsAt === null) return;
    const revision = stepsAt.revision + 1;
    if (mirror !== null && mirror.revision === revision) {
      stepsAt = historyFigures(mirror);
      return;
    }
    stepsAt = {
      revision,
      undo: Math.min(MAX_HISTORY_DEPTH, Math.max(0, stepsAt.undo + undo)),
      redo: redo === null ? 0 : Math.max(0, stepsAt.redo + redo),
    };
  }

  function stepsNoted() {
    if (mirror === null) return;
    keepSessionForReload();
  }

  // Brings the step names in line with a snapshot read from the host, which may hold steps made
  // on the host since the page's own. Every step moves the revision by one and the undo depth by
  // one up or down: of the `made` steps, those that went down (undos) may have taken back as many
  // of the page's, so the names below that still stand, and the host's steps above them are "the
  // last change". Where the figures can only mean undos, redos or new steps, every name keeps its
  // place. A redo of the page's last undone steps and as many new steps that cleared them end
  // alike: those are named as the host's, since a wrong name is worse than none. Where the host
  // may have dropped its oldest steps to make room (25 of them, or fewer of a large document), the
  // figures no longer tell how far its steps went down: one step can only have been put on top,
  // and after more no name is certain.
  function lineUpSteps(next) {
    const at = stepsAt;
    stepsAt = historyFigures(next);
    const made = at === null ? -1 : next.revision - at.revision;
    const unnamed = (count) => Array.from({ length: Math.min(count, MAX_STEP_NAMES) }, () => '');
    const moveTop = (from, to, count) => {
      for (let step = 0; step < count; step += 1) to.push(from.length > 0 ? from.pop() : '');
    };
    if (made < 0) {
      undoSteps = [];
      redoSteps = [];
    } else if (made > 0) {
      if (next.undoDepth === at.undo - made && next.redoDepth === at.redo + made) {
        moveTop(undoSteps, redoSteps, made);
      } else if (next.redoDepth === at.redo - made && next.redoDepth > 0 && (next.undoDepth === at.undo + made || made === 1)) {
        moveTop(redoSteps, undoSteps, made);
      } else if (made === 1) {
        // One step that neither undid nor redid one was put on top, whatever the host dropped below it.
        undoSteps = undoSteps.concat(['']);
        redoSteps = [];
      } else if (mayHaveDroppedSteps(at, next, made)) {
        undoSteps = [];
        redoSteps = [];
      } else {
        // Names of the page's that the host's steps may have reached are no longer known.
        const undos = Math.ceil((made - (next.undoDepth - at.undo)) / 2);
        const reached = Math.min(at.undo, Math.max(0, undos));
        undoSteps = undoSteps.slice(0, Math.max(0, undoSteps.length - reached))
          .concat(unnamed(next.undoDepth - (at.undo - reached)));
        redoSteps = [];
      }
    }
    undoSteps = keptStepNames(undoSteps, Math.min(next.undoDepth, MAX_STEP_NAMES));
    redoSteps = keptStepNames(redoSteps, next.redoDepth - hiddenRedo);
    stepsNoted();
  }

  // The step names the earlier page kept, the newest `most` of them; none unless every one is text.
  function keptStepNames(names, most) {
    if (!Array.isArray(names) || !names.every((name) => typeof name === 'string') || most <= 0) return [];
    return names.slice(-most);
  }

  // The last `count` steps undone were a script's own trial edits (a fitted preview's resize):
  // the user never made them, so Redo must not bring them back.
  function setAsideRedo(count) {
    if (mirror === null || !Number.isSafeInteger(count) || count <= 0) return;
    hiddenRedo = Math.min(mirror.redoDepth, hiddenRedo + count);
    redoSteps.splice(Math.max(0, redoSteps.length - count));
    mirror.canRedo = mirror.redoDepth > hiddenRedo;
    keepSessionForReload();
    render();
    if (mirror.repair !== null) holdControls();
  }

  function deleteSelection() {
    requireProject();
    refuseInRepair();
    if (selection.length === 0) throw new Error(TEXT.selectFirst);
    const count = selection.length;
    return edit({ action: 'delete', selected: [...selection] }, { working: TEXT.deleting, after: (done) => {
      if (done) window.status(`Deleted ${stonesText(count)}.`, 'success');
      return done;
    } });
  }

  // "remove_overlap" or "remove_isolated": the stones the host's clean-up keeps. On a large layout
  // the host looks at every stone for seconds, and the line says so until it answers.
  const CLEANUP_KINDS = Object.freeze({ remove_overlap: 'overlapping', remove_isolated: 'isolated' });
  function cleanup(mode) {
    requireProject();
    const before = mirror.body.stones.length;
    const working = CLEANUP_KINDS[mode] === undefined ? null : `Removing ${CLEANUP_KINDS[mode]} stones…`;
    return edit({ action: 'cleanup', mode }, { working, after: (done) => {
      if (done && mirror !== null) {
        window.status(`Removed ${stonesText(before - mirror.body.stones.length)}.`, 'success');
      } else if (done === null && CLEANUP_KINDS[mode] !== undefined) {
        replaceStandingStatus(TEXT.noChange, `No ${CLEANUP_KINDS[mode]} stones found.`, 'info');
      }
      return done;
    } });
  }

  // The host puts the selected stones back where the layout was generated, or refuses the lot.
  function restorePositions() {
    requireProject();
    refuseInRepair();
    // An empty selection goes to the host too: its refusal says which stones can be restored.
    const selected = [...selection];
    const before = mirror.body.stones;
    return edit({ action: 'restore_positions', selected }, { working: TEXT.restoring, after: (done) => {
      if (done && mirror !== null) {
        const count = restoredCount(selected, before, mirror.body.stones);
        window.status(`Restored ${stonesText(count)} to ${count === 1 ? 'its original position' : 'their original positions'}.`, 'success');
      }
      return done;
    } });
  }

  // Undo or redo of the latest document: the host sends the whole layout back, seconds for a large
  // one. `trial`: the undo of a script's trial step (see edit), which the page's line leaves alone.
  function walkHistory(action, options) {
    const trial = isObject(options) && options.trial === true;
    return edit({ action }, { latest: true, trial, working: trial ? null : action === 'undo' ? TEXT.undoing : TEXT.redoing });
  }

  // A name the person gives: the host sends the whole layout back with it, seconds for a large one.
  // A name taken from where the project is stored (`unsaved` false) comes with an open or a save,
  // whose own report stays on the line. `line` false: the caller reports on a line of its own (the
  // library's panel over the page), and the page's line keeps what it says.
  function rename(name, { unsaved = true, line = true } = {}) {
    const working = unsaved && line ? TEXT.renaming : null;
    return edit({ action: 'rename', name: String(name) }, { latest: true, unsaved, working });
  }

  function refresh() {
    requireProject();
    return enqueue(async () => {
      requireProject();
      const session = mirror.session;
      if (await showHostSnapshot(await readSession(session), session)) window.status(TEXT.refreshed, 'success');
      return mirror === null || mirror.session !== session ? null : publicStatus();
    });
  }

  // The snapshot another script's command answered with when it changed the session (an artwork
  // import), after the script noted its step (recordStep): shown as a refresh shows a read, so the
  // history's figures at that revision are the host's own. When the step was noted the page could
  // only guess them (the host may have dropped its oldest steps for room), and a read made later,
  // once another window changed the session again, could no longer tell. A snapshot older than
  // the one shown changes nothing.
  function adoptSnapshot(reply) {
    requireProject();
    return enqueue(async () => {
      requireProject();
      const session = mirror.session;
      const next = readSnapshot(reply, session);
      if (next.revision < mirror.revision) return publicStatus();
      await showHostSnapshot(next, session, { elsewhere: false });
      return mirror === null || mirror.session !== session ? null : publicStatus();
    });
  }

  // Counts the reads that showed the project changed by another window or a host job. An Undo or
  // Redo pressed before one of them was meant for the project shown then: queued behind it (a
  // double press, the first of which found the session moved on), it would take a step the user
  // has not seen yet, so it sends nothing and the line saying what changed stands.
  let changesShownFromElsewhere = 0;

  // Shows a snapshot of `session` the host answered, with steps made there since the page's own
  // lined up; false when the session was closed meanwhile. `elsewhere` false: a snapshot of a step
  // of the page's own, answered by another command (an artwork import).
  async function showHostSnapshot(snapshot, session, { elsewhere = true } = {}) {
    let next = snapshot;
    if (mirror !== null && mirror.repair !== null) next = await reinspect(next);
    if (mirror === null || mirror.session !== session) return false;  // closed meanwhile
    // A change made on the host is a change of the project the page holds: the file it was opened
    // from or last saved to no longer has it. A read that finds the project as shown changes nothing.
    const changed = next.revision !== mirror.revision || next.documentText !== mirror.documentText;
    if (changed && elsewhere) changesShownFromElsewhere += 1;
    // A new name alone (given in another window, or the linked library entry renamed there) leaves
    // every stone where it was: the stage keeps the body it draws, and the stones the user has
    // chosen stay chosen.
    const kept = renamedOnly(mirror, next) ? selection : null;
    if (kept !== null) {
      mirror.body.name = next.body.name;
      next = { ...next, root: mirror.root, body: mirror.body };
    }
    load(next);
    lineUpSteps(next);
    if (kept !== null && mirror === next) {
      authority.selection = kept;
      if (stoneView()) stoneView().requestDraw();
    }
    if (changed) window.markDirty();
    return true;
  }

  // Whether `next` is the project `shown` holds under another name and nothing else: every member
  // of the document but the body's name is the same.
  function renamedOnly(shown, next) {
    if (shown.repair !== null || next.body.name === shown.body.name || typeof next.body.name !== 'string' ||
      next.body.stones.length !== shown.body.stones.length || next.bodyPath.join('/') !== shown.bodyPath.join('/')) {
      return false;
    }
    const unnamed = (snapshot) => {
      const strip = (node, path) => {
        if (path.length === 0) {
          const { name: _name, ...rest } = node;
          return rest;
        }
        return { ...node, [path[0]]: strip(node[path[0]], path.slice(1)) };
      };
      return canonical(strip(snapshot.root, snapshot.bodyPath));
    };
    return unnamed(shown) === unnamed(next);
  }

  // The last part of a path the host gave: on this system only "/" separates folders, and a
  // backslash is a character a file name may hold.
  const fileNameOf = (path) => path.split('/').pop() || path;

  // The status line the last save left, while it may still stand.
  let saveReport = null;

  function reportSave(text, tone) {
    saveReport = text;
    window.status(text, tone);
  }

  // A save pressed again while one runs (a double click, Ctrl+S, the close question's save) joins
  // it: another would show the file dialog again once the first was answered and write twice. It
  // joins only while the running save still writes the project as the page shows it: a change
  // asked for since the save took its place in the queue waits behind it, and answering a press
  // after that change with the running save's path would call saved what was never written. The
  // same goes for a change the page keeps outside the session made since the save took what it
  // writes.
  let runningSave = null;  // { done, queuedAt, revision, marks } of the save on its way

  function joinsRunningSave(running) {
    if (running.queuedAt === null) return true;  // still waiting for the edits before it
    if (running.queuedAt !== queued) return false;
    if (running.revision === null) return true;  // takes the project when its turn comes
    return mirror !== null && mirror.revision === running.revision && shell.unsavedMark() === running.marks;
  }

  // Resolves with the saved path, or null when the user cancelled the dialog.
  function save() {
    if (runningSave !== null && joinsRunningSave(runningSave)) return runningSave.done;
    const running = { done: null, queuedAt: null, session: null, revision: null, marks: null };
    running.done = saveOnce(running).finally(() => {
      if (runningSave === running) runningSave = null;
    });
    runningSave = running;
    return running.done;
  }

  async function saveOnce(running) {
    requireProject();
    refuseInRepair();
    // A change the host refused or never got is not written over: the save is not made. Nor over one
    // cancelled on its way (a lettering move whose preview ended).
    try {
      await shell.editsAnswered();
    } catch (failure) {
      throw shell.stoppedBy('save', failure);
    }
    await window.flush();
    const written = enqueue(async () => {
      requireProject();
      // A save writes the committed project: over a held preview it would call saved a file without
      // the stones the user sees, and the close question refuses over the same preview. Asked in
      // its turn, before the file dialog: a drop just let go has landed by then, and an Apply
      // pressed before the save has committed its preview, so neither is taken for one held.
      refuseOverHeldPreview(TEXT.savePreview);
      running.session = mirror.session;
      running.revision = mirror.revision;
      running.marks = shell.unsavedMark();
      const args = { session: mirror.session, expectedRevision: mirror.revision };
      // The file carries the project's cutting machine: the one its document holds (a new project's
      // from its creation), or the page's for a project attached with unsaved work.
      const cutter = isObject(window.QMSCutterCT01) ? window.QMSCutterCT01.config : null;
      if (isObject(cutter)) args.exportCutterCT01 = cutter;
      let path;
      try {
        path = await invoke('native_project_save_g139', args);
        if (path !== null && path !== undefined && typeof path !== 'string') throw new Error(TEXT.invalidReply);
      } catch (refusal) {
        const failure = await refusedAsMoved(refusal, running, TEXT.movedBeforeSave);
        // The close question shows a failed save in its own line, not here: a line still telling of
        // an earlier save's outcome would no longer be true, so the failure takes its place.
        if (saveReport !== null) replaceStandingStatus(saveReport, shell.failureText(failure), 'error');
        throw failure;
      }
      if (path === null || path === undefined) {
        reportSave(TEXT.saveCancelled, 'info');
        return null;
      }
      // The file may be the one an earlier point was saved to, or the one that also held what the
      // linked library entry holds: it holds neither state any more, and going back to the entry's
      // must not count the file again.
      savedPoints = savedPoints.filter((point) => point.library).map((point) => ({ ...point, file: null }));
      // A change made while the save ran is not in the file: the project stays unsaved, and the
      // line says so beside the file that was written.
      savedFile = { session: running.session, path, opened: false };
      if (!shell.markSavedSince(running.marks)) {
        reportSave(TEXT.savedWhileChanged(path), 'warning');
        return path;
      }
      const state = TEXT.savedState + fileNameOf(path);
      if (stateLabel) stateLabel.textContent = state;
      rememberSavedPoint(state);
      reportSave(TEXT.saved + path, 'success');
      return path;
    });
    running.queuedAt = queued;
    return written;
  }

  // A save or an open leaves the file to whoever writes it next: another window saving the same
  // file, or another program. The page asks the host whether the file it opened the project from
  // or last saved it to still holds what was read or written there whenever it comes to the front
  // again; a file written since no longer keeps the work, so the work counts as unsaved again
  // (leaving asks first) and the page says why.
  let savedFile = null;  // { session, path, opened } of the file the shown project was opened from or last saved to
  let savedFileLook = null;  // the look under way: every caller meanwhile waits for its answer

  // Resolves true once the page's count of the work as saved or unsaved can be trusted (no file to
  // ask about, unsaved already, or the host answered and a changed file has counted), false when
  // the host could not answer. The close question waits for it: a file another program has just
  // rewritten must not be closed over as saved because the look that would have said so was still
  // on its way.
  function checkSavedFile() {
    if (savedFileLook === null) {
      savedFileLook = lookAtSavedFile().finally(() => { savedFileLook = null; });
    }
    return savedFileLook;
  }

  // A new look, not the one under way, whose answer may tell of the file before a later write.
  const lookAgain = () => (savedFileLook === null ? checkSavedFile() : savedFileLook.then(lookAgain));

  async function lookAtSavedFile() {
    if (mirror === null || savedFile === null || savedFile.session !== mirror.session) return true;
    if (window.dirty || pending > 0 || shell.isBusy()) return true;  // unsaved already, or about to change
    const { session, revision } = mirror;
    const held = savedFile;
    let reply;
    try {
      reply = await invoke('native_project_saved_file_check', { session, expectedRevision: revision });
    } catch (_) {
      // Moved on meanwhile, or closed: the next look asks again. Until then the page cannot say the
      // file still holds the project.
      return mirror === null || mirror.session !== session || mirror.revision !== revision;
    }
    if (savedFile !== held || mirror === null || mirror.session !== session || mirror.revision !== revision) return true;
    // A save of the page's own begun meanwhile may be what wrote the file after the host looked up
    // the stamp; its answer tells where the project now stands, and the page asks again once it has
    // ended: a save that failed wrote nothing, and the answer left unread may have told of another
    // window's write, which the project would otherwise go on being counted saved over.
    if (runningSave !== null || pending > 0) {
      const save = runningSave !== null ? runningSave.done : null;
      Promise.resolve(save).catch(() => undefined).then(() => window.flush()).then(lookAgain);
      return true;
    }
    if (!isObject(reply) || reply.changed !== true) return isObject(reply) && reply.changed === false;
    savedFile = null;
    savedPoints = savedPoints.filter((point) => point.library).map((point) => ({ ...point, file: null }));
    const marks = shell.unsavedMark();
    const inLibrary = savedPoints.some((point) => point.revision === revision && point.marks === marks);
    shell.noteFileCopy(null);
    if (!inLibrary) window.markDirty();
    const name = fileNameOf(held.path);
    window.status(held.opened ? TEXT.openedFileChanged(name) : TEXT.savedFileChanged(name), 'warning');
    return true;
  }

  // Another window showing the same session may have stepped it on while this one was behind: the
  // page reads the session when it comes to the front and shows it as it is now, with Undo and Redo
  // as the host's history has them, where it would otherwise show the old stones until its user
  // acted. Never over work of the page's own that showing another project would drop (a value
  // typed in a field and not yet taken, a held preview, a drag) nor while a request is on its way:
  // the next action meets the change then, as it always has.
  let catchingUp = false;

  const holdsOwnWork = () => move !== null || previewHeld() || stageHoldsPreview() || revisionHeld() || typingInPage();
  const quietForCatchUp = () => mirror !== null && pending === 0 && !shell.isBusy() && !holdsOwnWork();

  // A text field of the page (not of a dialog over it) holding the focus and a value typed there
  // and not yet taken, which a new showing of the project would write over. One merely holding the
  // focus, with nothing new typed, holds nothing of the user's.
  function typingInPage() {
    const focused = document.activeElement;
    return focused instanceof Element && shell.typedNotTaken(focused) && focused.closest('dialog[open]') === null;
  }

  async function catchUp() {
    if (catchingUp || !quietForCatchUp()) return;
    const { session, revision } = mirror;
    const stillShown = () => showsRevision({ session, revision });
    catchingUp = true;
    try {
      const read = await readSession(session);
      if (read.revision === revision || !quietForCatchUp() || !stillShown()) return;
      await enqueue(async () => {
        // Its own turn in the queue counts as the request under way; work begun meanwhile still stays.
        if (holdsOwnWork() || !stillShown()) return;
        const fresh = await readSession(session);
        if (fresh.revision !== revision && (await showHostSnapshot(fresh, session))) {
          window.status(TEXT.changedWhileBehind, 'warning');
        }
      });
    } catch (_) {
      // Closed or unreadable meanwhile: what the window shows stays, and the next action asks the host.
    } finally {
      catchingUp = false;
    }
  }

  // The project is brought up to date first: a change another window made is unsaved work here,
  // and the file is asked about only for a project still counted saved.
  const cameToFront = () => { catchUp().then(() => checkSavedFile()); };
  window.addEventListener('focus', cameToFront);
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') cameToFront();
  });

  // ---- Export ------------------------------------------------------------------------------------

  // The export and tile commands write files from the committed session; the page sends the
  // revision it shows and the host refuses if the session moved on before the file is replaced.
  // Only one export runs at a time, and Cancel reaches it through its job id.
  const EXPORT_FORMATS = new Set(['svg', 'csv', 'png', 'calibration', 'groups']);
  // The running export, { jobId, cancelled }, from its first check to its reply. It is taken
  // before the wait for pending edits, which can be long: a second export asked for meanwhile is
  // refused instead of running beside it, and a Cancel meanwhile stops it before it is sent.
  let exportClaim = null;

  // An export writes the revision it was asked for, and an artwork import already sent commits on
  // the revision it was sent with: a change committed now (an edit, an undo, an owned preview's
  // apply, a composition) would move the project past it and the host would refuse the export, or
  // the import with its mismatch sentence, the picked file lost. So every such change is refused
  // until the export or the import has ended. The refusal comes as the change's own failure, so a
  // caller that mends its control on one (the name field shows the session's name again) does so
  // for this one too. A preview held meanwhile stays for its Apply.
  function revisionHeld() {
    const frame = window.KVSourceFrame;
    return exportClaim !== null || (isObject(frame) && frame.importCommitting === true);
  }

  // Tracked as the edit it refuses would have been: a shortcut that takes a field's value (Ctrl+S in
  // the name field) waits for that edit and must learn of its refusal.
  function refusedWhileRevisionHeld() {
    return shell.trackEdit(Promise.reject(new Error(TEXT.busy)));
  }

  // Two questions about what the stage shows over the committed project, asked by different actions.
  //
  // Whether it draws anything the committed project does not hold: a preview of any kind (a
  // generation, a stone edit, a repair proposal, new stone sizes or colours) or a drag. A file
  // written meanwhile would be cut from the project under it, not from the stones the user sees,
  // so every export refuses; a repair proposal the host may not apply is drawn all the same.
  const otherPreviewShown = () => authority.generationPreview !== null || stoneEdit !== null ||
    mixedEdit !== null || colors !== null || authority.moving;
  const stageDrawsUncommitted = () => otherPreviewShown() || ownedRepair !== null;
  // Whether it holds work that letting it go unapplied would lose: a close, an open and a new design
  // refuse or ask first. A repair proposal the host says may not be applied is none: Apply can
  // commit nothing of it, so letting it go loses nothing of the user's, and it would only stand in
  // the way.
  const repairHeld = () => ownedRepair !== null && (ownedRepair.preview === null || ownedRepair.preview.canApply);
  const stageHoldsPreview = () => otherPreviewShown() || repairHeld();

  // The editor shows the mirror only; it differs from the committed session while an edit or
  // another project operation is still on its way.
  async function exportable(previewOpen) {
    requireProject();
    refuseInRepair();
    // An artwork import already sent commits a revision of its own, past the one exported.
    if (revisionHeld()) throw new Error(TEXT.busy);
    if (stageDrawsUncommitted()) throw new Error(previewOpen);
    const claim = { jobId: null, cancelled: false };
    exportClaim = claim;
    try {
      await window.flush();
      requireProject();
      // A save waiting for its file dialog is no change of the project's: the export waits for it
      // to end, not for a refresh.
      if (runningSave !== null) throw new Error(TEXT.busy);
      if (pending > 0) throw new Error(TEXT.localChange);
    } catch (failure) {
      exportClaim = null;
      throw failure;
    }
    return { session: mirror.session, revision: mirror.revision, claim };
  }

  async function runExport(command, request, messages, claim) {
    claim.jobId = request.jobId;
    try {
      if (claim.cancelled) {
        window.status(messages.cancelled, 'info');
        return null;
      }
      let path;
      try {
        path = await shell.runOperation(() => invoke(command, { request }));
      } catch (failure) {
        // Whichever of the host's steps saw the Cancel first ends the export with a sentence of its
        // own (the picture's, the conversion's…); no file was written, which is what was asked.
        if (!claim.cancelled) throw await refusedAsMoved(failure, request, TEXT.movedBeforeExport);
        path = null;
      }
      if (path === null || path === undefined) {
        window.status(messages.cancelled, 'info');
        return null;
      }
      if (typeof path !== 'string') throw new Error(TEXT.invalidReply);
      window.status(messages.exported + path, 'success');
      return path;
    } finally {
      exportClaim = null;
    }
  }

  // Resolves with the written path, or null when the user closed the save dialog.
  async function exportLayout(format, { mirror: mirrored = false } = {}) {
    if (!EXPORT_FORMATS.has(format)) throw new TypeError(`Unknown export format ${String(format)}`);
    const { session, revision, claim } = await exportable(TEXT.exportPreviewOpen);
    const jobId = nextJobId();
    const path = await runExport('native_project_export_g150',
      { session, revision, format, mirror: mirrored === true, jobId },
      { cancelled: TEXT.exportCancelled, exported: `Native ${format.toUpperCase()} exported: ` }, claim);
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
    const { session, revision, claim } = await exportable(TEXT.tilesPreviewOpen);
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
      { cancelled: TEXT.tilesCancelled, exported: TEXT.tilesExported }, claim);
  }

  // Asks the host to stop the running export; the export's own reply reports how it ended.
  // The host lists the job only once it has read the session, which takes a moment for a large
  // project, so the Cancel is asked again until the job is listed or the export has ended.
  function cancelExport() {
    return shell.cancelCurrentJob(() => exportClaim);
  }

  // Leaves the project workspace: the session is closed and nothing stays attached.
  // The host keeps a session for as long as the program runs, also when the page process is lost
  // and the page starts again: the page notes which session it shows, so that a new page takes it
  // back instead of leaving the work unreachable (and its place in the host's four taken).
  const KEPT_SESSION_KEY = 'corvenstead.projectSession';

  // Where the work was saved (the saved points, the file) is noted only as the page goes (`leaving`):
  // any note written after it drops it again. A note from a page process that was lost instead
  // may be older than a change that page made, and taking it back would count that change saved.
  function keepSessionForReload(leaving = false) {
    try {
      if (mirror === null) window.sessionStorage.removeItem(KEPT_SESSION_KEY);
      else {
        window.sessionStorage.setItem(KEPT_SESSION_KEY, JSON.stringify({ session: mirror.session, fileName, origin,
          repair: mirror.repair !== null, inspected: inspectedSession === mirror.session, hiddenRedo,
          jobs: [...liveJobs.values()], newerRelease,
          steps: { revision: stepsAt === null ? null : stepsAt.revision, undo: undoSteps, redo: redoSteps },
          saved: leaving ? savedStateForReload() : undefined }));
      }
    } catch (_) {
      // Without the page's session storage nothing can be taken back; the project itself is unaffected.
    }
  }

  // The saved points of the shown session and the file that holds it, with the unsaved mark they
  // are counted against. The library's points stay behind: whether the linked entry still holds the
  // work is the library panel's to learn again.
  function savedStateForReload() {
    const points = savedPoints.filter((point) => point.session === mirror.session && !point.library);
    const file = savedFile !== null && savedFile.session === mirror.session
      ? { path: savedFile.path, opened: savedFile.opened } : null;
    return { revision: mirror.revision, mark: shell.unsavedMark(), points, file };
  }

  const keptPoint = (point) => isObject(point) && point.library === false && safeAtLeast(point.revision, 0) &&
    safeAtLeast(point.undoDepth, 0) && safeAtLeast(point.redoDepth, 0) && Number.isSafeInteger(point.steps) &&
    Number.isSafeInteger(point.marks) && typeof point.state === 'string' &&
    (point.file === null || typeof point.file === 'string');

  // The saved points the earlier page left, for the session as `next` shows it: only while the host
  // is where that page left it (an edit still on its way then has moved it on since), counted
  // against the unsaved mark `mark` of this page. `savedNow`: the page went with the work saved
  // there, whatever the mark.
  function keptSavedPoints(kept, next, mark) {
    const saved = isObject(kept.saved) ? kept.saved : null;
    if (saved === null || kept.repair === true || saved.revision !== next.revision || !Number.isSafeInteger(saved.mark) ||
        !Array.isArray(saved.points) || !saved.points.every(keptPoint)) return null;
    const shift = mark - saved.mark;
    const points = saved.points.map((point) => ({ ...point, session: next.session, marks: point.marks + shift }));
    const file = isObject(saved.file) && typeof saved.file.path === 'string' && saved.file.path !== ''
      ? { session: next.session, path: saved.file.path, opened: saved.file.opened === true } : null;
    const savedNow = points.some((point) => point.steps === 0 && point.revision === next.revision && point.marks === mark);
    return { points, file, savedNow };
  }

  function keptSession() {
    try {
      const kept = JSON.parse(window.sessionStorage.getItem(KEPT_SESSION_KEY) || 'null');
      return isObject(kept) && safeAtLeast(kept.session, 1) ? kept : null;
    } catch (_) {
      return null;
    }
  }

  // The jobs the earlier page held are let go before anything new can begin; the host answers a
  // cancel with true whatever it held.
  async function letKeptJobsGo(jobs) {
    if (!Array.isArray(jobs)) return;
    const cancels = [];
    for (const entry of jobs.slice(0, MAX_LIVE_JOBS)) {
      if (!Array.isArray(entry) || !Number.isSafeInteger(entry[1])) continue;
      const [kind, job] = entry;
      if (kind === MOVE_JOB_KIND) cancels.push(moveCall('cancel', { gesture: job }).catch(() => undefined));
      else if (OWNED_JOB_COMMANDS[kind] !== undefined) cancels.push(ownedCall(kind, { operation: 'cancel', job }).catch(() => undefined));
    }
    await Promise.all(cancels);
  }

  // An edit the earlier page sent may still be committing on the host when the kept session is
  // read, and the inspection read asks for the revision read first: when the history has moved on
  // meanwhile the session is read again at its new revision, instead of being closed with the work
  // in it. A refusal of the revision read stands.
  const KEPT_INSPECTION_TRIES = 4;
  async function reinspectKept(reply, next) {
    for (let tries = 1; ; tries += 1) {
      try {
        return { reply, next: await reinspect(next) };
      } catch (failure) {
        if (tries >= KEPT_INSPECTION_TRIES) throw failure;
        const again = await invoke('native_project_read_g139', { session: next.session, expectedRevision: null });
        const fresh = readSnapshot(again, next.session);
        if (fresh.revision === next.revision && fresh.documentText === next.documentText) throw failure;
        reply = again;
        next = fresh;
      }
    }
  }

  // Whether the earlier page saved its last changes is not known here, so the project counts as
  // unsaved. A project shown in the repair inspection comes back in it, read with the inspection
  // again: its clean-ups and the steps undone after them stay, and leaving it asks as before. Its
  // overlapping holes are never shown outside the mode: a session whose inspection is refused only
  // closes.
  async function recoverKeptSession() {
    const kept = keptSession();
    if (kept === null || mirror !== null) return;
    await letKeptJobsGo(kept.jobs);
    let reply;
    try {
      reply = await invoke('native_project_read_g139', { session: kept.session, expectedRevision: null });
    } catch (_) {
      keepSessionForReload();  // closed meanwhile, or the program started again: nothing to take back
      return;
    }
    let next;
    try {
      next = readSnapshot(reply, kept.session);
      if (kept.repair === true) ({ reply, next } = await reinspectKept(reply, next));
    } catch (_) {
      await discardReply(reply);
      keepSessionForReload();
      return;
    }
    const name = typeof kept.fileName === 'string' && kept.fileName !== '' ? kept.fileName : TEXT.openedFileName;
    // Where the project came from stays as it was, so that a project file brings its cutting
    // machine along again, which the earlier page held for it; it counts as unsaved only once its
    // listeners have seen it come.
    const from = kept.origin === 'file' ? 'file' : 'new';
    const newer = typeof kept.newerRelease === 'string' && kept.newerRelease !== '' ? kept.newerRelease : null;
    const savedAtStart = keptSavedPoints(kept, next, shell.unsavedMark());
    const status = savedAtStart !== null && savedAtStart.savedNow ? TEXT.recoveredSaved : TEXT.recovered;
    await attach(reply, { fileName: name, unsaved: false, origin: from, state: TEXT.unsavedState, status, newerRelease: newer },
      next);
    window.dirty = true;
    // An inspected session whose mode had ended: an undo may still bring its overlapping holes back.
    if (kept.inspected === true && mirror !== null && mirror.session === kept.session) {
      inspectedSession = mirror.session;
      keepSessionForReload();
    }
    // The trial edits the earlier page set aside are still on the host's redo history.
    if (safeAtLeast(kept.hiddenRedo, 1)) setAsideRedo(kept.hiddenRedo);
    // Undo and Redo go on naming the steps the user made, while the history is the one they name.
    const steps = isObject(kept.steps) ? kept.steps : null;
    if (steps !== null && mirror !== null && steps.revision === mirror.revision) {
      undoSteps = keptStepNames(steps.undo, mirror.undoDepth);
      redoSteps = keptStepNames(steps.redo, mirror.redoDepth - hiddenRedo);
      stepsNoted();
    }
    // Where the earlier page had the work saved: an undo or redo back there counts it saved again,
    // as it is now when the page went with it saved. Whether the file still holds what was written
    // is asked once the recovery has left the queue.
    const saved = mirror !== null && mirror.session === kept.session ? keptSavedPoints(kept, mirror, shell.unsavedMark()) : null;
    if (saved !== null) {
      savedPoints = saved.points;
      savedFile = saved.file;
      backAtSavedPoint();
    }
    if (mirror !== null && mirror.repair !== null) showFirstPair();
  }

  // Refused while an export or a sent artwork import runs: closing would take the project the file
  // is written from or the artwork goes into, so either could only end as a failure. It finishes
  // (or its Cancel ends it) first.
  function close() {
    if (mirror === null) return Promise.resolve(null);
    if (revisionHeld()) return refusedWhileRevisionHeld();
    return enqueue(async () => {
      if (mirror === null) return null;
      await closeSession(mirror.session, mirror.revision);
      load(null);
      fileName = '';
      shell.noteFileCopy(null);
      window.dirty = false;
      if (stateLabel) stateLabel.textContent = 'No project open';
      return null;
    });
  }

  // Leaving the inspection closes its session, and the clean-ups and undone steps made in it go with
  // it: with any of them unsaved the user is asked first, as when the window closes. A step still on
  // its way would land just before the close and go unseen, so that question refuses as busy.
  async function leaveInspection() {
    if (mirror === null || mirror.repair === null) return null;
    if (window.dirty === true || pending > 0) {
      const unsaved = window.KVUnsavedWork;
      let leave;
      if (unsaved && typeof unsaved.askToLeave === 'function') {
        leave = await unsaved.askToLeave(TEXT.leaveRepairTitle, TEXT.leaveRepairNote);
      } else {
        if (pending > 0) throw new Error(TEXT.busy);
        leave = await window.confirmAction(TEXT.leaveRepairTitle, TEXT.leaveRepairNote, TEXT.leaveRepairDiscard);
      }
      if (!leave) return null;
    }
    return close();
  }

  function publicStatus() {
    return mirror === null ? null : Object.freeze({ session: mirror.session, revision: mirror.revision });
  }

  // ---- Owned jobs: generation ------------------------------------------------------------------------

  // One owned job call: the command of the job's kind with its request. An apply asked for here
  // while an export or an artwork import is on its way is refused.
  function genCall(kind, request) {
    if (OWNED_JOB_COMMANDS[kind] !== undefined && revisionHeld() && isObject(request) &&
        request.operation === 'apply') {
      return refusedWhileRevisionHeld();
    }
    return ownedCall(kind, request);
  }

  // The same without the export's refusal, for an apply admitted before an export began, whose turn
  // in the queue can come while that export waits for the edits ahead of it. (An export asked for
  // while the apply's preview is still held refuses at once, so the page's own Apply never meets an
  // export under way; a caller of `genCall` can.)
  // `label`: the name of the step an apply makes, which the host keeps with the step for the other
  // windows on the session and for the page started again.
  function ownedCall(kind, request, label = null) {
    const command = OWNED_JOB_COMMANDS[kind];
    if (command === undefined) return Promise.reject(new Error(`Unsupported owned job kind: ${String(kind)}`));
    const operation = isObject(request) ? request.operation : undefined;
    // An apply ends its job on the host whatever its outcome, as a cancel does.
    if ((operation === 'cancel' || operation === 'apply') && Number.isSafeInteger(request.job)) {
      forgetLiveJob(kind, request.job);
    }
    const begins = typeof operation === 'string' && operation.startsWith('begin');
    const unanswered = cancelsOnTheirWay.get(command);
    const args = label !== null && acceptableStepLabel(label) ? { request, stepLabel: label } : { request };
    const reply = begins && unanswered !== undefined
      ? Promise.all([...unanswered]).then(() => invoke(command, args))
      : invoke(command, args);
    if (operation === 'cancel') noteCancelOnItsWay(command, reply);
    if (begins) {
      // Noted before the caller sees the reply, so that a cancel it sends at once finds the note.
      reply.then((begun) => {
        if (isObject(begun) && Number.isSafeInteger(begun.job)) noteLiveJob(kind, begun.job);
      }, () => undefined);
    }
    return reply;
  }

  // The cancels of each job command the host has not answered yet. A cancel nobody waits for (the
  // page forgets the job at once) could be overtaken on the host by the next begin of its kind,
  // which would then find the old job still there and be refused: a begin waits for them.
  const cancelsOnTheirWay = new Map();  // command → Set of settling replies
  function noteCancelOnItsWay(command, reply) {
    const settled = reply.then(() => undefined, () => undefined);
    if (!cancelsOnTheirWay.has(command)) cancelsOnTheirWay.set(command, new Set());
    cancelsOnTheirWay.get(command).add(settled);
    settled.then(() => {
      const unanswered = cancelsOnTheirWay.get(command);
      unanswered.delete(settled);
      if (unanswered.size === 0) cancelsOnTheirWay.delete(command);
    });
  }

  function noteLiveJob(kind, job) {
    liveJobs.set(`${kind}:${job}`, [kind, job]);
    // A job that ended on the host by a failed step stays noted; letting it go again is harmless.
    while (liveJobs.size > MAX_LIVE_JOBS) liveJobs.delete(liveJobs.keys().next().value);
    keepSessionForReload();
  }

  function forgetLiveJob(kind, job) {
    if (liveJobs.delete(`${kind}:${job}`)) keepSessionForReload();
  }

  // The generation the page holds: its job, the project it was begun against and, once generated,
  // its preview. `ended`: cancelled, failed or applied; `cancelSent`: no cancel is due any more.
  let generation = null;
  // The kind of the last held preview when it was left because the project changed under it, so
  // that the panel it was made in says why its Apply went off; null otherwise.
  let staleGeneration = null;
  // The mixed edit the page holds: its kind ("enable" or "sizes"), job, the project it was begun
  // against and, once previewed, its preview. One at a time, and never beside another owned job.
  let mixedEdit = null;
  let mixedEditStale = false;  // the last preview was left because the project changed
  const mixedControls = {};

  function endGeneration(held) {
    if (generation === held) generation = null;
    showGeneration();
    if (stoneView()) stoneView().requestDraw();
  }

  // Ends a held job: "cancel" is sent once for it as soon as its identity is known (a begin still
  // under way sends it when its reply comes); the host answers true whatever it held.
  async function sendOwnedCancel(kind, held) {
    const job = held.job;
    if (held.cancelSent || !Number.isSafeInteger(job)) return;
    held.cancelSent = true;
    await genCall(kind, { operation: 'cancel', job }).catch(() => undefined);
  }

  // Ends a held job on the page at once (`end` forgets it and redraws), then tells the host. A job
  // whose apply is under way is not let go: the host may be committing it, and the apply ends it.
  async function dropHeldJob(held, end, kind) {
    if (held === null || held.applying === true) return;
    held.ended = true;
    end(held);
    await sendOwnedCancel(kind, held);
  }

  function dropGeneration(held) {
    return dropHeldJob(held, endGeneration, held && held.kind);
  }

  // The host gives a repair, lettering, colour review, stone edit or mixed edit job 120 s from its
  // begin (a portrait job 600 s), renewed by nothing, and a generation or image job 120 s from the
  // moment it stores the preview; then it refuses the apply. Counted from the moment the page sends
  // the begin (or, for those two, the request for the preview), the page lets a held preview go no
  // later than the host does: its Apply goes off and the user is told why. A preview still on its
  // way then is let go as soon as it comes; an apply under way is left to end by itself.
  const HELD_JOB_LIFE_MS = 120000;
  const PORTRAIT_JOB_LIFE_MS = 600000;
  const LATE_PREVIEW_POLL_MS = 250;
  function limitHeldJobLife(held, drop, life = HELD_JOB_LIFE_MS) {
    const expire = () => {
      if (held.ended || held.applying) return;
      if (held.preview === null) {
        window.setTimeout(expire, LATE_PREVIEW_POLL_MS);
        return;
      }
      drop(held).then(() => window.status(TEXT.previewExpired, 'warning'), () => undefined);
    };
    window.setTimeout(expire, life);
  }

  // A reply of the held job: its contract, its job (once known), its project and revision.
  function sameOwnedIdentity(reply, held, algorithm) {
    return isObject(reply) && reply.schema === 1 && reply.algorithm === algorithm &&
      Number.isSafeInteger(reply.job) && (held.job === null || reply.job === held.job) &&
      reply.session === held.session && reply.revision === held.revision;
  }

  function sameGenerationIdentity(reply, held) {
    const algorithm = { image: IMAGE_ALGORITHM, glyph: GLYPH_ALGORITHM, portrait: PORTRAIT_ALGORITHM }[held.kind] ??
      GENERATION_ALGORITHM;
    return sameOwnedIdentity(reply, held, algorithm);
  }

  function abortedWith(text) {
    const cancelled = new Error(text);
    cancelled.name = 'AbortError';
    return cancelled;
  }

  function abortedGeneration(held = null) {
    return abortedWith(held !== null && held.kind === 'glyph' ? TEXT.glyphCancelled : TEXT.generationCancelled);
  }

  // The project must still be the one the job was begun against, and the user must not have
  // cancelled the job meanwhile (which ends the run quietly: the cancel reported itself).
  function requireJobProject(held, cancelledText, movedText) {
    if (held.ended) throw abortedWith(cancelledText);
    if (mirror === null || mirror.session !== held.session || mirror.revision !== held.revision) {
      throw new Error(movedText);
    }
  }

  // For the jobs that answer a cancel and a moved project with one sentence, as an abort.
  function requireUnsuperseded(held, text) {
    if (held.ended || mirror === null || mirror.session !== held.session || mirror.revision !== held.revision) {
      throw abortedWith(text);
    }
  }

  function requireGenerationProject(held) {
    if (held.kind === 'glyph') requireJobProject(held, TEXT.glyphCancelled, TEXT.glyphMoved);
    else requireJobProject(held, TEXT.generationCancelled, TEXT.generationMoved);
  }

  // The project's artwork drawn with `options` into a canvas that must be exactly `width` ×
  // `height`: its RGBA bytes.
  async function renderArtworkFrame(options, width, height, texts) {
    const frame = window.KVSourceFrame;
    const source = isObject(mirror.body.source) ? mirror.body.source : null;
    const data = source && typeof source.data === 'string' && source.data.startsWith('data:image/') ? source.data : null;
    if (!isObject(frame) || typeof frame.render !== 'function' || typeof frame.decodeArtwork !== 'function' ||
      data === null) throw new Error(texts.noArtwork);
    const image = await frame.decodeArtwork(data);
    const canvas = document.createElement('canvas');
    frame.render(image, options, canvas);
    if (!Number.isSafeInteger(width) || !Number.isSafeInteger(height) || canvas.width !== width || canvas.height !== height) {
      throw new Error(texts.frame);
    }
    return canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
  }

  // The artwork rendered with the begin reply's options into a canvas of exactly the job's frame.
  function renderGenerationFrame(reply) {
    return renderArtworkFrame(reply.options, reply.width, reply.height,
      { noArtwork: TEXT.generationNoArtwork, frame: TEXT.generationFrame });
  }

  // The rendered frame sent in order as "chunk" requests of `size` bytes (the last one shorter);
  // `require` runs before each, so a job the page left stops sending.
  async function sendFrameChunks(kind, held, pixels, size, require) {
    for (let offset = 0; offset < pixels.length; offset += size) {
      require(held);
      const chunk = base64Of(pixels.subarray(offset, Math.min(pixels.length, offset + size)));
      await genCall(kind, { operation: 'chunk', job: held.job, offset, chunk });
    }
  }

  // Standard base64 with padding: the engine's own encoder where it has one, else two digits a
  // table lookup into ASCII bytes, read back as text in one step (a binary string built from
  // character codes and handed to btoa costs several times more).
  const BASE64_DIGITS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  let base64Pairs = null;
  let asciiText = null;
  function base64Of(bytes) {
    if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
    if (base64Pairs === null) {
      // Each 12-bit value as its two digits in memory order, whatever the machine's byte order.
      const little = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
      base64Pairs = new Uint16Array(4096);
      for (let value = 0; value < 4096; value += 1) {
        const first = BASE64_DIGITS.charCodeAt(value >> 6);
        const second = BASE64_DIGITS.charCodeAt(value & 63);
        base64Pairs[value] = little ? first | (second << 8) : (first << 8) | second;
      }
      asciiText = new TextDecoder('ascii');
    }
    const whole = bytes.length - (bytes.length % 3);
    const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
    const pairs = new Uint16Array(out.buffer);
    let at = 0;
    for (let i = 0; i < whole; i += 3) {
      const value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      pairs[at] = base64Pairs[value >> 12];
      pairs[at + 1] = base64Pairs[value & 4095];
      at += 2;
    }
    const left = bytes.length - whole;
    if (left > 0) {
      const value = (bytes[whole] << 16) | (left === 2 ? bytes[whole + 1] << 8 : 0);
      const end = at * 2;
      out[end] = BASE64_DIGITS.charCodeAt(value >> 18);
      out[end + 1] = BASE64_DIGITS.charCodeAt((value >> 12) & 63);
      out[end + 2] = left === 2 ? BASE64_DIGITS.charCodeAt((value >> 6) & 63) : 61;
      out[end + 3] = 61;
    }
    return asciiText.decode(out);
  }

  // A preview reply made into what the page shows, or an Error with the page's sentence.
  function readGenerationPreview(reply, held) {
    const valid = sameGenerationIdentity(reply, held) && Array.isArray(reply.stones) &&
      reply.stones.length <= MAX_GENERATED_STONES && Array.isArray(reply.palette) &&
      reply.stones.every((stone) => isObject(stone) && Number.isFinite(stone.x) && Number.isFinite(stone.y) &&
        Number.isSafeInteger(stone.color) && stone.color >= 0 && stone.color < reply.palette.length);
    if (!valid) throw new Error(TEXT.generationPreview);
    // A layout that holds the most stones one layout may hold stopped there: the host says so in
    // its warning, and the page says it whatever the host wrote.
    const limited = reply.stones.length >= MAX_GENERATED_STONES;
    let warning = typeof reply.warning === 'string' && reply.warning !== '' ? reply.warning : null;
    if (limited && (warning === null || !warning.startsWith(TEXT.stoneLimit))) {
      warning = warning === null ? TEXT.stoneLimit : `${TEXT.stoneLimit} · ${warning}`;
    }
    return {
      stones: reply.stones,
      palette: reply.palette.map((color) => (typeof color === 'string' ? color : '')),
      warning,
      limited,
    };
  }

  // An image preview reply: every stone drawn with its own hole radius, the colours the project
  // hides left out, and whether the host would commit it. An Error with the page's sentence when the
  // reply breaks any of that.
  function readImagePreview(reply, held) {
    const valid = readablePreview(reply, held);
    if (!valid) throw new Error(TEXT.generationPreview);
    const canApply = reply.canApply === true;
    // A regenerated image stops at the most stones one layout holds, as a generation does: the
    // rest of the artwork is left bare, which the user must hear of before applying it. The limit
    // is the image layout's: the host refuses an image that with the lettering kept beside it would
    // pass it, so lettering that brings a complete image to that many says nothing of a stop.
    const limited = reply.stones.reduce((count, stone) => count + (stone.owner70a === 'image' ? 1 : 0), 0) >=
      MAX_GENERATED_STONES;
    const warnings = [canApply ? null : TEXT.imageConflict, limited ? TEXT.stoneLimit : null].filter((text) => text !== null);
    return {
      stones: reply.stones,
      palette: reply.palette.map((color) => (typeof color === 'string' ? color : '')),
      radii: reply.radii,
      visible: reply.visible.map((shown) => shown !== false),
      canApply,
      warning: warnings.length > 0 ? warnings.join(' · ') : null,
      limited,
    };
  }

  // A preview whose stones each carry their own hole radius and a colour of the palette, with one
  // visibility flag a palette colour.
  function readablePreview(reply, held) {
    return sameGenerationIdentity(reply, held) && Array.isArray(reply.stones) &&
      reply.stones.length <= MAX_GENERATED_STONES && Array.isArray(reply.palette) &&
      reply.stones.every((stone) => isObject(stone) && Number.isFinite(stone.x) && Number.isFinite(stone.y) &&
        Number.isSafeInteger(stone.color) && stone.color >= 0 && stone.color < reply.palette.length) &&
      Array.isArray(reply.radii) && reply.radii.length === reply.stones.length &&
      reply.radii.every((radius) => Number.isFinite(radius) && radius > 0 && radius <= MAX_PREVIEW_RADIUS) &&
      Array.isArray(reply.visible) && reply.visible.length === reply.palette.length;
  }

  // A lettering preview: drawn like an image preview, the layers the project hides left out; the
  // host's warning (a hidden lettering colour) shown as it says it, and a preview the host would not
  // commit said so. The reply holds every stone of the design; those of the lettering carry its
  // text object's id, so that the dialog can tell the lettering's own count from the design's.
  function readGlyphPreview(reply, held) {
    if (!readablePreview(reply, held)) throw new Error(TEXT.glyphPreview);
    const canApply = reply.canApply === true;
    const said = typeof reply.warning === 'string' && reply.warning !== '' ? reply.warning : null;
    const warnings = [canApply ? null : TEXT.glyphBlocked, said].filter((text) => text !== null);
    const id = isObject(reply.spec) && typeof reply.spec.id === 'string' && reply.spec.id !== '' ? reply.spec.id : null;
    return {
      stones: reply.stones,
      lettering: id === null ? null : reply.stones.filter((stone) => stone.text65 === id).length,
      palette: reply.palette.map((color) => (typeof color === 'string' ? color : '')),
      radii: reply.radii,
      visible: reply.visible.map((shown) => shown === true),
      canApply,
      warning: warnings.length > 0 ? warnings.join(' · ') : null,
      limited: false,
    };
  }

  // ---- The stone limit, before a generation starts ------------------------------------------------

  // About how many stones a filled layout of the framed artwork takes: the area the artwork covers
  // on the source frame over the area one stone takes in a hexagonal packing at the design's pitch.
  // Null when the page cannot tell (no drawn frame, another layout style).
  function estimatedStones(options) {
    if (!isObject(options) || !FILLING_MODES.has(options.mode)) return null;
    const frame = window.KVSourceFrame;
    const canvas = isObject(frame) ? frame.canvas : null;
    const { width, height, diameter, holeExtra, gap } = options;
    const density = Number.isFinite(options.density) && options.density > 0 ? options.density : 100;
    if (!canvas || canvas.width < 2 || canvas.height < 2 || ![width, height, diameter, holeExtra, gap].every(Number.isFinite)) {
      return null;
    }
    let pixels;
    try {
      pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    } catch (_) {
      return null;
    }
    // The host lays stones on what is not transparent, and not near-white paper when the design
    // ignores a white background.
    const white = options.ignoreWhite === false ? 256 : (Number.isFinite(options.white) ? options.white : 245);
    let covered = 0;
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i + 3] < 128) continue;
      if (pixels[i] >= white && pixels[i + 1] >= white && pixels[i + 2] >= white) continue;
      covered += 1;
    }
    const pitch = window.KVStoneRules.stonePitch({ diameter, holeExtra, gap, density });
    const area = (covered / (canvas.width * canvas.height)) * width * height;
    return Math.round(area / (pitch * pitch * Math.sqrt(3) / 2));
  }

  // True when the generation may start: a design that plainly needs more stones than one layout
  // holds is said before any work, and goes ahead only when the user asks for it anyway. `laidWith`
  // makes the options the stones will be laid with from the project's (the project's own unless
  // given); `kept` counts the stones of the project that stay beside the new ones.
  async function stoneLimitAccepted(laidWith = (options) => options, kept = () => 0) {
    if (mirror === null) return true;
    const frame = window.KVSourceFrame;
    if (isObject(frame) && typeof frame.drawn === 'function') await frame.drawn();
    const estimate = mirror === null ? null : estimatedStones(laidWith(projectOptions()));
    if (estimate === null) return true;
    const needed = estimate + kept();
    if (needed <= MAX_GENERATED_STONES) return true;
    return window.confirmAction(TEXT.stoneLimitTitle, TEXT.stoneLimitEstimate(needed), TEXT.stoneLimitGo);
  }

  // A mixed project's lettering stays when its image is laid out again, and one layout holds both:
  // the host refuses an image whose stones and the lettering's together pass the limit.
  const retainedStones = () => (mirror === null ? 0
    : mirror.body.stones.filter((stone) => !isObject(stone) || stone.owner70a !== 'image').length);

  // The options a mixed project's image is laid with again: the project's, with the image's own
  // stone (`target`, or the size it has when null) and hole allowance (`extra`, or its own). Null
  // when the image's size cannot be read, which the host refuses itself.
  function imageLayoutOptions(options, target, extra) {
    const model = isObject(mirror.root) ? mirror.root.mixed : null;
    const image = isObject(model) && isObject(model.objects) ? model.objects.image : null;
    if (!isObject(options) || !isObject(image) || typeof window.Radius70A !== 'object') return null;
    try {
      const diameter = target !== null
        ? (model.catalog70s === 'nominal70s-v1' ? window.Radius70A.nominalSizes : window.Radius70A.sizes)[target]
        : window.Radius70A.diameter({ owner70a: 'image' }, model);
      return { ...options, diameter, holeExtra: target !== null ? extra : image.holeExtra };
    } catch (_) {
      return null;
    }
  }

  // What the generate button sends: the Colours section as the project holds it ("begin_configured"
  // with the saved colour settings), or the one stone colour when the artwork has no colour
  // settings yet.
  function panelChoice() {
    const source = mirror !== null && isObject(mirror.body.source) ? mirror.body.source : null;
    return source !== null && isObject(source.colorSettings) ? { configured: true } : { configured: false };
  }

  // Begins a generation of the attached project ("begin_configured" with the project's saved colour
  // settings, or "begin" in the one colour `color`), uploads the rendered frame and shows the
  // preview. Any failure cancels the job. `quiet` leaves the status line to the caller (the
  // cutting-machine dialog's fitted preview regenerates through here); `checkLimit` says first when
  // the design plainly needs more stones than one layout holds.
  async function previewGeneration({ configured = false, color: chosen = null, quiet = false, checkLimit = false } = {}) {
    requireProject();
    if (artworkImporting()) throw new Error(TEXT.busy);
    // A mixed project keeps its lettering: its image is regenerated at the size it has.
    if (holdsImageOwner()) return previewImageSize({ current: true, quiet, checkLimit });
    await inPressOrder(dropHeldJobsButMixedEdit);
    const color = typeof chosen === 'string' && /^#[0-9a-fA-F]{6}$/.test(chosen) ? chosen : DEFAULT_GENERATION_COLOR;
    if (checkLimit && !(await stoneLimitAccepted())) {
      window.status(TEXT.stoneLimitHeld, 'info');
      return null;
    }
    return enqueue(async () => {
      requireProject();
      const held = { kind: 'generation', job: null, session: mirror.session, revision: mirror.revision, preview: null,
        ended: false, cancelSent: false };
      const request = configured
        ? { operation: 'begin_configured', session: held.session, revision: held.revision }
        : { operation: 'begin', session: held.session, revision: held.revision, color };
      const preview = await generateHeld(held, request, readGenerationPreview, { lifeFromGenerate: true });
      if (preview.limited) sayShown(held, TEXT.stoneLimit, 'warning');
      else if (!quiet) sayShown(held, TEXT.generationReady, 'info');
      return generationSummary(held);
    });
  }

  // The begin reply checked, the artwork rendered into the job's frame and sent in chunks.
  async function uploadGenerationFrame(held, begun) {
    if (isObject(begun) && Number.isSafeInteger(begun.job)) held.job = begun.job;
    if (!sameGenerationIdentity(begun, held)) throw new Error(TEXT.generationIdentity);
    if (held.current && begun.preserveCurrent181 !== true) throw new Error(TEXT.imagePolicy);
    requireGenerationProject(held);
    const pixels = await renderGenerationFrame(begun);
    requireGenerationProject(held);
    await sendFrameChunks(held.kind, held, pixels, GENERATION_CHUNK_BYTES, requireGenerationProject);
    requireGenerationProject(held);
  }

  // One held job's road: begin with `request`, the frame uploaded (`upload`), generate, and the
  // preview `read` makes of the reply held and shown. Any failure ends the job (one cancel) before it is reported.
  // The host counts a generation or image job's 120 s again from the moment it stores the preview
  // (`lifeFromGenerate`), so the page counts them from the moment it asks for it.
  async function generateHeld(held, request, read, { upload = uploadGenerationFrame, lifeFromGenerate = false } = {}) {
    // A press queued behind another one replaces whatever it found held: the job it let go before
    // it was queued may since have been followed by another, of any kind.
    await dropHeldJobs();
    generation = held;
    staleGeneration = null;
    // A line about the last preview (left, discarded, waiting or cut short) would stand over the
    // one they asked for, as if it told how this one went.
    for (const line of LAST_PREVIEW_LINES) replaceStandingStatus(line, '', 'info');
    showGeneration();
    try {
      const begun = await genCall(held.kind, request);
      await upload(held, begun);
      if (lifeFromGenerate) limitHeldJobLife(held, dropGeneration);
      const reply = await genCall(held.kind, { operation: 'generate', job: held.job });
      requireGenerationProject(held);
      held.preview = read(reply, held);
      showGeneration();
      if (stoneView()) stoneView().requestDraw();
      return held.preview;
    } catch (failure) {
      throw await previewFailure(failure, held, dropGeneration, () => abortedGeneration(held));
    }
  }

  // The image of a mixed project can be regenerated alone: a retained envelope with its mixed model.
  function holdsImageOwner() {
    return isRetainedMixed(mirror) && isObject(mirror.root.mixed);
  }

  // Every owned preview the page holds, cancelled: a job that changes the stones starts alone.
  async function dropHeldJobs() {
    await dropGeneration(generation);
    await dropColors(colors);
    await dropMixedEdit(mixedEdit);
    await dropStoneEdit(stoneEdit);
    await dropOwnedRepair(ownedRepair);
  }

  // What a generation or a colour review lets go of before it is queued: a held size or activation
  // preview stays until the press's own turn.
  async function dropHeldJobsButMixedEdit() {
    await dropGeneration(generation);
    await dropColors(colors);
    await dropStoneEdit(stoneEdit);
    await dropOwnedRepair(ownedRepair);
  }

  // A press lets go of what it finds held before it is queued, and that takes the host's answer to
  // a cancel when something was held. Presses take their turns in the order they were made, so a
  // later press that found nothing to let go is not queued ahead of an earlier one still waiting.
  let pressTurns = Promise.resolve();
  function inPressOrder(letGo) {
    const turn = pressTurns.then(() => letGo());
    pressTurns = turn.catch(() => undefined);
    return turn;
  }

  // Regenerates the image stones of a mixed project while its lettering stays: at a new stone size
  // and extra hole clearance ("begin"), or at the size and allowance the image has ("begin_current").
  // Shows the preview with every stone's own hole; any failure cancels the job. `checkLimit` says
  // first when the image plainly needs more stones than one layout holds, as a generation does.
  async function previewImageSize({ current = false, target = null, extra = 0.2, quiet = false, checkLimit = false } = {}) {
    requireProject();
    if (!holdsImageOwner()) throw new Error(TEXT.imageNotMixed);
    if (!current && !IMAGE_STONE_SIZES.includes(target)) throw new Error(TEXT.imageNotMixed);
    if (!current && (!Number.isFinite(extra) || extra < 0 || extra > 2)) throw new Error(TEXT.imageAllowance);
    await inPressOrder(dropHeldJobs);
    if (checkLimit && !(await stoneLimitAccepted((options) => imageLayoutOptions(options, current ? null : target, extra),
      retainedStones))) {
      window.status(TEXT.stoneLimitHeld, 'info');
      return null;
    }
    return enqueue(async () => {
      requireProject();
      const held = { kind: 'image', current, job: null, session: mirror.session, revision: mirror.revision,
        preview: null, ended: false, cancelSent: false };
      const request = current
        ? { operation: 'begin_current', session: held.session, revision: held.revision }
        : { operation: 'begin', session: held.session, revision: held.revision, target, extra };
      let preview;
      try {
        preview = await generateHeld(held, request, readImagePreview, { lifeFromGenerate: true });
      } catch (failure) {
        throw await clearanceRefusal(failure, held);
      }
      if (!preview.canApply) sayShown(held, TEXT.imageConflict, 'warning');
      else if (preview.limited) sayShown(held, TEXT.stoneLimit, 'warning');
      else if (!quiet) sayShown(held, TEXT.imageReady, 'info');
      return generationSummary(held);
    });
  }

  // A begin refused because the project's own layout breaks its cutting clearance (a file written
  // elsewhere can hold one: opening does not check it) says nothing is being saved, and not which
  // stones: the host's exact check of the layout as the project holds it names the first pair too
  // close, or the hole outside the frame. Any other refusal, or one the check cannot explain, is
  // the host's as it came.
  async function clearanceRefusal(failure, held) {
    if (shell.failureText(failure) !== TEXT.invalidGeometry || mirror === null || mirror.revision !== held.revision ||
      mirror.session !== held.session || typeof window.Radius70A !== 'object') return failure;
    const { stones, options, layers } = mirror.body;
    let report;
    try {
      report = await invoke('native_radius_run', { request: { schema: 1, algorithm: 'radius70a-v1', operation: 'inspect',
        points: stones, options, model: mirror.root.mixed, layers: Array.isArray(layers) ? layers : [] } });
    } catch (_) {
      return failure;
    }
    if (!isObject(report) || report.pass !== false) return failure;
    return new Error(`${TEXT.imageClearance} ${window.Radius70A.explain(report)}`);
  }

  // ---- Owned jobs: lettering ------------------------------------------------------------------------

  const knownFont = (id) => Array.isArray(window.QMS65Fonts) && window.QMS65Fonts.some((font) => font.id === id);

  // Lays typed lettering into the attached mixed project as owned stones: new lettering (`id` null)
  // or a rebuild of the text object `id`, with the eleven lettering `params`. Any other owned job is
  // cancelled first; the plan is checked, the lettering rendered from it and measured, the raster
  // sent, and the preview shown. Any failure cancels the job.
  // `applied`: the step name and the report of its apply, where they are not a rebuild's.
  async function previewGlyph(params, id = null, applied = null) {
    requireProject();
    await inPressOrder(dropHeldJobs);
    return enqueue(async () => {
      requireProject();
      const held = { kind: 'glyph', job: null, session: mirror.session, revision: mirror.revision, preview: null,
        ended: false, cancelSent: false, target: typeof id === 'string' ? id : null, applied };
      const request = { operation: 'begin', session: held.session, revision: held.revision, params, id: held.target };
      limitHeldJobLife(held, dropGeneration);
      const preview = await generateHeld(held, request, readGlyphPreview, { upload: uploadGlyphRaster });
      sayShown(held, preview.warning === null ? TEXT.glyphReady : preview.warning,
        preview.canApply && preview.warning === null ? 'info' : 'warning');
      return generationSummary(held);
    });
  }

  // The plan checked, the lettering drawn from it at exactly the plan's raster size, its line boxes
  // and glyphs sent, then the raster in chunks.
  async function uploadGlyphRaster(held, plan) {
    if (isObject(plan) && Number.isSafeInteger(plan.job)) held.job = plan.job;
    if (!sameGenerationIdentity(plan, held) || !isObject(plan.spec) || !isObject(plan.options) || !knownFont(plan.spec.font) ||
      typeof window.type65Raster !== 'function' || typeof window.type65Glyphs !== 'function') {
      throw new Error(TEXT.glyphPlan);
    }
    requireGenerationProject(held);
    const spec = plan.spec;
    const loaded = await window.QMSLetteringRender.loadFont(spec);
    requireGenerationProject(held);
    const raster = window.type65Raster(spec, plan.options);
    if (loaded.length === 0 || raster.width !== plan.width || raster.height !== plan.height) throw new Error(TEXT.glyphFrame);
    const boxes = raster.boxes.map(({ text: line, inkHeight, left, right, top, bottom }) =>
      ({ text: line, inkHeight, left, right, top, bottom }));
    const pixels = raster.canvas.getContext('2d').getImageData(0, 0, raster.width, raster.height).data;
    await genCall('glyph', { operation: 'metrics', job: held.job, boxes, glyphs: window.type65Glyphs(spec) });
    requireGenerationProject(held);
    await sendFrameChunks('glyph', held, pixels, GLYPH_CHUNK_BYTES, requireGenerationProject);
    requireGenerationProject(held);
  }

  // ---- Owned jobs: portrait ---------------------------------------------------------------------------

  // The portrait settings the project keeps: the portrait record in its source, when it has one.
  const PORTRAIT_SIZES = new Set(['SS6', 'SS10']);
  const PORTRAIT_SUBJECTS = new Set(['people', 'other']);

  function portraitRecord(body) {
    const source = isObject(body.source) ? body.source : null;
    return source !== null && isObject(source.divereraraMI02) ? source.divereraraMI02 : null;
  }

  const wholeIn = (value, least, most) => Number.isSafeInteger(value) && value >= least && value <= most;

  // A framing as the portrait command takes it, copied; null for anything else.
  function portraitFraming(framing) {
    if (!isObject(framing)) return null;
    if (framing.mode === 'subject' || framing.mode === 'original') return { mode: framing.mode };
    if (framing.mode !== 'manual' || ![framing.zoom, framing.x, framing.y].every(Number.isFinite)) return null;
    return { mode: 'manual', zoom: framing.zoom, x: framing.x, y: framing.y };
  }

  function portraitSettingsOf(current) {
    if (current === null) return null;
    const body = current.body;
    const source = isObject(body.source) ? body.source : null;
    const options = isObject(body.options) ? body.options : {};
    const record = portraitRecord(body);
    const framing = record === null ? { mode: 'subject' } : portraitFraming(record.framing) ?? { mode: 'original' };
    return Object.freeze({
      hasImage: source !== null && source.type === 'image' && typeof source.data === 'string' && source.data !== '',
      size: options.size === 'SS6' ? 'SS6' : 'SS10',
      subjectKind: record !== null && record.subjectKind === 'other' ? 'other' : 'people',
      shadowLift: record !== null && wholeIn(record.shadowLift, 0, 100) ? record.shadowLift : 0,
      framing: Object.freeze(framing),
    });
  }

  // The decoded photo of the last portrait frame, and that frame with the framing it was made
  // under: a new portrait of the same photo under the same framing (another Shadow Lift, subject or
  // size) sends the same bytes without decoding, drawing or reading the photo back again.
  let portraitPhoto = { data: null, image: null };
  let portraitFrame = { data: null, key: null, bytes: null };
  const FRAMING_MEMBERS = ['width', 'height', 'cropL', 'cropR', 'cropT', 'cropB', 'scale', 'rotation', 'offsetX', 'offsetY'];
  const framingKey = (options) => FRAMING_MEMBERS.map((name) => JSON.stringify(options[name])).join(',');

  async function decodedPhoto(data) {
    if (portraitPhoto.data === data) return portraitPhoto.image;
    // The host frames the photo's pixels as they are stored, never turned by an orientation tag.
    const frame = window.KVSourceFrame;
    if (!isObject(frame) || typeof frame.decodeArtwork !== 'function') throw new Error(TEXT.portraitNoPhoto);
    const image = await frame.decodeArtwork(data);
    portraitPhoto = { data, image };
    return image;
  }

  const littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

  // The red, green and blue bytes of RGBA pixels, four pixels (three words) at a time where the
  // machine is little-endian.
  function rgbOf(rgba, rgb) {
    if (littleEndian && rgba.byteOffset % 4 === 0 && rgb.length % 12 === 0) {
      const from = new Uint32Array(rgba.buffer, rgba.byteOffset, rgba.length / 4);
      const to = new Uint32Array(rgb.buffer, rgb.byteOffset, rgb.length / 4);
      for (let i = 0, j = 0; i < from.length; i += 4, j += 3) {
        const p1 = from[i + 1];
        const p2 = from[i + 2];
        to[j] = (from[i] & 0xffffff) | (p1 << 24);
        to[j + 1] = ((p1 >>> 8) & 0xffff) | (p2 << 16);
        to[j + 2] = ((p2 >>> 16) & 0xff) | (from[i + 3] << 8);
      }
      return rgb;
    }
    for (let from = 0, to = 0; to < rgb.length; from += 4, to += 3) {
      rgb[to] = rgba[from];
      rgb[to + 1] = rgba[from + 1];
      rgb[to + 2] = rgba[from + 2];
    }
    return rgb;
  }

  // The two canvases of the portrait frame, made once: a new canvas and its pixels cost about a
  // third of the step again.
  let portraitCanvases = null;

  // The photo framed by the begin reply's options into the design raster, drawn scaled onto a white
  // 640 × 640 canvas, as red, green and blue bytes in row order.
  function portraitFrameBytes(image, options) {
    const frame = window.KVSourceFrame;
    if (!isObject(frame) || typeof frame.render !== 'function') throw new Error(TEXT.portraitNoPhoto);
    if (portraitCanvases === null) {
      const canvas = document.createElement('canvas');
      canvas.width = PORTRAIT_SIDE;
      canvas.height = PORTRAIT_SIDE;
      portraitCanvases = { design: document.createElement('canvas'),
        context: canvas.getContext('2d', { willReadFrequently: true }) };
    }
    const design = frame.render(image, options, portraitCanvases.design, true);
    const context = portraitCanvases.context;
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.globalAlpha = 1;
    context.globalCompositeOperation = 'source-over';
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, PORTRAIT_SIDE, PORTRAIT_SIDE);
    // The renderer has resampled the photo with care already; this step scales its raster by less
    // than two, where plain bilinear filtering stays sharp at half the cost of the finer filters.
    context.imageSmoothingEnabled = true;
    context.imageSmoothingQuality = 'low';
    context.drawImage(design, 0, 0, PORTRAIT_SIDE, PORTRAIT_SIDE);
    const rgba = context.getImageData(0, 0, PORTRAIT_SIDE, PORTRAIT_SIDE).data;
    return rgbOf(rgba, new Uint8Array(PORTRAIT_FRAME_BYTES));
  }

  function framedPhoto(data, image, options) {
    const key = framingKey(options);
    if (portraitFrame.data !== data || portraitFrame.key !== key) {
      portraitFrame = { data, key, bytes: portraitFrameBytes(image, options) };
    }
    return portraitFrame.bytes;
  }

  // The begin reply of the held portrait job: its contract, the project it was begun on, the frame's
  // size and the options that frame the photo.
  function portraitBound(reply, held) {
    return sameOwnedIdentity(reply, held, PORTRAIT_ALGORITHM) && reply.bytes === PORTRAIT_FRAME_BYTES &&
      isObject(reply.options);
  }

  // The preview reply, taken only whole: the held job's identity and settings, something to apply,
  // and stones, radii and colours the page can draw.
  function readPortraitPreview(reply, held) {
    const valid = sameOwnedIdentity(reply, held, PORTRAIT_ALGORITHM) && reply.shadowLift === held.shadowLift &&
      canonical(reply.framing) === canonical(held.framing) && reply.canApply === true &&
      Array.isArray(reply.stones) && reply.stones.length >= 1 && reply.stones.length <= MAX_GENERATED_STONES &&
      Array.isArray(reply.palette) && Array.isArray(reply.visible) &&
      Array.isArray(reply.radii) && reply.radii.length === reply.stones.length &&
      reply.radii.every((radius) => Number.isFinite(radius) && radius > 0 && radius <= MAX_PREVIEW_RADIUS) &&
      reply.stones.every((stone) => isObject(stone) && Number.isFinite(stone.x) && Number.isFinite(stone.y) &&
        Number.isSafeInteger(stone.color) && stone.color >= 0 && stone.color < reply.palette.length);
    if (!valid) throw new Error(TEXT.portraitPreview);
    return {
      stones: reply.stones,
      palette: reply.palette.map((color) => (typeof color === 'string' ? color : '')),
      radii: reply.radii,
      visible: reply.palette.map((_, index) => reply.visible[index] !== false),
      canApply: true,
      warning: null,
      limited: false,
    };
  }

  // Runs one portrait job up to its preview: begin on the project as the page shows it, the framed
  // photo in chunks, generate, and the preview checked, held and shown. `isCurrent` says whether the
  // caller still wants this result; once it says no, or the project moves on, or the job is
  // cancelled, the run stops with an abort. Any failure cancels the job. Resolves with the preview
  // reply and the design's width and height.
  function previewPortrait(size = 'SS10', subjectKind = 'people', shadowLift = 0, isCurrent = () => true,
    framing = { mode: 'subject' }) {
    const current = typeof isCurrent === 'function' ? isCurrent : () => true;
    const superseded = () => abortedWith(TEXT.portraitSuperseded);
    if (!current()) return Promise.reject(superseded());
    if (move !== null) return Promise.reject(new Error(TEXT.portraitGesture));
    const chosen = portraitFraming(framing) ?? { mode: 'subject' };
    return enqueue(async () => {
      if (!current()) throw superseded();
      if (move !== null) throw new Error(TEXT.portraitGesture);
      requireProject();
      refuseInRepair();
      await dropHeldJobs();
      if (!current()) throw superseded();
      requireProject();
      const held = { kind: 'portrait', job: null, session: mirror.session, revision: mirror.revision, preview: null,
        ended: false, cancelSent: false, cancelled: false, applying: false, portrait: true, resize: false,
        size: PORTRAIT_SIZES.has(size) ? size : String(size),
        subjectKind: PORTRAIT_SUBJECTS.has(subjectKind) ? subjectKind : String(subjectKind),
        shadowLift, framing: JSON.parse(JSON.stringify(chosen)), view: null };
      const stillCurrent = () => {
        if (!current() || held.ended || mirror === null || mirror.session !== held.session || mirror.revision !== held.revision) {
          throw superseded();
        }
      };
      generation = held;
      staleGeneration = null;
      showGeneration();
      limitHeldJobLife(held, dropGeneration, PORTRAIT_JOB_LIFE_MS);
      try {
        const begun = await genCall('portrait', { operation: 'begin', session: held.session, revision: held.revision,
          size: held.size, interpretation: PORTRAIT_INTERPRETATION, subject_kind: held.subjectKind,
          shadow_lift: held.shadowLift, framing: held.framing });
        if (isObject(begun) && Number.isSafeInteger(begun.job)) held.job = begun.job;
        if (!portraitBound(begun, held)) throw new Error(TEXT.portraitBinding);
        stillCurrent();
        const source = isObject(mirror.body.source) ? mirror.body.source : null;
        const data = source !== null && typeof source.data === 'string' && source.data.startsWith('data:image/') ? source.data : null;
        if (data === null) throw new Error(TEXT.portraitNoPhoto);
        const image = await decodedPhoto(data);
        stillCurrent();
        const pixels = framedPhoto(data, image, begun.options);
        for (let offset = 0; offset < pixels.length; offset += PORTRAIT_CHUNK_BYTES) {
          stillCurrent();
          const chunk = base64Of(pixels.subarray(offset, Math.min(pixels.length, offset + PORTRAIT_CHUNK_BYTES)));
          await genCall('portrait', { operation: 'chunk', job: held.job, offset, chunk });
        }
        stillCurrent();
        window.status(TEXT.portraitGenerating, 'info');
        const reply = await genCall('portrait', { operation: 'generate', job: held.job });
        stillCurrent();
        held.preview = readPortraitPreview(reply, held);
        held.view = 'stones';
        showGeneration();
        if (stoneView()) stoneView().requestDraw();
        sayShown(held, TEXT.portraitReady(held.size, held.preview.stones.length), 'success');
        return { ...reply, width: begun.options.width, height: begun.options.height };
      } catch (failure) {
        throw await previewFailure(failure, held, dropGeneration, superseded);
      }
    });
  }

  // Ends the open portrait job, if any: the page forgets it at once and the host is told.
  async function cancelPortrait() {
    const held = generation;
    if (held === null || held.kind !== 'portrait') return false;
    held.cancelled = true;
    await dropGeneration(held);
    return true;
  }

  function portraitPreviewOf(held) {
    if (held === null || held.kind !== 'portrait' || held.preview === null || held.ended) return null;
    return Object.freeze({ job: held.job, count: held.preview.stones.length, size: held.size,
      subjectKind: held.subjectKind, shadowLift: held.shadowLift, framing: Object.freeze({ ...held.framing }) });
  }

  // Commits a held preview of `kind` as one undoable change and loads the snapshot the host
  // answers; `job` says how the kind checks, ends and drops its held job, what it reports and any
  // further members of its apply request. `job.working`, when given, stands as the line while the
  // host writes the preview into the project (seconds for a large layout) until its answer.
  function applyOwnedJob(kind, held, job) {
    requireProject();
    if (revisionHeld()) return refusedWhileRevisionHeld();
    if (held === null || held.preview === null || held.ended) throw new Error(job.nothing);
    return enqueue(async () => {
      try {
        job.require(held);
        held.applying = true;
        showGeneration();
        if (job.working) window.status(job.working, 'info');
        let reply;
        try {
          reply = await ownedCall(kind, { operation: 'apply', job: held.job, ...job.request }, String(job.step));
        } finally {
          if (job.working) replaceStandingStatus(job.working, '', 'info');
        }
        const next = readSnapshot(reply, held.session);
        held.ended = true;  // the host ends the job with every apply
        held.cancelSent = true;
        job.end(held);
        if (mirror === null || mirror.session !== held.session) return null;
        load(next, 'change');
        // An apply that changed nothing leaves no undo step: a step noted for it would give every
        // later undo the name of the change before.
        if (next.revision === held.revision) {
          window.status(TEXT.noChange, 'info');
          return publicStatus();
        }
        window.markDirty();
        recordShownStep(job.step);
        window.status(job.applied, 'success');
        return publicStatus();
      } catch (failure) {
        held.applying = false;
        await job.drop(held);
        // Refused because another window stepped the session on: the preview was made of a project
        // that is no longer there, which the window now shows instead.
        throw await refusedAsMoved(failure, held, TEXT.movedBeforeApply);
      }
    });
  }

  // Ends the held job of a kind at the user's word; an apply under way is left to end by itself.
  async function cancelHeldJob(held, drop, cancelled, quiet) {
    if (held === null || held.applying === true) return false;
    await drop(held);
    if (!quiet) window.status(cancelled, 'info');
    return true;
  }

  // Applies whichever preview is held: a generated layout, a regenerated image or lettering.
  function applyGeneration() {
    const kind = generation !== null ? generation.kind : 'generation';
    if (kind === 'portrait') {
      const held = generation;
      if (held.applying) throw new Error(TEXT.portraitNothing);
      const applying = applyOwnedJob('portrait', held, {
        nothing: TEXT.portraitNothing, require: (job) => requireJobProject(job, TEXT.portraitSuperseded, TEXT.generationMoved),
        end: endGeneration, drop: dropGeneration, step: 'apply portrait', applied: TEXT.portraitApplied,
        working: TEXT.portraitApplying,
      });
      held.applying = true;
      return applying.finally(() => { held.applying = false; });
    }
    const rebuild = kind === 'glyph' && generation.target !== null;
    const steps = { generation: 'apply generated layout', image: 'regenerate image',
      glyph: rebuild ? 'rebuild lettering' : 'add lettering' };
    const applied = { generation: TEXT.generationApplied, image: TEXT.imageApplied, glyph: TEXT.glyphApplied };
    const working = { generation: TEXT.generationApplying, image: TEXT.imageApplying, glyph: TEXT.glyphApplying };
    const own = kind === 'glyph' && isObject(generation.applied) ? generation.applied : null;
    return applyOwnedJob(kind, generation, {
      nothing: TEXT.generationNothing, require: requireGenerationProject, end: endGeneration, drop: dropGeneration,
      step: own !== null ? own.step : steps[kind], applied: own !== null ? own.applied : applied[kind],
      working: working[kind],
    });
  }

  function cancelGeneration({ quiet = false } = {}) {
    const cancelled = generation !== null && generation.kind === 'glyph' ? TEXT.glyphCancelled : TEXT.generationCancelled;
    return cancelHeldJob(generation, dropGeneration, cancelled, quiet);
  }

  // A copy of the held preview's layout: its stones and palette, or null while there is none.
  function generationLayout() {
    const held = generation;
    if (held === null || held.preview === null || held.ended) return null;
    return JSON.parse(JSON.stringify({ stones: held.preview.stones, palette: held.preview.palette }));
  }

  function generationSummary(held) {
    if (held === null || held.preview === null) return null;
    return Object.freeze({
      job: held.job,
      session: held.session,
      revision: held.revision,
      stones: held.preview.stones.length,
      // A lettering preview's own stones among them; null for every other kind.
      lettering: Number.isSafeInteger(held.preview.lettering) ? held.preview.lettering : null,
      warning: held.preview.warning,
      limited: held.preview.limited,
      kind: held.kind,
      canApply: held.preview.canApply !== false,
    });
  }

  // ---- The generation controls --------------------------------------------------------------------

  const generationControls = {};
  const stoneView = () => (isObject(window.KVEditorStage) ? window.KVEditorStage : null);

  // An artwork import on its way replaces the artwork a layout would be made of: the preview would
  // be of the project as it was, let go as stale the moment the import lands.
  function artworkImporting() {
    const frame = window.KVSourceFrame;
    return isObject(frame) && frame.importing === true;
  }

  function showGeneration() {
    // The lettering dialog follows the held preview too.
    document.dispatchEvent(new CustomEvent('kv:owned-preview'));
    const c = generationControls;
    if (!c.note) return;
    const active = mirror !== null;
    const held = generation;
    const running = held !== null && held.preview === null;
    c.preview.disabled = !active || running || mixedEdit !== null || artworkImporting();
    c.apply.disabled = held === null || held.preview === null || held.preview.canApply === false;
    c.cancel.disabled = held === null || held.applying === true;
    if (c.imagePreview) {
      const mixed = holdsImageOwner();
      c.imageBox.hidden = !mixed;
      c.imagePreview.disabled = !mixed || running || !IMAGE_STONE_SIZES.includes(c.imageTarget.value);
    }
    if (held !== null && held.preview !== null) {
      const count = held.preview.stones.length;
      const stones = stonesText(count);
      c.note.textContent = held.preview.warning === null ? stones : `${stones} · ${held.preview.warning}`;
      c.note.dataset.tone = held.preview.limited || held.preview.canApply === false ? 'warning' : 'info';
    } else {
      c.note.textContent = running ? 'Generating…' : staleGeneration !== null ? TEXT.previewStale : '';
      c.note.dataset.tone = !running && staleGeneration !== null ? 'warning' : 'info';
    }
    showMixedEditing();
    showStoneEdit();
  }

  // A held preview's stones drawn over the stage in their palette colours, at the project's stone size.
  function drawPreviewStones(context, held, { holes = false } = {}) {
    if (held === null || held.preview === null || mirror === null) return;
    const options = isObject(mirror.body.options) ? mirror.body.options : {};
    const extra = holes && Number.isFinite(options.holeExtra) && options.holeExtra > 0 ? options.holeExtra : 0;
    const radius = Number.isFinite(options.diameter) && options.diameter > 0 ? (options.diameter + extra) / 2 : 1;
    const { stones, palette, radii = null, visible = null } = held.preview;
    for (let color = 0; color < palette.length; color += 1) {
      if (visible !== null && visible[color] === false) continue;
      context.beginPath();
      for (let i = 0; i < stones.length; i += 1) {
        const stone = stones[i];
        if (stone.color !== color) continue;
        const r = radii === null ? radius : radii[i];
        context.moveTo(stone.x + r, stone.y);
        context.arc(stone.x, stone.y, r, 0, 2 * Math.PI);
      }
      context.fillStyle = /^#[0-9a-fA-F]{6}$/.test(palette[color]) ? palette[color] : '#7655c5';
      context.fill();
    }
  }

  function buildGenerationControls() {
    const workspace = byId('workspace');
    if (!workspace) return;
    const holder = byId('kv-artwork') || workspace;
    const make = element;
    // One generate button: the layout it previews uses the settings above, the Colours section
    // included, exactly as they are shown.
    const box = make('section', { id: 'kv-generation', className: 'kv-artwork-section' });
    const c = generationControls;
    c.preview = make('button', { type: 'button', id: 'generationPreview', className: 'kv-primary' }, 'Generate layout preview');
    c.apply = make('button', { type: 'button', id: 'generationApply' }, 'Apply layout to project');
    c.cancel = make('button', { type: 'button', id: 'generationCancel' }, 'Discard preview');
    c.note = make('p', { id: 'generation-note', className: 'kv-artwork-note kv-generation-note', role: 'status' });
    const actions = make('div', { className: 'kv-artwork-actions' });
    actions.append(c.preview, c.apply, c.cancel);
    box.append(make('h2', { className: 'kv-artwork-heading' }, 'Generate'), actions, c.note);
    holder.append(box);
    c.preview.addEventListener('click', window.safe(() => previewGeneration({ ...panelChoice(), checkLimit: true })));
    c.apply.addEventListener('click', window.safe(applyGeneration));
    c.cancel.addEventListener('click', window.safe(cancelGeneration));
    // Escape does what Discard preview does, unless something else had its use of the key first (a
    // menu it closed, the stage's drag or selection), a dialog takes it, or it was typed into a
    // field (the project's name), where it must not throw away the layout the person waited for.
    document.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented || c.cancel.disabled || shell.typingInto(event.target)) return;
      if (document.querySelector('dialog[open]')) return;
      window.safe(cancelGeneration)();
    });
    buildImageControls(box, make);
    document.addEventListener('kv:artwork-import', showGeneration);
    showGeneration();
  }

  // Regenerating only the image of a mixed project: a stone size (none chosen keeps the button off)
  // and the extra hole clearance of the image stones.
  function buildImageControls(box, make) {
    const c = generationControls;
    c.imageBox = make('div', { id: 'kv-image-size', className: 'kv-artwork-actions' });
    c.imageTarget = make('select', { id: 'imageTarget', 'aria-label': 'Image stone size' });
    c.imageTarget.append(make('option', { value: 'default' }, 'default'));
    for (const size of IMAGE_STONE_SIZES) c.imageTarget.append(make('option', { value: size }, size));
    const label = make('label', { for: 'imageExtra' }, 'Image owner extra hole clearance mm');
    c.imageExtra = make('input', { id: 'imageExtra', type: 'number', min: '0', max: '2', step: '0.05', value: '0.2' });
    c.imagePreview = make('button', { type: 'button', id: 'imagePreview' }, 'Preview image size · keep text');
    c.imageBox.append(c.imageTarget, label, c.imageExtra, c.imagePreview);
    box.append(c.imageBox);
    c.imageTarget.addEventListener('change', showGeneration);
    c.imagePreview.addEventListener('click', window.safe(() => previewImageSize({
      target: c.imageTarget.value,
      extra: fieldNumber(c.imageExtra),
      checkLimit: true,
    })));
  }


  // ---- Owned jobs: the colour review of a retained mixed project -------------------------------------

  // The review the page holds, like a held generation: its job, the project it was begun against,
  // and once generated its preview.
  let colors = null;
  let colorsStale = false;  // the last proposal was left because the project changed

  const isRetainedMixed = (current) => current !== null && current.repair === null &&
    current.root.format === RETAINED_FORMAT && current.bodyPath.length === 1 && current.bodyPath[0] === 'base';

  function endColors(held) {
    if (colors === held) colors = null;
    showColors();
    if (stoneView()) stoneView().requestDraw();
  }

  function dropColors(held) {
    return dropHeldJob(held, endColors, 'colors');
  }

  function requireColorsProject(held) {
    requireJobProject(held, TEXT.colorsCancelled, TEXT.colorsMoved);
  }

  // The policy the project holds: what the review offers first.
  function colorPolicy() {
    const integration = mirror !== null && isObject(mirror.root.integration) ? mirror.root.integration : {};
    const policy = isObject(integration.color) ? integration.color : {};
    return {
      mode: policy.mode === 'original' ? 'original' : 'legacy',
      cap: COLOR_CAPS.includes(policy.cap) ? policy.cap : 8,
    };
  }

  // The project's options laid over the values a new project starts with, as the host reads them
  // when it sizes the frame.
  function projectOptions() {
    const frame = window.KVSourceFrame;
    const options = isObject(mirror.body.options) ? mirror.body.options : {};
    return isObject(frame) && typeof frame.effectiveOptions === 'function' ? frame.effectiveOptions(options) : { ...options };
  }

  // A generate reply made into what the page shows, or an Error with the page's sentence: one
  // stone per project stone, a colour of the palette each, and a finite hole radius above 0 and at
  // most 7 mm for every stone.
  function readColorsPreview(reply, held) {
    const count = mirror.body.stones.length;
    const valid = sameOwnedIdentity(reply, held, COLORS_ALGORITHM) &&
      Array.isArray(reply.stones) && reply.stones.length === count &&
      Array.isArray(reply.palette) && Array.isArray(reply.visible) && reply.visible.length === reply.palette.length &&
      Array.isArray(reply.radii) && reply.radii.length === count &&
      reply.radii.every((radius) => Number.isFinite(radius) && radius > 0 && radius <= MAX_PREVIEW_RADIUS) &&
      reply.stones.every((stone) => isObject(stone) && Number.isFinite(stone.x) && Number.isFinite(stone.y) &&
        Number.isSafeInteger(stone.color) && stone.color >= 0 && stone.color < reply.palette.length);
    if (!valid) throw new Error(TEXT.colorsPreview);
    return {
      stones: reply.stones,
      palette: reply.palette.map((color) => (typeof color === 'string' ? color : '')),
      visible: reply.visible.map((shown) => shown === true),
      radii: reply.radii,
    };
  }

  function colorsSummary(held) {
    if (held === null) return null;
    return Object.freeze({
      job: held.job,
      session: held.session,
      revision: held.revision,
      mode: held.params.mode,
      cap: held.params.cap,
      previewed: held.preview !== null,
      palette: held.preview === null ? null : [...held.preview.palette],
    });
  }

  // Begins a colour review of the attached retained mixed project under `mode` and `cap` (the
  // project's own policy by default), uploads the artwork frame when the mode samples it, and shows
  // the proposed colours. Any other project job is cancelled first; any failure cancels the review.
  async function reviewColors({ mode = null, cap = null } = {}) {
    requireProject();
    if (!isRetainedMixed(mirror)) throw new Error(TEXT.colorsRetained);
    const policy = colorPolicy();
    const params = {
      mode: COLOR_MODES.some(([value]) => value === mode) ? mode : policy.mode,
      cap: COLOR_CAPS.includes(cap) ? cap : policy.cap,
    };
    await inPressOrder(dropHeldJobsButMixedEdit);
    return enqueue(async () => {
      requireProject();
      // A press queued behind another one replaces whatever it found held, as with the other jobs.
      await dropHeldJobs();
      const held = { job: null, session: mirror.session, revision: mirror.revision, params, preview: null, ended: false, cancelSent: false };
      colors = held;
      colorsStale = false;
      showColors();
      try {
        limitHeldJobLife(held, dropColors);
        const plan = await genCall('colors', { operation: 'begin', session: held.session, revision: held.revision, params });
        if (isObject(plan) && Number.isSafeInteger(plan.job)) held.job = plan.job;
        if (!sameOwnedIdentity(plan, held, COLORS_ALGORITHM) || !safeAtLeast(plan.width, 1) ||
            !safeAtLeast(plan.height, 1) || !safeAtLeast(plan.expected, 0)) {
          throw new Error(TEXT.colorsIdentity);
        }
        requireColorsProject(held);
        if (plan.expected !== 0) {
          const pixels = await renderArtworkFrame(projectOptions(), plan.width, plan.height,
            { noArtwork: TEXT.colorsNoArtwork, frame: TEXT.colorsFrame });
          if (pixels.length !== plan.expected) throw new Error(TEXT.colorsFrame);
          await sendFrameChunks('colors', held, pixels, COLORS_CHUNK_BYTES, requireColorsProject);
        }
        requireColorsProject(held);
        const reply = await genCall('colors', { operation: 'generate', job: held.job });
        requireColorsProject(held);
        held.preview = readColorsPreview(reply, held);
        showColors();
        if (stoneView()) stoneView().requestDraw();
        sayShown(held, TEXT.colorsReady, 'info');
        return colorsSummary(held);
      } catch (failure) {
        throw await previewFailure(failure, held, dropColors, () => abortedWith(TEXT.colorsCancelled));
      }
    });
  }

  function applyColors() {
    return applyOwnedJob('colors', colors, {
      nothing: TEXT.colorsNothing, require: requireColorsProject, end: endColors, drop: dropColors,
      step: 'apply reviewed colors', applied: TEXT.colorsApplied, working: TEXT.colorsApplying,
    });
  }

  function cancelColors({ quiet = false } = {}) {
    return cancelHeldJob(colors, dropColors, TEXT.colorsCancelled, quiet);
  }

  // ---- The colour review controls ---------------------------------------------------------------------

  const colorControls = {};

  function showColors() {
    const c = colorControls;
    if (!c.box) return;
    const offered = isRetainedMixed(mirror);
    c.box.hidden = !offered;
    const held = colors;
    const running = held !== null && held.preview === null;
    if (held === null && offered) {
      const policy = colorPolicy();
      c.mode.value = policy.mode;
      c.cap.value = String(policy.cap);
    }
    c.mode.disabled = !offered || held !== null;
    c.cap.disabled = !offered || held !== null;
    c.review.disabled = !offered || running;
    c.apply.disabled = held === null || held.preview === null;
    c.cancel.disabled = held === null || held.applying === true;
    c.note.textContent = running ? TEXT.colorsReviewing : held !== null ? TEXT.colorsReady :
      colorsStale ? TEXT.previewStale : '';
    c.note.dataset.tone = held === null && colorsStale ? 'warning' : 'info';
    showMixedEditing();
    showStoneEdit();
  }

  // The proposed colours drawn over the stage: every stone of a shown layer at its hole radius.
  function drawColorsPreview(context) {
    drawHeldRadii(context, colors);
  }

  // A held preview's stones of the shown layers, each at its own hole radius.
  function drawHeldRadii(context, held) {
    if (held === null || held.preview === null || mirror === null) return;
    const { stones, palette, visible, radii } = held.preview;
    for (let color = 0; color < palette.length; color += 1) {
      if (!visible[color]) continue;
      context.beginPath();
      stones.forEach((stone, i) => {
        if (stone.color !== color) return;
        context.moveTo(stone.x + radii[i], stone.y);
        context.arc(stone.x, stone.y, radii[i], 0, 2 * Math.PI);
      });
      context.fillStyle = /^#[0-9a-fA-F]{6}$/.test(palette[color]) ? palette[color] : '#7655c5';
      context.fill();
    }
  }

  function buildColorControls() {
    const workspace = byId('workspace');
    if (!workspace) return;
    const holder = byId('kv-artwork') || workspace;
    const make = element;
    const c = colorControls;
    c.box = make('section', { id: 'kv-color-review', className: 'kv-artwork-section' });
    c.mode = make('select', { id: 'colorReviewMode' });
    for (const [value, label] of COLOR_MODES) c.mode.append(make('option', { value }, label));
    c.cap = make('select', { id: 'colorReviewCap' });
    for (const cap of COLOR_CAPS) c.cap.append(make('option', { value: String(cap) }, String(cap)));
    const modeLabel = make('label', { for: 'colorReviewMode' }, 'Colors from');
    const capLabel = make('label', { for: 'colorReviewCap' }, 'Most colors');
    c.review = make('button', { type: 'button', id: 'colorReview', className: 'kv-primary' }, 'Review colors');
    c.apply = make('button', { type: 'button', id: 'colorApply' }, 'Apply colors');
    c.cancel = make('button', { type: 'button', id: 'colorCancel' }, 'Discard colors');
    c.note = make('p', { id: 'color-review-note', className: 'kv-artwork-note', role: 'status' });
    const choices = make('div', { className: 'kv-artwork-actions' });
    choices.append(modeLabel, c.mode, capLabel, c.cap);
    const actions = make('div', { className: 'kv-artwork-actions' });
    actions.append(c.review, c.apply, c.cancel);
    c.box.append(make('h2', { className: 'kv-artwork-heading' }, 'Review colors'), choices, actions, c.note);
    holder.append(c.box);
    c.review.addEventListener('click', window.safe(() => reviewColors({ mode: c.mode.value, cap: Number(c.cap.value) })));
    c.apply.addEventListener('click', window.safe(applyColors));
    c.cancel.addEventListener('click', window.safe(cancelColors));
    showColors();
  }

  // ---- Owned jobs: Repair Stones ---------------------------------------------------------------------
  //
  // One edit of the selected stones previewed by the host with its exact clearance report and its
  // source-edge warning, then applied as one undoable change. The host ends the job after every
  // apply and after any failed step; the page sends one "cancel" whenever a step fails or the user
  // leaves the preview.

  const STONE_EDIT_ALGORITHM = 'owned-stones-g154-v1';
  const STONE_EDIT_CHUNK_BYTES = 65536;
  const STONE_EDIT_INTENTS = Object.freeze([
    ['move', 'Move selection by mm'],
    ['position', 'Position one stone in mm'],
    ['add', 'Add stone at mm'],
    ['delete', 'Delete selection'],
    ['even', 'Even spacing'],
    ['reset', 'Reset selection'],
    ['original', 'Restore original layout'],
  ]);

  // The stone edit the page holds, like a held generation.
  let stoneEdit = null;
  let stoneEditStale = false;  // the last preview was left because the project changed
  const stoneEditControls = {};

  function endStoneEdit(held) {
    if (stoneEdit === held) stoneEdit = null;
    showStoneEdit();
    showMixedEditing();
    if (stoneView()) stoneView().requestDraw();
  }

  function dropStoneEdit(held) {
    return dropHeldJob(held, endStoneEdit, 'stones');
  }

  function requireStoneEditProject(held) {
    requireJobProject(held, TEXT.stoneEditCancelled, TEXT.stoneEditMoved);
  }

  // Exactly the members of the chosen edit: the two inputs are the offset of a move and the place
  // of a position or an add; the selection goes as the page holds it.
  function stoneEditIntent(kind, x, y, color, selected) {
    switch (kind) {
      case 'move': return { kind, selected, dx: x, dy: y };
      case 'position': return { kind, selected, x, y };
      case 'add': return { kind, x, y, color };
      case 'original': return { kind };
      default: return { kind, selected };
    }
  }

  // The layers a restore of the original layout brings back: a repaired project's saved ones, else
  // the project's own (its layout is then its own original).
  function originalLayers(current) {
    const record = current.root.format === REPAIR_WRAPPER_FORMAT && isObject(current.root.repair) &&
      isObject(current.root.repair.original) ? current.root.repair.original : null;
    return record !== null ? record.layers : current.body.layers;
  }

  // True when the edit leaves the stones and layers exactly as the project holds them (a move by
  // 0, a reset of stones never moved): the host's apply would then keep the project as it is.
  function stoneEditUnchanged(stones, held, current) {
    if (current === null || current.session !== held.session || current.revision !== held.revision) return false;
    if (held.kind === 'original' && canonical(originalLayers(current)) !== canonical(current.body.layers)) return false;
    return canonical(stones) === canonical(current.body.stones);
  }

  function readStoneEditPreview(reply, held) {
    const valid = sameOwnedIdentity(reply, held, STONE_EDIT_ALGORITHM) && Array.isArray(reply.stones) &&
      reply.stones.length <= MAX_GENERATED_STONES && Array.isArray(reply.palette) &&
      reply.stones.every((stone) => isObject(stone) && Number.isFinite(stone.x) && Number.isFinite(stone.y) &&
        Number.isSafeInteger(stone.color) && stone.color >= 0 && stone.color < reply.palette.length);
    if (!valid) throw new Error(TEXT.stoneEditPreview);
    return {
      stones: reply.stones,
      palette: reply.palette.map((color) => (typeof color === 'string' ? color : '')),
      warning: typeof reply.warning === 'string' && reply.warning !== '' ? reply.warning : null,
      canApply: reply.canApply === true,
      strict: reply.strictSource === true,
      unchanged: stoneEditUnchanged(reply.stones, held, mirror),
    };
  }

  // Whether Apply has anything to commit: a preview the host allows that changes nothing has not.
  const stoneEditApplicable = (preview) => preview.canApply && !preview.unchanged;

  function stoneEditStatus(preview) {
    if (!preview.canApply) return TEXT.stoneEditShown + TEXT.stoneEditBlocked;
    if (preview.unchanged) return TEXT.stoneEditShown + TEXT.stoneEditUnchanged;
    return TEXT.stoneEditShown + (preview.warning !== null ? TEXT.stoneEditWarned : TEXT.stoneEditReady);
  }

  function stoneEditSummary(held) {
    if (held === null || held.preview === null) return null;
    return Object.freeze({
      job: held.job,
      session: held.session,
      revision: held.revision,
      stones: held.preview.stones.length,
      warning: held.preview.warning,
      canApply: held.preview.canApply,
      strictSource: held.preview.strict,
    });
  }

  // What a number field holds; an emptied field, or text it cannot read, holds no number (where
  // Number() would read the empty text as 0).
  function fieldNumber(input) {
    if (!input || input.value.trim() === '') return Number.NaN;
    return Number(input.value);
  }

  // Whether the numbers the edit carries are usable. Only the fields the intent takes are judged: a
  // delete, even spacing, reset or restore reads none of the boxes and runs with them blank.
  function stoneEditNumbersUsable(intent) {
    const coordinates = ['dx', 'dy', 'x', 'y'].every((key) => !(key in intent) || Number.isFinite(intent[key]));
    return coordinates && (!('color' in intent) || (Number.isSafeInteger(intent.color) && intent.color >= 0));
  }

  // Previews the edit the controls describe on the current selection; a stone edit of its own still
  // held is cancelled first. Any failure cancels the job.
  async function previewStoneEdit() {
    requireProject();
    refuseInRepair();
    await inPressOrder(async () => {
      await dropStoneEdit(stoneEdit);
      await dropOwnedRepair(ownedRepair);
    });
    if (generation !== null || colors !== null || mixedEdit !== null) throw new Error(TEXT.ownedPreviewOpen);
    const c = stoneEditControls;
    const kind = c.intent ? c.intent.value : 'move';
    const x = fieldNumber(c.x);
    const y = fieldNumber(c.y);
    const color = c.color ? fieldNumber(c.color) : 0;
    const intent = stoneEditIntent(kind, x, y, color, [...selection]);
    if (!stoneEditNumbersUsable(intent)) throw new Error(TEXT.stoneEditNumbers);
    const label = (STONE_EDIT_INTENTS.find(([name]) => name === kind) || [kind, kind])[1];
    return enqueue(async () => {
      requireProject();
      // A press queued behind another one replaces a stone edit or repair it found held; any other
      // preview begun meanwhile holds it off, as it does before the press is queued.
      await dropStoneEdit(stoneEdit);
      await dropOwnedRepair(ownedRepair);
      if (generation !== null || colors !== null || mixedEdit !== null) throw new Error(TEXT.ownedPreviewOpen);
      const held = { job: null, session: mirror.session, revision: mirror.revision, preview: null, ended: false,
        cancelSent: false, label, kind };
      stoneEdit = held;
      stoneEditStale = false;
      if (c.allow) c.allow.checked = false;
      showStoneEdit();
      showMixedEditing();
      try {
        limitHeldJobLife(held, dropStoneEdit);
        const begun = await genCall('stones', { operation: 'begin', session: held.session, revision: held.revision, intent });
        if (isObject(begun) && Number.isSafeInteger(begun.job)) held.job = begun.job;
        if (!sameOwnedIdentity(begun, held, STONE_EDIT_ALGORITHM)) throw new Error(TEXT.stoneEditIdentity);
        requireStoneEditProject(held);
        if (begun.needsSource === true) {
          const pixels = await renderArtworkFrame(begun.options, begun.width, begun.height,
            { noArtwork: TEXT.stoneEditNoArtwork, frame: TEXT.stoneEditFrame });
          await sendFrameChunks('stones', held, pixels, STONE_EDIT_CHUNK_BYTES, requireStoneEditProject);
        }
        requireStoneEditProject(held);
        const reply = await genCall('stones', { operation: 'preview', job: held.job });
        requireStoneEditProject(held);
        held.preview = readStoneEditPreview(reply, held);
        showStoneEdit();
        if (stoneView()) stoneView().requestDraw();
        const tone = held.preview.canApply && held.preview.warning === null ? 'info' : 'warning';
        sayShown(held, stoneEditStatus(held.preview), tone);
        return stoneEditSummary(held);
      } catch (failure) {
        throw await previewFailure(failure, held, dropStoneEdit, () => abortedWith(TEXT.stoneEditCancelled));
      }
    });
  }

  // Commits the held preview, with the user's consent to a warned source edge where given.
  function applyStoneEdit() {
    const allow = stoneEditControls.allow ? stoneEditControls.allow.checked === true : false;
    return applyOwnedJob('stones', stoneEdit, {
      nothing: TEXT.stoneEditNothing, require: requireStoneEditProject, end: endStoneEdit, drop: dropStoneEdit,
      step: stoneEdit !== null ? stoneEdit.label.toLowerCase() : '', applied: TEXT.stoneEditApplied,
      working: TEXT.stoneEditApplying, request: { allow_source_warning: allow },
    });
  }

  function cancelStoneEdit({ quiet = false } = {}) {
    return cancelHeldJob(stoneEdit, dropStoneEdit, TEXT.stoneEditCancelled, quiet);
  }

  // ---- Owned jobs: Smart Repair of the project's stones ----------------------------------------------
  //
  // The host picks a frame; the page renders the artwork into it and uploads it; "prepare" builds the
  // repair source and "run" analyses the layout or proposes moved and added stones. An analysis is
  // shown and its job cancelled; a proposal is drawn over the stage and applied as one undoable
  // change when the host says it can be. Any failure sends one "cancel" for the job.

  const OWNED_REPAIR_ALGORITHM = 'owned-repair-g153-v1';
  const OWNED_REPAIR_CHUNK_BYTES = 65536;
  const REPAIR_PRESETS = Object.freeze(['conservative', 'balanced', 'aggressive']);

  let ownedRepair = null;
  let ownedRepairStale = false;  // the last proposal was left because the project changed
  // The project state whose repair the host refused for overlapping holes: until the project
  // changes, the panel offers the clean-up that refusal asks for.
  let ownedRepairOverlaps = null;
  const ownedRepairControls = {};

  function endOwnedRepair(held) {
    if (ownedRepair === held) ownedRepair = null;
    showGeneration();
    if (stoneView()) stoneView().requestDraw();
  }

  function dropOwnedRepair(held) {
    return dropHeldJob(held, endOwnedRepair, 'repair');
  }

  // Before each step: the user did not cancel, and the project is still at the job's revision.
  function requireOwnedRepair(held) {
    requireUnsuperseded(held, TEXT.ownedRepairSuperseded);
  }

  const repairCount = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
  // The host's own sentences on what the proposal could not do (its reasons, or for a mixed project
  // the one check that refused it), then how many of the layout's problems (collisions, spacing,
  // boundary and coordinate problems) it leaves, as its summary counts them: a proposal that moves
  // stones but may not be applied has often no reason of its own, and the problems it leaves are why.
  // Null when there is nothing to say.
  function repairReasons(warning, unresolved) {
    const sentences = (Array.isArray(warning) ? warning : [warning])
      .filter((sentence) => typeof sentence === 'string' && sentence.trim() !== '');
    if (Number.isSafeInteger(unresolved) && unresolved > 0) {
      sentences.push(`${unresolved} unresolved confirmed problem${unresolved === 1 ? '' : 's'}.`);
    }
    return sentences.length > 0 ? sentences.join(' ') : null;
  }

  function readOwnedRepairPreview(reply, held) {
    const valid = reply.session === held.session && reply.revision === held.revision &&
      Array.isArray(reply.stones) && reply.stones.length <= MAX_GENERATED_STONES && Array.isArray(reply.palette) &&
      reply.stones.every((stone) => isObject(stone) && Number.isFinite(stone.x) && Number.isFinite(stone.y) &&
        Number.isSafeInteger(stone.color) && stone.color >= 0 && stone.color < reply.palette.length);
    if (!valid) throw new Error(TEXT.ownedRepairPreview);
    const summary = isObject(reply.summary) ? reply.summary : {};
    return {
      stones: reply.stones,
      palette: reply.palette.map((color) => (typeof color === 'string' ? color : '')),
      moved: repairCount(summary.moved),
      added: repairCount(summary.added),
      warning: reply.warning === undefined ? null : reply.warning,
      reasons: repairReasons(reply.warning, summary.unresolved),
      canApply: reply.canApply === true,
      // The search stopped at its bound (the most stones one proposal adds, or its tests): more may
      // be found once this proposal is applied.
      limited: isObject(reply.budget) && reply.budget.limited === true,
    };
  }

  function ownedRepairStatus(preview) {
    return `${TEXT.ownedRepairShown}${preview.moved} moved, ${preview.added} added. ` +
      (preview.canApply ? TEXT.ownedRepairReady : TEXT.ownedRepairBlocked) +
      (preview.limited ? ` ${TEXT.ownedRepairLimited}` : '');
  }

  function ownedRepairSummary(held) {
    if (held === null || held.preview === null) return null;
    return Object.freeze({
      job: held.job,
      session: held.session,
      revision: held.revision,
      stones: held.preview.stones.length,
      moved: held.preview.moved,
      added: held.preview.added,
      warning: held.preview.warning,
      canApply: held.preview.canApply,
      limited: held.preview.limited,
    });
  }

  // One queued step: begin with the chosen preset and gap filling, render and upload the frame,
  // prepare, then run `action` ("analyze" or "propose"). Any owned job in progress is cancelled first.
  async function runOwnedRepair(action) {
    requireProject();
    refuseInRepair();
    if (move !== null) throw new Error(TEXT.finishGesture);
    await inPressOrder(dropHeldJobs);
    const c = ownedRepairControls;
    const mode = c.mode && REPAIR_PRESETS.includes(c.mode.value) ? c.mode.value : 'balanced';
    const fill = c.fill ? c.fill.checked === true : true;
    return enqueue(async () => {
      requireProject();
      // A press queued behind another one replaces whatever it found held: the job it let go before
      // it was queued may since have been followed by another, of any kind.
      await dropHeldJobs();
      const held = { job: null, session: mirror.session, revision: mirror.revision, preview: null, ended: false,
        cancelSent: false, action };
      ownedRepair = held;
      ownedRepairStale = false;
      showGeneration();
      try {
        limitHeldJobLife(held, dropOwnedRepair);
        const begun = await genCall('repair',
          { operation: 'begin', session: held.session, revision: held.revision, mode, fill_gaps: fill });
        if (isObject(begun) && Number.isSafeInteger(begun.job)) held.job = begun.job;
        if (!sameOwnedIdentity(begun, held, OWNED_REPAIR_ALGORITHM)) throw new Error(TEXT.ownedRepairIdentity);
        requireOwnedRepair(held);
        const pixels = await renderArtworkFrame(begun.options, begun.width, begun.height,
          { noArtwork: TEXT.ownedRepairNoArtwork, frame: TEXT.ownedRepairFrame });
        await sendFrameChunks('repair', held, pixels, OWNED_REPAIR_CHUNK_BYTES, requireOwnedRepair);
        requireOwnedRepair(held);
        await genCall('repair', { operation: 'prepare', job: held.job });
        requireOwnedRepair(held);
        const reply = await genCall('repair', { operation: 'run', job: held.job, action });
        requireOwnedRepair(held);
        if (!isObject(reply) || reply.schema !== 1 || reply.algorithm !== OWNED_REPAIR_ALGORITHM || reply.job !== held.job) {
          throw new Error(TEXT.ownedRepairResponse);
        }
        if (action === 'analyze') {
          const analysis = isObject(reply.analysis) ? reply.analysis : {};
          const text = TEXT.ownedRepairAnalysis + JSON.stringify(analysis.metrics === undefined ? {} : analysis.metrics);
          await dropOwnedRepair(held);  // an analysis keeps nothing
          window.status(text, 'info');
          return Object.freeze({ analysis, text });
        }
        held.preview = readOwnedRepairPreview(reply, held);
        showGeneration();
        if (stoneView()) stoneView().requestDraw();
        sayShown(held, ownedRepairStatus(held.preview), held.preview.canApply ? 'info' : 'warning');
        return ownedRepairSummary(held);
      } catch (failure) {
        if (shell.failureText(failure) === TEXT.ownedRepairOverlaps) {
          ownedRepairOverlaps = { session: held.session, revision: held.revision };
        }
        throw await previewFailure(failure, held, dropOwnedRepair, () => abortedWith(TEXT.ownedRepairSuperseded));
      }
    });
  }

  const analyzeRepair = () => runOwnedRepair('analyze');
  const previewRepair = () => runOwnedRepair('propose');

  function applyRepair() {
    const held = ownedRepair;
    if (held !== null && held.preview !== null && !held.preview.canApply) throw new Error(TEXT.ownedRepairBlocked);
    return applyOwnedJob('repair', held, {
      nothing: TEXT.ownedRepairNothing, require: requireOwnedRepair, end: endOwnedRepair, drop: dropOwnedRepair,
      step: 'repair stones', applied: TEXT.ownedRepairApplied, working: TEXT.ownedRepairApplying,
    });
  }

  function cancelRepair({ quiet = false } = {}) {
    return cancelHeldJob(ownedRepair, dropOwnedRepair, TEXT.ownedRepairSuperseded, quiet);
  }

  // Hidden without a project; off while the workspace is busy, a pointer gesture runs, any owned job
  // computes, or the project has no stones.
  function showOwnedRepair() {
    const c = ownedRepairControls;
    if (!c.note) return;
    const active = mirror !== null;
    const held = ownedRepair;
    const running = (job) => job !== null && job.preview === null;
    const stones = active && mirror.repair === null && Array.isArray(mirror.body.stones) && mirror.body.stones.length > 0;
    const computing = [generation, colors, mixedEdit, stoneEdit, held].some(running);
    const enabled = stones && pending === 0 && move === null && !computing;
    c.box.hidden = !active;
    for (const control of [c.analyze, c.preview, c.mode, c.fill]) control.disabled = !enabled;
    c.apply.disabled = held === null || held.preview === null || !held.preview.canApply || pending > 0;
    c.cancel.disabled = held === null || held.applying === true;
    const preview = held !== null ? held.preview : null;
    c.note.textContent = preview !== null ? ownedRepairStatus(preview) : running(held) ? TEXT.ownedRepairRunning :
      ownedRepairStale ? TEXT.previewStale : '';
    c.note.dataset.tone = (preview !== null && !preview.canApply) || (held === null && ownedRepairStale) ? 'warning' : 'info';
    const reasons = preview !== null ? preview.reasons : null;
    c.reasons.textContent = reasons ?? '';
    c.reasons.hidden = reasons === null;
    const overlapping = active && ownedRepairOverlaps !== null && mirror.session === ownedRepairOverlaps.session &&
      mirror.revision === ownedRepairOverlaps.revision;
    c.removeOverlap.hidden = !overlapping;
    c.removeOverlap.disabled = !overlapping || pending > 0 || move !== null || computing;
  }

  // A changed preset or gap choice no longer matches the held job: it is cancelled.
  function ownedRepairChoiceChanged() {
    if (ownedRepair !== null) {
      dropOwnedRepair(ownedRepair).then(() => window.status(TEXT.ownedRepairSuperseded, 'info'));
    }
  }

  function buildOwnedRepairControls() {
    const workspace = byId('workspace');
    if (!workspace) return;
    const holder = byId('kv-artwork') || workspace;
    const make = element;
    const c = ownedRepairControls;
    c.box = make('details', { id: 'kv-owned-repair', className: 'kv-artwork-section' });
    c.mode = make('select', { id: 'g153Mode', 'aria-label': 'Native repair mode' });
    for (const preset of REPAIR_PRESETS) c.mode.append(make('option', { value: preset }, preset));
    c.mode.value = 'balanced';
    c.fill = make('input', { id: 'g153Fill', type: 'checkbox' });
    c.fill.checked = true;
    const fillLabel = make('label', { for: 'g153Fill' }, 'Fill supported gaps');
    c.analyze = make('button', { type: 'button', id: 'g153Analyze' }, 'Analyze native repair');
    c.preview = make('button', { type: 'button', id: 'g153Preview', className: 'kv-primary' }, 'Preview native repair');
    c.apply = make('button', { type: 'button', id: 'g153Apply' }, 'Apply native repair');
    c.cancel = make('button', { type: 'button', id: 'g153Cancel' }, 'Discard native repair');
    c.note = make('p', { id: 'owned-repair-note', className: 'kv-artwork-note', role: 'status' });
    c.reasons = make('p', { id: 'owned-repair-reasons', className: 'kv-artwork-note', hidden: true });
    c.reasons.dataset.tone = 'warning';
    // The clean-up the host's overlap refusal names, offered here once it has been given.
    c.removeOverlap = make('button', { type: 'button', id: 'g153RemoveOverlap', hidden: true }, 'Remove overlapping stones');
    const choices = make('div', { className: 'kv-artwork-actions' });
    choices.append(c.mode, c.fill, fillLabel);
    const actions = make('div', { className: 'kv-artwork-actions' });
    actions.append(c.analyze, c.preview, c.apply, c.cancel, c.removeOverlap);
    c.box.append(make('summary', { className: 'kv-artwork-heading' }, 'Repair stones'), choices, actions, c.note,
      c.reasons);
    holder.append(c.box);
    c.analyze.addEventListener('click', window.safe(analyzeRepair));
    c.preview.addEventListener('click', window.safe(previewRepair));
    c.apply.addEventListener('click', window.safe(applyRepair));
    c.cancel.addEventListener('click', window.safe(cancelRepair));
    c.removeOverlap.addEventListener('click', window.safe(shell.unlessBusy(() => cleanup('remove_overlap'))));
    c.mode.addEventListener('change', ownedRepairChoiceChanged);
    c.fill.addEventListener('change', ownedRepairChoiceChanged);
    showOwnedRepair();
  }

  // ---- The stone edit controls ---------------------------------------------------------------------------

  // Live while the project has stones and no other owned preview is open (a repair proposal the host
  // says may not be applied is none: the preview lets it go); the checkbox is cleared at each preview
  // and stays off for an edit whose spacing a warning blocks (even spacing).
  function showStoneEdit() {
    const c = stoneEditControls;
    if (!c.note) return;
    const held = stoneEdit;
    const running = held !== null && held.preview === null;
    const stones = mirror !== null && mirror.repair === null && Array.isArray(mirror.body.stones) &&
      mirror.body.stones.length > 0;
    const enabled = stones && generation === null && colors === null && mixedEdit === null && !repairHeld() &&
      !running;
    for (const control of [c.intent, c.x, c.y, c.color, c.preview]) control.disabled = !enabled;
    const preview = held !== null ? held.preview : null;
    if (preview === null) c.allow.checked = false;
    c.allow.disabled = preview === null || preview.strict || preview.unchanged;
    c.apply.disabled = preview === null || !stoneEditApplicable(preview) ||
      (preview.warning !== null && !c.allow.checked);
    c.cancel.disabled = held === null || held.applying === true;
    c.note.textContent = preview !== null ? stoneEditStatus(preview) : running ? TEXT.stoneEditRunning :
      stoneEditStale ? TEXT.previewStale : '';
    c.note.dataset.tone = (preview !== null && (!preview.canApply || preview.warning !== null)) ||
      (held === null && stoneEditStale) ? 'warning' : 'info';
    // The host's own account of the source edge, also where it is what blocks the edit (even
    // spacing allows no warned change).
    const warning = preview !== null ? preview.warning : null;
    c.warning.textContent = warning ?? '';
    c.warning.hidden = warning === null;
  }

  function buildStoneEditControls() {
    const workspace = byId('workspace');
    if (!workspace) return;
    const holder = byId('kv-artwork') || workspace;
    const make = element;
    const c = stoneEditControls;
    // Folded until the user opens it: the panel's height decides how large the stage draws.
    const box = make('details', { id: 'kv-stone-edit', className: 'kv-artwork-section' });
    c.intent = make('select', { id: 'stoneEditIntent', 'aria-label': 'Stone edit' });
    for (const [value, label] of STONE_EDIT_INTENTS) c.intent.append(make('option', { value }, label));
    const field = (id, label, attributes) => {
      const input = make('input', { id, type: 'number', ...attributes });
      return { label: make('label', { for: id }, label), input };
    };
    const x = field('stoneEditX', 'X', { value: '1', step: '0.1' });
    const y = field('stoneEditY', 'Y', { value: '0', step: '0.1' });
    const color = field('stoneEditColor', 'Palette index', { value: '0', min: '0', step: '1' });
    c.x = x.input;
    c.y = y.input;
    c.color = color.input;
    c.preview = make('button', { type: 'button', id: 'stoneEditPreview', className: 'kv-primary' }, 'Preview native stone edit');
    c.apply = make('button', { type: 'button', id: 'stoneEditApply' }, 'Apply stone edit');
    c.cancel = make('button', { type: 'button', id: 'stoneEditCancel' }, 'Discard stone edit');
    c.allow = make('input', { id: 'stoneEditAllow', type: 'checkbox' });
    const consent = make('label', { for: 'stoneEditAllow' }, 'Allow warned source-edge change (spacing still enforced)');
    c.note = make('p', { id: 'stone-edit-note', className: 'kv-artwork-note', role: 'status' });
    c.warning = make('p', { id: 'stone-edit-warning', className: 'kv-artwork-note', hidden: true });
    c.warning.dataset.tone = 'warning';
    const choices = make('div', { className: 'kv-artwork-actions' });
    choices.append(c.intent, x.label, c.x, y.label, c.y, color.label, c.color);
    const agreement = make('div', { className: 'kv-artwork-actions' });
    agreement.append(c.allow, consent);
    const actions = make('div', { className: 'kv-artwork-actions' });
    actions.append(c.preview, c.apply, c.cancel);
    box.append(make('summary', { className: 'kv-artwork-heading' }, 'Edit stones'), choices, agreement, actions, c.note,
      c.warning);
    holder.append(box);
    c.preview.addEventListener('click', window.safe(previewStoneEdit));
    c.apply.addEventListener('click', window.safe(applyStoneEdit));
    c.cancel.addEventListener('click', window.safe(cancelStoneEdit));
    c.allow.addEventListener('change', showStoneEdit);
    showStoneEdit();
  }

  // ---- The text objects of a retained mixed project --------------------------------------------------

  // One entry per text object of the open document: its id, and its text on one line, cut short.
  const TEXT_LABEL_CHARS = 35;
  const DEFAULT_TEXT_COLOR = '#22aa44';
  const textObjectControls = {};

  function listedTextObjects() {
    if (mirror === null || !isObject(mirror.root) || !isObject(mirror.root.typography)) return [];
    const objects = mirror.root.typography.objects;
    if (!Array.isArray(objects)) return [];
    return objects.filter((object) => isObject(object) && typeof object.id === 'string').map((object) => ({
      id: object.id,
      label: shell.firstCharacters(String(object.text ?? '').replace(/\r\n?|\n/g, ' '), TEXT_LABEL_CHARS),
    }));
  }

  // Hidden without a project; off while the workspace is busy, a pointer gesture runs, a generation
  // is held, or the project has no mixed model or no text objects. The list is rebuilt only when its
  // entries change and keeps the chosen text while that text is still there.
  function showTextObjects() {
    const c = textObjectControls;
    if (!c.box) return;
    const active = mirror !== null;
    c.box.hidden = !active;
    const listed = listedTextObjects();
    const key = JSON.stringify(listed.map((entry) => [entry.id, entry.label]));
    if (key !== c.key) {
      const chosen = c.list.value;
      c.list.replaceChildren(...listed.map((entry) => element('option', { value: entry.id }, entry.label)));
      if (listed.some((entry) => entry.id === chosen)) c.list.value = chosen;
      c.key = key;
    }
    const mixed = active && isObject(mirror.root) && Boolean(mirror.root.mixed);
    const enabled = mixed && listed.length > 0 && pending === 0 && move === null && generation === null;
    for (const control of [c.list, c.color, c.recolor, c.remove]) control.disabled = !enabled;
  }

  // A change is announced, so that the sentence of an earlier edit (one that changed nothing, say)
  // does not stay on the status line as if it were this one's.
  // The host's refusal of a ninth colour asks for unused layers to be removed: when the design has
  // some, the sentence goes on to say which button does it.
  function editTextObject(intent) {
    if (textObjectControls.list.value === '') throw new Error(TEXT.noTextObject);
    const working = intent.operation === 'remove' ? TEXT.textRemoving : TEXT.textRecoloring;
    return edit({ action: 'text', intent: { ...intent, id: textObjectControls.list.value } }, { working, after: (done) => {
      if (done) window.status(intent.operation === 'remove' ? TEXT.textRemoved : TEXT.textRecolored, 'success');
      return done;
    } }).catch((failure) => {
      const unused = unusedLayers().length;
      if (shell.failureText(failure) !== TEXT.textColourLimit || unused === 0) throw failure;
      throw new Error(`${TEXT.textColourLimit} “Remove unused colours” beside the colour picker takes out the ` +
        `${coloursText(unused)}.`);
    });
  }

  function buildTextObjectControls() {
    const workspace = byId('workspace');
    if (!workspace) return;
    // Inside the folded "Edit stones" section: the panel's height decides how large the stage draws.
    const holder = byId('kv-stone-edit') || byId('kv-artwork') || workspace;
    const make = element;
    const c = textObjectControls;
    c.box = make('div', { id: 'kv-text-objects' });
    c.list = make('select', { id: 'nativeTextObject', 'aria-label': 'Native text object' });
    c.color = make('input', { id: 'nativeTextColor', type: 'color', value: DEFAULT_TEXT_COLOR,
      'aria-label': 'Native text object color' });
    c.recolor = make('button', { type: 'button', id: 'nativeTextRecolor' }, 'Recolor native text');
    c.remove = make('button', { type: 'button', id: 'nativeTextRemove' }, 'Remove native text object');
    const actions = make('div', { className: 'kv-artwork-actions' });
    actions.append(c.list, c.color, c.recolor, c.remove);
    c.box.append(make('h3', { className: 'kv-artwork-heading' }, 'Text objects'), actions);
    holder.append(c.box);
    c.recolor.addEventListener('click', window.safe(() => editTextObject({ operation: 'recolor', hex: c.color.value })));
    c.remove.addEventListener('click', window.safe(() => editTextObject({ operation: 'remove' })));
    document.addEventListener('kv:project-mirror', showTextObjects);
    showTextObjects();
  }

  // ---- Recolouring and repair-protecting the selected stones ----------------------------------------

  // The host decides where the colour goes: to a visible layer of that colour, to a new layer, or
  // over a layer whose stones are all selected. It refuses a ninth colour; its sentence is shown as
  // it comes.
  const DEFAULT_RECOLOR = '#d32f2f';
  const recolorControls = {};

  function recolorSelection(hex) {
    requireProject();
    refuseInRepair();
    if (selection.length === 0) throw new Error(TEXT.selectFirst);
    const picked = [...selection];
    return edit({ action: 'recolor', selected: picked, hex: String(hex) }, { working: TEXT.recoloring, after: (done) => {
      if (!done) return done;
      // A recolour keeps every stone where it is in the list, so the same stones stay selected
      // for another colour.
      authority.selection = picked;
      if (stoneView()) stoneView().requestDraw();
      window.status(`Recolored ${stonesText(picked.length)}.`, 'success');
      return done;
    } });
  }

  // Duplicate and Align / distribute: the host places the copies, or the lined-up stones, only
  // where they pass the clearance rules, and leaves the project as it is when no such place exists.
  const NO_DUPLICATE_SPACE = 'No nearby space for a duplicate. Enlarge the design area or move some stones.';
  const ALIGN_OVERLAP = 'This alignment would overlap holes. Select stones with more space between them.';
  const SELECT_TWO = 'Select at least two stones to align or distribute.';
  // The host's alignment modes, with the entries of the Edit menu's "Align / distribute…" group
  // that ask for them.
  const ALIGN_MODES = Object.freeze([
    ['left', 'Left edges'], ['top', 'Top edges'], ['horizontal', 'Horizontal centers'],
    ['vertical', 'Vertical centers'], ['distributeX', 'Distribute horizontally'], ['distributeY', 'Distribute vertically'],
  ]);
  const alignAction = (mode) => `align-${mode}`;

  const CLEANUP_ENTRIES = Object.freeze([['removeOverlap', 'Remove overlapping stones', 'remove_overlap'],
    ['removeIsolated', 'Remove isolated stones', 'remove_isolated']]);
  // The Edit menu's entries, after "Restore original positions"; the shell runs them by action.
  function attachArrangeEntries() {
    const anchor = document.querySelector('.kv-menu-items [data-kv-action="restorePositions"]');
    if (!anchor) return;
    const entries = [['duplicate', 'Duplicate', duplicateSelection],
      ...ALIGN_MODES.map(([mode, label]) => [alignAction(mode), label, () => alignSelection(mode)])];
    const items = entries.map(([action, label]) =>
      element('button', { type: 'button', role: 'menuitem', 'data-kv-action': action }, label));
    const group = element('div', { className: 'kv-menu-group', role: 'presentation' }, 'Align / distribute…');
    anchor.after(items[0], group, ...items.slice(1));
    for (const [action, , run] of entries) shell.bindAction(action, run);
    // The clean-ups of the whole layout, for every project; the repair inspection offers them beside
    // its notice as well.
    const cleanups = CLEANUP_ENTRIES.map(([action, label]) =>
      element('button', { type: 'button', role: 'menuitem', 'data-kv-action': action }, label));
    items[items.length - 1].after(...cleanups);
    for (const [action, , mode] of CLEANUP_ENTRIES) shell.bindAction(action, shell.unlessBusy(() => cleanup(mode)));
  }

  // Whether an edit that left the project as it was ran on the project the page still shows.
  const unchangedSince = (session, revision) => mirror !== null && mirror.session === session && mirror.revision === revision;

  function duplicateSelection() {
    requireProject();
    refuseInRepair();
    if (selection.length === 0) throw new Error(TEXT.selectFirst);
    const picked = [...selection];
    const count = mirror.body.stones.length;
    return edit({ action: 'duplicate', selected: picked },
      { unplaced: NO_DUPLICATE_SPACE, working: TEXT.duplicating, after: (done) => {
      if (!done) return done;
      // The copies come after every stone, in the order of the selection, and become the selection.
      authority.selection = picked.map((_, k) => count + k);
      if (stoneView()) stoneView().requestDraw();
      window.status(`Duplicated ${stonesText(picked.length)}.`, 'success');
      return done;
    } });
  }

  function alignSelection(mode) {
    requireProject();
    refuseInRepair();
    if (selection.length < 2) throw new Error(selection.length === 0 ? TEXT.selectFirst : SELECT_TWO);
    const picked = [...selection];
    const { session, revision } = mirror;
    const spread = spreadsStones(mode);
    // An alignment the project ends unchanged by leaves the same stones chosen: ones already in
    // their places ("no change"), or ones the host found no place for, which it says.
    const keepChoice = () => {
      if (unchangedSince(session, revision)) authority.selection = picked;
    };
    const working = spread ? TEXT.distributing : TEXT.aligning;
    return edit({ action: 'align', selected: picked, mode: String(mode) }, { unplaced: ALIGN_OVERLAP, working, after: (done) => {
      if (!done) {
        keepChoice();
        return done;
      }
      // Aligning moves stones without reordering them: the same stones stay selected.
      authority.selection = picked;
      if (stoneView()) stoneView().requestDraw();
      window.status(`${spread ? 'Distributed' : 'Aligned'} ${stonesText(picked.length)}.`, 'success');
      return done;
    } }).catch((failure) => {
      keepChoice();
      throw failure;
    });
  }

  // Repair protection keeps the selected stones where they are through a Smart Repair of the
  // project (the main toolbar's protection button belongs to the ordinary workspace's panel and
  // refuses while a project is open). The host sets the flag on every selected stone unless all of them have it already, then
  // it clears it on all of them; the button says which of the two a click does.
  const PROTECT_LABEL = 'Protect selected stones from repair';
  const UNPROTECT_LABEL = 'Unprotect selected stones from repair';

  // On is what the stage's ring shows for the flag (1 or "yes" from a file too), so the button
  // offers to unprotect stones that wear the ring.
  const allRepairProtected = (indices) => mirror !== null && indices.length > 0 &&
    indices.every((index) => isObject(mirror.body.stones[index]) &&
      window.KVStoneRules.truthy(mirror.body.stones[index].repairProtected));

  function toggleRepairProtection() {
    requireProject();
    refuseInRepair();
    if (selection.length === 0) throw new Error(TEXT.selectFirst);
    const picked = [...selection];
    const clearing = allRepairProtected(picked);
    const working = clearing ? TEXT.repairUnprotecting : TEXT.repairProtecting;
    return edit({ action: 'toggle_repair_protection', selected: picked }, { working, after: (done) => {
      if (!done) return done;
      // The flag moves no stone: the same stones stay selected.
      authority.selection = picked;
      if (stoneView()) stoneView().requestDraw();
      window.status(clearing ? TEXT.repairUnprotected : TEXT.repairProtected, 'success');
      return done;
    } });
  }

  // The colour chosen in the stage's layer picker is hidden or shown again by one edit. A hidden
  // colour's stones are not drawn, take no added stones and are left out of the exports; a file can
  // come with one hidden, and a colour review can put stones on one.
  const HIDE_LABEL = 'Hide colour';
  const SHOW_LABEL = 'Show colour';

  function chosenLayer() {
    if (mirror === null || !Array.isArray(mirror.body.layers)) return null;
    const index = stoneView() ? stoneView().activeLayer : 0;
    return Number.isSafeInteger(index) && index >= 0 && index < mirror.body.layers.length ? index : null;
  }

  const layerIsHidden = (index) => window.KVStoneRules.layerHidden(mirror.body.layers[index]);

  function toggleLayerVisibility() {
    requireProject();
    refuseInRepair();
    const layer = chosenLayer();
    if (layer === null) throw new Error(TEXT.noColours);
    const hidden = !layerIsHidden(layer);
    const working = `${hidden ? 'Hiding' : 'Showing'} colour ${layer + 1}…`;
    return edit({ action: 'layer_visibility', layer, hidden }, { working, after: (done) => {
      if (!done) return done;
      window.status(`Colour ${layer + 1} ${hidden ? 'hidden' : 'shown'}.`, 'success');
      return done;
    } });
  }

  // Stones name their colour by its place in the list, so a recolour (of a retained text above all)
  // leaves its old colour behind with no stones; the eighth colour then refuses every new one. The
  // host removes such colours and renumbers the stones, as one step that undo takes back. A project
  // keeps at least one colour, so one with no stones at all keeps its first.
  const unusedColours = new WeakMap();   // body → ascending indices of the colours no stone names
  function unusedLayers() {
    if (mirror === null || !Array.isArray(mirror.body.layers) || !Array.isArray(mirror.body.stones)) return [];
    const body = mirror.body;
    if (unusedColours.has(body)) return unusedColours.get(body);
    const used = new Array(body.layers.length).fill(false);
    for (const stone of body.stones) {
      const index = isObject(stone) ? stone.color : undefined;
      if (Number.isSafeInteger(index) && index >= 0 && index < used.length) used[index] = true;
    }
    let unused = used.flatMap((inUse, index) => (inUse ? [] : [index]));
    if (unused.length === used.length) unused = unused.slice(1);
    unusedColours.set(body, unused);
    return unused;
  }

  function removeUnusedLayers() {
    requireProject();
    refuseInRepair();
    const layers = unusedLayers();
    if (layers.length === 0) throw new Error(TEXT.noUnusedColours);
    return edit({ action: 'remove_layers', layers }, { working: TEXT.removingColours, after: (done) => {
      if (done) window.status(`Removed ${coloursText(layers.length)}. Undo brings ${layers.length === 1 ? 'it' : 'them'} back.`, 'success');
      return done;
    } });
  }

  // Off without a selection, while an operation (an export too) or a pointer gesture runs, and while
  // any preview is held: the indices name the stones the user sees, which a held preview is about to
  // replace, and an export is written from the revision it was asked for. A repair proposal the host
  // says may not be applied replaces nothing: the edit lets it go.
  function showRecolor() {
    const c = recolorControls;
    if (!c.apply) return;
    const active = mirror !== null && mirror.repair === null;
    const free = active && pending === 0 && !shell.isBusy() && move === null && !previewHeld() && !repairHeld();
    c.color.disabled = !free;
    c.apply.disabled = !free || selection.length === 0;
    c.protect.disabled = !free || selection.length === 0;
    c.protect.textContent = allRepairProtected(selection) ? UNPROTECT_LABEL : PROTECT_LABEL;
    shell.setActionEnabled('duplicate', free && selection.length > 0);
    for (const [mode] of ALIGN_MODES) shell.setActionEnabled(alignAction(mode), free && selection.length >= 2);
    const stones = free && Array.isArray(mirror.body.stones) ? mirror.body.stones.length : 0;
    for (const [action] of CLEANUP_ENTRIES) shell.setActionEnabled(action, stones > 0);
    const layer = free ? chosenLayer() : null;
    c.visibility.disabled = layer === null;
    c.visibility.textContent = layer !== null && layerIsHidden(layer) ? SHOW_LABEL : HIDE_LABEL;
    c.removeUnused.disabled = !free || unusedLayers().length === 0;
  }

  // Beside the stage's layer picker, the colour well and the button that gives the selection its colour.
  function attachRecolorControls() {
    const tools = stage ? stage.querySelector('.kv-stage-tools') : null;
    if (!tools || recolorControls.apply) return;
    const c = recolorControls;
    const gap = element('span', { className: 'kv-stage-gap' });
    c.color = element('input', { id: 'kv-stage-recolor-color', type: 'color', value: DEFAULT_RECOLOR,
      'aria-label': 'Colour for the selected stones' });
    c.apply = element('button', { type: 'button', id: 'kv-stage-recolor' }, 'Recolor selected stones');
    c.protect = element('button', { type: 'button', id: 'kv-stage-protect' }, PROTECT_LABEL);
    c.visibility = element('button', { type: 'button', id: 'kv-stage-layer-visibility' }, HIDE_LABEL);
    c.removeUnused = element('button', { type: 'button', id: 'kv-stage-remove-unused' }, 'Remove unused colours');
    const picker = tools.querySelector('.kv-stage-layer');
    if (picker) picker.after(c.visibility);
    else tools.append(c.visibility);
    c.visibility.after(c.removeUnused);
    tools.append(gap, c.color, c.apply, c.protect);
    c.apply.addEventListener('click', window.safe(() => recolorSelection(c.color.value)));
    c.protect.addEventListener('click', window.safe(toggleRepairProtection));
    c.visibility.addEventListener('click', window.safe(toggleLayerVisibility));
    c.removeUnused.addEventListener('click', window.safe(removeUnusedLayers));
    const layerSelect = tools.querySelector('#kv-stage-layer');
    if (layerSelect) layerSelect.addEventListener('change', showRecolor);
    document.addEventListener('kv:project-mirror', showRecolor);
    // The shell marks the body while any of its operations runs; an export runs outside the queue.
    new MutationObserver(showRecolor).observe(document.body, { attributes: true, attributeFilter: ['data-kv-busy'] });
    showRecolor();
  }

  // The stone view's drawings of this layer. Deferred scripts run while the document is
  // "interactive", before the stage's own script has run: then they wait for DOMContentLoaded.
  function attachOverlays() {
    const view = stoneView();
    if (!view || typeof view.addOverlay !== 'function') return;
    view.addOverlay((context) => drawPreviewStones(context, generation));
    view.addOverlay((context) => drawPreviewStones(context, stoneEdit));
    view.addOverlay((context) => drawPreviewStones(context, ownedRepair, { holes: true }));
    view.addOverlay(drawColorsPreview);
    view.addOverlay(drawMixedPreview);
    view.addOverlay(drawRepairPairs);
  }
  if (stoneView()) attachOverlays();
  else document.addEventListener('DOMContentLoaded', attachOverlays, { once: true });
  attachArrangeEntries();
  if (stage && stage.querySelector('.kv-stage-tools')) attachRecolorControls();
  else document.addEventListener('DOMContentLoaded', attachRecolorControls, { once: true });

  // The artwork panel and the stage are built by scripts that run after this one.
  const buildJobControls = () => {
    buildGenerationControls();
    buildColorControls();
    buildStoneEditControls();
    buildOwnedRepairControls();
    buildTextObjectControls();
  };
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', buildJobControls, { once: true });
  } else {
    buildJobControls();
  }


  // ---- Owned jobs: mixed activation and selected sizes --------------------------------------------

  // A project is mixed once it carries a mixed model at its root or on the way to its body.
  function isMixedProject(current) {
    if (current === null) return false;
    const held = (value) => value !== undefined && value !== null;
    return nodesToBody(current).some((node) => held(node.mixed) || held(node.mixed70a));
  }

  function endMixedEdit(held) {
    if (mixedEdit === held) mixedEdit = null;
    showGeneration();
    if (stoneView()) stoneView().requestDraw();
  }

  function dropMixedEdit(held) {
    return dropHeldJob(held, endMixedEdit, held && held.kind);
  }

  // Between steps: the user did not cancel, and the project is still at the job's revision.
  function requireMixedProject(held) {
    requireUnsuperseded(held, TEXT[MIXED_KINDS[held.kind].superseded]);
  }

  // A preview reply made into what the page draws, or an Error with the kind's sentence.
  function readMixedPreview(reply, held) {
    const valid = sameOwnedIdentity(reply, held, MIXED_KINDS[held.kind].algorithm) && Array.isArray(reply.stones) &&
      reply.stones.length <= MAX_MIXED_STONES && Array.isArray(reply.palette) &&
      Array.isArray(reply.radii) && reply.radii.length === reply.stones.length &&
      reply.radii.every((r) => Number.isFinite(r) && r > 0 && r <= MAX_PREVIEW_RADIUS) &&
      Array.isArray(reply.visible) && reply.visible.length === reply.palette.length &&
      reply.stones.every((stone) => isObject(stone) && Number.isFinite(stone.x) && Number.isFinite(stone.y) &&
        Number.isSafeInteger(stone.color) && stone.color >= 0 && stone.color < reply.palette.length);
    if (!valid) throw new Error(TEXT[MIXED_KINDS[held.kind].preview]);
    return {
      stones: reply.stones,
      radii: reply.radii,
      palette: reply.palette.map((color) => (typeof color === 'string' ? color : '')),
      visible: reply.visible.map((shown) => shown === true),
      canApply: reply.canApply === true,
    };
  }

  // Begins a job of `kind` with `begin` (its members besides "operation") and shows its preview.
  // Any failure, or the user's cancel, sends "cancel" for the job.
  async function previewMixedEdit(kind, begin) {
    requireProject();
    if (move !== null) throw new Error(TEXT.finishGesture);
    await inPressOrder(dropHeldJobs);
    return enqueue(async () => {
      requireProject();
      // A press queued behind another one replaces whatever it found held, as with the other jobs.
      await dropHeldJobs();
      const held = { kind, job: null, session: mirror.session, revision: mirror.revision, preview: null,
        ended: false, cancelSent: false };
      mixedEdit = held;
      mixedEditStale = false;
      showGeneration();
      try {
        limitHeldJobLife(held, dropMixedEdit);
        const begun = await genCall(kind, { operation: 'begin', session: held.session, revision: held.revision, ...begin });
        if (isObject(begun) && Number.isSafeInteger(begun.job)) held.job = begun.job;
        if (!sameOwnedIdentity(begun, held, MIXED_KINDS[kind].algorithm)) throw new Error(TEXT[MIXED_KINDS[kind].identity]);
        requireMixedProject(held);
        const reply = await genCall(kind, { operation: 'preview', job: held.job });
        requireMixedProject(held);
        held.preview = readMixedPreview(reply, held);
        showMixedEditing();
        if (stoneView()) stoneView().requestDraw();
        const ready = held.preview.canApply;
        sayShown(held, TEXT[ready ? MIXED_KINDS[kind].ready : MIXED_KINDS[kind].blocked], ready ? 'info' : 'warning');
        return mixedEditSummary(held);
      } catch (failure) {
        throw await previewFailure(failure, held, dropMixedEdit, () => abortedWith(TEXT[MIXED_KINDS[kind].superseded]));
      }
    });
  }

  function previewActivation() {
    if (mirror !== null && isMixedProject(mirror)) throw new Error(TEXT[MIXED_KINDS.enable.preview]);
    return previewMixedEdit('enable', {});
  }

  // `target`: one of the twelve size names, or null for the stones' owner default.
  function previewSelectedSize(target) {
    requireProject();
    if (selection.length === 0) throw new Error(TEXT.selectFirst);
    const size = STONE_SIZES.includes(target) ? target : null;
    return previewMixedEdit('sizes', { selected: [...selection], target: size });
  }

  function applyMixedEdit() {
    const held = mixedEdit;
    const kind = held === null ? MIXED_KINDS.enable : MIXED_KINDS[held.kind];
    return applyOwnedJob(held === null ? 'enable' : held.kind, held, {
      nothing: TEXT.mixedNothing, require: requireMixedProject, end: endMixedEdit, drop: dropMixedEdit,
      step: kind.step, applied: TEXT[kind.applied], working: TEXT[kind.applying],
    });
  }

  function cancelMixedEdit({ quiet = false } = {}) {
    return cancelHeldJob(mixedEdit, dropMixedEdit, TEXT.mixedCancelled, quiet);
  }

  function mixedEditSummary(held) {
    if (held === null || held.preview === null) return null;
    return Object.freeze({
      kind: held.kind,
      job: held.job,
      session: held.session,
      revision: held.revision,
      stones: held.preview.stones.length,
      canApply: held.preview.canApply,
    });
  }

  // ---- The mixed editing controls ----------------------------------------------------------------

  function showMixedEditing() {
    showOwnedRepair();
    showTextObjects();
    showRecolor();
    const c = mixedControls;
    if (!c.enable) return;
    const active = mirror !== null && mirror.repair === null;
    const mixed = active && isMixedProject(mirror);
    const held = mixedEdit;
    const free = active && pending === 0 && move === null && generation === null && colors === null && held === null &&
      stoneEdit === null && !repairHeld();
    c.box.hidden = !active;
    c.enable.disabled = !free || mixed;
    c.size.disabled = !free || !mixed;
    c.sizes.disabled = !free || !mixed || selection.length === 0;
    c.apply.disabled = held === null || held.preview === null || !held.preview.canApply || pending > 0;
    c.cancel.disabled = held === null || held.applying === true;
    if (held !== null && held.preview !== null) {
      const count = held.preview.stones.length;
      c.note.textContent = `${stonesText(count)} · ${held.preview.canApply ? 'ready to apply' : 'blocked'}`;
      c.note.dataset.tone = held.preview.canApply ? 'info' : 'warning';
    } else {
      c.note.textContent = held !== null ? 'Previewing…' : mixedEditStale ? TEXT.previewStale : '';
      c.note.dataset.tone = held === null && mixedEditStale ? 'warning' : 'info';
    }
  }

  function drawMixedPreview(context) {
    drawHeldRadii(context, mixedEdit);
  }

  function buildMixedControls() {
    const workspace = byId('workspace');
    if (!workspace) return;
    const holder = byId('kv-artwork') || workspace;
    const c = mixedControls;
    c.box = element('section', { id: 'kv-mixed-editing', className: 'kv-artwork-section' });
    c.enable = element('button', { type: 'button', id: 'enablePreview' }, TEXT.enableLabel);
    c.size = element('select', { id: 'sizeTarget', 'aria-label': 'Stone size of the selected stones' });
    for (const name of STONE_SIZES) c.size.append(element('option', { value: name }, name));
    c.size.append(element('option', { value: 'default' }, 'Object default'));
    c.size.value = DEFAULT_SIZE_CHOICE;
    c.sizes = element('button', { type: 'button', id: 'sizesPreview' }, TEXT.sizesLabel);
    c.apply = element('button', { type: 'button', id: 'mixedApply' }, 'Apply mixed edit');
    c.cancel = element('button', { type: 'button', id: 'mixedCancel' }, 'Discard preview');
    c.note = element('p', { id: 'mixed-note', className: 'kv-artwork-note', role: 'status' });
    const actions = element('div', { className: 'kv-artwork-actions' });
    actions.append(c.enable, c.size, c.sizes, c.apply, c.cancel);
    c.box.append(element('h2', { className: 'kv-artwork-heading' }, 'Mixed stones'), actions, c.note);
    holder.append(c.box);
    c.enable.addEventListener('click', window.safe(previewActivation));
    c.sizes.addEventListener('click', window.safe(() => previewSelectedSize(c.size.value === 'default' ? null : c.size.value)));
    c.apply.addEventListener('click', window.safe(applyMixedEdit));
    c.cancel.addEventListener('click', window.safe(cancelMixedEdit));
    showMixedEditing();
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', buildMixedControls, { once: true });
  } else {
    buildMixedControls();
  }
  document.addEventListener('kv:project-move', () => showMixedEditing());
  // Escape discards a held mixed edit, Repair Stones edit or native repair preview as its Discard
  // button does, unless something else had its use of the key first (a menu it closed, the stage's
  // drag or selection) or it was typed into a field. One Escape lets one of them go: the key is
  // spent, so the held layout preview's own Escape waits for the next one.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented || shell.typingInto(event.target)) return;
    if (document.querySelector('dialog[open]') || document.querySelector('details.kv-menu[open]')) return;
    const discard = mixedEdit !== null ? cancelMixedEdit : stoneEdit !== null ? cancelStoneEdit
      : ownedRepair !== null ? cancelRepair : null;
    if (discard === null) return;
    event.preventDefault();
    window.safe(discard)();
  });

  // ---- Controls -----------------------------------------------------------------------------------

  // The header says whether the open project has changes that are not saved yet. A change leaves
  // the file behind: the save's report, where it still stands, would go on telling of a file that
  // no longer holds the project shown. The empty line it leaves is the save's still, for a later
  // save's failure to take.
  document.addEventListener('kv:dirty', (event) => {
    if (mirror === null || !event.detail || !event.detail.dirty) return;
    if (stateLabel) stateLabel.textContent = TEXT.unsavedState;
    const line = byId('kv-status');
    if (saveReport !== null && saveReport.startsWith(TEXT.saved) && line !== null && line.textContent === saveReport) {
      window.status('', 'info');
      saveReport = '';
    }
  });

  shell.bindAction('new', newProject);
  shell.bindAction('open', openProject);
  shell.bindAction('save', save);
  shell.bindAction('undo', () => walkHistory('undo'));
  shell.bindAction('redo', () => walkHistory('redo'));
  // The toolbar's Delete and its menu entry (the page's own deleteSelection still queues).
  shell.bindAction('delete', shell.unlessBusy(deleteSelection));
  shell.bindAction('restorePositions', restorePositions);
  if (refreshButton) refreshButton.addEventListener('click', window.safe(refresh));
  if (inspectButton) inspectButton.addEventListener('click', window.safe(inspectProject));
  // Escape leaves the repair inspection as its Close button does: the inspected session is closed
  // (after asking when it holds unsaved changes), the file stays as it was. An Escape that closed a
  // menu or ended the stage's drag or selection was spent on that, and one typed into a field is
  // the field's.
  document.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented || mirror === null || mirror.repair === null ||
        shell.typingInto(event.target)) return;
    if (document.querySelector('dialog[open]') || document.querySelector('details.kv-menu[open]')) return;
    // The key is spent here: the question it may open must not take it as its own Cancel.
    event.preventDefault();
    window.safe(leaveInspection)();
  });

  if (nameField) {
    nameField.addEventListener('change', window.safe(() => {
      if (mirror === null) return undefined;
      const current = typeof mirror.body.name === 'string' ? mirror.body.name : '';
      if (nameField.value === current) return undefined;
      const typed = nameField.value;
      return rename(typed).catch((failure) => {
        // Enter keeps the field focused, where render leaves what is being typed alone: the
        // refused name is put back here, unless the person has typed on since.
        if (nameField.value === typed) {
          nameField.value = mirror !== null && typeof mirror.body.name === 'string' ? mirror.body.name : '';
        }
        render();  // show the name the session still holds
        throw failure;
      });
    }));
  }

  // ---- Move gestures ----------------------------------------------------------------------------------
  //
  // A drag of selected stones is one host gesture: begun on pointer down, asked for exact previews
  // while the pointer moves (one request in flight, only the latest position kept), and dropped on
  // release as one undoable change. Every ending other than a successful drop sends "cancel".

  function moveReceipt(operation, started, outcome) {
    moveReceipts.push({ operation, ms: Math.round((performance.now() - started) * 10) / 10, outcome });
    if (moveReceipts.length > MOVE_RECEIPTS) moveReceipts.splice(0, moveReceipts.length - MOVE_RECEIPTS);
  }

  const moveStepName = (held) => `move ${stonesText(held.selected.length)}`;

  // `label`: the name of the step a drop makes, which the host keeps with it.
  async function moveCall(operation, request, label = null) {
    const started = performance.now();
    // A drop ends its gesture on the host whatever its outcome, as a cancel does.
    if ((operation === 'cancel' || operation === 'drop') && Number.isSafeInteger(request.gesture)) {
      forgetLiveJob(MOVE_JOB_KIND, request.gesture);
    }
    try {
      const args = { request: { operation, ...request } };
      if (label !== null && acceptableStepLabel(label)) args.stepLabel = label;
      const reply = await invoke('native_project_move_g141', args);
      if (operation === 'begin' && isObject(reply) && Number.isSafeInteger(reply.gesture) && reply.gesture > 0) {
        noteLiveJob(MOVE_JOB_KIND, reply.gesture);
      }
      moveReceipt(operation, started, 'ok');
      return reply;
    } catch (failure) {
      moveReceipt(operation, started, 'failed');
      throw failure;
    }
  }

  function sameGesture(reply, held, gesture) {
    return isObject(reply) && reply.schema === 1 && reply.algorithm === MOVE_ALGORITHM &&
      reply.gesture === gesture && reply.session === held.session && reply.revision === held.revision;
  }

  function endMove(held) {
    if (move === held) move = null;
    held.preview = null;
    document.dispatchEvent(new CustomEvent('kv:project-move', { detail: { active: false } }));
  }

  // Sends "cancel" once the begin has answered, unless the gesture never began or was dropped.
  // The host keeps one gesture per owner and session until its cancel is answered, so the ending
  // is remembered: the next gesture's begin waits for it (a click and an immediate drag).
  function sendMoveCancel(held) {
    const ending = (async () => {
      const gesture = await held.begun.catch(() => null);
      if (gesture === null || held.dropSent) return;
      await moveCall('cancel', { gesture }).catch(() => undefined);
    })();
    moveEnding = ending;
    return ending;
  }

  // What the host answers a gesture step with once another window has stepped its session on: the
  // begin's revision refusal, and the end it puts to every gesture on a session that changes.
  const GESTURE_MOVED_ON = Object.freeze([TEXT.revisionMismatch, 'Native project transaction cancelled']);

  function showMoveFailure(held, failure) {
    if (held.failed) return;
    held.failed = true;
    const say = (said) => window.status(said instanceof Error ? said.message : String(said), 'error');
    if (!GESTURE_MOVED_ON.includes(shell.failureText(failure))) say(failure);
    else refusedAsMoved(failure, held, TEXT.movedBeforeMove, GESTURE_MOVED_ON).then(say);
  }

  // A press on a stone is a click until the pointer travels: a gesture the host refused is reported
  // only once the user has tried to move the stones, so a click that merely selects a stone the
  // host will not move (a protected one, one of a guarded layout) selects it without an error.
  const dragged = (dx, dy) => Number.isFinite(dx) && Number.isFinite(dy) && Math.hypot(dx, dy) >= MOVE_MIN_DRAG;
  function reportRefusalOnceDragged(held, dx, dy) {
    if (held.refusal !== null && dragged(dx, dy)) showMoveFailure(held, held.refusal);
  }

  async function runPreview(held, dx, dy) {
    let gesture;
    try {
      gesture = await held.begun;
    } catch (_) {
      return;
    }
    if (held.cancelled || held.finishing) return;
    const position = held.position;
    let reply;
    try {
      reply = await moveCall('preview', { gesture, dx, dy, zoom: held.zoom() });
    } catch (failure) {
      if (!held.cancelled) {
        showMoveFailure(held, failure);
        cancelMove(held);
      }
      return;
    }
    if (held.cancelled || position !== held.position) return;  // the pointer has moved on
    if (!sameGesture(reply, held, gesture) || !isObject(reply.preview)) {
      window.status(TEXT.previewMismatch, 'error');
      return;
    }
    held.preview = reply.preview;
    showPlacementHint(held, reply.preview);
    document.dispatchEvent(new CustomEvent('kv:project-move', { detail: { active: true } }));
  }

  // The host's verdict on the spot under the pointer, in the drop hint's words, said when it changes
  // rather than at every preview: a refused spot with the host's reason, so that the person learns
  // why before letting go instead of only that nothing moved.
  function showPlacementHint(held, preview) {
    const hint = window.KVDropHint;
    if (!isObject(hint) || typeof hint.hintText !== 'function') return;
    const text = hint.hintText(preview);
    if (text === held.hint) return;
    held.hint = text;
    window.status(text, ['valid', 'snap', 'home'].includes(preview.kind) ? 'info' : 'warning');
  }

  // At most one preview in flight; the newest position waits, older waiting ones are dropped.
  function pumpPreview(held) {
    if (held.inFlight !== null || held.waiting === null || held.cancelled || held.finishing) return;
    const { dx, dy } = held.waiting;
    held.waiting = null;
    held.inFlight = runPreview(held, dx, dy).finally(() => {
      held.inFlight = null;
      pumpPreview(held);
    });
  }

  function moveTo(held, dx, dy) {
    reportRefusalOnceDragged(held, dx, dy);
    if (held !== move || held.cancelled || held.finishing || !Number.isFinite(dx) || !Number.isFinite(dy)) return;
    held.position += 1;
    held.offset = { dx, dy };
    if (held.selected.length > MOVE_PREVIEW_LIMIT) {
      if (!held.largeNoted) {
        held.largeNoted = true;
        window.status(TEXT.largeSelection, 'info');
      }
      return;
    }
    held.waiting = { dx, dy };
    pumpPreview(held);
  }

  function cancelMove(held, reason = null) {
    if (held.cancelled || held.finishing) return;
    held.cancelled = true;
    held.waiting = null;
    if (reason) window.status(reason, 'info');
    else unsayPlacementHint(held);
    endMove(held);
    sendMoveCancel(held);
  }

  // A drag that ends without a drop leaves no verdict on a spot behind it on the status line, nor
  // the large selection's promise of a check on a release that will not come.
  function unsayPlacementHint(held) {
    if ((held.hint === null && !held.largeNoted) || held.failed) return;
    held.hint = null;
    held.largeNoted = false;
    window.status(TEXT.dragCancelled, 'info');
  }

  // What holds stones left where they were, in the line's words: the frame's edge or another stone;
  // null for any other reason.
  const heldSentence = (reason, count) => (reason === 'frame' ? TEXT.atFrameEdge(count)
    : reason === 'neighbour' ? TEXT.inTheWay(count) : null);

  // The host looks for the nearest place for stones let go where they do not fit, within its reach.
  // A release within that reach of where they were that it finds no place for leaves them there:
  // the line says what holds them (the frame's edge, or a stone the move went towards), as for a
  // drop the host puts back. Null when the refusal is another one, when nothing the move went
  // towards holds them (a stone they already stood too close to, moved away from: the host's
  // refusal says nothing moved), or when the window has moved on.
  function stayedWithoutPlace(held, failure, dx, dy, zoom) {
    if (shell.failureText(failure) !== TEXT.noPlacement || !showsRevision(held)) return null;
    const rules = window.KVStoneRules;
    if (!rules.withinSnapReach(mirror.body, dx, dy, zoom)) return null;
    return heldSentence(rules.heldMoveReason(mirror.body, held.selected, dx, dy, zoom), held.selected.length);
  }

  async function finishMove(held, dx, dy) {
    reportRefusalOnceDragged(held, dx, dy);
    if (held.cancelled || held.finishing) return null;
    held.finishing = true;
    held.released = { dx, dy };
    held.waiting = null;
    const zoom = held.zoom();
    const work = (async () => {
      let gesture;
      try {
        gesture = await held.begun;
      } catch (_) {
        endMove(held);
        return null;
      }
      if (held.inFlight !== null) await held.inFlight;
      if (held.cancelled || !dragged(dx, dy)) {
        if (!held.cancelled) unsayPlacementHint(held);
        endMove(held);
        await sendMoveCancel(held);
        return null;
      }
      held.dropSent = true;
      try {
        const reply = await moveCall('drop', { gesture, dx, dy, zoom }, moveStepName(held));
        const next = readSnapshot(reply, held.session);
        endMove(held);
        if (mirror === null || mirror.session !== held.session) return null;
        load(next, 'change');
        // Through the setter, so the summary and the controls that act on a selection see it.
        authority.selection = held.selected;
        // The host puts stones it cannot move as far as asked at the nearest place they may take,
        // which may be where they were: no step, nothing moved. Against the frame's edge or another
        // stone the line says what holds them, rather than that no change was needed.
        if (next.revision === held.revision) {
          const reason = window.KVStoneRules.heldMoveReason(next.body, held.selected, dx, dy, zoom);
          window.status(heldSentence(reason, held.selected.length) ?? TEXT.noChange, 'info');
          return publicStatus();
        }
        window.markDirty();
        recordShownStep(moveStepName(held));
        window.status(TEXT.moved, 'success');
        return publicStatus();
      } catch (failure) {
        endMove(held);
        // The host ends a gesture on every drop; the cancel only makes sure of it.
        held.dropSent = false;
        await sendMoveCancel(held);
        const stayed = stayedWithoutPlace(held, failure, dx, dy, zoom);
        if (stayed !== null) {
          window.status(stayed, 'info');
          return publicStatus();
        }
        throw await refusedAsMoved(failure, held, TEXT.movedBeforeMove, GESTURE_MOVED_ON);
      }
    })();
    held.landing = work;
    return shell.trackEdit(work);
  }

  // ---- Moving the lettering of a mixed-size project ---------------------------------------------

  // The host keeps move gestures for layouts of one stone size; a mixed-size project's stones move
  // only as the text object they belong to, which the host lays again at its new place (the owned
  // lettering job's rebuild). The selection names the text: every stone chosen belongs to it, and
  // all of its stones move. Null when the selection is not the lettering of one text object.
  function selectedLettering(indices) {
    const stones = mirror.body.stones;
    const owners = new Set(indices.map((index) => (isObject(stones[index]) ? stones[index].text65 : null)));
    const [id] = owners;
    if (owners.size !== 1 || typeof id !== 'string' || id === '') return null;
    const objects = isObject(mirror.root.typography) && Array.isArray(mirror.root.typography.objects)
      ? mirror.root.typography.objects : [];
    const object = objects.find((entry) => isObject(entry) && entry.id === id);
    if (object === undefined || !Number.isFinite(object.x) || !Number.isFinite(object.y)) return null;
    const model = isObject(mirror.root.mixed) && isObject(mirror.root.mixed.objects) ? mirror.root.mixed.objects : {};
    const owner = isObject(model[id]) ? model[id] : {};
    // The lettering as it stands: the text object's own settings, its owner's stone size and hole
    // allowance where the object keeps none of its own. The host refuses what it cannot lay again.
    const params = { text: object.text, size: object.stoneSize70a || owner.size,
      extra: object.holeExtra70a ?? owner.holeExtra, em: object.size, x: object.x, y: object.y, color: object.color,
      font: object.font, align: object.align, spacing: object.spacing, rotation: object.rotation };
    const all = [];
    stones.forEach((stone, index) => {
      if (isObject(stone) && stone.text65 === id) all.push(index);
    });
    return { id, params, stones: all };
  }

  // Why the stones at `indices` do not move as lettering when they are all of one lettering layer of
  // the composition (Text and Effects, Text Studio); null for any other selection.
  function compositionLetteringRefusal(indices) {
    const stones = mirror.body.stones;
    const owners = new Set(indices.map((index) => (isObject(stones[index]) ? stones[index].layerRR06 : undefined)));
    const [id] = owners;
    if (owners.size !== 1 || typeof id !== 'string') return null;
    const layers = isObject(mirror.root.compositionRR06) && Array.isArray(mirror.root.compositionRR06.layers)
      ? mirror.root.compositionRR06.layers : [];
    const layer = layers.find((entry) => isObject(entry) && entry.id === id);
    const kind = layer !== undefined && isObject(layer.recipe) ? layer.recipe.kind : null;
    return kind === 'text' ? TEXT.studioLetteringMove : kind === 'studio_text' ? TEXT.drawnLetteringMove : null;
  }

  const roundMm = (value) => Math.round(value * 10000) / 10000;

  // The stage's handle of a lettering move: the stones follow the pointer on the page, and the
  // release lays the lettering again where it was let go. A lettering that cannot stand there (its
  // holes would overlap others, or it would leave the frame) stays where it was.
  function beginLetteringMove(lettering) {
    const held = { session: mirror.session, revision: mirror.revision, selected: lettering.stones,
      offset: { dx: 0, dy: 0 }, cancelled: false, finishing: false, landing: null };
    held.letGo = () => {
      if (held.cancelled || held.finishing) return;
      held.cancelled = true;
      endMove(held);
      window.status(TEXT.dragCancelled, 'info');
    };
    move = held;
    showMixedEditing();
    const finish = (dx, dy) => {
      if (held.cancelled || held.finishing) return Promise.resolve(null);
      held.finishing = true;
      endMove(held);
      // The place is counted from where the lettering stood when the press began.
      if (!dragged(dx, dy) || !unchangedSince(held.session, held.revision)) return Promise.resolve(null);
      const params = { ...lettering.params, x: roundMm(lettering.params.x + dx), y: roundMm(lettering.params.y + dy) };
      return shell.trackEdit((async () => {
        const step = { step: 'move lettering', applied: TEXT.letteringMoved };
        const summary = await previewGlyph(params, lettering.id, step);
        const job = generation;
        if (summary === null || job === null || job.applied !== step) return null;
        if (!summary.canApply) {
          await cancelGeneration({ quiet: true });
          throw new Error(TEXT.letteringMoveBlocked);
        }
        const done = await applyGeneration();
        // The lettering laid again stays chosen, so that the next press of an arrow key moves it on.
        if (mirror !== null && mirror.session === held.session) {
          const again = [];
          mirror.body.stones.forEach((stone, index) => {
            if (isObject(stone) && stone.text65 === lettering.id) again.push(index);
          });
          authority.selection = again;
        }
        return done;
      })());
    };
    return Object.freeze({
      drags: (dx, dy) => dragged(dx, dy),
      moveTo: (dx, dy) => {
        if (move === held && Number.isFinite(dx) && Number.isFinite(dy)) held.offset = { dx, dy };
      },
      finish,
      cancel: (viewChanged = false) => {
        if (held.cancelled || held.finishing) return;
        held.cancelled = true;
        endMove(held);
        if (viewChanged) window.status(TEXT.viewChanged, 'info');
      },
      get active() { return move === held; },
      get selected() { return held.selected; },
      get offset() { return held.offset; },
      get preview() { return null; },
    });
  }

  // Begins a gesture on the current selection (the stage makes the pressed stone the selection
  // first when it was not in it). Returns the gesture's handle for the stage, or null when no
  // gesture can start now; throws the refusal while a held layout or an export keeps the stones,
  // or when they are stones of a mixed-size project that cannot move.
  function beginMove({ zoom }) {
    if (mirror === null || mirror.repair !== null || move !== null || pending > 0 || shell.isBusy()) return null;
    // Refused in words, as the other stone edits are: the stage would otherwise take the press for
    // the start of a selection box.
    if (previewHeld() || revisionHeld()) throw new Error(TEXT.busy);
    if (selection.length > 0 && isMixedProject(mirror)) {
      const lettering = selectedLettering(selection);
      if (lettering === null) throw new Error(compositionLetteringRefusal(selection) ?? TEXT.mixedMove);
      return beginLetteringMove(lettering);
    }
    const held = {
      session: mirror.session,
      revision: mirror.revision,
      selected: [...selection],
      zoom,
      begun: null,
      inFlight: null,
      waiting: null,
      position: 0,
      offset: { dx: 0, dy: 0 },
      preview: null,
      hint: null,      // the placement verdict last said on the status line
      cancelled: false,
      finishing: false,
      dropSent: false,
      failed: false,
      refusal: null,   // the host's refusal of the gesture, shown only once the pointer travels
      released: null,  // the offset at the release of a drag
      largeNoted: false,
      landing: null,   // the drop's work once the stones are let go
    };
    held.letGo = () => cancelMove(held, TEXT.dragCancelled);
    if (held.selected.length === 0) return null;
    move = held;
    showMixedEditing();  // no mixed edit starts while stones are dragged
    held.begun = moveEnding
      .then(() => moveCall('begin', { session: held.session, revision: held.revision, selected: held.selected }))
      .then((reply) => {
        const gesture = isObject(reply) ? reply.gesture : null;
        if (!(Number.isSafeInteger(gesture) && gesture > 0) || !sameGesture(reply, held, gesture)) {
          // A gesture the page cannot name is ended at once if the host kept one.
          if (Number.isSafeInteger(gesture) && gesture > 0) moveEnding = moveCall('cancel', { gesture }).catch(() => undefined);
          throw new Error(TEXT.gestureIdentity);
        }
        return gesture;
      });
    held.begun.catch((failure) => {
      // Said at once when the stones were already dragged (or released after a drag); kept for
      // the pointer's next moves while it has not travelled; never said for a click.
      held.refusal = failure;
      if (held.released !== null) reportRefusalOnceDragged(held, held.released.dx, held.released.dy);
      else if (!held.cancelled) reportRefusalOnceDragged(held, held.offset.dx, held.offset.dy);
      held.cancelled = true;
      endMove(held);
    });
    return Object.freeze({
      // Whether an offset (mm) is long enough to move the stones; a shorter one leaves them.
      drags: (dx, dy) => dragged(dx, dy),
      moveTo: (dx, dy) => moveTo(held, dx, dy),
      finish: (dx, dy) => finishMove(held, dx, dy),
      cancel: (viewChanged = false) => cancelMove(held, viewChanged ? TEXT.viewChanged : null),
      get active() { return move === held; },
      get selected() { return held.selected; },
      get offset() { return held.offset; },
      get preview() { return held.preview; },
    });
  }

  // ---- The studio: Text and Effects ------------------------------------------------------------

  // The studio's five commands. A preview belongs to the page's token and to the session and
  // revision it was computed against; the apply commits exactly that preview, or makes a new
  // session of standalone lettering, and the page takes the returned project as its own.
  const UNIFIED_TEXT = Object.freeze({
    finishEditing: 'Finish the current editing operation first.',
    designChanged: 'The active design changed. Refresh the preview.',
    saveAndReopen: 'Save and reopen the current artwork before adding a composition layer.',
    finishArtwork: 'Finish creating the artwork before opening composition editing.',
    combinedPreview: 'Invalid native combined preview.',
    compositionMismatch: 'The native composition does not match the reviewed design.',
    reviewTitle: 'Review text and Scatter',
    reviewCreate: 'Create combined design',
    reviewBack: 'Back',
    reviewNote: (count) => `${count.toLocaleString()} visible holes in the combined design.`,
    applied: 'Text and Effects applied. Undo restores the previous project.',
    applying: 'Applying text and effects…',
    created: 'Lettering design created · save to keep it',
    // A new session has no earlier state for Undo to bring back.
    standaloneCreated: 'Lettering design created as a new project. Save it to keep it.',
    adopted: 'Generated design opened for composition editing.',
    // The host's own sentence for a machine a new project cannot hold.
    machineRefused: 'Invalid cutting machine snapshot; project not created.',
  });
  // The longest machine a new project holds, as the UTF-8 bytes of its compact JSON text: the host
  // writes the text the page sent with the same escapes and numbers, so the two measures agree.
  const MAX_MACHINE_BYTES = 65536;
  const holdableMachine = (machine) => new TextEncoder().encode(JSON.stringify(machine)).length <= MAX_MACHINE_BYTES;
  const UNIFIED_FILE_NAME = 'new-native.qmsproject';
  const DEFAULT_COLOR_CAP = 8;
  const REVIEW_KIND = 'studio-scatter-review';
  const MAX_REVIEW_STONES = 50000;
  const HEX_COLOR = /^#[0-9a-fA-F]{6}$/;
  const DIGEST = /^[0-9a-f]{64}$/;

  // The envelope's members (integration, compositionRR06, mixed) stand at the document's root;
  // the stones and colour rows in its body.
  function unifiedView(current) {
    const root = current.root;
    const body = current.body;
    const stones = Array.isArray(body.stones) ? body.stones : [];
    const rows = Array.isArray(body.layers) ? body.layers : [];
    const integration = isObject(root.integration) && isObject(root.integration.color) ? root.integration.color : null;
    const cap = integration !== null && Number.isSafeInteger(integration.cap) ? integration.cap : DEFAULT_COLOR_CAP;
    const colors = new Set();
    for (const row of rows) if (isObject(row) && typeof row.color === 'string') colors.add(row.color.toLowerCase());
    const composition = isObject(root.compositionRR06) && Array.isArray(root.compositionRR06.layers)
      ? root.compositionRR06.layers : [];
    return Object.freeze({
      session: current.session,
      revision: current.revision,
      artwork: stones.some((stone) => !isObject(stone) || !Object.prototype.hasOwnProperty.call(stone, 'layerRR06')),
      colorCap: cap,
      colorCount: colors.size,
      layers: composition,
    });
  }

  // Work the page holds outside a host session: the ordinary workspace's source and stones, unsaved
  // changes, or artwork the guided start (Text Studio among it) has made.
  function pageHoldsWork() {
    const guided = isObject(window.KVGuided102) && isObject(window.KVGuided102.state) ? window.KVGuided102.state : {};
    return window.source !== undefined && window.source !== null ||
      Array.isArray(window.stones) && window.stones.length > 0 ||
      window.dirty === true || guided.hasArtworkPreview === true || guided.hasNewPendingFile === true;
  }

  const unifiedBusy = () => pending > 0 || move !== null || shell.isBusy() || generation !== null;

  function unifiedCatalog() {
    return invoke('native_unified_catalog', {});
  }

  // What each preview asked for, by its token, so that Undo and Redo name the change its apply made:
  // a hidden or removed layer is not "added". The host holds one preview at a time, so only the
  // newest few are kept.
  const unifiedIntents = new Map();

  function previewUnified(request) {
    if (isObject(request) && isObject(request.intent)) {
      unifiedIntents.delete(request.token);
      unifiedIntents.set(request.token, request.intent);
      while (unifiedIntents.size > 8) unifiedIntents.delete(unifiedIntents.keys().next().value);
    }
    return invoke('native_unified_preview', { request });
  }

  function unifiedStepName(intent) {
    const editing = isObject(intent) && typeof intent.layer === 'string' && intent.layer !== '';
    switch (isObject(intent) ? intent.action : null) {
      case 'text':
      case 'studio_text': return editing ? 'edit lettering' : 'add lettering';
      case 'scatter': return editing ? 'edit effect' : 'add effect';
      case 'recolor': return 'recolour layer';
      case 'visibility': return intent.visible === false ? 'hide layer' : 'show layer';
      case 'remove': return 'remove layer';
      default: return 'add text or effects';
    }
  }

  function cancelUnified(token) {
    return invoke('native_unified_cancel', { token });
  }

  // Commits the ready preview of `token`, computed against `binding` (null for standalone lettering).
  // Resolves with the new status once the page shows the project the host returned. The host uses
  // up the preview in any apply it receives but one whose machine it refuses, and the page refuses
  // that machine itself first; so only a refusal of the page's own, made before the request went
  // out, comes marked `previewKept`: the same token may still be applied.
  function applyUnified(token, binding) {
    const asked = { host: false };
    let applying;
    try {
      applying = applyUnifiedPreview(token, binding, asked);
    } catch (failure) {
      applying = Promise.reject(failure);
    }
    return applying.catch((failure) => {
      if (!asked.host && isObject(failure)) failure.previewKept = true;
      throw failure;
    });
  }

  function applyUnifiedPreview(token, binding, asked) {
    if (revisionHeld()) return refusedWhileRevisionHeld();
    if (unifiedBusy()) return Promise.reject(new Error(UNIFIED_TEXT.finishEditing));
    const bound = isObject(binding);
    if (mirror !== null) {
      if (!bound || binding.session !== mirror.session || binding.revision !== mirror.revision) {
        return Promise.reject(new Error(UNIFIED_TEXT.designChanged));
      }
    } else if (bound) {
      return Promise.reject(new Error(UNIFIED_TEXT.designChanged));
    } else if (pageHoldsWork()) {
      return Promise.reject(new Error(UNIFIED_TEXT.saveAndReopen));
    }
    return enqueue(async () => {
      if (bound && (mirror === null || mirror.session !== binding.session || mirror.revision !== binding.revision)) {
        throw new Error(UNIFIED_TEXT.designChanged);
      }
      // A new project holds the page's cutting machine from its creation, as New's does. One it
      // could not hold is refused here, where the refusal leaves the preview to be applied again.
      const cutter = bound ? null : pageMachine();
      if (cutter !== null && !holdableMachine(cutter)) throw new Error(UNIFIED_TEXT.machineRefused);
      // Without a bound project the host makes a new session for the result.
      asked.host = true;
      // The host writes the layers into every stone of the project: on a large one that takes seconds.
      window.status(UNIFIED_TEXT.applying, 'info');
      // A bound apply's step goes with the name the page shows for it; a new project has no step.
      const step = bound ? unifiedStepName(unifiedIntents.get(token)) : null;
      let reply;
      try {
        const args = { token };
        if (cutter !== null) args.exportCutterCT01 = cutter;
        if (step !== null && acceptableStepLabel(step)) args.stepLabel = step;
        reply = await (bound ? invoke : sessionRequest)('native_unified_apply', args);
      } catch (failure) {
        // Refused because another window stepped the project on: the preview was made of a project
        // that is no longer there, which the window now shows instead.
        throw bound ? await refusedAsMoved(failure, binding, TEXT.movedBeforeApply) : failure;
      } finally {
        replaceStandingStatus(UNIFIED_TEXT.applying, '', 'info');
      }
      if (bound) {
        const next = readSnapshot(reply, binding.session);
        if (mirror === null || mirror.session !== binding.session) throw new Error(UNIFIED_TEXT.designChanged);
        load(next, 'change');
        window.markDirty();
        recordStep(step);
        window.status(UNIFIED_TEXT.applied, 'success');
      } else {
        // A new session: attach closes it again when the page cannot take it.
        await attach(reply, { fileName: UNIFIED_FILE_NAME, unsaved: true, state: UNIFIED_TEXT.created, status: UNIFIED_TEXT.standaloneCreated });
      }
      const done = publicStatus();
      document.dispatchEvent(new CustomEvent('corvenstead:unified-applied', { detail: done }));
      return done;
    });
  }

  // The design the page generated itself, as the project document the host adopts: the ordinary
  // workspace's serialiser where the page has one, else its source, stones, colour rows and options.
  function generatedDocument() {
    if (typeof window.project70 === 'function') {
      const made = window.project70();
      return typeof made === 'string' ? JSON.parse(made) : made;
    }
    return {
      format: 'Corvenstead70Development',
      version: 1,
      base: {
        name: typeof window.projectName === 'string' ? window.projectName : 'Design',
        source: window.source,
        options: isObject(window.options) ? window.options : {},
        layers: Array.isArray(window.layers) ? window.layers : [],
        stones: window.stones,
      },
    };
  }

  function memberAt(value, path) {
    let node = value;
    for (const key of path) {
      if (!isObject(node)) return undefined;
      node = node[key];
    }
    return node;
  }

  const finiteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

  // The host's review of a draft's Scatter composed into the design, or an Error.
  function readCombinedReview(review) {
    const frame = isObject(review) ? review.frame : null;
    const valid = isObject(review) && review.schema === 1 && review.kind === REVIEW_KIND &&
      typeof review.digest === 'string' && DIGEST.test(review.digest) &&
      Array.isArray(frame) && frame.length === 2 && frame.every((side) => finiteNumber(side) && side >= 10 && side <= 600) &&
      Array.isArray(review.stones) && review.stones.length >= 1 && review.stones.length <= MAX_REVIEW_STONES &&
      review.stones.every((stone) => Array.isArray(stone) && stone.length >= 4 && finiteNumber(stone[0]) &&
        finiteNumber(stone[1]) && finiteNumber(stone[2]) && stone[2] > 0 && stone[2] <= MAX_PREVIEW_RADIUS &&
        typeof stone[3] === 'string' && HEX_COLOR.test(stone[3]));
    if (!valid) throw new Error(UNIFIED_TEXT.combinedPreview);
    return { digest: review.digest, frame: [frame[0], frame[1]], stones: review.stones };
  }

  async function sha256Hex(text) {
    const bytes = new TextEncoder().encode(text);
    const digest = new Uint8Array(await window.crypto.subtle.digest('SHA-256', bytes));
    return [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join('');
  }

  // "Review text and Scatter": the combined design drawn over its frame. True for "Create
  // combined design", false for "Back".
  let adoptReview = null;
  function reviewCombined(review) {
    if (adoptReview === null) {
      const dialog = element('dialog', { id: 'kv-rr06-adopt', className: 'kv-dialog kv-rr06-review', 'aria-labelledby': 'kv-rr06-adopt-title' });
      const title = element('h2', { id: 'kv-rr06-adopt-title', className: 'kv-dialog-title' }, UNIFIED_TEXT.reviewTitle);
      const canvas = element('canvas', { id: 'kv-rr06-adopt-canvas', className: 'kv-rr06-review-canvas', width: '480', height: '360' });
      const note = element('p', { id: 'kv-rr06-adopt-note', className: 'kv-dialog-text', role: 'status' });
      const buttons = element('div', { className: 'kv-dialog-buttons' });
      const back = element('button', { type: 'button', id: 'kv-rr06-adopt-back' }, UNIFIED_TEXT.reviewBack);
      const create = element('button', { type: 'button', id: 'kv-rr06-adopt-create', className: 'kv-primary' }, UNIFIED_TEXT.reviewCreate);
      buttons.append(back, create);
      dialog.append(title, canvas, note, buttons);
      document.body.append(dialog);
      adoptReview = { dialog, canvas, note, back, create, answer: null };
      const settle = (answer) => {
        const answerWith = adoptReview.answer;
        adoptReview.answer = null;
        if (adoptReview.dialog.open) adoptReview.dialog.close();
        if (answerWith) answerWith(answer);
      };
      back.addEventListener('click', () => settle(false));
      create.addEventListener('click', () => settle(true));
      dialog.addEventListener('cancel', (event) => {
        event.preventDefault();
        settle(false);
      });
    }
    const shown = adoptReview;
    shown.note.textContent = UNIFIED_TEXT.reviewNote(review.stones.length);
    const context = typeof shown.canvas.getContext === 'function' ? shown.canvas.getContext('2d') : null;
    if (context) {
      const [width, height] = review.frame;
      const scale = Math.min((shown.canvas.width - 20) / width, (shown.canvas.height - 20) / height);
      const left = (shown.canvas.width - width * scale) / 2;
      const top = (shown.canvas.height - height * scale) / 2;
      context.clearRect(0, 0, shown.canvas.width, shown.canvas.height);
      context.fillStyle = '#e6eaf0';
      context.fillRect(left, top, width * scale, height * scale);
      for (const [x, y, r, color] of review.stones) {
        context.fillStyle = color;
        context.beginPath();
        context.arc(left + x * scale, top + y * scale, Math.max(0.5, r * scale), 0, Math.PI * 2);
        context.fill();
      }
    }
    return new Promise((resolve) => {
      shown.answer = resolve;
      shown.dialog.showModal();
    });
  }

  // Makes a host session of the design the guided start generated on the page. With a session
  // already open, that session. A draft whose Scatter effects the host composes is reviewed first,
  // and the session must then hold exactly the reviewed text. Resolves with the status, or null when
  // the user went back from the review.
  function adoptGuidedArtwork() {
    if (mirror !== null) return Promise.resolve(publicStatus());
    const guided = isObject(window.KVGuided102) && isObject(window.KVGuided102.state) ? window.KVGuided102.state : {};
    const ready = isObject(window.source) && Array.isArray(window.stones) && window.stones.length > 0;
    if (!ready || unifiedBusy() || guided.importing === true) {
      return Promise.reject(new Error(UNIFIED_TEXT.finishArtwork));
    }
    const sent = generatedDocument();
    // The new project holds the page's cutting machine from its creation, as New's does.
    const cutter = pageMachine();
    if (cutter !== null && isObject(sent)) sent.exportCutterCT01 = cutter;
    const documentText = JSON.stringify(sent);
    const sentSource = memberAt(sent, ['base', 'source']);
    const effects = memberAt(sent, ['base', 'source', 'textStudioTS07', 'composition', 'effects']);
    return enqueue(async () => {
      if (mirror !== null) return publicStatus();
      let reply;
      const shown = { fileName: UNIFIED_FILE_NAME, unsaved: true, state: UNIFIED_TEXT.created, status: UNIFIED_TEXT.adopted };
      if (Array.isArray(effects) && effects.length > 0) {
        const review = readCombinedReview(await invoke('native_unified_adopt_generated', { documentText, studioPreview: true }));
        if (!(await reviewCombined(review))) return null;
        reply = await sessionRequest('native_unified_adopt_generated', { documentText, studioDigest: review.digest });
        try {
          const text = isObject(reply) && typeof reply.documentText === 'string' ? reply.documentText : null;
          if (text === null) throw new Error(TEXT.invalidReply);
          if ((await sha256Hex(text)) !== review.digest) throw new Error(UNIFIED_TEXT.compositionMismatch);
          const back = memberAt(JSON.parse(text), ['base', 'source']);
          if (canonical(back) !== canonical(sentSource)) throw new Error(UNIFIED_TEXT.compositionMismatch);
        } catch (failure) {
          await discardReply(reply);
          throw failure.name === 'SyntaxError' ? new Error(UNIFIED_TEXT.compositionMismatch) : failure;
        }
      } else {
        reply = await sessionRequest('native_unified_adopt_generated', { documentText });
        let same = false;
        try {
          same = isObject(reply) && typeof reply.documentText === 'string' &&
            canonical(JSON.parse(reply.documentText)) === canonical(JSON.parse(documentText));
        } catch (_) {
          same = false;
        }
        if (!same) {
          await discardReply(reply);
          throw new Error(UNIFIED_TEXT.compositionMismatch);
        }
      }
      await attach(reply, shown);
      return publicStatus();
    });
  }

  // Selects the visible stones a composition layer made.
  function selectUnifiedLayer(layerId) {
    if (mirror === null || pending > 0 || shell.isBusy() || move !== null) return;
    const rows = Array.isArray(mirror.body.layers) ? mirror.body.layers : [];
    const chosen = [];
    mirror.body.stones.forEach((stone, index) => {
      if (!isObject(stone) || stone.layerRR06 !== layerId) return;
      const row = Number.isSafeInteger(stone.color) ? rows[stone.color] : undefined;
      if (window.KVStoneRules.layerHidden(row)) return;
      chosen.push(index);
    });
    const view = stoneView();
    if (view && typeof view.select === 'function') view.select(chosen);
    else authority.selection = chosen;
  }

  // The composition layers the selected stones belong to, in selection order.
  function unifiedSelection() {
    if (mirror === null) return [];
    const found = new Set();
    for (const index of selection) {
      const stone = mirror.body.stones[index];
      if (isObject(stone) && typeof stone.layerRR06 === 'string') found.add(stone.layerRR06);
    }
    return [...found];
  }

  // ---- Publication ----------------------------------------------------------------------------------

  const authority = {
    get active() { return mirror !== null; },
    get busy() { return pending > 0; },
    // A save on its way, waiting for its file dialog among others: it changes nothing of the project.
    get saving() { return runningSave !== null; },
    // True while a drag of stones holds a host gesture.
    get moving() { return move !== null; },
    get moveReceipts() { return moveReceipts.map((r) => ({ ...r })); },
    get generationPreview() { return generationSummary(generation); },
    // The kind of the held preview the last change of the project left ("glyph" for lettering), or null.
    get staleGeneration() { return staleGeneration; },
    get portraitSettings() { return portraitSettingsOf(mirror); },
    get portraitPreview() { return portraitPreviewOf(generation); },
    get portraitProject() {
      const record = mirror === null ? null : portraitRecord(mirror.body);
      return record !== null && record.schema === 1;
    },
    get mixedEditPreview() { return mixedEditSummary(mixedEdit); },
    get colorReview() { return colorsSummary(colors); },
    get stoneEditPreview() { return stoneEditSummary(stoneEdit); },
    get repairPreview() { return ownedRepairSummary(ownedRepair); },
    // Work held on the stage that a close, an open, the library's save and open or an artwork
    // hand-over would let go unapplied.
    get showsPreview() { return stageHoldsPreview(); },
    // What the exports refuse over, for the export paths outside this layer (the cutting machine's).
    get drawsUncommitted() { return stageDrawsUncommitted(); },
    checkSavedFile,
    get exporting() { return exportClaim !== null; },
    get status() { return publicStatus(); },
    get document() { return mirror === null ? null : mirror.root; },
    // The document's objects from its root down to its body, the root first.
    get nodesToBody() { return mirror === null ? [] : nodesToBody(mirror); },
    // How many colours "Remove unused colours" would take out.
    get unusedColourCount() { return unusedLayers().length; },
    get project() { return mirror === null ? null : mirror.repair !== null ? mirror.repair.shellBody : mirror.body; },
    get repairInspection() {
      if (mirror === null || mirror.repair === null) return null;
      return Object.freeze({ pairs: mirror.repair.pairs.map(({ a, b }) => [a.x, a.y, b.x, b.y]) });
    },
    // Stones are never dragged while the repair inspection shows.
    get dragging() { return mirror === null || mirror.repair === null; },
    get documentText() { return mirror === null ? null : mirror.documentText; },
    get fileName() { return fileName; },
    get origin() { return mirror === null ? null : origin; },
    get certified() { return mirror !== null && mirror.repair === null && mirror.certified; },
    get canUndo() { return mirror !== null && mirror.canUndo; },
    get canRedo() { return mirror !== null && mirror.canRedo; },
    // The names Undo and Redo would report for the step each takes next, as they name it once
    // taken; the empty text when there is none or its name is not known ("the last change").
    get undoName() { return mirror === null || !mirror.canUndo ? '' : nextStepName('undo'); },
    get redoName() { return mirror === null || !mirror.canRedo ? '' : nextStepName('redo'); },
    get history() {
      return mirror === null ? null : Object.freeze({ undo: mirror.undoDepth, redo: mirror.redoDepth - hiddenRedo });
    },
    get selection() { return [...selection]; },
    set selection(indices) {
      const count = mirror === null ? 0 : mirror.body.stones.length;
      const list = Array.isArray(indices) ? indices : [];
      // The first of each stone's index, in the order given: a mark a stone rather than a Set, which
      // cost a Select all of a large design more than its status line and controls together.
      const seen = new Uint8Array(count);
      const kept = [];
      for (const i of list) {
        if (Number.isSafeInteger(i) && i >= 0 && i < count && seen[i] === 0) {
          seen[i] = 1;
          kept.push(i);
        }
      }
      selection = kept;
      if (mirror !== null) showSummary(describe(mirror));
      showMixedEditing();
      projectStateChanged();
    },
    beginMove,
    // Whether an offset (mm) is long enough to move stones, as a drag of them counts it.
    drags: (dx, dy) => dragged(dx, dy),
    newProject,
    openProject,
    openLibraryItem,
    noteLibraryCopy,
    loseLibraryCopy,
    resetToNewWorkspace,
    inspectProject,
    notice: warnAfterOpen,
    edit,
    refuseEditNow,
    undo: (options) => walkHistory('undo', options),
    redo: () => walkHistory('redo'),
    setAsideRedo,
    deleteSelection,
    recolorSelection,
    toggleRepairProtection,
    removeUnusedLayers,
    cleanup,
    restorePositions,
    rename,
    refresh,
    adoptSnapshot,
    refusedAsMovedElsewhere,
    save,
    recordStep,
    exportLayout,
    exportTiles,
    cancelExport,
    close,
    genCall,
    previewGeneration,
    previewImageSize,
    previewGlyph,
    applyGeneration,
    cancelGeneration,
    previewPortrait,
    cancelPortrait,
    generationLayout,
    previewActivation,
    previewSelectedSize,
    applyMixedEdit,
    cancelMixedEdit,
    reviewColors,
    applyColors,
    cancelColors,
    previewStoneEdit,
    applyStoneEdit,
    cancelStoneEdit,
    analyzeRepair,
    previewRepair,
    applyRepair,
    cancelRepair,
    get unifiedProject() { return mirror === null || mirror.repair !== null ? null : unifiedView(mirror); },
    unifiedCatalog,
    previewUnified,
    cancelUnified,
    applyUnified,
    adoptGuidedArtwork,
    selectUnifiedLayer,
    unifiedSelection,
  };

  // Published like the shell's globals: a later script (or a test) may put its own object in place.
  Object.defineProperty(window, 'QMSProjectAuthorityG139', {
    value: Object.seal(authority),
    writable: true,
    enumerable: true,
    configurable: true,
  });
  render();
  // The session the earlier page showed is held from the start: until it is taken back, another tab
  // looking for lost sessions would otherwise meet it free, untouched, and let it go. The earlier
  // page's lock may still be on its way out; a request waiting for it counts as held.
  const keptAtStart = keptSession();
  if (keptAtStart !== null) holdSession(keptAtStart.session).then(() => noteLeaving(keptAtStart.session, false));
  window.addEventListener('pagehide', () => {
    if (mirror === null) return;
    keepSessionForReload(true);
    if (locks !== null) noteLeaving(mirror.session, true);
  });
  // Kept from the cache instead of started again: the page goes on, and the saved state it noted
  // as it went would soon be older than its work.
  window.addEventListener('pageshow', (event) => {
    if (event.persisted) keepSessionForReload();
  });
  if (keptAtStart !== null || seenSessions().pending) {
    // The project is shown again only once every later script has run: they learn of it from the
    // mirror's event, and the host's answer can come before a slow script has been fetched. This
    // script is itself deferred, so the document is already "interactive" here: only the
    // navigation's record tells whether DOMContentLoaded, which waits for the deferred scripts, has
    // come yet.
    const [navigation] = performance.getEntriesByType('navigation');
    const laterScriptsRun = document.readyState === 'complete' || (navigation && navigation.domContentLoadedEventStart > 0)
      ? Promise.resolve()
      : new Promise((resolve) => document.addEventListener('DOMContentLoaded', resolve, { once: true }));
    enqueue(async () => {
      try {
        await closeLostSessions(keptSession()?.session ?? null);
        await laterScriptsRun;
        await recoverKeptSession();
      } finally {
        // Not taken back (gone from the host, or the page shows another project by now): no page
        // holds it any more.
        if (keptAtStart !== null && (mirror === null || mirror.session !== keptAtStart.session)) {
          letSessionGo(keptAtStart.session);
        }
      }
    }).then(() => checkSavedFile(), () => keepSessionForReload());
  }
})();
