// The sound card's devices through ALSA.
#include "platform/wave/wave_internal.h"

namespace wave_internal {

std::unique_ptr<Backend> OpenAlsaBackend(DeviceQueue&, const PCMWAVEFORMAT&, MMRESULT* error) {
    *error = MMSYSERR_NODRIVER;
    return nullptr;
}

}  // namespace wave_internal
