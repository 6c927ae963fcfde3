// The node lines and node elements of a `nodebrowse` answer: the children of
// a node, walked down to a depth, one line each; and the "HOST" element that
// stands for one media-access server.
//
// Thread contract: the program's main thread; the server handle's watchdog
// may abort any call of the walk, which then fails like any other.
#pragma once

#include <iostream>

#include "TimeoutVennicServerHandle.h"
#include "VennicNodeHandle.h"
#include "VennicTypes.h"

// Walks no deeper than this below the listed node.
inline constexpr int kMaxListingLevels = 64;

// Writes the node lines of the parent's children and, while `depth` allows,
// of their descendants; failures become error elements among the lines.
void writeChildNodes(TimeoutVennicServerHandle& server, VennicNodeHandle& parent, int depth,
                     std::ostream& out = std::cout);

// Writes the "node" element of type "HOST" for one server.
void writeServerNode(const VennicServerInfo& info, std::ostream& out = std::cout);
