// Watches the console's stage from inside the page: every span that enters it is counted with
// the page's clock (Date.now(), the same clock as Node's on one machine), and the page keeps a
// few bounded counters, so that the watching itself adds nothing that grows. The one watcher of
// the browser tests, the soak and the latency benchmark.

// The watch, run in the page (so it uses nothing from this module): window.__stage holds its
// counters. windowMs is a message's flight plus slack: the page counts how often more spans
// were on the stage than had entered within that window (a renderer that falls behind starts
// and ends animations late) and counts frames, as figures of its pace. With report, each span
// that enters goes to window.__stageShown(text, at); with keepTexts, its text is kept in order
// in window.__stage.texts, which grows, for tests that show a few messages only.
function stageWatch({ windowMs, report = false, keepTexts = false }) {
  const state = { added: 0, removed: 0, freed: 0, maxOnStage: 0, overflows: 0, frames: 0, recent: [] };
  if (keepTexts) state.texts = [];
  window.__stage = state;
  // Counts removed spans once the garbage collector has freed them; a span that is removed
  // but never freed is held by something (the renderer keeps the last frame's until the next).
  const freed = new FinalizationRegistry(() => (state.freed += 1));
  // Any node taken out of the document (a span that has flown, a row of the console's lists
  // drawn anew) stays alive until the renderer has drawn a frame without it, which a lagging
  // renderer puts off for seconds. So the nodes and listeners of every removed subtree are
  // counted until it is freed, and a sample can tell them from what the page itself holds.
  // Listeners are known only when the watch is installed before the page loads (watchStage).
  state.detachedNodes = 0;
  state.detachedListeners = 0;
  const heard = new WeakMap(); // node -> listeners added to it
  const addListener = EventTarget.prototype.addEventListener;
  EventTarget.prototype.addEventListener = function (...args) {
    heard.set(this, (heard.get(this) || 0) + 1);
    return addListener.apply(this, args);
  };
  // The nodes and listeners of root's subtree, root included.
  const weigh = (root) => {
    const weight = { nodes: 0, listeners: 0 };
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_ALL);
    for (let n = root; n; n = walk.nextNode()) {
      weight.nodes += 1;
      weight.listeners += heard.get(n) || 0;
    }
    return weight;
  };
  window.__stageWeigh = weigh;
  const detach = (weight, sign) => {
    state.detachedNodes += sign * weight.nodes;
    state.detachedListeners += sign * weight.listeners;
  };
  const detached = new FinalizationRegistry((weight) => detach(weight, -1));
  const weights = new WeakMap(); // removed subtrees still counted -> their weight
  const frame = () => {
    state.frames += 1;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  new MutationObserver((records) => {
    const now = Date.now();
    for (const r of records) {
      // A node moved within the document shows as removed and added again.
      for (const n of r.removedNodes) {
        if (n.isConnected || weights.has(n)) continue;
        const weight = weigh(n);
        weights.set(n, weight);
        detach(weight, 1);
        detached.register(n, weight, n);
      }
      for (const n of r.addedNodes) {
        if (!weights.has(n) || !n.isConnected) continue;
        detach(weights.get(n), -1);
        weights.delete(n);
        detached.unregister(n);
      }
      if (r.target.id !== 'stage') continue;
      for (const n of r.addedNodes) {
        if (n.nodeName !== 'SPAN') continue;
        state.added += 1;
        state.recent.push(now);
        if (keepTexts) state.texts.push(n.textContent);
        if (report) window.__stageShown(n.textContent, now);
      }
      for (const n of r.removedNodes) {
        if (n.nodeName !== 'SPAN') continue;
        state.removed += 1;
        freed.register(n, 0);
      }
    }
    // Spans that entered within the last window are the only ones that may still fly.
    while (state.recent.length && state.recent[0] < now - windowMs) state.recent.shift();
    const stage = document.getElementById('stage');
    if (!stage) return;
    const onStage = stage.childElementCount;
    state.maxOnStage = Math.max(state.maxOnStage, onStage);
    if (onStage > state.recent.length) state.overflows += 1;
  }).observe(document, { childList: true, subtree: true });
}

// Installs the watch on a puppeteer page before it loads. shown(text, at) is called in Node
// for every span that enters the stage; flightMs is the window above.
export async function watchStage(page, shown, flightMs) {
  await page.exposeFunction('__stageShown', shown);
  await page.evaluateOnNewDocument(stageWatch, { windowMs: flightMs, report: true });
}

// Starts the watch on a loaded page of any engine (tests/browser/engines.mjs), keeping the text
// of every span the stage gets from now on: read it with stageTexts, or as
// window.__stage.texts in the page.
export function watchStageTexts(page, flightMs = 60_000) {
  return page.evaluate(stageWatch, { windowMs: flightMs, keepTexts: true });
}

// The texts of the spans that entered the stage since watchStageTexts, in order.
export function stageTexts(page) {
  return page.evaluate(() => window.__stage.texts);
}

// The page's counters, read in one go: spans added, removed and freed so far, the most on the stage
// at once, how often there were more than had entered within the window, frames drawn so far,
// the spans there now, those of them whose flight is over or that have no flight at all
// (stale: the page failed to remove them), the nodes and listeners of the spans there and of
// removed subtrees not yet freed, and the elements in the whole document.
export function stageCounters(page) {
  return page.evaluate(() => {
    const spans = [...document.getElementById('stage').children];
    const flying = (s) => s.getAnimations().some((a) => a.playState !== 'finished');
    let stageNodes = 0;
    let stageListeners = 0;
    for (const span of spans) {
      const weight = window.__stageWeigh(span);
      stageNodes += weight.nodes;
      stageListeners += weight.listeners;
    }
    return {
      ...window.__stage,
      recent: undefined,
      texts: undefined,
      onStage: spans.length,
      stageNodes,
      stageListeners,
      stale: spans.filter((s) => !flying(s)).length,
      elements: document.getElementsByTagName('*').length,
    };
  });
}
