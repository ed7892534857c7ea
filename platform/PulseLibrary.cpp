// PulseAudio's client library is loaded on first use, not at every start (its dependency
// tree is a good part of the libraries the program would otherwise load before its window
// can show). Each function the program calls is defined here with its own signature (the
// headers make the compiler check it) and forwards to the library's, found once.
//
// A PulseAudio function used anywhere in the program must be listed here (the link fails
// otherwise).

#include "TKDynamicLibrary.h"

#include <pulse/pulseaudio.h>

namespace {
void* pulse()
{
    static void* handle = TKDynamicLibrary::open("libpulse.so.0");
    return handle;
}
} // namespace

// Defines `name` to call the function of that name in libpulse.
#define MURMELO_PULSE(result, name, parameters, arguments)                                                    \
    result name parameters                                                                                    \
    {                                                                                                         \
        using Function = result(*) parameters;                                                                \
        static const Function real = reinterpret_cast<Function>(TKDynamicLibrary::symbol(pulse(), #name));    \
        return real arguments;                                                                                \
    }

MURMELO_PULSE(int, pa_context_connect, (pa_context *c, const char *server, pa_context_flags_t flags, const pa_spawn_api *api), (c, server, flags, api))
MURMELO_PULSE(void, pa_context_disconnect, (pa_context *c), (c))
MURMELO_PULSE(int, pa_context_errno, (const pa_context *c), (c))
MURMELO_PULSE(pa_operation*, pa_context_get_server_info, (pa_context *c, pa_server_info_cb_t cb, void *userdata), (c, cb, userdata))
MURMELO_PULSE(pa_operation*, pa_context_get_source_info_list, (pa_context *c, pa_source_info_cb_t cb, void *userdata), (c, cb, userdata))
MURMELO_PULSE(pa_context_state_t, pa_context_get_state, (const pa_context *c), (c))
MURMELO_PULSE(pa_context *, pa_context_new, (pa_mainloop_api *mainloop, const char *name), (mainloop, name))
MURMELO_PULSE(void, pa_context_unref, (pa_context *c), (c))
MURMELO_PULSE(int, pa_mainloop_dispatch, (pa_mainloop *m), (m))
MURMELO_PULSE(void, pa_mainloop_free, (pa_mainloop* m), (m))
MURMELO_PULSE(pa_mainloop_api*, pa_mainloop_get_api, (pa_mainloop*m), (m))
MURMELO_PULSE(int, pa_mainloop_iterate, (pa_mainloop *m, int block, int *retval), (m, block, retval))
MURMELO_PULSE(pa_mainloop *, pa_mainloop_new, (), ())
MURMELO_PULSE(int, pa_mainloop_poll, (pa_mainloop *m), (m))
MURMELO_PULSE(int, pa_mainloop_prepare, (pa_mainloop *m, int timeout), (m, timeout))
MURMELO_PULSE(void, pa_mainloop_wakeup, (pa_mainloop *m), (m))
MURMELO_PULSE(void, pa_operation_cancel, (pa_operation *o), (o))
MURMELO_PULSE(pa_operation_state_t, pa_operation_get_state, (const pa_operation *o), (o))
MURMELO_PULSE(void, pa_operation_unref, (pa_operation *o), (o))
MURMELO_PULSE(const char *, pa_proplist_gets, (const pa_proplist *p, const char *key), (p, key))
MURMELO_PULSE(int, pa_stream_connect_playback, (pa_stream *s, const char *dev, const pa_buffer_attr *attr, pa_stream_flags_t flags, const pa_cvolume *volume, pa_stream *sync_stream), (s, dev, attr, flags, volume, sync_stream))
MURMELO_PULSE(int, pa_stream_connect_record, (pa_stream *s, const char *dev, const pa_buffer_attr *attr, pa_stream_flags_t flags), (s, dev, attr, flags))
MURMELO_PULSE(int, pa_stream_disconnect, (pa_stream *s), (s))
MURMELO_PULSE(pa_operation*, pa_stream_drain, (pa_stream *s, pa_stream_success_cb_t cb, void *userdata), (s, cb, userdata))
MURMELO_PULSE(int, pa_stream_drop, (pa_stream *p), (p))
MURMELO_PULSE(pa_operation*, pa_stream_flush, (pa_stream *s, pa_stream_success_cb_t cb, void *userdata), (s, cb, userdata))
MURMELO_PULSE(int, pa_stream_get_latency, (pa_stream *s, pa_usec_t *r_usec, int *negative), (s, r_usec, negative))
MURMELO_PULSE(pa_stream_state_t, pa_stream_get_state, (const pa_stream *p), (p))
MURMELO_PULSE(pa_stream*, pa_stream_new, (pa_context *c, const char *name, const pa_sample_spec *ss, const pa_channel_map *map), (c, name, ss, map))
MURMELO_PULSE(int, pa_stream_peek, (pa_stream *p, const void **data, size_t *nbytes), (p, data, nbytes))
MURMELO_PULSE(void, pa_stream_set_read_callback, (pa_stream *p, pa_stream_request_cb_t cb, void *userdata), (p, cb, userdata))
MURMELO_PULSE(void, pa_stream_unref, (pa_stream *s), (s))
MURMELO_PULSE(size_t, pa_stream_writable_size, (const pa_stream *p), (p))
MURMELO_PULSE(int, pa_stream_write, (pa_stream *p, const void *data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset, pa_seek_mode_t seek), (p, data, nbytes, free_cb, offset, seek))
MURMELO_PULSE(const char*, pa_strerror, (int error), (error))
