/*
 * Fills gaps in a stream description and reads the object type from an AAC cookie; both functions
 * work on their arguments alone and keep no state.
 */
#include "AudioFormat.h"

AudioStreamDescription completeAudioStreamDescription(AudioStreamDescription f)
{
    if (f.formatID == AudioFormatID::AAC) {
        if (f.framesPerPacket == 0)
            f.framesPerPacket = 1024;
        if (f.channelsPerFrame == 0)
            f.channelsPerFrame = 2;
    } else if (f.formatID == AudioFormatID::LinearPCM) {
        if (f.channelsPerFrame == 0)
            f.channelsPerFrame = 2;
        if (f.bitsPerChannel == 0)
            f.bitsPerChannel = 16;
        if (f.formatFlags == 0)
            f.formatFlags = AudioFormatFlag::IsSignedInteger | AudioFormatFlag::IsPacked;
        // Needs the channel and bit defaults set above; bits round up to whole bytes, so 2
        // channels of 16 bits give 2 * 2 = 4.
        if (f.bytesPerFrame == 0)
            f.bytesPerFrame = f.channelsPerFrame * ((f.bitsPerChannel + 7) / 8);
        if (f.framesPerPacket == 0)
            f.framesPerPacket = 1;
        if (f.bytesPerPacket == 0)
            f.bytesPerPacket = f.bytesPerFrame * f.framesPerPacket;
    }
    return f;
}

int aacAudioObjectType(const QByteArray& cookie)
{
    if (cookie.isEmpty())
        return 0;
    const auto b0 = uint8_t(cookie[0]);
    int type = b0 >> 3;
    if (type == 31) { // escape: 6 more bits
        if (cookie.size() < 2)
            return 0;
        const auto b1 = uint8_t(cookie[1]);
        // Example: bytes 0xF9 0x40 give 32 + ((1 << 3) | 2) = 42.
        type = 32 + (((b0 & 0x07) << 3) | (b1 >> 5));
    }
    return type;
}
