// The editor shell's helpers for page windows run in a vm. The shell itself needs the whole page,
// so a helper is made from its own text in editor-shell.js (a function at the script's first level)
// for the test's window: a vm test runs the helper the page runs, not a copy of it.
import { readFileSync } from 'node:fs';

const shellSource = readFileSync(new URL('../../web/assets/editor-shell.js', import.meta.url), 'utf8');

// One of the shell's sentences, as its text writes it (`const NAME = '…';`).
export function shellConstant(name) {
  const found = new RegExp(`\\n  const ${name} = ('(?:[^'\\\\]|\\\\.)*');\\n`).exec(shellSource);
  if (found === null) throw new Error(`editor-shell.js has no sentence ${name}`);
  return new Function(`return ${found[1]};`)();
}

// `scope` names what the helper's text reads besides its arguments (`window`, another helper).
export function shellHelper(name, scope) {
  const start = shellSource.search(new RegExp(`\\n  (async )?function ${name}\\(`));
  const end = shellSource.indexOf('\n  }\n', start);
  if (start < 0 || end < 0) throw new Error(`editor-shell.js has no helper ${name}`);
  const text = shellSource.slice(start, end + 4);
  return new Function(...Object.keys(scope), `${text}\nreturn ${name};`)(...Object.values(scope));
}

// The shell's host call and cancel helpers on the window's KVEditorShell (joining the page's
// cancel chain, a host job's cancel sent without waiting). A window that leaves KVEditorShell out
// on purpose stands for a page without the shell and keeps it out.
export function lendShell(window) {
  if (Object.prototype.hasOwnProperty.call(window, 'KVEditorShell') && !window.KVEditorShell) return window;
  window.KVEditorShell = {
    runFirst: shellHelper('runFirst', { window }),
    cancelJobQuietly: shellHelper('cancelJobQuietly', { window }),
    invoke: shellHelper('invoke', { window, NO_HOST: shellConstant('NO_HOST') }),
    ...window.KVEditorShell,
  };
  return window;
}

// The shell's rules of a standing status line (a report that gives way only while it still stands)
// for a stand-in shell, over a line whose text is what `said()` gives: the last status the stand-in
// recorded. The rules take the stand-in's own failure helpers.
export function lendStatusRules(window, shell, said) {
  const statusLine = { get textContent() { return said(); } };
  const replaceStandingStatus = shellHelper('replaceStandingStatus', { window, statusLine });
  const failureInPlaceOf = shellHelper('failureInPlaceOf', { statusLine, replaceStandingStatus,
    isAbortError: shell.isAbortError, failureSaid: shell.failureSaid, failureText: shell.failureText });
  return Object.assign(shell, { replaceStandingStatus, failureInPlaceOf });
}
