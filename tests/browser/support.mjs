// Shared fixtures for the browser tests: the program under test, a headless Chromium and a few
// HTTP helpers. Everything here talks to 127.0.0.1 only.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { startProxy } from './proxy.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export const artifacts = path.join(repo, 'artifacts');
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// How long a console window behind another is given for what one in front does within a poll:
// its timers may be slowed (Firefox's by seconds).
export const behind = 8000;

// The program is taken from TAVELO_BIN (set by ctest), else from the default build folder.
const program = process.env.TAVELO_BIN || path.join(repo, 'build', 'tavelo');

// Starts the program in test mode and waits for the one line with the host URL.
export async function startTavelo() {
  const child = spawn(program, ['-test'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8').on('data', (chunk) => (stderr += chunk));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const hostURL = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no host URL within 10 s; stderr: ${stderr}`)), 10_000);
    child.once('error', (e) => (clearTimeout(timer), reject(e)));
    child.stdout.setEncoding('utf8').on('data', (chunk) => {
      out += chunk;
      const newline = out.indexOf('\n');
      if (newline >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, newline).trim());
      }
    });
    exited.then(({ code }) => reject(new Error(`program exited with ${code} before printing; stderr: ${stderr}`)));
  });
  const match = /^http:\/\/(127\.0\.0\.1:(\d+))\/host\/[A-Za-z0-9_-]{24}\/$/.exec(hostURL);
  if (!match) {
    child.kill('SIGKILL');
    throw new Error(`unexpected host URL line: ${JSON.stringify(hostURL)}`);
  }
  const origin = `http://${match[1]}`;
  const invites = JSON.parse((await request(hostURL + 'invites')).body);
  // Invite URLs name the private address; pages are only ever loaded through 127.0.0.1.
  const roomURL = invites ? origin + new URL(invites[0]).pathname : null;
  return {
    hostURL,
    origin,
    invites,
    roomURL,
    exited,
    get running() {
      return child.exitCode === null && child.signalCode === null;
    },
    // Stops the program by its own pid, whatever state it is in; waits at most 5 s.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await Promise.race([exited, sleep(5000)]);
    },
  };
}

// One HTTP request to 127.0.0.1, bounded in time. Resolves with status, headers and body text.
// from is the loopback address to send from, for a phone of its own.
export function request(url, { method = 'GET', headers = {}, body, from } = {}) {
  const target = new URL(url);
  if (target.hostname !== '127.0.0.1') throw new Error(`refusing to send to ${target.hostname}`);
  return new Promise((resolve, reject) => {
    const own = from ? { localAddress: from, agent: false } : {};
    const req = http.request(target, { method, headers, timeout: 5000, ...own }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }),
      );
    });
    req.on('timeout', () => req.destroy(new Error(`timeout: ${method} ${url}`)));
    req.on('error', reject);
    req.end(body);
  });
}

// Posts audience messages as a phone would, keeping the room's 200 ms pace between them.
export function messenger(tavelo) {
  let last = 0;
  return async function post(text) {
    const wait = last + 230 - Date.now();
    if (wait > 0) await sleep(wait);
    const answer = await request(tavelo.roomURL, { method: 'POST', headers: { Origin: tavelo.origin }, body: text });
    last = Date.now();
    if (answer.status !== 204) throw new Error(`post ${JSON.stringify(text)}: ${answer.status} ${answer.body}`);
  };
}

// Phones each on an address of its own (phone n sends from 127.0.0.(10+n)), as a hall's are:
// together they keep the room's pace, and each keeps its fair share while others post.
export function phones(tavelo) {
  let last = 0;
  const lastOf = new Map();
  return async function post(n, text) {
    const wait = Math.max(last + 230, (lastOf.get(n) ?? 0) + 2100) - Date.now();
    if (wait > 0) await sleep(wait);
    const from = `127.0.0.${10 + n}`;
    const answer = await request(tavelo.roomURL, { method: 'POST', headers: { Origin: tavelo.origin }, body: text, from });
    last = Date.now();
    lastOf.set(n, last);
    if (answer.status !== 204) throw new Error(`phone ${n} post ${JSON.stringify(text)}: ${answer.status} ${answer.body}`);
  };
}

export async function feed(tavelo) {
  return JSON.parse((await request(tavelo.hostURL + 'feed')).body);
}

// A fresh headless Chromium with a profile of its own that is removed on close. Its pages come
// from newPage(), which keeps them on 127.0.0.1 and gives them a 10 s default time limit.
export async function startBrowser() {
  const profile = mkdtempSync(path.join(tmpdir(), 'tavelo-chromium-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: '/usr/bin/chromium',
      headless: true,
      userDataDir: profile,
      timeout: 30_000,
      defaultViewport: { width: 1280, height: 720 },
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        // A page behind another keeps its timers' pace, as a console in a second window does.
        '--disable-background-timer-throttling',
        '--disable-renderer-backgrounding',
        '--disable-backgrounding-occluded-windows',
      ],
    });
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    throw e;
  }
  const child = browser.process();
  const stray = [];
  return {
    browser,
    stray,
    // delay, when given, is called for a number of ms twice per request: to hold it back before
    // it is sent and again before its answer reaches the page.
    async newPage({ delay } = {}) {
      const page = await browser.newPage();
      page.setDefaultTimeout(10_000);
      await keepLocal(page, stray, delay);
      return page;
    },
    async close() {
      await Promise.race([browser.close().catch(() => {}), sleep(10_000)]);
      // A no-op once Chromium has exited, so its pid is never signalled after it may be reused.
      child?.kill('SIGKILL');
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Nothing a page does may leave 127.0.0.1: every request stops in CDP's Fetch domain first, and
// one for another host is refused there and kept for a check. This is done on a CDP session of
// its own because puppeteer's request interception cannot hold an answer back.
async function keepLocal(page, stray, delay) {
  const cdp = await page.createCDPSession();
  cdp.on('Fetch.requestPaused', async ({ requestId, request, responseStatusCode, responseErrorReason }) => {
    const answered = responseStatusCode !== undefined || responseErrorReason !== undefined;
    try {
      if (!answered && new URL(request.url).hostname !== '127.0.0.1') {
        stray.push(request.url);
        await cdp.send('Fetch.failRequest', { requestId, errorReason: 'BlockedByClient' });
        return;
      }
      if (delay) await sleep(delay());
      await cdp.send('Fetch.continueRequest', { requestId });
    } catch {
      // The page, or the request, is gone.
    }
  });
  const stages = delay ? ['Request', 'Response'] : ['Request'];
  await cdp.send('Fetch.enable', { patterns: stages.map((requestStage) => ({ urlPattern: '*', requestStage })) });
}

// One browser for a whole test file, started on first use: returns a function that resolves
// to it. After the file's tests the browser is closed, stopPrograms() runs, and the file fails
// if any page tried to reach another host.
export function browserForFile(stopPrograms) {
  let started = null;
  after(async () => {
    const browser = await started?.catch(() => null);
    await browser?.close();
    await stopPrograms();
    assert.deepEqual(browser?.stray ?? [], [], 'requests to other hosts');
  });
  return () => (started ??= startBrowser());
}

export function screenshotPath(name) {
  mkdirSync(artifacts, { recursive: true });
  return path.join(artifacts, name);
}

// Programs each behind a fault proxy of its own: open() starts one and gives its tavelo, proxy
// and the console and room addresses through the proxy; stopAll() stops them all, as does the
// end of the process whatever happened.
export function roomKeeper() {
  const rooms = [];
  process.once('exit', () => rooms.forEach((r) => r.tavelo.stop()));
  return {
    async open() {
      const tavelo = await startTavelo();
      const proxy = await startProxy(new URL(tavelo.origin).host);
      const r = { tavelo, proxy, hostURL: proxy.url(tavelo.hostURL), roomURL: tavelo.roomURL && proxy.url(tavelo.roomURL) };
      rooms.push(r);
      return r;
    },
    async stopAll() {
      for (const { tavelo, proxy } of rooms.splice(0)) {
        await proxy.close();
        await tavelo.stop();
      }
    },
  };
}

// The console windows of one test in an engine (ctx.engine from perEngine): open() loads a
// room's console in a new window of the given size; closeAll() closes every window opened,
// for a test's finally.
export function consoleWindows(ctx) {
  const pages = [];
  return {
    async open(r, width = 1280, height = 720) {
      const page = await ctx.engine.newPage({ width, height });
      pages.push(page);
      await page.goto(r.hostURL);
      return page;
    },
    async closeAll() {
      for (const p of pages.splice(0)) await p.close().catch(() => {});
    },
  };
}

// Why tests that need an invite address are skipped, or false when the program has one here.
export async function inviteSkip() {
  const probe = await startTavelo();
  await probe.stop();
  return probe.invites ? false : 'no invite address: run under tests/netns-run.sh';
}
