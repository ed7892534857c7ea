#pragma once
// The audio input devices of the PulseAudio server: its sources that have input
// channels and are not the monitor of a sink, in the server's order.
//   UID = the source's name, name = its description, manufacturer = its property
//   "device.vendor.name" (the empty text when absent).
// The default input is the server's default source.

#include <QList>
#include <QString>

#include <optional>

struct AudioInputDevice {
    QString uid;
    QString name;
    QString manufacturer;
    int inputChannels = 0;
};

namespace AudioDevices {

// nullopt when the server cannot be reached or the list cannot be read.
std::optional<QList<AudioInputDevice>> inputDevices(QString* error = nullptr);

// The server's default source; a null text when it cannot be read.
QString defaultInputDeviceUID(QString* error = nullptr);

} // namespace AudioDevices
