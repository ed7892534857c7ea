/*
 * Turns blocks of 16-bit samples into MP3 bytes appended to the caller's array. After open() come
 * the encode() calls, then flush(), then lametagFrame(), which needs the handle and so must run
 * before close(). A null LAME handle is the closed state. encode() and flush() share one scratch
 * buffer that grows and is not shrunk here.
 */
#include "Mp3Encoder.h"

#include <lame/lame.h>

#include <cmath>

Mp3Encoder::Mp3Encoder() = default;

Mp3Encoder::~Mp3Encoder()
{
    close();
}

void Mp3Encoder::close()
{
    if (m_lame)
        lame_close(m_lame);
    m_lame = nullptr;
    m_channels = 0;
}

// The worst case rounded up: 1001 frames give ceil(1251.25) + 7200 = 8452 bytes, and 0 or a
// negative count gives 7200.
int Mp3Encoder::outputBufferSize(int frames)
{
    return int(std::ceil(1.25 * double(frames < 0 ? 0 : frames))) + 7200;
}

bool Mp3Encoder::open(int channels, int sampleRate, QString* error)
{
    // Reopening drops the earlier stream, including what LAME still holds unflushed.
    close();
    if (channels < 1 || channels > 2 || sampleRate <= 0) {
        if (error)
            *error = QStringLiteral("unsupported channel count or sample rate");
        return false;
    }
    m_lame = lame_init();
    if (!m_lame) {
        if (error)
            *error = QStringLiteral("lame_init failed");
        return false;
    }
    lame_set_num_channels(m_lame, channels);
    lame_set_in_samplerate(m_lame, sampleRate);
    // Left unset, LAME may choose a lower output rate itself and resample.
    lame_set_out_samplerate(m_lame, sampleRate);
    if (channels == 1)
        lame_set_mode(m_lame, MONO);
    lame_set_VBR(m_lame, vbr_rh);
    // Must follow the setters, whose values it checks and applies.
    if (lame_init_params(m_lame) < 0) {
        if (error)
            *error = QStringLiteral("lame_init_params failed");
        close();
        return false;
    }
    m_channels = channels;
    return true;
}

bool Mp3Encoder::encode(const int16_t* interleaved, int frames, QByteArray& out, QString* error)
{
    if (!m_lame || frames < 0 || (frames > 0 && !interleaved)) {
        if (error)
            *error = QStringLiteral("encoder not open");
        return false;
    }
    // Succeeds without calling LAME, so a null pointer is fine here.
    if (frames == 0)
        return true;
    const int size = outputBufferSize(frames);
    if (m_buffer.size() < size)
        m_buffer.resize(size);
    auto* buffer = reinterpret_cast<unsigned char*>(m_buffer.data());
    int bytes = 0;
    if (m_channels == 1)
        bytes = lame_encode_buffer(m_lame, interleaved, nullptr, frames, buffer, size);
    else
        bytes = lame_encode_buffer_interleaved(m_lame, const_cast<short*>(interleaved), frames, buffer, size);
    if (bytes < 0) {
        if (error)
            *error = QStringLiteral("LAME encoding error %1").arg(bytes);
        return false;
    }
    // A count of 0 is normal while LAME gathers samples for a full frame.
    out.append(m_buffer.constData(), bytes);
    return true;
}

bool Mp3Encoder::flush(QByteArray& out, QString* error)
{
    if (!m_lame) {
        if (error)
            *error = QStringLiteral("encoder not open");
        return false;
    }
    const int size = outputBufferSize(0);
    if (m_buffer.size() < size)
        m_buffer.resize(size);
    const int bytes = lame_encode_flush(m_lame, reinterpret_cast<unsigned char*>(m_buffer.data()), size);
    if (bytes < 0) {
        if (error)
            *error = QStringLiteral("LAME flush error %1").arg(bytes);
        return false;
    }
    out.append(m_buffer.constData(), bytes);
    return true;
}

QByteArray Mp3Encoder::lametagFrame() const
{
    if (!m_lame)
        return {};
    unsigned char frame[8192];
    // LAME answers 0 for no tag, and the size it needs, with nothing copied, when the array is too
    // small.
    const size_t bytes = lame_get_lametag_frame(m_lame, frame, sizeof frame);
    if (bytes == 0 || bytes > sizeof frame)
        return {};
    return QByteArray(reinterpret_cast<const char*>(frame), qsizetype(bytes));
}
