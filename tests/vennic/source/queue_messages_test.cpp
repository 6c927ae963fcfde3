// The node server's static objects: every message is in the locale registry
// with its text before main runs, and the path texts are built.
#include <gtest/gtest.h>

#include "fileUtil/CoLocale.h"
#include "nr_vennicMessages.h"
#include "nr_vennicXmlWriter.h"

namespace {

// What the registry holds for each tag. Nothing in this program registers
// the tags at run time: what it holds was registered while the static
// objects were built, before main.
struct Seen {
    // Kept beside the text so that the test can check that both tables name the same tag at the
    // same index.
    std::string tag;
    // Holds "(missing)" when the registry has no entry for the tag.
    std::string text;
};
// Asks the registry for each tag by its string and returns the answers in the order of the tags
// array. The caller compares by position, so this order has to stay that of its expected table.
std::vector<Seen> lookUp()
{
    // A tag added here needs its pair at the same position in the expected table of
    // EveryTagIsRegisteredWithItsText; otherwise the size check or the tag comparison there fails.
    static const char* const tags[] = {
        "nr_VennicServer:InitAPIFailed", "nr_VennicServer:ConnectionFailed", "nr_VennicServer:VennicConnected",
        "nr_VennicServer:JobCreationFailed", "nr_VennicServer:ServerNotFound", "nr_VennicServer:PermissionDenied",
        "nr_VennicUtil:OpenFileFailedStr", "nr_VennicUtil:WriteFileFailedStr", "nr_VennicUtil:XMLSyntaxErrorStr",
        "nr_VennicUtil:SetXMLFailedStr", "nr_VennicUtil:UnknownNodeTypeStr", "nr_VennicUtil:InvalidNodeIdStr",
        "nr_VennicUtil:JobNameRequiredStr", "nr_VennicUtil:ChangeStateStr", "nr_VennicUtil:ChangeStateFailedStr",
        "nr_VennicUtil:UnknownServerGroupStr", "nr_VennicUtil:UnknownServerStr", "nr_VennicUtil:UnknownJobStr",
        "nr_VennicUtil:InvalidTaskNumberStr", "nr_VennicUtil:ServerGroupAlreadayExistStr",
        "nr_VennicUtil:ServerGroupNotFoundStr", "nr_VennicUtil:ChangeOnJobCompletionFailedStr",
        "nr_VennicUtil:ChangeLogLevelFailedStr", "nr_VennicServer:ServerGroupExistStr",
        "nr_VennicServer:controlPendingStr", "nr_VennicServer:ConfigFileNotFound",
        "nr_VennicServer:ConfigFileReadFailed", "nr_VennicServer:ConfigFileCreateFailed",
        "nr_VennicServer:NodeCreationRefused", "nr_VennicServer:NoChildNodeAllowed",
        "nr_VennicServer:AuthenticationFailed", "nr_VennicServer:NodeDeletionRefused",
        "nr_VennicServer:UnknownMetadata", "nr_VennicServer:NoMetadataForNode", "nr_VennicServer:SaveJobError",
        "nr_VennicServer:MetadataNotAcceptedForNode", "nr_VennicServer:NoZipAttachment",
        "nr_VennicServer:StreamInPieces", "nr_VennicServer:NoSuchPiece"};
    std::vector<Seen> seen;
    for (const char* tag : tags) {
        const char* text = Vennic::CoLocale::lookupTag(tag);
        // A std::string must not be built from a null pointer, so an unregistered tag gets a
        // marker instead. The test then fails on that one tag, showing the marker beside the
        // expected text, and still goes on to the others.
        seen.push_back({tag, text ? text : "(missing)"});
    }
    return seen;
}

// Compares the looked-up entries with a table of tag and text, index by index. The texts are
// matched whole, including placeholders such as %s and %d, so rewording a message means changing
// this table too.
TEST(QueueMessages, EveryTagIsRegisteredWithItsText)
{
    // Order matters twice: each row must line up with the tags array in lookUp, and the last check
    // of this test picks the controlPendingStr row by its index, 24 counted from 0. A row inserted
    // before it shifts that index.
    const std::vector<std::pair<const char*, const char*>> expected = {
        {"nr_VennicServer:InitAPIFailed", "Unable to initialize the Quorvel API"},
        {"nr_VennicServer:ConnectionFailed", "Unable to make a client connection to the local manager"},
        {"nr_VennicServer:VennicConnected", "Vennic interface connected to the local manager"},
        {"nr_VennicServer:JobCreationFailed", "Unable to create job: %s"},
        {"nr_VennicServer:ServerNotFound", "Server not found"},
        {"nr_VennicServer:PermissionDenied", "Permission denied"},
        {"nr_VennicUtil:OpenFileFailedStr", "Unable to open file '%s': %s"},
        {"nr_VennicUtil:WriteFileFailedStr", "Unable to write file '%s': %s"},
        {"nr_VennicUtil:XMLSyntaxErrorStr", "XML syntax error"},
        {"nr_VennicUtil:SetXMLFailedStr", "Unable to set XML metadata"},
        {"nr_VennicUtil:UnknownNodeTypeStr", "Unknown node type"},
        {"nr_VennicUtil:InvalidNodeIdStr", "Invalid node ID"},
        {"nr_VennicUtil:JobNameRequiredStr", "Jobs must have a name"},
        {"nr_VennicUtil:ChangeStateStr", "Changing job state from %d to %s"},
        {"nr_VennicUtil:ChangeStateFailedStr", "Unknown job state: %d. Can't change state"},
        {"nr_VennicUtil:UnknownServerGroupStr", "Unknown server group"},
        {"nr_VennicUtil:UnknownServerStr", "Unknown server: '%s'"},
        {"nr_VennicUtil:UnknownJobStr", "Unknown job: '%s'"},
        {"nr_VennicUtil:InvalidTaskNumberStr", "Invalid number of tasks"},
        {"nr_VennicUtil:ServerGroupAlreadayExistStr", "Server group %s already exists"},
        {"nr_VennicUtil:ServerGroupNotFoundStr", "Server Group not found"},
        {"nr_VennicUtil:ChangeOnJobCompletionFailedStr", "Unknown job completion operation: %s. Can't change"},
        {"nr_VennicUtil:ChangeLogLevelFailedStr", "Unknown log level: %s. Can't change log level"},
        {"nr_VennicServer:ServerGroupExistStr", "Server Group %s already exists"},
        {"nr_VennicServer:controlPendingStr", "Control pending. Requesting control, please try again in a minute"},
        {"nr_VennicServer:ConfigFileNotFound", "Config file sample not found: %s"},
        {"nr_VennicServer:ConfigFileReadFailed", "Error reading config file sample: %s"},
        {"nr_VennicServer:ConfigFileCreateFailed", "Cannot create config file: %s"},
        {"nr_VennicServer:NodeCreationRefused", "Only 'JOB' nodes can be created"},
        {"nr_VennicServer:NoChildNodeAllowed", "Parent does not accept new child nodes"},
        {"nr_VennicServer:AuthenticationFailed", "Authentication failed"},
        {"nr_VennicServer:NodeDeletionRefused", "This node cannot be destroyed"},
        {"nr_VennicServer:UnknownMetadata", "Unknown metadata stream"},
        {"nr_VennicServer:NoMetadataForNode", "Node does not have metadata"},
        {"nr_VennicServer:SaveJobError", "Unable to save job"},
        {"nr_VennicServer:MetadataNotAcceptedForNode", "Node does not accept metadata"},
        {"nr_VennicServer:NoZipAttachment", "Job node does not have a zip attachment"},
        {"nr_VennicServer:StreamInPieces", "The stream is too large for one reply; read it in pieces"},
        {"nr_VennicServer:NoSuchPiece", "No such piece of the stream"},
    };
    const std::vector<Seen> seen = lookUp();
    // Fatal on purpose: the loop runs to expected.size() and indexes seen with the same i, so a
    // shorter seen would be read past its end.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].first);
        // Guards the pairing of the two tables. If they drift apart, this line shows the wrong
        // tag, so the text mismatch that follows is not mistaken for a changed message.
        EXPECT_EQ(seen[i].tag, expected[i].first);
        EXPECT_EQ(seen[i].text, expected[i].second);
    }
    EXPECT_EQ(qvInfoXmlPath, "/info");
    // The catalogue objects answer the registry's texts.
    EXPECT_STREQ(nrVennicMsg::controlPendingStr.c_str(), expected[24].second);
}

// Gives the same value to both writers, because the characters that need escaping depend on where
// the value lands. Whole output strings are compared, so line breaks count as well.
TEST(QueueMessages, WriterKindsWriteElementsOrAttributes)
{
    nrVennic::xmlAttribWriter attributes;
    attributes.openElement("job", true, false);
    // Inside a double-quoted attribute a double quote would end the value, so it becomes &quot;,
    // while the apostrophe may stay. Thus a<b"'& is written as a&lt;b&quot;'&amp;.
    attributes.add("state", "a<b\"'&", true);
    attributes.closeElement("job");
    EXPECT_EQ(attributes.str(), "<job state=\"a&lt;b&quot;'&amp;\"></job>\n");

    nrVennic::xmlTagWriter elements;
    elements.openElement("info", false, true);
    // As element text the same value keeps both kinds of quote, and just < and & are replaced:
    // a&lt;b"'&amp;.
    elements.add("state", "a<b\"'&", true);
    // With false as the last argument the value goes out unescaped, so <x/> becomes a child
    // element of raw. Such a value has to be well-formed markup already, or the document around it
    // breaks.
    elements.add("raw", "<x/>", false);
    elements.closeElement("info");
    // Here a line break follows the opening tag, each added element and the closing tag; the
    // attribute form above has a single one, at its end.
    EXPECT_EQ(elements.str(), "<info>\n<state>a&lt;b\"'&amp;</state>\n<raw><x/></raw>\n</info>\n");
}

}  // namespace
