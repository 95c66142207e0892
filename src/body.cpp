/*
 * Picks a content type from a body's leading bytes by a chain of checks in which the first match
 * wins. Markup openings are compared after leading whitespace, other signatures from byte 0. When
 * nothing matches, a scan for control bytes decides between plain text and octet-stream.
 */
#include "body.hpp"

#include <utility>

#include "text.hpp"

namespace tavelo {

namespace {

bool isSpaceByte(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// An HTML opening: the pattern in any letter case, then a space or ">".
bool htmlOpening(std::string_view data, std::string_view pattern) {
    // The extra byte is the one read as after, so a body that ends right at the pattern, such as
    // "<html", does not match.
    if (data.size() < pattern.size() + 1) return false;
    if (!equalsNoCase(data.substr(0, pattern.size()), pattern)) return false;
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
    // Tested before the control-byte scan, which would turn UTF-16 text holding zero bytes into
    // octet-stream.
    if (startsWith(data, "\xFE\xFF") || startsWith(data, "\xFF\xFE") ||
        startsWith(data, "\xEF\xBB\xBF"))
        return "text/plain; charset=utf-8";

    struct Signature {
        std::string_view bytes;
        const char* type;
    };
    // The sv suffix keeps zero bytes in the length; without it the icon entries would be empty and
    // match every body.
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

    // 0x1B passes, so text with terminal escapes stays plain; an empty body skips the loop and is
    // plain too.
    for (unsigned char c : data) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// bytes is declared before sniffedType, so it is already filled when sniffed here.
SharedBody::SharedBody(std::string b) : bytes(std::move(b)), sniffedType(sniffContentType(bytes)) {}

}  // namespace tavelo
