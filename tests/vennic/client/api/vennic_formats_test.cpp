// Clip and audio formats, dictionaries, metadata blobs and node events.
#include <gtest/gtest.h>

#include <string>

#include "VennicTypes.h"
#include "../../../common/base/rcApi/msg_capture.h"

TEST(VennicClipFormatTest, DefaultsAndConstructors)
{
    VennicClipFormat d;
    EXPECT_EQ(d.width(), 1);
    EXPECT_EQ(d.height(), 1);
    // The default object has a buffer size of 1, while a constructor that takes no size sets 0, as
    // the next object shows.
    EXPECT_EQ(d.frameBufferSize(), 1);
    EXPECT_FLOAT_EQ(d.frameAspectRatio(), 1.0f);
    EXPECT_EQ(d.scanFormat(), 0);
    EXPECT_FLOAT_EQ(d.frameRate(), 30.0f);
    EXPECT_EQ(d.bitsPerPixel(), 24);
    EXPECT_EQ(d.numChannels(), 3);
    // Derived from the two values above: 24 bits over 3 channels gives 8.
    EXPECT_EQ(d.bitsPerChannel(), 8);
    EXPECT_STREQ(d.formatTag(), "");
    EXPECT_STREQ(d.metaDataTag(), "");
    EXPECT_STREQ(d.metaData(), "");

    // This constructor has no buffer size argument. A null metadata tag becomes "none" here, but
    // the setter below turns null into an empty text.
    VennicClipFormat ten(1920, 1080, 32, 4, 25.0f, 1.5f, 4, "rgba", nullptr, nullptr);
    EXPECT_EQ(ten.frameBufferSize(), 0);
    EXPECT_STREQ(ten.metaDataTag(), "none");
    EXPECT_STREQ(ten.metaData(), "");
    EXPECT_EQ(ten.width(), 1920);
    EXPECT_EQ(ten.scanFormat(), 4);
    ten.setMetaDataTag(nullptr);
    EXPECT_STREQ(ten.metaDataTag(), "");

    // The eleven-argument form takes the buffer size after the channels: 8 x 8 pixels of 24 bits
    // are 192 bytes.
    VennicClipFormat eleven(8, 8, 24, 3, 192, 24.0f, 1.0f, 1, nullptr, "xml", "<m/>");
    EXPECT_EQ(eleven.frameBufferSize(), 192);
    EXPECT_STREQ(eleven.formatTag(), "");
    EXPECT_STREQ(eleven.metaDataTag(), "xml");
    VennicClipFormat copy(eleven);
    // Changed after the copy was made, to show that the copy holds its own text and does not share
    // the source's.
    eleven.setMetaData("changed");
    EXPECT_STREQ(copy.metaData(), "<m/>");
}

TEST(VennicClipFormatTest, AudioFormatMapsOntoTheClipFields)
{
    // The sample count takes the place of the width, with a height of 1. Bits are counted for one
    // sample, so 24 bits with 2 channels stay 24 in bitsPerPixel and are not multiplied.
    VennicAudioFormat a(48000, 24, 2, 48000.0f, "wav", "none", "");
    EXPECT_EQ(a.width(), 48000);
    EXPECT_EQ(a.numSamples(), 48000);
    EXPECT_EQ(a.height(), 1);
    EXPECT_EQ(a.bitsPerPixel(), 24);
    EXPECT_EQ(a.bitsPerSample(), 24);
    EXPECT_EQ(a.numChannels(), 2);
    EXPECT_FLOAT_EQ(a.sampleRate(), 48000.0f);
    EXPECT_FLOAT_EQ(a.frameAspectRatio(), 1.0f);
    EXPECT_EQ(a.scanFormat(), 0);
    EXPECT_EQ(a.frameBufferSize(), 0);
}

TEST(VennicClipFormatTest, ScanFormatNames)
{
    // Parsing ignores case, and a text that matches no name, the empty one included, gives -1.
    struct Case {
        const char* text;
        int scan;
    } cases[] = {{"PROGRESSIVE", 4}, {"field1_even", 1}, {"Field2_Odd", 2}, {"field1_odd", 0},
                 {"field2_even", 3}, {"interlaced", -1}, {"", -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VennicClipFormat::scanFormatFromStr(c.text), c.scan);
    }
    // The way back gives the lower-case name, and a number outside 0 to 4 gives "unknown" rather
    // than null.
    EXPECT_STREQ(VennicClipFormat::scanFormatStr(2), "field2_odd");
    EXPECT_STREQ(VennicClipFormat::scanFormatStr(5), "unknown");
    EXPECT_STREQ(VennicClipFormat::scanFormatStr(-1), "unknown");
}

TEST(VennicClipFormatTest, FormatTagsAreTheirWireTexts)
{
    // Two accessors share one text, so the tag alone cannot tell which of them was used.
    EXPECT_STREQ(VennicClipFormat::formatIff(), VennicClipFormat::formatIff2());
    EXPECT_STREQ(VennicClipFormat::formatUyvuLe(), "uyvu_le");
    EXPECT_STREQ(VennicClipFormat::formatRgbFloatLe(), "rgb_float_le");
    EXPECT_STREQ(VennicClipFormat::formatTsaudioInt24Msb32Le(), "tsaudio_int24_msb32_le");
    EXPECT_STREQ(VennicClipFormat::formatTsaudioInt8Unsigned(), "tsaudio_int8_unsigned");
}

TEST(VennicDictionaryTest, ValuesAndEquality)
{
    VennicDictionary none(nullptr);
    EXPECT_STREQ(none.c_str(), "");
    VennicStr s("kept");
    int n = 7;
    // A failed lookup returns false and leaves the output as it was, so callers can preset a
    // default.
    EXPECT_FALSE(none.getValue("a", s));
    EXPECT_FALSE(none.getValue("a", n));
    EXPECT_STREQ(s.c_str(), "kept");
    EXPECT_EQ(n, 7);

    VennicDictionary d;
    d.setValue("name", "first");
    d.setValue("name", "second");
    d.setValue("count", -12);
    EXPECT_TRUE(d.getValue("name", s));
    EXPECT_STREQ(s.c_str(), "second");
    EXPECT_TRUE(d.getValue("count", n));
    EXPECT_EQ(n, -12);
    VennicDictionary once;
    once.setValue("count", -12);
    once.setValue("name", "second");
    EXPECT_TRUE(d == once);  // one record of each name

    // A record is name, length and value, with the next name following at once: "a 1 xb 1 y" reads
    // as a = x and b = y. Equality ignores the order of records, but a missing record makes the
    // dictionaries differ.
    VennicDictionary ab("a 1 xb 1 y"), ba("b 1 ya 1 x"), one("a 1 x");
    EXPECT_TRUE(ab == ba);
    EXPECT_FALSE(ab == one);
    VennicDictionary copy(ab);
    // Assigning an object to itself must not free the text before it is copied.
    copy = copy;
    EXPECT_TRUE(copy == ab);

    vtest::MsgCapture log;
    // A space ends the name in the packed text, so a name containing one could not be read back.
    // It is refused with one log record and nothing is stored; the capture has to exist before
    // this call.
    d.setValue("bad name", "v");
    EXPECT_EQ(log.count("Illegal character"), 1) << log.all();
    EXPECT_FALSE(d.getValue("bad name", s));
}

TEST(VennicBlobTest, PackedRecordsReadBack)
{
    // Each field is packed with the length of its value: the format as 3 and "XML", each version
    // number as 1 and its digit, the data as 7 and "payload".
    VennicMetaData::Blob b("payload", VennicMetaData::formatXml(), 1, 2);
    EXPECT_STREQ(b.c_str(),
                 "FORMAT 3 XMLVERSION_MAJOR 1 1VERSION_MINOR 1 2DATA 7 payload");
    VennicMetaData::Blob back(b.c_str());
    int major = 0, minor = 0;
    EXPECT_TRUE(back.getVersion(major, minor));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    EXPECT_STREQ(back.getData(), "payload");
    EXPECT_STREQ(back.getFormat(), "XML");

    // Has neither a major version nor data. Missing data reads as null, not as an empty text.
    VennicMetaData::Blob noData("FORMAT 4 BLOBVERSION_MINOR 1 5");
    EXPECT_EQ(noData.getData(), nullptr);
    major = minor = -1;
    EXPECT_FALSE(noData.getVersion(major, minor));
    EXPECT_EQ(minor, -1);  // a missing major stops before the minor is read
}

TEST(VennicNodeEventTest, EqualityCoversTheDetails)
{
    VennicDictionary d1, d2;
    d1.setValue("state", "waiting");
    d2.setValue("state", "running");
    // c differs from a in the details alone, so comparing just node and type would wrongly call
    // them equal. A null type is stored as an empty text.
    VennicNodeEvent a(VennicNodeId("17"), "changed", d1), b(VennicNodeId("17"), "changed", d1),
        c(VennicNodeId("17"), "changed", d2), nullType(VennicNodeId("17"), nullptr, d1);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    EXPECT_STREQ(nullType.getType(), "");
    EXPECT_STREQ(a.getNodeId().id(), "17");
}
