// A program started by the one-instance tests: `instance_child <lock> hold`
// keeps running once it is the first instance, `... once` returns at once.
// It prints "first" or "previous" as soon as it knows which it is.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/user/startup.h"
#include "platform/user/user.h"

namespace {

const char* Mode = "once";

int ChildMain(HINSTANCE, HINSTANCE previous, LPSTR, int) {
    std::puts(previous ? "previous" : "first");
    std::fflush(stdout);
    if (previous) return 3;
    if (std::strcmp(Mode, "hold") == 0)
        for (;;) pause();  // until killed
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Mode = argv[2];
    static const ResourceModule none{nullptr, 0, nullptr, 0};
    return PlatformMain(argc, argv, &none, argv[1], ChildMain);
}
