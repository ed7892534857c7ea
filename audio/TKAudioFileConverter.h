#pragma once
// Converts one audio file into a new file of a container type and data format: any
// readable audio format is decoded into linear PCM and written as the asked format.
//
// convert() goes through a temporary CAF of 16-bit big-endian linear PCM (two steps, with
// nextOperation() after each); convertWav() is one step. The output must not exist; a
// conversion that fails leaves no output (the file is written beside the target and put in
// place only when complete). The steps below throw CAXException, which the converter
// catches and logs; nothing is thrown out of it. Runs on the calling thread (the
// file-processing thread) and calls the delegate there.
//
// Options: "format" (number: the output's data format ID, a four-character code; absent:
// 'lpcm' for compressed input, 'ima4' for linear PCM input) and "type" (number: the
// container type; absent: 'caff').

#include "AudioFormat.h"
#include "CAXException.h"
#include "TKAudioFileConverterDelegate.h"

#include <QString>
#include <QVariantMap>

class AudioFileHandle;

class TKAudioFileConverter {
public:
    TKAudioFileConverter() = default;

    bool convert(const QString& input, const QString& output, const QVariantMap& options);
    bool convertWav(const QString& input, const QString& output, const QVariantMap& options);
    // One conversion; exceptions caught. Empty options = none.
    bool _convert(const QString& input, const QString& output, const QVariantMap& options);

    TKAudioFileConverterDelegate* delegate() const { return m_delegate; }
    void setDelegate(TKAudioFileConverterDelegate* delegate) { m_delegate = delegate; }

private:
    TKAudioFileConverterDelegate* m_delegate = nullptr;
};

// The conversion steps (each throws CAXException on failure).
// The "URLs" are the absolute paths of the files.
void parseConvertArgs(const QString& inputPath, const QString& outputPath, uint32_t fileType, QString& inputURL,
                      QString& outputURL, uint32_t& bitDepth, uint32_t& bitRate);
void setupOutputFormat(const QString& inputURL, uint32_t fileType, uint32_t& formatID,
                       AudioStreamDescription& inputFormat, uint32_t bitDepth, AudioStreamDescription& outputFormat,
                       double sampleRate);
void readFileFormatList(AudioFileHandle& file, AudioStreamDescription& format);
int convertAudioFile(const QString& inputURL, const AudioStreamDescription& inputFormat, const QString& outputURL,
                     uint32_t fileType, const AudioStreamDescription& outputFormat, uint32_t bitRate,
                     TKAudioFileConverterDelegate* delegate);
