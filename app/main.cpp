// The velmora program.
#include <cstdio>
#include <cstring>

#include "app/panel.h"
#include "platform/user/startup.h"
#include "res/resources.h"

namespace {

// The scan in main also takes -h, which this text does not list.
const char USAGE[] =
    "Usage: velmora [--help] [--version]\n"
    "Records a WAVE file while another one plays, and mixes the recording into it.\n"
    "With no option it opens its panel; while one panel runs, starting it again\n"
    "brings that panel to the front.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

}  // namespace

// Arguments are tried left to right and the first known option decides: "--version --help" prints
// the version alone. Unknown arguments are skipped, not refused, and reach PlatformMain with the
// rest.
int main(int argc, char** argv) {
    // Answered before anything of the desktop is touched: no window, no lock.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("velmora %s\n", VELMORA_VERSION);
            return 0;
        }
    }
    // WinMain is handed over as a callback; given a previous instance, it returns 0 without
    // opening a panel.
    return PlatformMain(argc, argv, &VelmoraResources, "velmora", WinMain);
}
