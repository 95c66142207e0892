/*
 * Runs parseFlags over tables of argument lists and compares the result with what each row
 * expects, then compares the whole text of usageText for two program names. The parsing tests hand
 * their rows to one shared check, which judges the outcome first and then the field that outcome
 * gives meaning to. Nothing is shared between rows, so each one starts from fresh Flags and their
 * order does not matter.
 */
#include "flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavelo;

namespace {

using Outcome = Flags::Outcome;

// One row of a table, filled by position from braces, so the order of the members must match the
// rows.
struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    bool test;            // looked at only for Outcome::run
    std::string message;  // looked at only for Outcome::error
};

void check(const Case& c) {
    // Every row fails at the same lines below, so the trace adds the arguments that tell which row
    // it was.
    SCOPED_TRACE(testing::PrintToString(c.args));
    Flags f = parseFlags(c.args);
    EXPECT_EQ(f.outcome, c.outcome);
    // The branch follows the expected outcome, not the one returned: a row expecting an error that
    // gets a run reports both the wrong outcome and the empty message. For help there is nothing
    // further to compare.
    if (c.outcome == Outcome::run) {
        EXPECT_EQ(f.test, c.test);
    } else if (c.outcome == Outcome::error) {
        EXPECT_EQ(f.message, c.message);
    }
}

// The last -test wins, and the value starts after the first equals sign, so "-test=1=1" yields the
// value "1=1". "-test=" has a value, though an empty one, and so fails where a plain -test would
// set the flag.
TEST(ParseFlags, Values) {
    const Case cases[] = {
        {{}, Outcome::run, false, ""},
        {{"-test"}, Outcome::run, true, ""},
        {{"--test"}, Outcome::run, true, ""},
        {{"-test=1"}, Outcome::run, true, ""},
        {{"-test=t"}, Outcome::run, true, ""},
        {{"-test=T"}, Outcome::run, true, ""},
        {{"-test=TRUE"}, Outcome::run, true, ""},
        {{"-test=true"}, Outcome::run, true, ""},
        {{"--test=True"}, Outcome::run, true, ""},
        // Each false value after a plain -test, so that a value that is skipped shows.
        {{"-test", "-test=0"}, Outcome::run, false, ""},
        {{"-test", "-test=f"}, Outcome::run, false, ""},
        {{"-test", "-test=F"}, Outcome::run, false, ""},
        {{"-test", "-test=FALSE"}, Outcome::run, false, ""},
        {{"-test", "-test=false"}, Outcome::run, false, ""},
        {{"-test", "--test=False"}, Outcome::run, false, ""},
        {{"-test=false", "-test"}, Outcome::run, true, ""},
        // A value in the next argument is not taken.
        {{"-test", "false"}, Outcome::run, true, ""},
        {{"-test=yes"},
         Outcome::error,
         false,
         R"(invalid boolean value "yes" for -test: parse error)"},
        {{"-test="}, Outcome::error, false, R"(invalid boolean value "" for -test: parse error)"},
        {{"-test=tRUE"},
         Outcome::error,
         false,
         R"(invalid boolean value "tRUE" for -test: parse error)"},
        {{"-test= 1"},
         Outcome::error,
         false,
         R"(invalid boolean value " 1" for -test: parse error)"},
        {{"-test=1=1"},
         Outcome::error,
         false,
         R"(invalid boolean value "1=1" for -test: parse error)"},
    };
    for (const auto& c : cases) check(c);
}

// Options before the stopping point keep their effect: in "-test", "--", "-x" the flag is set,
// "--" ends the loop, and "-x" is never judged. Help returns at once too, so an unknown flag after
// it goes unreported.
TEST(ParseFlags, WhereReadingStops) {
    const Case cases[] = {
        {{"x", "-test"}, Outcome::run, false, ""},
        {{"", "-test"}, Outcome::run, false, ""},
        {{"-", "-test"}, Outcome::run, false, ""},
        {{"--", "-test"}, Outcome::run, false, ""},
        {{"-test", "--", "-x"}, Outcome::run, true, ""},
        {{"-test", "run", "-x"}, Outcome::run, true, ""},
        {{"x", "-x"}, Outcome::run, false, ""},
        // Reading goes on after a good option, and the first bad one decides.
        {{"-test", "-x"}, Outcome::error, false, "flag provided but not defined: -x"},
        {{"-x", "-h"}, Outcome::error, false, "flag provided but not defined: -x"},
        {{"-test=no", "-x"},
         Outcome::error,
         false,
         R"(invalid boolean value "no" for -test: parse error)"},
        {{"-h", "-x"}, Outcome::help, false, ""},
        {{"-test", "-help"}, Outcome::help, false, ""},
    };
    for (const auto& c : cases) check(c);
}

// Names must match exactly, case included, once one or two dashes and any value are cut off. An
// unknown name is reported with a single dash and no value, so "--x=1" gives "-x", while a syntax
// error repeats the argument whole. In "---x" two dashes are taken and the third, starting the
// name, makes it bad syntax.
TEST(ParseFlags, HelpAndUnknownNames) {
    const Case cases[] = {
        {{"-h"}, Outcome::help, false, ""},
        {{"-help"}, Outcome::help, false, ""},
        {{"--h"}, Outcome::help, false, ""},
        {{"--help"}, Outcome::help, false, ""},
        // Help ignores any value.
        {{"-help=0"}, Outcome::help, false, ""},
        {{"--h=whatever"}, Outcome::help, false, ""},
        {{"-x"}, Outcome::error, false, "flag provided but not defined: -x"},
        {{"--x=1"}, Outcome::error, false, "flag provided but not defined: -x"},
        {{"-x="}, Outcome::error, false, "flag provided but not defined: -x"},
        {{"-Test"}, Outcome::error, false, "flag provided but not defined: -Test"},
        {{"-tes"}, Outcome::error, false, "flag provided but not defined: -tes"},
        {{"-testing"}, Outcome::error, false, "flag provided but not defined: -testing"},
        {{"-HELP"}, Outcome::error, false, "flag provided but not defined: -HELP"},
        {{"---x"}, Outcome::error, false, "bad flag syntax: ---x"},
        {{"---"}, Outcome::error, false, "bad flag syntax: ---"},
        {{"---test"}, Outcome::error, false, "bad flag syntax: ---test"},
        {{"-=x"}, Outcome::error, false, "bad flag syntax: -=x"},
        {{"--=x"}, Outcome::error, false, "bad flag syntax: --=x"},
        {{"-="}, Outcome::error, false, "bad flag syntax: -="},
    };
    for (const auto& c : cases) check(c);
}

TEST(ParseFlags, QuotesTheBadValue) {
    struct QuoteCase {
        std::string value, quoted;
    } cases[] = {
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\b)", R"("a\\b")"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {std::string("\0\x01\x1B\x7F", 4), R"("\x00\x01\x1b\x7f")"},
        {"\u4E2D\u6587\U0001F600\u00E9", "\"\u4E2D\u6587\U0001F600\u00E9\""},
        {"\u0085\u00A0\u200B\u2028\uFEFF", R"("\u0085\u00a0\u200b\u2028\ufeff")"},
        {"\U000E0001\U000F0000", R"("\U000e0001\U000f0000")"},
        {"\xFF\xC0\xAF\xED\xA0\x80", R"("\xff\xc0\xaf\xed\xa0\x80")"},
        {"a\xE4\xB8", R"("a\xe4\xb8")"},
    };
    for (const auto& c : cases) {
        check({{"-test=" + c.value},
               Outcome::error,
               false,
               "invalid boolean value " + c.quoted + " for -test: parse error"});
    }
}

TEST(UsageText, ThreeLinesWithTheProgramAsGiven) {
    EXPECT_EQ(usageText("tavelo.exe"),
              "Usage of tavelo.exe:\n"
              "  -test\n"
              "    \tprint host address instead of launching browser\n");
    // Backslashes and spaces in the program path come out unchanged, unlike in a quoted bad value,
    // where a backslash is doubled.
    EXPECT_EQ(usageText(R"(C:\Program Files\tavelo.exe)"),
              "Usage of C:\\Program Files\\tavelo.exe:\n"
              "  -test\n"
              "    \tprint host address instead of launching browser\n");
}

}  // namespace
