// The console and the whole room on a venue's network, in each engine: outages, a poll that
// stalls for 30 s, and added latency on every hop between the browser and the program.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { perEngine } from './engines.mjs';
import { stageTexts, watchStageTexts } from '../stage_watch.mjs';
import { feed, inviteSkip, messenger, roomKeeper, sleep } from './support.mjs';

const rooms = roomKeeper();
const room = () => rooms.open();

const skip = await inviteSkip();

const isFeed = (r) => r.path.endsWith('/feed');
const stallSeconds = 30;

perEngine('on a venue network', (ctx) => {
  ctx.cleanup = rooms.stopAll;

  // A console page of a fresh room, loaded and keeping the text of every span its stage gets,
  // so a message shown twice is caught even after its flight has ended.
  async function openConsole(r) {
    const page = await ctx.engine.newPage();
    await page.goto(r.hostURL);
    await statusBecomes(page, '已接收 0 条弹幕', 10_000);
    await watchStageTexts(page);
    return page;
  }

  async function statusBecomes(page, text, timeout = 5000) {
    await page.waitFor((t) => document.getElementById('status').textContent === t, [text], timeout).catch(() => {});
    assert.equal(await page.text('#status'), text);
  }

  test('the console shows the outage, and afterwards every message of it flies once, up to the newest 32', { skip, timeout: 120_000 }, async () => {
    const r = await room();
    const post = messenger(r.tavelo);
    const page = await openConsole(r);
    try {
      await post('断网之前');
      await statusBecomes(page, '已接收 1 条弹幕');

      r.proxy.down();
      await statusBecomes(page, '主持服务连接中断');
      const during = Array.from({ length: 34 }, (_, i) => `断网期间第${i + 1}条`);
      for (const text of during) await post(text);
      // Polling went on all along: the console kept trying to connect (an engine slowed by a
      // loaded machine gets a few seconds for its next try).
      const tries = r.proxy.refused;
      for (let i = 0; i < 100 && r.proxy.refused === tries; i++) await sleep(50);
      assert.ok(r.proxy.refused > tries, 'polls go on during the outage');
      assert.equal(await page.text('#status'), '主持服务连接中断');
      r.proxy.up();

      // They wait their turn for a free lane, and the count line says how many still do.
      await page.waitFor(() => document.getElementById('status').textContent.startsWith('已接收 35 条弹幕'), [], 8000);
      await page.waitFor(() => window.__stage.texts.length >= 33, [], 60_000);
      await sleep(1200); // a few more polls, which must add nothing
      assert.deepEqual(await stageTexts(page), ['断网之前', ...during.slice(-32)]);
      await statusBecomes(page, '已接收 35 条弹幕');
    } finally {
      r.proxy.up();
      await page.close();
    }
  });

  test(`a poll that stalls for ${stallSeconds} s holds the next one back, and polling then goes on`, { skip, timeout: (stallSeconds + 30) * 1000 }, async () => {
    const r = await room();
    const post = messenger(r.tavelo);
    const page = await openConsole(r);
    try {
      const feeds = () => r.proxy.requests.filter(isFeed);
      r.proxy.rules = [{ match: isFeed, once: true, stall: stallSeconds * 1000 }];
      // The stalled poll is the next feed request; wait until the proxy has it.
      const before = feeds().length;
      for (let i = 0; i < 100 && feeds().length === before; i++) await sleep(50);
      const stalled = feeds().at(-1);
      await post('卡住时发的');
      await sleep(stallSeconds * 1000 - 1000);
      assert.equal(feeds().at(-1), stalled, 'no poll while one is under way');
      // The stalled answer still arrives and counts; the polls after it bring the message.
      await statusBecomes(page, '已接收 1 条弹幕', 10_000);
      await page.waitFor(() => window.__stage.texts.length >= 1, [], 5000);
      assert.deepEqual(await stageTexts(page), ['卡住时发的']);
      // Two more polls, within 5 s even for an engine slowed by a loaded machine.
      const after = feeds().length;
      for (let i = 0; i < 100 && feeds().length < after + 2; i++) await sleep(50);
      assert.ok(feeds().length >= after + 2, `polling goes on after the stall: ${feeds().length - after} polls in 5 s`);
    } finally {
      r.proxy.rules = [];
      await page.close();
    }
  });

  test('the whole flow with 300 ms ± 200 ms added each way: phone page, send, console shows it', { skip, timeout: 90_000 }, async () => {
    const r = await room();
    r.proxy.delay = { ms: 300, jitter: 200 };
    const console_ = await openConsole(r);
    const phone = await ctx.engine.newPage({ width: 390, height: 844 });
    try {
      const timings = [];
      for (const text of ['慢网第一条', '慢网第二条']) {
        const started = Date.now();
        await phone.goto(r.roomURL);
        await phone.fill('#m', text);
        await phone.click('button');
        await phone.waitFor(() => document.querySelector('[role="status"]').textContent === '已发送', [], 10_000);
        const sent = Date.now();
        await console_.waitFor((t) => window.__stage.texts.includes(t), [text], 15_000);
        timings.push([sent - started, Date.now() - started]);
      }
      assert.deepEqual(await stageTexts(console_), ['慢网第一条', '慢网第二条']);
      assert.equal((await feed(r.tavelo)).Seq, 2);
      for (const [sent, shown] of timings)
        console.log(`${ctx.name}: 300±200 ms each way: page loaded and message sent in ${sent} ms, on the console after ${shown} ms`);
    } finally {
      r.proxy.delay = null;
      await phone.close();
      await console_.close();
    }
  });
}, { concurrency: true }); // mostly waiting: the 30 s stall overlaps the other two
