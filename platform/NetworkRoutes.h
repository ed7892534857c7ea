#pragma once
// The kernel's routing table, read through a netlink route dump.

#include <cstdint>
#include <optional>

namespace NetworkRoutes {

// Reachability flags as the library's reachability rule reads them.
enum Flag : uint32_t {
    Reachable = 2,
    ConnectionRequired = 4,
    ConnectionOnTraffic = 8,
    InterventionRequired = 16,
    ConnectionOnDemand = 32,
};

// The flags of the default route: Reachable when a default unicast route (IPv4 or IPv6)
// exists on an interface that is up, 0 when none does; no value when the routing table
// cannot be read.
std::optional<uint32_t> defaultRouteFlags();

// Whether a default unicast route exists on an interface that is up; no value when the
// routing table cannot be read.
std::optional<bool> hasDefaultRoute();

} // namespace NetworkRoutes
