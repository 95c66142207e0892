#pragma once
// The message board: the room's one piece of shared changing state.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "body.hpp"
#include "message_window.hpp"
#include "moderation.hpp"
#include "mutex.hpp"

namespace tavelo {

constexpr std::chrono::milliseconds minInterval{200};

// A fair share of the stage. The room's pace goes to whoever posts first once it opens, so one
// script posting every few milliseconds would take every message. While more than one address
// is posting (another one posted, taken or not, within sharedWindow), an address has at most
// one message taken per peerInterval: ten times the room's pace, room enough for a person who
// types and for the others beside them. A room where one address posts (one phone, or a venue
// whose phones reach the PC through one router) keeps the room's pace alone.
constexpr std::chrono::seconds peerInterval{2};
constexpr std::chrono::seconds sharedWindow{10};
// The taken messages recent enough to count against their address: at the room's pace no
// more than this many fit in peerInterval, so the board keeps just these, whatever the
// number of addresses.
constexpr std::size_t recentTaken = peerInterval / minInterval;

// What a stage the program draws itself reads of the board: the count of messages, the texts
// of those after a given number (at most the retained ones, oldest first), and the host's hand.
struct StageSnapshot {
    std::int64_t seq = 0;
    std::vector<std::string> texts;  // numbers seq - texts.size() + 1 … seq
    StageState state;
};

class MessageBoard {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Makes the feed document from seq and the retained texts. Called under the board's lock:
    // it must not call post, view or feed.
    using FeedRender = std::function<std::string(std::int64_t seq, const MessageWindow& texts)>;

    // now reads the monotonic clock and render makes the feed document (feedDocument when
    // empty); tests pass their own.
    explicit MessageBoard(
        Clock now = [] { return std::chrono::steady_clock::now(); }, FeedRender render = {});

    // Records text, sent from the IPv4 address poster, unless the last accepted message is
    // less than minInterval old or, while another address has posted within sharedWindow,
    // poster's last accepted message is less than peerInterval old. Returns true when
    // accepted; a refusal changes nothing on the board and does not push poster's next chance
    // back. Callers that leave poster at 0 all count as one address: the room's pace alone.
    // While the host approves messages, one is also refused while maxHeld wait already, and an
    // accepted one waits for approval instead of going on the stage. Only an accepted message
    // meets what the host set up: from a muted sender, or holding a blocked word, it stays off
    // the stage (the filtered kept for the host), and is answered and counted against the pace
    // and the fair share exactly as if it had gone on.
    bool post(std::string text, std::uint32_t poster = 0) EXCLUDES(mu_);

    // Carries out what the host asked of the stage; what it lets through goes on the stage
    // at once, past the pace, in order. False, changing nothing, when the moderation refuses
    // it (a list at its cap).
    bool act(const HostAction& action) EXCLUDES(mu_);
    void setWords(WordList words) EXCLUDES(mu_);

    // The board as a stage that has seen the messages up to seen shows it.
    StageSnapshot stageSince(std::int64_t seen) const EXCLUDES(mu_);
    // Calls changed after each message put on the stage and each action of the host, on the
    // thread that made the change and outside the board's lock: it must be quick, and may read
    // the board. Set it before the board is shared between threads.
    void watch(std::function<void()> changed) { changed_ = std::move(changed); }

    // The moderation state document, made again only when the state has changed.
    std::shared_ptr<const SharedBody> moderationState() const EXCLUDES(mu_);

    // Calls reader with seq and the 0 to 32 newest texts while holding mu; mu is released on
    // every way out. The reader must not call post or view. For the tests and the fuzz
    // targets, which check the board's state; the program reads it through feed.
    template <class Reader>
    void view(Reader&& reader) const EXCLUDES(mu_) {
        MutexLock lock(mu_);
        reader(seq_, MessageWindow(slots_, first_, count_));
    }

    // The feed document, made under mu_ so that count and texts belong together, only when
    // seq has changed since the last one was made, and otherwise the same document again,
    // shared with the answers that still send it.
    std::shared_ptr<const SharedBody> feed() const EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (feedSeq_ != seq_) {
            feed_ = std::make_shared<const SharedBody>(
                render_(seq_, MessageWindow(slots_, first_, count_)));
            feedSeq_ = seq_;
        }
        return feed_;
    }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Post {
        std::uint32_t poster;
        TimePoint at;
    };

    // Puts text from poster on the stage as the newest message, and in the host's recent
    // list; returns its seq.
    std::int64_t place(std::string text, std::uint32_t poster) REQUIRES(mu_);
    // The same for a text the moderation already keeps.
    std::int64_t placeText(std::string text) REQUIRES(mu_);
    // Whether an address other than poster has posted less than sharedWindow before t.
    bool othersPosting(std::uint32_t poster, TimePoint t) const REQUIRES(mu_);
    // Whether poster has a message taken less than peerInterval before t.
    bool tookRecently(std::uint32_t poster, TimePoint t) const REQUIRES(mu_);

    void changed() const {
        if (changed_) changed_();
    }

    Clock now_;
    FeedRender render_;
    std::function<void()> changed_;
    mutable Mutex mu_;
    std::int64_t seq_ GUARDED_BY(mu_) = 0;
    std::array<std::string, windowSize> slots_ GUARDED_BY(mu_);  // a ring of texts
    std::size_t first_ GUARDED_BY(mu_) = 0;                      // the oldest slot
    std::size_t count_ GUARDED_BY(mu_) = 0;
    std::optional<TimePoint> lastAccepted_ GUARDED_BY(mu_);
    // The newest post, and the newest from an address other than its own: together they
    // answer for any address whether someone else posted lately.
    std::optional<Post> lastPost_ GUARDED_BY(mu_);
    std::optional<Post> lastOtherPost_ GUARDED_BY(mu_);
    // The last recentTaken accepted messages' addresses and times, a ring.
    std::array<std::optional<Post>, recentTaken> taken_ GUARDED_BY(mu_);
    std::size_t nextTaken_ GUARDED_BY(mu_) = 0;
    Moderation moderation_ GUARDED_BY(mu_);
    // The last moderation document and the revision it was made at.
    mutable std::optional<std::uint64_t> stateRevision_ GUARDED_BY(mu_);
    mutable std::shared_ptr<const SharedBody> state_ GUARDED_BY(mu_);
    // The last feed document and the seq it was made at (-1 before the first).
    mutable std::int64_t feedSeq_ GUARDED_BY(mu_) = -1;
    mutable std::shared_ptr<const SharedBody> feed_ GUARDED_BY(mu_);
};

}  // namespace tavelo
