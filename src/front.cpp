#include "front.hpp"

#include <algorithm>
#include <cassert>

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits an escaped path into its segments, each percent-decoded; false on a bad escape.
bool decodedSegments(std::string_view path, std::vector<std::string>& out) {
    out.clear();
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string seg;
        if (!percentDecode(path.substr(start, end - start), seg)) return false;
        out.push_back(std::move(seg));
        start = end + 1;
    }
    return true;
}

bool hasEscape(std::string_view s) { return s.find('%') != std::string_view::npos; }

// Whether path (escaped) equals prefix or lies below it, comparing decoded segments.
bool underPrefix(std::string_view path, std::string_view prefix) {
    // Without escapes the segments are the bytes themselves, and a prefix ends in "/".
    if (!hasEscape(path) && !hasEscape(prefix)) return path.starts_with(prefix);
    std::vector<std::string> have, want;
    if (!decodedSegments(path, have) || !decodedSegments(prefix, want)) return false;
    // A prefix ends in "/", so its last segment is empty and stands for "anything below".
    assert(!want.empty() && want.back().empty());
    if (have.size() < want.size()) return false;
    return std::equal(want.begin(), want.end() - 1, have.begin());
}

bool samePath(std::string_view a, std::string_view b) {
    if (!hasEscape(a) && !hasEscape(b)) return a == b;
    std::vector<std::string> x, y;
    return decodedSegments(a, x) && decodedSegments(b, y) && x == y;
}

// The Location value for a redirect: the escaped path, bytes outside ASCII and backslashes
// percent-encoded (a browser reads "/\host" as "//host", which would leave this server).
std::string locationFor(std::string_view path, std::string_view query) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    auto put = [&](std::string_view s) {
        for (unsigned char c : s) {
            if (c >= 0x80 || c == '\\' || c < 0x20 || c == 0x7F) {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += char(c);
            }
        }
    };
    put(path);
    if (!query.empty()) {
        out += '?';
        put(query);
    }
    return out;
}

std::string htmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

void redirect(Response& res, const Request& req, std::string_view target) {
    auto location = locationFor(target, req.rawQuery);
    res.headers.set("Location", location);
    res.status = 307;
    if (req.method == "GET" || req.method == "HEAD") {
        res.headers.set("Content-Type", "text/html; charset=utf-8");
    }
    if (req.method == "GET") {
        res.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n\n";
    }
}

}  // namespace

std::string_view Headers::get(std::string_view name) const {
    for (auto& [n, v] : fields_)
        if (equalsNoCase(n, name)) return v;
    return {};
}

std::size_t Headers::count(std::string_view name) const {
    return std::count_if(fields_.begin(), fields_.end(),
                         [&](auto& f) { return equalsNoCase(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
    remove(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](auto& f) { return equalsNoCase(f.first, name); });
}

void replyError(Response& res, std::string_view message, int status) {
    res.headers.remove("Content-Length");
    res.headers.set("Content-Type", "text/plain; charset=utf-8");
    res.headers.set("X-Content-Type-Options", "nosniff");
    res.status = status;
    res.sharedBody.reset();
    res.body.assign(message);
    res.body += '\n';
}

bool percentDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    // Runs without escapes are copied whole.
    for (std::size_t i = 0;;) {
        auto pct = in.find('%', i);
        out.append(in.substr(i, pct == std::string_view::npos ? std::string_view::npos : pct - i));
        if (pct == std::string_view::npos) return true;
        if (pct + 2 >= in.size()) return false;
        int hi = hexValue(in[pct + 1]), lo = hexValue(in[pct + 2]);
        if (hi < 0 || lo < 0) return false;
        out += char(hi * 16 + lo);
        i = pct + 3;
    }
}

// Whether cleanPath would give path back unchanged: it begins with "/" and has no empty, "."
// or ".." segment apart from the empty one after a trailing slash.
static bool alreadyClean(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    for (std::size_t start = 1; start < path.size();) {
        auto end = std::min(path.find('/', start), path.size());
        auto seg = path.substr(start, end - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string cleanPath(std::string_view path) {
    if (alreadyClean(path)) return std::string(path);
    if (path.empty()) return "/";
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto seg = path.substr(start, end - start);
        if (seg == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!seg.empty() && seg != ".") {
            kept.push_back(seg);
        }
        start = end + 1;
    }
    std::string out;
    for (auto seg : kept) {
        out += '/';
        out += seg;
    }
    // A trailing slash of the path as sent is put back.
    if (out.empty() || path.back() == '/') out += '/';
    return out;
}

void Router::addRoute(std::string prefix, Handler handler) {
    assert(prefix.size() >= 2 && prefix.front() == '/' && prefix.back() == '/');
    routes_.emplace_back(std::move(prefix), std::move(handler));
}

boost::asio::awaitable<void> Router::route(Response& res, Request& req) const {
    std::string cleaned = cleanPath(req.rawPath);
    if (cleaned.back() != '/') {
        std::string withSlash = cleaned + '/';
        for (auto& [prefix, handler] : routes_) {
            if (samePath(withSlash, prefix)) {
                redirect(res, req, withSlash);
                co_return;
            }
        }
    }
    if (cleaned != req.rawPath) {
        redirect(res, req, cleaned);
        co_return;
    }
    for (auto& [prefix, handler] : routes_) {
        if (underPrefix(cleaned, prefix)) {
            co_await handler(res, req);
            co_return;
        }
    }
    replyError(res, "404 page not found", 404);
}

Handler secureHeaders(const Router& router) {
    return [&router](Response& res, Request& req) -> boost::asio::awaitable<void> {
        res.headers.set("Cache-Control", "no-store");
        res.headers.set("Referrer-Policy", "no-referrer");
        res.headers.set("X-Content-Type-Options", "nosniff");
        co_await router.route(res, req);
    };
}

namespace {

bool isSpaceByte(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// An HTML opening: the pattern in any letter case, then a space or ">".
bool htmlOpening(std::string_view data, std::string_view pattern) {
    if (data.size() < pattern.size() + 1) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = data[i];
        if (pattern[i] >= 'A' && pattern[i] <= 'Z') c = char(c & 0xDF);
        if (c != pattern[i]) return false;
    }
    char after = data[pattern.size()];
    return after == ' ' || after == '>';
}

bool startsWith(std::string_view data, std::string_view sig) {
    return data.substr(0, sig.size()) == sig;
}

}  // namespace

std::string sniffContentType(std::string_view body) {
    using namespace std::string_view_literals;
    auto data = body.substr(0, 512);
    std::size_t skip = 0;
    while (skip < data.size() && isSpaceByte(data[skip])) ++skip;
    auto text = data.substr(skip);

    // clang-format off
    static constexpr std::string_view htmlOpenings[] = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
        "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
    // clang-format on
    for (auto p : htmlOpenings)
        if (htmlOpening(text, p)) return "text/html; charset=utf-8";
    if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";
    if (startsWith(data, "%PDF-")) return "application/pdf";
    if (startsWith(data, "%!PS-Adobe-")) return "application/postscript";
    if (startsWith(data, "\xFE\xFF") || startsWith(data, "\xFF\xFE") ||
        startsWith(data, "\xEF\xBB\xBF"))
        return "text/plain; charset=utf-8";

    struct Signature {
        std::string_view bytes;
        const char* type;
    };
    static constexpr Signature signatures[] = {
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"\x89PNG\r\n\x1A\n"sv, "image/png"},
        {"\xFF\xD8\xFF"sv, "image/jpeg"},
        {"BM", "image/bmp"},
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x00\x02\x00"sv, "image/x-icon"},
        {"OggS\x00"sv, "application/ogg"},
        {"PK\x03\x04"sv, "application/zip"},
        {"\x1F\x8B\x08"sv, "application/x-gzip"},
        {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
        {"\0asm"sv, "application/wasm"},
    };
    for (auto& s : signatures)
        if (startsWith(data, s.bytes)) return s.type;
    if (data.size() >= 12 && startsWith(data, "RIFF") && data.substr(8, 4) == "WEBP")
        return "image/webp";

    for (unsigned char c : data) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}
