#pragma once
// The push-notification and analytics client the notification callbacks talk to: the
// installation's device token and channel list, saved in the background, and the record of
// an opening caused by a notification. Linux has no such service, so the client the
// application uses does nothing; the callbacks act only if something calls them.

#include <QByteArray>
#include <QStringList>
#include <QVariantMap>

class PushClient {
public:
    virtual ~PushClient() = default;

    virtual void setDeviceToken(const QByteArray& token) { Q_UNUSED(token); }
    virtual QStringList channels() const { return {}; }
    virtual void setChannels(const QStringList& channels) { Q_UNUSED(channels); }
    // Saves the installation's token and channels without waiting.
    virtual void saveInBackground() {}
    // An opening of the application caused by the notification with this payload.
    virtual void trackAppOpened(const QVariantMap& payload) { Q_UNUSED(payload); }
};
