// The host's hand on the stage, in each engine against the real program: messages come from
// phones on addresses of their own, straight to the program; the consoles load through the
// fault proxy. Two console windows stand for the projector's and the laptop's.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { perEngine } from './engines.mjs';
import { behind, consoleWindows, inviteSkip, phones, request, roomKeeper, sleep } from './support.mjs';

const rooms = roomKeeper();
const lan = await inviteSkip();
const limit = 90_000;
// Every action reaches every console within one poll; this allows a loaded machine its delays.
const onePoll = 2500;

perEngine('host moderation', (ctx) => {
  ctx.cleanup = rooms.stopAll;
  const windows = consoleWindows(ctx);
  const closeAll = windows.closeAll;

  // A console of the room, its messages slow so that they are still flying when looked at.
  async function console_(r) {
    const page = await windows.open(r);
    await page.waitFor(() => document.getElementById('status').textContent.startsWith('已接收'), [], 10_000);
    await page.select('#speed', '12');
    return page;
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
      await a.waitFor(() => document.querySelectorAll('#recent .struck').length === 2, [], onePoll);
      assert.deepEqual(await rows(a), [
        ['观众 1', '第三条', '删除', '禁言'],
        ['观众 2', '第二条', '恢复', '禁言'],
        ['观众 1', '第一条', '恢复', '禁言'],
      ]);
      // A reloaded console flies only what was not taken down.
      await a.goto(r.hostURL);
      await flies(a, '第三条');
      await sleep(1000);
      assert.deepEqual(await shown(a), ['第三条']);
      // Restored, a message flies again on every console.
      await press(a, '#recent', '第二条', '恢复');
      for (const p of [a, b]) await flies(p, '第二条');
      // A take-down the program does not confirm is taken back on that console, which says so.
      r.proxy.rules = [{ match: (q) => q.path.endsWith('/act'), answer: { status: 500, body: '500 internal server error\n' } }];
      try {
        await clickFlying(a, 3);
        await a.waitFor(() => document.getElementById('status').textContent === '操作未完成，请重试。', [], onePoll);
        await flies(a, '第三条');
      } finally {
        r.proxy.rules = [];
      }
      assert.deepEqual((await state(r)).Taken, [1, 2]);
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

  test('holds messages for approval in a list of their own; they fly in the order approved', { skip: lan, timeout: limit }, async () => {
    const r = await rooms.open();
    const post = phones(r.tavelo);
    try {
      const [a, b] = [await console_(r), await console_(r)];
      await a.click('#hold');
      await b.waitFor(() => document.getElementById('hold').checked, [], onePoll);
      for (const [n, text] of [[1, '待一'], [2, '待二'], [3, '待三'], [1, '待四']]) await post(n, text);
      await b.waitFor(() => document.querySelectorAll('#held li').length === 4, [], onePoll);
      // Oldest first, so that a new one never moves the rows above it.
      assert.deepEqual((await rows(b, '#held'))[0], ['观众 1', '待一', '通过', '删除', '禁言']);
      assert.deepEqual(await rows(b), []);
      assert.equal(await b.evaluate(() => document.getElementById('approveAll').hidden), false);
      assert.equal(await b.text('#heldTitle'), '待审核（4）');
      await b.waitFor(() => document.getElementById('status').textContent === '已接收 0 条弹幕 · 待审核 4 条', [], onePoll);
      // Waiting messages fly nowhere, not after a reload either.
      await b.goto(r.hostURL);
      await b.waitFor(() => document.querySelectorAll('#held li').length === 4, [], onePoll);
      await sleep(600);
      assert.deepEqual([...(await shown(a)), ...(await shown(b))], []);
      await watch(a);
      await press(b, '#held', '待三', '通过');
      await press(b, '#held', '待一', '通过');
      await flies(a, '待一');
      await b.waitFor(() => document.getElementById('heldTitle').textContent === '待审核（2）', [], onePoll);
      // Turning approval off lets the rest fly in the order they came.
      await a.click('#hold');
      await flies(a, '待四');
      const order = await flown(a);
      assert.deepEqual(order.map(([t]) => t), ['待三', '待一', '待二', '待四']);
      await b.waitFor(() => !document.getElementById('hold').checked && document.getElementById('approveAll').hidden, [], onePoll);
      assert.equal(await b.text('#heldTitle'), '待审核（0）');
    } finally {
      await closeAll();
    }
  });

  test('clears with C and pauses with P, full screen too and after a list was used; Ctrl+C and typing do neither', { skip: lan, timeout: limit }, async (t) => {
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
      // Right after a setting was changed, its list still has the focus: the keys work there too.
      await a.select('#speed', '8');
      await a.evaluate(() => document.getElementById('speed').focus());
      await a.press('c');
      assert.deepEqual(await shown(a), []);
      assert.equal(await a.value('#speed'), '8');
      await gone(b, '清掉我');
      // The clear goes as far as the program has come, not as far as the clearing window saw: a
      // message that had just reached only another window's stage leaves it too.
      await post(2, '刚到投影');
      await flies(b, '刚到投影');
      await a.evaluate(() => fetch('act', { method: 'POST', body: 'clear' }));
      await gone(b, '刚到投影');
      await a.evaluate(() => document.activeElement.blur());

      await a.click('#full');
      const full = await a.waitFor(() => document.fullscreenElement?.id === 'stage', [], 5000).catch(() => false);
      if (!full) t.diagnostic('the engine did not go full screen: keys are tested in the window');
      await post(3, '全屏时的');
      await flies(a, '全屏时的');
      await a.press('c', 'Shift');
      assert.deepEqual(await shown(a), []);
      await a.press('p');
      assert.equal(await a.text('#pause'), '继续上屏');
      await b.waitFor(() => document.getElementById('pause').textContent === '继续上屏', [], onePoll);
      await watch(a);
      for (const [n, text] of [[1, '停一'], [4, '停二'], [5, '停三']]) await post(n, text);
      await a.waitFor(() => document.getElementById('status').textContent === '已接收 6 条弹幕，3 条排队 · 已暂停上屏', [], onePoll);
      assert.deepEqual([...(await shown(a)), ...(await shown(b))], []);
      await a.press('p');
      await flies(a, '停三');
      const order = await flown(a);
      assert.deepEqual(order.map(([x]) => x), ['停一', '停二', '停三']);
      // The second window flies its own three after it learns of the resume; a page behind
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

  test('shows the invite QR Code in a corner of every console\'s stage when asked, full screen too', { skip: lan, timeout: limit }, async (t) => {
    const r = await rooms.open();
    try {
      const [a, b] = [await console_(r), await console_(r)];
      await a.waitFor(() => document.getElementById('link').textContent !== '');
      assert.equal(await a.evaluate(() => document.getElementById('stage').childElementCount), 0);
      await a.click('#showQr');
      // The room's setting: the other window shows it too, within a poll.
      await b.waitFor(() => document.getElementById('showQr').checked && !!document.getElementById('stageInvite'), [], behind);
      const corner = () =>
        document.getElementById('stageInvite').getBoundingClientRect().height <= document.getElementById('stage').clientHeight / 5 + 0.5;
      for (const p of [a, b]) {
        const invite = await p.evaluate(async () => {
          const box = document.querySelector('#stage > #stageInvite');
          const img = box.querySelector('img');
          await img.decode();
          const s = getComputedStyle(box);
          const stage = document.getElementById('stage').getBoundingClientRect();
          const at = box.getBoundingClientRect();
          return [img.naturalWidth, box.textContent, s.position, s.pointerEvents, at.right <= stage.right && at.bottom <= stage.bottom];
        });
        assert.deepEqual(invite, [300, r.tavelo.invites[0], 'absolute', 'none', true]);
        assert.ok(await p.evaluate(corner), 'at most a fifth of the stage\'s height');
      }
      // Clicks go through it to whatever flies behind.
      const hit = await a.evaluate(() => {
        const box = document.getElementById('stageInvite').getBoundingClientRect();
        return document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2).id;
      });
      assert.equal(hit, 'stage');
      await a.click('#full');
      if (await a.waitFor(() => document.fullscreenElement?.id === 'stage', [], 5000).catch(() => false)) {
        const seen = await a.evaluate(() => {
          const b = document.getElementById('stageInvite').getBoundingClientRect();
          return b.width > 100 && b.bottom <= innerHeight && b.right <= innerWidth;
        });
        assert.ok(seen, 'the code stands inside the full-screen stage');
        assert.ok(await a.evaluate(corner), 'at most a fifth of the full-screen stage\'s height');
        await a.evaluate(() => document.exitFullscreen());
        await a.waitFor(() => !document.fullscreenElement, [], 5000);
      } else {
        t.diagnostic('the engine did not go full screen');
      }
      await a.click('#showQr');
      await b.waitFor(() => !document.getElementById('stageInvite'), [], behind);
      assert.equal(await a.evaluate(() => !!document.getElementById('stageInvite')), false);
    } finally {
      await closeAll();
    }
  });
});
