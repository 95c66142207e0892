// The floor of cost for the benchmark: a bare epoll server that answers every GET with one
// precomputed write of a fixed answer. It parses nothing but the blank line that ends a request
// head, so what it costs is close to what the system calls of a keep-alive exchange cost; the
// benchmark sets each real server against it.
// Usage: floor PORT THREADS HEADFILE BODYFILE   (the answer is HEADFILE's bytes then BODYFILE's)
// Each thread has its own listener on 127.0.0.1:PORT (SO_REUSEPORT) and its own epoll set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string answer;

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

int listenOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket");
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
    if (listen(fd, 4096) < 0) die("listen");
    return fd;
}

// One thread: accepts on its own listener and answers on its own connections. A connection's
// partial request head is kept only as the count of "\r\n\r\n" bytes matched so far.
void serve(int port) {
    int lfd = listenOn(port);
    int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::vector<unsigned char> matched(65536);
    epoll_event events[256];
    char buf[16384];
    static const char blank[] = "\r\n\r\n";
    for (;;) {
        int n = epoll_wait(ep, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == lfd) {
                int c;
                while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    int on = 1;
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    if (static_cast<size_t>(c) >= matched.size()) matched.resize(c * 2);
                    matched[c] = 0;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            ssize_t got = read(fd, buf, sizeof buf);
            if (got <= 0) {
                close(fd);
                continue;
            }
            int requests = 0;
            unsigned char m = matched[fd];
            for (ssize_t k = 0; k < got; ++k) {
                m = buf[k] == blank[m] ? m + 1 : (buf[k] == '\r' ? 1 : 0);
                if (m == 4) ++requests, m = 0;
            }
            matched[fd] = m;
            for (; requests > 0; --requests)
                if (write(fd, answer.data(), answer.size()) < 0) break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: floor PORT THREADS HEADFILE BODYFILE\n");
        return 2;
    }
    answer = slurp(argv[3]) + slurp(argv[4]);
    int port = std::atoi(argv[1]);
    int threads = std::atoi(argv[2]);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(serve, port);
    serve(port);
}
