#pragma once
// MP3 encoding with LAME: variable bit rate (vbr_rh) at the input's own sample rate and
// channel count, from 16-bit interleaved PCM, every other setting at LAME's default.
//
// Mono input is encoded with lame_encode_buffer and one channel (the interleaved call
// always reads two channels). The output buffer of each call is sized by LAME's worst case
// (1.25 x frames + 7200 bytes), and a negative answer of the encoder is an error. After
// the flush, lametagFrame() gives the VBR information frame that belongs in place of the
// first frame of the stream, so players know the real duration.

#include <QByteArray>
#include <QString>

#include <cstdint>

struct lame_global_struct;

class Mp3Encoder {
public:
    Mp3Encoder();
    ~Mp3Encoder();
    Mp3Encoder(const Mp3Encoder&) = delete;
    Mp3Encoder& operator=(const Mp3Encoder&) = delete;

    bool open(int channels, int sampleRate, QString* error = nullptr);
    void close();
    bool isOpen() const { return m_lame != nullptr; }
    int channels() const { return m_channels; }

    // Encodes `frames` interleaved frames; the MP3 bytes are appended to `out`. false on an
    // encoder error.
    bool encode(const int16_t* interleaved, int frames, QByteArray& out, QString* error = nullptr);
    // Encodes what is buffered; the last MP3 bytes are appended to `out`.
    bool flush(QByteArray& out, QString* error = nullptr);
    // The VBR information frame (LAME tag) after the flush; it replaces the first frame of
    // the stream (the encoder writes a placeholder of the same size there). Empty when the
    // encoder has none.
    QByteArray lametagFrame() const;

    // The worst-case output size of one call (LAME's rule).
    static int outputBufferSize(int frames);

private:
    lame_global_struct* m_lame = nullptr;
    int m_channels = 0;
    QByteArray m_buffer;
};
