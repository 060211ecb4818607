// Readers of the archives and guides the exports write, which check their structure as they read:
// a stored ZIP whose local headers, central directory and end record agree, and a PDF guide whose
// cross-reference table points at its objects and whose pages hold their lines.
import assert from 'node:assert/strict';
import { crc32 } from 'node:zlib';

// The members of a stored ZIP in archive order ({name, bytes}). Every entry is stored, without
// flags, times, dates, extra fields or comments, its checksum that of its bytes, and the central
// directory lists the local entries in their order, ending where the end record says.
export function checkStoredZip(bytes, label) {
  const members = [];
  let at = 0;
  while (bytes.readUInt32LE(at) === 0x04034b50) {
    const fields = [4, 6, 8, 10, 12, 28].map((offset) => bytes.readUInt16LE(at + offset));
    assert.deepEqual(fields, [20, 0, 0, 0, 0, 0], `${label}: local header at ${at}`);
    const size = bytes.readUInt32LE(at + 18);
    assert.equal(bytes.readUInt32LE(at + 22), size, `${label}: stored sizes at ${at}`);
    const nameLength = bytes.readUInt16LE(at + 26);
    const name = bytes.toString('utf8', at + 30, at + 30 + nameLength);
    const data = bytes.subarray(at + 30 + nameLength, at + 30 + nameLength + size);
    assert.equal(bytes.readUInt32LE(at + 14), crc32(data), `${label}: checksum of ${name}`);
    members.push({ name, bytes: data, offset: at, crc: bytes.readUInt32LE(at + 14) });
    at += 30 + nameLength + size;
  }
  const directory = at;
  for (const member of members) {
    assert.equal(bytes.readUInt32LE(at), 0x02014b50, `${label}: central entry of ${member.name}`);
    const fields = [4, 6, 8, 10, 12, 14, 30, 32, 34, 36].map((offset) => bytes.readUInt16LE(at + offset));
    assert.deepEqual(fields, [20, 20, 0, 0, 0, 0, 0, 0, 0, 0], `${label}: central entry of ${member.name}`);
    assert.deepEqual([bytes.readUInt32LE(at + 16), bytes.readUInt32LE(at + 20), bytes.readUInt32LE(at + 24),
      bytes.readUInt32LE(at + 38), bytes.readUInt32LE(at + 42)],
    [member.crc, member.bytes.length, member.bytes.length, 0, member.offset], `${label}: central entry of ${member.name}`);
    const nameLength = bytes.readUInt16LE(at + 28);
    assert.equal(bytes.toString('utf8', at + 46, at + 46 + nameLength), member.name, label);
    at += 46 + nameLength;
  }
  assert.equal(bytes.readUInt32LE(at), 0x06054b50, `${label}: end record`);
  assert.deepEqual([bytes.readUInt16LE(at + 4), bytes.readUInt16LE(at + 6), bytes.readUInt16LE(at + 8), bytes.readUInt16LE(at + 10),
    bytes.readUInt32LE(at + 12), bytes.readUInt32LE(at + 16), bytes.readUInt16LE(at + 20)],
  [0, 0, members.length, members.length, at - directory, directory, 0], `${label}: end record`);
  assert.equal(at + 22, bytes.length, `${label}: nothing after the end record`);
  return members.map(({ name, bytes: data }) => ({ name, bytes: data }));
}

// The lines of a guide written as US Letter pages of Helvetica text, 42 lines a page: the objects
// numbered in order at the offsets the cross-reference table gives, the page tree listing every
// page, each content stream as long as it says. Answers the text lines in order, unescaped.
export function checkGuidePdf(bytes, label) {
  const text = bytes.toString('latin1');
  assert.ok(/^[\x0a\x20-\x7e]*$/.test(text), `${label}: the guide is ASCII`);
  assert.ok(text.startsWith('%PDF-1.4\n') && text.endsWith('%%EOF\n'), `${label}: head and tail`);
  const tail = /xref\n0 (\d+)\n0000000000 65535 f \n((?:\d{10} 00000 n \n)*)trailer\n<< \/Size (\d+) \/Root 1 0 R >>\nstartxref\n(\d+)\n%%EOF\n$/.exec(text);
  assert.ok(tail, `${label}: cross-reference table and trailer`);
  const count = Number(tail[1]) - 1;
  assert.equal(Number(tail[3]), count + 1, label);
  assert.equal(text.indexOf('xref\n0 '), Number(tail[4]), `${label}: startxref`);
  const offsets = tail[2].trim().split('\n').map((entry) => Number(entry.slice(0, 10)));
  assert.equal(offsets.length, count, label);
  const objects = offsets.map((offset, i) => {
    const head = `${i + 1} 0 obj\n`;
    assert.equal(text.slice(offset, offset + head.length), head, `${label}: object ${i + 1} at its offset`);
    const end = text.indexOf('\nendobj\n', offset);
    return text.slice(offset + head.length, end);
  });
  assert.equal(objects[0], '<< /Type /Catalog /Pages 2 0 R >>', label);
  // The host's guide names Helvetica's WinAnsi encoding, which prints a machine's dashes.
  assert.match(objects[2], /^<< \/Type \/Font \/Subtype \/Type1 \/BaseFont \/Helvetica( \/Encoding \/WinAnsiEncoding)? >>$/, label);
  const pages = (count - 3) / 2;
  assert.ok(Number.isInteger(pages) && pages >= 1, `${label}: ${count} objects`);
  const kids = Array.from({ length: pages }, (_, k) => `${4 + 2 * k} 0 R`).join(' ');
  assert.equal(objects[1], `<< /Type /Pages /Kids [${kids}] /Count ${pages} >>`, label);
  const lines = [];
  for (let k = 0; k < pages; k += 1) {
    assert.equal(objects[3 + 2 * k], `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${5 + 2 * k} 0 R >>`, label);
    const stream = /^<< \/Length (\d+) >>\nstream\n([\s\S]*)\nendstream$/.exec(objects[4 + 2 * k]);
    assert.ok(stream, `${label}: page ${k + 1} stream`);
    assert.equal(Buffer.byteLength(stream[2], 'latin1'), Number(stream[1]), `${label}: page ${k + 1} length`);
    assert.ok(stream[2].startsWith('BT /F1 10 Tf 14 TL 36 750 Td (') && stream[2].endsWith(') Tj ET'), `${label}: page ${k + 1} text`);
    const body = stream[2].slice('BT /F1 10 Tf 14 TL 36 750 Td '.length, -' ET'.length).split('\n');
    const own = body.map((line, i) => {
      const shown = (i === 0 ? /^\(((?:[^\\()]|\\.)*)\) Tj$/ : /^T\* \(((?:[^\\()]|\\.)*)\) Tj$/).exec(line);
      assert.ok(shown, `${label}: page ${k + 1} line ${i + 1}: ${line}`);
      return shown[1].replace(/\\([0-7]{3}|.)/g, (_, escaped) => (escaped.length === 3 ? String.fromCharCode(parseInt(escaped, 8)) : escaped));
    });
    assert.ok(k === pages - 1 ? own.length <= 42 : own.length === 42, `${label}: page ${k + 1} holds ${own.length} lines`);
    lines.push(...own);
  }
  return lines;
}
