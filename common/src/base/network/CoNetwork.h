// CoNetwork: the reference-counted switch of the networking layer. The first
// init starts the network monitor, the last uninit stops it; code that needs
// the layer up (the host-name look-up) tests isInitialized.
//
// Thread contract: the count changes by atomic add, so init and uninit may be
// called from any thread; a second thread's init may return before the first
// thread's has started the monitor. Neither may be called from a topology
// observer's callback when it would bring the count to or from 0.
#pragma once

namespace Vennic {

class CoNetwork {
public:
    static bool init();
    static bool uninit();
    static bool isInitialized();
};

}  // namespace Vennic
