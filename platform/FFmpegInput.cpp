/*
 * Opens a local audio file in fixed steps: path checks, a restricted context, the open itself,
 * stream probing and a check that audio is present. The caller receives the context only after the
 * last step, and a failure after the open closes it again. The helpers supply the demuxer list,
 * the URL and the error texts used on the way.
 */
#include "FFmpegInput.h"

#include <QFileInfo>

#include <mutex>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace FFmpegInput {

QByteArray audioFormatWhitelist()
{
    return QByteArrayLiteral("mov,mp4,m4a,3gp,3g2,mj2,mp3,wav,aiff,caf,flac,ogg,aac,w64");
}

QByteArray fileUrl(const QString& path)
{
    return QByteArrayLiteral("file:") + QFileInfo(path).absoluteFilePath().toUtf8();
}

void quietLogging()
{
    // Opens may run on several threads, and the level is process-wide. A level already quieter
    // than errors is kept.
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() > AV_LOG_ERROR)
            av_log_set_level(AV_LOG_ERROR);
    });
}

QString errorText(int code)
{
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buffer, sizeof buffer);
    return QString::fromUtf8(buffer);
}

int openAudioFile(AVFormatContext** context, const QString& path, QString* error,
                  const QByteArray& formatWhitelist)
{
    *context = nullptr;
    quietLogging();
    if (path.isEmpty()) {
        if (error)
            *error = QStringLiteral("empty path");
        return AVERROR(EINVAL);
    }
    // A directory fails this test as well as a missing path.
    const QFileInfo info(path);
    if (!info.isFile()) {
        if (error)
            *error = QStringLiteral("no regular file");
        return AVERROR(ENOENT);
    }
    AVFormatContext* ctx = avformat_alloc_context();
    if (!ctx)
        return AVERROR(ENOMEM);
    // Set on the context too, so the checks hold before the options are parsed.
    ctx->protocol_whitelist = av_strdup("file");
    // The context frees these strings itself, so it needs copies from FFmpeg's allocator.
    ctx->format_whitelist = av_strdup(formatWhitelist.constData());
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", formatWhitelist.constData(), 0);
    const QByteArray url = fileUrl(path);
    int ret = avformat_open_input(&ctx, url.constData(), nullptr, &options);
    // FFmpeg leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    if (ret < 0) {
        if (error)
            *error = errorText(ret);
        return ret; // ctx is freed by avformat_open_input on failure
    }
    ret = avformat_find_stream_info(ctx, nullptr);
    if (ret < 0) {
        if (error)
            *error = errorText(ret);
        avformat_close_input(&ctx);
        return ret;
    }
    // Only the presence of audio matters here; callers look up the stream index themselves.
    if (av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) < 0) {
        if (error)
            *error = QStringLiteral("no audio stream");
        avformat_close_input(&ctx);
        return AVERROR_STREAM_NOT_FOUND;
    }
    *context = ctx;
    return 0;
}

} // namespace FFmpegInput
