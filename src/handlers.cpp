#include "handlers.hpp"

#include <memory>
#include <thread>

#include "json.hpp"
#include "pages.hpp"
#include "platform.hpp"
#include "png.hpp"
#include "qr.hpp"
#include "text.hpp"

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The host part (host, then ":port" when given) of an Origin value parsed as a URL. The empty
// text and "null" parse to an empty host; false when the value is no URL.
bool originHost(std::string_view origin, std::string& host) {
    host.clear();
    for (unsigned char c : origin)
        if (c < 0x20 || c == 0x7F || c == ' ') return false;
    std::string_view rest = origin;
    auto colon = rest.find(':');
    auto firstDelim = rest.find_first_of("/?#");
    if (colon != std::string_view::npos &&
        (firstDelim == std::string_view::npos || colon < firstDelim)) {
        auto scheme = rest.substr(0, colon);
        if (scheme.empty() || !isAlpha(scheme[0])) return false;
        for (char c : scheme)
            if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
                return false;
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) != "//") return true;  // no authority: no host
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        auto after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        port = after.empty() ? after : after.substr(1);
    } else {
        auto c = authority.rfind(':');
        if (c != std::string_view::npos) port = authority.substr(c + 1);
        auto name = authority.substr(0, c);
        for (char ch : name)
            if (std::string_view("<>\"{}|\\^`[]").find(ch) != std::string_view::npos) return false;
    }
    for (char c : port)
        if (c < '0' || c > '9') return false;
    host = authority;
    return true;
}

// The first value of key in a query string read as form data; "" when there is none.
// Pairs that do not decode are skipped.
std::string formValue(std::string_view query, std::string_view key) {
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        auto eq = pair.find('=');
        auto rawKey = pair.substr(0, eq);
        auto rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (rawKey.find(';') != std::string_view::npos) continue;
        auto plusToSpace = [](std::string_view s) {
            std::string out(s);
            for (char& c : out)
                if (c == '+') c = ' ';
            return out;
        };
        std::string k, v;
        if (!percentDecode(plusToSpace(rawKey), k) || !percentDecode(plusToSpace(rawValue), v))
            continue;
        if (k == key) return v;
    }
    return "";
}

}  // namespace

Handler roomHandler(std::string roomPrefix, MessageBoard& board) {
    auto page = std::make_shared<const SharedBody>(std::string(audiencePage()));
    return [roomPrefix = std::move(roomPrefix), &board, page](
               Response& res, Request& req) -> boost::asio::awaitable<void> {
        if (req.path != roomPrefix) {
            replyError(res, "404 page not found", 404);
            co_return;
        }
        if (req.method == "GET") {
            res.sharedBody = page;
            co_return;
        }
        std::string originHostPart;
        if (req.method != "POST" || !originHost(req.headers.get("Origin"), originHostPart) ||
            originHostPart != req.host) {
            replyError(res, "请求无效", 403);
            co_return;
        }
        BodyRead body = co_await req.readBody(maxBodyBytes);
        if (body.tooLarge) res.closeConnection = true;  // the rest is still on the wire
        std::string_view text = body.ok ? trimSpace(body.bytes) : std::string_view();
        if (text.empty() || !validUtf8(text) || countRunes(text) > maxRunes) {
            replyError(res, "请输入 1 至 100 个字", 400);
            co_return;
        }
        if (!board.post(std::string(text), req.peer)) {
            replyError(res, "请稍后重试", 429);
            co_return;
        }
        res.status = 204;
    };
}

void delayedExit() {
    std::thread([] {
        std::this_thread::sleep_for(exitDelay);
        exitNow(0);
    }).detach();
}

Handler hostHandler(std::string hostAddr, std::string hostPrefix,
                    std::vector<std::string> inviteURLs, MessageBoard& board,
                    std::function<void()> onQuit) {
    // The invite list never changes, so its document is made once.
    auto invites = std::make_shared<const SharedBody>(inviteDocument(inviteURLs));
    auto page = std::make_shared<const SharedBody>(std::string(consolePage()));
    return [hostAddr = std::move(hostAddr), hostPrefix = std::move(hostPrefix),
            inviteURLs = std::move(inviteURLs), invites = std::move(invites),
            page = std::move(page), &board, onQuit = std::move(onQuit)](
               Response& res, Request& req) -> boost::asio::awaitable<void> {
        // Only this PC: a peer elsewhere on the network can write any Host and Origin it
        // likes, but not the address its bytes come from.
        if (req.host != hostAddr || !isLoopback(req.peer)) {
            replyError(res, "404 page not found", 404);
            co_return;
        }
        std::string_view rest = req.path;
        if (rest.starts_with(hostPrefix)) rest.remove_prefix(hostPrefix.size());
        if (rest.empty()) {
            res.sharedBody = page;
        } else if (rest == "qr") {
            auto u = formValue(req.rawQuery, "u");
            bool known = std::find(inviteURLs.begin(), inviteURLs.end(), u) != inviteURLs.end();
            if (u.empty() || !known) {
                replyError(res, "404 page not found", 404);
                co_return;
            }
            auto code = encodeQr(u);
            if (!code) {
                replyError(res, "500 internal server error", 500);
                co_return;
            }
            res.headers.set("Content-Type", "image/png");
            res.body = qrPng(*code);
        } else if (rest == "feed") {
            // Made again only after an accepted post; an answer still being written keeps its
            // own document alive.
            res.sharedBody = board.feed(feedDocument);
        } else if (rest == "invites") {
            res.sharedBody = invites;
        } else if (rest == "quit") {
            if (req.method != "POST" || req.headers.get("Origin") != "http://" + hostAddr) {
                replyError(res, "拒绝", 403);
                co_return;
            }
            res.status = 204;
            onQuit();
        } else {
            replyError(res, "404 page not found", 404);
        }
        co_return;
    };
}
