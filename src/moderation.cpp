/*
 * Keeps the host's decisions about messages and the lists they act on: held, filtered and recent
 * entries, muted senders and stage settings. A message enters through screen, hold or shown, which
 * tie it to its sender's label; parseHostAction turns a request body into an action, and apply
 * moves entries between the lists. apply returns the texts to put on the stage and has already
 * recorded them as seq + 1 onward, so the caller must post them in that order with nothing in
 * between. Changes raise revision_, and stateDocument and stageState report the result.
 */
#include "moderation.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>

#include "json.hpp"
#include "text.hpp"

namespace tavelo {

namespace {

// A label to pass on is always left: see maxSenders.
static_assert(maxMuted + maxHeld + recordsKept + filteredKept < maxSenders);

// The largest number a console's script holds exactly.
constexpr std::int64_t maxTarget = std::int64_t{1} << 53;

// The longest int64_t takes 20 characters with its sign, so to_chars has room and its error needs
// no check.
void appendNumber(std::string& out, std::int64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// An empty list gives [], unlike the string arrays of the feed, which give null.
void appendNumbers(std::string& out, const auto& numbers) {
    out += '[';
    bool first = true;
    for (auto n : numbers) {
        if (!first) out += ',';
        first = false;
        appendNumber(out, n);
    }
    out += ']';
}

// The entry of entries with that id, or entries.end().
auto findId(auto& entries, std::int64_t id) {
    // A linear scan, because putOnStage keeps an entry's id while moving it to the back, so the
    // ids in records_ need not ascend.
    return std::find_if(entries.begin(), entries.end(), [id](const auto& e) { return e.id == id; });
}

}  // namespace

// The whole body must be one word, or one word, = and a number. "size=36" is accepted; "size=30",
// "size", "pause=1" and "take=07" give nullopt.
std::optional<HostAction> parseHostAction(std::string_view body) {
    struct Word {
        std::string_view name;
        HostAction::Kind kind;
        bool takesNumber;
        // A setting's only values; none for a word that takes any number.
        std::array<std::int64_t, 3> choices{};
    };
    static constexpr Word words[] = {
        {"take", HostAction::take, true},
        {"drop", HostAction::drop, true},
        {"approve", HostAction::approve, true},
        {"approveAll", HostAction::approveAll, false},
        {"release", HostAction::release, true},
        {"restore", HostAction::restore, true},
        {"mute", HostAction::mute, true},
        {"unmute", HostAction::unmute, true},
        {"pause", HostAction::pause, false},
        {"resume", HostAction::resume, false},
        {"hold", HostAction::hold, false},
        {"unhold", HostAction::unhold, false},
        {"clear", HostAction::clear, false},
        {"speed", HostAction::speed, true, {5, 8, 12}},
        {"size", HostAction::size, true, {24, 36, 48}},
        {"lanes", HostAction::lanes, true, {2, 4, 6}},
        {"showQr", HostAction::showQr, false},
        {"hideQr", HostAction::hideQr, false},
    };
    auto eq = body.find('=');
    // Without a = sign eq is npos, and substr then takes the whole body as the name.
    auto name = body.substr(0, eq);
    for (const auto& w : words) {
        if (name != w.name) continue;
        if (!w.takesNumber) {
            if (eq != std::string_view::npos) return std::nullopt;
            return HostAction{w.kind};
        }
        if (eq == std::string_view::npos) return std::nullopt;
        auto digits = body.substr(eq + 1);
        // Plain decimal digits only: no sign, no leading zero, no space.
        if (digits.empty() || digits.size() > 16 || digits[0] == '0' ||
            !std::all_of(digits.begin(), digits.end(), isAsciiDigit))
            return std::nullopt;
        std::int64_t n = 0;
        // At most 16 digits are left, so the value cannot overflow. The bound on n then accepts
        // 9007199254740992 and refuses 9007199254740993.
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec != std::errc() || end != digits.data() + digits.size() || n > maxTarget)
            return std::nullopt;
        // Every console draws the stage from these, so a value none of them offers is refused
        // rather than kept.
        if (w.choices[0] != 0 &&
            std::find(w.choices.begin(), w.choices.end(), n) == w.choices.end())
            return std::nullopt;
        // n is at least 1, since a leading zero was refused; mute and unmute rely on that when
        // they index by sender - 1.
        return HostAction{w.kind, n};
    }
    return std::nullopt;
}

// Returns 0 for a poster without a label and creates none, so screen can ask about a mute without
// using a label up.
std::uint32_t Moderation::labelOf(std::uint32_t poster) const {
    auto it = labels_.find(poster);
    return it == labels_.end() ? 0 : it->second;
}

// Labels count from 1, and label n has its owner and last use at index n - 1 of owners_ and
// lastUsed_. labels_ maps the other way, so the three must change together.
std::uint32_t Moderation::labelFor(std::uint32_t poster) {
    auto label = labelOf(poster);
    if (label == 0) {
        if (owners_.size() < maxSenders) {
            owners_.push_back(poster);
            lastUsed_.push_back(0);
            label = static_cast<std::uint32_t>(owners_.size());
        } else {
            // The former owner is found only through owners_, so its entry in labels_ is erased
            // before the slot is overwritten. If that poster writes again, it is given a label
            // like a new one.
            label = reusableLabel();
            labels_.erase(owners_[label - 1]);
            owners_[label - 1] = poster;
        }
        labels_.emplace(poster, label);
    }
    // A running count rather than a time, so no two uses are equal and the least recent is clear.
    lastUsed_[label - 1] = ++uses_;
    return label;
}

// Picks the least recently used label that is neither muted nor listed. Passing on a muted label
// would mute its new owner, and passing on a listed one would make the host's action on an old
// entry hit somebody else.
std::uint32_t Moderation::reusableLabel() const {
    // Those the host can still act on by their label.
    std::vector<std::uint32_t> listed;
    for (const auto* list : {&held_, &records_, &filtered_})
        for (const auto& e : *list) listed.push_back(e.sender);
    // Sorted for the binary search below; a sender listed several times does no harm there.
    std::sort(listed.begin(), listed.end());
    std::uint32_t best = 0;
    for (std::uint32_t label = 1; label <= owners_.size(); ++label) {
        if (isMuted(label) || (best != 0 && lastUsed_[label - 1] >= lastUsed_[best - 1])) continue;
        if (!std::binary_search(listed.begin(), listed.end(), label)) best = label;
    }
    // The muted and the listed are far fewer than the labels.
    assert(best != 0);
    return best;
}

// The mute is checked first, so a muted sender's text leaves no entry and does not raise
// revision_. Text that matches the word list is kept for the host to release, the oldest giving
// way when the list is full.
Screen Moderation::screen(std::string_view text, std::uint32_t poster) {
    if (isMuted(labelOf(poster))) return Screen::muted;
    if (!words_.matches(text)) return Screen::pass;
    if (filtered_.size() == filteredKept) filtered_.pop_front();
    filtered_.push_back(Entry{nextId_++, 0, labelFor(poster), std::string(text), State::taken});
    ++revision_;
    return Screen::filtered;
}

// Adding through here keeps records_ at recordsKept. A record that drops off the front can no
// longer be restored.
void Moderation::record(Entry entry) {
    records_.push_back(std::move(entry));
    if (records_.size() > recordsKept) records_.pop_front();
}

// The caller must have checked heldFull(): unlike the filtered list, this one does not push out
// its oldest entry.
void Moderation::hold(std::string text, std::uint32_t poster) {
    assert(!heldFull());
    held_.push_back(Entry{nextId_++, 0, labelFor(poster), std::move(text), State::taken});
    ++revision_;
}

void Moderation::shown(std::int64_t seq, std::string text, std::uint32_t poster) {
    record(Entry{nextId_++, seq, labelFor(poster), std::move(text), State::shown});
    ++revision_;
}

// Keeps numbers ascending and without duplicates: 5 added to 3 and 7 goes between them, and 7
// added again changes nothing.
void Moderation::keep(std::deque<std::int64_t>& numbers, std::int64_t n) {
    auto at = std::lower_bound(numbers.begin(), numbers.end(), n);
    if (at != numbers.end() && *at == n) return;
    numbers.insert(at, n);
    // The highest stay: they include every one still among the board's newest, which a
    // console loading later would otherwise fly (board.cpp checks that they have room for all of
    // those).
    if (numbers.size() > numbersKept) numbers.pop_front();
}

// The number is kept even when its record has already dropped off, so an old message can still be
// taken down.
void Moderation::takeDown(std::int64_t seq) {
    keep(taken_, seq);
    for (auto& e : records_)
        if (e.seq == seq) e.state = State::taken;
}

// The text is pushed first, because the size of out gives the number: with seq at 40 the first
// text becomes 41 and the second 42. The record needs the text too, so out gets a copy.
std::int64_t Moderation::putOnStage(Entry e, std::int64_t seq, std::vector<std::string>& out) {
    out.push_back(e.text);
    e.seq = seq + static_cast<std::int64_t>(out.size());
    e.state = State::shown;
    // Read before e is moved into the records.
    auto placed = e.seq;
    // As the newest record, like every message that reaches the stage.
    record(std::move(e));
    return placed;
}

// The entry moves to the records as taken, where restore can find it. The iterator returned is the
// next held entry, so a loop can go on from it.
std::deque<Moderation::Entry>::iterator Moderation::dropHeld(std::deque<Entry>::iterator it) {
    it->seq = 0;
    it->state = State::taken;
    record(std::move(*it));
    return held_.erase(it);
}

// True only for a mute that fails because the list is full. An unknown or already muted label is
// not refused here; apply ignores it.
bool Moderation::refuses(const HostAction& action) const {
    return action.kind == HostAction::mute && mutedOrder_.size() == maxMuted &&
           action.target <= static_cast<std::int64_t>(owners_.size()) &&
           !isMuted(static_cast<std::uint32_t>(action.target));
}

// A case that changes nothing returns early and leaves revision_ alone; one that breaks out of the
// switch raises it. seq is the newest number given out so far.
std::vector<std::string> Moderation::apply(const HostAction& action, std::int64_t seq) {
    std::vector<std::string> out;
    auto n = action.target;
    switch (action.kind) {
        case HostAction::take:
            // A number not given out yet is ignored, or a later message would be taken down before
            // it appeared.
            if (n > seq) return out;
            takeDown(n);
            break;
        case HostAction::drop: {
            auto it = findId(held_, n);
            if (it == held_.end()) return out;
            dropHeld(it);
            break;
        }
        case HostAction::approve: {
            auto it = findId(held_, n);
            if (it == held_.end()) return out;
            // putOnStage does not touch held_, so the iterator is still valid for the erase after
            // it.
            putOnStage(std::move(*it), seq, out);
            held_.erase(it);
            break;
        }
        // Falls through, so that ending the hold also puts on the stage everything that was
        // waiting.
        case HostAction::unhold: holdingNew_ = false; [[fallthrough]];
        case HostAction::approveAll:
            // In the order they came: the list is oldest first.
            for (auto& e : held_) putOnStage(std::move(e), seq, out);
            held_.clear();
            break;
        case HostAction::release: {
            auto it = findId(filtered_, n);
            if (it == filtered_.end()) return out;
            // Goes to the stage without another look at the word list, which it would still match.
            putOnStage(std::move(*it), seq, out);
            filtered_.erase(it);
            break;
        }
        // A message still on the stage cannot be restored: with cleared_ at 20, one shown as 12
        // may come back and one shown as 25 may not.
        case HostAction::restore: {
            auto it = findId(records_, n);
            // Taken down, dropped, or cleared off the stage with the rest.
            if (it == records_.end() ||
                (it->state != State::taken && (it->seq == 0 || it->seq > cleared_)))
                return out;
            // Its old number stays taken: consoles that still have it would fly it again.
            Entry e = std::move(*it);
            // Erased before putOnStage, which appends to records_ and may drop its front, leaving
            // the iterator invalid.
            records_.erase(it);
            keep(restored_, putOnStage(std::move(e), seq, out));
            break;
        }
        case HostAction::mute: {
            // Compared at full width before the cast, since 4294967297 would otherwise wrap to
            // label 1.
            if (n > static_cast<std::int64_t>(owners_.size()) || isMuted(std::uint32_t(n)))
                return out;
            if (refuses(action)) return out;
            auto sender = static_cast<std::uint32_t>(n);
            if (muted_.size() < sender) muted_.resize(sender);
            muted_[sender - 1] = true;
            // Holds the muted labels in the order they were muted, and its size is what refuses
            // checks against maxMuted.
            mutedOrder_.push_back(sender);
            // What it already sent leaves the stage and the waiting list too.
            for (auto& e : records_)
                if (e.sender == sender && e.state == State::shown) {
                    // Done here rather than through takeDown, which would walk all the records
                    // again for each message.
                    keep(taken_, e.seq);
                    e.state = State::taken;
                }
            // Runs after the loop over records_, because dropHeld appends there and may remove the
            // front.
            for (auto it = held_.begin(); it != held_.end();)
                it = it->sender == sender ? dropHeld(it) : std::next(it);
            break;
        }
        case HostAction::unmute: {
            auto sender = static_cast<std::uint32_t>(n);
            if (n > static_cast<std::int64_t>(muted_.size()) || !isMuted(sender)) return out;
            // The flag and mutedOrder_ change together, or refuses would count a sender no longer
            // muted. Messages the mute took down stay down until they are restored.
            muted_[sender - 1] = false;
            std::erase(mutedOrder_, sender);
            break;
        }
        case HostAction::pause: paused_ = true; break;
        case HostAction::resume: paused_ = false; break;
        case HostAction::hold: holdingNew_ = true; break;
        // The records keep the state shown; restore recognises a cleared one by its number being
        // no higher than cleared_.
        case HostAction::clear:
            // Up to the newest message the room has, not what the clearing console had shown:
            // one that reached another console's stage meanwhile goes too.
            cleared_ = std::max(cleared_, seq);
            break;
        // The three settings are stored unchecked, as parseHostAction lets only the listed choices
        // through.
        case HostAction::speed: speed_ = n; break;
        case HostAction::size: size_ = n; break;
        case HostAction::lanes: lanes_ = n; break;
        case HostAction::showQr: showQr_ = true; break;
        case HostAction::hideQr: showQr_ = false; break;
    }
    ++revision_;
    return out;
}

// Applies to texts screened from now on; entries already held, filtered or shown are not looked at
// again.
void Moderation::setWords(WordList words) {
    words_ = std::move(words);
    ++revision_;
}

StageState Moderation::stageState() const {
    return {paused_,
            cleared_,
            {taken_.begin(), taken_.end()},
            {restored_.begin(), restored_.end()},
            static_cast<int>(speed_),
            static_cast<int>(size_),
            static_cast<int>(lanes_),
            showQr_};
}

// Held entries are listed oldest first, the order approveAll uses, while recent and filtered ones
// are listed newest first. Texts and words go through appendJsonString; the rest is numbers and
// fixed words that need no escaping.
std::string Moderation::stateDocument() const {
    std::string out;
    out.reserve(1024);
    out += paused_ ? "{\"Paused\":true" : "{\"Paused\":false";
    out += holdingNew_ ? ",\"Hold\":true" : ",\"Hold\":false";
    out += ",\"Cleared\":";
    appendNumber(out, cleared_);
    out += ",\"Taken\":";
    appendNumbers(out, taken_);
    out += ",\"Restored\":";
    appendNumbers(out, restored_);
    out += ",\"Speed\":";
    appendNumber(out, speed_);
    out += ",\"Size\":";
    appendNumber(out, size_);
    out += ",\"Lanes\":";
    appendNumber(out, lanes_);
    out += showQr_ ? ",\"ShowQr\":true" : ",\"ShowQr\":false";
    // One entry of any list; the recent list's also say where the message stands.
    auto entry = [&](const Entry& e, bool recent) {
        out += "{\"Id\":";
        appendNumber(out, e.id);
        // Held and filtered entries have not been on the stage, so they are written without a
        // number or a state.
        if (recent) {
            out += ",\"Seq\":";
            appendNumber(out, e.seq);
        }
        out += ",\"Sender\":";
        appendNumber(out, e.sender);
        out += ",\"Text\":";
        appendJsonString(out, e.text);
        if (recent)
            out += e.state == State::shown ? ",\"State\":\"shown\"" : ",\"State\":\"taken\"";
        out += '}';
    };
    out += ",\"Held\":[";
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        if (it != held_.begin()) out += ',';
        entry(*it, false);
    }
    out += "],\"Recent\":[";
    std::size_t listed = 0;
    // Stops at the newest recentShown. Older records are left out of the document, but restore
    // still finds them by id.
    for (auto it = records_.rbegin(); it != records_.rend() && listed < recentShown; ++it) {
        if (listed++ > 0) out += ',';
        entry(*it, true);
    }
    out += "],\"Filtered\":[";
    for (auto it = filtered_.rbegin(); it != filtered_.rend(); ++it) {
        if (it != filtered_.rbegin()) out += ',';
        entry(*it, false);
    }
    out += "],\"Muted\":";
    // Labels, not posters, in the order they were muted; they match the Sender values above.
    appendNumbers(out, mutedOrder_);
    out += ",\"Words\":[";
    for (std::size_t i = 0; i < words_.words().size(); ++i) {
        if (i > 0) out += ',';
        appendJsonString(out, words_.words()[i]);
    }
    out += "]}\n";
    return out;
}

}  // namespace tavelo
