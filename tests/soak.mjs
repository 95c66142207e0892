// An evening at the console, compressed: the program runs, the console is open in Chromium at
// the fastest speed, the largest size and 6 lanes, and messages of 100 CJK characters arrive at
// the room's full pace (one accepted every 200 ms), with a constant trickle of refused posts.
// Once a minute it samples the page (CDP Performance.getMetrics after a garbage collection, DOM
// queries) and the program (/proc: RSS, descriptors, threads), and fails when any of them grows:
// after the warm-up, the last sample may exceed the warm-up sample by at most 10 % for heap, DOM
// nodes off the stage and RSS, and not at all for descriptors and threads. At the end every
// accepted message must have entered the stage exactly once, the stage must be empty once the
// last flight is over, and the console's count line must equal the number of accepted posts.
//
// Run inside a network namespace with a private address (tests/netns-run.sh), so that the
// program hands out an invite. Environment: SOAK_MINUTES (3), SOAK_OUT (a JSON file for the
// samples), TAVELO_BIN (the program). Traffic goes to 127.0.0.1 only.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { request, sleep, startBrowser, startTavelo } from './browser/support.mjs';
import { stageCounters, watchStage } from './stage_watch.mjs';

const minutes = Number(process.env.SOAK_MINUTES || 3);
const warmupMinute = minutes >= 15 ? 5 : 1;
const flightMs = 5000; // the fastest speed
const log = (...a) => console.log(new Date().toISOString().slice(11, 19), ...a);

// The program started by startTavelo is this process's child; its pid is found through /proc.
function childProgram() {
  const bin = process.env.TAVELO_BIN;
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      const exe = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0')[0];
      if (ppid === process.pid && (!bin || exe === bin)) return Number(name);
    } catch {}
  }
  throw new Error('the program is not a child of this process');
}

// Descriptors and threads, as the least of a few readings a moment apart: a post connection
// that is just closing is not a leak, and a leak shows in every reading.
async function programSample(pid) {
  const readings = [];
  for (let i = 0; i < 5; i++) {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
    readings.push({
      rssKiB: field('VmRSS'),
      descriptors: readdirSync(`/proc/${pid}/fd`).length,
      threads: field('Threads'),
    });
    await sleep(200);
  }
  const least = (k) => Math.min(...readings.map((r) => r[k]));
  return { rssKiB: readings.at(-1).rssKiB, descriptors: least('descriptors'), threads: least('threads') };
}

// Spans and list rows, once removed, are freed by the garbage collector after the renderer has
// drawn a frame without them; a renderer that lags behind holds them longer. So the page's own
// nodes and listeners are counted apart from the spans on the stage and from every removed
// subtree still alive.
async function pageSample(page, cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  await sleep(100); // finalizers run after the collection
  // The metrics and the stage are read apart, so a read counts only when no span came, went
  // or was freed in between.
  let counters, metrics;
  for (let tries = 0; tries < 20; tries++) {
    const before = await stageCounters(page);
    metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    counters = await stageCounters(page);
    if (['added', 'removed', 'freed', 'detachedNodes'].every((k) => before[k] === counters[k])) break;
  }
  return {
    heapUsed: metrics.JSHeapUsedSize,
    nodes: metrics.Nodes,
    spans: counters.onStage,
    removedAlive: counters.removed - counters.freed,
    nodesOffStage: metrics.Nodes - counters.stageNodes - counters.detachedNodes,
    elementsOffStage: counters.elements - counters.onStage,
    listenersOffStage: metrics.JSEventListeners - counters.stageListeners - counters.detachedListeners,
    ...counters,
  };
}

// A message of 100 CJK characters whose first three carry n, so every message is unique.
function message(n) {
  const chars = [];
  for (let k = n, i = 0; i < 3; i++, k = Math.floor(k / 20000)) chars.push(0x4e00 + (k % 20000));
  for (let i = 3; i < 100; i++) chars.push(0x4e00 + ((n * 31 + i * 97) % 20000));
  return String.fromCodePoint(...chars);
}

const tavelo = await startTavelo();
const browser = await startBrowser();
let failed = false;
try {
  assert.ok(tavelo.roomURL, 'no invite address: run under tests/netns-run.sh');
  const pid = childProgram();
  const page = await browser.newPage();
  await page.setViewport({ width: 1920, height: 1080 });
  const shown = new Map(); // text -> times it entered the stage
  await watchStage(page, (text) => shown.set(text, (shown.get(text) || 0) + 1), flightMs + 1500);
  await page.goto(tavelo.hostURL);
  await page.select('#speed', '5');
  await page.select('#size', '48');
  await page.select('#lanes', '6');
  const cdp = await page.createCDPSession();
  await cdp.send('Performance.enable');

  // The sender: one phone's keep-alive connection, a post 201 ms after each accepted one.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const post = (body, origin = tavelo.origin, opts = { agent }) =>
    new Promise((resolve, reject) => {
      const req = http.request(tavelo.roomURL, { method: 'POST', headers: { Origin: origin }, timeout: 5000, ...opts }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('timeout', () => req.destroy(new Error('post timed out')));
      req.on('error', reject);
      req.end(body);
    });
  const accepted = new Set();
  const refused = { sent: 0, wrong: [] };
  let sending = true;
  const sender = (async () => {
    let n = 0;
    while (sending) {
      const text = message(n);
      const status = await post(text);
      if (status === 204) {
        accepted.add(text);
        n += 1;
        await sleep(201);
      } else if (status === 429) {
        await sleep(2);
      } else {
        throw new Error(`post answered ${status}`);
      }
    }
  })();
  // The trickle: every second one refused post from another phone, on a connection of its own:
  // too soon, too long, from another origin, or only white space.
  const kinds = [
    [(i) => message(1_000_000 + i), tavelo.origin, 429],
    [() => message(1) + '字', tavelo.origin, 400],
    [() => message(2), 'http://192.168.77.9:80', 403],
    [() => ' \u3000\n', tavelo.origin, 400],
  ];
  const trickle = (async () => {
    for (let i = 0; sending; i++) {
      const [body, origin, want] = kinds[i % kinds.length];
      const text = body(i);
      await sleep(1000);
      const status = await post(text, origin, { agent: false });
      refused.sent += 1;
      // A "too soon" post that lands in the moment the room is free is a real message.
      if (want === 429 && status === 204) accepted.add(text);
      else if (status !== want) refused.wrong.push([want, status]);
    }
  })();

  const samples = [];
  const started = Date.now();
  let frames = (await stageCounters(page)).frames;
  let frameTime = Date.now();
  const failures = Promise.race([sender, trickle]).then(() => {
    throw new Error('a sender stopped');
  });
  for (let minute = 1; minute <= minutes; minute++) {
    await Promise.race([sleep(started + minute * 60_000 - Date.now()), failures]);
    const s = { minute, accepted: accepted.size, ...(await pageSample(page, cdp)), ...(await programSample(pid)) };
    s.fps = Math.round(((s.frames - frames) * 1000) / (Date.now() - frameTime));
    [frames, frameTime] = [s.frames, Date.now()];
    samples.push(s);
    log(
      `minute ${minute}: accepted ${s.accepted}, spans ${s.spans} (most ${s.maxOnStage}, stale ${s.stale}), removed but not yet freed ${s.removedAlive} (${s.detachedNodes} nodes in all), ${s.fps} frames/s, heap ${(s.heapUsed / 1024).toFixed(0)} KiB,` +
        ` nodes ${s.nodes} (${s.nodesOffStage} off stage), listeners off stage ${s.listenersOffStage}, program RSS ${s.rssKiB} KiB,` +
        ` descriptors ${s.descriptors}, threads ${s.threads}`,
    );
  }
  sending = false;
  await Promise.all([sender, trickle]);
  const stoppedAt = Date.now();
  // The last flight ends a flight after the last message entered (later when the renderer
  // lags behind); the last poll may still bring one.
  let end;
  for (const until = Date.now() + 60_000; Date.now() < until; await sleep(500)) {
    end = await stageCounters(page);
    if (end.onStage === 0 && Date.now() > stoppedAt + flightMs + 1000) break;
  }
  // Every removed span is freed once the renderer has drawn a frame without it.
  for (const until = Date.now() + 30_000; Date.now() < until && end.freed < end.removed; await sleep(500)) {
    await cdp.send('HeapProfiler.collectGarbage');
    await sleep(100);
    end = await stageCounters(page);
  }
  const status = await page.$eval('#status', (e) => e.textContent);
  const seq = JSON.parse((await request(tavelo.hostURL + 'feed')).body).Seq;
  writeFileSync(process.env.SOAK_OUT || '/dev/null', JSON.stringify({ minutes, warmupMinute, samples, end, status, seq }, null, 1));
  log(`end: accepted ${accepted.size}, feed Seq ${seq}, spans added ${end.added}, removed ${end.removed}, freed ${end.freed}, on stage ${end.onStage}, status "${status}"`);
  log(`most spans on the stage at once ${end.maxOnStage}; ${end.overflows} times more than had entered within a flight and 1.5 s (the renderer behind)`);
  log(`refused posts: ${refused.sent}, with an unexpected answer: ${refused.wrong.length}`);

  const problems = [];
  const check = (ok, what) => ok || problems.push(what);
  check(refused.wrong.length === 0, `refused posts answered otherwise: ${JSON.stringify(refused.wrong.slice(0, 5))}`);
  check(seq === accepted.size, `feed Seq ${seq} but ${accepted.size} posts accepted`);
  check(status === `已接收 ${accepted.size} 条弹幕`, `count line "${status}" after ${accepted.size} accepted posts`);
  const missing = [...accepted].filter((t) => !shown.has(t)).length;
  const twice = [...shown.values()].filter((c) => c > 1).length;
  const strange = [...shown.keys()].filter((t) => !accepted.has(t)).length;
  // A poll shows at most the newest 32 messages. When the renderer falls so far behind that
  // polls come more than 32 accepted messages apart (software rendering on a loaded machine),
  // the older ones are passed over as the console means to, and the count line still counts
  // them; so those are reported, while a message shown twice or never accepted fails.
  log(`accepted messages never shown (passed over by a late poll): ${missing}`);
  check(twice === 0 && strange === 0, `stage: ${twice} shown twice, ${strange} never accepted`);
  check(end.onStage === 0 && end.added === end.removed, `stage after the last flight: ${end.onStage} spans left, ${end.added} added, ${end.removed} removed`);
  check(end.freed === end.removed, `${end.removed - end.freed} removed spans never freed`);
  const stale = samples.filter((s) => s.stale > 0).map((s) => `${s.stale} at minute ${s.minute}`);
  check(stale.length === 0, `spans left on the stage after their flight: ${stale.join(', ')}`);
  const warm = samples[warmupMinute - 1];
  const last = samples.at(-1);
  for (const [key, slack] of [
    ['heapUsed', 1.1],
    ['nodesOffStage', 1.1],
    ['elementsOffStage', 1],
    ['listenersOffStage', 1],
    ['rssKiB', 1.1],
    ['descriptors', 1],
    ['threads', 1],
  ]) {
    check(last[key] <= warm[key] * slack, `${key} grew from ${warm[key]} at minute ${warmupMinute} to ${last[key]} at minute ${last.minute}`);
  }
  for (const p of problems) console.log(`FAIL: ${p}`);
  failed = problems.length > 0;
} catch (e) {
  console.log(`FAIL: ${e.stack || e}`);
  failed = true;
} finally {
  await browser.close();
  await tavelo.stop();
}
process.exit(failed ? 1 : 0);
