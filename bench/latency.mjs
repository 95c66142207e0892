// Send-to-screen latency: the console open in Chromium, messages posted from outside the browser
// one every 210 to 600 ms at random, each with a unique text; for each, the time from its POST
// being answered 204 to its span entering the stage. Node and the page read one clock
// (Date.now() on one machine). Two runs: loopback as it is, then with 300 ms ± 200 ms added each
// way between browser and server (every request of the page held back before it is sent and
// again before its answer is handed to the page, in CDP's Fetch domain).
//
// Usage (inside a namespace with a private address, as bench/latency.sh runs it):
//   node bench/latency.mjs OUTDIR [COUNT]
// Writes OUTDIR/loopback.txt and OUTDIR/delayed.txt, one latency in ms a line. Exits 1 when a
// message never reached the stage or reached it twice.
import { writeFileSync } from 'node:fs';
import http from 'node:http';
import { sleep, startBrowser, startTavelo } from '../tests/browser/support.mjs';
import { watchStage } from '../tests/stage_watch.mjs';

const [outDir, countArg] = process.argv.slice(2);
const count = Number(countArg || 300);
const between = (lo, hi) => lo + Math.random() * (hi - lo);

// Posts text as a phone does; resolves with the time its answer arrived.
function post(tavelo, agent, text) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      tavelo.roomURL,
      { method: 'POST', agent, headers: { Origin: tavelo.origin }, timeout: 5000 },
      (res) => {
        const at = Date.now();
        res.resume();
        res.on('end', () => resolve({ status: res.statusCode, at }));
      },
    );
    req.on('timeout', () => req.destroy(new Error('post timed out')));
    req.on('error', reject);
    req.end(text);
  });
}

async function run(browser, tavelo, name, delayed) {
  const page = await browser.newPage(delayed ? { delay: () => between(100, 500) } : {});
  const shownAt = new Map();
  const twice = [];
  await watchStage(page, (text, at) => (shownAt.has(text) ? twice.push(text) : shownAt.set(text, at)), 60_000);
  await page.goto(tavelo.hostURL);
  await page.waitForFunction(() => document.getElementById('status').textContent.startsWith('已接收'));

  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const answeredAt = new Map();
  const tag = Math.random().toString(36).slice(2, 8);
  for (let i = 0; i < count; i++) {
    const text = `${name} ${tag} 第${i + 1}条`;
    const sent = Date.now();
    let answer = await post(tavelo, agent, text);
    while (answer.status === 429) answer = await post(tavelo, agent, text);
    if (answer.status !== 204) throw new Error(`post answered ${answer.status}`);
    answeredAt.set(text, answer.at);
    await sleep(sent + between(210, 600) - Date.now());
  }
  // Only this run's texts count: a console opened later first shows what the board already holds.
  const allShown = () => [...answeredAt.keys()].every((t) => shownAt.has(t));
  for (const until = Date.now() + 30_000; Date.now() < until && !allShown(); ) await sleep(100);
  agent.destroy();
  const status = await page.$eval('#status', (e) => e.textContent);
  await page.close();

  const latencies = [];
  const missing = [];
  for (const [text, at] of answeredAt) {
    if (shownAt.has(text)) latencies.push(shownAt.get(text) - at);
    else missing.push(text);
  }
  writeFileSync(`${outDir}/${name}.txt`, latencies.join('\n') + '\n');
  console.log(`${name}: ${count} messages, ${latencies.length} reached the stage, ${missing.length} never, ${twice.length} twice`);
  if (missing.length || twice.length) console.log(`  never: ${missing.slice(0, 5)}; twice: ${twice.slice(0, 5)}; status line "${status}"`);
  return missing.length === 0 && twice.length === 0;
}

const tavelo = await startTavelo();
const browser = await startBrowser();
let ok = false;
try {
  if (!tavelo.roomURL) throw new Error('no invite address: run inside tests/netns-run.sh');
  ok = (await run(browser, tavelo, 'loopback', false)) & (await run(browser, tavelo, 'delayed', true));
} finally {
  await browser.close();
  await tavelo.stop();
}
process.exit(ok ? 0 : 1);
