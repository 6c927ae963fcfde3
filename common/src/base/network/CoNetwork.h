// CoNetwork: the reference-counted switch of the networking layer. The first
// init starts the network monitor, the last uninit stops it; code that needs
// the layer up (the host-name look-up) tests isInitialized.
//
// Thread contract: init and uninit may be called from any thread. The count
// changes and the monitor starts or stops under one lock, so an init returns
// only once the monitor runs, and an init that meets the last uninit waits
// until that one has stopped the monitor. Neither may be called from a
// topology observer's callback (the last uninit waits for the callbacks to
// end); isInitialized may.
#pragma once

namespace Vennic {

class CoNetwork {
public:
    static bool init();
    static bool uninit();
    static bool isInitialized();
};

}  // namespace Vennic
