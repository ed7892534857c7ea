/*
 * Finds out whether the machine has a default route that can carry traffic out. A netlink dump of
 * the routes is filtered down to a set of interface indexes, then the interfaces are checked until
 * one is up. A failed dump is kept apart from "no route" all the way to the caller, as an empty
 * optional. Nothing is cached: a call opens its own sockets and sees the state of that moment.
 */
#include "NetworkRoutes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

namespace NetworkRoutes {

namespace {

// Owns one descriptor and closes it on any return path; -1 means none. Don't copy it, or the
// descriptor is closed twice.
struct Fd {
    int fd = -1;
    ~Fd() { if (fd >= 0) ::close(fd); }
};

// Tests the administrative IFF_UP flag, not whether a cable or link is present. A failure counts
// as down, such as an interface that vanished after the dump.
bool interfaceIsUp(int index)
{
    char name[IF_NAMESIZE] = {};
    if (!if_indextoname(unsigned(index), name))
        return false;
    Fd s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The ioctl needs just some socket, so IPv6 serves where IPv4 is unavailable.
    if (s.fd < 0)
        s.fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0)
        return false;
    ifreq req {};
    std::strncpy(req.ifr_name, name, IF_NAMESIZE - 1);
    if (::ioctl(s.fd, SIOCGIFFLAGS, &req) < 0)
        return false;
    return (req.ifr_flags & IFF_UP) != 0;
}

// Collects the output interfaces of every default unicast route of the main table.
bool dumpDefaultRouteInterfaces(std::set<int>& interfaces)
{
    Fd s;
    s.fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s.fd < 0)
        return false;
    sockaddr_nl local {};
    local.nl_family = AF_NETLINK;
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0)
        return false;

    struct {
        nlmsghdr header;
        rtmsg route;
    } request {};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // Asks for IPv4 and IPv6 routes in one dump.
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(s.fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;

    // The dump may span several datagrams, so reading goes on until NLMSG_DONE; ending earlier
    // would lose routes.
    std::vector<char> buffer(32768);
    for (;;) {
        ssize_t n = ::recv(s.fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        auto* h = reinterpret_cast<nlmsghdr*>(buffer.data());
        int len = int(n);
        for (; NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_seq != 1)
                continue;
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            if (h->nlmsg_type != RTM_NEWROUTE)
                continue;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
            if (rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST)
                continue;
            if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6)
                continue;
            // This header field is one byte, too small for a table such as 1000; RTA_TABLE, when
            // present, replaces it with the full number.
            unsigned table = rt->rtm_table;
            int attrLen = int(RTM_PAYLOAD(h));
            std::vector<int> oifs;
            for (auto* a = RTM_RTA(rt); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
                if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
                    std::memcpy(&table, RTA_DATA(a), sizeof(uint32_t));
                } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
                    int oif = 0;
                    std::memcpy(&oif, RTA_DATA(a), sizeof oif);
                    oifs.push_back(oif);
                } else if (a->rta_type == RTA_MULTIPATH) {
                    // A multipath route lists its next hops here. Lengths are checked before a hop
                    // is used: two hops of 16 bytes take left from 32 to 16 to 0, which ends the
                    // loop.
                    auto* nh = static_cast<rtnexthop*>(RTA_DATA(a));
                    int left = int(RTA_PAYLOAD(a));
                    while (left >= int(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop)
                           && int(nh->rtnh_len) <= left) {
                        oifs.push_back(nh->rtnh_ifindex);
                        left -= RTNH_ALIGN(nh->rtnh_len);
                        nh = RTNH_NEXT(nh);
                    }
                }
            }
            // Tested after the attribute loop, because RTA_TABLE may still change the number.
            if (table != RT_TABLE_MAIN)
                continue;
            interfaces.insert(oifs.begin(), oifs.end());
        }
    }
}

} // namespace

std::optional<bool> hasDefaultRoute()
{
    std::set<int> interfaces;
    if (!dumpDefaultRouteInterfaces(interfaces))
        return std::nullopt;
    // An empty set falls through to false: the table was read and holds no default route.
    for (int index : interfaces)
        if (index > 0 && interfaceIsUp(index))
            return true;
    return false;
}

std::optional<uint32_t> defaultRouteFlags()
{
    auto route = hasDefaultRoute();
    if (!route)
        return std::nullopt;
    return *route ? uint32_t(Reachable) : 0u;
}

} // namespace NetworkRoutes
