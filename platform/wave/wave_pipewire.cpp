#include "platform/wave/wave_pipewire.h"

#ifdef VELMORA_HAVE_PIPEWIRE
#include <dlfcn.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/string.h>

#include <chrono>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#endif

namespace wave_pipewire {

#ifdef VELMORA_HAVE_PIPEWIRE

namespace {

// The calls the probe makes, from the copy of libpipewire that is already
// in the process. The handle holds the library loaded while the probe runs,
// whatever the plugin does meanwhile.
struct PipeWireCalls {
    void* library = nullptr;
#define VELMORA_PW_CALL(name) decltype(&::name) name = nullptr
    VELMORA_PW_CALL(pw_init);
    VELMORA_PW_CALL(pw_get_prgname);
    VELMORA_PW_CALL(pw_loop_new);
    VELMORA_PW_CALL(pw_loop_destroy);
    VELMORA_PW_CALL(pw_context_new);
    VELMORA_PW_CALL(pw_context_destroy);
    VELMORA_PW_CALL(pw_context_conf_update_props);
    VELMORA_PW_CALL(pw_context_conf_section_match_rules);
    VELMORA_PW_CALL(pw_context_connect);
    VELMORA_PW_CALL(pw_core_disconnect);
    VELMORA_PW_CALL(pw_properties_new);
    VELMORA_PW_CALL(pw_properties_set);
    VELMORA_PW_CALL(pw_properties_update_string);
    VELMORA_PW_CALL(pw_stream_new);
    VELMORA_PW_CALL(pw_stream_add_listener);
    VELMORA_PW_CALL(pw_stream_connect);
    VELMORA_PW_CALL(pw_stream_dequeue_buffer);
    VELMORA_PW_CALL(pw_stream_queue_buffer);
    VELMORA_PW_CALL(pw_stream_get_time_n);
    VELMORA_PW_CALL(pw_stream_destroy);
#undef VELMORA_PW_CALL

    // False when libpipewire is not in the process (no PipeWire plugin
    // opened the device) or lacks a call.
    bool Load() {
        library = dlopen("libpipewire-0.3.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!library) return false;
        bool all = true;
        auto get = [&](auto& call, const char* name) {
            call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(dlsym(library, name));
            all = all && call;
        };
#define VELMORA_PW_GET(name) get(name, #name)
        VELMORA_PW_GET(pw_init);
        VELMORA_PW_GET(pw_get_prgname);
        VELMORA_PW_GET(pw_loop_new);
        VELMORA_PW_GET(pw_loop_destroy);
        VELMORA_PW_GET(pw_context_new);
        VELMORA_PW_GET(pw_context_destroy);
        VELMORA_PW_GET(pw_context_conf_update_props);
        VELMORA_PW_GET(pw_context_conf_section_match_rules);
        VELMORA_PW_GET(pw_context_connect);
        VELMORA_PW_GET(pw_core_disconnect);
        VELMORA_PW_GET(pw_properties_new);
        VELMORA_PW_GET(pw_properties_set);
        VELMORA_PW_GET(pw_properties_update_string);
        VELMORA_PW_GET(pw_stream_new);
        VELMORA_PW_GET(pw_stream_add_listener);
        VELMORA_PW_GET(pw_stream_connect);
        VELMORA_PW_GET(pw_stream_dequeue_buffer);
        VELMORA_PW_GET(pw_stream_queue_buffer);
        VELMORA_PW_GET(pw_stream_get_time_n);
        VELMORA_PW_GET(pw_stream_destroy);
#undef VELMORA_PW_GET
        return all;
    }

    ~PipeWireCalls() {
        if (library) dlclose(library);
    }
};

// What the probe's stream learns, on the probe's thread only (the stream's
// events come from the loop that thread iterates).
struct StreamState {
    const PipeWireCalls* pw = nullptr;
    pw_stream* stream = nullptr;
    bool output = false;
    unsigned rate = 0;
    unsigned frameBytes = 0;
    bool known = false;
    double frames = 0;
};

void OnProcess(void* data) {
    auto* s = static_cast<StreamState*>(data);
    pw_buffer* b = s->pw->pw_stream_dequeue_buffer(s->stream);
    if (!b) return;
    spa_data& d = b->buffer->datas[0];
    if (s->output && d.data) {
        // Silence, as little as the graph asks for.
        std::uint32_t bytes = d.maxsize;
        if (b->requested && b->requested * s->frameBytes < bytes)
            bytes = static_cast<std::uint32_t>(b->requested * s->frameBytes);
        std::memset(d.data, 0, bytes);
        d.chunk->offset = 0;
        d.chunk->stride = static_cast<std::int32_t>(s->frameBytes);
        d.chunk->size = bytes;
    }
    s->pw->pw_stream_queue_buffer(s->stream, b);
    pw_time t{};
    if (s->pw->pw_stream_get_time_n(s->stream, &t, sizeof t) < 0 || t.rate.denom == 0) return;
    // `buffered` counts frames at the resampler's input, as measured on
    // 0.3.65 (44.1 kHz on a 48 kHz graph: 32 out, 32 in; 22.05 kHz: 32 out,
    // 64 in; the Record+Play offsets left were 61.1-62.1 and 61.7 frames):
    // for output the stream's own rate, for input the graph's (the time's
    // `rate` is the length of a graph frame).
    s->frames = s->output ? static_cast<double>(t.buffered)
                          : static_cast<double>(t.buffered) * s->rate * t.rate.num / t.rate.denom;
    s->known = true;
}

// The plugin's "alsa.rules" change its stream's properties; so they do the
// probe's.
int UpdateProps(void* data, const char*, const char* action, const char* str, std::size_t len) {
    auto* p = static_cast<std::pair<const PipeWireCalls*, pw_properties*>*>(data);
    if (spa_streq(action, "update-props"))
        p->first->pw_properties_update_string(p->second, str, len);
    return 0;
}

}  // namespace

double UnreportedFrames(bool output, unsigned rate, unsigned channels) {
    PipeWireCalls pw;
    if (!pw.Load()) return 0;
    pw.pw_init(nullptr, nullptr);
    pw_loop* loop = pw.pw_loop_new(nullptr);
    if (!loop) return 0;
    // The plugin's own client configuration, so that the probe is resampled
    // as the plugin's stream is.
    pw_context* context = pw.pw_context_new(
        loop, pw.pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    pw_core* core = context ? pw.pw_context_connect(context, nullptr, 0) : nullptr;
    StreamState state;
    state.pw = &pw;
    state.output = output;
    state.rate = rate;
    state.frameBytes = 2 * channels;
    spa_hook listener{};
    if (core) {
        const char* program = pw.pw_get_prgname();
        const std::string app = std::string("PipeWire ALSA [") + (program ? program : "") + "]";
        const std::string nodeRate = "1/" + std::to_string(rate);
        pw_properties* props = pw.pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, output ? "Playback" : "Capture",
            PW_KEY_MEDIA_NAME, "Velmora delay probe", PW_KEY_NODE_NAME, "Velmora delay probe",
            nullptr);
        pw.pw_properties_set(props, PW_KEY_APP_NAME, app.c_str());
        pw.pw_properties_set(props, PW_KEY_NODE_RATE, nodeRate.c_str());
        pw.pw_context_conf_update_props(context, "alsa.properties", props);
        std::pair<const PipeWireCalls*, pw_properties*> update{&pw, props};
        pw.pw_context_conf_section_match_rules(context, "alsa.rules", &props->dict, UpdateProps,
                                               &update);
        state.stream = pw.pw_stream_new(core, "Velmora delay probe", props);
    }
    if (state.stream) {
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = OnProcess;
            return e;
        }();
        pw.pw_stream_add_listener(state.stream, &listener, &events, &state);
        std::uint8_t podBytes[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(podBytes, sizeof podBytes);
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_S16;
        info.rate = rate;
        info.channels = channels;
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        if (pw.pw_stream_connect(state.stream, output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT,
                                 PW_ID_ANY,
                                 static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                              PW_STREAM_FLAG_MAP_BUFFERS),
                                 params, 1) == 0) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(kProbeMillis);
            pw_loop_enter(loop);
            while (!state.known && std::chrono::steady_clock::now() < deadline)
                pw_loop_iterate(loop, 20);
            pw_loop_leave(loop);
        }
        pw.pw_stream_destroy(state.stream);
    }
    if (core) pw.pw_core_disconnect(core);
    if (context) pw.pw_context_destroy(context);
    pw.pw_loop_destroy(loop);
    return state.known ? state.frames : 0;
}

#else

double UnreportedFrames(bool, unsigned, unsigned) { return 0; }

#endif

}  // namespace wave_pipewire
