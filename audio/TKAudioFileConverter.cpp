/*
 * Decodes an audio file block by block into linear PCM and encodes that PCM into a new file.
 * _convert() runs three free functions in a fixed order: parseConvertArgs() checks the arguments,
 * setupOutputFormat() reads the input's format and derives the output's, and convertAudioFile()
 * moves the audio. Each fills reference parameters that a later one takes, so the order matters.
 * They report failure by throwing, which _convert() turns into a log line and false. convert()
 * chains two such runs through a temporary file, while convertWav() makes one.
 */
#include "TKAudioFileConverter.h"

#include "ExtAudioFile.h"
#include "TKFileManager.h"
#include "TKLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

namespace {

constexpr uint32_t kBufferBytes = 32768;

bool fileExists(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isFile();
}

// The code must be stored as a number: a text such as "lpcm" does not convert, so it gives the
// fallback just as an absent key does.
uint32_t optionCode(const QVariantMap& options, const char* key, uint32_t fallback)
{
    const auto it = options.constFind(QString::fromLatin1(key));
    if (it == options.constEnd())
        return fallback;
    bool ok = false;
    const qlonglong value = it->toLongLong(&ok);
    return ok ? uint32_t(value) : fallback;
}

QString lastComponent(const QString& path)
{
    return QFileInfo(path).fileName();
}

} // namespace

// Runs before any file is opened, so bad arguments fail early. The zero it puts in bitDepth means
// "not chosen"; setupOutputFormat() turns that into 16 bits for linear PCM.
void parseConvertArgs(const QString& inputPath, const QString& outputPath, uint32_t fileType, QString& inputURL,
                      QString& outputURL, uint32_t& bitDepth, uint32_t& bitRate)
{
    if (inputPath.isEmpty())
        throw CAXException("Bad input file path", 1);
    inputURL = QFileInfo(inputPath).absoluteFilePath();
    bitDepth = 0;
    bitRate = 0;
    QStringList extensions;
    const int32_t status = AudioFileServices::extensionsForFileType(fileType, &extensions);
    if (status != AudioStatus::NoErr)
        throw CAXException("Getting the file extensions for file type", status);
    // The extension is only a check that the container type is known and its name is short enough
    // (32 bytes in UTF-8). It is not added to the output path, which keeps the name the caller
    // gave.
    if (extensions.isEmpty() || extensions.first().toUtf8().size() > 32)
        throw CAXException("CFStringGetCString", 1);
    if (outputPath.isEmpty())
        throw CAXException("Bad output file path", 1);
    outputURL = QFileInfo(outputPath).absoluteFilePath();
}

void readFileFormatList(AudioFileHandle& file, AudioStreamDescription& format)
{
    QList<AudioFormatListItem> list;
    int32_t status = file.formatList(&list);
    if (status != AudioStatus::NoErr)
        throw CAXException("couldn't get file's format list info", status);
    // A single entry is taken without asking whether it can be decoded; if it cannot, a later step
    // has to fail.
    if (list.size() == 1) {
        format = list.first().format;
        return;
    }
    QList<uint32_t> decodable;
    status = AudioFileServices::decodableFormatIDs(&decodable);
    if (status != AudioStatus::NoErr)
        throw CAXException("couldn't get decoder id's", status);
    // The file's own order decides: the first entry with a decodable format ID wins. An empty list
    // falls through to the throw below.
    for (const AudioFormatListItem& item : list) {
        if (decodable.contains(item.format.formatID)) {
            format = item.format;
            return;
        }
    }
    throw AudioStatus::UnsupportedDataFormat; // a plain value: logged as unspecified
}

// formatID is both input and output: 0 asks for a default, and the choice is written back. A
// compressed input then gives linear PCM, a linear PCM input gives IMA4.
void setupOutputFormat(const QString& inputURL, uint32_t fileType, uint32_t& formatID,
                       AudioStreamDescription& inputFormat, uint32_t bitDepth, AudioStreamDescription& outputFormat,
                       double sampleRate)
{
    AudioFileHandle file;
    const int32_t status = file.open(inputURL);
    if (status != AudioStatus::NoErr)
        throw CAXException("AudioFileOpen", status);
    readFileFormatList(file, inputFormat);
    // Must come before the default is chosen, since an unknown format of 0 would otherwise count
    // as compressed input there.
    if (inputFormat.formatID == 0)
        throw AudioStatus::UnsupportedDataFormat;
    if (formatID == 0)
        formatID = inputFormat.formatID == AudioFormatID::LinearPCM ? AudioFormatID::IMA4 : AudioFormatID::LinearPCM;
    outputFormat = AudioStreamDescription();
    outputFormat.formatID = formatID;
    outputFormat.sampleRate = sampleRate > 0 ? sampleRate : inputFormat.sampleRate;
    outputFormat.channelsPerFrame = inputFormat.channelsPerFrame;
    if (formatID == AudioFormatID::LinearPCM) {
        outputFormat.bitsPerChannel = bitDepth ? bitDepth : 16;
        // Linear PCM has one frame per packet, so both sizes are equal. For 16-bit stereo: 16 / 8
        // = 2 bytes a sample, times 2 channels = 4 bytes.
        outputFormat.bytesPerFrame = outputFormat.bytesPerPacket =
            (outputFormat.bitsPerChannel / 8) * outputFormat.channelsPerFrame;
        outputFormat.framesPerPacket = 1;
        outputFormat.formatFlags = fileType == AudioFileTypeID::WAVE ? 12 : 14;
    } else {
        // For other formats the packet layout is not worked out here; the call starts from the
        // format ID, sample rate and channel count set above.
        const int32_t s = AudioFileServices::completeFormatInfo(&outputFormat);
        if (s != AudioStatus::NoErr)
            throw CAXException("AudioFormatGetProperty kAudioFormatProperty_FormatInfo", s);
    }
    file.close();
}

// Copies until the reader delivers no more frames. One client format is shared by both ends, so
// the buffer passes from reader to writer untouched. Returns 0 or throws.
int convertAudioFile(const QString& inputURL, const AudioStreamDescription& inputFormat, const QString& outputURL,
                     uint32_t fileType, const AudioStreamDescription& outputFormat, uint32_t bitRate,
                     TKAudioFileConverterDelegate* delegate)
{
    (void)bitRate; // the encoder's default
    ExtAudioFileReader reader;
    int32_t status = reader.open(inputURL);
    if (status != AudioStatus::NoErr)
        throw CAXException("ExtAudioFileOpen", status);
    ExtAudioFileWriter writer; // abandoned (nothing left behind) when anything below throws
    status = writer.create(outputURL, fileType, outputFormat);
    if (status != AudioStatus::NoErr)
        throw CAXException("ExtAudioFileCreateNew", status);

    // The reader decodes into linear PCM (or passes it through); the writer encodes from it.
    AudioStreamDescription client =
        inputFormat.formatID == AudioFormatID::LinearPCM ? inputFormat : outputFormat;
    if (client.formatID != AudioFormatID::LinearPCM) {
        // A compressed input into a compressed output: 16-bit PCM in between.
        client = AudioStreamDescription();
        client.formatID = AudioFormatID::LinearPCM;
        client.formatFlags = AudioFormatFlag::IsSignedInteger | AudioFormatFlag::IsPacked;
        client.sampleRate = inputFormat.sampleRate;
        client.channelsPerFrame = inputFormat.channelsPerFrame;
        client.bitsPerChannel = 16;
    }
    client = completeAudioStreamDescription(client);
    status = reader.setClientDataFormat(client);
    if (status != AudioStatus::NoErr)
        throw CAXException("ExtAudioFileSetProperty inFile, kExtAudioFileProperty_ClientDataFormat", status);
    // The writer gets the format the reader reports, not the one asked for, so both read the
    // buffer's bytes the same way. The buffer size below is computed from that same format.
    status = writer.setClientDataFormat(reader.clientDataFormat());
    if (status != AudioStatus::NoErr)
        throw CAXException("ExtAudioFileSetProperty outFile, kExtAudioFileProperty_ClientDataFormat", status);
    client = reader.clientDataFormat();

    int64_t total = 0;
    // The length serves only the progress figure, so failing to get it is no error: total stays 0
    // and no progress is reported.
    if (reader.lengthInFrames(&total) != AudioStatus::NoErr)
        total = 0;
    const uint32_t bytesPerFrame = std::max<uint32_t>(1, client.bytesPerFrame);
    // Whole frames only: at 4 bytes a frame, 32768 / 4 = 8192 frames a block. The lower bounds of
    // 1 prevent a division by zero and an empty block, which would look like the end of the input.
    const uint32_t blockFrames = std::max<uint32_t>(1, kBufferBytes / bytesPerFrame);
    std::vector<uint8_t> buffer(size_t(blockFrames) * bytesPerFrame);
    int64_t done = 0;
    for (;;) {
        uint32_t frames = blockFrames;
        status = reader.read(buffer.data(), &frames);
        if (status != AudioStatus::NoErr)
            throw CAXException("ExtAudioFileRead", status);
        if (frames == 0) {
            // The output counts as complete only once finish() succeeds, so its status is checked
            // like that of a write.
            status = writer.finish();
            if (status != AudioStatus::NoErr)
                throw CAXException("ExtAudioFileDispose", status);
            reader.dispose();
            return 0;
        }
        status = writer.write(buffer.data(), frames);
        if (status != AudioStatus::NoErr)
            throw CAXException("ExtAudioFileWrite", status);
        if (delegate && total > 0) {
            done += frames;
            // Multiplied before dividing, to keep the integer result from being 0 until the end:
            // 8192 of 441000 frames gives 819200 / 441000 = 1. Capped at 100 in case more frames
            // arrive than the length announced.
            delegate->setProgress(int(std::min<int64_t>(100, done * 100 / total)));
        }
    }
}

bool TKAudioFileConverter::_convert(const QString& input, const QString& output, const QVariantMap& options)
{
    if (!fileExists(input) || output.isEmpty() || TKFileManager::itemExists(output))
        return false;
    const uint32_t formatID = optionCode(options, "format", 0);
    const uint32_t fileType = optionCode(options, "type", AudioFileTypeID::CAF);
    try {
        QString inputURL;
        QString outputURL;
        uint32_t bitDepth = 0;
        uint32_t bitRate = 0;
        // A working copy, because setupOutputFormat() replaces a 0 with the format it picks.
        uint32_t format = formatID;
        AudioStreamDescription inputFormat;
        AudioStreamDescription outputFormat;
        parseConvertArgs(input, output, fileType, inputURL, outputURL, bitDepth, bitRate);
        setupOutputFormat(inputURL, fileType, format, inputFormat, bitDepth, outputFormat, 0);
        return convertAudioFile(inputURL, inputFormat, outputURL, fileType, outputFormat, bitRate, m_delegate) == 0;
    } catch (const CAXException& e) {
        TKLog::log("ERROR::During audio file convertion: %s\nException thrown: %s", e.mOperation,
                   formatErrorCode(e.mError));
    } catch (...) {
        TKLog::log("ERROR::During audio file convertion: Unspecified exception");
    }
    return false;
}

// The caller's options apply to the second step alone. The first asks just for linear PCM and
// leaves the container at its default, CAF, which matches the temporary file's extension.
bool TKAudioFileConverter::convert(const QString& input, const QString& output, const QVariantMap& options)
{
    if (!fileExists(input) || output.isEmpty() || TKFileManager::itemExists(output))
        return false;
    // A free name is needed because _convert() refuses an output that already exists.
    const QString temp = TKFileManager::availablePathFromPath(TKFileManager::tempPathForItem(input, QStringLiteral("caf")));
    bool ok = false;
    if (!temp.isEmpty()) {
        QVariantMap pcm;
        pcm.insert(QStringLiteral("format"), QVariant::fromValue(qlonglong(AudioFormatID::LinearPCM)));
        if (_convert(input, temp, pcm)) {
            // Told only when the first step succeeded, whereas the second step is announced
            // whether it worked or not.
            if (m_delegate)
                m_delegate->nextOperation();
            ok = _convert(temp, output, options);
            if (m_delegate)
                m_delegate->nextOperation();
        }
        // Reached after success and after failure of either step, so the temporary file does not
        // outlive the call.
        QFile::remove(temp);
    }
    if (ok)
        TKLog::log("FILES::File \"%@\" successfully converted to another format", lastComponent(input));
    else
        TKLog::log("WARNING::Unable to convert file \"%@\" to another format", lastComponent(input));
    return ok;
}

// Without a temporary file the options act directly on the input, and the delegate hears progress
// but no nextOperation().
bool TKAudioFileConverter::convertWav(const QString& input, const QString& output, const QVariantMap& options)
{
    if (!fileExists(input) || output.isEmpty() || TKFileManager::itemExists(output))
        return false;
    const bool ok = _convert(input, output, options);
    if (ok)
        TKLog::log("FILES::Wav file \"%@\" successfully converted to another format", lastComponent(input));
    else
        TKLog::log("WARNING::Unable to convert wav file \"%@\" to another format", lastComponent(input));
    return ok;
}
