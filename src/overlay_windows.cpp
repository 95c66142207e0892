// The overlay on Windows: each flying message is a small layered window of its own, drawn once
// (white text, dark outline, premultiplied alpha) and then only moved, topmost, transparent to
// the pointer, never activated and without a taskbar button. Moving a small window costs little
// wherever layered windows are composed; presenting a display-sized one every frame costs in
// proportion to its area under Wine. One thread of its own runs the windows; the board tells it
// of changes through a posted message, and a frame timer runs only while messages fly.
// clang-format off
#include <windows.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cwchar>
#include <future>
#include <limits>
#include <map>
#include <thread>

#include "mutex.hpp"
#include "outline.hpp"
#include "overlay.hpp"
#include "qr.hpp"

namespace tavelo {

namespace {

constexpr UINT changedMessage = WM_APP + 1;  // the board changed
constexpr UINT commandMessage = WM_APP + 2;  // the host asked something of the overlay
constexpr UINT_PTR frameTimer = 1;
constexpr UINT frameMs = 15;
// A window shown after the overlay's (a slideshow started later) may land above it where no
// window manager keeps topmost windows on top (Wine without one); taking the topmost state away
// and giving it back puts them on top again. Every this many frames, about once a second.
constexpr int restackEvery = 64;
const wchar_t* const messageClass = L"TaveloOverlayMessage";
const wchar_t* const controlClass = L"TaveloOverlayControl";
constexpr DWORD messageStyles =
    WS_EX_LAYERED | WS_EX_TRANSPARENT | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE;

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

struct Display {
    Rect rect;
    bool primary;
    std::wstring device;
};

std::vector<Display> listDisplays() {
    std::vector<Display> out;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
            MONITORINFOEXW info{};
            info.cbSize = sizeof info;
            if (GetMonitorInfoW(monitor, &info)) {
                const RECT& r = info.rcMonitor;
                reinterpret_cast<std::vector<Display>*>(data)->push_back(
                    {{r.left, r.top, r.right - r.left, r.bottom - r.top},
                     (info.dwFlags & MONITORINFOF_PRIMARY) != 0,
                     info.szDevice});
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

std::vector<std::string> displayNames(const std::vector<Display>& displays) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < displays.size(); ++i)
        names.push_back("显示器 " + std::to_string(i + 1) + (displays[i].primary ? "（主）" : ""));
    return names;
}

// A picture in a memory DC: 32-bit, top-down, premultiplied alpha, as UpdateLayeredWindow
// takes it.
struct Picture {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ old = nullptr;
    std::uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;

    Picture(int w, int h) : width(std::max(w, 1)), height(std::max(h, 1)) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = -height;  // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc = CreateCompatibleDC(nullptr);
        void* p = nullptr;
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<std::uint8_t*>(p);
        if (bitmap) old = SelectObject(dc, bitmap);
    }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() {
        if (old) SelectObject(dc, old);
        if (bitmap) DeleteObject(bitmap);
        if (dc) DeleteDC(dc);
    }
    bool ok() const { return bits != nullptr; }
};

// A window showing a picture, moved about the display.
struct Sprite {
    std::unique_ptr<Picture> picture;
    HWND window = nullptr;
    bool shown = false;
    int srcX = -1;  // the part of the picture the window shows: from srcX, width across
    int width = 0;

    ~Sprite() {
        if (window) DestroyWindow(window);
    }
};

class WindowsOverlay final : public Overlay {
public:
    WindowsOverlay(MessageBoard& board, std::string inviteURL)
        : board_(board),
          inviteURL_(std::move(inviteURL)),
          stage_([this](const std::string& text, int px) { return measure(text, px); }) {}

    // Starts the overlay's thread and waits until its windows can be made; false when they
    // cannot (no desktop), and the thread has ended.
    bool start() {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] { run(ready); });
        if (started.get()) return true;
        thread_.join();
        return false;
    }

    void watchBoard() {
        board_.watch([this] {
            // One message for a burst of changes: the thread reads the board as it then is.
            if (on_.load(std::memory_order_relaxed) && !pending_.exchange(true))
                PostMessageW(control_, changedMessage, 0, 0);
        });
    }

    OverlayStatus status() const override {
        MutexLock lock(mu_);
        return status_;
    }

    bool apply(const OverlayAction& action) override {
        // The board's count for a show, read before the overlay's lock, which is never held
        // while the board's is taken.
        std::int64_t seq = action.kind == OverlayAction::show
                               ? board_.stageSince(std::numeric_limits<std::int64_t>::max()).seq
                               : 0;
        {
            MutexLock lock(mu_);
            if (action.kind == OverlayAction::show) {
                if (action.value >= static_cast<int>(status_.displays.size())) return false;
                // What is posted from now on flies, however soon after this.
                if (!status_.on) startAt_ = seq;
                status_.on = true;
                status_.display = action.value;
            } else if (action.kind == OverlayAction::hide) {
                status_.on = false;
            } else {
                status_.band = static_cast<Band>(action.value);
            }
            status_.note.clear();
        }
        PostMessageW(control_, commandMessage, 0, 0);
        return true;
    }

private:
    void run(std::promise<bool>& ready) {
        // Pixels of the display, not of a scaled desktop: the text is sized for the display's
        // DPI here, and a scaled window would be blurred.
        SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = instance;
        wc.lpszClassName = messageClass;
        RegisterClassExW(&wc);
        wc.lpfnWndProc = controlProc;
        wc.lpszClassName = controlClass;
        RegisterClassExW(&wc);
        // Never shown; a top-level window, since only those are told of display changes.
        control_ = CreateWindowExW(WS_EX_TOOLWINDOW, controlClass, L"", WS_POPUP, 0, 0, 0, 0,
                                   nullptr, nullptr, instance, this);
        measureDC_ = CreateCompatibleDC(nullptr);
        if (!control_ || !measureDC_) {
            ready.set_value(false);
            return;
        }
        face_ = chooseFace();
        refreshDisplays();
        ready.set_value(true);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }

    static LRESULT CALLBACK controlProc(HWND window, UINT message, WPARAM w, LPARAM l) {
        if (message == WM_NCCREATE)
            SetWindowLongPtrW(
                window, GWLP_USERDATA,
                reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams));
        auto* self = reinterpret_cast<WindowsOverlay*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self) {
            switch (message) {
                case changedMessage:
                    self->pending_ = false;
                    self->read();
                    return 0;
                case commandMessage: self->command(); return 0;
                case WM_TIMER: self->frame(); return 0;
                case WM_DISPLAYCHANGE: self->displaysChanged(); return 0;
                default: break;
            }
        }
        return DefWindowProcW(window, message, w, l);
    }

    // Carries out the host's wish as the status says: shown where and in which band, or not at
    // all. replace places the overlay anew even where nothing it knows of changed (a display
    // changed its size).
    void command(bool replace = false) {
        OverlayStatus want;
        std::int64_t from;
        {
            MutexLock lock(mu_);
            want = status_;
            from = startAt_;
        }
        bool on = want.on && want.display < static_cast<int>(displays_.size());
        Rect band =
            on ? bandOf(displays_[static_cast<std::size_t>(want.display)].rect, want.band) : Rect{};
        if (!replace && on && shownOn_ && band == band_) return;
        // A new place: what flew elsewhere leaves rather than jumps; what waits flies here.
        bool wasOn = shownOn_;
        sprites_.clear();
        invite_.reset();
        stopTimer();
        band_ = band;
        spillLeft_ = spillRight_ = true;
        for (const Display& d : displays_) {
            const Rect& r = d.rect;
            if (r.y >= band.y + band.height || r.y + r.height <= band.y) continue;
            if (r.x + r.width <= band.x) spillLeft_ = false;
            if (r.x >= band.x + band.width) spillRight_ = false;
        }
        shownOn_ = on;
        on_ = on;
        if (!on) return;
        if (wasOn)
            stage_.land();
        else
            stage_.restart(from);
        // The display's own scale: the hidden control window, moved there, takes its DPI.
        SetWindowPos(control_, nullptr, band.x, band.y, 1, 1, SWP_NOACTIVATE | SWP_NOZORDER);
        UINT dpi = GetDpiForWindow(control_);
        scale_ = (dpi ? dpi : GetDpiForSystem()) / 96.0;
        read();
    }

    // Takes in the board, then draws.
    void read() {
        if (!shownOn_) return;
        for (std::int64_t seq : stage_.update(board_.stageSince(stage_.seen())))
            sprites_.erase(seq);
        showInvite(stage_.showQr());
        frame();
    }

    void frame() {
        if (!shownOn_) return;
        double now = std::chrono::duration<double, std::milli>(
                         std::chrono::steady_clock::now().time_since_epoch())
                         .count();
        // What may start, starts; flights over leave with their windows.
        for (launch::Start& s :
             stage_.pump(now, {double(band_.width), double(band_.height)}, scale_))
            draw(s);
        std::erase_if(sprites_, [&](const auto& e) { return !stage_.flying().contains(e.first); });
        bool restack = ++frames_ % restackEvery == 0;
        for (auto& [seq, sprite] : sprites_) {
            const launch::Flight& f = stage_.flying().at(seq);
            place(*sprite, band_.x + int(std::lround(OverlayStage::leftAt(f, band_.width, now))),
                  band_.y + int(std::lround(f.top)), restack);
        }
        if (restack && invite_) place(*invite_, invitePlace_.x, invitePlace_.y, true);
        // Frames while anything flies (a message whose window could not be made holds its line
        // all the same); none at all once the stage is empty.
        bool flying = !stage_.flying().empty();
        if (flying && !timer_) timer_ = SetTimer(control_, frameTimer, frameMs, nullptr) != 0;
        if (!flying) stopTimer();
    }

    // Puts sprite's window with its picture's left edge at x. Where a display lies beside the
    // band, only what lies in the band is shown, so that nothing spills onto it; elsewhere the
    // window passes the display's edge whole, which spares resizing it every frame.
    void place(Sprite& sprite, int x, int y, bool restack) {
        const Picture& p = *sprite.picture;
        if (x >= band_.x + band_.width || x + p.width <= band_.x) {
            if (sprite.shown) ShowWindow(sprite.window, SW_HIDE);
            sprite.shown = false;
            return;
        }
        int from = spillLeft_ ? x : std::max(x, band_.x);
        int to = spillRight_ ? x + p.width : std::min(x + p.width, band_.x + band_.width);
        int srcX = from - x;
        int width = to - from;
        bool sameCut = sprite.shown && srcX == sprite.srcX && width == sprite.width;
        if (sameCut) {
            // The same part of the picture: only moved.
            SetWindowPos(sprite.window, restack ? HWND_NOTOPMOST : nullptr, from, y, 0, 0,
                         SWP_NOSIZE | SWP_NOACTIVATE | (restack ? 0 : SWP_NOZORDER));
            if (restack)
                SetWindowPos(sprite.window, HWND_TOPMOST, 0, 0, 0, 0,
                             SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
        } else {
            POINT dst{from, y};
            SIZE size{width, p.height};
            POINT src{srcX, 0};
            BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
            UpdateLayeredWindow(sprite.window, nullptr, &dst, &size, p.dc, &src, 0, &blend,
                                ULW_ALPHA);
        }
        sprite.srcX = srcX;
        sprite.width = width;
        if (!sprite.shown) ShowWindow(sprite.window, SW_SHOWNOACTIVATE);
        sprite.shown = true;
    }

    HWND newWindow() {
        return CreateWindowExW(messageStyles, messageClass, L"", WS_POPUP, 0, 0, 1, 1, nullptr,
                               nullptr, GetModuleHandleW(nullptr), nullptr);
    }

    HFONT font(int px) {
        auto& f = fonts_[px];
        if (!f)
            f = CreateFontW(-px, 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                            OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                            DEFAULT_PITCH | FF_SWISS, face_.c_str());
        return f;
    }

    // Microsoft YaHei where the system has it (every Windows 10 and 11 does); elsewhere another
    // family for both Chinese and Latin, or at least one with simplified Chinese, so that CJK
    // does not come out as boxes (Wine).
    std::wstring chooseFace() {
        auto has = [&](const wchar_t* name, BYTE charset) {
            LOGFONTW want{};
            want.lfCharSet = charset;
            if (name) wcsncpy(want.lfFaceName, name, LF_FACESIZE - 1);
            std::wstring found;
            EnumFontFamiliesExW(
                measureDC_, &want,
                [](const LOGFONTW* font, const TEXTMETRICW*, DWORD type, LPARAM data) -> int {
                    if (!(type & TRUETYPE_FONTTYPE) || font->lfFaceName[0] == L'@') return 1;
                    *reinterpret_cast<std::wstring*>(data) = font->lfFaceName;
                    return 0;
                },
                reinterpret_cast<LPARAM>(&found), 0);
            return found;
        };
        // Families with Latin letters beside the CJK ideographs, best first.
        for (const wchar_t* name : {L"Microsoft YaHei", L"WenQuanYi Micro Hei", L"Noto Sans CJK SC",
                                    L"Source Han Sans SC", L"SimHei"})
            if (auto f = has(name, DEFAULT_CHARSET); !f.empty()) return f;
        if (auto f = has(nullptr, GB2312_CHARSET); !f.empty()) return f;
        return L"Microsoft YaHei";
    }

    launch::Size measure(const std::string& text, int px) {
        std::wstring w = wide(text);
        SelectObject(measureDC_, font(px));
        SIZE size{};
        GetTextExtentPoint32W(measureDC_, w.c_str(), static_cast<int>(w.size()), &size);
        int pad = outlineWidth(px) + 1;
        return {double(size.cx + 2 * pad), double(size.cy + 2 * pad)};
    }

    // Draws a message once: white text on black, then outlined (src/outline.hpp). Gaps of up to
    // a third of the font size are closed with invisible alpha, which keeps Wine's window shapes
    // simple.
    void draw(const launch::Start& s) {
        int px = s.fontSize;
        auto picture = std::make_unique<Picture>(int(std::lround(s.flight.width)),
                                                 int(std::lround(s.flight.height)));
        HWND window = newWindow();
        if (!picture->ok() || !window) {
            if (window) DestroyWindow(window);
            return;
        }
        std::wstring w = wide(s.text);
        int pad = outlineWidth(px) + 1;
        SelectObject(picture->dc, font(px));
        SetBkMode(picture->dc, TRANSPARENT);
        SetTextColor(picture->dc, RGB(255, 255, 255));
        TextOutW(picture->dc, pad, pad, w.c_str(), static_cast<int>(w.size()));
        GdiFlush();
        outlineText({picture->bits, 4 * std::size_t(picture->width) * picture->height},
                    picture->width, picture->height, outlineWidth(px), px / 3);
        auto sprite = std::make_unique<Sprite>();
        sprite->picture = std::move(picture);
        sprite->window = window;
        sprites_[s.seq] = std::move(sprite);
    }

    // The invite's QR Code in the band's bottom right corner while the host shows it.
    void showInvite(bool show) {
        if (!show || inviteURL_.empty()) {
            invite_.reset();
            return;
        }
        if (invite_) return;
        auto code = encodeQr(inviteURL_);
        HWND window = newWindow();
        if (!code || !window) {
            if (window) DestroyWindow(window);
            return;
        }
        int quiet = 2;
        int across = code->size + 2 * quiet;
        int module = std::max(2, std::min(band_.height * 2 / 5, int(240 * scale_)) / across);
        auto picture = std::make_unique<Picture>(across * module, across * module);
        if (!picture->ok()) {
            DestroyWindow(window);
            return;
        }
        for (int y = 0; y < picture->height; ++y)
            for (int x = 0; x < picture->width; ++x) {
                int mx = x / module - quiet, my = y / module - quiet;
                bool dark =
                    mx >= 0 && my >= 0 && mx < code->size && my < code->size && code->dark(mx, my);
                std::uint8_t* p = picture->bits + 4 * (std::size_t(y) * picture->width + x);
                p[0] = p[1] = p[2] = dark ? 0 : 255;
                p[3] = 255;
            }
        invite_ = std::make_unique<Sprite>();
        invite_->picture = std::move(picture);
        invite_->window = window;
        invitePlace_ = {band_.x + band_.width - invite_->picture->width - 16,
                        band_.y + band_.height - invite_->picture->height - 16};
        place(*invite_, invitePlace_.x, invitePlace_.y, false);
    }

    void stopTimer() {
        if (timer_) KillTimer(control_, frameTimer);
        timer_ = false;
    }

    void refreshDisplays() {
        displays_ = listDisplays();
        MutexLock lock(mu_);
        status_.displays = displayNames(displays_);
    }

    // A display unplugged or changed: the overlay stays on its display where that is still
    // there, moves to the primary one where it is not, and closes when there is none.
    void displaysChanged() {
        std::wstring device = shownOn_ && status().display < int(displays_.size())
                                  ? displays_[std::size_t(status().display)].device
                                  : L"";
        refreshDisplays();
        {
            MutexLock lock(mu_);
            if (status_.on) {
                auto same = std::find_if(displays_.begin(), displays_.end(),
                                         [&](const Display& d) { return d.device == device; });
                auto primary = std::find_if(displays_.begin(), displays_.end(),
                                            [](const Display& d) { return d.primary; });
                if (same != displays_.end()) {
                    status_.display = int(same - displays_.begin());
                } else if (primary != displays_.end()) {
                    status_.display = int(primary - displays_.begin());
                    status_.note = "所选显示器已断开，弹幕改在主显示器上显示。";
                } else {
                    status_.on = false;
                    status_.note = "找不到显示器，弹幕已关闭。";
                }
            }
        }
        command(true);
    }

    MessageBoard& board_;
    const std::string inviteURL_;
    std::thread thread_;
    HWND control_ = nullptr;
    std::atomic<bool> on_{false};
    std::atomic<bool> pending_{false};
    mutable Mutex mu_;
    OverlayStatus status_ GUARDED_BY(mu_);
    std::int64_t startAt_ GUARDED_BY(mu_) = 0;  // the last message before the host showed it
    // The rest belongs to the overlay's thread alone.
    HDC measureDC_ = nullptr;
    std::wstring face_;
    std::map<int, HFONT> fonts_;
    std::vector<Display> displays_;
    OverlayStage stage_;
    std::map<std::int64_t, std::unique_ptr<Sprite>> sprites_;
    std::unique_ptr<Sprite> invite_;
    POINT invitePlace_{};
    Rect band_;
    bool spillLeft_ = true;  // whether windows may pass the band's edge: no display beside it
    bool spillRight_ = true;
    bool shownOn_ = false;
    bool timer_ = false;
    double scale_ = 1;
    unsigned frames_ = 0;
};

}  // namespace

std::shared_ptr<Overlay> startOverlay(MessageBoard& board, std::string inviteURL) {
    // Lives as long as the process: its thread runs the windows until the process ends.
    auto* overlay = new WindowsOverlay(board, std::move(inviteURL));
    if (!overlay->start()) {
        delete overlay;
        return nullptr;
    }
    overlay->watchBoard();
    return std::shared_ptr<Overlay>(overlay, [](Overlay*) {});
}

}  // namespace tavelo
