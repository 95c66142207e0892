// The host's lists, drawn from the mirror's view: rows as plain data (rowsOf), and a list view
// that alone touches a list's elements. A row carries its key and each button the action it
// sends, so one click listener serves a whole list. While the pointer is over a list, or one
// of its buttons has the focus, the list holds still and only counts what is new.
const lists = (() => {
  // The rows of every list for view (see mirror.js): { key, sender, text, struck, buttons:
  // [[name, action]…] }, action being the body of an "act" request.
  function rowsOf(view) {
    const muted = new Set(view.muted);
    const mute = (n) => (n && !muted.has(n) ? [['禁言', 'mute=' + n]] : []);
    const row = (key, sender, text, buttons, struck = false) => ({ key: String(key), sender, text, struck, buttons });
    return {
      held: view.held.map((m) => row(m.Id, m.Sender, m.Text, [['通过', 'approve=' + m.Id], ['删除', 'drop=' + m.Id], ...mute(m.Sender)])),
      recent: view.recent.map((m) => {
        // Off the stage: taken down, dropped, or cleared with the rest.
        const taken = m.State === 'taken' || (m.Seq > 0 && (view.taken.has(m.Seq) || m.Seq <= view.cleared));
        const buttons = taken ? [['恢复', 'restore=' + m.Id]] : [['删除', 'take=' + m.Seq]];
        return row(m.Id, m.Sender, m.Text, [...buttons, ...mute(m.Sender)], taken);
      }),
      filtered: view.filtered.map((m) => row(m.Id, m.Sender, m.Text, [['放行', 'release=' + m.Id]])),
      muted: view.muted.map((n) => row(n, n, null, [['解除禁言', 'unmute=' + n]])),
    };
  }

  // Whether element's focus shows, as it does when it came from the keyboard; an engine that
  // cannot tell counts none.
  function fromKeyboard(element) {
    try {
      return element.matches(':focus-visible');
    } catch {
      return false;
    }
  }

  // What changes a row's look: a row whose signature is unchanged is kept as it is.
  const signature = (r) => JSON.stringify([r.sender, r.text, r.struck, r.buttons]);

  // Draws rows into list (an ol or ul) and shows in note how many new rows wait while the list
  // holds still. onAction(action) runs for a click on a row's button.
  class ListView {
    constructor(list, note, onAction) {
      this.list = list;
      this.note = note;
      this.rows = [];
      this.hovered = false;
      this.focused = false;
      list.addEventListener('click', (e) => {
        const b = e.target.closest('button');
        if (b && list.contains(b)) onAction(b.dataset.act);
      });
      list.addEventListener('pointerenter', () => this.hold(true, null));
      list.addEventListener('pointerleave', () => this.hold(false, null));
      // Focus from the keyboard holds the list; a button clicked keeps the focus, but the
      // pointer's leaving lets the list go on.
      list.addEventListener('focusin', (e) => this.hold(null, fromKeyboard(e.target)));
      list.addEventListener('focusout', (e) => this.hold(null, list.contains(e.relatedTarget)));
    }

    // Whether the pointer is over the list, and whether one of its buttons has the keyboard's
    // focus: null leaves either as it was.
    hold(hovered, focused) {
      if (hovered !== null) this.hovered = hovered;
      if (focused !== null) this.focused = focused;
      this.draw(this.rows);
    }

    still() {
      return this.hovered || this.focused;
    }

    draw(rows) {
      this.rows = rows;
      if (this.still()) {
        const shown = new Set([...this.list.children].map((li) => li.dataset.key));
        const fresh = rows.filter((r) => !shown.has(r.key)).length;
        this.note.textContent = fresh ? '有 ' + fresh + ' 条新弹幕' : '';
        return;
      }
      this.note.textContent = '';
      const old = new Map([...this.list.children].map((li) => [li.dataset.key, li]));
      let at = this.list.firstChild;
      for (const r of rows) {
        let li = old.get(r.key);
        const sig = signature(r);
        if (!li || li.dataset.sig !== sig) li = this.make(r, sig);
        if (li === at) at = at.nextSibling;
        else this.list.insertBefore(li, at);
      }
      while (at) {
        const next = at.nextSibling;
        at.remove();
        at = next;
      }
    }

    // A row: the sender's label, the text (set as text: it is anyone's input), and buttons.
    make(r, sig) {
      const li = document.createElement('li');
      li.dataset.key = r.key;
      li.dataset.sig = sig;
      const who = document.createElement('small');
      who.textContent = r.sender ? '观众 ' + r.sender : '观众';
      li.append(who);
      if (r.text !== null) {
        const t = document.createElement('span');
        t.textContent = r.text;
        if (r.struck) t.className = 'struck';
        li.append(t);
      }
      for (const [name, action] of r.buttons) {
        const b = document.createElement('button');
        b.textContent = name;
        b.dataset.act = action;
        li.append(b);
      }
      return li;
    }
  }

  return { rowsOf, ListView };
})();
if (typeof module === 'object') module.exports = lists;
