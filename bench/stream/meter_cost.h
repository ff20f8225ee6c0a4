// GUI-thread CPU seconds the panel's two meters cost over `seconds` of
// 44,100 Hz 16-bit stereo Record+Play; -1 when it could not be measured.
#pragma once

double MeterCpuSeconds(int seconds);
