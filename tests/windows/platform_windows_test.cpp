// The Windows side of the platform layer, and tavelo.exe started the way a double click starts
// it: without standard streams.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <ctime>
#include <iterator>
#include <optional>
#include <regex>
#include <vector>

#include "platform.hpp"

using namespace tavelo;

TEST(WindowsPlatform, SecureRandomFillsTheWholeBuffer) {
    ASSERT_EQ(platformInit(), "");
    // Two draws differ, and no stretch of a large one is left as it was.
    std::vector<unsigned char> a(1 << 20, 0), b(64, 0);
    ASSERT_EQ(secureRandom(a), "");
    ASSERT_EQ(secureRandom(b), "");
    EXPECT_FALSE(std::equal(b.begin(), b.end(), a.begin()));
    std::vector<unsigned char> zeros(32, 0);
    EXPECT_EQ(std::search(a.begin(), a.end(), zeros.begin(), zeros.end()), a.end());
    EXPECT_EQ(secureRandom({}), "");
}

TEST(WindowsPlatform, AdapterAddressesAreAddressSlashPrefix) {
    ASSERT_EQ(platformInit(), "");
    auto entries = adapterAddresses();
    // The loopback adapter is always there, with its on-link prefix.
    EXPECT_NE(std::find(entries.begin(), entries.end(), "127.0.0.1/8"), entries.end());
    for (auto& e : entries) {
        SCOPED_TRACE(e);
        // A zone ("%4") or port would make the text unparsable for the invite list.
        EXPECT_EQ(e.find_first_of("%[]"), std::string::npos);
        auto slash = e.find('/');
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(e.substr(0, slash), ec);
        EXPECT_FALSE(ec);
        if (slash != std::string::npos) {
            int prefix = std::stoi(e.substr(slash + 1));
            EXPECT_LE(prefix, addr.is_v4() ? 32 : 128);
        }
    }
}

TEST(WindowsPlatform, LocalTimestampIsTheLocalClock) {
    auto format = [](std::time_t t) {
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", std::localtime(&t));
        return std::string(buf);
    };
    auto before = std::time(nullptr);
    auto stamp = localTimestamp();
    auto after = std::time(nullptr);
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"))) << stamp;
    EXPECT_TRUE(stamp == format(before) || stamp == format(after)) << stamp;
}

TEST(WindowsPlatform, ExitNowEndsWithTheStatus) {
    EXPECT_EXIT(exitNow(2), testing::ExitedWithCode(2), "");
    EXPECT_EXIT(exitNow(0), testing::ExitedWithCode(0), "");
}

namespace {

// tavelo.exe (in the working folder) started with no standard handles at all, as Explorer
// starts a GUI program.
struct Started {
    PROCESS_INFORMATION info{};
    explicit Started(const std::string& args) {
        std::string commandLine = "tavelo.exe " + args;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;  // all three left null
        if (!CreateProcessA("tavelo.exe", commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &startup, &info))
            throw std::runtime_error("cannot start tavelo.exe: " + std::to_string(GetLastError()));
    }
    ~Started() {
        TerminateProcess(info.hProcess, 99);
        WaitForSingleObject(info.hProcess, 5000);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    // The exit status, or nothing while it still runs after limit.
    std::optional<DWORD> exitCode(DWORD limitMs) {
        if (WaitForSingleObject(info.hProcess, limitMs) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code;
        GetExitCodeProcess(info.hProcess, &code);
        return code;
    }
};

// The IPv4 TCP ports listened on, by any process: the owner is not always known (not under
// Wine), so tests compare the set before and after a start.
std::vector<unsigned short> listeningPorts() {
    std::vector<unsigned short> out;
    ULONG size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_BASIC_LISTENER, 0);
    std::vector<unsigned char> buf(size + 4096);
    size = static_cast<ULONG>(buf.size());
    if (GetExtendedTcpTable(buf.data(), &size, FALSE, AF_INET, TCP_TABLE_BASIC_LISTENER, 0))
        return out;
    auto* table = reinterpret_cast<MIB_TCPTABLE*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i)
        out.push_back(ntohs(static_cast<unsigned short>(table->table[i].dwLocalPort)));
    std::sort(out.begin(), out.end());
    return out;
}

// The body of the answer to one HTTP/1.0 request over 127.0.0.1 (read to its end).
std::string body(unsigned short port, const std::string& request) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        send(s, request.data(), static_cast<int>(request.size()), 0) > 0) {
        char buf[512];
        for (int n; (n = recv(s, buf, sizeof buf, 0)) > 0;)
            got.append(buf, static_cast<std::size_t>(n));
    }
    closesocket(s);
    auto end = got.find("\r\n\r\n");
    return end == std::string::npos ? got : got.substr(end + 4);
}

}  // namespace

TEST(NoStandardStreams, WritesAreLostQuietly) {
    ASSERT_EQ(platformInit(), "");
    // The usage text and flag errors go nowhere; the statuses stay.
    for (auto [args, status] : {std::pair{"-x", 2}, {"-help", 0}, {"-test=maybe", 2}}) {
        Started p(args);
        EXPECT_EQ(p.exitCode(20000), std::optional<DWORD>(status)) << args;
    }
    // The console address is written to a stream that is not there, and the room serves.
    auto before = listeningPorts();
    Started p("-test");
    std::vector<unsigned short> added;
    for (int i = 0; i < 200 && added.empty() && !p.exitCode(100); ++i) {
        auto now = listeningPorts();
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                            std::back_inserter(added));
    }
    ASSERT_FALSE(added.empty()) << "not listening";
    EXPECT_EQ(body(added.front(), "GET /x HTTP/1.0\r\n\r\n"), "404 page not found\n");
    EXPECT_FALSE(p.exitCode(0));
}
