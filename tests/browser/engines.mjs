// The three browser engines the audience and the host use, behind one small page interface, so
// that each behaviour is written once and run in every engine:
//   chromium  Debian's chromium, driven by puppeteer-core over CDP
//   webkit    WebKitGTK's MiniBrowser under Xvfb, driven by WebKitWebDriver (WebDriver classic)
//   firefox   Debian's firefox-esr, driven by puppeteer-core over WebDriver BiDi
// ENGINES (comma-separated) picks which run; all three by default.
// Every browser is started without access beyond 127.0.0.1: the tests run in a network
// namespace of their own, and each engine is also told not to phone home.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe } from 'node:test';
import { artifacts, sleep, startBrowser } from './support.mjs';

export const allEngines = ['chromium', 'webkit', 'firefox'];

export function enginesToRun() {
  const names = (process.env.ENGINES || allEngines.join(',')).split(',').map((s) => s.trim()).filter(Boolean);
  for (const n of names) if (!allEngines.includes(n)) throw new Error(`unknown engine ${n}; known: ${allEngines}`);
  return names;
}

export async function startEngine(name) {
  const driver = await { chromium: startChromium, webkit: startWebKit, firefox: startFirefox }[name]();
  return {
    name,
    async newPage({ width = 1280, height = 720 } = {}) {
      const page = new Page(name, await driver.newPage());
      await page.viewport(width, height);
      return page;
    },
    // Requests the pages tried to send beyond 127.0.0.1, where the engine can tell.
    stray: driver.stray ?? [],
    close: () => driver.close(),
  };
}

const expression = (fn, args) => `(${fn})(...${JSON.stringify(args)})`;

// What the tests use. The engine drivers below supply only the few steps that differ.
class Page {
  constructor(engine, driver) {
    this.engine = engine;
    this.driver = driver;
  }
  goto(url) {
    return this.driver.goto(url);
  }
  // Runs fn(...args) in the page and resolves with its (awaited, JSON-like) result.
  evaluate(fn, ...args) {
    return this.driver.evaluate(expression(fn, args));
  }
  // Polls fn(...args) in the page until it returns something truthy; that value is returned.
  async waitFor(fn, args = [], timeout = 5000) {
    const end = Date.now() + timeout;
    for (;;) {
      const value = await this.evaluate(fn, ...args);
      if (value) return value;
      if (Date.now() > end) throw new Error(`${this.engine}: not within ${timeout} ms: ${fn}`);
      await sleep(50);
    }
  }
  text(selector) {
    return this.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
  }
  value(selector) {
    return this.evaluate((s) => document.querySelector(s).value, selector);
  }
  // Puts text into a field at once, as pasting would, and tells the page about the input.
  fill(selector, text) {
    return this.evaluate(
      (s, t) => {
        const field = document.querySelector(s);
        field.focus();
        field.value = t;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      },
      selector,
      text,
    );
  }
  // Types text key by key, so the field's own limits apply.
  type(selector, text) {
    return this.driver.type(selector, text);
  }
  click(selector) {
    return this.driver.click(selector);
  }
  // Clicks at a point of the viewport, whatever stands there (a moving element, say).
  clickAt(x, y) {
    return this.driver.clickAt(Math.round(x), Math.round(y));
  }
  // Moves the pointer to a point of the viewport and leaves it there, as a hand about to click.
  hoverAt(x, y) {
    return this.driver.hoverAt(Math.round(x), Math.round(y));
  }
  // Presses one letter key as a person would, with a modifier ('Control' or 'Shift') held.
  press(letter, modifier) {
    return this.driver.press(letter, modifier);
  }
  select(selector, value) {
    return this.evaluate(
      (s, v) => {
        const list = document.querySelector(s);
        list.value = v;
        list.dispatchEvent(new Event('input', { bubbles: true }));
        list.dispatchEvent(new Event('change', { bubbles: true }));
      },
      selector,
      value,
    );
  }
  // The answers (true accepts, false dismisses) for the next dialogs the page opens.
  answerDialogs(...answers) {
    this.driver.answers.push(...answers);
  }
  // Waits until count dialogs have been seen since the last call, or the time is up; returns them
  // as [type, message]. WebDriver classic does not tell the type: it is null there.
  async dialogs(count, timeout = 3000) {
    const end = Date.now() + timeout;
    while (this.driver.seen.length < count && Date.now() < end) {
      await this.driver.checkDialog?.();
      await sleep(50);
    }
    return this.driver.seen.splice(0);
  }
  // Sets the layout viewport as near as the engine allows; resolves with [innerWidth, innerHeight].
  async viewport(width, height) {
    await this.driver.viewport(width, height);
    return this.evaluate(() => [innerWidth, innerHeight]);
  }
  // Saves a PNG of the page (or of one element) under artifacts/, named after the engine.
  async screenshot(name, selector) {
    // Two frames, so that what was just changed has been painted.
    await this.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    mkdirSync(artifacts, { recursive: true });
    const file = path.join(artifacts, `${this.engine}-${name}.png`);
    await this.driver.screenshot(file, selector);
    return file;
  }
  close() {
    return this.driver.close();
  }
}

// ---- Chromium: puppeteer-core over CDP ----
async function startChromium() {
  const browser = await startBrowser();
  return {
    stray: browser.stray,
    newPage: async () => puppeteerPage(await browser.newPage()),
    close: () => browser.close(),
  };
}

// A page of puppeteer-core's, in either engine it drives.
function puppeteerPage(page) {
  return {
    ...dialogRecorder(page),
    goto: (url) => page.goto(url, { timeout: 10_000 }),
    evaluate: (src) => page.evaluate(src),
    // To the front first: a page behind another gets no animation frames, which the click waits for.
    click: async (s) => {
      await page.bringToFront();
      await page.click(s);
    },
    type: (s, t) => page.type(s, t),
    clickAt: (x, y) => page.mouse.click(x, y),
    hoverAt: (x, y) => page.mouse.move(x, y),
    press: async (letter, modifier) => {
      if (modifier) await page.keyboard.down(modifier);
      await page.keyboard.press('Key' + letter.toUpperCase());
      if (modifier) await page.keyboard.up(modifier);
    },
    viewport: (width, height) => page.setViewport({ width, height }),
    screenshot: async (file, s) => {
      if (s) await (await page.$(s)).screenshot({ path: file });
      else await page.screenshot({ path: file, fullPage: true });
    },
    close: () => page.close(),
  };
}

// Keeps the dialogs a page opens and answers each confirmation with the next queued answer;
// with no page (WebDriver classic) the dialogs are looked for and answered by checkDialog.
function dialogRecorder(page) {
  const d = { answers: [], seen: [] };
  page?.on('dialog', (dialog) => {
    d.seen.push([dialog.type(), dialog.message()]);
    dialog.type() === 'confirm' && d.answers.shift() ? dialog.accept() : dialog.dismiss();
  });
  return d;
}

// ---- Firefox: puppeteer-core over WebDriver BiDi ----
async function startFirefox() {
  const { default: puppeteer } = await import('puppeteer-core');
  const browser = await puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/lib/firefox-esr/firefox-esr',
    headless: true,
    protocol: 'webDriverBiDi',
    timeout: 60_000,
    extraPrefsFirefox: {
      // Nothing of the browser's own reaches out: no updates, telemetry, captive-portal or
      // connectivity checks, safe-browsing lists, remote settings or suggestions.
      'app.update.enabled': false,
      'app.normandy.enabled': false,
      'browser.safebrowsing.malware.enabled': false,
      'browser.safebrowsing.phishing.enabled': false,
      'browser.safebrowsing.downloads.enabled': false,
      'browser.safebrowsing.provider.mozilla.updateURL': '',
      'browser.search.update': false,
      'browser.newtabpage.enabled': false,
      'browser.urlbar.suggest.searches': false,
      'datareporting.healthreport.uploadEnabled': false,
      'datareporting.policy.dataSubmissionEnabled': false,
      'toolkit.telemetry.enabled': false,
      'network.captive-portal-service.enabled': false,
      'network.connectivity-service.enabled': false,
      'network.dns.disablePrefetch': true,
      'network.prefetch-next': false,
      'services.settings.server': 'http://127.0.0.1:9/',
      'extensions.update.enabled': false,
      'extensions.getAddons.cache.enabled': false,
      // Background tabs keep their pace: a console behind a phone page still polls.
      'dom.min_background_timeout_value': 4,
      'dom.timeout.enable_budget_timer_throttling': false,
    },
  });
  const pid = browser.process()?.pid;
  if (pid) running.add(pid);
  return {
    newPage: async () => puppeteerPage(await browser.newPage()),
    async close() {
      await Promise.race([browser.close().catch(() => {}), sleep(10_000)]);
      if (pid) killQuietly(pid);
    },
  };
}

function killQuietly(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch {}
}

// ---- WebKit: MiniBrowser through WebKitWebDriver, under a private Xvfb ----
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// The pids of everything a driver process started below it (MiniBrowser and its helpers).
function descendants(pid) {
  const parent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The field after the parenthesised name is the state, then the parent pid.
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const found = [];
  const walk = (p) => {
    for (const [c, pp] of parent) if (pp === p) (found.push(c), walk(c));
  };
  walk(pid);
  return found;
}

// Children still running when this process ends are killed by pid, whatever went wrong.
const running = new Set();
process.once('exit', () => {
  for (const pid of running) killQuietly(pid);
});

// Starts a child and stops it, and what it started, by pid when the engine closes.
function child(command, args, options) {
  const proc = spawn(command, args, options);
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  proc.on('error', () => {});
  running.add(proc.pid);
  return {
    proc,
    // Taken while the child still runs: its own children are reparented once it is gone.
    adopt() {
      for (const pid of descendants(proc.pid)) running.add(pid);
    },
    async stop() {
      const below = descendants(proc.pid);
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      if ((await Promise.race([exited.then(() => true), sleep(3000)])) !== true) proc.kill('SIGKILL');
      for (const pid of below) killQuietly(pid);
      running.delete(proc.pid);
    },
  };
}

async function startWebKit() {
  // Xvfb picks a free display itself and names it on fd 3.
  const xvfb = child('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const stops = [xvfb];
  const closeAll = async () => {
    for (const c of stops.reverse()) await c.stop();
  };
  try {
    const display = await new Promise((resolve, reject) => {
      let out = '';
      const timer = setTimeout(() => reject(new Error('Xvfb named no display within 10 s')), 10_000);
      xvfb.proc.stdio[3].setEncoding('utf8').on('data', (c) => {
        out += c;
        if (out.includes('\n')) (clearTimeout(timer), resolve(out.trim()));
      });
      xvfb.proc.once('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
    });
    const port = await freePort();
    const env = { ...process.env, DISPLAY: `:${display}`, GDK_BACKEND: 'x11' };
    delete env.WAYLAND_DISPLAY;
    const driverProc = child('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env, stdio: 'ignore' });
    stops.push(driverProc);
    const base = `http://127.0.0.1:${port}`;
    const call = async (method, url, body, timeout = 30_000) => {
      const res = await fetch(base + url, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(timeout),
      });
      const json = await res.json();
      if (json.value?.error) {
        const err = new Error(`webkit ${method} ${url}: ${json.value.error}: ${json.value.message}`);
        err.code = json.value.error;
        throw err;
      }
      return json.value;
    };
    for (let i = 0; ; i++) {
      try {
        if ((await call('GET', '/status', undefined, 1000)).ready) break;
      } catch (e) {
        if (i > 100) throw new Error(`WebKitWebDriver not ready: ${e.message}`);
      }
      await sleep(100);
    }
    // Without a display the new-session request would hang: it gets a time limit.
    const session = await call(
      'POST',
      '/session',
      {
        capabilities: {
          alwaysMatch: {
            browserName: 'MiniBrowser',
            unhandledPromptBehavior: 'ignore',
            'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation'] },
          },
        },
      },
      60_000,
    );
    const s = (url) => `/session/${session.sessionId}${url}`;
    driverProc.adopt();
    await call('POST', s('/timeouts'), { script: 30_000, pageLoad: 15_000, implicit: 0 });
    // One window per page; commands run one at a time, each in its own window.
    let queue = Promise.resolve();
    let current = await call('GET', s('/window'));
    const first = current;
    const run = (handle, fn) => {
      const next = queue.then(async () => {
        if (current !== handle) {
          await call('POST', s('/window'), { handle });
          current = handle;
        }
        return fn();
      });
      queue = next.catch(() => {});
      return next;
    };
    const element = async (selector) =>
      Object.values(await call('POST', s('/element'), { using: 'css selector', value: selector }))[0];
    let pages = 0;
    return {
      async newPage() {
        // The session's first window serves the first page; later pages get windows of their own.
        const handle = pages++ === 0 ? first : (await run(first, () => call('POST', s('/window/new'), { type: 'window' }))).handle;
        const d = dialogRecorder();
        const act = (fn) => run(handle, fn);
        return {
          ...d,
          goto: (url) => act(() => call('POST', s('/url'), { url })),
          evaluate: (src) =>
            act(async () => {
              const script =
                'const done = arguments[arguments.length - 1];' +
                `Promise.resolve().then(() => ${src}).then((v) => done({ v: v === undefined ? null : v }), (e) => done({ e: String((e && e.stack) || e) }));`;
              const r = await call('POST', s('/execute/async'), { script, args: [] });
              if (r.e) throw new Error(`webkit evaluate: ${r.e}`);
              return r.v;
            }),
          click: (selector) => act(async () => call('POST', s(`/element/${await element(selector)}/click`), {})),
          type: (selector, text) =>
            act(async () => call('POST', s(`/element/${await element(selector)}/value`), { text })),
          clickAt: (x, y) =>
            act(async () => {
              const pointer = { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' } };
              pointer.actions = [
                { type: 'pointerMove', x, y, origin: 'viewport' },
                { type: 'pointerDown', button: 0 },
                { type: 'pointerUp', button: 0 },
              ];
              await call('POST', s('/actions'), { actions: [pointer] });
              await call('DELETE', s('/actions'));
            }),
          // The pointer stays where it was moved: the actions are not released.
          hoverAt: (x, y) =>
            act(async () => {
              const pointer = { type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' } };
              pointer.actions = [{ type: 'pointerMove', x, y, origin: 'viewport' }];
              await call('POST', s('/actions'), { actions: [pointer] });
            }),
          // Key actions go to whatever has the focus, as a person's key presses do.
          press: (letter, modifier) =>
            act(async () => {
              const held = { Control: '\uE009', Shift: '\uE008' }[modifier];
              const key = modifier === 'Shift' ? letter.toUpperCase() : letter;
              const keys = [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }];
              if (held) keys.unshift({ type: 'keyDown', value: held }), keys.push({ type: 'keyUp', value: held });
              await call('POST', s('/actions'), { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
              await call('DELETE', s('/actions'));
            }),
          // The window holds the page and nothing else, but its size is the outer size: the
          // difference is measured once and added.
          viewport: (width, height) =>
            act(async () => {
              await call('POST', s('/window/rect'), { width, height });
              const script = 'return [innerWidth, innerHeight]';
              const [w, h] = await call('POST', s('/execute/sync'), { script, args: [] });
              if (w !== width || h !== height)
                await call('POST', s('/window/rect'), { width: width * 2 - w, height: height * 2 - h });
            }),
          screenshot: (file, selector) =>
            act(async () => {
              const url = selector ? `/element/${await element(selector)}/screenshot` : '/screenshot';
              const png = await call('GET', s(url));
              writeFileSync(file, Buffer.from(png, 'base64'));
            }),
          // A dialog blocks the page's script; WebDriver classic only lets it be read and answered.
          checkDialog: () =>
            act(async () => {
              let message;
              try {
                message = await call('GET', s('/alert/text'));
              } catch (e) {
                if (e.code === 'no such alert') return;
                throw e;
              }
              d.seen.push([null, message]);
              await call('POST', s(d.answers.shift() ? '/alert/accept' : '/alert/dismiss'), {});
            }),
          // The page is left for a blank one before its window closes: WebKitGTK's session has
          // been seen to end ("page crash or hang") after a window that had been full screen closed.
          close: () =>
            act(async () => {
              await call('POST', s('/url'), { url: 'about:blank' });
              if (handle === first) return;
              await call('DELETE', s('/window'));
              current = null;
            }),
        };
      },
      async close() {
        await call('DELETE', s(''), undefined, 10_000).catch(() => {});
        await closeAll();
      },
    };
  } catch (e) {
    await closeAll();
    throw e;
  }
}

// Runs body(ctx) inside one describe block per chosen engine; ctx.engine is started before the
// block's tests and closed after them, and the block fails if a page tried to reach another host.
// With concurrency set, the block's tests run side by side (each must use pages and rooms of its own).
export function perEngine(title, body, { concurrency = false } = {}) {
  for (const name of enginesToRun()) {
    describe(`${title} (${name})`, { concurrency }, () => {
      const ctx = { name };
      before(async () => {
        ctx.engine = await startEngine(name);
      });
      after(async () => {
        await ctx.cleanup?.();
        await ctx.engine?.close();
        assert.deepEqual(ctx.engine?.stray ?? [], [], 'requests to other hosts');
      });
      body(ctx);
    });
  }
}

// A computed style with its lengths rounded to 0.1px and its box shorthand folded the usual way
// ("a b a b" is "a b"), so that the engines' sub-pixel steps compare equal.
export function normalised(value) {
  if (Array.isArray(value)) return value.map(normalised);
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, normalised(v)]));
  if (typeof value !== 'string') return value;
  const parts = value.split(' ').map((p) => (/^-?[\d.]+px$/.test(p) ? `${Math.round(parseFloat(p) * 10) / 10}px` : p));
  if (parts.length === 4 && parts[1] === parts[3]) parts.pop();
  if (parts.length === 3 && parts[0] === parts[2]) parts.pop();
  if (parts.length === 2 && parts[0] === parts[1]) parts.pop();
  return parts.join(' ');
}
