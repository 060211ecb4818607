// A release server of the test's own for the browser test host's update channel: HTTPS on
// 127.0.0.1 answering as "updates.test" with a certificate of an authority made for the run
// (OpenSSL), a release key made for the run, and signed installers. The test decides what the
// manifest and the installer answer; the host reaches the server through its --update-* options.
import { execFileSync } from 'node:child_process';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { chmodSync, chownSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const PLATFORM = process.arch === 'arm64' ? 'linux-aarch64' : 'linux-x86_64';
export const INSTALLER_PATH = '/generator/corvenstead70u-1.0.18.bin';
const TEST_USER = 4242;
export const INSTALLER_URL = 'https://updates.test' + INSTALLER_PATH;

const openssl = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });

// A test authority and a certificate it signed for updates.test, as PEM files in `folder`.
function makeCertificates(folder) {
  const file = (name) => path.join(folder, name);
  openssl('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '2',
    '-subj', '/CN=Release Test Authority', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign', '-keyout', file('ca.key'), '-out', file('ca.pem'));
  openssl('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', '/CN=updates.test',
    '-keyout', file('server.key'), '-out', file('server.csr'));
  writeFileSync(file('server.ext'), 'subjectAltName=DNS:updates.test\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  openssl('x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', file('server.ext'), '-out', file('server.pem'));
  return { ca: file('ca.pem'), key: readFileSync(file('server.key')), cert: readFileSync(file('server.pem')) };
}

// The release key: the trust key text the channel takes, and the signature text of an installer.
function makeReleaseKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const id = createHash('sha256').update(raw).digest().subarray(0, 8).toString('hex');
  const keyText = Buffer.from(`corvenstead-update-key v1 ${id}\n${raw.toString('hex')}\n`).toString('base64') + '\n';
  const signature = (version, bytes, { target = PLATFORM, signedBytes = bytes } = {}) => {
    const message = 'corvenstead-update-signature v1\n' + `key: ${id}\n` + `target: ${target}\n` +
      `version: ${version}\n` + `sha256: ${createHash('sha256').update(signedBytes).digest('hex')}\n` +
      `bytes: ${signedBytes.length}\n`;
    const ed25519 = sign(null, Buffer.from(message), privateKey).toString('hex');
    return Buffer.from(message + `ed25519: ${ed25519}\n`).toString('base64');
  };
  return { keyText, signature };
}

// An installer that passes the installed program's self-check: a script that exits 0.
export const installerBytes = (version) => Buffer.from(`#!/bin/sh\n# corvenstead ${version}\nexit 0\n`);

// Starts the server. `manifest(request, response)` and `installer(request, response)` answer the
// two paths; anything else is 404. `args` are the host's options that reach it; `stop()` ends it.
export async function startReleaseServer() {
  const folder = mkdtempSync(path.join(tmpdir(), 'corv-release-server-'));
  const certificates = makeCertificates(folder);
  const release = makeReleaseKey();
  writeFileSync(path.join(folder, 'trust-key'), release.keyText);
  // The installed program the host's update replaces: a per-user installation of its own.
  const program = path.join(folder, 'installed', 'corvenstead70u');
  mkdirSync(path.dirname(program), { mode: 0o755 });
  writeFileSync(program, installerBytes('1.0.17'), { mode: 0o755 });
  chmodSync(path.dirname(program), 0o755);
  // Under root the host updates as the program's owner: an unprivileged user of the test's choosing.
  if (process.getuid() === 0) {
    chownSync(path.dirname(program), TEST_USER, TEST_USER);
    chownSync(program, TEST_USER, TEST_USER);
  }
  const requests = [];
  const server = {
    manifest: (request, response) => response.writeHead(204).end(),
    installer: (request, response) => response.writeHead(404).end(),
    requests,
    program,
    signature: release.signature,
    // The manifest of one release whose installer the server serves (with `extra` merged in).
    offer(version, bytes, extra = {}) {
      const body = JSON.stringify({ version, notes: `Release ${version} notes.`, pub_date: '2026-12-01T09:05:07Z',
        platforms: { [PLATFORM]: { url: INSTALLER_URL, signature: release.signature(version, bytes) } }, ...extra });
      server.manifest = (request, response) => response.writeHead(200, { 'content-type': 'application/json' }).end(body);
    },
    serve(bytes) {
      server.installer = (request, response) => response.writeHead(200, {
        'content-type': 'application/octet-stream', 'content-length': String(bytes.length) }).end(bytes);
    },
  };
  const sockets = new Set();
  const listener = https.createServer({ key: certificates.key, cert: certificates.cert }, (request, response) => {
    requests.push(request.url);
    if (request.url === '/generator/latest.json') return server.manifest(request, response);
    if (request.url === INSTALLER_PATH) return server.installer(request, response);
    return response.writeHead(404).end();
  });
  listener.on('connection', (socket) => { sockets.add(socket); socket.on('close', () => sockets.delete(socket)); });
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  server.port = listener.address().port;
  server.args = ['--update-service', String(server.port), '--update-ca', certificates.ca,
    '--update-key', path.join(folder, 'trust-key'), '--update-program', program];
  server.stop = async () => {
    for (const socket of sockets) socket.destroy();
    await new Promise((resolve) => listener.close(resolve));
    rmSync(folder, { recursive: true, force: true });
  };
  return server;
}
