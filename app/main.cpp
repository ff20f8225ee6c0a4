// The velmora program.
#include "app/panel.h"
#include "platform/user/startup.h"
#include "res/resources.h"

int main(int argc, char** argv) {
    return PlatformMain(argc, argv, &VelmoraResources, "velmora", WinMain);
}
