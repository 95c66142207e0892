// Watches the console's stage from inside the page: every span that enters it is reported to
// Node with the page's clock (Date.now(), the same clock as Node's on one machine), and the page
// keeps a few bounded counters, so that the watching itself adds nothing that grows.

// Installs the watch on page before it loads. shown(text, at) is called in Node for every span
// that enters the stage. flightMs is a message's flight plus slack: the page counts how often
// more spans were on the stage than had entered within that window (a renderer that falls
// behind starts and ends animations late) and counts frames, as figures of its pace.
export async function watchStage(page, shown, flightMs) {
  await page.exposeFunction('__stageShown', shown);
  await page.evaluateOnNewDocument((windowMs) => {
    const state = { added: 0, removed: 0, freed: 0, maxOnStage: 0, overflows: 0, frames: 0, recent: [] };
    window.__stage = state;
    // Counts removed spans once the garbage collector has freed them; a span that is removed
    // but never freed is held by something (the renderer keeps the last frame's until the next).
    const freed = new FinalizationRegistry(() => (state.freed += 1));
    const frame = () => {
      state.frames += 1;
      requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    new MutationObserver((records) => {
      const now = Date.now();
      for (const r of records) {
        if (r.target.id !== 'stage') continue;
        for (const n of r.addedNodes) {
          if (n.nodeName !== 'SPAN') continue;
          state.added += 1;
          state.recent.push(now);
          window.__stageShown(n.textContent, now);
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
  }, flightMs);
}

// The page's counters, read in one go: spans added, removed and freed so far, the most on the stage
// at once, how often there were more than had entered within the window, frames drawn so far,
// the spans there now, those of them whose flight is over or that have no flight at all
// (stale: the page failed to remove them), and the elements in the whole document.
export function stageCounters(page) {
  return page.evaluate(() => {
    const spans = [...document.getElementById('stage').children];
    const flying = (s) => s.getAnimations().some((a) => a.playState !== 'finished');
    return {
      ...window.__stage,
      recent: undefined,
      onStage: spans.length,
      stale: spans.filter((s) => !flying(s)).length,
      elements: document.getElementsByTagName('*').length,
    };
  });
}
