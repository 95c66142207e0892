// The audience page in a phone-sized Chromium, sending to the real program.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { browserForFile, feed, request, screenshotPath, sleep, startTavelo } from './support.mjs';

const tavelo = await startTavelo();
process.once('exit', () => tavelo.stop());
const skip = tavelo.roomURL ? false : 'no invite address: run under tests/netns-run.sh';

let page;
// The room takes one message per 200 ms; every send of these tests keeps that distance.
let lastSend = 0;

const browser = browserForFile(() => tavelo.stop());
before(async () => {
  page = await (await browser()).context.newPage();
  await page.setViewportSize({ width: 390, height: 844 });
});

const statusText = () => page.locator('[role="status"]').textContent();

async function statusBecomes(text) {
  await page
    .waitForFunction((t) => document.querySelector('[role="status"]').textContent === t, text, { timeout: 5000 })
    .catch(() => {});
  assert.equal(await statusText(), text);
}

// Presses the send button and returns the request it made and its answer.
async function send() {
  const wait = lastSend + 230 - Date.now();
  if (wait > 0) await sleep(wait);
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST', { timeout: 5000 }),
    page.click('button'),
  ]);
  const res = await req.response();
  lastSend = Date.now();
  return { req, res };
}

// Bounds each test; the waits inside have tighter bounds of their own.
const limit = 60_000;

describe('audience page', { skip }, () => {
  test('is one self-contained document of the expected shape', { timeout: limit }, async () => {
    const raw = await request(tavelo.roomURL);
    assert.equal(raw.status, 200);
    assert.ok(raw.body.startsWith('<!doctype html>\n'), 'page starts with the lowercase doctype');
    assert.equal(raw.headers['content-type'], 'text/html; charset=utf-8');

    const loaded = [];
    page.on('request', (r) => loaded.push(r.url()));
    await page.goto(tavelo.roomURL);
    page.removeAllListeners('request');
    assert.deepEqual(loaded, [tavelo.roomURL], 'the page loads nothing else');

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
    });
  });

  test('sends the text exactly as typed, confirms it and empties the field', { timeout: limit }, async () => {
    const cases = [
      'hello',
      '<b>粗体</b> & "引号" \'单引号\' <script>alert(1)</script>',
      '第一行\n第二行\n\t缩进',
      '  前后的空白也照样发出  \n',
      '😀👍🏽 中文 ①',
    ];
    for (const text of cases) {
      await page.goto(tavelo.roomURL);
      await page.fill('#m', text);
      const { req, res } = await send();
      assert.equal(req.url(), tavelo.roomURL);
      assert.equal(req.postData(), text, 'body is the raw field value');
      assert.equal((await req.allHeaders()).origin, tavelo.origin);
      assert.equal(res.status(), 204);
      await statusBecomes('已发送');
      assert.equal(await page.inputValue('#m'), '', 'field emptied after acceptance');
      const { Messages } = await feed(tavelo);
      assert.equal(Messages.at(-1), text.trim(), 'the room got the message');
    }
  });

  test('a second accepted send shows the same confirmation again', { timeout: limit }, async () => {
    await page.goto(tavelo.roomURL);
    for (const text of ['第一条', '第二条']) {
      await page.fill('#m', text);
      assert.equal((await send()).res.status(), 204);
      await statusBecomes('已发送');
      assert.equal(await page.inputValue('#m'), '');
    }
  });

  test('a refused message shows the server answer as text and keeps the field', { timeout: limit }, async () => {
    for (const text of ['   ', '\n\u3000\t\n']) {
      await page.goto(tavelo.roomURL);
      await page.fill('#m', text);
      const { req, res } = await send();
      assert.equal(req.postData(), text);
      assert.equal(res.status(), 400);
      await statusBecomes('请输入 1 至 100 个字\n');
      assert.equal(await page.inputValue('#m'), text);
    }
  });

  test('a send right after another accepted message is told to retry, and a retry gets through', { timeout: limit }, async () => {
    await page.goto(tavelo.roomURL);
    await page.fill('#m', '抢答');
    await sleep(230);
    // Another phone's message lands first; the press follows within a few milliseconds.
    const [req] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && r.postData() === '抢答'),
      page.evaluate(async () => {
        await fetch(location.pathname, { method: 'POST', body: '别的手机' });
        document.querySelector('button').click();
      }),
    ]);
    assert.equal((await req.response()).status(), 429);
    lastSend = Date.now();
    await statusBecomes('请稍后重试\n');
    assert.equal(await page.inputValue('#m'), '抢答');

    assert.equal((await send()).res.status(), 204);
    await statusBecomes('已发送');
    assert.equal(await page.inputValue('#m'), '');
  });

  test('an empty field sends nothing', { timeout: limit }, async () => {
    await page.goto(tavelo.roomURL);
    let posts = 0;
    page.on('request', (r) => (posts += r.method() === 'POST' ? 1 : 0));
    await page.click('button');
    await sleep(500);
    page.removeAllListeners('request');
    assert.equal(posts, 0);
    assert.equal(await page.evaluate(() => document.getElementById('m').validity.valueMissing), true);
    assert.equal(await statusText(), '');
  });

  test('the field takes at most 100 characters, and those 100 are accepted', { timeout: limit }, async () => {
    await page.goto(tavelo.roomURL);
    const typed = '弹'.repeat(60) + 'x'.repeat(45);
    await page.locator('#m').pressSequentially(typed);
    const value = await page.inputValue('#m');
    assert.equal(value, typed.slice(0, 100));
    assert.equal((await send()).res.status(), 204);
    assert.equal((await feed(tavelo)).Messages.at(-1), typed.slice(0, 100));
  });

  test('a page opened with a query and a fragment posts to the bare path', { timeout: limit }, async () => {
    await page.goto(tavelo.roomURL + '?q=1#frag');
    await page.fill('#m', '带参数');
    const { req, res } = await send();
    assert.equal(req.url(), tavelo.roomURL);
    assert.equal(res.status(), 204);
    await statusBecomes('已发送');
  });

  test('looks as designed on a phone', { timeout: limit }, async () => {
    await page.goto(tavelo.roomURL);
    await page.fill('#m', '今晚的演出太棒了！');
    await send();
    await statusBecomes('已发送');
    await page.fill('#m', '再来一首');
    await page.screenshot({ path: screenshotPath('audience-phone.png'), fullPage: true });

    const look = await page.evaluate(() => {
      const css = (sel, ...props) => {
        const s = getComputedStyle(document.querySelector(sel));
        return Object.fromEntries(props.map((p) => [p, s.getPropertyValue(p)]));
      };
      const sizing = [...document.querySelectorAll('body, body *')].map((e) => getComputedStyle(e).boxSizing);
      const common = ['width', 'padding', 'font-size', 'font-family', 'border-radius'];
      return {
        sizing: [...new Set(sizing)],
        body: css('body', 'width', 'margin', 'font-size', 'font-family', 'color', 'background-color'),
        field: css('#m', ...common),
        button: css('button', ...common, 'margin', 'background-color', 'color', 'border-style'),
        viewport: [innerWidth, innerHeight],
      };
    });
    const vh12 = `${(844 * 12) / 100}px`;
    assert.deepEqual(look, {
      sizing: ['border-box'],
      body: {
        width: '351px', // 90% of 390, below 460
        margin: `${vh12} 19.5px`,
        'font-size': '18px',
        'font-family': 'system-ui',
        color: 'rgb(25, 21, 51)',
        'background-color': 'rgb(244, 241, 255)',
      },
      field: { width: '351px', padding: '16px', 'font-size': '18px', 'font-family': 'system-ui', 'border-radius': '12px' },
      button: {
        width: '351px',
        padding: '16px',
        'font-size': '18px',
        'font-family': 'system-ui',
        'border-radius': '12px',
        margin: '15px 0px',
        'background-color': 'rgb(82, 53, 213)',
        color: 'rgb(255, 255, 255)',
        'border-style': 'none',
      },
      viewport: [390, 844],
    });

    // On a wide screen the column stops at 460px and stays centred.
    await page.setViewportSize({ width: 1200, height: 800 });
    const wide = await page.evaluate(() => document.body.getBoundingClientRect().toJSON());
    assert.equal(wide.width, 460);
    assert.equal(wide.left, (1200 - 460) / 2);
    await page.setViewportSize({ width: 390, height: 844 });
  });

  // Ends the program, so it stays the last test of this file.
  test('after the room has ended a send reports the broken connection and keeps the text', { timeout: limit }, async () => {
    await page.goto(tavelo.roomURL);
    await page.fill('#m', '还有人吗');
    const quit = await request(tavelo.hostURL + 'quit', { method: 'POST', headers: { Origin: tavelo.origin } });
    assert.equal(quit.status, 204);
    const end = await Promise.race([tavelo.exited, sleep(5000).then(() => 'still running')]);
    assert.deepEqual(end, { code: 0, signal: null });

    await page.click('button');
    await statusBecomes('连接中断，请检查 Wi-Fi 后重试。');
    assert.equal(await page.inputValue('#m'), '还有人吗');
  });
});
