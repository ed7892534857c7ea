// FFmpeg's libraries are loaded when first used, not when the program starts: linked
// directly, they and the hundred-odd codec libraries they need cost every start some 40 ms
// before main() runs (the window waits for them), although nothing needs them until the
// first audio file is opened. Each FFmpeg function the program calls is defined here with
// its own signature (the headers make the compiler check it) and forwards to the function
// of the library, found once. The libraries are those the headers were built against.
//
// A function of FFmpeg used anywhere in the program must be listed here (the link fails
// otherwise).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include "TKDynamicLibrary.h"

namespace {

// Builds the runtime file name of a library as one string literal. #lib quotes the word as
// written, while AV_STRINGIFY expands its argument before quoting it, so the header's version
// macro turns into its number: with a LIBAVUTIL_VERSION_MAJOR of 58, MURMELO_SONAME(avutil,
// LIBAVUTIL_VERSION_MAJOR) gives "libavutil.so.58". The major number has to be in the name because
// FFmpeg changes structure layouts between major versions, and the program is compiled against the
// layouts in these headers.
#define MURMELO_SONAME(lib, major) "lib" #lib ".so." AV_STRINGIFY(major)

// Each loaded on first use (thread-safe), once.
void* avutil()
{
    // The function-local static puts the load off until the first call. Threads that arrive during
    // that call wait for it to end, then share the one handle. Whatever open() returns is kept
    // until the process ends: a later call does not try again, and nothing here closes the
    // library, so function pointers taken from it can be kept in statics too.
    static void* handle = TKDynamicLibrary::open(MURMELO_SONAME(avutil, LIBAVUTIL_VERSION_MAJOR));
    return handle;
}
// These four functions have internal linkage and are reached only through the forwarders below,
// whose first macro argument names the one to call. The name is followed by () there, so it must
// match one of these functions exactly.
void* avcodec()
{
    // The major version comes from libavcodec's own header. FFmpeg numbers its libraries
    // separately, so the major of one must not be used in the name of another.
    static void* handle = TKDynamicLibrary::open(MURMELO_SONAME(avcodec, LIBAVCODEC_VERSION_MAJOR));
    return handle;
}
// Needed by the calls that open, read and write media files. A forwarder for one library does not
// touch the handles of the others, so no order of first use has to be kept among the four.
void* avformat()
{
    // libavformat itself depends on libavcodec and libavutil, which the system's loader brings in
    // with it. The handles above are still needed, as each forwarder looks its function up through
    // the library it names.
    static void* handle = TKDynamicLibrary::open(MURMELO_SONAME(avformat, LIBAVFORMAT_VERSION_MAJOR));
    return handle;
}
// Its handle is asked for only by the swr_ forwarders at the end of the list, so work that never
// converts samples does not load the library through here.
void* swresample()
{
    // As the name is fixed at compile time, building against headers with a new major version
    // changes the file asked for here without an edit.
    static void* handle = TKDynamicLibrary::open(MURMELO_SONAME(swresample, LIBSWRESAMPLE_VERSION_MAJOR));
    return handle;
}

} // namespace

// Defines `name` to call the function of that name in `lib`.
#define MURMELO_FFMPEG(lib, result, name, parameters, arguments)                                              \
    result name parameters                                                                                    \
    {                                                                                                         \
        using Function = result(*) parameters;                                                                \
        static const Function real = reinterpret_cast<Function>(TKDynamicLibrary::symbol(lib(), #name));                        \
        return real arguments;                                                                                \
    }

// Parameters and arguments each stand in parentheses so that their commas stay inside one macro
// argument; a function without parameters passes () twice. On the first call of this one, avutil()
// supplies the handle, "av_channel_layout_copy" is looked up and the pointer is kept in `real`;
// later calls go straight through it. The arguments must repeat the parameter names in order,
// since two swapped ones of the same type would still compile. The definitions stand outside the
// unnamed namespace, so that other files link to them, and take C linkage from the headers'
// declarations.
MURMELO_FFMPEG(avutil, int, av_channel_layout_copy, (AVChannelLayout *dst, const AVChannelLayout *src), (dst, src))
MURMELO_FFMPEG(avutil, void, av_channel_layout_default, (AVChannelLayout *ch_layout, int nb_channels), (ch_layout, nb_channels))
MURMELO_FFMPEG(avutil, void, av_channel_layout_uninit, (AVChannelLayout *channel_layout), (channel_layout))
MURMELO_FFMPEG(avutil, void, av_dict_free, (AVDictionary **m), (m))
MURMELO_FFMPEG(avutil, AVDictionaryEntry *, av_dict_get, (const AVDictionary *m, const char *key, const AVDictionaryEntry *prev, int flags), (m, key, prev, flags))
MURMELO_FFMPEG(avutil, int, av_dict_set, (AVDictionary **pm, const char *key, const char *value, int flags), (pm, key, value, flags))
MURMELO_FFMPEG(avformat, int, av_find_best_stream, (AVFormatContext *ic, enum AVMediaType type, int wanted_stream_nb, int related_stream, const AVCodec **decoder_ret, int flags), (ic, type, wanted_stream_nb, related_stream, decoder_ret, flags))
MURMELO_FFMPEG(avutil, AVFrame *, av_frame_alloc, (), ())
MURMELO_FFMPEG(avutil, void, av_frame_free, (AVFrame **frame), (frame))
MURMELO_FFMPEG(avutil, int, av_frame_get_buffer, (AVFrame *frame, int align), (frame, align))
MURMELO_FFMPEG(avutil, int, av_frame_make_writable, (AVFrame *frame), (frame))
MURMELO_FFMPEG(avutil, void, av_frame_unref, (AVFrame *frame), (frame))
MURMELO_FFMPEG(avcodec, int, av_get_bits_per_sample, (enum AVCodecID codec_id), (codec_id))
MURMELO_FFMPEG(avutil, int, av_log_get_level, (), ())
MURMELO_FFMPEG(avutil, void, av_log_set_level, (int level), (level))
MURMELO_FFMPEG(avutil, void *, av_mallocz, (size_t size), (size))
MURMELO_FFMPEG(avcodec, int, av_new_packet, (AVPacket *pkt, int size), (pkt, size))
MURMELO_FFMPEG(avcodec, AVPacket *, av_packet_alloc, (), ())
MURMELO_FFMPEG(avcodec, void, av_packet_free, (AVPacket **pkt), (pkt))
MURMELO_FFMPEG(avcodec, void, av_packet_unref, (AVPacket *pkt), (pkt))
MURMELO_FFMPEG(avformat, int, av_read_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt))
MURMELO_FFMPEG(avutil, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
MURMELO_FFMPEG(avformat, int, av_seek_frame, (AVFormatContext *s, int stream_index, int64_t timestamp, int flags), (s, stream_index, timestamp, flags))
MURMELO_FFMPEG(avutil, char *, av_strdup, (const char *s), (s))
MURMELO_FFMPEG(avutil, int, av_strerror, (int errnum, char *errbuf, size_t errbuf_size), (errnum, errbuf, errbuf_size))
MURMELO_FFMPEG(avformat, int, av_write_frame, (AVFormatContext *s, AVPacket *pkt), (s, pkt))
MURMELO_FFMPEG(avformat, int, av_write_trailer, (AVFormatContext *s), (s))
MURMELO_FFMPEG(avcodec, AVCodecContext *, avcodec_alloc_context3, (const AVCodec *codec), (codec))
MURMELO_FFMPEG(avcodec, const AVCodecDescriptor *, avcodec_descriptor_get, (enum AVCodecID id), (id))
MURMELO_FFMPEG(avcodec, const AVCodec *, avcodec_find_decoder, (enum AVCodecID id), (id))
MURMELO_FFMPEG(avcodec, const AVCodec *, avcodec_find_encoder, (enum AVCodecID id), (id))
MURMELO_FFMPEG(avcodec, const AVCodec *, avcodec_find_encoder_by_name, (const char *name), (name))
MURMELO_FFMPEG(avcodec, void, avcodec_flush_buffers, (AVCodecContext *avctx), (avctx))
MURMELO_FFMPEG(avcodec, void, avcodec_free_context, (AVCodecContext **avctx), (avctx))
MURMELO_FFMPEG(avcodec, int, avcodec_open2, (AVCodecContext *avctx, const AVCodec *codec, AVDictionary **options), (avctx, codec, options))
MURMELO_FFMPEG(avcodec, int, avcodec_parameters_to_context, (AVCodecContext *codec, const AVCodecParameters *par), (codec, par))
MURMELO_FFMPEG(avcodec, int, avcodec_receive_frame, (AVCodecContext *avctx, AVFrame *frame), (avctx, frame))
MURMELO_FFMPEG(avcodec, int, avcodec_receive_packet, (AVCodecContext *avctx, AVPacket *avpkt), (avctx, avpkt))
MURMELO_FFMPEG(avcodec, int, avcodec_send_frame, (AVCodecContext *avctx, const AVFrame *frame), (avctx, frame))
MURMELO_FFMPEG(avcodec, int, avcodec_send_packet, (AVCodecContext *avctx, const AVPacket *avpkt), (avctx, avpkt))
MURMELO_FFMPEG(avformat, AVFormatContext *, avformat_alloc_context, (), ())
MURMELO_FFMPEG(avformat, int, avformat_alloc_output_context2, (AVFormatContext **ctx, const AVOutputFormat *oformat, const char *format_name, const char *filename), (ctx, oformat, format_name, filename))
MURMELO_FFMPEG(avformat, void, avformat_close_input, (AVFormatContext **s), (s))
MURMELO_FFMPEG(avformat, int, avformat_find_stream_info, (AVFormatContext *ic, AVDictionary **options), (ic, options))
MURMELO_FFMPEG(avformat, void, avformat_free_context, (AVFormatContext *s), (s))
MURMELO_FFMPEG(avformat, AVStream *, avformat_new_stream, (AVFormatContext *s, const AVCodec *c), (s, c))
MURMELO_FFMPEG(avformat, int, avformat_open_input, (AVFormatContext **ps, const char *url, const AVInputFormat *fmt, AVDictionary **options), (ps, url, fmt, options))
MURMELO_FFMPEG(avformat, int, avformat_write_header, (AVFormatContext *s, AVDictionary **options), (s, options))
MURMELO_FFMPEG(avformat, int, avio_closep, (AVIOContext **s), (s))
MURMELO_FFMPEG(avformat, int, avio_feof, (AVIOContext *s), (s))
MURMELO_FFMPEG(avformat, void, avio_flush, (AVIOContext *s), (s))
MURMELO_FFMPEG(avformat, int, avio_open2, (AVIOContext **s, const char *url, int flags, const AVIOInterruptCB *int_cb, AVDictionary **options), (s, url, flags, int_cb, options))
MURMELO_FFMPEG(avformat, int64_t, avio_seek, (AVIOContext *s, int64_t offset, int whence), (s, offset, whence))
MURMELO_FFMPEG(swresample, int, swr_alloc_set_opts2, (struct SwrContext **ps, AVChannelLayout *out_ch_layout, enum AVSampleFormat out_sample_fmt, int out_sample_rate, AVChannelLayout *in_ch_layout, enum AVSampleFormat in_sample_fmt, int in_sample_rate, int log_offset, void *log_ctx), (ps, out_ch_layout, out_sample_fmt, out_sample_rate, in_ch_layout, in_sample_fmt, in_sample_rate, log_offset, log_ctx))
MURMELO_FFMPEG(swresample, int, swr_convert, (struct SwrContext *s, uint8_t **out, int out_count, const uint8_t **in, int in_count), (s, out, out_count, in, in_count))
MURMELO_FFMPEG(swresample, void, swr_free, (struct SwrContext **s), (s))
MURMELO_FFMPEG(swresample, int, swr_init, (struct SwrContext *s), (s))
