#pragma once
// The host's hand on the stage: what a message meets before it may fly (muted senders, blocked
// words, holding for approval) and what the host did to what flies (taken down, cleared,
// paused). Plain state with no lock and no clock: the board keeps one under its lock.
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
// Senders given a label; later addresses post as before but have no label and cannot be muted
// one by one. A hall holds a few thousand phones, and 65,536 labels take about 2 MB.
constexpr std::size_t maxSenders = 65536;
// Messages the host can still act on by sender: at the room's pace, more than a slow stage
// (12 s a crossing, 5 messages a second) has flying at once.
constexpr std::size_t recordsKept = 64;
// The newest of them that the recent list shows.
constexpr std::size_t recentShown = 32;
// Taken-down and paced message numbers that consoles still need: a console learns them within
// a poll, and one that loads later only ever sees the board's newest 32.
constexpr std::size_t numbersKept = 64;

// What a message offered to the stage meets before the room's pace.
enum class Screen { pass, filtered, muted };

// One thing the host asked of the stage, as the console sends it: "take=SEQ" (a message on
// the stage), "drop=ID" (one waiting for approval), "approve=ID", "approveAll",
// "release=ID" (a filtered one), "mute=SENDER", "unmute=SENDER", "pause", "resume", "hold",
// "unhold" or "clear=SEQ" (what flies up to that message). Numbers are decimal, 1 to 2^53.
struct HostAction {
    enum Kind {
        take,
        drop,
        approve,
        approveAll,
        release,
        mute,
        unmute,
        pause,
        resume,
        hold,
        unhold,
        clear
    };
    Kind kind;
    std::int64_t target = 0;
};

// The action a console's form body names, or nothing when it names none.
std::optional<HostAction> parseHostAction(std::string_view body);

class Moderation {
public:
    // Checks a message from poster before it may take the room's pace: its sender muted, or
    // a blocked word in it (it is then kept among the filtered). Gives poster its label on its
    // first message.
    Screen screen(std::string_view text, std::uint32_t poster);
    // Whether new messages wait for approval, and whether the waiting list has room.
    bool holding() const { return hold_; }
    bool holdFull() const { return held_ >= maxHeld; }
    // Records a message from poster waiting for approval; !holdFull().
    void held(std::string text, std::uint32_t poster);
    // Records a message from poster that went on the stage as number seq.
    void shown(std::int64_t seq, std::string text, std::uint32_t poster);

    // Carries out action when the board's count of messages is seq, and returns the texts it
    // lets through, which the caller puts on the stage in order as numbers seq+1, seq+2, …
    // An action whose target is gone (another console acted first) does nothing.
    std::vector<std::string> apply(const HostAction& action, std::int64_t seq);
    void setWords(WordList words);

    // Changes with every change of what the state document shows.
    std::uint64_t revision() const { return revision_; }
    // The console's view of all of it, a JSON object and a line feed:
    // {"Paused":b,"Hold":b,"Cleared":seq,"Taken":[seq…],"Paced":[seq…],
    //  "Recent":[{"Id":n,"Seq":seq,"Sender":n,"Text":s,"State":"shown"|"held"|"taken"}…],
    //  "Filtered":[{"Id":n,"Sender":n,"Text":s}…],"Muted":[n…],"Words":[s…]}
    // Recent and Filtered newest first; Seq 0 for a message never on the stage; Sender 0 for
    // one without a label.
    std::string stateDocument() const;

private:
    enum class State { shown, held, taken };
    struct Entry {
        std::int64_t id;
        std::int64_t seq;  // 0 while never on the stage
        std::uint32_t sender;
        std::string text;
        State state;
    };

    std::uint32_t senderOf(std::uint32_t poster);
    bool isMuted(std::uint32_t sender) const {
        return sender != 0 && sender <= muted_.size() && muted_[sender - 1];
    }
    void record(Entry entry);
    Entry* findRecord(std::int64_t id);
    void takeDown(std::int64_t seq);
    // Lets the held entry e through as number seq + out.size() + 1, paced like all that
    // approval lets through.
    void approveOne(Entry& e, std::int64_t seq, std::vector<std::string>& out);
    void keep(std::deque<std::int64_t>& numbers, std::int64_t n);

    bool paused_ = false;
    bool hold_ = false;
    std::int64_t cleared_ = 0;
    std::int64_t nextId_ = 1;
    std::uint64_t revision_ = 0;
    std::size_t held_ = 0;            // entries of records_ in State::held
    std::deque<Entry> records_;       // oldest first, at most recordsKept
    std::deque<Entry> filtered_;      // oldest first, at most filteredKept
    std::deque<std::int64_t> taken_;  // ascending, the highest numbersKept
    std::deque<std::int64_t> paced_;  // ascending, the highest numbersKept
    std::unordered_map<std::uint32_t, std::uint32_t> senders_;  // address → label number
    std::vector<bool> muted_;                                   // by label number - 1
    std::vector<std::uint32_t> mutedOrder_;                     // label numbers, in the order muted
    WordList words_;
};

}  // namespace tavelo
