// How this host's machine tag picks its network interface. Kept apart from
// the system call that lists the interfaces, so the choice can be checked on
// any list.
#pragma once

#include <string>
#include <vector>

struct gNetInterface {
    std::string name;
    bool up = false;
    bool loopback = false;
    unsigned char hw[6] = {0, 0, 0, 0, 0, 0};
};

// Index of the interface whose hardware address becomes the machine tag:
// "eth0" when listed with a non-zero address; otherwise the first interface
// that is up, not loopback and has a non-zero address. -1 when none fits.
int gChooseMacInterface(const std::vector<gNetInterface>& list);

// The interfaces of this host that have a hardware address, in the order the
// system lists them. Empty when they cannot be read.
std::vector<gNetInterface> gListNetInterfaces();
