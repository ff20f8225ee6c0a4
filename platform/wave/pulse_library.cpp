// libpulse, loaded when a device is first opened through it rather than when
// the program starts: it brings a dozen libraries of its own (codecs among
// them) whose loading would delay the panel's first showing, and most runs
// never open a sound-server stream.
//
// Contract: the libpulse calls the pulse backend makes are defined here with
// libpulse's own signatures. Any thread may make them, the first one made
// loads the library (once, safely against the others) and each call then
// goes straight to libpulse's own. Without libpulse every call fails the way
// libpulse reports failures: no object, a negative result, a failed state,
// nothing to write; a backend that cannot create its main loop goes no
// further. These definitions are not exported, so a library that links
// libpulse itself (ALSA's pulse plugin) still calls libpulse's.
#include <dlfcn.h>
#include <pulse/pulseaudio.h>

namespace {

void* Library() {
    static void* const handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <typename Function>
Function* Resolve(const char* name) {
    void* library = Library();
    return library ? reinterpret_cast<Function*>(dlsym(library, name)) : nullptr;
}

}  // namespace

// The real call with the arguments given, or `failed` without libpulse.
#define PULSE_FORWARD(function, failed, ...)                          \
    static auto* const real = Resolve<decltype(function)>(#function); \
    return real ? real(__VA_ARGS__) : failed

// The main loop and the context.
pa_threaded_mainloop* pa_threaded_mainloop_new(void) {
    PULSE_FORWARD(pa_threaded_mainloop_new, nullptr);
}
void pa_threaded_mainloop_free(pa_threaded_mainloop* m) {
    PULSE_FORWARD(pa_threaded_mainloop_free, void(), m);
}
int pa_threaded_mainloop_start(pa_threaded_mainloop* m) {
    PULSE_FORWARD(pa_threaded_mainloop_start, -1, m);
}
void pa_threaded_mainloop_stop(pa_threaded_mainloop* m) {
    PULSE_FORWARD(pa_threaded_mainloop_stop, void(), m);
}
pa_mainloop_api* pa_threaded_mainloop_get_api(pa_threaded_mainloop* m) {
    PULSE_FORWARD(pa_threaded_mainloop_get_api, nullptr, m);
}
pa_context* pa_context_new(pa_mainloop_api* mainloop, const char* name) {
    PULSE_FORWARD(pa_context_new, nullptr, mainloop, name);
}
int pa_context_connect(pa_context* c, const char* server, pa_context_flags_t flags,
                       const pa_spawn_api* api) {
    PULSE_FORWARD(pa_context_connect, -1, c, server, flags, api);
}
void pa_context_disconnect(pa_context* c) { PULSE_FORWARD(pa_context_disconnect, void(), c); }
void pa_context_unref(pa_context* c) { PULSE_FORWARD(pa_context_unref, void(), c); }
pa_context_state_t pa_context_get_state(const pa_context* c) {
    PULSE_FORWARD(pa_context_get_state, PA_CONTEXT_FAILED, c);
}
void pa_context_set_state_callback(pa_context* c, pa_context_notify_cb_t cb, void* userdata) {
    PULSE_FORWARD(pa_context_set_state_callback, void(), c, cb, userdata);
}
pa_operation* pa_context_get_server_info(pa_context* c, pa_server_info_cb_t cb, void* userdata) {
    PULSE_FORWARD(pa_context_get_server_info, nullptr, c, cb, userdata);
}
pa_time_event* pa_context_rttime_new(const pa_context* c, pa_usec_t usec, pa_time_event_cb_t cb,
                                     void* userdata) {
    PULSE_FORWARD(pa_context_rttime_new, nullptr, c, usec, cb, userdata);
}
void pa_context_rttime_restart(const pa_context* c, pa_time_event* e, pa_usec_t usec) {
    PULSE_FORWARD(pa_context_rttime_restart, void(), c, e, usec);
}
void pa_operation_unref(pa_operation* o) { PULSE_FORWARD(pa_operation_unref, void(), o); }
pa_usec_t pa_rtclock_now(void) { PULSE_FORWARD(pa_rtclock_now, 0); }

// Formats.
int pa_sample_spec_valid(const pa_sample_spec* spec) {
    PULSE_FORWARD(pa_sample_spec_valid, 0, spec);
}
size_t pa_frame_size(const pa_sample_spec* spec) { PULSE_FORWARD(pa_frame_size, 0, spec); }
size_t pa_usec_to_bytes(pa_usec_t t, const pa_sample_spec* spec) {
    PULSE_FORWARD(pa_usec_to_bytes, 0, t, spec);
}
pa_channel_map* pa_channel_map_init_extend(pa_channel_map* m, unsigned channels,
                                           pa_channel_map_def_t def) {
    PULSE_FORWARD(pa_channel_map_init_extend, nullptr, m, channels, def);
}

// Streams.
pa_stream* pa_stream_new(pa_context* c, const char* name, const pa_sample_spec* ss,
                         const pa_channel_map* map) {
    PULSE_FORWARD(pa_stream_new, nullptr, c, name, ss, map);
}
void pa_stream_unref(pa_stream* s) { PULSE_FORWARD(pa_stream_unref, void(), s); }
int pa_stream_connect_playback(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                               pa_stream_flags_t flags, const pa_cvolume* volume,
                               pa_stream* sync_stream) {
    PULSE_FORWARD(pa_stream_connect_playback, -1, s, dev, attr, flags, volume, sync_stream);
}
int pa_stream_connect_record(pa_stream* s, const char* dev, const pa_buffer_attr* attr,
                             pa_stream_flags_t flags) {
    PULSE_FORWARD(pa_stream_connect_record, -1, s, dev, attr, flags);
}
int pa_stream_disconnect(pa_stream* s) { PULSE_FORWARD(pa_stream_disconnect, -1, s); }
pa_stream_state_t pa_stream_get_state(const pa_stream* p) {
    PULSE_FORWARD(pa_stream_get_state, PA_STREAM_FAILED, p);
}
void pa_stream_set_state_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* userdata) {
    PULSE_FORWARD(pa_stream_set_state_callback, void(), s, cb, userdata);
}
void pa_stream_set_write_callback(pa_stream* p, pa_stream_request_cb_t cb, void* userdata) {
    PULSE_FORWARD(pa_stream_set_write_callback, void(), p, cb, userdata);
}
void pa_stream_set_read_callback(pa_stream* p, pa_stream_request_cb_t cb, void* userdata) {
    PULSE_FORWARD(pa_stream_set_read_callback, void(), p, cb, userdata);
}
void pa_stream_set_latency_update_callback(pa_stream* p, pa_stream_notify_cb_t cb, void* userdata) {
    PULSE_FORWARD(pa_stream_set_latency_update_callback, void(), p, cb, userdata);
}
size_t pa_stream_writable_size(const pa_stream* p) { PULSE_FORWARD(pa_stream_writable_size, 0, p); }
int pa_stream_write(pa_stream* p, const void* data, size_t nbytes, pa_free_cb_t free_cb,
                    int64_t offset, pa_seek_mode_t seek) {
    PULSE_FORWARD(pa_stream_write, -1, p, data, nbytes, free_cb, offset, seek);
}
int pa_stream_begin_write(pa_stream* p, void** data, size_t* nbytes) {
    PULSE_FORWARD(pa_stream_begin_write, -1, p, data, nbytes);
}
int pa_stream_cancel_write(pa_stream* p) { PULSE_FORWARD(pa_stream_cancel_write, -1, p); }
int pa_stream_peek(pa_stream* p, const void** data, size_t* nbytes) {
    PULSE_FORWARD(pa_stream_peek, -1, p, data, nbytes);
}
int pa_stream_drop(pa_stream* p) { PULSE_FORWARD(pa_stream_drop, -1, p); }
pa_operation* pa_stream_cork(pa_stream* s, int b, pa_stream_success_cb_t cb, void* userdata) {
    PULSE_FORWARD(pa_stream_cork, nullptr, s, b, cb, userdata);
}
pa_operation* pa_stream_trigger(pa_stream* s, pa_stream_success_cb_t cb, void* userdata) {
    PULSE_FORWARD(pa_stream_trigger, nullptr, s, cb, userdata);
}
pa_operation* pa_stream_update_timing_info(pa_stream* p, pa_stream_success_cb_t cb,
                                           void* userdata) {
    PULSE_FORWARD(pa_stream_update_timing_info, nullptr, p, cb, userdata);
}
const pa_timing_info* pa_stream_get_timing_info(pa_stream* s) {
    PULSE_FORWARD(pa_stream_get_timing_info, nullptr, s);
}
