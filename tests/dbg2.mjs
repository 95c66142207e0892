import { readFileSync } from 'node:fs';
import { sleep, startBrowser } from './browser/support.mjs';
const b = await startBrowser();
const html = readFileSync(new URL('../pages/console.html', import.meta.url), 'utf8').replace(/<script>[\s\S]*<\/script>/, '');
const variants = {
  asIs: '',
  noShadow: '#stage span { text-shadow: none; }',
  willChange: '#stage span { will-change: transform; }',
  fixedDistance: '@keyframes fly { to { transform: translateX(calc(-100% - 1900px)); } }',
};
try {
  for (const [name, css] of Object.entries(variants)) {
    const page = await b.context.newPage();
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.setContent(html.replace('</style>', css + '</style>'));
    const r = await page.evaluate(async () => {
      const stage = document.getElementById('stage');
      let frames = 0, lane = 0; const f = () => { frames++; requestAnimationFrame(f); }; requestAnimationFrame(f);
      const show = (n) => { const s = document.createElement('span'); const c = []; for (let i = 0; i < 100; i++) c.push(0x4e00 + ((n * 31 + i * 97) % 20000)); s.textContent = String.fromCodePoint(...c); s.style.top = (lane++ % 6) * 80 / 6 + '%'; s.style.fontSize = '48px'; s.style.animationDuration = '5s'; s.style.setProperty('--distance', stage.clientWidth + 'px'); s.addEventListener('animationend', () => s.remove()); stage.append(s); };
      const t0 = performance.now(); let n = 0;
      await new Promise((done) => { const iv = setInterval(() => { show(n++); if (n >= 75) { clearInterval(iv); done(); } }, 200); });
      return { frames, secs: (performance.now() - t0) / 1000, on: stage.childElementCount };
    });
    console.log(name, JSON.stringify(r));
    await page.close();
  }
} finally { await b.close(); }
