#pragma once
// The two request handlers: the audience endpoint and the host console endpoints.
#include <functional>
#include <string>
#include <vector>

#include "board.hpp"
#include "front.hpp"
#include "overlay.hpp"
#include "words.hpp"

namespace tavelo {

// Under roomPrefix: GET of exactly roomPrefix gives the audience page; POST of it with an
// Origin naming the request's own host offers the body (UTF-8, at most 640 bytes as sent),
// without bidirectional controls (U+202A–U+202E, U+2066–U+2069) and trimmed, to board as sent
// by the request's peer when 1 to 100 code points are left. Answers 204, 400, 403,
// 404 or 429.
Handler roomHandler(std::string roomPrefix, MessageBoard& board);

// The most bytes of a host action's body; the longest is a seven-letter word with the largest
// number ("restore=9007199254740992", 24 bytes).
constexpr std::size_t maxActionBytes = 32;
// The most bytes of the blocked-word list: every word at its longest in four-byte characters,
// each on a line of its own ended by CR LF.
constexpr std::size_t maxWordsBytes = maxWords * (maxWordRunes * 4 + 2);

// Under hostPrefix, for requests whose Host is exactly hostAddr that come from a loopback
// peer (this PC): the console page, "qr", "feed", "invites" and "quit", and the host's hand on
// the stage: "moderation" (the state document, any method), "act" (one HostAction as the
// body) and "words" (the blocked words, one a line, as the body). onQuit runs once per
// accepted end request (the program ends itself; tests count). Everything else is 404; "quit",
// "act" and "words" are 403 unless they are a POST whose Origin is this console's own; a body
// that says nothing known is 400, one over its limit 413, one still arriving at the read limit
// 408, an action the board refuses (a mute with the muted list full) 409 with a line for the
// console to show; a QR Code that cannot be made (an invite address too long for any version) is
// 500. With an overlay, "overlay" too: its status document, or as such a POST one
// OverlayAction, 204 when carried out and 409 with a line when the display named is gone;
// without one it is 404 like any other.
Handler hostHandler(std::string hostAddr, std::string hostPrefix,
                    std::vector<std::string> inviteURLs, MessageBoard& board,
                    std::function<void()> onQuit, std::shared_ptr<Overlay> overlay = nullptr);

}  // namespace tavelo
