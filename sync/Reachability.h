#pragma once
// Whether the internet can be reached: asks the routing table about the default route.
// Objects are short-lived: each query makes one, asks it once and lets it go.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <netinet/in.h>

class Reachability {
public:
    enum NetworkStatus { NotReachable = 0, Reachable = 1 };

    // YES when the default route is reachable; NO when the question cannot be asked.
    static bool internetAvailable();
    // YES when the default route is reachable, and also when the question cannot be asked;
    // with `show`, an unreachable route is told to the user in an alert that nothing waits for.
    static bool checkReachabilityWithMessage(bool show);

    // An object for the IPv4 address 0.0.0.0, the default route.
    static std::unique_ptr<Reachability> reachabilityForInternetConnection();
    // An object for the address, or null when the platform can make none: routes are
    // answered for the default route (the any-address) only.
    static std::unique_ptr<Reachability> reachabilityWithAddress(const sockaddr_in& address);

    NetworkStatus currentReachabilityStatus() const;
    // The status rule on the platform's flags (NetworkRoutes::Flag bits).
    static NetworkStatus networkStatusForFlags(uint32_t flags);

    bool localWiFiRef() const { return m_localWiFiRef; }

    // Where the flags of the default route come from: the routing table unless replaced
    // (tests stand in a network that is up, down or unreadable). No value means the question
    // cannot be asked. An empty function restores the routing table. Any thread.
    using FlagsSource = std::function<std::optional<uint32_t>()>;
    static void setFlagsSource(FlagsSource source);

private:
    Reachability() = default;
    bool m_localWiFiRef = false;
};
