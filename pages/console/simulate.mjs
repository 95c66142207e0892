// Runs the stage's launcher on a clock of its own, without a browser: messages arrive at given
// times, and every flight is recorded. For the launcher's tests and the capacity table.
import { createRequire } from 'node:module';

const launch = createRequire(import.meta.url)('./stage.js');

// A message's width and height in px at fontSize, as a browser draws bold system-ui: a CJK
// character about one em wide, a Latin one about 0.55 em; one line about 1.15 em tall.
export function measure(text, fontSize) {
  let ems = 0;
  for (const c of text) ems += c.codePointAt(0) > 0x2e80 ? 1 : 0.55;
  return { width: ems * fontSize, height: 1.15 * fontSize };
}

// A mix of what a lively hall sends, from a seeded generator: 2 to 40 characters, one in
// fifty of 100; half Chinese, half Latin.
export function messages(count, seed = 1) {
  let s = seed;
  const next = () => ((s = (s * 1103515245 + 12345) % 2147483648) / 2147483648);
  return Array.from({ length: count }, () => {
    const length = next() < 0.02 ? 100 : 2 + Math.floor(next() * 39);
    return (next() < 0.5 ? '弹' : 'a').repeat(length);
  });
}

// Runs arrivals ([time ms, text]…, by time) through a launcher on a stage of stage = { width,
// height } with settings { speed, size, lanes }; until every message has started, or limit ms.
// Without rush, the launcher keeps the chosen lanes and time however many wait. Returns the
// flights ({ seq, text, at, arrived, lane, top, height, width, duration, travel })
// in the order they started.
export function simulate(arrivals, stage, settings, { limit = 600_000, rush = true } = {}) {
  let now = 0;
  const timers = new Map();
  let nextTimer = 0;
  const flights = [];
  const arrivedAt = new Map();
  const launcher = new launch.Launcher(
    {
      now: () => now,
      size: () => stage,
      measure,
      fly: (item, { lane, fontSize, duration, at, top }) => {
        const { width, height } = measure(item.text, fontSize);
        // top comes in % of the stage's height, as the page sets it.
        flights.push({ seq: item.seq, text: item.text, arrived: arrivedAt.get(item.seq), at, lane, top: (top * stage.height) / 100, height, width, duration, travel: stage.width + width });
      },
      unfly: () => {},
      later: (fn, ms) => (timers.set(++nextTimer, [now + ms, fn]), nextTimer),
      cancel: (h) => timers.delete(h),
    },
    () => settings,
    { rush },
  );
  let i = 0;
  while (now <= limit) {
    const due = [...timers.entries()].sort((a, b) => a[1][0] - b[1][0])[0];
    const arrival = i < arrivals.length ? arrivals[i][0] : Infinity;
    if (!due && arrival === Infinity) break;
    if (due && due[1][0] <= arrival) {
      now = due[1][0];
      timers.delete(due[0]);
      due[1][1]();
    } else {
      now = arrival;
      arrivedAt.set(i + 1, now);
      launcher.add(i + 1, arrivals[i][1]);
      i += 1;
    }
  }
  return { flights, launcher };
}

// Pairs of flights that touch on the stage: sharing lines, and at some moment of both flights
// closer than gap px (or crossing). Positions are checked every 10 ms from the left edges'
// own motion, whatever rule placed them.
export function overlaps(flights, gap = 0) {
  const found = [];
  const left = (f, t) => f.travel - f.width - (f.travel * (t - f.at)) / f.duration;
  for (let a = 0; a < flights.length; a++) {
    for (let b = a + 1; b < flights.length; b++) {
      const [f, g] = [flights[a], flights[b]];
      if (f.top + f.height <= g.top + 0.5 || g.top + g.height <= f.top + 0.5) continue;
      const from = Math.max(f.at, g.at);
      const to = Math.min(f.at + f.duration, g.at + g.duration);
      for (let t = from; t <= to; t += 10) {
        const [x, y] = [left(f, t), left(g, t)];
        // Each spans [x, x + width]; the stage's part is [0, stage width].
        const apart = x < y ? y - (x + f.width) : x - (y + g.width);
        if (apart < gap - 0.01) {
          found.push([f.seq, g.seq, t, apart]);
          break;
        }
      }
    }
  }
  return found;
}
