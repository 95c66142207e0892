// The audience page on a phone-sized screen in each engine, sending to the real program through
// the fault proxy, which also records what the page sent.
import assert from 'node:assert/strict';
import { before, test } from 'node:test';
import { normalised, perEngine } from './engines.mjs';
import { feed, inviteSkip, request, roomKeeper, sleep } from './support.mjs';

// Bounds each test; the waits inside have tighter bounds of their own.
const limit = 60_000;
const phone = { width: 390, height: 844 };
const lost = '连接中断，请检查 Wi-Fi 后重试。';

// Without a private address the program hands out no invite, and there is no room page to open.
const skip = await inviteSkip();

perEngine('audience page', (ctx) => {
  let tavelo, proxy, page, room;
  // The room takes one message per 200 ms; every send of these tests keeps that distance.
  let lastSend = 0;

  const rooms = roomKeeper();
  ctx.cleanup = rooms.stopAll;
  before(async () => {
    ({ tavelo, proxy, roomURL: room } = await rooms.open());
    if (room) page = await ctx.engine.newPage(phone);
  });

  const posts = () => proxy.requests.filter((r) => r.method === 'POST');
  const statusText = () => page.text('[role="status"]');
  async function statusBecomes(text) {
    await page.waitFor((t) => document.querySelector('[role="status"]').textContent === t, [text]).catch(() => {});
    assert.equal(await statusText(), text);
  }
  const pace = async () => {
    const wait = lastSend + 230 - Date.now();
    if (wait > 0) await sleep(wait);
  };
  // Waits until the proxy has seen n posts in all; returns the last.
  async function posted(n) {
    for (let i = 0; i < 100 && posts().length < n; i++) await sleep(50);
    assert.equal(posts().length, n, 'posts sent');
    return posts()[n - 1];
  }
  // Waits until the answer to req has begun to arrive at the proxy.
  async function answered(req) {
    for (let i = 0; i < 100 && req.status === undefined; i++) await sleep(50);
    return req;
  }
  // Presses the send button and returns the request it made, by default once its answer has begun.
  async function send({ wait = true } = {}) {
    await pace();
    const before = posts().length;
    await page.click('button');
    const req = await posted(before + 1);
    lastSend = Date.now();
    return wait ? answered(req) : req;
  }

  test('is one self-contained document of the expected shape', { skip, timeout: limit }, async () => {
    const raw = await request(tavelo.roomURL);
    assert.equal(raw.status, 200);
    assert.ok(raw.body.startsWith('<!doctype html>\n'), 'page starts with the lowercase doctype');
    assert.equal(raw.headers['content-type'], 'text/html; charset=utf-8');

    const seen = proxy.requests.length;
    await page.goto(room);
    const shape = await page.evaluate(() => {
      const tags = (el) => [...el.children].map((c) => c.tagName);
      const m = document.getElementById('m');
      return {
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]').content,
        title: document.title,
        body: tags(document.body),
        form: tags(document.querySelector('form')),
        texts: [...document.querySelectorAll('h1, label, button')].map((e) => e.textContent),
        labelFor: document.querySelector('label').htmlFor,
        field: [m.maxLength, m.rows, m.required, m.value],
        button: document.querySelector('button').type,
        status: [document.querySelector('body > p').getAttribute('role'), document.querySelector('body > p').textContent],
        // WebKit lists the browser's own icon request here; it is not the page's doing.
        loaded: performance.getEntriesByType('resource').map((e) => e.name).filter((n) => !n.endsWith('/favicon.ico')),
      };
    });
    assert.deepEqual(shape, {
      lang: 'zh-CN',
      charset: 'UTF-8',
      viewport: 'width=device-width,initial-scale=1',
      title: '给现场发弹幕 · Tavelo',
      body: ['H1', 'FORM', 'P', 'SCRIPT'],
      form: ['LABEL', 'TEXTAREA', 'BUTTON'],
      texts: ['给现场发弹幕', '你想说什么？', '发送弹幕'],
      labelFor: 'm',
      field: [100, 4, true, ''],
      button: 'submit',
      status: ['status', ''],
      loaded: [],
    });
    // The page loads nothing else; the browser's own icon request is not the page's doing.
    const asked = proxy.requests.slice(seen).filter((r) => r.path !== '/favicon.ico');
    assert.deepEqual(asked.map((r) => [r.method, r.path]), [['GET', new URL(room).pathname]]);
  });

  test('sends the text exactly as typed, confirms it and empties the field', { skip, timeout: limit }, async () => {
    const cases = [
      'hello',
      '<b>粗体</b> & "引号" \'单引号\' <script>alert(1)</script>',
      '第一行\n第二行\n\t缩进',
      '  前后的空白也照样发出  \n',
      '😀👍🏽 中文 ①',
    ];
    for (const text of cases) {
      await page.goto(room);
      await page.fill('#m', text);
      const req = await send();
      assert.equal(req.path, new URL(room).pathname);
      assert.equal(req.body, text, 'body is the raw field value');
      assert.equal(req.origin, proxy.origin);
      assert.equal(req.status, 204);
      await statusBecomes('已发送');
      assert.equal(await page.value('#m'), '', 'field emptied after acceptance');
      const { Messages } = await feed(tavelo);
      assert.equal(Messages.at(-1), text.trim(), 'the room got the message');
    }
  });

  test('a second accepted send shows the same confirmation again', { skip, timeout: limit }, async () => {
    await page.goto(room);
    for (const text of ['第一条', '第二条']) {
      await page.fill('#m', text);
      assert.equal((await send()).status, 204);
      await statusBecomes('已发送');
      assert.equal(await page.value('#m'), '');
    }
  });

  test('a refused message shows the server answer as text and keeps the field', { skip, timeout: limit }, async () => {
    for (const text of ['   ', '\n\u3000\t\n']) {
      await page.goto(room);
      await page.fill('#m', text);
      const req = await send();
      assert.equal(req.body, text);
      assert.equal(req.status, 400);
      await statusBecomes('请输入 1 至 100 个字\n');
      assert.equal(await page.value('#m'), text);
    }
  });

  test('a send refused for its origin shows that answer and keeps the field', { skip, timeout: limit }, async () => {
    await page.goto(room);
    await page.fill('#m', '别处来的');
    proxy.rules = [{ match: (r) => r.method === 'POST', answer: { status: 403, body: '请求无效\n' } }];
    try {
      assert.equal((await send()).status, 403);
      await statusBecomes('请求无效\n');
      assert.equal(await page.value('#m'), '别处来的');
    } finally {
      proxy.rules = [];
    }
  });

  test('a send right after another accepted message is told to retry, and a retry gets through', { skip, timeout: limit }, async () => {
    await page.goto(room);
    await page.fill('#m', '抢答');
    await pace();
    // Another phone's message lands first; the press follows within a few milliseconds.
    const before = posts().length;
    await page.evaluate(async () => {
      await fetch(location.pathname, { method: 'POST', body: '别的手机' });
      document.querySelector('button').click();
    });
    const req = await answered(await posted(before + 2));
    assert.deepEqual(posts().slice(before).map((r) => r.body), ['别的手机', '抢答']);
    assert.equal(req.status, 429);
    lastSend = Date.now();
    await statusBecomes('请稍后重试\n');
    assert.equal(await page.value('#m'), '抢答');

    assert.equal((await send()).status, 204);
    await statusBecomes('已发送');
    assert.equal(await page.value('#m'), '');
  });

  test('an empty field sends nothing', { skip, timeout: limit }, async () => {
    await page.goto(room);
    const before = posts().length;
    await page.click('button');
    await sleep(500);
    assert.equal(posts().length, before);
    assert.equal(await page.evaluate(() => document.getElementById('m').validity.valueMissing), true);
    assert.equal(await statusText(), '');
  });

  test('the field takes at most 100 characters, and those 100 are accepted', { skip, timeout: limit }, async () => {
    await page.goto(room);
    const typed = '弹'.repeat(60) + 'x'.repeat(45);
    await page.type('#m', typed);
    assert.equal(await page.value('#m'), typed.slice(0, 100));
    assert.equal((await send()).status, 204);
    assert.equal((await feed(tavelo)).Messages.at(-1), typed.slice(0, 100));
  });

  test('a page opened with a query and a fragment posts to the bare path', { skip, timeout: limit }, async () => {
    await page.goto(room + '?q=1#frag');
    await page.fill('#m', '带参数');
    const req = await send();
    assert.equal(req.path, new URL(room).pathname);
    assert.equal(req.status, 204);
    await statusBecomes('已发送');
  });

  test('text typed while a send is under way stays in the field', { skip, timeout: limit }, async () => {
    await page.goto(room);
    let release;
    proxy.rules = [{ match: (r) => r.method === 'POST', hold: new Promise((r) => (release = r)) }];
    try {
      await page.fill('#m', '第一句');
      assert.equal((await send({ wait: false })).body, '第一句');
      await page.fill('#m', '第二句还没发');
      release();
      await statusBecomes('已发送');
      assert.equal(await page.value('#m'), '第二句还没发');
    } finally {
      release();
      proxy.rules = [];
    }
  });

  test('a second press while the same text is under way sends nothing more; another text is sent', { skip, timeout: limit }, async () => {
    await page.goto(room);
    let release;
    proxy.rules = [{ match: (r) => r.method === 'POST', hold: new Promise((r) => (release = r)) }];
    try {
      await page.fill('#m', '双击');
      const first = posts().length;
      await send({ wait: false });
      await page.click('button');
      await sleep(500);
      assert.deepEqual(posts().slice(first).map((r) => r.body), ['双击'], 'the same text went once');
      assert.equal(await page.evaluate(() => document.querySelector('button').disabled), false);

      await page.fill('#m', '另一句');
      await send({ wait: false });
      assert.deepEqual(posts().slice(first).map((r) => r.body), ['双击', '另一句']);
      release();
      await statusBecomes('已发送');
      await answered(posts().at(-1));
      assert.deepEqual(posts().slice(first).map((r) => r.status), [204, 204]);
      assert.deepEqual((await feed(tavelo)).Messages.slice(-2), ['双击', '另一句']);
      assert.equal(await page.value('#m'), '');

      // Once its answer is in, the same text can be sent again.
      await page.fill('#m', '双击');
      assert.equal((await send()).body, '双击');
      await statusBecomes('已发送');
    } finally {
      release();
      proxy.rules = [];
    }
  });

  test('a send whose answer is lost says so and keeps the text; the next send works', { skip, timeout: limit }, async () => {
    // Cut off after the program took the message, and the network gone altogether.
    const outages = [
      ['reset', () => (proxy.rules = [{ match: (r) => r.method === 'POST', reset: 0 }]), () => (proxy.rules = [])],
      ['offline', () => proxy.down(), () => proxy.up()],
    ];
    for (const [name, down, up] of outages) {
      await page.goto(room);
      await page.fill('#m', `断网时发的 ${name}`);
      await page.evaluate(() => (document.querySelector('[role="status"]').textContent = ''));
      await pace();
      down();
      try {
        await page.click('button');
        lastSend = Date.now();
        await statusBecomes(lost);
        assert.equal(await page.value('#m'), `断网时发的 ${name}`, name);
      } finally {
        up();
      }
      await page.fill('#m', `恢复后 ${name}`);
      assert.equal((await send()).status, 204, name);
      await statusBecomes('已发送');
      assert.equal(await page.value('#m'), '');
    }
  });

  test('looks as designed on a phone', { skip, timeout: limit }, async () => {
    await page.goto(room);
    await page.fill('#m', '今晚的演出太棒了！');
    await send();
    await statusBecomes('已发送');
    await page.fill('#m', '再来一首');
    await page.screenshot('audience-phone');

    const look = await page.evaluate(() => {
      const css = (sel, ...props) => {
        const s = getComputedStyle(document.querySelector(sel));
        return Object.fromEntries(props.map((p) => [p, s.getPropertyValue(p)]));
      };
      const sizing = [...document.querySelectorAll('body, body *')].map((e) => getComputedStyle(e).boxSizing);
      const common = ['width', 'padding', 'font-size', 'font-family', 'border-radius'];
      return {
        sizing: [...new Set(sizing)],
        body: css('body', 'width', 'margin-top', 'margin-bottom', 'font-size', 'font-family', 'color', 'background-color'),
        // Centred: the side margins are equal (Firefox reports them as "auto", so they are measured).
        sides: (() => {
          const r = document.body.getBoundingClientRect();
          return Math.abs(r.left - (document.documentElement.clientWidth - r.right)) < 0.5;
        })(),
        field: css('#m', ...common),
        button: css('button', ...common, 'margin', 'background-color', 'color', 'border-style'),
        viewport: [innerWidth, innerHeight],
      };
    });
    // WebKitGTK's window cannot be as narrow as a phone; the column follows whatever width it got.
    // Engines lay out in fractions of a pixel of their own: lengths are compared to 0.1px.
    const [w, h] = look.viewport;
    assert.ok(w <= 460 && w >= phone.width, `phone-sized viewport: ${look.viewport}`);
    const column = `${(w * 90) / 100}px`; // 90%, below 460
    const expected = {
      sizing: ['border-box'],
      body: {
        width: column,
        'margin-top': `${(h * 12) / 100}px`,
        'margin-bottom': `${(h * 12) / 100}px`,
        'font-size': '18px',
        'font-family': 'system-ui',
        color: 'rgb(25, 21, 51)',
        'background-color': 'rgb(244, 241, 255)',
      },
      sides: true,
      field: { width: column, padding: '16px', 'font-size': '18px', 'font-family': 'system-ui', 'border-radius': '12px' },
      button: {
        width: column,
        padding: '16px',
        'font-size': '18px',
        'font-family': 'system-ui',
        'border-radius': '12px',
        margin: '15px 0px',
        'background-color': 'rgb(82, 53, 213)',
        color: 'rgb(255, 255, 255)',
        'border-style': 'none',
      },
      viewport: [w, h],
    };
    assert.deepEqual(normalised(look), normalised(expected));

    // On a wide screen the column stops at 460px and stays centred.
    const [wideW] = await page.viewport(1200, 800);
    const wide = await page.evaluate(() => document.body.getBoundingClientRect().toJSON());
    assert.equal(wide.width, 460);
    assert.equal(wide.left, (wideW - 460) / 2);
    await page.viewport(phone.width, phone.height);
  });

  // Ends the program, so it stays the last test of this block.
  test('after the room has ended a send reports the broken connection and keeps the text', { skip, timeout: limit }, async () => {
    await page.goto(room);
    await page.fill('#m', '还有人吗');
    const quit = await request(tavelo.hostURL + 'quit', { method: 'POST', headers: { Origin: tavelo.origin } });
    assert.equal(quit.status, 204);
    const end = await Promise.race([tavelo.exited, sleep(5000).then(() => 'still running')]);
    assert.deepEqual(end, { code: 0, signal: null });

    await page.click('button');
    await statusBecomes(lost);
    assert.equal(await page.value('#m'), '还有人吗');
  });
});
