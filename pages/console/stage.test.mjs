// The stage's layout rule and launcher, without a browser.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';
import { measure, messages, overlaps, simulate } from './simulate.mjs';

const launch = createRequire(import.meta.url)('./stage.js');
const layout = JSON.parse(readFileSync(new URL('layout_cases.json', import.meta.url)));

test('the layout rule places each case as the shared table says', () => {
  for (const c of layout.cases) {
    const got = launch.place({ ...layout.stage, flying: c.flying, width: c.width, height: c.height, now: c.now, pitch: c.pitch ?? 0 });
    assert.equal(got.lane, c.expect.lane, c.name);
    if ('top' in c.expect) assert.equal(got.top, c.expect.top, c.name);
    assert.ok(Math.abs(got.at - c.expect.at) < 1e-6, `${c.name}: at ${got.at}, expected ${c.expect.at}`);
  }
});

test('crossings shorten evenly while messages wait, to a third of the chosen time at most', () => {
  for (const [waiting, ms] of [[0, 8000], [4, 8000 * (2 / 3)], [8, 8000 / 3], [300, 8000 / 3]]) {
    assert.ok(Math.abs(launch.crossingTime(8000, waiting) - ms) < 1e-9, `${waiting} waiting`);
  }
});

// A lively minute: the room's full pace, five messages a second, of a realistic mix.
const minute = messages(300).map((text, i) => [i * 200, text]);
const defaults = { speed: 8, size: 36, lanes: 4 };

test('a burst of 32 at once flies in arrival order without two messages ever touching', () => {
  for (const settings of [defaults, { speed: 5, size: 48, lanes: 6 }, { speed: 12, size: 24, lanes: 2 }]) {
    const { flights } = simulate(messages(32, 7).map((text) => [0, text]), { width: 752, height: 274 }, settings);
    assert.equal(flights.length, 32);
    assert.deepEqual(flights.map((f) => f.seq), Array.from({ length: 32 }, (_, i) => i + 1), 'arrival order');
    assert.deepEqual(overlaps(flights, settings.size - 0.01), [], JSON.stringify(settings));
  }
});

test('at the full pace for a minute the windowed queue drains within 30 s, and nothing touches', () => {
  const { flights, launcher } = simulate(minute, { width: 752, height: 274 }, defaults);
  assert.equal(flights.length, 300, 'every message flies once');
  assert.equal(launcher.waiting(), 0);
  const drained = Math.max(...flights.map((f) => f.at)) - minute.at(-1)[0];
  assert.ok(drained <= 30_000, `the last started ${drained} ms after the last arrived`);
  assert.ok(flights.every((f) => f.duration >= 8000 / 3 - 1e-9));
  assert.deepEqual(overlaps(flights, defaults.size - 0.01), []);
});

test('full screen at 1920×1080 keeps the full pace waiting under 2 s (p95), at the chosen time when calm', () => {
  const { flights } = simulate(minute, { width: 1920, height: 1080 }, defaults);
  const waits = flights.map((f) => f.at - f.arrived).sort((a, b) => a - b);
  const p95 = waits[Math.floor(waits.length * 0.95)];
  assert.ok(p95 < 2000, `p95 wait ${p95} ms`);
  assert.deepEqual(overlaps(flights, defaults.size - 0.01), []);
  // A calm room: one message every 2 s always finds a lane and takes the chosen time.
  const calm = simulate(messages(20, 3).map((text, i) => [i * 2000, text]), { width: 1920, height: 1080 }, defaults).flights;
  assert.ok(calm.every((f) => f.duration === 8000 && f.at === f.arrived), JSON.stringify(calm.map((f) => [f.duration, f.at - f.arrived])));
});

test('the launcher pauses, takes messages off, and puts a restored one first', () => {
  const flown = [];
  const unflown = [];
  let now = 0;
  const timers = [];
  const launcher = new launch.Launcher(
    {
      now: () => now,
      // One lane and no room for more: every message waits for the one ahead.
      size: () => ({ width: 1000, height: 50 }),
      measure,
      fly: (item) => flown.push(item.seq),
      unfly: (seq) => unflown.push(seq),
      later: (fn, ms) => timers.push([now + ms, fn]),
      cancel: () => {},
    },
    () => ({ speed: 8, size: 36, lanes: 1 }),
  );
  launcher.setPaused(true);
  for (const seq of [1, 2, 3, 4]) launcher.add(seq, '消息' + seq);
  launcher.add(2, '消息2'); // a message already waiting is not queued twice
  assert.deepEqual([flown, launcher.waiting()], [[], 4]);
  launcher.add(9, '恢复的', true);
  launcher.add(8, '又一条');
  launcher.promote(8);
  launcher.setPaused(false);
  // One lane: the head flies, the rest wait for it to enter.
  assert.deepEqual(flown, [8]);
  const taken = launcher.remove((seq) => seq === 8 || seq === 3);
  assert.deepEqual([taken.map((m) => m.seq), unflown], [[8, 3], [8]]);
  // The lane freed by the take-down goes to the next at once.
  assert.deepEqual(flown, [8, 9]);
  while (timers.length) {
    timers.sort((a, b) => a[0] - b[0]);
    const [at, fn] = timers.shift();
    now = at;
    fn();
  }
  assert.deepEqual(flown, [8, 9, 1, 2, 4]);
});
