// nr_api_xml.h: the XML document object of the queue library.
//
// nrXml owns one TinyXML document, keeps a current node that slash paths
// ("/SystemConfiguration/GeneralCfg") move, reads and writes files, prints
// documents into a CSimpleStream and reads and writes typed values as child
// elements in the text forms of CStrParse ("%d", "%u", "%f", "Yes"/"No",
// 16 hex digits for a machine tag, the time-stamp text).
//
// Every record the system stores or exchanges as XML derives from nrXml and
// overrides Load() (tree to fields) and Save() (fields to tree). A record is
// written with OpenWrite, Save, Write, Close and read with OpenRead, Close,
// Load.
//
// Texts that go into the tree are kept writable as XML 1.0: characters that
// XML cannot carry (control characters other than tab, LF and CR) are
// dropped, and element names that XML does not accept are refused. Texts
// read into fixed buffers are always bounded by the buffer's size, cut at a
// UTF-8 character boundary and terminated.
//
// Thread contract: no locking. A document object, with its current node and
// its open file, is used by one thread at a time; different objects may be
// used by different threads at once.
#pragma once

#include "g_time.h"
#include "nr_api.h"

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

class CStrParse;
class CSimpleStream;

// The document class behind nrXml. Every parse (text or file load) first
// removes all nodes, and cuts out a DOCTYPE section with an internal subset
// that opens the second line of the text (TinyXML cannot read those). Text
// left over after the last node is a parse error (TinyXML alone would drop
// it silently). So that a document reads again once written, top-level
// "<!...>" nodes that TinyXML keeps as unknown (a DOCTYPE elsewhere) and
// top-level comments over several lines are dropped, and a declaration
// whose values hold anything but letters, digits, '.', '_' and '-' is a
// parse error. A text that nests elements deeper than kXmlMaxDepth (256,
// nr_xml_depth.h) is refused before TinyXML's recursive parser sees it
// (TooDeep()); a text without a byte-order mark is read as UTF-8.
// Bounds on a document from a client, for the whole process:
// nrXml::ParseOutside refuses a text longer than `bytes`, or one that would
// make more than `nodes` nodes (elements, attributes, texts and the rest,
// counted in one pass before the tree is built, nr_xml_depth.h); 0 bounds
// nothing. Other parses and files are not bounded. The manager sets them
// from its settings (MaxJobDocumentMiB, MaxJobDocumentNodes) at start; its
// inflation of compressed uploads takes `bytes` too.
struct nrXmlTextLimits {
    size_t bytes = 0;
    size_t nodes = 0;
};
void nrXmlSetTextLimits(const nrXmlTextLimits& limits);
nrXmlTextLimits nrXmlGetTextLimits();
// Asked by a bounded parse (a document from a client) once it has measured
// the text (`bytes` long, making `nodes` nodes) and before it builds the
// tree: true lets it build; false refuses the document, `refusal` saying
// why (ErrorText). The manager sets it (its memory budget for peers' work
// takes the tree's room here); none: every parse builds. Any thread.
using nrXmlTreeAdmission = bool (*)(size_t bytes, size_t nodes, std::string& refusal);
void nrXmlSetTreeAdmission(nrXmlTreeAdmission admit);

class nrXmlDocument : public TiXmlDocument {
public:
    nrXmlDocument() = default;
    nrXmlDocument(const nrXmlDocument&) = default;
    nrXmlDocument& operator=(const nrXmlDocument&) = default;

    const char* Parse(const char* text, TiXmlParsingData* data = nullptr,
                      TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING) override;
    // Parse of a text the caller is done with: read as it is (UTF-8, no
    // DOCTYPE to cut), its own block is parsed instead of a copy of it (a
    // big text is not held twice). `text` is left empty; the result only
    // tells success (non-null).
    const char* ParseTaking(std::string& text, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);
    // Parse of a text followed, after its terminator, by at least four
    // more zero bytes: read as it is, it is parsed where it lies, not
    // copied. The result only tells success (non-null).
    const char* ParsePadded(const char* text, TiXmlEncoding encoding = TIXML_DEFAULT_ENCODING);

    // True when the text holds a line feed and the text right after the
    // first one begins with "<!DOCTYPE".
    bool HasDTD(const char* text, int length) const;
    // Cuts the DOCTYPE out: the text before the last line that begins with
    // "<!DOCTYPE" (before the first line that begins with "]>"), followed by
    // the text from one character after that "]>" on. False, and `out`
    // untouched, when either line is missing.
    bool RemoveDTDs(const char* text, int length, std::string& out) const;

    // True when the last parse refused the text for nesting elements
    // deeper than kXmlMaxDepth levels (nr_xml_depth.h).
    bool TooDeep() const { return m_tooDeep; }
    // True when the last parse refused the text for its size or for the
    // nodes it would make, beyond the bounds it was given (SetBounds);
    // TooLargeText() says which bound, with its figure.
    bool TooLarge() const { return !m_tooLarge.empty(); }
    const char* TooLargeText() const { return m_tooLarge.c_str(); }
    // Bounds for the parses that follow (0: none).
    void SetBounds(const nrXmlTextLimits& limits) { m_bounds = limits; }
    // True once a text read into this document began with a UTF-8
    // byte-order mark: its file is written with one, as TinyXML does.
    bool ByteOrderMark() const { return m_byteOrderMark; }

private:
    bool m_tooDeep = false;
    bool m_byteOrderMark = false;
    std::string m_tooLarge;
    nrXmlTextLimits m_bounds;
};

class nrXml : public nrApi {
public:
    // Size of the path buffer and of one path step (terminator included).
    static constexpr size_t kPathSize = 256;

    nrXml();
    // A copy of the other's tree; the file and the current node are not
    // taken over.
    nrXml(const nrXml& other);
    // Loads the document from the file and calls nrXml::Load(). Throws
    // nrApiError (code NRAPI_ERR_LOAD, 18) by value when the file cannot be
    // opened or does not parse.
    explicit nrXml(const char* path);
    // The tree becomes a copy of the other's; file and current node stay.
    nrXml& operator=(const nrXml& other);
    ~nrXml() override;

    // ---- hooks -------------------------------------------------------------
    // Appends the XML declaration (version 1.0, UTF-8, standalone) to the
    // document's nodes; true when appended.
    virtual bool CreateBasic();
    // Tree to fields / fields to tree. The base returns true.
    virtual bool Load();
    virtual bool Save();
    // Writes the document into the file opened by OpenWrite (TinyXML's file
    // output: UTF-8 byte-order mark when the loaded document had one, four
    // blanks of indent per level up to eight levels, each top-level node
    // followed by LF; nr_xml_writer.h). True when the file reports no error.
    virtual bool Write();

    // ---- document ----------------------------------------------------------
    nrXmlDocument* GetDocument() const { return Doc(); }
    TiXmlNode* Root() { return Doc(); }
    // Keeps the document as the text a file of it would hold and frees its
    // nodes; the first use of the document afterwards (any call that reads
    // or changes it) reads the text back, as a load of that file would. For
    // records held at rest in large numbers. Node pointers taken before are
    // no longer valid. False (the document kept as it is) when it cannot be
    // written out.
    bool Park();
    // Replaces the document by the text, kept parked the same way: the
    // first use reads it as a load of a file holding it would. For a text
    // already read some other way whose tree may never be wanted.
    void ParkText(std::string text);
    bool IsParked() const { return m_bParked; }
    // The bytes of the parked text; 0 when the document is not parked.
    size_t ParkedSize() const { return m_bParked ? m_parked.size() : 0; }
    // The parked text itself, without reading it back: the document as its
    // file holds it. Null when the document is not parked, or when content
    // set aside stands in it as a placeholder.
    const std::string* ParkedText() const { return m_bParked && m_aside.empty() ? &m_parked : nullptr; }
    // Keeps the content of the element at the path (a job's details, its
    // task rows) out of the tree, as the text a file of the document holds
    // for it; the element stays with a placeholder. Files and texts of the
    // document (Write, WriteBuffer, PrintFile, a copy's) hold the content in
    // its place as before; FindPath or ResetPath reaching the element puts
    // the content back into the tree first, so readers by path see no
    // change. Walking the tree by hand shows the placeholder. True when the
    // content is set aside or there is nothing to keep (no such element, no
    // content, or an element holding one text, which stays).
    bool SetAside(const char* path);
    bool HasSetAside() const { return !m_aside.empty(); }
    // Prints the document as its file holds it, the content set aside in
    // place. False when the stream failed.
    bool PrintFile(FILE* stream) const;
    // The element at the path as the document's file holds it, from the
    // indentation of its first line to a line end after its end tag:
    // `total` receives the text's length and `out` its bytes from `offset`,
    // at most `count` of them and ending on a whole UTF-8 character unless
    // the text ends there (`count` of 4 or more always gives some). Content
    // set aside is read back only from the nearest restart point before
    // `offset`, and stays aside. No such element is an empty text. False
    // when the content set aside did not read back.
    bool ElementTextSlice(const char* path, size_t offset, size_t count, std::string& out, size_t& total);
    // The same element's whole text, handed to `put` in pieces as it is
    // printed (the pieces, joined, are the text ElementTextSlice slices):
    // a big element is never held whole. False when `put` returned false
    // or the content set aside did not read back.
    bool ElementTextPieces(const char* path, const std::function<bool(const char*, size_t)>& put);
    bool NoChildren() const;
    // This tree becomes a copy of the other's (cleared first). The current
    // node becomes null.
    void Copy(const nrXml& other);
    // The same without the root element's children of these names: their
    // content, in the other's tree or set aside, is neither copied nor
    // read back. The rest of the content set aside comes along.
    void CopyWithout(const nrXml& other, std::initializer_list<const char*> children);
    // This document becomes the other's, parked or not, without a copy; the
    // other is left empty. Both current nodes become null; files stay.
    void TakeDocument(nrXml& other);
    // Removes every top-level node; the current node becomes null.
    void ResetXml();

    // ---- files and text ----------------------------------------------------
    // Opens the file ("rb") and loads the document from it as UTF-8. True
    // when it opened and parsed. The file stays open (also after a parse
    // failure) until Close(). A file still open is closed first.
    bool OpenRead(const char* path);
    // Keeps the path (at most 255 characters; a longer one is refused) and
    // opens the file for writing ("w", truncating). With a second document,
    // this tree becomes a copy of it first. True when the file opened.
    bool OpenWrite(const char* path, nrXml* source = nullptr);
    // Reads the whole file into `text` and loads the document from it as
    // OpenRead does (the file is not kept open). False, logged as OpenRead
    // logs it, when the file cannot be read; false when it does not parse.
    bool ReadText(const char* path, std::string& text);
    // Loads the document from the text as OpenRead loads a file holding it;
    // the current node becomes null. True when it parsed.
    bool LoadText(const std::string& text);
    // The same for a text the caller is done with, which may be used up.
    bool LoadText(std::string&& text);
    // Closes the open file, if any, and forgets it. False when closing
    // reported an error (data may not have reached the file).
    bool Close();
    // Replaces the document by the parsed text; true when it parsed.
    bool Parse(const char* text);
    // The same for a text from a client: the process's bounds
    // (nrXmlSetTextLimits) hold, and a text beyond them is refused before
    // its tree is built (GetDocument()->TooLarge(), ErrorText() naming the
    // bound).
    bool ParseOutside(const char* text);
    // Parse and ParseOutside of a text followed, after its terminator, by
    // at least four more zero bytes (a reply or an upload inflated by the
    // library): parsed where it lies, not copied.
    bool ParsePadded(const char* text, bool outside = false);
    // True when the last parse failed; ErrorText() says why (for a text
    // nested too deep: "the document nests elements deeper than 256
    // levels"; for one beyond the process's bounds, nrXmlSetTextLimits,
    // the bound and its setting).
    bool Error() const;
    const char* ErrorText() const;
    // Prints the whole document (four blanks of indent per level up to eight
    // levels, LF line breaks) and
    // appends it to the stream. Returns the stream's length plus 1 (the
    // length including the terminator), or -1 when the stream cannot grow.
    // Senders send the stream's length, not this result.
    int WriteBuffer(CSimpleStream& stream) const;
    // The text WriteBuffer appends, into `out`, in a block of its own size
    // (printed twice, once to measure it: a big document's text is held
    // once). False when the document cannot be printed.
    bool StreamText(std::string& out) const;
    // Prints the node with its subtree the same way and appends it. False
    // for a null node or when the node cannot be printed.
    bool WriteBranch(CSimpleStream& stream, TiXmlNode* node) const;
    // Builds an element `name` holding copies of the node's child elements
    // and prints it into the open file, followed by LF. False for a null
    // node, a missing file or a copy that cannot be appended.
    bool WriteBranchContent(TiXmlNode* node, const char* name);
    // The printed text between the element's opening and closing tag (an
    // element without content gives the empty text). False for a null node
    // or one that cannot be printed.
    bool WriteBranchContent(TiXmlNode* node, std::string& content) const;
    const char* FilePath() const { return m_szFilePath; }

    // ---- paths and the current node ----------------------------------------
    // A path is a series of slash-prefixed element names; a trailing slash
    // ends it, and a text that does not begin with a slash has no steps (it
    // names the document). Steps match child elements by name.
    //
    // Looks the path up and makes its node current; null when a step is
    // missing (the current node then stays on the last node found) or the
    // document is empty (current node unchanged).
    TiXmlNode* FindPath(const char* path);
    // Makes the node at the path exist and empty (all children removed),
    // creating missing elements along it; makes it current. Null on failure.
    TiXmlNode* ResetPath(const char* path);
    TiXmlNode* GetCurrentNode() const { return m_pCurrent; }
    // Appends an element `name` to the node at the path; the current node
    // stays on the path's node. Null when the path is not found.
    TiXmlElement* AddItem(const char* path, const char* name);
    // Appends a comment to the node at the path; false when not found.
    bool AddComment(const char* path, const char* text);
    // One step of a path walk: copies the name after the slash at *cursor
    // into the path step and moves *cursor to the next slash (null when none).
    // False when there is no step (null cursor, no slash, trailing slash).
    bool ParseNode(const char** cursor);
    const char* PathStep() const { return m_szPathStep; }

    // ---- building the tree (each appends at the end of the parent) --------
    TiXmlElement* AddItem(TiXmlNode* parent, const char* name);
    // An element holding the text as a plain text node (null text: none).
    TiXmlElement* AddItem(TiXmlNode* parent, const char* name, const char* text);
    TiXmlElement* AddItem(TiXmlNode* parent, const char* name, const CStrParse& text);

    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, int value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, long value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, short value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, unsigned short value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, unsigned int value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, float value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, double value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, bool value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, const char* value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, tag_GMAC value);
    TiXmlElement* AddValue(TiXmlNode* parent, const char* name, const tag_GTIME& value);

    bool AddComment(TiXmlNode* parent, const char* text);
    TiXmlText* AddText(TiXmlNode* parent, const char* text);
    // Appends a copy of the node and its subtree; returns the copy.
    TiXmlNode* AddChild(TiXmlNode* parent, TiXmlNode* node);
    // Moves every top-level node of the other document, in order, to the
    // end of the parent's children: the nodes themselves, not copies (a
    // big document is not held twice). The other document is left empty.
    // False, nothing moved, for a null parent, the other document itself,
    // a node of its tree, or another document with content set aside.
    bool AdoptChildren(TiXmlNode* parent, nrXml& other);
    // Removes and deletes one child of the parent.
    bool DeleteItem(TiXmlNode* parent, TiXmlNode* child);
    void SetAttribute(TiXmlNode* node, const char* name, const char* value);
    void SetAttribute(TiXmlNode* node, const char* name, int value);
    void SetAttribute(TiXmlNode* node, const char* name, bool value);  // "Yes"/"No"

    // ---- reading the tree --------------------------------------------------
    // Each finds the parent's first child element `name`. When there is none
    // (or the parent is null) the result is false and the target untouched.
    bool GetValue(TiXmlNode* parent, const char* name, CStrParse& value) const;
    bool GetValue(TiXmlNode* parent, const char* name, std::string& value) const;
    bool GetValue(TiXmlNode* parent, const char* name, int* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, long* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, short* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, unsigned short* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, unsigned int* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, float* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, double* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, bool* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, tag_GMAC* value) const;
    bool GetValue(TiXmlNode* parent, const char* name, tag_GTIME* value) const;
    // Copies the element's text into a buffer of `size` bytes: cut to fit
    // (at a UTF-8 character boundary) and always terminated. False also for
    // a null buffer or a size of 0.
    bool GetValue(TiXmlNode* parent, const char* name, char* buffer, size_t size) const;

    // The attribute read as a boolean; false when the node is not an element
    // or the attribute is absent or empty.
    bool GetFlags(TiXmlNode* node, const char* name, bool* value) const;
    // False when the node is not an element or the attribute is absent; an
    // empty attribute reads false.
    bool GetAttribute(TiXmlNode* node, const char* name, bool& value) const;
    // Decimal value as TinyXML reads it (0 when not a number).
    bool GetAttribute(TiXmlNode* node, const char* name, int& value) const;
    const char* GetAttribute(TiXmlNode* node, const char* name) const;

    // The node's first child of any kind whose value is the name.
    TiXmlNode* FindElement(TiXmlNode* node, const char* name);
    // The same, from the document when the node is null.
    TiXmlNode* FindElement(const char* name, TiXmlNode* node);
    TiXmlNode* GetFirstChild() const;
    TiXmlNode* GetFirstChild(TiXmlNode* node) const;
    TiXmlNode* GetFirstNoneTextChild(TiXmlNode* node) const;
    TiXmlNode* GetNextSibling(TiXmlNode* node) const;
    bool IsElement(TiXmlNode* node) const;
    const char* GetElementText(TiXmlNode* node) const;
    const char* GetNodeValue(TiXmlNode* node) const;

    // ---- text helpers (usable by every record) -----------------------------
    // Copies text into a buffer of `size` bytes, cut at a UTF-8 character
    // boundary and terminated; a null text gives the empty text. Returns the
    // number of bytes copied (terminator not counted). Nothing for size 0.
    static size_t CopyText(char* buffer, size_t size, const char* text);
    // True for a name XML accepts as an element or attribute name.
    static bool IsValidName(const char* name);

private:
    TiXmlNode* FindChildElement(TiXmlNode* node, const char* name) const;
    // The document, read back first when it is parked.
    nrXmlDocument* Doc() const;
    // Content set aside: the placeholder comment's text, the content as
    // printed (each child after a line feed, texts without one) at the
    // element's depth, deflated, and that depth.
    struct AsideBranch {
        std::string mark;
        std::string packed;
        int depth = 0;
        size_t size = 0;   // of the plain text
        // Where the packing started afresh: plain and packed offsets.
        std::vector<std::pair<size_t, size_t>> restarts;
    };
    // A placeholder in a printed text: where its line begins, the line's
    // length, and its content.
    struct AsidePlace {
        size_t at;
        size_t length;
        const AsideBranch* aside;
    };
    // The placeholders the text holds, in the text's order.
    std::vector<AsidePlace> AsidePlaces(const std::string& text) const;
    // The entry whose placeholder the node holds, null when none.
    const AsideBranch* AsideAt(const TiXmlNode* node) const;
    // Puts the node's content back (when it holds a placeholder) and drops
    // the entry. False when the text did not read back.
    bool RestoreAside(TiXmlNode* node);
    TiXmlNode* FindPathAsIs(const char* path);
    std::vector<AsideBranch> m_aside;

    char m_szFilePath[kPathSize];
    FILE* m_pFile;
    TiXmlNode* m_pCurrent;                 // not owned
    std::unique_ptr<nrXmlDocument> m_pDoc;
    char m_szPathStep[kPathSize];
    bool m_bStepTooLong;                   // the last step did not fit
    mutable bool m_bParked = false;        // m_parked holds the document
    mutable std::string m_parked;
};
