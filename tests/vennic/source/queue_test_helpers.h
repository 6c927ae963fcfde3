// Small helpers of the node server's table tests: the text a call refuses
// with, and requesters as the server context would describe them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "nr_vennicException.h"
#include "nr_vennicRights.h"

namespace nrVennicTest {

// The refusal's text, or "" when the call went through.
inline std::string refusal(const std::function<void()>& call)
{
    try {
        call();
    } catch (const nrVennic::Exception& e) {
        return e.what();
    }
    return "";
}

// A peer on this host over loopback, verified as `name` (uid `uid`).
inline nrVennic::Requester localUser(const char* name, uid_t uid = 1000)
{
    nrVennic::Requester r;
    r.claimedName = name;
    r.verifiedName = name;
    r.peerAddress = "127.0.0.1";
    r.local = true;
    r.hasUid = true;
    r.uid = uid;
    r.claimedHost = "alpha";
    return r;
}

// A peer elsewhere whose claim does not count.
inline nrVennic::Requester remoteClaim(const char* name, const char* address)
{
    nrVennic::Requester r;
    r.claimedName = name;
    r.peerAddress = address;
    return r;
}

}  // namespace nrVennicTest
