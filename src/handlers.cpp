#include "handlers.hpp"

#include <algorithm>
#include <memory>

#include "json.hpp"
#include "limits.hpp"
#include "pages.hpp"
#include "png.hpp"
#include "qr.hpp"
#include "text.hpp"
#include "url.hpp"

namespace tavelo {

Handler roomHandler(std::string roomPrefix, MessageBoard& board) {
    auto page = std::make_shared<const SharedBody>(std::string(audiencePage()));
    return [roomPrefix = std::move(roomPrefix), &board, page](
               Response& res, Request& req) -> boost::asio::awaitable<void> {
        if (req.path != roomPrefix) {
            replyNotFound(res);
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
        // Without bidirectional controls before anything looks at it: a phone may not reverse
        // what the stage draws, nor spell a blocked word backwards under an override.
        std::string kept =
            body.ok() && validUtf8(body.bytes) ? withoutBidiControls(body.bytes) : "";
        std::string_view text = trimSpace(kept);
        if (text.empty() || countRunes(text) > maxRunes) {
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

Handler hostHandler(std::string hostAddr, std::string hostPrefix,
                    std::vector<std::string> inviteURLs, MessageBoard& board,
                    std::function<void()> onQuit, std::shared_ptr<Overlay> overlay) {
    // The invite list never changes, so its document is made once.
    auto invites = std::make_shared<const SharedBody>(inviteDocument(inviteURLs));
    auto page = std::make_shared<const SharedBody>(std::string(consolePage()));
    return [hostAddr = std::move(hostAddr), hostPrefix = std::move(hostPrefix),
            inviteURLs = std::move(inviteURLs), invites = std::move(invites),
            page = std::move(page), &board, onQuit = std::move(onQuit),
            overlay = std::move(overlay)](Response& res,
                                          Request& req) -> boost::asio::awaitable<void> {
        // Only this PC: a peer elsewhere on the network can write any Host and Origin it
        // likes, but not the address its bytes come from.
        if (req.host != hostAddr || !isLoopback(req.peer)) {
            replyNotFound(res);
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
                replyNotFound(res);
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
            res.sharedBody = board.feed();
        } else if (rest == "invites") {
            res.sharedBody = invites;
        } else if (rest == "moderation") {
            res.sharedBody = board.moderationState();
        } else if (rest == "overlay" && overlay && req.method != "POST") {
            res.body = overlayDocument(overlay->status());
        } else if (rest == "quit" || rest == "act" || rest == "words" ||
                   (rest == "overlay" && overlay)) {
            // What changes the room comes only from the console's own script: a page elsewhere
            // cannot make the browser send this Origin.
            if (req.method != "POST" || req.headers.get("Origin") != "http://" + hostAddr) {
                replyError(res, "拒绝", 403);
                co_return;
            }
            if (rest == "quit") {
                res.status = 204;
                onQuit();
                co_return;
            }
            bool words = rest == "words";
            bool toOverlay = rest == "overlay";
            BodyRead body = co_await req.readBody(words ? maxWordsBytes : maxActionBytes);
            if (!body.ok()) {
                // A body cut off has no one to read its answer; either way the request was not
                // taken, and the console says so.
                if (body.outcome == BodyRead::Outcome::tooLarge)
                    replyError(res, "请求过大", 413);
                else if (body.outcome == BodyRead::Outcome::timedOut)
                    replyError(res, "请求超时", 408);
                else
                    replyError(res, "请求无效", 400);
                co_return;
            }
            if (toOverlay) {
                auto action = parseOverlayAction(body.bytes);
                if (!action) {
                    replyError(res, "请求无效", 400);
                    co_return;
                }
                if (!overlay->apply(*action)) {
                    replyError(res, "找不到这个显示器，请重新选择。", 409);
                    co_return;
                }
            } else if (words) {
                WordList list;
                if (!WordList::parse(body.bytes, list)) {
                    replyError(res, "屏蔽词最多 500 个，每个不超过 100 个字；屏蔽词未保存。", 400);
                    co_return;
                }
                board.setWords(std::move(list));
            } else {
                auto action = parseHostAction(body.bytes);
                if (!action) {
                    replyError(res, "请求无效", 400);
                    co_return;
                }
                // The one refusal: a mute with the muted list full.
                static_assert(maxMuted == 1000);
                if (!board.act(*action)) {
                    replyError(res, "已禁言 1000 人，达到上限；请先解除一些禁言。", 409);
                    co_return;
                }
            }
            res.status = 204;
        } else {
            replyNotFound(res);
        }
        co_return;
    };
}

}  // namespace tavelo
