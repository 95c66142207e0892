// Opens COUNT keep-alive connections to 127.0.0.1:PORT, each phone's from an address of its
// own on the loopback (127.1.x.y), as phones in a hall come from addresses of their own;
// sends one GET of PATH on each and reads its answer, says "ready" on standard output once every connection has been answered,
// then holds them all idle for SECONDS and says how many are still open.
// Usage: holder PORT COUNT PATH SECONDS
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Conn {
    int fd = -1;
    std::string in;  // answer bytes so far
    bool sent = false;
    bool answered = false;
};

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Whether in holds one whole answer: a head and Content-Length bytes of body.
bool complete(const std::string& in) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    auto cl = in.find("Content-Length: ");
    std::size_t length = cl < end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
    return in.size() >= end + 4 + length;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: holder PORT COUNT PATH SECONDS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const std::string request =
        std::string("GET ") + argv[3] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] + "\r\n\r\n";
    const int seconds = std::atoi(argv[4]);

    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    int ep = epoll_create1(0);
    if (ep < 0) die("epoll_create1");
    std::vector<Conn> conns(count);
    int opened = 0, answered = 0, closed = 0;
    constexpr int inFlight = 256;  // connects not yet answered, to stay inside the backlog
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    epoll_event events[512];

    auto openMore = [&] {
        while (opened < count && opened - answered - closed < inFlight) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0) die("socket");
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7F010001u + static_cast<std::uint32_t>(opened));
            if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) die("bind");
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 &&
                errno != EINPROGRESS)
                die("connect");
            conns[opened].fd = fd;
            epoll_event ev{};
            ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
            ev.data.u32 = static_cast<std::uint32_t>(opened);
            if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) die("epoll_ctl");
            ++opened;
        }
    };

    // Opening: every connection gets its request answered.
    while (answered + closed < count) {
        if (Clock::now() > giveUp) {
            std::fprintf(stderr, "holder: only %d of %d answered in time\n", answered, count);
            return 1;
        }
        openMore();
        int n = epoll_wait(ep, events, 512, 100);
        for (int i = 0; i < n; ++i) {
            Conn& c = conns[events[i].data.u32];
            if (events[i].events & (EPOLLERR | EPOLLHUP)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                ++closed;
                continue;
            }
            if (!c.sent && (events[i].events & EPOLLOUT)) {
                if (write(c.fd, request.data(), request.size()) != ssize_t(request.size()))
                    die("write");
                c.sent = true;
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLRDHUP;
                ev.data.u32 = events[i].data.u32;
                epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
            }
            if (events[i].events & EPOLLIN) {
                char buf[8192];
                ssize_t r = read(c.fd, buf, sizeof buf);
                if (r > 0) c.in.append(buf, r);
                if (!c.answered && complete(c.in)) {
                    c.answered = true;
                    c.in.clear();
                    c.in.shrink_to_fit();
                    ++answered;
                }
                if (r <= 0 && !c.answered) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                    ++closed;
                }
            }
        }
    }
    if (closed > 0) {
        std::fprintf(stderr, "holder: %d connections failed while opening\n", closed);
        return 1;
    }
    std::printf("ready %d\n", answered);
    std::fflush(stdout);

    // Holding: count connections the server ends.
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    int dropped = 0;
    while (Clock::now() < until) {
        int n = epoll_wait(ep, events, 512, 100);
        for (int i = 0; i < n; ++i) {
            Conn& c = conns[events[i].data.u32];
            char buf[512];
            if (read(c.fd, buf, sizeof buf) <= 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                ++dropped;
            }
        }
    }
    std::printf("open %d\n", answered - dropped);
    return 0;
}
