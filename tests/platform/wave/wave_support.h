// Helpers of the device tests: a hidden callback window that records every
// return it is sent, and buffers with their headers (formats and sample
// bytes come from wave_bytes.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/user/user.h"
#include "platform/user/user_test.h"
#include "platform/wave/wave.h"
#include "tests/support/wave_bytes.h"

struct DeviceReturn {
    UINT message;
    WPARAM device;
    WAVEHDR* header;
    DWORD bytesRecorded;  // as the header held when the return was delivered
    DWORD flags;
};

// A widgetless pop-up window whose procedure logs MM_WOM_DONE, MM_WIM_DATA
// and MM_WAVE_LOST (with no header).
class CallbackWindow {
public:
    CallbackWindow() {
        static bool registered = false;
        if (!registered) {
            WNDCLASS wc{};
            wc.lpfnWndProc = &CallbackWindow::Proc;
            wc.lpszClassName = "WaveTestCallback";
            registered = RegisterClass(&wc) != 0;
        }
        hwnd_ = CreateWindow("WaveTestCallback", "", WS_POPUP, 0, 0, 0, 0, 0, 0, nullptr, nullptr);
        Log().clear();
    }
    ~CallbackWindow() {
        DispatchPostedMessages();
        DestroyWindow(hwnd_);
    }
    HWND hwnd() const { return hwnd_; }
    DWORD_PTR callback() const { return hwnd_; }
    static std::vector<DeviceReturn>& Log() {
        static std::vector<DeviceReturn> log;
        return log;
    }

private:
    static LRESULT Proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
        if (m == MM_WOM_DONE || m == MM_WIM_DATA) {
            auto* h = reinterpret_cast<WAVEHDR*>(lp);
            Log().push_back(DeviceReturn{m, wp, h, h->dwBytesRecorded, h->dwFlags});
            return 0;
        }
        if (m == MM_WAVE_LOST) {
            Log().push_back(DeviceReturn{m, wp, nullptr, 0, 0});
            return 0;
        }
        return DefWindowProc(w, m, wp, lp);
    }
    HWND hwnd_ = 0;
};

// A set of buffers of one size, each with its own header.
class Buffers {
public:
    Buffers(int count, DWORD bytes) : data_(count), headers_(count) {
        for (int i = 0; i < count; ++i) {
            data_[i].assign(bytes, 0);
            headers_[i] = WAVEHDR{};
            headers_[i].lpData = reinterpret_cast<LPSTR>(data_[i].data());
            headers_[i].dwBufferLength = bytes;
        }
    }
    WAVEHDR* operator[](int i) { return &headers_[i]; }
    std::vector<BYTE>& data(int i) { return data_[i]; }
    int count() const { return static_cast<int>(headers_.size()); }

private:
    std::vector<std::vector<BYTE>> data_;
    std::vector<WAVEHDR> headers_;
};
