// Starts the network layer for the whole test program (the host-name and
// interface queries need it, as in every program that carries the client
// library) and stops it at the end.
#pragma once

#include <gtest/gtest.h>

#include "network/CoNetwork.h"

namespace vnetns {

class NetworkLayer : public ::testing::Environment {
public:
    void SetUp() override { Vennic::CoNetwork::init(); }
    void TearDown() override { Vennic::CoNetwork::uninit(); }
};

inline ::testing::Environment* const kNetworkLayer = ::testing::AddGlobalTestEnvironment(new NetworkLayer);

}  // namespace vnetns
