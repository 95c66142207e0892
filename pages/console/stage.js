// The stage's launcher: the only way a message gets onto the stage. One queue in arrival order
// holds everything that waits (no free lane, a pause, a batch the host let through, what a
// console flies on opening or after an outage), and the layout rule decides when the head of
// the queue may start and in which lane, so that no message ever touches another.
//
// Plain code with no DOM: the page passes a view (measuring, drawing, the clock and timers),
// and the tests pass their own.
const launch = (() => {
  // Every crossing takes the chosen time while nothing waits. While messages wait, crossings
  // are shortened so that the lanes carry more, down to this share of the chosen time, and go
  // back to the chosen time once the queue is empty: a lively room sees its messages a little
  // faster instead of ever later.
  const fastest = 1 / 3;
  // How many waiting messages take the crossing down to the fastest.
  const rushAt = 8;
  // A long pause keeps the newest messages up to this many, about a minute at the room's full
  // pace; while the stage runs, the shortened crossings keep the queue far below it.
  const queueLimit = 300;

  // The time in ms a crossing takes when the chosen time is chosenMs and waiting messages stand
  // behind the one that starts: chosenMs with none waiting, shortened evenly with each one
  // waiting down to chosenMs × fastest at rushAt and beyond.
  function crossingTime(chosenMs, waiting) {
    const share = Math.max(fastest, 1 - ((1 - fastest) * Math.min(waiting, rushAt)) / rushAt);
    return chosenMs * share;
  }

  // The earliest time a message may start behind one ahead of it on the same line, flight =
  // { at, duration, width, travel } (start, crossing time in ms, width and whole distance in
  // px): once the one ahead has fully entered and left gap px behind it, and late enough that
  // the new one, width px crossing stageWidth px in duration ms, still has gap px to spare when
  // the one ahead leaves the stage. Both move left at constant speed; the new one's right
  // edge starts at the stage's right edge.
  function readyBehind(flight, width, stageWidth, duration, gap) {
    const aheadSpeed = flight.travel / flight.duration;
    const entered = flight.at + (flight.width + gap) / aheadSpeed;
    const speed = (stageWidth + width) / duration;
    const aheadLeaves = flight.at + flight.duration;
    const caught = aheadLeaves - (flight.travel - flight.width - gap) / speed;
    return Math.max(entered, caught);
  }

  // Where and when a message width × height px, crossing stageWidth px in duration ms, may
  // start on a stage stageHeight px tall: { lane, top, at } with at ≥ now. Lane i of the
  // chosen lanes has its top at i × 80% / lanes of the stage's height, so that they share its
  // top 80%. With pitch > 0 (the room is busy), the lanes are instead as many lines as the
  // stage's height holds, pitch px apart from the top. Every flight in flying ({ top, height,
  // at, duration, width, travel }, top and height in px) whose line overlaps a lane's is ahead
  // of a message in that lane. Lanes are tried from the top: the first where the message may
  // start at now is taken; when none is free, the lane that frees first (the higher of a tie),
  // at the time it frees.
  function place({ flying, lanes, width, height, stageWidth, stageHeight, duration, now, gap, pitch = 0 }) {
    const lines = pitch > 0 ? Math.floor(stageHeight / pitch) : 0;
    const tops = lines > 0 ? Array.from({ length: lines }, (_, i) => i * pitch) : Array.from({ length: lanes }, (_, i) => (i * 0.8 * stageHeight) / lanes);
    let best = null;
    for (const [lane, top] of tops.entries()) {
      let at = now;
      for (const f of flying) {
        // Lines that share half a pixel or less do not count: rounding.
        if (f.top + f.height <= top + 0.5 || top + height <= f.top + 0.5) continue;
        at = Math.max(at, readyBehind(f, width, stageWidth, duration, gap));
      }
      if (at <= now) return { lane, top, at: now };
      if (!best || at < best.at) best = { lane, top, at };
    }
    return best;
  }

  // The launcher over view: { now(), size() → { width, height } of the stage, measure(text,
  // fontSize) → { width, height }, fly(item, { lane, fontSize, duration, at, top }) with top in %,
  // unfly(seq), later(fn, ms) → handle, cancel(handle) } and settings() → { speed (s), size
  // (px), lanes }. An item is { seq, text }. Without rush, a busy room keeps the chosen lanes
  // and time (for measuring what they carry).
  class Launcher {
    constructor(view, settings, { rush = true } = {}) {
      this.view = view;
      this.settings = settings;
      this.rush = rush;
      this.queue = [];
      this.flying = new Map(); // seq → flight, until its crossing is over or it is taken off
      this.paused = false;
      this.timer = null;
    }

    // Queues a message; first puts it ahead of all that wait (a message the host restored).
    add(seq, text, first = false) {
      if (this.flying.has(seq) || this.queue.some((m) => m.seq === seq)) return;
      if (first) this.queue.unshift({ seq, text });
      else this.queue.push({ seq, text });
      if (this.queue.length > queueLimit) this.queue.shift();
      this.pump();
    }

    // Moves the waiting message seq to the head of the queue.
    promote(seq) {
      const i = this.queue.findIndex((m) => m.seq === seq);
      if (i > 0) this.queue.unshift(...this.queue.splice(i, 1));
    }

    // Takes every message whose number which(seq) accepts off the stage and out of the queue;
    // returns those taken, flying ones first, as items.
    remove(which) {
      const out = [];
      for (const [seq, f] of this.flying) {
        if (!which(seq)) continue;
        this.flying.delete(seq);
        this.view.unfly(seq);
        out.push({ seq, text: f.text });
      }
      const kept = [];
      for (const m of this.queue) (which(m.seq) ? out : kept).push(m);
      this.queue = kept;
      this.pump();
      return out;
    }

    // A flight that ended: its line is free behind it.
    landed(seq) {
      this.flying.delete(seq);
    }

    setPaused(paused) {
      this.paused = paused;
      this.pump();
    }

    waiting() {
      return this.queue.length;
    }

    // Starts what may start now; when the head of the queue must wait, comes back when it may.
    pump() {
      if (this.timer !== null) this.view.cancel(this.timer);
      this.timer = null;
      while (this.queue.length && !this.paused) {
        const { speed, size, lanes } = this.settings();
        const head = this.queue[0];
        if (head.size !== size) Object.assign(head, this.view.measure(head.text, size), { size });
        const now = this.view.now();
        const stageSize = this.view.size();
        // Flights over, or gone from the view, hold no line.
        for (const [seq, f] of this.flying) if (f.at + f.duration <= now) this.flying.delete(seq);
        const behind = this.rush ? this.queue.length - 1 : 0;
        const duration = crossingTime(speed * 1000, behind);
        const { lane, top, at } = place({
          flying: [...this.flying.values()],
          lanes,
          width: head.width,
          height: head.height,
          stageWidth: stageSize.width,
          stageHeight: stageSize.height,
          duration,
          now,
          gap: size,
          // The stage's whole height, a line apart, only while others wait behind this one: a
          // calm room keeps its lanes.
          pitch: behind > 0 ? Math.ceil(Math.max(head.height, 1.2 * size)) : 0,
        });
        if (at > now) {
          // At least a frame's wait, so that a rounding error cannot make a busy loop.
          this.timer = this.view.later(() => this.pump(), Math.max(16, at - now));
          return;
        }
        this.queue.shift();
        this.flying.set(head.seq, {
          text: head.text,
          top,
          height: head.height,
          at: now,
          duration,
          width: head.width,
          travel: stageSize.width + head.width,
        });
        this.view.fly(head, { lane, fontSize: size, duration, at: now, top: (top / stageSize.height) * 100 });
      }
    }
  }

  return { crossingTime, readyBehind, place, Launcher, queueLimit };
})();
if (typeof module === 'object') module.exports = launch;
