// The page's lettering fonts: the catalogue the lettering tools offer, and one font face per entry
// added to the document's fonts as soon as this script runs.
//
// Each font id has a family of its own holding exactly one file, declared at the entry's weight (700
// for the two bold ids, 400 for the others): a one-face family answers every weight with its file,
// so the canvas draws the shipped file whatever weight a caller asks for, and never thickens a bold
// file a second time. The files are served by the page's own asset scheme. `codePoints` is the file's
// own character map (generated at build time into `QMS65FontPoints`): a character outside it would
// be drawn by the canvas in a fallback face.
//
// Published: QMS65Fonts, a frozen list of { id, family, label, weight (bold ids only), codePoints }.
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMS65Fonts')) return;

  // id, label (the face the user sees), weight (bold ids only), file under assets/.
  const CATALOGUE = [
    ['sans', 'Liberation Sans', null, 'LiberationSans-Regular.ttf'],
    ['sansbold', 'Liberation Sans Bold', 700, 'LiberationSans-Bold.ttf'],
    ['lora', 'Noto Serif', null, 'fonts65/lora.ttf'],
    ['lorabold', 'Noto Serif Bold', 700, 'fonts65/lorabold.ttf'],
    ['cormorantgaramond', 'EB Garamond', null, 'fonts65/cormorantgaramond.ttf'],
    ['cinzel', 'EB Garamond Small Capitals', null, 'fonts65/cinzel.ttf'],
    ['breeserif', 'Roboto Slab', null, 'fonts65/breeserif.otf'],
    ['barlowcondensed', 'DejaVu Sans Condensed', null, 'fonts65/barlowcondensed.ttf'],
    ['bebasneue', 'Bebas Neue', null, 'fonts65/bebasneue.otf'],
    ['dancingscript', 'Dancing Script', null, 'fonts65/dancingscript.otf'],
    ['pacifico', 'Lobster', null, 'fonts65/pacifico.otf'],
    ['greatvibes', 'Isabella', null, 'fonts65/greatvibes.ttf'],
  ];

  const points = window.QMS65FontPoints !== null && typeof window.QMS65FontPoints === 'object' ? window.QMS65FontPoints : {};

  const fonts = CATALOGUE.map(([id, label, weight]) => {
    const entry = { id, family: `Corvenstead Lettering ${id}`, label };
    if (weight !== null) entry.weight = weight;
    entry.codePoints = Object.freeze(Array.isArray(points[id]) ? points[id].slice() : []);
    return Object.freeze(entry);
  });
  window.QMS65Fonts = Object.freeze(fonts);

  const faces = typeof document !== 'undefined' && document !== null ? document.fonts : undefined;
  if (typeof FontFace !== 'function' || !faces || typeof faces.add !== 'function') return;
  CATALOGUE.forEach(([, , weight, file], i) => {
    // Added unloaded: the face loads when a user of the font asks for it (document.fonts.load).
    faces.add(new FontFace(fonts[i].family, `url("assets/${file}")`, { weight: String(weight ?? 400) }));
  });
})();
