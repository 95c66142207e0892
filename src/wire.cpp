#include "wire.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/container/small_vector.hpp>
#include <charconv>
#include <cstring>
#include <vector>

#include "text.hpp"

namespace tavelo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

bool tchar(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The non-empty elements of a comma-separated header list, white space around them removed.
std::vector<std::string_view> listElements(std::string_view value) {
    std::vector<std::string_view> out;
    while (!value.empty()) {
        auto comma = value.find(',');
        auto element = value.substr(0, comma);
        while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
            element.remove_prefix(1);
        while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
            element.remove_suffix(1);
        if (!element.empty()) out.push_back(element);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
    return out;
}

}  // namespace

void limitParser(RequestParser& parser) {
    parser.header_limit(static_cast<std::uint32_t>(readBufferLimit));
    parser.body_limit(boost::none);
}

int headerStatus(const beast::error_code& ec, std::size_t headerBytes, std::string_view buffered) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
        (!ec && headerBytes > headerLimit))
        return 431;
    if (ec == http::error::bad_version) return otherVersionLine(buffered) ? 505 : 400;
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec == asio::error::broken_pipe || ec == http::error::partial_message)
        return noAnswer;
    return ec ? 400 : 0;
}

bool otherVersionLine(std::string_view data) {
    auto eol = data.find('\n');
    if (eol == std::string_view::npos) return false;
    auto line = data.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto sp1 = line.find(' ');
    if (sp1 == 0 || sp1 == std::string_view::npos) return false;
    for (char c : line.substr(0, sp1))
        if (!tchar(c)) return false;
    auto sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    auto version = line.substr(sp2 + 1);
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && isAsciiDigit(version[5]) &&
           version[6] == '.' && isAsciiDigit(version[7]) && version != "HTTP/1.0" &&
           version != "HTTP/1.1";
}

// The bytes a Host value may hold, looked up once a byte: every request's Host passes here.
constexpr auto hostByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = isAsciiLetter(char(c)) || isAsciiDigit(char(c)) ||
               std::string_view("!$%&'()*+,-.:;=[]_~").find(char(c)) != std::string_view::npos;
    return t;
}();

bool validHost(std::string_view h) {
    for (unsigned char c : h)
        if (!hostByte[c]) return false;
    return true;
}

bool requestFrom(const http::request_header<>& msg, Request& req) {
    req.method = std::string(msg.method_string());
    std::string_view target(msg.target().data(), msg.target().size());
    std::string_view host;
    bool absolute = false;
    auto hasScheme = [&](std::string_view s) {
        return target.size() >= s.size() && equalsNoCase(target.substr(0, s.size()), s);
    };
    if (hasScheme("http://") || hasScheme("https://")) {
        // Absolute form: its authority names the host, whatever the Host header says.
        auto rest = target.substr(target.find("//") + 2);
        auto end = rest.find_first_of("/?");
        host = rest.substr(0, end);
        target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        absolute = true;
    } else if (target.empty() || target[0] != '/') {
        return false;
    }
    auto q = target.find('?');
    req.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    if (!percentDecode(req.rawPath, req.path)) return false;

    std::size_t hosts = 0;
    bool coded = false;            // the request has a Transfer-Encoding
    std::string_view finalCoding;  // the last coding of all its Transfer-Encoding fields
    for (auto& field : msg) {
        std::string_view name(field.name_string().data(), field.name_string().size());
        std::string_view value(field.value().data(), field.value().size());
        req.headers.addView(name, value);
        if (field.name() == http::field::host) {
            ++hosts;
            if (!absolute) host = value;
        } else if (field.name() == http::field::transfer_encoding) {
            coded = true;
            for (auto coding : listElements(value)) finalCoding = coding;
        }
    }
    if (hosts > 1 || (hosts == 0 && msg.version() == 11) || !validHost(host)) return false;
    // Only a chunked body has an end the server can find. Any other final coding leaves the
    // body's length unknown, and the parser would read what follows as the next request: the
    // way one request carries another past every check. HTTP/1.0 has no transfer codings.
    if (coded && (msg.version() == 10 || !equalsNoCase(finalCoding, "chunked"))) return false;
    req.host = std::string(host);
    return true;
}

bool expectsContinue(const http::request_header<>& msg, const Request& req) {
    return msg.version() == 11 && equalsNoCase(req.headers.get("Expect"), "100-continue");
}

AfterAnswer afterAnswer(const AnswerEnd& end) {
    if (!end.keepAlive || end.bodyFailed) return AfterAnswer::close;
    if (end.bodyDone) return AfterAnswer::keep;
    if (end.awaitingContinue || !end.length || *end.length > drainLimit) return AfterAnswer::close;
    return AfterAnswer::drain;
}

const char* reasonOf(int status) {
    auto text = http::obsolete_reason(static_cast<http::status>(status));
    return text.empty() ? "Unknown" : text.data();
}

namespace {

// What an answer's head holds, found once from the answer.
struct HeadParts {
    unsigned version;
    int status;
    std::string_view reason;
    // The handler's fields that go out.
    boost::container::small_vector<const std::pair<std::string, std::string>*, 8> fields{};
    std::string_view type{};  // a sniffed Content-Type; empty for none
    bool bodyless;
    std::size_t length;
    bool keepAlive;
};

// A head writer that only counts: numbers as their longest, 20 digits.
struct CountBytes {
    std::size_t n = 0;
    void put(std::string_view t) { n += t.size(); }
    void putNumber(std::size_t) { n += 20; }
};

// A head writer into room a CountBytes pass over the same parts measured.
struct WriteBytes {
    char* p;
    void put(std::string_view t) {
        std::memcpy(p, t.data(), t.size());
        p += t.size();
    }
    void putNumber(std::size_t v) { p = std::to_chars(p, p + 20, v).ptr; }
};

// Every line of the head goes through this one function, once counting and once writing, so
// the room measured always holds what is written: a line added here is counted too.
template <class Out>
void putHead(Out& o, const HeadParts& h) {
    using namespace std::string_view_literals;
    o.put(h.version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
    o.putNumber(static_cast<std::size_t>(h.status));
    o.put(" "sv);
    o.put(h.reason);
    o.put("\r\n"sv);
    for (auto* field : h.fields) {
        o.put(field->first);
        o.put(": "sv);
        o.put(field->second);
        o.put("\r\n"sv);
    }
    if (!h.type.empty()) {
        o.put("Content-Type: "sv);
        o.put(h.type);
        o.put("\r\n"sv);
    }
    if (!h.bodyless) {
        o.put("Content-Length: "sv);
        o.putNumber(h.length);
        o.put("\r\n"sv);
    }
    if (!h.keepAlive && h.version == 11) o.put("Connection: close\r\n"sv);
    if (h.keepAlive && h.version == 10) o.put("Connection: keep-alive\r\n"sv);
    o.put("\r\n"sv);
}

}  // namespace

void answerHead(std::string& out, const Response& res, unsigned version, bool keepAlive) {
    const std::string_view body = res.content();
    HeadParts h{.version = version,
                .status = res.status,
                .reason = reasonOf(res.status),
                .bodyless = bodylessStatus(res.status),
                .length = body.size(),
                .keepAlive = keepAlive};

    // Which of the handler's headers go out: framing is the server's own business, and a
    // bodyless answer carries no type. The length check first keeps most names from being
    // compared at all.
    bool labelled = false;  // the handler gave a Content-Type or a Content-Encoding
    auto sent = [&](std::string_view name) {
        switch (name.size()) {
            case 10: return !equalsNoCase(name, "Connection");
            case 12:
                if (!equalsNoCase(name, "Content-Type")) return true;
                labelled = true;
                return !h.bodyless;
            case 14: return !equalsNoCase(name, "Content-Length");
            case 16: labelled = labelled || equalsNoCase(name, "Content-Encoding"); return true;
            case 17: return !equalsNoCase(name, "Transfer-Encoding");
            default: return true;
        }
    };
    for (auto& field : res.headers.fields())
        if (sent(field.first)) h.fields.push_back(&field);
    std::string sniffedHere;  // the type of a body made for this answer alone
    if (!h.bodyless && !body.empty() && !labelled) {
        // A shared body was sniffed once, when it was made.
        h.type = res.sharedBody ? std::string_view(res.sharedBody->sniffedType)
                                : std::string_view(sniffedHere = sniffContentType(body));
    }

    CountBytes room;
    putHead(room, h);
    out.resize(room.n);
    WriteBytes w{out.data()};
    putHead(w, h);
    out.resize(static_cast<std::size_t>(w.p - out.data()));
}

std::string ownAnswer(int status) {
    std::string text = std::to_string(status) + " " + reasonOf(status);
    return "HTTP/1.1 " + text +
           "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(text.size()) + "\r\n\r\n" + text;
}

}  // namespace tavelo
