// Basic types of the classic platform services, in our own words.
//
// The program was designed for a 16-bit platform whose far pointers we
// replace by native pointers; the integer widths below are the ones the
// application relies on (16-bit flags and counts, 32-bit statuses).
#pragma once

#include <cstddef>
#include <cstdint>

typedef int BOOL;
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef unsigned int UINT;
typedef std::uintptr_t WPARAM;  // wide enough to carry a device handle
typedef std::intptr_t LPARAM;   // wide enough to carry a header's address
typedef std::intptr_t LRESULT;
typedef std::uintptr_t DWORD_PTR;
typedef char* LPSTR;
typedef const char* LPCSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Handles are small integers naming an entry in a table owned by the layer
// that issued them. 0 is never a valid handle, and a handle is never reused
// after its object is gone, so a stale handle stays invalid.
typedef std::uint32_t HWND;
typedef std::uint32_t HCURSOR;
typedef std::uint32_t HICON;
typedef std::uint32_t HBRUSH;
typedef std::uint32_t HMENU;
typedef std::uint32_t HGLOBAL;

struct ResourceModule;                    // platform/user/user.h
typedef const ResourceModule* HINSTANCE;  // an instance is its resources

inline WORD LOWORD(DWORD v) { return static_cast<WORD>(v & 0xFFFF); }
inline WORD HIWORD(DWORD v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
inline DWORD MAKELONG(WORD lo, WORD hi) {
    return static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16);
}
