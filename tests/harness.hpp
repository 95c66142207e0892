#pragma once
// Drives the real program in tests: starts it (optionally inside a network namespace made for
// the test), reads its console address, talks raw HTTP to it over 127.0.0.1 and always stops
// it by its pid. Linux only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "requests.hpp"

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The command that starts the program, split on spaces: TAVELO_CMD, else the Linux build.
inline std::vector<std::string> programCommand() {
    const char* cmd = std::getenv("TAVELO_CMD");
    std::string text = cmd && *cmd ? cmd : TAVELO_BINARY;
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

inline bool underWine() { return programCommand().front().find("wine") != std::string::npos; }

// Reads what is available on fd until the deadline or end of file; appends to out.
// Returns false at end of file.
inline bool readSome(int fd, std::string& out, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return true;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) return true;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

// A process started with pipes on its standard output and error, ended by pid.
class Process {
public:
    // Starts argv; when netnsPid is set, inside that process's network namespace.
    // env entries "K=V" are added to the environment.
    Process(std::vector<std::string> argv, pid_t netnsPid = 0, std::vector<std::string> env = {}) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
        std::string nsPath = netnsPid ? "/proc/" + std::to_string(netnsPid) + "/ns/net" : "";
        int nsFd = netnsPid ? ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        pid_ = fork();
        if (pid_ == 0) {
            if (nsFd >= 0 && setns(nsFd, CLONE_NEWNET) != 0) _exit(127);
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (nsFd >= 0) close(nsFd);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    Process(const Process&) = delete;
    ~Process() {
        stop();
        close(out_);
        close(err_);
    }

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds a full line or the time runs out.
    std::string readLine(std::chrono::milliseconds limit = 20s) {
        auto deadline = Clock::now() + limit;
        while (stdout_.find('\n') == std::string::npos && Clock::now() < deadline)
            if (!readSome(out_, stdout_, deadline)) break;
        auto nl = stdout_.find('\n');
        if (nl == std::string::npos) return "";
        return stdout_.substr(0, nl + 1);
    }

    // Waits for the process to end by itself; its exit status, or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (reap(WNOHANG)) return status_;
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }

    // Everything written so far (and, once ended, all of it).
    std::string allStdout() {
        readSome(out_, stdout_, Clock::now() + 50ms);
        return stdout_;
    }
    std::string allStderr() {
        while (readSome(err_, stderr_, Clock::now() + 50ms) && done_) {
        }
        return stderr_;
    }
    bool running() { return !reap(WNOHANG); }

    void stop() {
        if (done_ || pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        reap(0);
    }

private:
    bool reap(int flags) {
        if (done_) return true;
        int st;
        pid_t r = waitpid(pid_, &st, flags);
        if (r != pid_) return false;
        done_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string stdout_, stderr_;
    bool done_ = false;
    int status_ = -1;
};

// Runs a shell command line; its exit status.
inline int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Calls ready every `every` until it returns true or limit has passed; its last answer.
template <class Ready>
bool waitUntil(Ready ready, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = 10ms) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(every);
    }
}

// A new folder /tmp/tavelo-<what>-XXXXXX for one test, which removes it.
inline std::string tempDir(const std::string& what) {
    std::string path = "/tmp/tavelo-" + what + "-XXXXXX";
    if (!mkdtemp(path.data())) throw std::runtime_error("mkdtemp");
    return path;
}

// Writes data to dir/name; the file's path.
inline std::string writeFile(const std::string& dir, const std::string& name,
                             const std::string& data) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Any run of 24 token characters: a room or host token, or something that could be one.
inline bool holdsTokenLike(const std::string& text) {
    return std::regex_search(text, std::regex("[A-Za-z0-9_-]{24}"));
}

// A default browser that only records what it is asked to open: an xdg-open in a folder of its
// own, which a program started with env() finds first on its PATH. Wine hands what Windows
// opens to xdg-open too.
class BrowserStandIn {
public:
    BrowserStandIn() : dir_(tempDir("browser")), seen_(dir_ + "/seen") {
        // The sockets it was started holding are listed before the call is recorded, so both
        // are there once waitForCall has the call.
        auto opener = writeFile(dir_, "xdg-open",
                                "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done | "
                                "grep '^socket:' > " +
                                    dir_ + "/sockets\nprintf '%s|' \"$@\" > " + seen_ +
                                    ".tmp && mv " + seen_ + ".tmp " + seen_ + "\n");
        chmod(opener.c_str(), 0755);
    }
    BrowserStandIn(const BrowserStandIn&) = delete;
    ~BrowserStandIn() { sh("rm -rf " + dir_); }

    // The environment entry that puts the stand-in first.
    std::string env() const { return "PATH=" + dir_ + ":/usr/bin:/bin"; }

    // The arguments of the first call, each followed by "|", once it has come; "" when it has
    // not come within limit or while still is false.
    template <class Still>
    std::string waitForCall(std::chrono::milliseconds limit, Still still) {
        std::string args;
        waitUntil(
            [&] {
                std::ifstream(seen_) >> args;
                return !args.empty() || !still();
            },
            limit);
        return args;
    }
    std::string waitForCall(std::chrono::milliseconds limit) {
        return waitForCall(limit, [] { return true; });
    }

    // The sockets the first call inherited ("socket:[inode]", one a line), read once the call
    // has come: a browser started holding one of the program's would keep it open.
    std::string socketsHeld() const { return readFile(dir_ + "/sockets"); }

private:
    std::string dir_, seen_;
};

// A network namespace made for one test, kept alive by a sleeping process that it ends.
// Only root with unshare and ip can make one.
class Netns {
public:
    static bool available() {
        return geteuid() == 0 &&
               sh("command -v unshare >/dev/null && command -v ip >/dev/null") == 0;
    }
    // A namespace with loopback only.
    Netns() : Netns({"unshare", "--net", "sleep", "600"}) { run("ip link set lo up"); }
    // A namespace that holder makes: a command that enters a new network namespace, sets it up
    // and then becomes sleep in the same process, whose pid then keeps the namespace. env
    // entries "K=V" are added to holder's environment.
    explicit Netns(std::vector<std::string> holder, std::vector<std::string> env = {})
        : holder_(std::move(holder), 0, std::move(env)) {
        // Ready once it sleeps: by then the set-up is done.
        bool sleeping =
            waitUntil([&] { return comm() == "sleep" || !holder_.running(); }, 20s, 5ms);
        if (!sleeping || !holder_.running())
            throw std::runtime_error("network namespace not made: " + holder_.allStderr());
    }
    pid_t pid() const { return holder_.pid(); }
    std::string nsPath() const { return "/proc/" + std::to_string(pid()) + "/ns/net"; }
    // Runs a command inside the namespace; throws when it fails.
    void run(const std::string& cmd) {
        if (sh("nsenter --net=" + nsPath() + " " + cmd) != 0)
            throw std::runtime_error("in namespace: " + cmd);
    }

private:
    std::string comm() const {
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(holder_.pid()) + "/comm"), name);
        return name;
    }
    Process holder_;
};

// A connected TCP socket to to:port from the local address from (any when ""), or -1.
inline int connectTo(std::uint16_t port, const std::string& to, const std::string& from = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (!from.empty()) {
        if (inet_pton(AF_INET, from.c_str(), &a.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
    }
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, to.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connected TCP socket to 127.0.0.1:port, or -1.
inline int connectLoopback(std::uint16_t port) { return connectTo(port, "127.0.0.1"); }

// Runs f inside netnsPid's network namespace (here when 0). setns changes only the calling
// thread, so f gets a thread of its own; sockets it makes stay in that namespace afterwards.
template <class F>
void inNetns(pid_t netnsPid, F f) {
    if (!netnsPid) {
        f();
        return;
    }
    std::thread([&] {
        int ns =
            ::open(("/proc/" + std::to_string(netnsPid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
            if (ns >= 0) ::close(ns);
            return;
        }
        ::close(ns);
        f();
    }).join();
}

// A TCP connection to 127.0.0.1:port (inside netnsPid's namespace when set).
class Conn {
public:
    // To to:port from the local address from (any when "").
    explicit Conn(std::uint16_t port, pid_t netnsPid = 0, const std::string& to = "127.0.0.1",
                  const std::string& from = "") {
        int error = 0;
        inNetns(netnsPid, [&] {
            fd_ = connectTo(port, to, from);
            error = errno;
        });
        if (fd_ < 0)
            throw std::runtime_error("connect to " + to + " from " + (from.empty() ? "any" : from) +
                                     " failed: " + std::strerror(error));
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    Conn(const Conn&) = delete;
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }

    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    struct Response {
        int status = 0;
        std::string statusLine;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string raw;
        // The value under name (any case), or nothing.
        std::optional<std::string> header(std::string_view name) const {
            for (auto& [n, v] : headers)
                if (n.size() == name.size() &&
                    std::equal(n.begin(), n.end(), name.begin(),
                               [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
                    return v;
            return std::nullopt;
        }
    };

    // Reads one answer (length-delimited, or up to the end of the stream); status 0 when the
    // connection closed or the time ran out first. headOnly for answers to HEAD.
    Response read(std::chrono::milliseconds limit = 10s, bool headOnly = false) {
        auto deadline = Clock::now() + limit;
        Response r;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
            if (!readSome(fd_, buf_, deadline) || Clock::now() >= deadline) {
                closed_ = true;
                return r;
            }
        }
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        std::istringstream lines(head);
        std::getline(lines, r.statusLine);
        if (!r.statusLine.empty() && r.statusLine.back() == '\r') r.statusLine.pop_back();
        if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            auto value = line.substr(colon + 1);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        bool bodyless = headOnly || r.status == 204 || r.status == 304 || r.status / 100 == 1;
        if (auto len = r.header("Content-Length"); len && !bodyless) {
            std::size_t n = std::stoul(*len);
            while (buf_.size() < n && readSome(fd_, buf_, deadline) && Clock::now() < deadline) {
            }
            r.body = buf_.substr(0, n);
            buf_.erase(0, std::min(n, buf_.size()));
        } else if (!bodyless) {
            while (readSome(fd_, buf_, deadline) && Clock::now() < deadline) {
            }
            r.body = std::move(buf_);
            buf_.clear();
        }
        r.raw = head;
        return r;
    }

    // Whether the server has closed the connection (end of stream or reset) within limit,
    // ignoring anything it still sends.
    bool closedWithin(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) return false;
            char b[4096];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) return true;
            buf_.append(b, static_cast<std::size_t>(n));
        }
        return false;
    }

private:
    int fd_ = -1;
    std::string buf_;
    bool closed_ = false;
};

// The running program: its console address split into port and prefix.
struct Room {
    // commandPrefix goes in front of the program's command (for example a prlimit or strace
    // call that then runs the program as its own process).
    explicit Room(pid_t netnsPid = 0, std::vector<std::string> extraArgs = {},
                  std::vector<std::string> commandPrefix = {})
        : netns(netnsPid), proc(prefixed(commandPrefix, withTest(std::move(extraArgs))), netnsPid) {
        url = proc.readLine();
        if (url.empty())
            throw std::runtime_error("no console address; stderr: " + proc.allStderr());
        auto hostStart = url.find("//") + 2;
        auto pathStart = url.find('/', hostStart);
        hostAddr = url.substr(hostStart, pathStart - hostStart);
        port = static_cast<std::uint16_t>(std::stoi(hostAddr.substr(hostAddr.find(':') + 1)));
        hostPrefix = url.substr(pathStart, url.size() - 1 - pathStart);
    }

    // One request on a new connection, answered in full.
    Conn::Response request(const std::string& raw, std::chrono::milliseconds limit = 10s) {
        Conn c(port, netns);
        c.send(raw);
        return c.read(limit, raw.rfind("HEAD ", 0) == 0);
    }
    // GET path with the console's Host.
    Conn::Response get(const std::string& path, const std::string& host = "") {
        return request("GET " + path + " HTTP/1.1\r\nHost: " + (host.empty() ? hostAddr : host) +
                       "\r\nConnection: close\r\n\r\n");
    }
    // POST body to path with the given Host and Origin (no Origin header when empty).
    Conn::Response post(const std::string& path, const std::string& body, const std::string& host,
                        const std::string& origin) {
        std::string raw = "POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!origin.empty()) raw += "Origin: " + origin + "\r\n";
        raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
               body;
        return request(raw);
    }

    static std::vector<std::string> prefixed(std::vector<std::string> prefix,
                                             std::vector<std::string> cmd) {
        prefix.insert(prefix.end(), cmd.begin(), cmd.end());
        return prefix;
    }

    static std::vector<std::string> withTest(std::vector<std::string> extra) {
        auto cmd = programCommand();
        cmd.push_back("-test");
        for (auto& e : extra) cmd.push_back(e);
        return cmd;
    }

    pid_t netns;
    Process proc;
    std::string url, hostAddr, hostPrefix;
    std::uint16_t port = 0;
};

}  // namespace harness
