// Page-side cutting package: packs a split cutter plan from the host into one stored ZIP — the
// numbered template SVGs (whole, or one per colour), the preview image, an assembly guide PDF, the
// plan as JSON and the cutting instructions. Every coordinate comes from the host's plan; nothing
// here computes geometry, it only writes bytes.
//
// Published: QMSCutterPackageCT01 { create(plan, canvas, perColour), zip(entries), guidePDF(plan),
//   sameJson(a, b) }.
(() => {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, 'QMSCutterPackageCT01')) return;

  const TEXT = Object.freeze({
    invalidSvg: 'Invalid native SVG.',
    noPreview: 'Could not create layout preview.',
    badName: 'Invalid package filename.',
    tooLarge: 'Cutting package exceeds safe desktop size; export fewer layers or sections.',
  });
  const MAX_MEMBERS = 65535;
  const MAX_ARCHIVE_BYTES = 55000000;
  const NAME = /^[A-Za-z0-9_.-]+$/;
  const LINES_PER_PAGE = 42;
  // Where the maker explains how to keep a group of shapes in place on the mat.
  const ATTACH_HELP = 'https://help.cricut.com/hc/en-us/search?query=attach';

  // ---- CRC-32 and the stored ZIP ----------------------------------------------------------------

  // Sixteen tables of 256 entries: the standard reflected CRC read sixteen bytes a step, so that
  // the sixteen lookups of a step are independent of each other. Int32 entries keep every step in
  // small integers (the checksum is made unsigned once, at the end).
  const CRC_TABLES = (() => {
    const tables = new Int32Array(16 * 256);
    for (let n = 0; n < 256; n += 1) {
      let c = n;
      for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      tables[n] = c;
    }
    for (let n = 0; n < 256; n += 1) {
      let c = tables[n];
      for (let t = 1; t < 16; t += 1) {
        c = tables[c & 0xff] ^ (c >>> 8);
        tables[t * 256 + n] = c;
      }
    }
    return tables;
  })();

  // Little-endian words a step where the platform's words are: four reads where sixteen would be.
  const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

  // `previous` is the checksum of the bytes before these, so that one member's bytes can be
  // checksummed a piece at a time.
  function crc32(bytes, previous = 0) {
    const T = CRC_TABLES;
    let c = previous ^ -1;
    let i = 0;
    const length = bytes.length;
    if (LITTLE_ENDIAN) {
      // Bytes up to the first word boundary of the buffer, then two sixteen-byte steps a turn.
      const lead = Math.min(length, (4 - (bytes.byteOffset & 3)) & 3);
      while (i < lead) {
        c = T[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
        i += 1;
      }
      const count = ((length - i) >> 5) << 3;
      if (count > 0) {
        const words = new Int32Array(bytes.buffer, bytes.byteOffset + i, count);
        for (let w = 0; w < count; w += 8) {
          let a = c ^ words[w];
          let b = words[w + 1];
          let d = words[w + 2];
          let e = words[w + 3];
          c = T[3840 + (a & 0xff)] ^ T[3584 + ((a >>> 8) & 0xff)] ^ T[3328 + ((a >>> 16) & 0xff)] ^ T[3072 + (a >>> 24)] ^
            T[2816 + (b & 0xff)] ^ T[2560 + ((b >>> 8) & 0xff)] ^ T[2304 + ((b >>> 16) & 0xff)] ^ T[2048 + (b >>> 24)] ^
            T[1792 + (d & 0xff)] ^ T[1536 + ((d >>> 8) & 0xff)] ^ T[1280 + ((d >>> 16) & 0xff)] ^ T[1024 + (d >>> 24)] ^
            T[768 + (e & 0xff)] ^ T[512 + ((e >>> 8) & 0xff)] ^ T[256 + ((e >>> 16) & 0xff)] ^ T[e >>> 24];
          a = c ^ words[w + 4];
          b = words[w + 5];
          d = words[w + 6];
          e = words[w + 7];
          c = T[3840 + (a & 0xff)] ^ T[3584 + ((a >>> 8) & 0xff)] ^ T[3328 + ((a >>> 16) & 0xff)] ^ T[3072 + (a >>> 24)] ^
            T[2816 + (b & 0xff)] ^ T[2560 + ((b >>> 8) & 0xff)] ^ T[2304 + ((b >>> 16) & 0xff)] ^ T[2048 + (b >>> 24)] ^
            T[1792 + (d & 0xff)] ^ T[1536 + ((d >>> 8) & 0xff)] ^ T[1280 + ((d >>> 16) & 0xff)] ^ T[1024 + (d >>> 24)] ^
            T[768 + (e & 0xff)] ^ T[512 + ((e >>> 8) & 0xff)] ^ T[256 + ((e >>> 16) & 0xff)] ^ T[e >>> 24];
        }
        i += count * 4;
      }
    }
    while (i < length) {
      c = T[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
      i += 1;
    }
    return (c ^ -1) >>> 0;
  }

  const encoder = new TextEncoder();

  function asBytes(data) {
    if (data instanceof Uint8Array) return data;
    if (data instanceof ArrayBuffer) return new Uint8Array(data);
    if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    throw new TypeError('Package member data must be text or bytes');
  }

  const put16 = (target, at, value) => {
    target[at] = value & 0xff;
    target[at + 1] = (value >>> 8) & 0xff;
  };
  const put32 = (target, at, value) => {
    put16(target, at, value & 0xffff);
    put16(target, at + 2, value >>> 16);
  };

  // A member's local header and name at `at`; every field the writer leaves unset is zero, also
  // where the buffer held something before.
  function putLocalHeader(target, at, member) {
    target.fill(0, at, at + 30);
    put32(target, at, 0x04034b50);
    put16(target, at + 4, 20);
    put32(target, at + 14, member.crc);
    put32(target, at + 18, member.size);
    put32(target, at + 22, member.size);
    put16(target, at + 26, member.name.length);
    target.set(member.name, at + 30);
  }

  // On a package of tens of megabytes the cost is writing bytes into fresh memory, more than the
  // checksum: the Blob makes its own copy of whatever it is given, and that copy is to be the only
  // one. The archive is written in order into one reused buffer (text encoded straight into it and
  // checksummed while it is still in the cache); each time the buffer is full, what it holds goes
  // into a Blob and the buffer starts again. Bytes members are not copied into it: they are parts
  // of the next of those Blobs as they are. A Blob for each member would cost a browser more than
  // the copy itself on a package of many small sheets, so they are written a few megabytes a Blob.
  const SPOOL_BYTES = 4 * 1024 * 1024;

  function spool() {
    const buffer = new Uint8Array(SPOOL_BYTES);
    let from = 0;
    let pending = [];
    const blobs = [];
    const self = {
      buffer,
      used: 0,
      // What was written since the last part becomes one; it stays in the buffer until the next Blob.
      freeze() {
        if (self.used > from) pending.push(buffer.subarray(from, self.used));
        from = self.used;
      },
      part(bytes) {
        self.freeze();
        if (bytes.length > 0) pending.push(bytes);
      },
      flush() {
        self.freeze();
        if (pending.length > 0) blobs.push(new Blob(pending));
        pending = [];
        from = 0;
        self.used = 0;
      },
      // Whether `length` more bytes fit in the buffer, started again first where they do not fit
      // in what is left of it.
      room(length) {
        if (buffer.length - self.used >= length) return true;
        self.flush();
        return buffer.length >= length;
      },
      // A Blob of the archive's next bytes, made elsewhere, after what the buffer holds.
      append(blob) {
        self.flush();
        blobs.push(blob);
      },
      blob(type) {
        self.flush();
        return new Blob(blobs, { type });
      },
    };
    return self;
  }

  // A text member, header first, in the spool's buffer or (longer than the buffer) a buffer of
  // its own. Most texts here are ASCII with a character or two past it, so room for their length
  // and a little more holds them at once; one that does not fit goes on from where it stopped, in
  // room for three bytes a code unit, which no text needs more than.
  function writeText(out, member, text) {
    const head = 30 + member.name.length;
    const likely = head + text.length + (text.length >> 4) + 64;
    let target = null;
    let at = 0;
    if (out.room(likely)) {
      target = out.buffer;
      at = out.used;
    } else {
      target = new Uint8Array(likely);
    }
    let { read, written } = encoder.encodeInto(text, target.subarray(at + head));
    if (read < text.length) {
      const rest = text.slice(read);
      const grown = new Uint8Array(head + written + 3 * rest.length);
      grown.set(target.subarray(at + head, at + head + written), head);
      written += encoder.encodeInto(rest, grown.subarray(head + written)).written;
      target = grown;
      at = 0;
    }
    member.size = written;
    member.crc = crc32(target.subarray(at + head, at + head + written));
    putLocalHeader(target, at, member);
    if (target === out.buffer) out.used += head + written;
    else out.part(target.subarray(0, head + written));
  }

  function writeBytes(out, member, bytes) {
    member.size = bytes.length;
    member.crc = crc32(bytes);
    out.room(30 + member.name.length);
    putLocalHeader(out.buffer, out.used, member);
    out.used += 30 + member.name.length;
    out.part(bytes);
  }

  // A text member given as the texts it is made of, in order, made only as they are written; only
  // this script makes one. The coordinates file of a large plan is tens of megabytes: joined into
  // one text first and then encoded and checksummed in one step, it held the page for a tenth of
  // a second and more, and the texts of its entries, all kept until then, made the collector's
  // every pass meanwhile long. Its length is not known before: it counts as none, the least its
  // bytes can be.
  class TextParts {
    constructor(parts) {
      this.parts = parts;
      this.length = 0;
    }
  }

  // A member of text parts, encoded a part at a time into a buffer of its own and checksummed on
  // the way, stopping after each part. Its header, which needs the size and checksum, goes in
  // front once all of it is written: until then its bytes wait in Blobs of their own (each made
  // when the buffer is full, so the Blob's copy is a step of its own too), and the buffer starts
  // again. More than `allowed` bytes are refused as soon as they are written.
  function* writeParts(out, member, parts, allowed) {
    const chunk = new Uint8Array(SPOOL_BYTES);
    const blobs = [];
    let used = 0;
    let size = 0;
    let crc = 0;
    for (const part of parts) {
      let rest = part;
      while (rest.length > 0) {
        const { read, written } = encoder.encodeInto(rest, chunk.subarray(used));
        crc = crc32(chunk.subarray(used, used + written), crc);
        used += written;
        size += written;
        if (size > allowed) throw new Error(TEXT.tooLarge);
        if (read === rest.length) break;
        // The buffer is full (the next character does not fit in what is left of it).
        rest = rest.slice(read);
        blobs.push(new Blob([chunk.subarray(0, used)]));
        used = 0;
        yield;
      }
      yield;
    }
    member.size = size;
    member.crc = crc;
    out.room(30 + member.name.length);
    putLocalHeader(out.buffer, out.used, member);
    out.used += 30 + member.name.length;
    for (const blob of blobs) out.append(blob);
    out.part(chunk.subarray(0, used));
  }

  // Names are checked, and the archive bounded by what it holds at least (a text's bytes are never
  // fewer than its length), before anything is written; each text is bounded again once its bytes
  // are known, before the next Blob copies them. It stops after each member written (a step ends
  // where the next can start), so that a caller can give the page its turns between them; the
  // steps' result is the archive.
  function* archiveSteps(entries) {
    const list = [...entries];
    if (list.length > MAX_MEMBERS) throw new Error(TEXT.tooLarge);
    const members = list.map((entry) => {
      const [name, data] = Array.isArray(entry) ? entry : [entry.name, entry.data];
      if (typeof name !== 'string' || !NAME.test(name)) throw new Error(TEXT.badName);
      const encoded = encoder.encode(name);
      // A header records a name's length in two bytes.
      if (encoded.length > 0xffff) throw new Error(TEXT.badName);
      return { name: encoded, data: typeof data === 'string' || data instanceof TextParts ? data : asBytes(data) };
    });
    let local = 0;
    let central = 0;
    for (const member of members) {
      local += 30 + member.name.length + member.data.length;
      central += 46 + member.name.length;
    }
    if (local + central > MAX_ARCHIVE_BYTES) throw new Error(TEXT.tooLarge);

    const out = spool();
    let offset = 0;
    for (const member of members) {
      member.offset = offset;
      if (typeof member.data === 'string' || member.data instanceof TextParts) {
        if (typeof member.data === 'string') writeText(out, member, member.data);
        else yield* writeParts(out, member, member.data.parts, MAX_ARCHIVE_BYTES - (local + central - member.data.length));
        local += member.size - member.data.length;
        if (local + central > MAX_ARCHIVE_BYTES) throw new Error(TEXT.tooLarge);
      } else {
        writeBytes(out, member, member.data);
      }
      offset += 30 + member.name.length + member.size;
      yield;
    }
    // The central directory and the end record, in a buffer of their own (zero where unset).
    const directory = new Uint8Array(central + 22);
    let at = 0;
    for (const member of members) {
      put32(directory, at, 0x02014b50);
      put16(directory, at + 4, 20);
      put16(directory, at + 6, 20);
      put32(directory, at + 16, member.crc);
      put32(directory, at + 20, member.size);
      put32(directory, at + 24, member.size);
      put16(directory, at + 28, member.name.length);
      put32(directory, at + 42, member.offset);
      directory.set(member.name, at + 46);
      at += 46 + member.name.length;
    }
    put32(directory, at, 0x06054b50);
    put16(directory, at + 8, members.length);
    put16(directory, at + 10, members.length);
    put32(directory, at + 12, central);
    put32(directory, at + 16, local);
    out.part(directory);
    return out.blob('application/zip');
  }

  function zip(entries) {
    const steps = archiveSteps(entries);
    for (;;) {
      const step = steps.next();
      if (step.done) return step.value;
    }
  }

  // The same archive with `breathe` between its members: writing and copying twenty megabytes in
  // one stretch held the page for a tenth of a second and more at the end of a large package.
  async function zipInTurns(entries, breathe) {
    const steps = archiveSteps(entries);
    for (;;) {
      const step = steps.next();
      if (step.done) return step.value;
      await breathe();
    }
  }

  // ---- The assembly guide --------------------------------------------------------------------------

  const fmt = (value) => Number(value).toFixed(4);
  const ascending = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const list = (value) => (Array.isArray(value) ? value : []);

  function sheetColours(sheet) {
    return [...new Set(list(sheet.stones).map((stone) => String(stone.color)))].sort(ascending);
  }

  function guideLines(plan) {
    const sheets = list(plan.tiles);
    const profile = plan.profile || {};
    const diameters = new Set();
    for (const sheet of sheets) for (const stone of list(sheet.stones)) diameters.add(fmt(2 * stone.r));
    const original = new Map(list(plan.originalStones).map((stone) => [stone.id, stone]));
    const lines = [
      'CORVENSTEAD | TEMPLATE ASSEMBLY',
      'Assembly information only - never import this guide as cutting holes.',
      `Design ${fmt(plan.width)} x ${fmt(plan.height)} mm | ${sheets.length} sections`,
      `Machine: ${profile.name}`,
      `Usable ${fmt(profile.usableWidth)} x ${fmt(profile.usableHeight)} mm`,
      `Extra margin ${fmt(profile.margin)} mm | full-hole halo ${fmt(plan.halo)} mm`,
      `Configured hole diameters (mm): ${[...diameters].sort(ascending).join(', ')}`,
      'Keep SVGs at their exported physical size. Do not scale holes.',
      'Origins below locate the OUTER sheet top-left in global design mm.',
      'Sheets overlap around seams. Do NOT trim through any hole.',
      'Match shared global coordinates; overlay separate color sheets.',
      'If blank borders are cropped, align the reference holes, not paper edges.',
      'Cricut: Attach each file/color group to preserve the hole arrangement.',
      'Use a small physical material test before production.',
      'Geometry validation is not physical cutter certification.',
      '',
      'Tile / row,column | global sheet origin x,y mm | sheet width,height mm',
    ];
    for (const sheet of sheets) {
      lines.push(`${sheet.number} / ${sheet.row + 1},${sheet.column + 1} | ${fmt(sheet.originX)}, ${fmt(sheet.originY)} | ${fmt(sheet.width)}, ${fmt(sheet.height)}`);
      for (const colour of sheetColours(sheet)) {
        let top = null;
        for (const stone of list(sheet.stones)) {
          if (String(stone.color) !== colour) continue;
          if (top === null || stone.y < top.y || (stone.y === top.y && stone.x < top.x)) top = stone;
        }
        const known = original.get(top.id);
        const x = known ? known.x : top.x + sheet.originX;
        const y = known ? known.y : top.y + sheet.originY;
        lines.push(`  ${colour}: topmost/leftmost hole global ${fmt(x)},${fmt(y)} mm`);
      }
    }
    return lines;
  }

  function pdfEscape(line) {
    let out = '';
    for (const ch of line) {
      let c = ch;
      if (c === '\u2014' || c === '\u2013') c = '-';
      else if (c === '\u00d7') c = 'x';
      else if (c < ' ' || c > '~') c = '?';
      if (c === '\\' || c === '(' || c === ')') out += '\\';
      out += c;
    }
    return out;
  }

  // A one-font PDF 1.4 of text pages; every byte is ASCII once the lines are escaped.
  function guidePDF(plan) {
    const lines = guideLines(plan).map(pdfEscape);
    const pages = [];
    for (let i = 0; i < lines.length; i += LINES_PER_PAGE) pages.push(lines.slice(i, i + LINES_PER_PAGE));
    if (pages.length === 0) pages.push([]);
    const objects = [
      '<< /Type /Catalog /Pages 2 0 R >>',
      `<< /Type /Pages /Kids [${pages.map((_, k) => `${4 + 2 * k} 0 R`).join(' ')}] /Count ${pages.length} >>`,
      '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    ];
    pages.forEach((page, k) => {
      const content = `BT /F1 10 Tf 14 TL 36 750 Td ${page.map((line, i) => `${i > 0 ? 'T* ' : ''}(${line}) Tj`).join('\n')} ET`;
      objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + 2 * k} 0 R >>`);
      objects.push(`<< /Length ${content.length} >>\nstream\n${content}\nendstream`);
    });
    let text = '%PDF-1.4\n';
    const offsets = [];
    objects.forEach((object, i) => {
      offsets.push(text.length);
      text += `${i + 1} 0 obj\n${object}\nendobj\n`;
    });
    const xref = text.length;
    text += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
    for (const offset of offsets) text += `${String(offset).padStart(10, '0')} 00000 n \n`;
    text += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
    return encoder.encode(text);
  }

  // ---- The package -----------------------------------------------------------------------------------

  const asciiLower = (text) => String(text).replace(/[A-Z]/g, (letter) => letter.toLowerCase());

  function sheetName(sheet) {
    return `${String(sheet.number).padStart(3, '0')}_R${sheet.row + 1}_C${sheet.column + 1}`;
  }

  function parseSvg(svg) {
    let parsed = null;
    try {
      parsed = new DOMParser().parseFromString(String(svg), 'image/svg+xml');
    } catch (_) {
      parsed = null;
    }
    if (!parsed || parsed.getElementsByTagName('parsererror').length > 0 || !parsed.documentElement) {
      throw new Error(TEXT.invalidSvg);
    }
    return parsed;
  }

  const paintOf = (circle) => (circle.hasAttribute('fill') ? circle.getAttribute('fill') : circle.getAttribute('stroke'));

  // One colour's file the long way: a copy of the whole document without the circles of other
  // colours (a circle inside a removed one goes with it).
  function colourSvg(parsed, colour) {
    const copy = parsed.cloneNode(true);
    for (const circle of [...copy.getElementsByTagNameNS('*', 'circle')]) {
      const paint = paintOf(circle);
      if (paint === null || asciiLower(paint) !== asciiLower(colour)) circle.remove();
    }
    return new XMLSerializer().serializeToString(copy);
  }

  // Each colour's file of a sheet: the document with only the circles of that colour. Copying the
  // whole document once a colour, to throw most of its circles away again, was most of a large
  // package's time. Instead the circles are taken out, the rest is copied once, and each colour's
  // circles go into that copy where they stood, for its file, and out again. Where they stood is
  // their parent and the node after them that is not a circle. A sheet with a circle inside a
  // circle is written the long way. `parsed` is the sheet's document, used up here.
  async function colourFiles(parsed, colours, breathe) {
    const circles = [...parsed.getElementsByTagNameNS('*', 'circle')];
    const nested = (circle) => circle.firstElementChild !== null && circle.getElementsByTagNameNS('*', 'circle').length > 0;
    if (circles.some(nested)) {
      const files = [];
      for (const colour of colours) {
        await breathe();
        files.push(colourSvg(parsed, colour));
      }
      return files;
    }
    // Taking thousands of circles out of a large sheet is tens of milliseconds: the page gets its
    // turns in between (the document is this call's own, no other code sees it half done).
    const BATCH = 256;
    const isCircle = (node) => node.nodeType === 1 && node.localName === 'circle';
    // With no circle inside another, a circle's next sibling that is a circle is the next circle.
    const places = new Array(circles.length);
    for (let i = circles.length - 1; i >= 0; i -= 1) {
      if (i % BATCH === 0) await breathe();
      const circle = circles[i];
      const next = circle.nextSibling;
      const paint = paintOf(circle);
      places[i] = {
        circle,
        parent: circle.parentNode,
        before: next !== null && isCircle(next) ? places[i + 1].before : next,
        paint: paint === null ? null : asciiLower(paint),
      };
    }
    for (let i = 0; i < circles.length; i += 1) {
      if (i % BATCH === 0) await breathe();
      circles[i].remove();
    }
    const copy = parsed.cloneNode(true);
    // The copy's node for each of the document's, walked side by side.
    const counterpart = new Map();
    for (let node = parsed, twin = copy; node !== null;) {
      counterpart.set(node, twin);
      if (node.firstChild !== null) {
        node = node.firstChild;
        twin = twin.firstChild;
        continue;
      }
      while (node !== parsed && node.nextSibling === null) {
        node = node.parentNode;
        twin = twin.parentNode;
      }
      if (node === parsed) break;
      node = node.nextSibling;
      twin = twin.nextSibling;
    }
    const serializer = new XMLSerializer();
    // The copy is this call's own: the page's turns between its files see nothing half made.
    const files = [];
    for (const colour of colours) {
      await breathe();
      const paint = asciiLower(colour);
      const kept = places.filter((place) => place.paint === paint);
      for (const place of kept) {
        counterpart.get(place.parent).insertBefore(place.circle, place.before === null ? null : counterpart.get(place.before));
      }
      files.push(serializer.serializeToString(copy));
      for (const place of kept) place.circle.remove();
    }
    return files;
  }

  async function previewPng(canvas) {
    let blob = null;
    try {
      if (canvas && typeof canvas.toBlob === 'function') {
        blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
      } else if (canvas && typeof canvas.convertToBlob === 'function') {
        blob = await canvas.convertToBlob({ type: 'image/png' });
      }
    } catch (_) {
      blob = null;
    }
    if (!blob) throw new Error(TEXT.noPreview);
    return new Uint8Array(await blob.arrayBuffer());
  }

  function information(plan) {
    const profile = plan.profile || {};
    return [
      'Corvenstead private cutter preview',
      `Design ${plan.width} x ${plan.height} mm`,
      `Machine ${profile.name}`,
      String(plan.notice),
      'Outer sheet global origins and every local hole radius/color/identity are recorded in Tile_Coordinates.json.',
      "Guide image is illustrative, NOT a scale template. Only the numbered SVG files are cutting files. Preserve each file's group/placement and mm dimensions.",
      'Registration guides are not included in cutting SVGs.',
      `Cricut Design Space: Attach each file/color group to keep relative hole positions; grouping alone is insufficient. ${ATTACH_HELP}`,
      'If blank canvas borders are cropped by import, use reference-hole global coordinates in the guide to align the artwork; do not assume paper edges retain the SVG origin.',
    ].map((line) => `${line}\n`).join('');
  }

  // Parsing, copying and writing a sheet's colour files takes tens of milliseconds on a large
  // sheet; a package of a hundred such sheets built in one stretch would hold the page for seconds
  // (no click, no repaint, no status). Each colour file copies the whole sheet, so one sheet of
  // thousands of holes in eight colours alone holds it for most of a second. Between sheets, and
  // between the colour files of a sheet, the page gets its turn once this long has passed since
  // the last one: a turn each file would add the timers' own delay a hundred times.
  const SLICE_MS = 40;
  // About how long a sheet's text is whose parsing alone takes a good part of a slice.
  const LARGE_SHEET_CHARACTERS = 256 * 1024;
  const yieldToPage = () => window.KVEditorShell.yieldToPage();

  // The plan as JSON.stringify(plan, null, 2) writes it, byte for byte, a list entry at a time as
  // the archive takes it, with the page's turns between entries: the text of a plan of 50,000
  // holes (each twice, in the plan and in its sheet) is tens of megabytes, and written in one call
  // it held the page for the best part of a second. Formatting new lines are the only line feeds
  // in the text (a line feed in a string is written escaped), so an entry's text moves deeper by
  // indenting after each of them.
  function coordinatesJson(plan) {
    if (plan === null || typeof plan !== 'object' || Array.isArray(plan)) return JSON.stringify(plan, null, 2);
    return new TextParts(coordinateParts(plan));
  }

  function* coordinateParts(plan) {
    const deeper = (text, spaces) => text.replace(/\n/g, `\n${' '.repeat(spaces)}`);
    let opened = false;
    for (const [key, value] of Object.entries(plan)) {
      const opening = `${opened ? ',\n' : '{\n'}  ${JSON.stringify(key)}: `;
      if (Array.isArray(value) && value.length > 0) {
        opened = true;
        yield `${opening}[\n`;
        for (let i = 0; i < value.length; i += 1) {
          const written = JSON.stringify(value[i], null, 2);
          yield `${i > 0 ? ',\n' : ''}    ${written === undefined ? 'null' : deeper(written, 4)}`;
        }
        yield '\n  ]';
      } else {
        const written = JSON.stringify(value, null, 2);
        if (written === undefined) continue;
        opened = true;
        yield `${opening}${deeper(written, 2)}`;
      }
    }
    yield opened ? '\n}' : '{}';
  }

  // A long task's own `breathe`: the page's turn once a slice has passed since the last one, or
  // before a step that alone takes about a slice (`alone`), once anything has run since then.
  function breather() {
    let since = Date.now();
    return async (alone = false) => {
      const spent = Date.now() - since;
      if (spent < (alone ? 1 : SLICE_MS)) return;
      // Two turns: a zero timer set early in a chain of them is not held back, and it can run as
      // soon as the slice ends, before the page's own timers that fell due during the slice (the
      // browser queues those only once the slice has ended, behind it), which would then wait
      // through the next slice as well. The second turn is queued behind them.
      await yieldToPage();
      await yieldToPage();
      since = Date.now();
    };
  }

  // ---- Whether two plans are the same JSON text ------------------------------------------------------

  // Thrown where a value is one JSON text does not write as it stands (undefined, a function, a
  // number with no JSON form, an object of a class or with toJSON): the texts themselves decide then.
  const UNPLAIN = Symbol('unplain');

  function plainKeys(value) {
    const proto = Object.getPrototypeOf(value);
    if (Array.isArray(value)) {
      if (proto !== Array.prototype) throw UNPLAIN;
      return null;
    }
    if ((proto !== Object.prototype && proto !== null) || typeof value.toJSON === 'function') throw UNPLAIN;
    return Object.keys(value);
  }

  function sameValue(a, b) {
    if (typeof a === 'number' && !Number.isFinite(a)) throw UNPLAIN;
    if (typeof b === 'number' && !Number.isFinite(b)) throw UNPLAIN;
    if (a === b && (a === null || typeof a !== 'object')) {
      if (a === undefined || typeof a === 'function' || typeof a === 'symbol' || typeof a === 'bigint') throw UNPLAIN;
      return true;
    }
    const kind = (v) => (v === null ? 'null' : typeof v);
    for (const v of [a, b]) if (!['null', 'string', 'number', 'boolean', 'object'].includes(kind(v))) throw UNPLAIN;
    if (kind(a) !== 'object' || kind(b) !== 'object') {
      // An object may still write as the other value does (toJSON, a date).
      for (const v of [a, b]) if (kind(v) === 'object') plainKeys(v);
      return false;
    }
    return sameMembers(a, b, sameValue) === true;
  }

  // Whether two objects or arrays hold the same members in the same order, each compared by
  // `same`; for two arrays, the list of index pairs still to compare when `same` is null.
  function sameMembers(a, b, same) {
    const keysA = plainKeys(a);
    const keysB = plainKeys(b);
    if ((keysA === null) !== (keysB === null)) return false;
    if (keysA === null) {
      if (a.length !== b.length) return false;
      if (same === null) return true;
      for (let i = 0; i < a.length; i += 1) if (!same(a[i], b[i])) return false;
      return true;
    }
    // A member left out of the text (undefined, a function) would make different key lists one text.
    for (const key of keysA) if (a[key] === undefined || typeof a[key] === 'function' || typeof a[key] === 'symbol') throw UNPLAIN;
    for (const key of keysB) if (b[key] === undefined || typeof b[key] === 'function' || typeof b[key] === 'symbol') throw UNPLAIN;
    if (keysA.length !== keysB.length) return false;
    for (let i = 0; i < keysA.length; i += 1) if (keysA[i] !== keysB[i]) return false;
    if (same === null) return true;
    for (const key of keysA) if (!same(a[key], b[key])) return false;
    return true;
  }

  // Whether JSON.stringify writes `a` and `b` as the same text, found without writing either: the
  // texts of two plans of 50,000 holes are tens of megabytes, and writing both held the page for a
  // tenth of a second. The members of an object and the entries of its lists are compared one at a
  // time with the page's turns between them.
  async function sameJson(a, b) {
    const breathe = breather();
    try {
      if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return sameValue(a, b);
      if (!sameMembers(a, b, null)) return false;
      for (const key of Array.isArray(a) ? a.keys() : Object.keys(a)) {
        const x = a[key];
        const y = b[key];
        if (Array.isArray(x) && Array.isArray(y) && x.length === y.length && sameMembers(x, y, null)) {
          for (let i = 0; i < x.length; i += 1) {
            await breathe();
            if (!sameValue(x[i], y[i])) return false;
          }
        } else {
          await breathe();
          if (!sameValue(x, y)) return false;
        }
      }
      return true;
    } catch (error) {
      if (error !== UNPLAIN) throw error;
      return JSON.stringify(a) === JSON.stringify(b);
    }
  }

  async function create(plan, canvas, perColour) {
    const entries = [];
    const breathe = breather();
    for (const sheet of list(plan && plan.tiles)) {
      await breathe();
      const name = sheetName(sheet);
      if (perColour === true) {
        // Texts that differ only in letter case name one colour, and files named apart only by case
        // would overwrite each other where names ignore case: they share the file of the first text.
        const named = new Set();
        const colours = [];
        for (const colour of sheetColours(sheet)) {
          if (named.has(asciiLower(colour))) continue;
          named.add(asciiLower(colour));
          colours.push(colour);
        }
        // Parsing is a large part of the work on a large sheet: once per sheet, not once per colour.
        // A sheet of thousands of holes takes tens of milliseconds in that one step, which is then
        // a slice of its own rather than the end of one.
        let files = [];
        if (colours.length > 0) {
          const svg = sheet.svg;
          await breathe(String(svg).length >= LARGE_SHEET_CHARACTERS);
          files = await colourFiles(parseSvg(svg), colours, breathe);
        }
        colours.forEach((colour, i) => entries.push([`${name}_Color_${colour.replace(/#/g, '')}.svg`, files[i]]));
      } else {
        entries.push([`${name}.svg`, String(sheet.svg)]);
      }
    }
    entries.push(['Tile_Layout.png', await previewPng(canvas)]);
    entries.push(['Assembly_Guide.pdf', guidePDF(plan)]);
    entries.push(['Tile_Coordinates.json', coordinatesJson(plan)]);
    entries.push(['Cutting_Information.txt', information(plan)]);
    await breathe();
    return zipInTurns(entries, breathe);
  }

  Object.defineProperty(window, 'QMSCutterPackageCT01', {
    value: Object.freeze({ create, zip, guidePDF, sameJson }),
    writable: true,
    enumerable: true,
    configurable: true,
  });
})();
