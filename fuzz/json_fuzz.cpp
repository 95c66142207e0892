// The JSON documents: whatever the texts, the feed and the invite list parse back (with a
// small strict parser of their own grammar) to exactly the count and texts that went in, stay
// on one line, and carry no byte that could end a script or open markup where they land.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "board.hpp"
#include "check.hpp"
#include "json.hpp"
#include "text.hpp"

using namespace tavelo;

namespace {

struct Parser {
    std::string_view in;
    std::size_t at = 0;

    bool eat(std::string_view word) {
        if (in.substr(at, word.size()) != word) return false;
        at += word.size();
        return true;
    }

    // A JSON string; bytes outside escapes are taken as they are (the encoder passes UTF-8 and
    // any other byte at or above 0x20 through).
    std::optional<std::string> string() {
        if (!eat("\"")) return std::nullopt;
        std::string out;
        while (at < in.size()) {
            unsigned char c = in[at++];
            if (c == '"') return out;
            if (c < 0x20) return std::nullopt;
            if (c != '\\') {
                out += char(c);
                continue;
            }
            if (at >= in.size()) return std::nullopt;
            char e = in[at++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (at + 4 > in.size()) return std::nullopt;
                    unsigned v = 0;
                    auto r = std::from_chars(in.data() + at, in.data() + at + 4, v, 16);
                    if (r.ptr != in.data() + at + 4) return std::nullopt;
                    at += 4;
                    if (v >= 0xD800 && v <= 0xDFFF) return std::nullopt;  // never written
                    appendUtf8(out, static_cast<char32_t>(v));
                    break;
                }
                default: return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // null, or an array of strings.
    std::optional<std::vector<std::string>> stringsOrNull(bool& isNull) {
        isNull = eat("null");
        if (isNull) return std::vector<std::string>{};
        if (!eat("[")) return std::nullopt;
        std::vector<std::string> out;
        if (eat("]")) return out;
        for (;;) {
            auto s = string();
            if (!s) return std::nullopt;
            out.push_back(std::move(*s));
            if (eat("]")) return out;
            if (!eat(",")) return std::nullopt;
        }
    }
};

// Nothing in a document may close a script element, open markup or end a script line.
void checkSafeBytes(std::string_view doc) {
    check(doc.find_first_of("<>&") == std::string_view::npos, "markup character left raw");
    check(doc.find("\xE2\x80\xA8") == std::string_view::npos &&
              doc.find("\xE2\x80\xA9") == std::string_view::npos,
          "line separator left raw");
    check(doc.find('\n') == doc.size() - 1, "not exactly one line feed, at the end");
    for (unsigned char c : doc.substr(0, doc.size() - 1)) check(c >= 0x20, "raw control byte");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    auto seq = in.ConsumeIntegralInRange<std::int64_t>(0, INT64_MAX);
    auto count = in.ConsumeIntegralInRange<int>(0, 40);
    std::vector<std::string> texts;
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i)
        texts.push_back(in.ConsumeRandomLengthString(500));

    // The feed, from a board that has taken every text.
    std::chrono::steady_clock::time_point now{};
    MessageBoard board([&] { return now += std::chrono::seconds(1); });
    for (auto& t : texts) board.post(t);
    std::string doc;
    std::vector<std::string> kept;
    board.view([&](std::int64_t, const MessageWindow& w) {
        doc = feedDocument(seq, w);
        for (std::size_t i = 0; i < w.size(); ++i) kept.push_back(w[i]);
    });
    checkSafeBytes(doc);
    Parser p{doc};
    check(p.eat("{\"Seq\":"), "feed opening");
    std::int64_t gotSeq = -1;
    auto r = std::from_chars(doc.data() + p.at, doc.data() + doc.size(), gotSeq);
    check(r.ec == std::errc() && gotSeq == seq, "Seq does not read back");
    check(doc[p.at] != '0' || seq == 0, "Seq with a leading zero");
    p.at = static_cast<std::size_t>(r.ptr - doc.data());
    check(p.eat(",\"Messages\":"), "feed members");
    bool isNull = false;
    auto got = p.stringsOrNull(isNull);
    check(got.has_value(), "Messages does not parse");
    check(isNull == kept.empty(), "null exactly for no messages");
    check(*got == kept, "Messages do not read back");
    check(p.eat("}\n") && p.at == doc.size(), "feed closing");

    // The invite list, from the same texts.
    doc = inviteDocument(texts);
    checkSafeBytes(doc);
    Parser q{doc};
    got = q.stringsOrNull(isNull);
    check(got.has_value() && *got == texts && isNull == texts.empty(), "invites do not read back");
    check(q.eat("\n") && q.at == doc.size(), "invites closing");
    return 0;
}
