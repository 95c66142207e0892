/*
 * Runs originHost and formValue over tables of literal inputs and compares the results exactly.
 * The two tests share no state, and a failing row prints its input, so a new corner case is one
 * more row.
 */
#include "url.hpp"

#include <gtest/gtest.h>

using namespace tavelo;

TEST(OriginHost, Table) {
    struct Case {
        std::string origin;
        bool url;
        std::string host;
    } cases[] = {
        {"http://192.168.1.23:5000", true, "192.168.1.23:5000"},
        {"https://192.168.1.23:5000/some/path?q#f", true, "192.168.1.23:5000"},
        {"http://user:pw@192.168.1.23:5000", true, "192.168.1.23:5000"},
        {"http://a@b@host", true, "host"},  // the last @ ends the user part
        {"http://[fe80::1]:80", true, "[fe80::1]:80"},
        {"http://host:", true, "host:"},
        {"HTTP+x-1.y://host", true, "host"},
        {"", true, ""},
        {"null", true, ""},
        {"/path", true, ""},
        {"http:host", true, ""},  // no authority
        {"//host:1", true, "host:1"},
        {"http://host:5000x", false, ""},
        {"http://user@host:5000x", false, ""},
        {"http://[fe80::1", false, ""},
        {"http://[fe80::1]x", false, ""},
        {"http://ho<st", false, ""},
        {"http://ho^st", false, ""},
        {"http://ho[st", false, ""},
        {"http://ho st", false, ""},
        {"http://host\x7F", false, ""},
        {"http://host\t", false, ""},
        {"1http://host", false, ""},
        {"ht_tp://host", false, ""},
        {":/host", false, ""},
    };
    for (auto& c : cases) {
        // Starts non-empty so that rows expecting "" prove that originHost clears host itself,
        // both when it returns false and when the value has no authority.
        std::string host = "left over";
        EXPECT_EQ(originHost(c.origin, host), c.url) << c.origin;
        EXPECT_EQ(host, c.host) << c.origin;
    }
}

TEST(FormValue, Table) {
    struct Case {
        std::string query, value;
    } cases[] = {
        {"u=abc", "abc"},
        {"x=1&u=first&u=second", "first"},
        {"u=a+b%20c%2B", "a b c+"},
        {"u%3D=x&u=y", "y"},  // an escaped "=" belongs to the key
        {"%75=escaped", "escaped"},
        {"u=%zz&u=next", "next"},  // a pair that does not decode is skipped
        {"u;x=1&u=2", "2"},
        {"u", ""},
        {"u=", ""},
        {"", ""},
        {"&&u=x&", "x"},
        {"U=x", ""},
    };
    // The key is "u" in all rows; only the query varies. "U=x" gives "", so keys compare by case,
    // and a bare "u", "u=" and an empty query give the same "", so a caller cannot tell an empty
    // value from a missing key.
    for (auto& c : cases) EXPECT_EQ(formValue(c.query, "u"), c.value) << c.query;
}
