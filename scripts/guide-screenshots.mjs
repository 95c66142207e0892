// Takes the screenshots of the host's guide (docs/images/*.png) from the real program in
// headless Chromium: the console at 1280×720 (its two columns on one screen) with its invite
// address, QR Code and a few messages in flight; the host's column at work (messages waiting
// for approval, a filtered one, a muted sender); and the phone page after a send and after a
// refused one. Run it inside a network namespace so that the console has an invite address to
// show:
//   tests/netns-run.sh node scripts/guide-screenshots.mjs
// TAVELO_BIN names the program (default build/tavelo). Only 127.0.0.1 is ever contacted.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { messenger, phones, request, sleep, startBrowser, startTavelo } from '../tests/browser/support.mjs';

const images = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'docs', 'images');
mkdirSync(images, { recursive: true });

const tavelo = await startTavelo();
const browser = await startBrowser();
try {
  if (!tavelo.invites?.length) throw new Error('no invite address: run inside tests/netns-run.sh');
  const post = messenger(tavelo);

  // The console as a laptop shows it, 1280×720: two columns on one screen, with messages in
  // flight across the stage, spaced so that each finds a lane at once.
  const host = await browser.newPage();
  await host.setViewport({ width: 1280, height: 720 });
  await host.goto(tavelo.hostURL);
  await host.waitForFunction(() => {
    const qr = document.getElementById('qr');
    return !qr.hidden && qr.complete && qr.naturalWidth > 0;
  });
  await host.waitForFunction(() => document.getElementById('status').textContent.startsWith('已接收 '));
  const shown = ['大家好！', '欢迎来到现场', '这个环节太有意思了', '主持人辛苦了', '期待下一个节目', '掌声送给台上的朋友'];
  for (const text of shown) {
    await post(text);
    await sleep(800);
  }
  await host.waitForFunction((n) => document.getElementById('status').textContent === `已接收 ${n} 条弹幕`, {}, shown.length);
  await sleep(400);
  await host.screenshot({ path: path.join(images, 'console.png') });

  // The host's column at work: a blocked word that caught a message, a sender muted (his
  // message struck through, with 恢复), and, with approval turned on, messages waiting in
  // 待审核, phones each on an address of their own.
  const phone_ = phones(tavelo);
  const act = async (body) => {
    const answer = await request(tavelo.hostURL + 'act', { method: 'POST', headers: { Origin: tavelo.origin }, body });
    if (answer.status !== 204) throw new Error(`act ${body}: ${answer.status}`);
  };
  const state = async () => JSON.parse((await request(tavelo.hostURL + 'moderation')).body);
  await request(tavelo.hostURL + 'words', { method: 'POST', headers: { Origin: tavelo.origin }, body: '广告\n加微信' });
  for (const [n, text] of [[1, '第二个节目好看'], [2, '加微信领红包！！'], [3, '刷屏刷屏刷屏'], [1, '想听返场'], [4, '灯光很美']])
    await phone_(n, text);
  const noisy = (await state()).Recent.find((m) => m.Text === '刷屏刷屏刷屏');
  await act('mute=' + noisy.Sender);
  await act('hold');
  for (const [n, text] of [[5, '能不能再来一首？'], [4, '后排听得很清楚']]) await phone_(n, text);
  if ((await state()).Held.length !== 2) throw new Error('two messages should wait for approval');
  await host.waitForFunction(
    () =>
      document.querySelectorAll('#held li').length === 2 &&
      document.querySelectorAll('#muted li').length === 1 &&
      document.querySelectorAll('#filtered li').length === 1 &&
      document.querySelectorAll('#recent .struck').length === 1,
  );
  // A window as tall as a 1920×1080 screen leaves to a browser, so that the recent list shows
  // its rows (at 720 px the other lists leave it about a row and a half); the pointer off the
  // lists, so that none holds still.
  await host.setViewport({ width: 1280, height: 960 });
  await host.mouse.move(5, 5);
  await sleep(300);
  await (await host.$('#moderation')).screenshot({ path: path.join(images, 'moderation.png') });
  await act('unhold');

  // The phone right after a send, its field emptied by the page.
  const phone = await browser.newPage();
  await phone.setViewport({ width: 390, height: 640 });
  await phone.goto(tavelo.roomURL);
  await phone.type('#m', '开场很精彩！');
  await phone.click('button');
  await phone.waitForFunction(
    () => document.querySelector('[role="status"]').textContent === '已发送' && document.querySelector('#m').value === '',
  );
  await phone.screenshot({ path: path.join(images, 'phone-sent.png') });

  // The same phone with the next message, sent right after someone else's: the room takes one
  // each 200 ms. On a busy machine the phone may still come first, so it tries again until it is
  // refused.
  await phone.type('#m', '请问下半场几点开始？');
  for (let attempt = 0; ; attempt++) {
    await sleep(300);
    const other = request(tavelo.roomURL, { method: 'POST', headers: { Origin: tavelo.origin }, body: '加油！' });
    await phone.click('button');
    await other;
    await phone.waitForFunction(() => document.querySelector('#m').value === '' || document.querySelector('[role="status"]').textContent !== '已发送');
    if ((await phone.$eval('[role="status"]', (e) => e.textContent.trim())) === '请稍后重试') break;
    if (attempt === 10) throw new Error('the phone was never refused');
    await phone.type('#m', '请问下半场几点开始？');
  }
  await phone.screenshot({ path: path.join(images, 'phone-retry.png') });
  console.log(`screenshots written to ${images}`);
} finally {
  await browser.close();
  await tavelo.stop();
}
