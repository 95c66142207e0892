// A Windows helper for the overlay's tests under Wine, run beside tavelo.exe in the same prefix:
//   overlay_probe slide RRGGBB   a window over the whole primary display in one colour, standing
//                                for a slideshow; prints "ready" once shown, runs until ended
//   overlay_probe styles         checks every shown message window of the overlay: layered,
//                                transparent to the pointer, topmost, a tool window (no taskbar
//                                button, no Alt+Tab entry) and never activated; exit 0 when there
//                                is at least one and all are so
//   overlay_probe frames MS      watches the message windows for MS ms and prints how often a
//                                second each one moved, and how many there were
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const wchar_t* const overlayClass = L"TaveloOverlayMessage";

std::vector<HWND> overlayWindows() {
    std::vector<HWND> out;
    EnumWindows(
        [](HWND w, LPARAM data) -> BOOL {
            wchar_t name[64] = {};
            GetClassNameW(w, name, 63);
            if (std::wcscmp(name, overlayClass) == 0 && IsWindowVisible(w))
                reinterpret_cast<std::vector<HWND>*>(data)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

COLORREF slideColour = 0;

LRESULT CALLBACK slideProc(HWND w, UINT message, WPARAM wp, LPARAM lp) {
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        HBRUSH brush = CreateSolidBrush(slideColour);
        FillRect(dc, &ps.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(w, &ps);
        return 0;
    }
    return DefWindowProcW(w, message, wp, lp);
}

int slide(const char* hex) {
    unsigned long rgb = std::strtoul(hex, nullptr, 16);
    slideColour = RGB((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255);
    WNDCLASSW wc{};
    wc.lpfnWndProc = slideProc;
    wc.lpszClassName = L"TaveloTestSlide";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"slide", WS_POPUP, 0, 0,
                             GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), nullptr,
                             nullptr, nullptr, nullptr);
    if (!w) return 1;
    ShowWindow(w, SW_SHOW);
    UpdateWindow(w);
    std::printf("ready\n");
    std::fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}

int styles() {
    auto windows = overlayWindows();
    int bad = 0;
    const struct {
        LONG_PTR flag;
        const char* name;
    } wanted[] = {{WS_EX_LAYERED, "layered"},
                  {WS_EX_TRANSPARENT, "transparent"},
                  {WS_EX_TOPMOST, "topmost"},
                  {WS_EX_TOOLWINDOW, "tool window"},
                  {WS_EX_NOACTIVATE, "no activation"}};
    for (HWND w : windows) {
        LONG_PTR ex = GetWindowLongPtrW(w, GWL_EXSTYLE);
        for (const auto& f : wanted)
            if (!(ex & f.flag)) {
                std::printf("window %p is not %s\n", static_cast<void*>(w), f.name);
                ++bad;
            }
        if (GetWindowLongPtrW(w, GWL_STYLE) & WS_CAPTION) {
            std::printf("window %p has a caption\n", static_cast<void*>(w));
            ++bad;
        }
        if (GetForegroundWindow() == w) {
            std::printf("window %p is the foreground window\n", static_cast<void*>(w));
            ++bad;
        }
    }
    std::printf("%zu windows, %d faults\n", windows.size(), bad);
    return windows.empty() || bad ? 1 : 0;
}

int frames(int ms) {
    struct Watch {
        LONG left = 0;
        int moves = 0;
        double first = 0, last = 0;
    };
    std::map<HWND, Watch> seen;
    std::vector<HWND> windows;
    auto start = std::chrono::steady_clock::now();
    double listed = -1e9;
    for (;;) {
        double t =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        if (t > ms) break;
        // The list a few times a second and each window's place every 4 ms: often enough to see
        // every frame of a 60 a second, seldom enough to cost the Wine server little.
        if (t - listed > 250) {
            windows = overlayWindows();
            listed = t;
        }
        for (HWND w : windows) {
            RECT r;
            if (!IsWindowVisible(w) || !GetWindowRect(w, &r)) continue;
            auto [it, added] = seen.try_emplace(w, Watch{r.left, 0, t, t});
            if (!added && it->second.left != r.left) {
                it->second.left = r.left;
                ++it->second.moves;
            }
            it->second.last = t;
        }
        Sleep(4);
    }
    // Moves a second over the time each window was watched, for windows watched a while.
    double moves = 0, seconds = 0;
    for (const auto& [w, watch] : seen)
        if (watch.last - watch.first > 500) {
            moves += watch.moves;
            seconds += (watch.last - watch.first) / 1000;
        }
    std::printf("%.1f frames a second, %zu windows\n", seconds > 0 ? moves / seconds : 0.0,
                seen.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "slide" && argc > 2) return slide(argv[2]);
    if (mode == "styles") return styles();
    if (mode == "frames" && argc > 2) return frames(std::atoi(argv[2]));
    std::fprintf(stderr, "usage: overlay_probe slide RRGGBB | styles | frames MS\n");
    return 2;
}
