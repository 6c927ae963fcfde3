// nr_xml_writer.h: the two printed forms of a document, as TinyXML prints
// them but with the indentation held to kXmlIndentLevels levels.
//
// The file form is TinyXML's file output (TiXmlNode::Print, and SaveFile
// for a document: a byte-order mark when the document was read with one,
// each top-level node followed by LF); the stream form is TinyXML's printer
// (TiXmlPrinter with four blanks of indent and LF line breaks), the form
// documents take on the wire. Both indent each line by four blanks per
// level, so a text nested d levels deep would print d * d blanks: 12 000
// levels of 7 bytes each, 86 KB, print as more than 500 MB. Here a line
// is indented by at most kXmlIndentLevels levels; the blanks between tags
// are no part of any text (TinyXML and the system's fast readers drop
// them), so a deeper document reads back the same, and every document of
// at most that depth (all the system's own files, every job document) is
// printed byte for byte as before.
//
// Thread contract: none; the tree and the output belong to the caller.
#pragma once

#include <functional>
#include <string>

#include <tinyxml.h>

class nrXmlDocument;

// Lines are indented by at most this many levels of four blanks. A printed
// element costs then at most 2 * (1 + 32) bytes more than its tags, about
// ten times the seven bytes of the smallest element with content, which is
// what escaping a line feed costs anyway ("&#x0A;").
constexpr int kXmlIndentLevels = 8;

// Appends the node as TinyXML's file output prints it at `depth` (the node
// and its subtree; a document: its nodes, each followed by LF, after the
// byte-order mark when `byteOrderMark` is set).
void nrXmlPrintFile(const TiXmlNode& node, int depth, std::string& out, bool byteOrderMark = false);

// The same printing of a whole document, handed to `put` in pieces of
// about kXmlPrintPieceBytes as it goes (a big text in several), so that a
// big document's file is written without its whole text in memory. The
// pieces, joined, are the text nrXmlFileText gives. False as soon as `put`
// returns false.
constexpr size_t kXmlPrintPieceBytes = size_t(256) << 10;
bool nrXmlPrintFilePieces(const nrXmlDocument& document, const std::function<bool(const std::string&)>& put);
// The same for a node and its subtree at `depth`, as nrXmlPrintFile prints
// it (without a byte-order mark).
bool nrXmlPrintFilePieces(const TiXmlNode& node, int depth, const std::function<bool(const std::string&)>& put);

// Appends an element `name` holding copies of the node's child elements,
// printed as file output and followed by LF (what nrXml::WriteBranchContent
// writes into its open file). False when `name` is no element name or a
// copy cannot be appended.
bool nrXmlPrintBranchContent(const TiXmlNode& node, const char* name, std::string& out);

// The text a file of the document holds (its byte-order mark included),
// into `text`. True.
bool nrXmlFileText(const nrXmlDocument& document, std::string& text);
// The same text in a block of its own size: printed twice, once in pieces
// to measure it (for a big document, whose text is then held once, not
// in a block up to twice its size and the ones it grew through).
bool nrXmlFileTextSized(const nrXmlDocument& document, std::string& text);

// The node and its subtree in the stream form, into `out`; false for a null
// node or when the printer refuses it.
bool nrXmlStreamText(const TiXmlNode* node, std::string& out);
// The same in a block of its own size, printed twice as above.
bool nrXmlStreamTextSized(const TiXmlNode* node, std::string& out);

// Appends the indentation of a line at `depth` in either form.
void nrXmlIndent(int depth, std::string& out);

// TinyXML's printer, the stream form, with the indentation held as above.
// Without a sink it keeps the whole text (Str, Take); with one it hands the
// text on in pieces of about kXmlPrintPieceBytes as it goes (a big text in
// several), and stops once the sink returns false.
class nrXmlStreamPrinter : public TiXmlVisitor {
public:
    using Sink = std::function<bool(const std::string&)>;
    nrXmlStreamPrinter() = default;
    explicit nrXmlStreamPrinter(const Sink* sink) : m_sink(sink) {}

    bool VisitEnter(const TiXmlDocument&) override { return true; }
    bool VisitExit(const TiXmlDocument&) override { return true; }
    bool VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first) override;
    bool VisitExit(const TiXmlElement& element) override;
    bool Visit(const TiXmlDeclaration& declaration) override;
    bool Visit(const TiXmlText& text) override;
    bool Visit(const TiXmlComment& comment) override;
    bool Visit(const TiXmlUnknown& unknown) override;

    const std::string& Str() const { return m_buffer; }
    // The printed text, moved out of the printer.
    std::string Take() { return std::move(m_buffer); }
    // Room for that many bytes of text (what a printing measured).
    void Reserve(size_t bytes) { m_buffer.reserve(bytes); }
    // With a sink: what is still held goes to it; false when the sink
    // refused a piece.
    bool Finish() { return HandOn(1); }

private:
    void LineStart() { nrXmlIndent(m_depth, m_buffer); }
    // With a sink: hands the text held on once it passes a piece's size;
    // false once the sink refused a piece.
    bool Drain() { return HandOn(kXmlPrintPieceBytes); }
    // With a sink: hands the text held on when it is `atLeast` bytes or
    // more; false once the sink refused a piece.
    bool HandOn(size_t atLeast);

    const Sink* m_sink = nullptr;
    bool m_sinkOk = true;

    std::string m_buffer;
    int m_depth = 0;
    bool m_simpleText = false;
};
