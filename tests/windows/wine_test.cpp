// tavelo.exe under Wine as the host starts it: without -test, so the console address goes to the
// default browser and nowhere else. Wine hands what "rundll32 url.dll,FileProtocolHandler" opens
// to xdg-open, which a stand-in records here.
#include <gtest/gtest.h>

#include <regex>

#include "harness.hpp"

using namespace harness;
using namespace std::chrono_literals;

TEST(Wine, ConsoleOpensInTheBrowserAndQuitEndsTheProgram) {
    if (!underWine()) GTEST_SKIP() << "TAVELO_CMD does not start the program under Wine";
    BrowserStandIn browser;
    Process p(programCommand(), 0, {browser.env()});
    std::string args = browser.waitForCall(20s, [&] { return p.running(); });
    // Exactly the console address, as one argument.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        args, m, std::regex(R"(http://(127\.0\.0\.1:(\d+))(/host/[A-Za-z0-9_-]{24}/)\|)")))
        << args << p.allStderr();
    std::string hostAddr = m[1], prefix = m[3];
    auto port = static_cast<std::uint16_t>(std::stoi(m[2]));

    auto request = [&](const std::string& raw) {
        Conn c(port);
        c.send(raw);
        return c.read();
    };
    auto page = request("GET " + prefix + " HTTP/1.1\r\nHost: " + hostAddr +
                        "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.substr(0, 15), "<!doctype html>");

    auto quit =
        request("POST " + prefix + "quit HTTP/1.1\r\nHost: " + hostAddr + "\r\nOrigin: http://" +
                hostAddr + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(quit.status, 204);
    auto status = p.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(p.allStdout(), "");
    EXPECT_EQ(p.allStderr(), "");
}
