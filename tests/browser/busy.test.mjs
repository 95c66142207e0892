// The console in a lively room, in each engine against the real program: phones on addresses
// of their own post at the room's full pace, straight to the program; the consoles load through
// the fault proxy.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { messages } from '../../pages/console/simulate.mjs';
import { perEngine } from './engines.mjs';
import { behind, consoleWindows, inviteSkip, phones, roomKeeper, sleep } from './support.mjs';

const rooms = roomKeeper();
const lan = await inviteSkip();
const limit = 120_000;
const onePoll = 2500;

// Counts, on every third frame from now on, the pairs of messages on the stage that touch: lines
// overlapping by more than 2 px and sides by more than 1 px (rounding). On frames, so that it
// reads what is drawn; not on every one, so that under a loaded Xvfb WebKit's main thread stays
// free enough to answer the driver (two messages that touch stay so for many frames). Read with
// overlaps().
const watchOverlaps = (page) =>
  page.evaluate(() => {
    window.__touching = [];
    window.__frames = 0;
    let frame = 0;
    const look = () => {
      requestAnimationFrame(look);
      if (frame++ % 3) return;
      const spans = [...document.querySelectorAll('#stage span')].map((s) => [s.textContent, s.getBoundingClientRect()]);
      window.__frames += 1;
      for (let i = 0; i < spans.length; i++) {
        for (let j = i + 1; j < spans.length; j++) {
          const [[x, a], [y, b]] = [spans[i], spans[j]];
          const lines = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          const sides = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          if (lines > 2 && sides > 1 && window.__touching.length < 20) window.__touching.push([x, y, Math.round(sides)]);
        }
      }
    };
    requestAnimationFrame(look);
  });
const overlaps = (page) => page.evaluate(() => [window.__touching, window.__frames]);

perEngine('console in a busy room', (ctx) => {
  ctx.cleanup = rooms.stopAll;
  const { open: console_, closeAll } = consoleWindows(ctx);
  // Twenty phones taking turns, as fast as the room takes them: each call sends texts on from
  // where the last left off, so no phone posts before its share and the room's pace allow.
  function hall(r) {
    const post = phones(r.tavelo);
    let turn = 0;
    return async (texts) => {
      for (const text of texts) await post(1 + (turn++ % 20), text);
    };
  }

  test('opened with 32 waiting and fed at the full pace, the stage never shows two messages touching, and everything stays on one screen', { skip: lan, timeout: limit }, async () => {
    const r = await rooms.open();
    try {
      const mix = messages(72, 5).map((t, i) => [...`${i}:${t}`].slice(0, 100).join(''));
      const send = hall(r);
      await send(mix.slice(0, 32));
      const page = await console_(r);
      await watchOverlaps(page);
      await send(mix.slice(32));
      await page.waitFor(() => document.getElementById('status').textContent === '已接收 72 条弹幕', [], 60_000);
      const [touching, frames] = await overlaps(page);
      assert.deepEqual(touching, [], `over ${frames} frames looked at`);
      assert.ok(frames > 0);

      // The stage, the controls, the lists (32 rows long now) and the word box, all on the
      // screen at once, without scrolling the page.
      for (const [width, height] of [[1280, 720], [1920, 1080]]) {
        await page.viewport(width, height);
        const out = await page.evaluate(() => {
          const ids = ['network', 'qr', 'speed', 'size', 'lanes', 'full', 'status', 'stage', 'clear', 'pause', 'hold', 'showQr', 'keys', 'held', 'recent', 'filtered', 'muted', 'words', 'saveWords', 'quit'];
          const off = ids.filter((id) => {
            const b = document.getElementById(id).getBoundingClientRect();
            return b.top < 0 || b.left < 0 || b.bottom > innerHeight + 0.5 || b.right > innerWidth + 0.5;
          });
          const root = document.documentElement;
          return { off, scrolls: root.scrollHeight > innerHeight || root.scrollWidth > innerWidth, rows: document.querySelectorAll('#recent li').length };
        });
        assert.deepEqual(out, { off: [], scrolls: false, rows: 32 }, `${width}×${height}`);
        await page.screenshot(`console-busy-${width}`);
      }
    } finally {
      await closeAll();
    }
  });

  test('a list under the pointer holds still and says how many new rows wait', { skip: lan, timeout: limit }, async () => {
    const r = await rooms.open();
    const post = phones(r.tavelo);
    try {
      const page = await console_(r);
      for (const n of [1, 2, 3]) await post(n, `第${n}条`);
      await page.waitFor(() => document.querySelectorAll('#recent li').length === 3, [], onePoll);
      const button = () =>
        page.evaluate(() => {
          const b = [...document.querySelectorAll('#recent li')].find((li) => li.children[1].textContent === '第2条').querySelector('button:last-of-type');
          const at = b.getBoundingClientRect();
          return [at.left, at.top, b.textContent];
        });
      const [x, y, name] = await button();
      assert.equal(name, '禁言');
      await page.hoverAt(x + 5, y + 5);
      for (const n of [4, 5]) await post(n, `第${n}条`);
      await page.waitFor(() => document.querySelector('#recent').previousElementSibling.textContent === '最新弹幕有 2 条新弹幕', [], onePoll);
      assert.deepEqual(await button(), [x, y, name]);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#recent li').length), 3);
      // The pointer gone, the list catches up.
      await page.hoverAt(5, 5);
      await page.waitFor(() => document.querySelectorAll('#recent li').length === 5, [], onePoll);
      assert.equal(await page.evaluate(() => document.querySelector('#recent').previousElementSibling.textContent), '最新弹幕');
    } finally {
      await closeAll();
    }
  });

  test('the stage\'s settings are the room\'s: a second window follows the first within a poll', { skip: lan, timeout: limit }, async () => {
    const r = await rooms.open();
    const post = phones(r.tavelo);
    try {
      const [a, b] = [await console_(r), await console_(r)];
      await b.waitFor(() => document.getElementById('status').textContent.startsWith('已接收'), [], 10_000);
      for (const [id, value] of [['speed', '5'], ['size', '24'], ['lanes', '6']]) await a.select('#' + id, value);
      // Within a poll; a window behind another may have its timers slowed, so it gets longer.
      await b.waitFor(() => ['speed', 'size', 'lanes'].map((id) => document.getElementById(id).value).join() === '5,24,6', [], behind);
      await post(1, '跟着笔记本走');
      const span = await b.waitFor(() => {
        const s = document.querySelector('#stage span');
        return s && [getComputedStyle(s).fontSize, getComputedStyle(s).animationDuration];
      }, [], behind);
      assert.deepEqual(span, ['24px', '5s']);
      await sleep(100);
      assert.equal(await a.value('#speed'), '5');
    } finally {
      await closeAll();
    }
  });
});
