// The portrait test package the host tests install: our CV provider, the runtime from ./setup's
// cache, the generated models and stand-in texts for the face landmarker's files (enough for
// subjects other than people). Its manifest pins the files for one test host alone, given with
// `hostArgs`; `install()` writes the files under the package root, which starts out empty.
// `packageFile()` writes the package file itself, as `tar -czf` of the files makes it.
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';

export const packageId = 'p06-p12-mi02-v3-notices';
// The host's sentence before a portrait run when the package, or a file of it, is not there.
export const notInstalled = 'Portrait resources are not installed or are incomplete. This core package does not include '
  + 'the optional portrait resources. Your existing artwork is unchanged.';
export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The package's files by their names in MI02_Assets.
function packageFiles() {
  const provider = process.env.CORV_CV_PROVIDER;
  const inference = process.env.CORV_INFERENCE_PACKAGE_DIR;
  const text = (t) => Buffer.from(t);
  return [
    ['mi02_cv_provider.dll', readFileSync(provider)],
    ['onnxruntime.dll', readFileSync(path.join(inference, 'onnxruntime.dll'))],
    ['birefnet_lite_p12_512_fp32.onnx', readFileSync(path.join(inference, 'subject_conv.onnx'))],
    ['libmediapipe.dll', text('no landmarker\n')],
    ['face_landmarker_exact_run40.task', text('no task\n')],
    ['selfie_multiclass_exact_run40.onnx', readFileSync(path.join(inference, 'semantic.onnx'))],
    ['onnxruntime_providers_shared.dll', readFileSync(path.join(inference, 'onnxruntime_providers_shared.dll'))],
  ];
}

// One tar header in GNU tar's layout, its default for short names: "ustar", two spaces and NUL.
function gnuTarHeader(name, size) {
  const block = Buffer.alloc(512);
  const octal = (at, width, value) => block.write(value.toString(8).padStart(width - 1, '0'), at, 'ascii');
  block.write(name, 0, 'ascii');
  octal(100, 8, 0o644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  block.write('0', 156, 'ascii');
  block.write('ustar  \0', 257, 'ascii');
  block.write('root', 265, 'ascii');
  block.write('root', 297, 'ascii');
  block.fill(' ', 148, 156);
  let sum = 0;
  for (const byte of block) sum += byte;
  block.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 'ascii');
  return block;
}

// The test package's files as one gzip member holding a tar of plain files.
function packageBytes(files) {
  const parts = [];
  for (const [name, bytes] of files) {
    parts.push(gnuTarHeader(`MI02_Assets/${name}`, bytes.length), bytes, Buffer.alloc((512 - (bytes.length % 512)) % 512));
  }
  parts.push(Buffer.alloc(1024));
  return gzipSync(Buffer.concat(parts));
}

// A scratch folder holding an empty package root and the manifest of the test package.
export function portraitTestPackage(prefix) {
  const files = packageFiles();
  const scratch = mkdtempSync(path.join(tmpdir(), `corv-${prefix}-`));
  const root = path.join(scratch, 'root');
  mkdirSync(root);
  const manifest = path.join(scratch, 'manifest.json');
  writeFileSync(manifest, JSON.stringify({
    schema: 1,
    packageId,
    privateOnly: true,
    files: files.map(([name, bytes]) => ({ path: `MI02_Assets/${name}`, bytes: bytes.length, sha256: sha256(bytes) })),
  }));
  return {
    root,
    hostArgs: ['--portrait-root', root, '--portrait-manifest', manifest],
    install() {
      const assets = path.join(root, packageId, 'MI02_Assets');
      mkdirSync(assets, { recursive: true });
      for (const [name, bytes] of files) writeFileSync(path.join(assets, name), bytes);
    },
    // Writes the package file of these files to `name` in the scratch folder and returns its path;
    // `change` may alter the list of [name, bytes] first (a package of another version).
    packageFile(name, change = (list) => list) {
      const file = path.join(scratch, name);
      writeFileSync(file, packageBytes(change(files.map(([entry, bytes]) => [entry, bytes]))));
      return file;
    },
    remove() { rmSync(scratch, { recursive: true, force: true }); },
  };
}
