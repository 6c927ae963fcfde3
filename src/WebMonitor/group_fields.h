// Server group values as the group pages show and read them: the three
// named weight levels, the edit-conflict digest of a group and the marker
// that stands in for a digest on the list page's new-group form.
//
// Thread contract: pure functions over the group given.
#pragma once

#include <string>

class Md5Digest;
class nrCServerGroup;
class nrCServerGroupCollection;

// Stands in for a digest where no edit form was painted (the new-group
// form); at 14 characters it can never equal a 32-character digest.
extern const char* const kGroupDigestBypass;

// The text id of a named weight level (193 High 2.0, 194 Normal 1.0, 195 Low
// the float nearest 0.1), else 0: the weight is shown as its "%g" number.
int groupWeightKey(float weight);
// "%g" of the weight as a double.
std::string groupWeightNumber(float weight);
// "high", "normal", "low", else the text read as a decimal number (0 when
// it is none).
float groupWeightFromRequest(const std::string& text);
// Weights a group may have: 0 to 100. A negative weight would put the
// group's jobs ahead of every priority, a larger one past the priorities'
// range.
bool groupWeightInRange(float weight);

// The group's identifier as a request that reads the manager's groups
// gives it: its place in the collection, counted from 1 (0 when the
// collection does not hold it). Identifiers drawn from the process's
// counter match it only in a fresh process.
unsigned short groupIdentifier(nrCServerGroupCollection& groups, const nrCServerGroup& group);

// name, identifier, migrate, server count, weight, suspend-existing. The
// weight is written with every digit a float holds, so any change of it
// shows.
std::string groupDigestText(const nrCServerGroup& group, unsigned short identifier);
void computeGroupDigest(Md5Digest& digest, const nrCServerGroup& group, unsigned short identifier);
std::string groupDigest(const nrCServerGroup& group, unsigned short identifier);
// True when `posted` is the group's digest or the bypass marker.
bool verifyGroupDigest(const nrCServerGroup& group, unsigned short identifier, const std::string& posted);
