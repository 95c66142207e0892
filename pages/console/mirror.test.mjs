// The console's mirror of the room and the lists drawn from it, without a browser.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

const require = createRequire(import.meta.url);
const mirror = require('./mirror.js');
const lists = require('./lists.js');

const doc = (over = {}) =>
  JSON.stringify({
    Paused: false, Hold: false, Cleared: 0, Taken: [], Restored: [], Speed: 8, Size: 36, Lanes: 4, ShowQr: false,
    Held: [], Recent: [], Filtered: [], Muted: [], Words: [], ...over,
  }) + '\n';

test('a state read that may predate this window\'s action is dropped; a later one is drawn', () => {
  const m = new mirror.RoomMirror();
  assert.equal(m.read(doc({ Speed: 5 }), m.ticket()), true);
  // A read under way when the host acts...
  const before = m.ticket();
  const n = m.begin('setting', ['Speed', 12]);
  assert.equal(m.view().speed, 12, 'the window shows its own action at once');
  assert.equal(m.read(doc({ Speed: 5 }), before), false);
  // ...and one begun while the action's answer is still to come are both dropped.
  const during = m.ticket();
  m.settle(n, true);
  assert.equal(m.read(doc({ Speed: 5 }), during), false);
  assert.equal(m.view().speed, 12);
  // The read after the answer is the room's word, whatever it says.
  assert.equal(m.read(doc({ Speed: 8 }), m.ticket()), true);
  assert.equal(m.view().speed, 8, 'another window changed it since');
});

test('an action that did not go through is taken back', () => {
  const m = new mirror.RoomMirror();
  m.read(doc({ Cleared: 3, Taken: [5] }), m.ticket());
  const cases = [
    ['take', 7, (v) => v.taken.has(7)],
    ['clear', 9, (v) => v.cleared === 9 && mirror.blocked(v, 8)],
    ['pause', true, (v) => v.paused],
    ['setting', ['ShowQr', true], (v) => v.showQr],
  ];
  for (const [kind, value, shows] of cases) {
    const n = m.begin(kind, value);
    assert.ok(shows(m.view()), kind + ' shows at once');
    m.settle(n, false);
    assert.ok(!shows(m.view()), kind + ' taken back');
  }
  const v = m.view();
  assert.deepEqual([v.cleared, [...v.taken], mirror.blocked(v, 3), mirror.blocked(v, 4), mirror.blocked(v, 5)], [3, [5], true, false, true]);
  assert.throws(() => m.read('{"Taken":[]}', m.ticket()), TypeError);
});

test('rows carry what their buttons act on, and what each state of a message offers', () => {
  const m = new mirror.RoomMirror();
  m.read(
    doc({
      Taken: [4],
      Cleared: 2,
      Held: [{ Id: 9, Sender: 3, Text: '等一下' }],
      Recent: [
        { Id: 10, Seq: 5, Sender: 1, Text: '在飞', State: 'shown' },
        { Id: 8, Seq: 4, Sender: 1, Text: '<b>x</b>', State: 'shown' },
        { Id: 7, Seq: 0, Sender: 2, Text: '删掉的', State: 'taken' },
        { Id: 6, Seq: 3, Sender: 0, Text: '无标签', State: 'shown' },
        { Id: 4, Seq: 2, Sender: 1, Text: '清掉的', State: 'shown' },
      ],
      Filtered: [{ Id: 5, Sender: 2, Text: '坏词' }],
      Muted: [2],
    }),
    m.ticket(),
  );
  m.begin('take', 3);
  const rows = lists.rowsOf(m.view());
  const brief = (list) => list.map((r) => [r.key, r.sender, r.text, r.struck, ...r.buttons.flat()]);
  assert.deepEqual(brief(rows.held), [['9', 3, '等一下', false, '通过', 'approve=9', '删除', 'drop=9', '禁言', 'mute=3']]);
  assert.deepEqual(brief(rows.recent), [
    ['10', 1, '在飞', false, '删除', 'take=5', '禁言', 'mute=1'],
    // Taken down by the room, or by this window a moment ago: offered back.
    ['8', 1, '<b>x</b>', true, '恢复', 'restore=8', '禁言', 'mute=1'],
    ['7', 2, '删掉的', true, '恢复', 'restore=7'],
    ['6', 0, '无标签', true, '恢复', 'restore=6'],
    ['4', 1, '清掉的', true, '恢复', 'restore=4', '禁言', 'mute=1'],
  ]);
  assert.deepEqual(brief(rows.filtered), [['5', 2, '坏词', false, '放行', 'release=5']]);
  assert.deepEqual(brief(rows.muted), [['2', 2, null, false, '解除禁言', 'unmute=2']]);
});
