// The host console in each engine against the real program, through the fault proxy. Messages
// reach the program the way phones send them: HTTP posts to the room path with the room's own
// Origin, straight to the program.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { normalised, perEngine } from './engines.mjs';
import { feed, inviteSkip, messenger, request, roomKeeper, sleep } from './support.mjs';
import { stageTexts, watchStageTexts } from '../stage_watch.mjs';

// Every program and proxy this file starts is stopped at the end, whatever happened.
const rooms = roomKeeper();
const room = () => rooms.open();

const lan = await inviteSkip();

// Requests for one endpoint word, as the proxy saw them.
const word = (w) => (r) => r.path.endsWith('/' + w);
const isFeed = word('feed');
const isQuit = word('quit');
const isInvites = word('invites');

// Bounds each test; the waits inside have tighter bounds of their own.
const limit = 60_000;

perEngine('console page', (ctx) => {
  ctx.cleanup = rooms.stopAll;
  let shared;
  const sharedRoom = async () => (shared ??= await room());

  // Runs body(page) on a console page of its own, with the proxy's rules set before it loads.
  async function withConsole(r, rules, body) {
    r.proxy.rules = rules;
    const page = await ctx.engine.newPage({ width: 1280, height: 720 });
    try {
      await page.goto(r.hostURL);
      return await body(page);
    } finally {
      r.proxy.rules = [];
      await page.close();
    }
  }

  async function textBecomes(page, selector, text, timeout = 5000) {
    await page.waitFor((s, t) => document.querySelector(s)?.textContent === t, [selector, text], timeout).catch(() => {});
    assert.equal(await page.text(selector), text);
  }
  const statusBecomes = (page, text, timeout) => textBecomes(page, '#status', text, timeout);
  const counted = async (t) => `已接收 ${(await feed(t)).Seq} 条弹幕`;
  const shown = (page) => page.evaluate(() => [...document.querySelectorAll('#stage span')].map((e) => e.textContent));

  // Waits for the stage to show a message and describes its span.
  async function flying(page, text) {
    await page.waitFor((t) => [...document.querySelectorAll('#stage > *')].some((e) => e.textContent === t), [text]);
    return page.evaluate((t) => {
      const span = [...document.querySelectorAll('#stage > *')].find((e) => e.textContent === t);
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
    }, text);
  }

  test('is one self-contained document of the expected shape and look', { timeout: limit }, async () => {
    const r = await sharedRoom();
    const raw = await request(r.tavelo.hostURL);
    assert.equal(raw.status, 200);
    assert.ok(raw.body.startsWith('<!doctype html>\n'), 'page starts with the lowercase doctype');
    assert.equal(raw.headers['content-type'], 'text/html; charset=utf-8');

    const seen = r.proxy.requests.length;
    await withConsole(r, [], async (page) => {
      await statusBecomes(page, '已接收 0 条弹幕');
      const loaded = r.proxy.requests.slice(seen).filter((q) => q.path !== '/favicon.ico');
      assert.ok(loaded.length >= 3, 'page, invite list and feed were requested');
      const hostPath = new URL(r.hostURL).pathname;
      for (const q of loaded) assert.ok(q.path.startsWith(hostPath), `${q.path} is under the console address`);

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
            const role = (n) => n.getAttribute('role');
            const name = (n) => n.tagName + (n.id ? '#' + n.id : '') + (role(n) ? `[${role(n)}]` : '');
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
        // The script in its parts, each inline.
        body: ['MAIN', 'SCRIPT', 'SCRIPT', 'SCRIPT', 'SCRIPT'],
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
          // The host's controls, in a block of their own between the stage and the end button.
          // The overlay's line shows only where the program draws one (Windows).
          'SECTION#moderation P P#overlay P#keys H2 OL#held H2 OL#recent H2 OL#filtered H2 UL#muted LABEL P',
          'P BUTTON#quit',
        ],
        texts: [
          'Tavelo主持台',
          '让观众连接同一 Wi-Fi，扫描二维码发言。全屏展示时，按 Esc 返回主持台。',
          '全屏展示',
          '清屏',
          '暂停上屏',
          '全部通过',
          '保存屏蔽词',
          '结束房间并退出',
        ],
        labels: [
          '观众连接地址 ', '速度 ', '字号 ', '轨道 ', ' 先审后播', ' 在舞台上显示二维码',
          ' 在幻灯片上方显示弹幕', '显示器 ', '弹幕区域 ', '屏蔽词（每行一个）',
        ],
        speed: [['慢', '12', false], ['标准', '8', true], ['快', '5', false]],
        size: [['24', '24', false], ['36', '36', true], ['48', '48', false]],
        lanes: [['2', '2', false], ['4', '4', true], ['6', '6', false]],
        qr: [!r.tavelo.invites, r.tavelo.invites ? 'qr?u=' + encodeURIComponent(r.tavelo.invites[0]) : null, '观众入场二维码'],
        link: [r.tavelo.invites ? r.tavelo.invites[0] : null, null],
      });

      // The single column of a window narrower than the side-by-side layout.
      await page.viewport(1024, 768);
      const look = await page.evaluate(() => {
        const css = (sel, ...props) => {
          const s = getComputedStyle(document.querySelector(sel));
          return props.map((p) => s.getPropertyValue(p)).join(' | ');
        };
        const sizing = [...document.querySelectorAll('body, body *')].map((e) => getComputedStyle(e).boxSizing);
        const main = document.querySelector('main').getBoundingClientRect();
        return {
          sizing: [...new Set(sizing)],
          body: css('body', 'margin', 'background-color', 'color', 'font-size', 'font-family'),
          main: css('main', 'max-width', 'width', 'margin-top', 'margin-bottom', 'padding'),
          // Centred; Firefox reports the side margins as "auto", so they are measured.
          centred: Math.abs(main.left - (document.documentElement.clientWidth - main.right)) < 0.5,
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
      const [, h] = look.viewport;
      const vh4 = `${(h * 4) / 100}px`;
      assert.deepEqual(normalised(look), normalised({
        sizing: ['border-box'],
        body: '0px | rgb(21, 17, 46) | rgb(250, 248, 255) | 16px | system-ui',
        main: `800px | 800px | ${vh4} | ${vh4} | 24px`,
        centred: true,
        button: '10px | 8px | 16px | system-ui | rgb(200, 255, 136) | rgb(23, 20, 40) | pointer',
        select: '10px | 8px | 16px | system-ui | 100%',
        label: 'inline-block | 8px',
        link: 'rgb(217, 204, 255) | break-all',
        image: '150px | rgb(255, 255, 255)',
        stage: 'relative | hidden | rgb(34, 25, 71) | 12px',
        stageHeight: Math.round((h * 38) / 100),
        viewport: look.viewport,
      }));
      assert.ok(look.viewport[0] >= 1024 && h >= 700, `desktop-sized viewport: ${look.viewport}`);
    });
  });

  test('shows the invite address as option, link and QR code', { skip: lan, timeout: limit }, async () => {
    const r = await sharedRoom();
    const invite = r.tavelo.invites[0];
    await withConsole(r, [], async (page) => {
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
        src: r.hostURL + 'qr?u=' + encodeURIComponent(invite),
        hidden: false,
        natural: [300, 300],
        shownWidth: 150,
      });
      await page.screenshot('console-page');
      await page.viewport(390, 844);
      await page.screenshot('console-phone');
    });
  });

  test('lists several invite addresses in order and switches QR code and link on choice', { skip: lan, timeout: limit }, async () => {
    const r = await sharedRoom();
    const [first] = r.tavelo.invites;
    const second = first.replace('//192.168.77.1:', '//192.168.77.9:');
    assert.notEqual(second, first);
    const rules = [{ match: isInvites, answer: { body: JSON.stringify([first, second]) + '\n' } }];
    await withConsole(r, rules, async (page) => {
      await textBecomes(page, '#link', first);
      const options = await page.evaluate(() => [...document.querySelectorAll('#network option')].map((o) => [o.text, o.value]));
      assert.deepEqual(options, [
        [new URL(first).host, first],
        [new URL(second).host, second],
      ]);
      await page.select('#network', second);
      await textBecomes(page, '#link', second);
      assert.equal(await page.evaluate(() => document.getElementById('link').href), second);
      assert.equal(await page.evaluate(() => document.getElementById('qr').getAttribute('src')), 'qr?u=' + encodeURIComponent(second));
    });
  });

  test('says so when there is no invite address or the list cannot be read', { timeout: limit }, async () => {
    const r = await sharedRoom();
    const noNetwork = '请连接局域网后重新启动Tavelo。';
    const unreadable = '无法读取观众连接地址，请刷新此页。';
    const cases = [
      ['null list', { answer: { body: 'null\n' } }, noNetwork],
      ['empty list', { answer: { body: '[]\n' } }, noNetwork],
      ['plain-text error', { answer: { status: 404, body: '404 page not found\n' } }, unreadable],
      ['no answer', { drop: true }, unreadable],
    ];
    // Without a private address the program itself answers null.
    if (!r.tavelo.invites) cases.unshift(['program without a private address', null, noNetwork]);
    for (const [name, rule, text] of cases) {
      await withConsole(r, rule ? [{ match: isInvites, ...rule }] : [], async (page) => {
        await textBecomes(page, '#link', text);
        await statusBecomes(page, await counted(r.tavelo)); // polling goes on regardless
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
    const r = await room();
    const post = messenger(r.tavelo);
    await withConsole(r, [], async (page) => {
      await statusBecomes(page, '已接收 0 条弹幕');
      // One at a time, in a calm room: each takes the top lane free of the one before (a lane of
      // the number chosen at that moment) and crosses in the time chosen.
      const steps = [
        { lanes: '4', size: '36', speed: '8', text: '欢迎来到今晚的现场' },
        { lanes: '4', size: '36', speed: '8', text: '第二条：前排好热' },
        { lanes: '4', size: '36', speed: '8', text: '<b>不加粗</b> & <img src=x onerror=alert(1)>' },
        { lanes: '4', size: '36', speed: '8', text: '第四条' },
        { lanes: '4', size: '36', speed: '8', text: '第五条' },
        { lanes: '2', size: '24', speed: '12', text: '两条轨道、小字、慢速' },
        { lanes: '6', size: '48', speed: '5', text: '六条轨道' },
        { lanes: '6', size: '48', speed: '5', text: '大字快速' },
      ];
      const laneTops = (n) => Array.from({ length: n }, (_, i) => (i * 80) / n);
      for (const [i, step] of steps.entries()) {
        await page.select('#lanes', step.lanes);
        await page.select('#size', step.size);
        await page.select('#speed', step.speed);
        await post(step.text);
        const span = await flying(page, step.text);
        assert.equal(span.tag, 'SPAN');
        assert.equal(span.elements, 0, 'text stays text');
        if (i === 0) assert.equal(span.top, 0, 'the first message takes the top lane');
        assert.ok(laneTops(Number(step.lanes)).some((t) => Math.abs(span.top - t) < 1e-3), `${step.text}: top ${span.top}% is no lane's`);
        assert.ok(Math.abs(span.placedAt - span.top) < 1, `${step.text}: placed at ${span.placedAt}%`);
        assert.equal(span.fontSize, step.size + 'px');
        assert.equal(span.duration, step.speed + 's');
        assert.equal(span.distance, span.stageWidth);
        await statusBecomes(page, `已接收 ${i + 1} 条弹幕`);
      }
      assert.equal(await page.evaluate(() => document.querySelectorAll('#stage img, #stage b').length), 0);

      // A message in flight keeps what it started with.
      const earlier = await flying(page, steps[5].text);
      assert.deepEqual([laneTops(2).includes(earlier.top), earlier.fontSize, earlier.duration], [true, '24px', '12s']);

      await page.screenshot('console-stage', '#stage');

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
      await page.waitFor((text) => ![...document.querySelectorAll('#stage span')].some((s) => s.textContent === text), [steps[7].text], 2000);
      await page.waitFor(() => document.getElementById('stage').childElementCount === 0, [], 14_000);
      await statusBecomes(page, '已接收 8 条弹幕');
    });
  });

  test('flies only the 32 newest after a burst between two polls, in order and one by one, yet counts them all', { skip: lan, timeout: limit }, async () => {
    const r = await room();
    const post = messenger(r.tavelo);
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await withConsole(r, [], async (page) => {
      try {
        await post('之前的一条');
        await flying(page, '之前的一条');
        await statusBecomes(page, '已接收 1 条弹幕');
        await watchStageTexts(page);
        // Hold the next feed request until the burst is in.
        r.proxy.rules = [{ match: isFeed, holdRequest: held }];
        const burst = Array.from({ length: 34 }, (_, i) => `连发第${i + 1}条`);
        for (const text of burst) await post(text);
        r.proxy.rules = [];
        release();
        // They wait their turn, and the count line says how many do.
        await page.waitFor(() => /^已接收 35 条弹幕，\d+ 条排队$/.test(document.getElementById('status').textContent), [], 5000);
        await page.waitFor(() => window.__stage.texts.length === 32, [], 40_000);
        assert.deepEqual(await stageTexts(page), burst.slice(2));
        await statusBecomes(page, '已接收 35 条弹幕');
      } finally {
        release();
      }
    });
  });

  test('polls 450 ms after each answer, never two at once', { timeout: limit }, async () => {
    const r = await sharedRoom();
    await withConsole(r, [{ match: isFeed, stall: 400 }], async (page) => {
      await page.waitFor(() => performance.getEntriesByName(new URL('feed', location).href).length >= 4, [], 8000);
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
    });
  });

  if (ctx.name !== 'webkit') fullScreen();

  test('reports a lost host service and catches up when it answers again', { skip: lan, timeout: limit }, async () => {
    const r = await room();
    const post = messenger(r.tavelo);
    await withConsole(r, [], async (page) => {
      await statusBecomes(page, '已接收 0 条弹幕');
      r.proxy.rules = [{ match: isFeed, answer: { status: 404, body: '404 page not found\n' } }];
      await statusBecomes(page, '主持服务连接中断');
      await post('断线时发的');
      r.proxy.rules = [{ match: isFeed, reset: 0 }];
      await post('断线时又发的');
      await statusBecomes(page, '主持服务连接中断');
      assert.deepEqual(await shown(page), []);
      r.proxy.rules = [];
      await statusBecomes(page, '已接收 2 条弹幕');
      assert.deepEqual(await shown(page), ['断线时发的', '断线时又发的']);

      await r.tavelo.stop();
      await statusBecomes(page, '主持服务连接中断');
    });
  });

  test('a feed answer of another shape counts as a failed poll and loses nothing', { skip: lan, timeout: limit }, async () => {
    const r = await room();
    const post = messenger(r.tavelo);
    await withConsole(r, [], async (page) => {
      await statusBecomes(page, '已接收 0 条弹幕');
      const bad = [
        '{"Messages":["无序号"]}',
        '{"Seq":"1","Messages":["序号是文字"]}',
        '{"Seq":1.5,"Messages":["序号带小数"]}',
        '{"Seq":1,"Messages":"不是列表"}',
        '{"Seq":1,"Messages":[1]}',
        '{"Seq":1,"Messages":{"0":"对象"}}',
        '[]',
        'null',
      ];
      await post('真的一条');
      for (const body of bad) {
        r.proxy.rules = [{ match: isFeed, answer: { body: body + '\n' } }];
        await page.evaluate(() => (document.getElementById('status').textContent = ''));
        await statusBecomes(page, '主持服务连接中断');
        assert.deepEqual(await shown(page), [], body);
      }
      r.proxy.rules = [];
      // seen stayed 0, so the real feed brings the one real message.
      await statusBecomes(page, '已接收 1 条弹幕');
      assert.deepEqual(await shown(page), ['真的一条']);
    });
  });

  // Where it stands depends on the engine: WebKitGTK's WebDriver session ends ("page crash or
  // hang") soon after a window that has been full screen is closed, so there it comes last; in
  // Firefox it keeps its place after the polling test, where it passes; later in the block (after
  // the end-room dialogs or the failed polls) its page has been seen to get no answer at all.
  function fullScreen() {
  test('full screen shows the stage at full height, or says the browser refused', { timeout: limit }, async (t) => {
      const r = await sharedRoom();
      // The forced refusal first: a real request that Firefox leaves unanswered can hold up the next page.
      for (const refused of [true, false]) {
        await withConsole(r, [], async (page) => {
          const count = await counted(r.tavelo);
          await statusBecomes(page, count);
          if (refused) await page.evaluate(() => (Element.prototype.requestFullscreen = () => Promise.reject(new TypeError('refused'))));
          const windowed = await page.evaluate(() => innerHeight);
          // The refusal stays in the status line only until the next poll's answer, about half a
          // second; on a loaded machine a check can come later than that, so every text the
          // line shows is recorded.
          await page.evaluate(() => {
            const status = document.getElementById('status');
            window.statusTexts = [];
            new MutationObserver(() => window.statusTexts.push(status.textContent)).observe(status, {
              childList: true,
              characterData: true,
              subtree: true,
            });
          });
          await page.click('#full');
          // An engine may refuse of its own accord (headless Firefox can, having no focus): then the
          // page must say so, just as when the refusal is forced.
          // Headless Firefox, whose tab may lack focus, can also leave the request unanswered; then
          // no page can show anything, and only the forced refusal is checked there.
          const outcome = await page
            .waitFor(
              () => (document.fullscreenElement?.id === 'stage' && 'full') || (window.statusTexts.includes('浏览器无法进入全屏。') && 'refused'),
              [],
              5000,
            )
            .catch((e) => (ctx.name === 'firefox' && !refused ? 'unanswered' : Promise.reject(e)));
          if (refused) assert.equal(outcome, 'refused');
          if (outcome === 'unanswered') return t.diagnostic('the engine left the full-screen request unanswered');
          if (outcome === 'refused') {
            await statusBecomes(page, count); // until the next poll
          } else {
            // The height follows once the engine has resized the element.
            await page.waitFor(() => document.getElementById('stage').clientHeight === innerHeight, [], 3000).catch(() => {});
            const heights = await page.evaluate(() => [document.getElementById('stage').clientHeight, innerHeight]);
            assert.equal(heights[0], heights[1]);
            assert.equal(await page.text('#status'), count);
            // Back to the window before the page goes: WebKitGTK's session does not survive a
            // window closed while it is full screen or on its way out of it.
            await page.evaluate(() => document.exitFullscreen());
            await page.waitFor((h) => !document.fullscreenElement && innerHeight === h, [windowed], 5000);
          }
        });
      }
    });
  }

  test('ending the room asks first, reports a failed end, and on success leaves only the closing text', { timeout: limit }, async () => {
    const r = await room();
    const page = await ctx.engine.newPage({ width: 1280, height: 720 });
    const quits = () => r.proxy.requests.filter(isQuit).map((q) => q.method);
    // WebDriver classic does not tell a dialog's type; there only the text is compared.
    const dialogs = (seen, expected) => {
      if (seen.every(([type]) => type === null)) expected = expected.map(([, text]) => [null, text]);
      assert.deepEqual(seen, expected);
    };
    const ask = ['confirm', '结束房间并断开所有观众？'];
    try {
      await page.goto(r.hostURL);
      const count = await counted(r.tavelo);
      await statusBecomes(page, count);

      // Cancelled: nothing is sent, nothing changes. Each confirmed try sends one end request; an
      // engine may send it once more on a fresh connection when the first was reset before any
      // answer (Chromium retries up to twice), which is the network layer, not the page.
      page.answerDialogs(false);
      await page.click('#quit');
      dialogs(await page.dialogs(1), [ask]);
      await sleep(300);
      assert.deepEqual(quits(), []);
      assert.ok(r.tavelo.running);

      // Confirmed but refused or unanswered: the host is told and the console carries on.
      await page.evaluate(() => {
        window.quitRequests = [];
        const fetch = window.fetch;
        window.fetch = (url, ...rest) => (url === 'quit' && window.quitRequests.push(url), fetch(url, ...rest));
      });
      for (const rule of [{ answer: { status: 403, body: '拒绝\n' } }, { drop: true }]) {
        const sent = quits().length;
        r.proxy.rules = [{ match: isQuit, ...rule }];
        page.answerDialogs(true);
        await page.click('#quit');
        dialogs(await page.dialogs(2), [ask, ['alert', '未能结束房间，请重试。']]);
        r.proxy.rules = [];
        const more = quits().length - sent;
        // Chromium also retries on each idle kept-alive connection it holds to the console
        // (the feed's and the moderation state's) before its fresh ones: so up to four on the
        // wire, for the page's one request counted below.
        assert.ok(rule.answer ? more === 1 : more >= 1 && more <= 4, `${more} end requests for one try (${JSON.stringify(rule)})`);
        assert.equal(await page.evaluate(() => window.quitRequests.splice(0).length), 1);
        assert.ok(r.tavelo.running);
        assert.equal(await page.evaluate(() => document.querySelectorAll('#stage, #quit, #status').length), 3);
      }
      await page.evaluate(() => (document.getElementById('status').textContent = ''));
      await statusBecomes(page, count);

      // Confirmed and accepted: the program ends with status 0 and the page shows only the closing text.
      const sent = quits().length;
      page.answerDialogs(true);
      await page.click('#quit');
      dialogs(await page.dialogs(1), [ask]);
      const end = await Promise.race([r.tavelo.exited, sleep(5000).then(() => 'still running')]);
      assert.deepEqual(end, { code: 0, signal: null });
      await sleep(1500);
      const body = await page.evaluate(() => [document.body.textContent, document.body.childElementCount]);
      assert.deepEqual(body, ['房间已结束，可以关闭此页。', 0]);
      // Counted from the end request on: a poll may be under way while the dialog is open.
      // Firefox sends one poll again and again within milliseconds once the program is gone
      // (its own retries of a refused connection); those count as the one poll they are.
      const ended = r.proxy.requests.filter(isQuit).at(-1).at;
      const feedsAfter = r.proxy.requests
        .filter((q) => isFeed(q) && q.at >= ended)
        .filter((q, i, after) => i === 0 || q.at - after[i - 1].at > 100).length;
      assert.ok(feedsAfter <= 1, `polling stopped, saw ${feedsAfter} feed requests`);
      assert.deepEqual(quits().slice(sent), ['POST']);
      assert.deepEqual([...new Set(quits())], ['POST']);
    } finally {
      await page.close();
    }
  });

  test('offers the overlay only where the program has one, and sends the host\'s choices to it', { timeout: limit }, async () => {
    const r = await sharedRoom();
    // This program has none (Linux): nothing of it shows.
    await withConsole(r, [], async (page) => {
      await statusBecomes(page, await counted(r.tavelo));
      assert.equal(await page.evaluate(() => document.getElementById('overlay').hidden), true);
    });
    // A program with one on two displays, as the proxy plays it.
    const overlay = { Displays: ['显示器 1（主）', '显示器 2'], On: false, Display: 1, Band: 1, Note: '' };
    const sent = [];
    let refuse = false;
    const answer = (req) => {
      if (req.method !== 'POST') return { body: JSON.stringify(overlay) + '\n' };
      sent.push(req.body);
      if (refuse) return { status: 409, body: '找不到这个显示器，请重新选择。\n' };
      if (req.body.startsWith('show=')) Object.assign(overlay, { On: true, Display: Number(req.body.slice(5)) });
      else if (req.body === 'hide') overlay.On = false;
      else overlay.Band = Number(req.body.slice(5));
      return { status: 204 };
    };
    // The proxy reads a rule's answer more than once per request: it is made once for each.
    let last = null;
    let made = null;
    const rule = {
      match: word('overlay'),
      get answer() {
        const req = r.proxy.requests.at(-1);
        if (req !== last) [last, made] = [req, answer(req)];
        return made;
      },
    };
    const controls = (page) =>
      page.evaluate(() => ({
        shown: !document.getElementById('overlay').hidden,
        on: document.getElementById('overlayOn').checked,
        displays: [...document.getElementById('overlayDisplay').options].map((o) => o.text),
        display: document.getElementById('overlayDisplay').value,
        band: [...document.getElementById('overlayBand').selectedOptions].map((o) => o.text)[0],
        note: document.getElementById('overlayNote').textContent,
      }));
    await withConsole(r, [rule], async (page) => {
      await page.waitFor(() => !document.getElementById('overlay').hidden, [], 5000);
      assert.deepEqual(await controls(page), {
        shown: true, on: false, displays: overlay.Displays, display: '1', band: '上方三分之一', note: '',
      });
      // Choosing a display while off sends nothing; ticking shows it there; the band follows.
      const sentBecomes = async (list) => {
        for (let i = 0; i < 100 && sent.length < list.length; i++) await sleep(50);
        assert.deepEqual(sent, list);
      };
      await page.select('#overlayDisplay', '2');
      await sleep(300);
      await sentBecomes([]);
      await page.click('#overlayOn');
      await sentBecomes(['show=2']);
      await page.select('#overlayBand', '3');
      await sentBecomes(['show=2', 'band=3']);
      // The program moved it (its display went away): the console shows where, and says why.
      Object.assign(overlay, { Display: 1, Note: '所选显示器已断开，弹幕改在主显示器上显示。' });
      await textBecomes(page, '#overlayNote', overlay.Note);
      assert.deepEqual(await controls(page), {
        shown: true, on: true, displays: overlay.Displays, display: '1', band: '全屏', note: overlay.Note,
      });
      // A display plugged in shows in the list.
      overlay.Displays = [...overlay.Displays, '显示器 3'];
      await page.waitFor(() => document.getElementById('overlayDisplay').options.length === 3, [], 5000);
      // Unticked: hidden. A show the program refuses is taken back, with the reason.
      await page.click('#overlayOn');
      await sentBecomes(['show=2', 'band=3', 'hide']);
      refuse = true;
      await page.click('#overlayOn');
      await textBecomes(page, '#overlayNote', '找不到这个显示器，请重新选择。');
      assert.equal((await controls(page)).on, false);
      assert.deepEqual(sent, ['show=2', 'band=3', 'hide', 'show=1']);
    });
  });

  test('is not drawn in a frame of a page of another origin', { skip: lan, timeout: limit }, async () => {
    const r = await room();
    const hostPath = new URL(r.hostURL).pathname;
    // The audience page straight from the program: another origin than the console behind its
    // proxy, which sees every request the frame makes.
    const page = await ctx.engine.newPage({ width: 1280, height: 720 });
    try {
      await page.goto(r.tavelo.roomURL);
      const seen = r.proxy.requests.length;
      const asked = () => r.proxy.requests.slice(seen).filter((q) => q.path.startsWith(hostPath));
      await page.evaluate((url) => {
        const frame = document.createElement('iframe');
        frame.id = 'framed';
        frame.src = url;
        document.body.append(frame);
      }, r.hostURL);
      // The engine fetches the console and drops it once its headers have come.
      const end = Date.now() + 5000;
      while (!asked().some((q) => q.path === hostPath && q.status === 200) && Date.now() < end) await sleep(50);
      assert.ok(asked().some((q) => q.path === hostPath && q.status === 200), 'the frame fetched the console');
      // A console drawn there would run its script, which asks for the invite list and the feed
      // at once and polls on.
      await sleep(2000);
      assert.deepEqual(asked().filter((q) => q.path !== hostPath).map((q) => q.path), [], 'the console ran in the frame');
      // Whatever the frame holds (nothing this page may read, or a blank page), it is no console.
      const status = await page.evaluate(() => {
        try {
          return document.getElementById('framed').contentDocument?.getElementById('status')?.textContent ?? null;
        } catch {
          return null;
        }
      });
      assert.equal(status, null);
    } finally {
      await page.close();
    }
  });
  if (ctx.name === 'webkit') fullScreen();
});
