// Starts build/corvenstead-test-host on a free port and stops it again.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export const testHostPath = process.env.CORV_TEST_HOST || path.join(here, '..', '..', 'build', 'corvenstead-test-host');

export async function startTestHost() {
  const dataHome = mkdtempSync(path.join(tmpdir(), 'corv-test-host-'));
  const child = spawn(testHostPath, ['--port', '0'], {
    env: { ...process.env, XDG_DATA_HOME: dataHome },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const firstLine = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(line));
    child.once('error', reject);
    exited.then(({ code }) => reject(new Error(`test host ended early with status ${code}`)));
  });
  const match = /^listening on (http:\/\/127\.0\.0\.1:(\d+)\/)$/.exec(firstLine);
  if (!match) throw new Error(`unexpected first line: ${firstLine}`);
  return {
    base: match[1],
    port: Number(match[2]),
    pid: child.pid,
    async stop() {
      child.kill('SIGTERM');
      const result = await exited;
      rmSync(dataHome, { recursive: true, force: true });
      return result;
    },
  };
}
