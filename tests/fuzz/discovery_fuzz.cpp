// The discovery wire formats as a receiver meets them: any datagram through
// the request decoder and the daemon record reader, any text through the
// daemon-list reader. Nothing throws or reads outside the text; a request
// that decodes has a known type and encodes back to a request that decodes
// the same; a list gives no more daemons than it holds "Node" records, each
// with a node port.
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "VennicDaemonInfo.h"
#include "VennicMulticastProtocol.h"
#include "fuzz_support.h"
#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"

using Vennic::rcAttrStream;
namespace P = VennicMulticastProtocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Vennic::CoMsg::setLevel(-1);  // refusals are logged: not here
        return true;
    }();
    (void)quiet;
    // A receiver reads at most 1024 bytes and decodes up to the first NUL.
    size_t read = size < 1024 ? size : 1024;
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), read));

    int type = 0;
    rcAttrStream request;
    if (P::decodeRequest(text.c_str(), type, request)) {
        FUZZ_CHECK(type >= P::START_OF_SERVICES && type <= P::END_OF_SERVICES);
        std::string again = P::encodeRequest(type, request);
        int type2 = 0;
        rcAttrStream request2;
        FUZZ_CHECK(P::decodeRequest(again.c_str(), type2, request2));
        FUZZ_CHECK(type2 == type);
        FUZZ_CHECK(request2.str() == request.str());

        VennicDaemonInfo info(request);
        std::unique_ptr<rcAttrStream> written(info.toStream());
        VennicDaemonInfo back(*written);
        FUZZ_CHECK(std::strcmp(back.getStorageId(), info.getVersionMajor() > 2 ? info.getStorageId() : "") == 0 ||
                   back.getVersionMajor() <= 2);
        FUZZ_CHECK(std::strcmp(back.getDatabase(), info.getDatabase()) == 0);
        // A long record is trimmed to what a receiver reads.
        std::string announced = P::encodeDaemonInfo(P::DISCOVER_SERVERS, info);
        (void)announced;
    }

    // The whole input as a daemon list.
    std::string listText(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    std::list<VennicDaemonInfo> daemons;
    P::readDaemonList(listText, daemons, nullptr);
    size_t nodes = 0;
    for (size_t at = listText.find("Node"); at != std::string::npos; at = listText.find("Node", at + 4)) ++nodes;
    FUZZ_CHECK(daemons.size() <= nodes);
    for (const VennicDaemonInfo& d : daemons) FUZZ_CHECK(d.getNodePort() != 0);
    return 0;
}
