/*
 * Runs sniffContentType over a table of bodies and expected types, covering letter case, leading
 * whitespace, binary signatures, control bytes and the 512-byte window.
 */
#include "body.hpp"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(Sniff, Table) {
    using namespace std::string_literals;
    // body is a std::string so that the s suffix can carry zero bytes, as the wasm row needs. In
    // the last row the \x01 is byte 513, just past the window, so the body still counts as plain
    // text.
    struct Case {
        std::string body;
        const char* type;
    } cases[] = {
        {"<!doctype html>\n<html>", "text/html; charset=utf-8"},
        {" \t\r\n<!DOCTYPE HTML>", "text/html; charset=utf-8"},
        {"<!DoCtYpE hTmL x", "text/html; charset=utf-8"},
        {"<html>", "text/html; charset=utf-8"},
        {"<p>", "text/html; charset=utf-8"},
        {"<!doctype htmlx", "text/plain; charset=utf-8"},
        {"{\"Seq\":0,\"Messages\":null}\n", "text/plain; charset=utf-8"},
        {"null\n", "text/plain; charset=utf-8"},
        {"请稍后重试\n", "text/plain; charset=utf-8"},
        {"\x89PNG\r\n\x1A\n...."s, "image/png"},
        {"GIF89a", "image/gif"},
        {"%PDF-1.4", "application/pdf"},
        {"a\1b"s, "application/octet-stream"},
        {"\0asm\1\0\0\0"s, "application/wasm"},
        {"a\x1F"s, "application/octet-stream"},
        {"a\x1B[0m"s, "text/plain; charset=utf-8"},
        {"tab\there\x0C\x7F", "text/plain; charset=utf-8"},
        {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
    };
    for (auto& c : cases) EXPECT_EQ(sniffContentType(c.body), c.type) << c.body;
}
