// What the stage carries, in messages a second, for every choice of speed, size and lanes, on a
// full-screen stage of 1280×720 and of 1920×1080 and on the console's windowed stage at those
// window widths: the console's own launcher on a clock of its own, fed a realistic mix of
// lengths (pages/console/simulate.mjs) with more than it can carry. "calm" is what the chosen
// lanes carry at the chosen time; "busy" what the stage carries once messages wait (the whole
// height a line apart, crossings down to a third of the chosen time). Prints a Markdown table.
//   node bench/stage_capacity.mjs
import { messages, simulate } from '../pages/console/simulate.mjs';

// The windowed stages are the console's at 1280×720 and 1920×1080 (the stage beside the lists,
// 38% of the window's height), as measured in Chromium.
const stages = [
  ['1280×720 window', { width: 797, height: 274 }],
  ['1920×1080 window', { width: 1219, height: 410 }],
  ['1280×720 full screen', { width: 1280, height: 720 }],
  ['1920×1080 full screen', { width: 1920, height: 1080 }],
];
// All at once, fewer than a paused console keeps.
const mix = messages(280, 11).map((text) => [0, text]);
const rate = (flights) => {
  // The steady part: past the first fill of the lanes, while many still wait.
  const starts = flights.map((f) => f.at).sort((a, b) => a - b);
  return (160 / (starts[259] - starts[99])) * 1000;
};

console.log('| speed | size | lanes | ' + stages.map(([name]) => `${name}: calm / busy`).join(' | ') + ' |');
console.log('|---|---|---|' + stages.map(() => '---|').join(''));
for (const speed of [12, 8, 5]) {
  for (const size of [24, 36, 48]) {
    for (const lanes of [2, 4, 6]) {
      const cells = stages.map(([, stage]) => {
        const calm = rate(simulate(mix, stage, { speed, size, lanes }, { rush: false, limit: 3_600_000 }).flights);
        const busy = rate(simulate(mix, stage, { speed, size, lanes }).flights);
        return `${calm.toFixed(1)} / ${busy.toFixed(1)}`;
      });
      console.log(`| ${speed} s | ${size} | ${lanes} | ${cells.join(' | ')} |`);
    }
  }
}
