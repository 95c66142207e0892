// The console's mirror of the room's state: written only from the program's state document,
// with what this window asked for and has not yet seen confirmed kept apart as intents, so that
// the window shows the host's own action at once and drops it again if it did not go through.
// Plain code with no DOM.
const mirror = (() => {
  const empty = {
    Paused: false,
    Hold: false,
    Cleared: 0,
    Taken: [],
    Restored: [],
    Speed: 8,
    Size: 36,
    Lanes: 4,
    ShowQr: false,
    Held: [],
    Recent: [],
    Filtered: [],
    Muted: [],
    Words: [],
  };

  // The room's state document, checked for the members the console reads; throws otherwise.
  function parse(text) {
    const doc = JSON.parse(text);
    const lists = ['Taken', 'Restored', 'Held', 'Recent', 'Filtered', 'Muted', 'Words'];
    if (!doc || typeof doc !== 'object' || lists.some((k) => !Array.isArray(doc[k])) || !Number.isInteger(doc.Cleared)) {
      throw new TypeError('not a state');
    }
    return doc;
  }

  class RoomMirror {
    constructor() {
      this.room = empty;
      this.text = '';
      this.begun = 0; // intents ever begun
      this.intents = new Map(); // number → { kind, value }, in the order begun
    }

    // Marks the start of a state read: only a read that no intent began or was still under
    // way during may be applied, since any other may predate what this window did.
    ticket() {
      return { begun: this.begun, clean: this.intents.size === 0 || [...this.intents.values()].every((i) => i.settled) };
    }

    // Takes a state document read under ticket; returns whether it changed what shows. A read
    // that may predate an intent is dropped.
    read(text, ticket) {
      if (!ticket.clean || ticket.begun !== this.begun) return false;
      // Intents whose answer came back are in this document now.
      for (const [n, intent] of this.intents) if (intent.settled) this.intents.delete(n);
      if (text === this.text) return false;
      this.room = parse(text);
      this.text = text;
      return true;
    }

    // Records what this window just asked for, { kind, value } with kind one of "take" (value
    // a message number), "clear" (the highest number this window has), "pause" (true or
    // false) or "setting" (value [name, value], name one of Speed, Size, Lanes, ShowQr);
    // returns its number for settle.
    begin(kind, value) {
      this.intents.set(++this.begun, { kind, value, settled: false });
      return this.begun;
    }

    // The answer to intent n came: done, it stays until a document read after it shows it;
    // refused or lost, it is dropped and the room's word shows again.
    settle(n, done) {
      const intent = this.intents.get(n);
      if (!intent) return;
      if (done) intent.settled = true;
      else this.intents.delete(n);
      // The next read is drawn whatever it says.
      this.text = '';
    }

    // What this window shows: the room's state with this window's intents laid over it.
    view() {
      const r = this.room;
      const v = {
        paused: r.Paused,
        hold: r.Hold,
        cleared: r.Cleared,
        taken: new Set(r.Taken),
        restored: new Set(r.Restored),
        speed: r.Speed,
        size: r.Size,
        lanes: r.Lanes,
        showQr: r.ShowQr,
        held: r.Held,
        recent: r.Recent,
        filtered: r.Filtered,
        muted: r.Muted,
        words: r.Words,
      };
      for (const { kind, value } of this.intents.values()) {
        if (kind === 'take') v.taken.add(value);
        else if (kind === 'clear') v.cleared = Math.max(v.cleared, value);
        else if (kind === 'pause') v.paused = value;
        else if (kind === 'setting') v[value[0].charAt(0).toLowerCase() + value[0].slice(1)] = value[1];
      }
      return v;
    }
  }

  // Whether message seq must not fly on a stage that shows view.
  const blocked = (view, seq) => seq <= view.cleared || view.taken.has(seq);

  return { RoomMirror, blocked, parse };
})();
if (typeof module === 'object') module.exports = mirror;
