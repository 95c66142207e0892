// The host console in headless Chromium against the real program. Messages reach the program
// the way phones send them: HTTP posts to the room path with the room's own Origin.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { browserForFile, feed, messenger, request, screenshotPath, sleep, startTavelo } from './support.mjs';

// Every program this file starts is stopped at the end, whatever happened.
const programs = [];
async function tavelo() {
  const t = await startTavelo();
  programs.push(t);
  return t;
}
process.once('exit', () => programs.forEach((t) => t.stop()));

const probe = await tavelo();
const lan = probe.invites ? false : 'no invite address: run under tests/netns-run.sh';

const browser = browserForFile(() => Promise.all(programs.map((t) => t.stop())));

// Opens the console of a program in a page of its own; setup runs before the page loads.
async function openConsole(t, setup) {
  const page = await (await browser()).context.newPage();
  await setup?.(page);
  await page.goto(t.hostURL);
  return page;
}

// Runs body(page) on a console page of its own (setup as for openConsole) and closes it after.
async function withConsole(t, ...setupThenBody) {
  const body = setupThenBody.pop();
  const page = await openConsole(t, setupThenBody[0]);
  try {
    return await body(page);
  } finally {
    await page.close();
  }
}

// URL matchers for page.route; unroute needs the very same function again.
const endsWith = (word) => (url) => url.pathname.endsWith('/' + word);
const isFeed = endsWith('feed');
const isQuit = endsWith('quit');
const isInvites = endsWith('invites');

async function textBecomes(page, selector, text, timeout = 5000) {
  await page
    .waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], { timeout })
    .catch(() => {});
  assert.equal(await page.evaluate((s) => document.querySelector(s)?.textContent, selector), text);
}
const statusBecomes = (page, text, timeout) => textBecomes(page, '#status', text, timeout);
const counted = async (t) => `已接收 ${(await feed(t)).Seq} 条弹幕`;

// Waits for the stage to show a message and describes its span.
async function flying(page, text) {
  const found = await page.waitForFunction(
    (t) => [...document.querySelectorAll('#stage > *')].find((e) => e.textContent === t),
    text,
    { timeout: 5000 },
  );
  return found.evaluate((span) => {
    const s = getComputedStyle(span);
    const stage = document.getElementById('stage');
    return {
      tag: span.tagName,
      elements: span.childElementCount,
      top: parseFloat(span.style.top),
      placedAt: (span.offsetTop / stage.clientHeight) * 100,
      fontSize: s.fontSize,
      duration: s.animationDuration,
      distance: span.style.getPropertyValue('--distance'),
      stageWidth: stage.clientWidth + 'px',
    };
  });
}

// Bounds each test; the waits inside have tighter bounds of their own.
const limit = 60_000;

describe('console page', () => {
  test('is one self-contained document of the expected shape and look', { timeout: limit }, async () => {
    const raw = await request(probe.hostURL);
    assert.equal(raw.status, 200);
    assert.ok(raw.body.startsWith('<!doctype html>\n'), 'page starts with the lowercase doctype');
    assert.equal(raw.headers['content-type'], 'text/html; charset=utf-8');

    const loaded = [];
    await withConsole(probe, (p) => p.on('request', (r) => loaded.push(r.url())), async (page) => {
      await statusBecomes(page, '已接收 0 条弹幕');
      assert.ok(loaded.length >= 3, 'page, invite list and feed were requested');
      for (const url of loaded) assert.ok(url.startsWith(probe.hostURL), `${url} is under the console address`);

      const shape = await page.evaluate(() => {
        const own = (e) => [...e.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join('');
        const sel = (id) => [...document.getElementById(id).options].map((o) => [o.text, o.value, o.selected]);
        const qr = document.getElementById('qr');
        const link = document.getElementById('link');
        return {
          lang: document.documentElement.lang,
          charset: document.characterSet,
          viewport: document.querySelector('meta[name="viewport"]').content,
          title: document.title,
          body: [...document.body.children].map((e) => e.tagName),
          main: [...document.querySelector('main').children].map((e) => {
            const name = (n) => n.tagName + (n.id ? '#' + n.id : '') + (n.role ? `[${n.role}]` : '');
            return [name(e), ...[...e.children].map(name)].join(' ');
          }),
          texts: [...document.querySelectorAll('h1, main > p:nth-of-type(1), button')].map((e) => e.textContent),
          labels: [...document.querySelectorAll('label')].map(own),
          speed: sel('speed'),
          size: sel('size'),
          lanes: sel('lanes'),
          qr: [qr.hidden, qr.getAttribute('src'), qr.alt],
          link: [link.getAttribute('href'), link.getAttribute('target')],
        };
      });
      assert.deepEqual(shape, {
        lang: 'zh-CN',
        charset: 'UTF-8',
        viewport: 'width=device-width,initial-scale=1',
        title: 'Tavelo · 主持台',
        body: ['MAIN', 'SCRIPT'],
        main: [
          'H1',
          'P',
          'LABEL SELECT#network',
          'P IMG#qr BR A#link',
          'LABEL SELECT#speed',
          'LABEL SELECT#size',
          'LABEL SELECT#lanes',
          'BUTTON#full',
          'P#status[status]',
          'DIV#stage',
          'P BUTTON#quit',
        ],
        texts: [
          'Tavelo主持台',
          '让观众连接同一 Wi-Fi，扫描二维码发言。全屏展示时，按 Esc 返回主持台。',
          '全屏展示',
          '结束房间并退出',
        ],
        labels: ['观众连接地址 ', '速度 ', '字号 ', '轨道 '],
        speed: [['慢', '12', false], ['标准', '8', true], ['快', '5', false]],
        size: [['24', '24', false], ['36', '36', true], ['48', '48', false]],
        lanes: [['2', '2', false], ['4', '4', true], ['6', '6', false]],
        qr: [!probe.invites, probe.invites ? 'qr?u=' + encodeURIComponent(probe.invites[0]) : null, '观众入场二维码'],
        link: [probe.invites ? probe.invites[0] : null, null],
      });

      const look = await page.evaluate(() => {
        const css = (sel, ...props) => {
          const s = getComputedStyle(document.querySelector(sel));
          return props.map((p) => s.getPropertyValue(p)).join(' | ');
        };
        const sizing = [...document.querySelectorAll('body, body *')].map((e) => getComputedStyle(e).boxSizing);
        return {
          sizing: [...new Set(sizing)],
          body: css('body', 'margin', 'background-color', 'color', 'font-size', 'font-family'),
          main: css('main', 'max-width', 'width', 'margin', 'padding'),
          button: css('#full', 'padding', 'border-radius', 'font-size', 'font-family', 'background-color', 'color', 'cursor'),
          select: css('#speed', 'padding', 'border-radius', 'font-size', 'font-family', 'max-width'),
          label: css('label', 'display', 'margin'),
          link: css('a', 'color', 'word-break'),
          image: css('img', 'width', 'background-color'),
          stage: css('#stage', 'position', 'overflow', 'background-color', 'border-radius'),
          stageHeight: Math.round(parseFloat(getComputedStyle(document.getElementById('stage')).height)),
          viewport: [innerWidth, innerHeight],
        };
      });
      assert.deepEqual(look, {
        sizing: ['border-box'],
        body: '0px | rgb(21, 17, 46) | rgb(250, 248, 255) | 16px | system-ui',
        main: `800px | 800px | ${(720 * 4) / 100}px 240px | 24px`,
        button: '10px | 8px | 16px | system-ui | rgb(200, 255, 136) | rgb(23, 20, 40) | pointer',
        select: '10px | 8px | 16px | system-ui | 100%',
        label: 'inline-block | 8px',
        link: 'rgb(217, 204, 255) | break-all',
        image: '150px | rgb(255, 255, 255)',
        stage: 'relative | hidden | rgb(34, 25, 71) | 12px',
        stageHeight: Math.round((720 * 38) / 100),
        viewport: [1280, 720],
      });
    });
  });

  test('shows the invite address as option, link and QR code', { skip: lan, timeout: limit }, async () => {
    const invite = probe.invites[0];
    await withConsole(probe, async (page) => {
      await textBecomes(page, '#link', invite);
      const shown = await page.evaluate(async () => {
        const qr = document.getElementById('qr');
        await qr.decode().catch(() => {});
        return {
          options: [...document.getElementById('network').options].map((o) => [o.text, o.value, o.selected]),
          href: document.getElementById('link').href,
          src: qr.src,
          hidden: qr.hidden,
          natural: [qr.naturalWidth, qr.naturalHeight],
          shownWidth: qr.getBoundingClientRect().width,
        };
      });
      assert.deepEqual(shown, {
        options: [[new URL(invite).host, invite, true]],
        href: invite,
        src: probe.hostURL + 'qr?u=' + encodeURIComponent(invite),
        hidden: false,
        natural: [300, 300],
        shownWidth: 150,
      });
    });
  });

  test('lists several invite addresses in order and switches QR code and link on choice', { skip: lan, timeout: limit }, async () => {
    const [first] = probe.invites;
    const second = first.replace('//192.168.77.1:', '//192.168.77.9:');
    assert.notEqual(second, first);
    await withConsole(probe, (p) =>
      p.route(isInvites, (r) => r.fulfill({ body: JSON.stringify([first, second]) + '\n' })),
      async (page) => {
        await textBecomes(page, '#link', first);
        const options = await page.$$eval('#network option', (os) => os.map((o) => [o.text, o.value]));
        assert.deepEqual(options, [
          [new URL(first).host, first],
          [new URL(second).host, second],
        ]);
        await page.selectOption('#network', second);
        await textBecomes(page, '#link', second);
        assert.equal(await page.$eval('#link', (a) => a.href), second);
        assert.equal(await page.$eval('#qr', (i) => i.getAttribute('src')), 'qr?u=' + encodeURIComponent(second));
      },
    );
  });

  test('says so when there is no invite address or the list cannot be read', { timeout: limit }, async () => {
    const noNetwork = '请连接局域网后重新启动Tavelo。';
    const unreadable = '无法读取观众连接地址，请刷新此页。';
    const cases = [
      ['null list', (r) => r.fulfill({ body: 'null\n' }), noNetwork],
      ['empty list', (r) => r.fulfill({ body: '[]\n' }), noNetwork],
      ['plain-text error', (r) => r.fulfill({ status: 404, body: '404 page not found\n' }), unreadable],
      ['no answer', (r) => r.abort(), unreadable],
    ];
    // Without a private address the program itself answers null.
    if (!probe.invites) cases.unshift(['program without a private address', null, noNetwork]);
    for (const [name, answer, text] of cases) {
      await withConsole(probe, (p) => answer && p.route(isInvites, answer), async (page) => {
        await textBecomes(page, '#link', text);
        await statusBecomes(page, await counted(probe)); // polling goes on regardless
        const state = await page.evaluate(() => [
          document.getElementById('network').options.length,
          document.getElementById('qr').hidden,
          document.getElementById('qr').getAttribute('src'),
          document.getElementById('link').getAttribute('href'),
        ]);
        assert.deepEqual(state, [0, true, null, null], name);
      });
    }
  });

  test('flies each new message across the stage with the settings chosen at that moment', { skip: lan, timeout: limit }, async () => {
    const t = await tavelo();
    const post = messenger(t);
    await withConsole(t, async (page) => {
      await statusBecomes(page, '已接收 0 条弹幕');
      // Lanes run on one count for the page's whole life; a new number of lanes does not restart it.
      const steps = [
        { lanes: '4', size: '36', speed: '8', text: '欢迎来到今晚的现场', top: 0 },
        { lanes: '4', size: '36', speed: '8', text: '第二条：前排好热', top: 20 },
        { lanes: '4', size: '36', speed: '8', text: '<b>不加粗</b> & <img src=x onerror=alert(1)>', top: 40 },
        { lanes: '4', size: '36', speed: '8', text: '第四条', top: 60 },
        { lanes: '4', size: '36', speed: '8', text: '第五条回到顶上', top: 0 },
        { lanes: '2', size: '24', speed: '12', text: '两条轨道、小字、慢速', top: 40 },
        { lanes: '6', size: '48', speed: '5', text: '六条轨道', top: 0 },
        { lanes: '6', size: '48', speed: '5', text: '大字快速', top: 80 / 6 },
      ];
      for (const [i, step] of steps.entries()) {
        await page.selectOption('#lanes', step.lanes);
        await page.selectOption('#size', step.size);
        await page.selectOption('#speed', step.speed);
        await post(step.text);
        const span = await flying(page, step.text);
        assert.equal(span.tag, 'SPAN');
        assert.equal(span.elements, 0, 'text stays text');
        assert.ok(Math.abs(span.top - step.top) < 1e-3, `${step.text}: top ${span.top}% != ${step.top}%`);
        assert.ok(Math.abs(span.placedAt - step.top) < 1, `${step.text}: placed at ${span.placedAt}%`);
        assert.equal(span.fontSize, step.size + 'px');
        assert.equal(span.duration, step.speed + 's');
        assert.equal(span.distance, span.stageWidth);
        await statusBecomes(page, `已接收 ${i + 1} 条弹幕`);
      }
      assert.equal(await page.$$eval('#stage img, #stage b', (e) => e.length), 0);

      // A message in flight keeps what it started with.
      const earlier = await flying(page, steps[5].text);
      assert.deepEqual([earlier.top, earlier.fontSize, earlier.duration], [40, '24px', '12s']);

      await page.locator('#stage').screenshot({ path: screenshotPath('console-stage.png') });
      await page.screenshot({ path: screenshotPath('console-page.png'), fullPage: true });

      // The flight: from just past the right edge to just past the left edge, clipped by the stage.
      const path = await page.evaluate((text) => {
        const span = [...document.querySelectorAll('#stage span')].find((s) => s.textContent === text);
        const stage = document.getElementById('stage').getBoundingClientRect();
        const [flight] = span.getAnimations();
        const s = getComputedStyle(span);
        const style = [s.position, s.whiteSpace, s.fontWeight, s.textShadow, s.animationName, s.animationTimingFunction, s.animationFillMode];
        flight.pause();
        flight.currentTime = 0;
        const start = span.getBoundingClientRect();
        flight.currentTime = 2500;
        const middle = span.getBoundingClientRect();
        flight.currentTime = 4999;
        const end = span.getBoundingClientRect();
        flight.play();
        return { style, stage: [stage.left, stage.right], start: start.left, end: end.right, middle: (middle.left + middle.right) / 2 };
      }, steps[7].text);
      assert.deepEqual(path.style, ['absolute', 'nowrap', '700', 'rgb(0, 0, 0) 0px 2px 4px', 'fly', 'linear', 'forwards']);
      assert.ok(Math.abs(path.start - path.stage[1]) < 0.5, `starts at the right edge: ${JSON.stringify(path)}`);
      assert.ok(Math.abs(path.end - path.stage[0]) < 1, `ends at the left edge: ${JSON.stringify(path)}`);
      assert.ok(Math.abs(path.middle - (path.stage[0] + path.stage[1]) / 2) < 1, `linear: ${JSON.stringify(path)}`);

      // Each span leaves the stage once its flight is over.
      await page.waitForFunction((text) => ![...document.querySelectorAll('#stage span')].some((s) => s.textContent === text), steps[7].text, { timeout: 2000 });
      await page.waitForFunction(() => document.getElementById('stage').childElementCount === 0, null, { timeout: 14_000 });
      await statusBecomes(page, '已接收 8 条弹幕');
    });
  });

  test('shows only the 32 newest after a burst between two polls, yet counts them all', { skip: lan, timeout: limit }, async () => {
    const t = await tavelo();
    const post = messenger(t);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const page = await openConsole(t);
    try {
      await page.selectOption('#speed', '12');
      await post('之前的一条');
      await flying(page, '之前的一条');
      await statusBecomes(page, '已接收 1 条弹幕');
      // Hold the next feed request until the burst is in.
      await page.route(isFeed, async (route) => {
        await held;
        await route.continue();
      });
      const burst = Array.from({ length: 34 }, (_, i) => `连发第${i + 1}条`);
      for (const text of burst) await post(text);
      release();
      await statusBecomes(page, '已接收 35 条弹幕');
      const shown = () => page.$$eval('#stage span', (s) => s.map((e) => e.textContent).filter((x) => x.startsWith('连发')));
      assert.deepEqual(await shown(), burst.slice(2));
      // Polls with nothing new add nothing.
      await sleep(1200);
      assert.deepEqual(await shown(), burst.slice(2));
      await statusBecomes(page, '已接收 35 条弹幕');
    } finally {
      release();
      await page.close();
    }
  });

  test('polls 450 ms after each answer, never two at once', { timeout: limit }, async () => {
    await withConsole(probe, (p) =>
      p.route(isFeed, async (route) => {
        await sleep(400);
        await route.continue();
      }),
      async (page) => {
        await page.waitForFunction(() => performance.getEntriesByName(new URL('feed', location).href).length >= 4, null, {
          timeout: 8000,
        });
        const polls = await page.evaluate(() =>
          performance.getEntriesByName(new URL('feed', location).href).map((e) => [e.startTime, e.responseEnd]),
        );
        for (let i = 1; i < polls.length; i++) {
          const [start] = polls[i];
          const [prevStart, prevEnd] = polls[i - 1];
          assert.ok(prevEnd - prevStart >= 390, `answer ${i - 1} was held: ${JSON.stringify(polls)}`);
          const gap = start - prevEnd;
          assert.ok(gap >= 445 && gap < 1000, `gap ${gap} ms after poll ${i - 1}: ${JSON.stringify(polls)}`);
        }
      },
    );
  });

  test('full screen shows the stage at full height, or says the browser refused', { timeout: limit }, async () => {
    const refuse = () => {
      Element.prototype.requestFullscreen = () => Promise.reject(new TypeError('refused'));
    };
    for (const refused of [false, true]) {
      await withConsole(probe, (p) => refused && p.addInitScript(refuse), async (page) => {
        const count = await counted(probe);
        await statusBecomes(page, count);
        await page.click('#full');
        if (refused) {
          await statusBecomes(page, '浏览器无法进入全屏。', 2000);
          await statusBecomes(page, count); // until the next poll
        } else {
          await page.waitForFunction(() => document.fullscreenElement?.id === 'stage', null, { timeout: 5000 });
          const heights = await page.evaluate(() => [document.getElementById('stage').clientHeight, innerHeight]);
          assert.equal(heights[0], heights[1]);
          assert.equal(await page.textContent('#status'), count);
        }
      });
    }
  });

  test('reports a lost host service and catches up when it answers again', { skip: lan, timeout: limit }, async () => {
    const t = await tavelo();
    const post = messenger(t);
    await withConsole(t, async (page) => {
      await statusBecomes(page, '已接收 0 条弹幕');
      await page.route(isFeed, (r) => r.fulfill({ status: 404, body: '404 page not found\n' }));
      await statusBecomes(page, '主持服务连接中断');
      await post('断线时发的');
      await page.unroute(isFeed);
      await page.route(isFeed, (r) => r.abort());
      await post('断线时又发的');
      await statusBecomes(page, '主持服务连接中断');
      assert.equal(await page.$$eval('#stage span', (s) => s.length), 0);
      await page.unroute(isFeed);
      await statusBecomes(page, '已接收 2 条弹幕');
      assert.deepEqual(await page.$$eval('#stage span', (s) => s.map((e) => e.textContent)), ['断线时发的', '断线时又发的']);

      await t.stop();
      await statusBecomes(page, '主持服务连接中断');
    });
  });

  test('ending the room asks first, reports a failed end, and on success leaves only the closing text', { timeout: limit }, async () => {
    const t = await tavelo();
    const page = await openConsole(t);
    const dialogs = [];
    const answers = [];
    page.on('dialog', (d) => {
      dialogs.push([d.type(), d.message()]);
      d.type() === 'confirm' && answers.shift() ? d.accept() : d.dismiss();
    });
    const quits = [];
    page.on('request', (r) => r.url().endsWith('/quit') && quits.push(r.method()));
    const endRoom = async (confirmed, expectedDialogs) => {
      dialogs.length = 0;
      answers.push(confirmed);
      await page.click('#quit');
      for (let i = 0; i < 50 && dialogs.length < expectedDialogs; i++) await sleep(50);
      return [...dialogs];
    };
    const ask = ['confirm', '结束房间并断开所有观众？'];
    try {
      const count = await counted(t);
      await statusBecomes(page, count);

      // Cancelled: nothing is sent, nothing changes.
      assert.deepEqual(await endRoom(false, 1), [ask]);
      await sleep(300);
      assert.deepEqual(quits, []);
      assert.ok(t.running);

      // Confirmed but refused or unanswered: the host is told and the console carries on.
      for (const answer of [(r) => r.fulfill({ status: 403, body: '拒绝\n' }), (r) => r.abort()]) {
        await page.route(isQuit, answer);
        assert.deepEqual(await endRoom(true, 2), [ask, ['alert', '未能结束房间，请重试。']]);
        await page.unroute(isQuit);
        assert.ok(t.running);
        assert.equal(await page.$$eval('#stage, #quit, #status', (e) => e.length), 3);
      }
      await page.evaluate(() => (document.getElementById('status').textContent = ''));
      await statusBecomes(page, count);

      // Confirmed and accepted: the program ends with status 0 and the page shows only the closing text.
      const feedsAfter = [];
      page.on('request', (r) => r.url().endsWith('/feed') && feedsAfter.push(r.url()));
      await endRoom(true, 1);
      const end = await Promise.race([t.exited, sleep(5000).then(() => 'still running')]);
      assert.deepEqual(end, { code: 0, signal: null });
      await sleep(1500);
      const body = await page.evaluate(() => [document.body.textContent, document.body.childElementCount]);
      assert.deepEqual(body, ['房间已结束，可以关闭此页。', 0]);
      assert.ok(feedsAfter.length <= 1, `polling stopped, saw ${feedsAfter.length} feed requests`);
      assert.deepEqual(quits, ['POST', 'POST', 'POST']);
    } finally {
      await page.close();
    }
  });
});
