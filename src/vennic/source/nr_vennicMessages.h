// The node server's process-wide static objects: the two path texts, the
// message catalogue with which it refuses requests and reports events, and
// the administrators list. All are built before main runs (every message
// registers its tag and default text in the locale registry when it is
// built) and destroyed in reverse order at exit.
//
// Thread contract: the messages are immutable; qvAdminUsers is written only
// by the node server's init, before it serves a request, and read after.
#pragma once

#include <string>

#include "VennicServerAPI.h"
#include "VennicTypes.h"

namespace nrVennic {

// A list of user names.
class UserList : public VennicStrList {
public:
    ~UserList() override = default;
};

extern UserList qvAdminUsers;

}  // namespace nrVennic

extern const std::string slash;          // "/"
extern const std::string qvInfoXmlPath;  // "/info"

// The catalogue of the queue server's utility unit, in table order.
namespace nrVennicMsg {
using Message = VennicServerAPI::LocalizedString;
extern const Message InitAPIFailed;
extern const Message ConnectionFailed;
extern const Message VennicConnected;
extern const Message JobCreationFailed;
extern const Message ServerNotFound;
extern const Message PermissionDenied;
extern const Message OpenFileFailedStr;
extern const Message WriteFileFailedStr;
extern const Message XMLSyntaxErrorStr;
extern const Message SetXMLFailedStr;
extern const Message UnknownNodeTypeStr;
extern const Message InvalidNodeIdStr;
extern const Message JobNameRequiredStr;
extern const Message ChangeStateStr;
extern const Message ChangeStateFailedStr;
extern const Message UnknownServerGroupStr;
extern const Message UnknownServerStr;
extern const Message UnknownJobStr;
extern const Message InvalidTaskNumberStr;
extern const Message ServerGroupAlreadayExistStr;
extern const Message ServerGroupNotFoundStr;
extern const Message ChangeOnJobCompletionFailedStr;
extern const Message ChangeLogLevelFailedStr;
extern const Message ServerGroupExistStr;
extern const Message controlPendingStr;

// The node server unit's own messages.
extern const Message ConfigFileNotFound;
extern const Message ConfigFileReadFailed;
extern const Message ConfigFileCreateFailed;
extern const Message NodeCreationRefused;
extern const Message NoChildNodeAllowed;
extern const Message AuthenticationFailed;
extern const Message NodeDeletionRefused;
extern const Message UnknownMetadata;
extern const Message NoMetadataForNode;
extern const Message SaveJobError;
extern const Message MetadataNotAcceptedForNode;
extern const Message NoZipAttachment;
extern const Message StreamInPieces;
extern const Message NoSuchPiece;
extern const Message StreamChanged;
extern const Message FilterTooLarge;
}  // namespace nrVennicMsg
