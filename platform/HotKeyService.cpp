#include "HotKeyService.h"

#include "TKLog.h"

namespace {
// Registers nothing: the session offers no way to take keys system-wide.
class NoHotKeyService : public HotKeyService {
public:
    Handle registerHotKey(const QString& id, const QString&, const QKeyCombination&, std::function<void()>) override
    {
        TKLog::log("ERROR::Global hot keys are not available in this session: %@", id);
        return 0;
    }
    void unregisterHotKey(Handle) override {}
};
} // namespace

std::unique_ptr<HotKeyService> HotKeyService::create()
{
    return std::make_unique<NoHotKeyService>();
}
