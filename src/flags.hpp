#pragma once
// The command line: one boolean flag, test.
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

struct Flags {
    enum class Outcome { run, help, error };
    Outcome outcome = Outcome::run;
    bool test = false;
    std::string message;  // with Outcome::error: the one-line error message, no line feed
};

// Reads args, the arguments after the program name, by the usual single-flag rules: -test,
// --test, -test=VALUE; stops at the first non-option or after "--"; h/help ask for help.
Flags parseFlags(const std::vector<std::string>& args);

// The three-line usage text, each line ended by a line feed; program is argv[0] as given.
std::string usageText(std::string_view program);

}  // namespace tavelo
