/*
 * Lists the PulseAudio input sources and looks up the default one. Each call opens its own
 * connection, starts a query whose callback fills a local variable, and reads that variable only
 * after wait() reports success.
 */
#include "AudioDevices.h"

#include "PulseConnection.h"

#include <pulse/pulseaudio.h>

namespace AudioDevices {

namespace {

struct ListState {
    QList<AudioInputDevice> devices;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* user)
{
    // PulseAudio calls once per source, then once more with eol set and no info to close the list.
    if (eol || !info)
        return;
    auto* state = static_cast<ListState*>(user);
    // A monitor source records what a sink plays, so it is no input device; only sources without a
    // sink index pass.
    if (info->monitor_of_sink != PA_INVALID_INDEX || info->channel_map.channels == 0)
        return;
    AudioInputDevice d;
    d.uid = QString::fromUtf8(info->name ? info->name : "");
    d.name = QString::fromUtf8(info->description ? info->description : "");
    // The property list owns this string, which is why it is copied into a QString within the
    // callback.
    const char* vendor = info->proplist ? pa_proplist_gets(info->proplist, "device.vendor.name") : nullptr;
    d.manufacturer = vendor ? QString::fromUtf8(vendor) : QStringLiteral("");
    d.inputChannels = info->channel_map.channels;
    state->devices.append(d);
}

void onServer(pa_context*, const pa_server_info* info, void* user)
{
    auto* out = static_cast<QString*>(user);
    // Without a default source the name stays empty, and the lookup then returns an empty string
    // with no error set.
    if (info && info->default_source_name)
        *out = QString::fromUtf8(info->default_source_name);
}

} // namespace

// An empty list means the query worked but found no inputs; nullopt means the connection or query
// failed.
std::optional<QList<AudioInputDevice>> inputDevices(QString* error)
{
    PulseConnection connection;
    if (!connection.connect("Murmelo device list", error))
        return std::nullopt;
    ListState state;
    if (!connection.wait(pa_context_get_source_info_list(connection.context(), onSource, &state))) {
        if (error)
            *error = connection.lastError();
        return std::nullopt;
    }
    return state.devices;
}

QString defaultInputDeviceUID(QString* error)
{
    PulseConnection connection;
    if (!connection.connect("Murmelo default input", error))
        return QString();
    QString name;
    if (!connection.wait(pa_context_get_server_info(connection.context(), onServer, &name))) {
        if (error)
            *error = connection.lastError();
        return QString();
    }
    return name;
}

} // namespace AudioDevices
