// The host's hand on the stage, in each engine against the real program: messages come from
// phones on addresses of their own, straight to the program; the consoles load through the
// fault proxy. Two console windows stand for the projector's and the laptop's.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { perEngine } from './engines.mjs';
import { inviteSkip, phones, request, roomKeeper, sleep } from './support.mjs';

const rooms = roomKeeper();
const lan = await inviteSkip();
const limit = 90_000;
// Every action reaches every console within one poll; this allows a loaded machine its delays.
const onePoll = 2500;

perEngine('host moderation', (ctx) => {
  ctx.cleanup = rooms.stopAll;
  const pages = [];

  // A console of the room, its messages slow so that they are still flying when looked at.
  async function console_(r) {
    const page = await ctx.engine.newPage({ width: 1280, height: 720 });
    pages.push(page);
    await page.goto(r.hostURL);
    await page.waitFor(() => document.getElementById('status').textContent.startsWith('已接收'), [], 10_000);
    await page.select('#speed', '12');
    return page;
  }
  async function closeAll() {
    for (const p of pages.splice(0)) await p.close().catch(() => {});
  }
  const shown = (page) => page.evaluate(() => [...document.querySelectorAll('#stage span')].map((e) => e.textContent));
  const flies = (page, text, timeout = onePoll) =>
    page.waitFor((t) => [...document.querySelectorAll('#stage span')].some((e) => e.textContent === t), [text], timeout);
  const gone = (page, text, timeout = onePoll) =>
    page.waitFor((t) => ![...document.querySelectorAll('#stage span')].some((e) => e.textContent === t), [text], timeout);
  // The recent list's rows as [label, text, buttons…], newest first.
  const rows = (page, list = '#recent') =>
    page.evaluate(
      (l) => [...document.querySelectorAll(l + ' li')].map((li) => [...li.children].map((c) => c.textContent)),
      list,
    );
  // Clicks the button named name on the row of list whose text is text, found by the row's key
  // rather than its place, which a newly arrived row changes.
  async function press(page, list, text, name) {
    const [key, j] = await page.waitFor(
      (l, t, n) => {
        const li = [...document.querySelectorAll(l + ' li')].find(
          (e) => e.children[1]?.textContent === t || e.children[0]?.textContent === t,
        );
        const j = li ? [...li.querySelectorAll('button')].findIndex((b) => b.textContent === n) : -1;
        return j < 0 ? 0 : [li.dataset.key, j + 1];
      },
      [list, text, name],
      onePoll,
    );
    await page.click(`${list} li[data-key="${key}"] button:nth-of-type(${j})`);
  }
  // Clicks a flying message where it is now, as a hand on the mouse would.
  async function clickFlying(page, seq) {
    const [x, y] = await page.evaluate((n) => {
      const r = document.querySelector(`#stage span[data-seq="${n}"]`).getBoundingClientRect();
      const stage = document.getElementById('stage').getBoundingClientRect();
      // Its part inside the stage; it moves left, so a little left of that part's middle.
      const left = Math.max(r.left, stage.left);
      const right = Math.min(r.right, stage.right);
      return [left + (right - left) / 3, r.top + r.height / 2];
    }, seq);
    await page.clickAt(x, y);
  }
  // Records when each message starts to fly on page, from now on.
  const watch = (page) =>
    page.evaluate(() => {
      window.flown = [];
      new MutationObserver((changes) => {
        for (const c of changes) for (const n of c.addedNodes) if (n.tagName === 'SPAN') window.flown.push([n.textContent, performance.now()]);
      }).observe(document.getElementById('stage'), { childList: true });
    });
  const flown = (page) => page.evaluate(() => window.flown);
  const state = async (r) => JSON.parse((await request(r.tavelo.hostURL + 'moderation')).body);

  test('takes a message down from the stage or the list, on every console and after a reload', { skip: lan, timeout: limit }, async () => {
    const r = await rooms.open();
    const post = phones(r.tavelo);
    try {
      const [a, b] = [await console_(r), await console_(r)];
      for (const [n, text] of [[1, '第一条'], [2, '第二条'], [1, '第三条']]) await post(n, text);
      for (const p of [a, b]) await flies(p, '第三条');
      // A click on the flying message takes it off this stage at once, and off the other soon.
      await clickFlying(a, 1);
      assert.ok(!(await shown(a)).includes('第一条'));
      await gone(b, '第一条');
      await press(b, '#recent', '第二条', '删除');
      await gone(a, '第二条');
      assert.deepEqual(await rows(a), [
        ['观众 1', '第三条', '删除', '禁言'],
        ['观众 2', '第二条', '禁言'],
        ['观众 1', '第一条', '禁言'],
      ]);
      // A reloaded console flies only what was not taken down.
      await a.goto(r.hostURL);
      await flies(a, '第三条');
      await sleep(1000);
      assert.deepEqual(await shown(a), ['第三条']);
    } finally {
      await closeAll();
    }
  });

  test('blocks words however they are written, lists what it blocked, and lets one through', { skip: lan, timeout: limit }, async () => {
    const r = await rooms.open();
    const post = phones(r.tavelo);
    try {
      const [a, b] = [await console_(r), await console_(r)];
      await a.fill('#words', 'bad\n笨蛋');
      await a.click('#saveWords');
      await a.waitFor(() => document.getElementById('wordsNote').textContent === '已保存 2 个屏蔽词。');
      await b.waitFor(() => document.getElementById('words').value === 'bad\n笨蛋', [], onePoll);
      const disguised = 'Ｂ ａ\u200dＤ news';
      await post(1, disguised);
      await post(2, '好消息');
      for (const p of [a, b]) await flies(p, '好消息');
      await sleep(1000);
      assert.ok(!(await shown(a)).includes(disguised));
      assert.equal(await a.text('#status'), '已接收 1 条弹幕');
      assert.deepEqual(await rows(b, '#filtered'), [['观众 1', disguised, '放行']]);
      await press(b, '#filtered', disguised, '放行');
      for (const p of [a, b]) await flies(p, disguised);
      // More than the list may hold is refused with a line that says so; the saved list stays.
      await a.fill('#words', Array.from({ length: 501 }, (_, i) => `词${i}`).join('\n'));
      await a.click('#saveWords');
      await a.waitFor(() => document.getElementById('wordsNote').textContent.startsWith('屏蔽词最多 500 个'));
      assert.deepEqual((await state(r)).Words, ['bad', '笨蛋']);
    } finally {
      await closeAll();
    }
  });

  test('mutes a sender by its label, takes down what it sent, and one click undoes it', { skip: lan, timeout: limit }, async () => {
    const r = await rooms.open();
    const post = phones(r.tavelo);
    const markup = '<b>粗</b><img src=x onerror="document.title=1">';
    try {
      const [a, b] = [await console_(r), await console_(r)];
      for (const [n, text] of [[1, '甲一'], [2, '乙一'], [1, markup]]) await post(n, text);
      for (const p of [a, b]) await flies(p, markup);
      // Hostile texts are text in the lists too.
      assert.deepEqual(await rows(a), [
        ['观众 1', markup, '删除', '禁言'],
        ['观众 2', '乙一', '删除', '禁言'],
        ['观众 1', '甲一', '删除', '禁言'],
      ]);
      assert.equal(await a.evaluate(() => document.querySelectorAll('#moderation b, #moderation img').length), 0);
      await press(b, '#recent', '甲一', '禁言');
      for (const p of [a, b]) await gone(p, '甲一'), await gone(p, markup);
      assert.ok((await shown(a)).includes('乙一'));
      assert.deepEqual(await rows(a, '#muted'), [['观众 1', '解除禁言']]);
      await post(1, '甲又来了');
      await post(2, '乙二');
      await flies(a, '乙二');
      await sleep(800);
      assert.ok(!(await shown(a)).includes('甲又来了'));
      await press(a, '#muted', '观众 1', '解除禁言');
      await b.waitFor(() => !document.querySelector('#muted li'), [], onePoll);
      await post(1, '甲回来了');
      await flies(b, '甲回来了');
    } finally {
      await closeAll();
    }
  });

  test('holds messages for approval; they fly in the order approved, at the room\'s pace', { skip: lan, timeout: limit }, async () => {
    const r = await rooms.open();
    const post = phones(r.tavelo);
    try {
      const [a, b] = [await console_(r), await console_(r)];
      await a.click('#hold');
      await b.waitFor(() => document.getElementById('hold').checked, [], onePoll);
      for (const [n, text] of [[1, '待一'], [2, '待二'], [3, '待三'], [1, '待四']]) await post(n, text);
      await b.waitFor(() => document.querySelectorAll('#recent li').length === 4, [], onePoll);
      assert.deepEqual((await rows(b))[0], ['观众 1', '待四', '通过', '删除', '禁言']);
      assert.equal(await b.evaluate(() => document.getElementById('approveAll').hidden), false);
      // Waiting messages fly nowhere, not after a reload either.
      await b.goto(r.hostURL);
      await b.waitFor(() => document.querySelectorAll('#recent li').length === 4, [], onePoll);
      await sleep(600);
      assert.deepEqual([...(await shown(a)), ...(await shown(b))], []);
      await watch(a);
      await press(b, '#recent', '待三', '通过');
      await press(b, '#recent', '待一', '通过');
      await flies(a, '待一');
      // Turning approval off lets the rest fly in the order they came, one at a time.
      await a.click('#hold');
      await flies(a, '待四');
      const order = await flown(a);
      assert.deepEqual(order.map(([t]) => t), ['待三', '待一', '待二', '待四']);
      const gap = order[3][1] - order[2][1];
      assert.ok(gap >= 190, `the last two flew ${gap} ms apart`);
      await b.waitFor(() => !document.getElementById('hold').checked && document.getElementById('approveAll').hidden, [], onePoll);
    } finally {
      await closeAll();
    }
  });

  test('clears with C and pauses with P, full screen too; Ctrl+C and typing do neither', { skip: lan, timeout: limit }, async (t) => {
    const r = await rooms.open();
    const post = phones(r.tavelo);
    try {
      const [a, b] = [await console_(r), await console_(r)];
      await post(1, '清掉我');
      for (const p of [a, b]) await flies(p, '清掉我');
      await a.press('c', 'Control');
      await a.type('#words', 'cp');
      await sleep(300);
      assert.deepEqual(await shown(a), ['清掉我']);
      await a.evaluate(() => document.activeElement.blur());
      await a.press('c');
      assert.deepEqual(await shown(a), []);
      await gone(b, '清掉我');

      await a.click('#full');
      const full = await a.waitFor(() => document.fullscreenElement?.id === 'stage', [], 5000).catch(() => false);
      if (!full) t.diagnostic('the engine did not go full screen: keys are tested in the window');
      await post(2, '全屏时的');
      await flies(a, '全屏时的');
      await a.press('c', 'Shift');
      assert.deepEqual(await shown(a), []);
      await a.press('p');
      assert.equal(await a.text('#pause'), '继续上屏');
      await b.waitFor(() => document.getElementById('pause').textContent === '继续上屏', [], onePoll);
      await watch(a);
      for (const [n, text] of [[1, '停一'], [3, '停二'], [4, '停三']]) await post(n, text);
      await a.waitFor(() => document.getElementById('status').textContent === '已接收 5 条弹幕 · 已暂停上屏，3 条等待', [], onePoll);
      assert.deepEqual([...(await shown(a)), ...(await shown(b))], []);
      await a.press('p');
      await flies(a, '停三');
      const order = await flown(a);
      assert.deepEqual(order.map(([x]) => x), ['停一', '停二', '停三']);
      for (let i = 1; i < 3; i++) assert.ok(order[i][1] - order[i - 1][1] >= 190, JSON.stringify(order));
      // The second window paces its own three after it learns of the resume; a page behind
      // another may have its timers slowed, so it gets longer than one poll.
      await flies(b, '停三', 8000);
      if (full) {
        await a.evaluate(() => document.exitFullscreen());
        await a.waitFor(() => !document.fullscreenElement, [], 5000);
      }
    } finally {
      await closeAll();
    }
  });

  test('shows the invite QR Code on the stage when asked, full screen too', { skip: lan, timeout: limit }, async (t) => {
    const r = await rooms.open();
    try {
      const a = await console_(r);
      await a.waitFor(() => document.getElementById('link').textContent !== '');
      assert.equal(await a.evaluate(() => document.getElementById('stage').childElementCount), 0);
      await a.click('#showQr');
      const invite = await a.evaluate(async () => {
        const box = document.querySelector('#stage > #stageInvite');
        const img = box.querySelector('img');
        await img.decode();
        const s = getComputedStyle(box);
        return [img.naturalWidth, box.textContent, s.position, s.zIndex, box.getBoundingClientRect().right <= document.getElementById('stage').getBoundingClientRect().right];
      });
      assert.deepEqual(invite, [300, r.tavelo.invites[0], 'absolute', '1', true]);
      await a.click('#full');
      if (await a.waitFor(() => document.fullscreenElement?.id === 'stage', [], 5000).catch(() => false)) {
        const seen = await a.evaluate(() => {
          const b = document.getElementById('stageInvite').getBoundingClientRect();
          return b.width > 100 && b.bottom <= innerHeight && b.right <= innerWidth;
        });
        assert.ok(seen, 'the code stands inside the full-screen stage');
        await a.evaluate(() => document.exitFullscreen());
        await a.waitFor(() => !document.fullscreenElement, [], 5000);
      } else {
        t.diagnostic('the engine did not go full screen');
      }
      await a.click('#showQr');
      assert.equal(await a.evaluate(() => document.getElementById('stage').childElementCount), 0);
    } finally {
      await closeAll();
    }
  });
});
