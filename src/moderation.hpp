#pragma once
// The host's hand on the stage: what a message meets before it may fly (muted senders, blocked
// words, holding for approval), what the host did to what flies (taken down, put back,
// cleared, paused) and how every console draws the stage. Plain state with no lock and no
// clock: the board keeps one under its lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "words.hpp"

namespace tavelo {

// Fixed caps, so that what the host's lists hold stays bounded whatever a hall sends.
// Messages waiting for approval: one console screen of them; a phone whose message finds the
// list full is asked to try again later, as at the room's pace, and loses nothing.
constexpr std::size_t maxHeld = 32;
// Filtered messages kept for "放行": the newest, like the recent list.
constexpr std::size_t filteredKept = 32;
// Muted senders: far more than a host mutes by hand in an evening.
constexpr std::size_t maxMuted = 1000;
// Sender labels. An address gets one only once a message of its own is taken, held or filtered,
// so refused posts, however many, use none up. When all are given, the label used longest ago
// passes to the new sender, unless it is muted or still names a message on one of the host's
// lists. A hall holds a few thousand phones; all the labels take about 3.5 MB, and once all are
// given, passing one on looks at each (about 0.1 ms), which the room's pace keeps rare.
constexpr std::size_t maxSenders = 65536;
// Messages the host can still act on (by sender, or to put back): at the room's pace, more
// than a slow stage (12 s a crossing, 5 messages a second) has flying at once.
constexpr std::size_t recordsKept = 64;
// The newest of them that the recent list shows.
constexpr std::size_t recentShown = 32;
// Taken-down and restored message numbers that consoles still need: a console learns them
// within a poll, and one that loads later only ever sees the board's newest 32.
constexpr std::size_t numbersKept = 64;

// What the host did to the stage and how it is drawn, for a stage the program draws itself
// (the same members as the state document's of those names).
struct StageState {
    bool paused = false;
    std::int64_t cleared = 0;
    std::vector<std::int64_t> taken;     // ascending
    std::vector<std::int64_t> restored;  // ascending
    int speed = 8;
    int size = 36;
    int lanes = 4;
    bool showQr = false;
};

// What a message offered to the stage meets before the room's pace.
enum class Screen { pass, filtered, muted };

// One thing the host asked of the stage, as the console sends it: "take=SEQ" (a message on
// the stage), "drop=ID" (one waiting for approval), "approve=ID", "approveAll",
// "release=ID" (a filtered one), "restore=ID" (a taken-down or dropped one, back as a new
// message), "mute=SENDER", "unmute=SENDER", "pause", "resume", "hold", "unhold", "clear"
// (everything on the stage so far), and the room's settings, the same in every console
// window: "speed=5|8|12" (seconds a message takes to cross), "size=24|36|48" (font px),
// "lanes=2|4|6", "showQr" and "hideQr". Numbers are decimal, 1 to 2^53; a setting takes
// only its listed values.
struct HostAction {
    enum Kind {
        take,
        drop,
        approve,
        approveAll,
        release,
        restore,
        mute,
        unmute,
        pause,
        resume,
        hold,
        unhold,
        clear,
        speed,
        size,
        lanes,
        showQr,
        hideQr
    };
    Kind kind;
    std::int64_t target = 0;  // the word's number or setting, 0 for a word without one
};

// The action a console's form body names, or nothing when it names none.
std::optional<HostAction> parseHostAction(std::string_view body);

class Moderation {
public:
    // Checks a message from poster that the room's pace has taken: its sender muted, or a
    // blocked word in it (it is then kept among the filtered, and poster labelled).
    Screen screen(std::string_view text, std::uint32_t poster);
    // Whether new messages wait for approval, and whether the waiting list is full.
    bool holdingNew() const { return holdingNew_; }
    bool heldFull() const { return held_.size() >= maxHeld; }
    // Keeps a message from poster waiting for approval; !heldFull().
    void hold(std::string text, std::uint32_t poster);
    // Records a message from poster that went on the stage as number seq.
    void shown(std::int64_t seq, std::string text, std::uint32_t poster);

    // Whether action cannot be carried out for a list at its cap: muting one more sender while
    // maxMuted are muted. The console says so; it is never dropped unseen.
    bool refuses(const HostAction& action) const;
    // Carries out action when the board's count of messages is seq, and returns the texts it
    // lets through, which the caller puts on the stage in order as numbers seq+1, seq+2, …
    // An action whose target is gone (another console acted first) does nothing.
    std::vector<std::string> apply(const HostAction& action, std::int64_t seq);
    void setWords(WordList words);

    StageState stageState() const;

    // Changes with every change of what the state document shows.
    std::uint64_t revision() const { return revision_; }
    // The console's view of all of it, a JSON object and a line feed:
    // {"Paused":b,"Hold":b,"Cleared":seq,"Taken":[seq…],"Restored":[seq…],"Speed":n,"Size":n,
    //  "Lanes":n,"ShowQr":b,"Held":[{"Id":n,"Sender":n,"Text":s}…],
    //  "Recent":[{"Id":n,"Seq":seq,"Sender":n,"Text":s,"State":"shown"|"taken"}…],
    //  "Filtered":[{"Id":n,"Sender":n,"Text":s}…],"Muted":[n…],"Words":[s…]}
    // Taken and Restored ascending (Restored: the new numbers of restored messages); Held all
    // that wait, oldest first; Recent (what went on the stage, was taken down or was dropped)
    // and Filtered newest first; Seq 0 for a message never on the stage; Sender 0 for one
    // without a label.
    std::string stateDocument() const;

private:
    enum class State { shown, taken };
    struct Entry {
        std::int64_t id;
        std::int64_t seq;  // 0 while never on the stage
        std::uint32_t sender;
        std::string text;
        State state;  // what the recent list says; no meaning while held or filtered
    };

    // poster's label, 0 when it has none.
    std::uint32_t labelOf(std::uint32_t poster) const;
    // poster's label, given or passed on to it now when it has none, and marked as used.
    std::uint32_t labelFor(std::uint32_t poster);
    // The label to pass on when all are given; see maxSenders.
    std::uint32_t reusableLabel() const;
    bool isMuted(std::uint32_t sender) const {
        return sender != 0 && sender <= muted_.size() && muted_[sender - 1];
    }
    void record(Entry entry);
    void takeDown(std::int64_t seq);
    // Puts e on the stage as number seq + out.size() + 1 and records it; returns that number.
    std::int64_t putOnStage(Entry e, std::int64_t seq, std::vector<std::string>& out);
    // Records the held entry at it as taken, never having been on the stage; returns the
    // entry after it.
    std::deque<Entry>::iterator dropHeld(std::deque<Entry>::iterator it);
    void keep(std::deque<std::int64_t>& numbers, std::int64_t n);

    bool paused_ = false;
    bool holdingNew_ = false;
    std::int64_t cleared_ = 0;
    std::int64_t speed_ = 8;  // seconds a message takes to cross
    std::int64_t size_ = 36;  // font px
    std::int64_t lanes_ = 4;
    bool showQr_ = false;
    std::int64_t nextId_ = 1;
    std::uint64_t revision_ = 0;
    // Apart from the records, so that however many messages go on the stage meanwhile none
    // that waits drops out of the host's view.
    std::deque<Entry> held_;             // oldest first, at most maxHeld
    std::deque<Entry> records_;          // oldest first, at most recordsKept; none held
    std::deque<Entry> filtered_;         // oldest first, at most filteredKept
    std::deque<std::int64_t> taken_;     // ascending, the highest numbersKept
    std::deque<std::int64_t> restored_;  // ascending, the highest numbersKept
    std::unordered_map<std::uint32_t, std::uint32_t> labels_;  // address → label number
    std::vector<std::uint32_t> owners_;    // by label number - 1: the address holding it
    std::vector<std::uint64_t> lastUsed_;  // by label number - 1: uses_ when last used
    std::uint64_t uses_ = 0;
    std::vector<bool> muted_;                // by label number - 1
    std::vector<std::uint32_t> mutedOrder_;  // label numbers, in the order muted
    WordList words_;
};

}  // namespace tavelo
