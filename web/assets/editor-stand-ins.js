// Page objects that other scripts read but whose features this page does not carry: the guided
// start, the guided generation layer and the filled-generation bridge. Each keeps its readers'
// contract truthfully: nothing guided is ever showing, importing or running, and a guided import is
// refused because this page always works through the project workspace. A script that brings the
// real feature replaces the global by assignment.
(() => {
  'use strict';

  const publish = (name, value) => {
    Object.defineProperty(window, name, { value, writable: true, enumerable: true, configurable: true });
  };

  publish('KVGuided102', Object.freeze({
    state: Object.freeze({
      visible: false,
      hasArtworkPreview: false,
      importing: false,
      hasNewPendingFile: false,
    }),
    async importLibraryArtwork() {
      throw new Error('Finish the current operation before using a design.');
    },
    // Read by the library panel, which then imports its designs through the project's own artwork
    // import instead of closing the open project for a hand-off that this importer would refuse.
    takesArtwork: false,
  }));

  publish('QMS70V', Object.freeze({
    state: Object.freeze({ running: false }),
    // The page is always the advanced editor: there is no other mode to switch to.
    mode() {},
  }));

  publish('QMSNativeFilled70X', { backend: 'native' });
})();
