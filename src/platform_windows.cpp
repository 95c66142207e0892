// The platform layer on Windows: Winsock, the CNG random source, the IP Helper adapter list
// and the URL handler started through rundll32.
// Winsock 2 before windows.h, and the rest after both, which they build on.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <iphlpapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <boost/system/system_category.hpp>
#include <cstdio>
#include <limits>

#include "platform.hpp"

namespace tavelo {

namespace {

// The reason for a Windows error code, in UTF-8 and without the trailing line break.
std::string reason(DWORD code) {
    return boost::system::system_category().message(static_cast<int>(code));
}

// A GUI program has standard streams only when its starter redirects them. Where they exist
// they carry the same bytes as on Linux, so the CRT must not turn "\n" into "\r\n"; this runs
// before main, since the usage text and flag errors are written before anything else.
// Without a stream there is nothing to set, and writes to it just fail.
const bool binaryStreams = [] {
    for (FILE* f : {stdout, stderr}) {
        int fd = _fileno(f);
        if (fd >= 0 && _get_osfhandle(fd) != -1) _setmode(fd, _O_BINARY);
    }
    return true;
}();

}  // namespace

std::string platformInit() {
    WSADATA data;
    if (int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) return "WSAStartup: " + reason(rc);
    return "";
}

// Windows sets no per-process limit on sockets that a program would have to raise.
void raiseDescriptorLimit() {}

// Windows counts sockets against no limit that the program can read, so without one of its own
// the connections would be bounded by memory alone and the reserve would never start. 16,384
// leaves a hall of a few thousand phones several connections each, at a few KiB of memory a
// connection; running short of the system's own resources still shows as a failed accept.
std::size_t descriptorLimit() { return 16384; }

// The system's heap gives large free blocks back by itself.
void releaseFreeMemory() {}

std::string secureRandom(std::span<unsigned char> out) {
    // BCryptGenRandom takes a ULONG count, so a very large request goes in pieces.
    constexpr std::size_t most = std::numeric_limits<ULONG>::max();
    for (std::size_t done = 0; done < out.size();) {
        ULONG n = static_cast<ULONG>(std::min(out.size() - done, most));
        NTSTATUS status =
            BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            char text[64];
            std::snprintf(text, sizeof text, "BCryptGenRandom: status 0x%08lx",
                          static_cast<unsigned long>(status));
            return text;
        }
        done += n;
    }
    return "";
}

namespace {

std::string addressText(const SOCKADDR* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    // The bare address: no port and no IPv6 zone, which would not parse as "address/prefix".
    if (sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text,
                  sizeof text);
    }
    return text;
}

}  // namespace

std::vector<std::string> adapterAddresses() {
    std::vector<std::string> out;
    // Adapters may come and go between the size query and the real one; a few tries suffice.
    ULONG flags = GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_FRIENDLY_NAME;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG rc = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (rc != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            std::string text = addressText(u->Address.lpSockaddr);
            if (!text.empty()) out.push_back(text + "/" + std::to_string(u->OnLinkPrefixLength));
        }
        // Anycast addresses carry no prefix length of their own.
        for (auto* any = a->FirstAnycastAddress; any; any = any->Next) {
            std::string text = addressText(any->Address.lpSockaddr);
            if (!text.empty()) out.push_back(text);
        }
    }
    return out;
}

void keepFromChildren(std::uintptr_t socket) {
    // openBrowser passes no handles (bInheritHandles FALSE) whatever this says; the flag keeps
    // the socket out of any process that is started with inheritance.
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

std::string openBrowser(const std::string& url) {
    // No application name: "rundll32" is looked up the way Windows looks up a command, which
    // finds it in the system folder. The URL never holds spaces or quotes, so it needs none.
    std::string commandLine = "rundll32 url.dll,FileProtocolHandler " + url;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return "exec: \"rundll32\": " + reason(GetLastError());
    // Not waited for: the browser lives on its own.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return "";
}

std::string localTimestamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u/%02u/%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    return buf;
}

void exitNow(int status) { ExitProcess(static_cast<UINT>(status)); }

}  // namespace tavelo
