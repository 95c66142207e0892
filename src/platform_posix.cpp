/*
 * Wraps POSIX and Linux calls so that callers see plain strings and numbers instead of errno. Two
 * functions change state for the whole process: platformInit sets how SIGPIPE is handled, so it
 * belongs before the first socket write, and raiseDescriptorLimit changes the value that
 * descriptorLimit reads afterwards. The other functions keep no state between calls, though
 * openBrowser leaves a detached thread waiting for its child.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>

#include "platform.hpp"

extern char** environ;

namespace tavelo {

std::string platformInit() {
    // A peer that closes early must not end the process through SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    return "";
}

void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);  // a refusal leaves the old limit, which still serves
}

void releaseFreeMemory() {
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

std::size_t descriptorLimit() {
    rlimit limit{};
    // A failed query and an unlimited setting both come back as 0, so callers must not take 0 as
    // "no descriptors left".
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::string secureRandom(std::span<unsigned char> out) {
    std::size_t done = 0;
    // getrandom may deliver less than asked: if 300 bytes are wanted and 256 arrive, the next call
    // fills the 44 from offset 256. An empty span succeeds without a call.
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string("getrandom: ") + std::strerror(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return "";
}

namespace {

int prefixLength(const sockaddr* mask) {
    if (!mask) return -1;
    const unsigned char* bytes;
    std::size_t len;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        len = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        len = 16;
    } else {
        return -1;
    }
    int ones = 0;
    for (std::size_t i = 0; i < len; ++i) ones += __builtin_popcount(bytes[i]);
    return ones;
}

}  // namespace

std::vector<std::string> adapterAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs lists interfaces without an address too, with a null ifa_addr.
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        int family = a->ifa_addr->sa_family;
        if (family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                      sizeof text);
        } else if (family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr,
                      text, sizeof text);
        } else {
            continue;
        }
        std::string entry = text;
        int prefix = prefixLength(a->ifa_netmask);
        if (prefix >= 0) entry += "/" + std::to_string(prefix);
        out.push_back(std::move(entry));
    }
    freeifaddrs(list);
    return out;
}

void keepFromChildren(std::uintptr_t socket) {
    // FD_CLOEXEC is the only descriptor flag, so it is set without reading the others first:
    // one call for each connection accepted.
    fcntl(static_cast<int>(socket), F_SETFD, FD_CLOEXEC);
}

std::string openBrowser(const std::string& url) {
    const char* opener = "xdg-open";
    std::string arg0 = opener;
    std::string arg1 = url;
    // argv needs writable char pointers, hence the string copies. No shell is involved, so the URL
    // arrives as one argument whatever characters it holds.
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid;
    // posix_spawnp searches PATH and returns the error number itself, so rc goes to strerror, not
    // errno.
    int rc = posix_spawnp(&pid, opener, nullptr, nullptr, argv, environ);
    if (rc != 0) return std::string("exec: \"") + opener + "\": " + std::strerror(rc);
    // Not waited for, but reaped so that it leaves no zombie behind.
    std::thread([pid] {
        int status;
        // Only an interrupted wait is repeated; any other failure ends the thread.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return "";
}

std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void exitNow(int status) { _exit(status); }

}  // namespace tavelo
