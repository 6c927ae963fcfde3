// The node server's static objects, in construction order: the path texts,
// the utility unit's 25 messages, the administrators list, then the server
// unit's own messages. One translation unit fixes that order.
#include "nr_vennicMessages.h"

// Has to stay above qvInfoXmlPath, whose initializer reads it. Objects of one translation unit are
// initialized from top to bottom, so in the reverse order the path would be built from a string
// not yet constructed.
const std::string slash = "/";
// Evaluates to "/info" while the static objects are built, so an initializer in another
// translation unit can't count on finding it ready.
const std::string qvInfoXmlPath = slash + "info";

namespace nrVennicMsg {
// The first argument is the tag and the second the default text. Code refers to the object's name,
// so the wording can change without touching callers as long as the conversions stay the same.
const Message InitAPIFailed("nr_VennicServer:InitAPIFailed", "Unable to initialize the Quorvel API");
const Message ConnectionFailed("nr_VennicServer:ConnectionFailed",
                               "Unable to make a client connection to the local manager");
const Message VennicConnected("nr_VennicServer:VennicConnected", "Vennic interface connected to the local manager");
// Takes one text. submitNewJob puts the manager's last error there, both for the first attempt and
// for the retry under another name.
const Message JobCreationFailed("nr_VennicServer:JobCreationFailed", "Unable to create job: %s");
const Message ServerNotFound("nr_VennicServer:ServerNotFound", "Server not found");
const Message PermissionDenied("nr_VennicServer:PermissionDenied", "Permission denied");
// The path comes first and the system's error text second; callers pass both as C strings in that
// order.
const Message OpenFileFailedStr("nr_VennicUtil:OpenFileFailedStr", "Unable to open file '%s': %s");
const Message WriteFileFailedStr("nr_VennicUtil:WriteFileFailedStr", "Unable to write file '%s': %s");
const Message XMLSyntaxErrorStr("nr_VennicUtil:XMLSyntaxErrorStr", "XML syntax error");
const Message SetXMLFailedStr("nr_VennicUtil:SetXMLFailedStr", "Unable to set XML metadata");
const Message UnknownNodeTypeStr("nr_VennicUtil:UnknownNodeTypeStr", "Unknown node type");
const Message InvalidNodeIdStr("nr_VennicUtil:InvalidNodeIdStr", "Invalid node ID");
const Message JobNameRequiredStr("nr_VennicUtil:JobNameRequiredStr", "Jobs must have a name");
// The two conversions differ in type: first a number for the old state, then a text for the new
// one. Swapping them in the wording would make the formatter read the wrong argument type.
const Message ChangeStateStr("nr_VennicUtil:ChangeStateStr", "Changing job state from %d to %s");
const Message ChangeStateFailedStr("nr_VennicUtil:ChangeStateFailedStr", "Unknown job state: %d. Can't change state");
const Message UnknownServerGroupStr("nr_VennicUtil:UnknownServerGroupStr", "Unknown server group");
const Message UnknownServerStr("nr_VennicUtil:UnknownServerStr", "Unknown server: '%s'");
const Message UnknownJobStr("nr_VennicUtil:UnknownJobStr", "Unknown job: '%s'");
const Message InvalidTaskNumberStr("nr_VennicUtil:InvalidTaskNumberStr", "Invalid number of tasks");
const Message ServerGroupAlreadayExistStr("nr_VennicUtil:ServerGroupAlreadayExistStr",
                                          "Server group %s already exists");
const Message ServerGroupNotFoundStr("nr_VennicUtil:ServerGroupNotFoundStr", "Server Group not found");
const Message ChangeOnJobCompletionFailedStr("nr_VennicUtil:ChangeOnJobCompletionFailedStr",
                                             "Unknown job completion operation: %s. Can't change");
const Message ChangeLogLevelFailedStr("nr_VennicUtil:ChangeLogLevelFailedStr",
                                      "Unknown log level: %s. Can't change log level");
const Message ServerGroupExistStr("nr_VennicServer:ServerGroupExistStr", "Server Group %s already exists");
const Message controlPendingStr("nr_VennicServer:controlPendingStr",
                                "Control pending. Requesting control, please try again in a minute");
}  // namespace nrVennicMsg

// Built after the messages above and before those below, so at exit it is destroyed after the
// second group and before the first.
nrVennic::UserList nrVennic::qvAdminUsers;

namespace nrVennicMsg {
// The namespace is opened a second time so that these messages are constructed after the
// administrators list.
const Message ConfigFileNotFound("nr_VennicServer:ConfigFileNotFound", "Config file sample not found: %s");
const Message ConfigFileReadFailed("nr_VennicServer:ConfigFileReadFailed", "Error reading config file sample: %s");
const Message ConfigFileCreateFailed("nr_VennicServer:ConfigFileCreateFailed", "Cannot create config file: %s");
// Given by createNode when the requested type does not fit the parent, under the job list and
// under the server group list alike.
const Message NodeCreationRefused("nr_VennicServer:NodeCreationRefused", "Only 'JOB' nodes can be created");
const Message NoChildNodeAllowed("nr_VennicServer:NoChildNodeAllowed", "Parent does not accept new child nodes");
const Message AuthenticationFailed("nr_VennicServer:AuthenticationFailed", "Authentication failed");
const Message NodeDeletionRefused("nr_VennicServer:NodeDeletionRefused", "This node cannot be destroyed");
const Message UnknownMetadata("nr_VennicServer:UnknownMetadata", "Unknown metadata stream");
// Refuses reading the server group list, whichever stream is named; MetadataNotAcceptedForNode
// below is its counterpart for writing.
const Message NoMetadataForNode("nr_VennicServer:NoMetadataForNode", "Node does not have metadata");
const Message SaveJobError("nr_VennicServer:SaveJobError", "Unable to save job");
const Message MetadataNotAcceptedForNode("nr_VennicServer:MetadataNotAcceptedForNode",
                                         "Node does not accept metadata");
// Also the answer for a node that is not a job, and for a job whose archive is not of the zip
// kind.
const Message NoZipAttachment("nr_VennicServer:NoZipAttachment", "Job node does not have a zip attachment");
const Message StreamInPieces("nr_VennicServer:StreamInPieces",
                             "The stream is too large for one reply; read it in pieces");
// Streams that come in one piece have only cursor 0; getMetaDataPiece refuses other cursors on
// them with this.
const Message NoSuchPiece("nr_VennicServer:NoSuchPiece", "No such piece of the stream");
const Message StreamChanged("nr_VennicServer:StreamChanged",
                            "The job changed while its stream was read; read it again from its start");
// The byte limit is passed as a number, but the second limit as a text that is already formatted.
const Message FilterTooLarge("nr_VennicServer:FilterTooLarge",
                             "The job filter is too large: at most %d bytes and %s elements, attributes and texts");
}  // namespace nrVennicMsg
