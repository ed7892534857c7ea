#pragma once
// Audio formats and packets as they travel between the capture, the encoder, the file
// reader and the file writer.
//
// AudioStreamDescription: a sample rate and eight unsigned 32-bit fields in this order:
// format ID, format flags, bytes per packet, frames per packet, bytes per frame, channels
// per frame, bits per channel, reserved. Fields left 0 are completed by the platform
// (completeAudioStreamDescription). Formats and containers are four-character codes with the
// first character in the most significant byte ('aac ' = 0x61616320).

#include <QByteArray>
#include <QString>
#include <cstdint>

constexpr uint32_t fourCharCode(const char (&c)[5])
{
    return (uint32_t(uint8_t(c[0])) << 24) | (uint32_t(uint8_t(c[1])) << 16)
        | (uint32_t(uint8_t(c[2])) << 8) | uint32_t(uint8_t(c[3]));
}

namespace AudioFormatID {
constexpr uint32_t AAC = fourCharCode("aac ");
constexpr uint32_t LinearPCM = fourCharCode("lpcm");
constexpr uint32_t IMA4 = fourCharCode("ima4");
constexpr uint32_t MPEGLayer3 = fourCharCode(".mp3");
constexpr uint32_t ALAC = fourCharCode("alac");
constexpr uint32_t FLAC = fourCharCode("flac");
constexpr uint32_t Opus = fourCharCode("opus");
constexpr uint32_t Vorbis = fourCharCode("vorb");
}

namespace AudioFileTypeID {
constexpr uint32_t M4A = fourCharCode("m4af");
constexpr uint32_t CAF = fourCharCode("caff");
constexpr uint32_t WAVE = fourCharCode("WAVE");
}

// Linear PCM format flags (as the original platform numbers them).
namespace AudioFormatFlag {
constexpr uint32_t IsFloat = 1u << 0;
constexpr uint32_t IsBigEndian = 1u << 1;
constexpr uint32_t IsSignedInteger = 1u << 2;
constexpr uint32_t IsPacked = 1u << 3;
constexpr uint32_t IsNonInterleaved = 1u << 5;
}

struct AudioStreamDescription {
    double sampleRate = 0;
    uint32_t formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;

    bool operator==(const AudioStreamDescription&) const = default;
};

// Fills the fields left 0 the way the platform completes a format for its encoders: AAC
// gets 1024 frames per packet (variable bytes per packet, no bytes per frame); packed
// linear PCM gets 16 bits when none are given and its bytes per frame/packet from the
// channels. Fields already set are kept.
AudioStreamDescription completeAudioStreamDescription(AudioStreamDescription format);

// The configuration of an encoded stream as a file writer needs it: what the stream
// description holds plus the codec's own configuration (the "magic cookie": for AAC the
// AudioSpecificConfig that FFmpeg keeps as extradata) and a nominal bit rate.
struct AudioCodecConfig {
    AudioStreamDescription format; // formatID, sampleRate, channelsPerFrame, framesPerPacket
    QByteArray cookie;             // codec extradata; may be empty
    int64_t bitRate = 0;           // bits per second; 0 when unknown
    int initialPadding = 0;        // encoder priming frames at the start (AAC: 1024)
};

// One encoded packet. Timestamps and duration count frames (time base 1/sample rate).
struct AudioPacket {
    QByteArray data;
    int64_t pts = 0;
    int64_t dts = 0;
    int64_t duration = 0;
    bool keyFrame = true;
};

// The audio object type of an AAC AudioSpecificConfig (2 = AAC LC, 5 = SBR, 29 = PS); 0
// when the cookie is too short.
int aacAudioObjectType(const QByteArray& cookie);
