// nr_list_text.h: the job list document ("JobList"/"Job") written and read
// as text, without a tree.
//
// A queue of ten thousand jobs gives a list of 70 000 elements; building them
// as a tree, printing it on the manager and parsing it into another tree on
// the client cost a hundred times what formatting the rows does. These two
// functions do the common case directly and say when they cannot: the
// caller then takes the tree path (nrCJobList's Save and print, or Parse and
// Load), so the bytes on the wire and the rows read are always those of the
// tree path.
//
// Thread contract: plain functions on caller-owned data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "g_list.h"

#include "nr_lists.h"

// The rows of a job list in one small block, as the manager gathers them
// under its lock: the numbers in the rows, the texts one after another in
// `texts` (each as the row's fixed field would hold it). Ten thousand jobs
// take some 500 KB here against 5 MB as fixed rows.
struct nrJobListEntry {
    uint32_t Handle;
    uint16_t State;
    uint32_t PlugVersion;
    uint32_t Name, NameLength;           // in `texts`
    uint32_t PlugName, PlugNameLength;   // in `texts`
};

struct nrJobListRows {
    std::vector<nrJobListEntry> rows;
    std::string texts;

    // Appends a row; each text is cut as a fixed field of 256 bytes holds
    // it (at a UTF-8 character boundary).
    void Add(uint32_t handle, uint16_t state, const char* name, const char* plugName, uint32_t plugVersion);
    std::string_view Name(const nrJobListEntry& row) const { return {texts.data() + row.Name, row.NameLength}; }
    std::string_view PlugName(const nrJobListEntry& row) const
    {
        return {texts.data() + row.PlugName, row.PlugNameLength};
    }
    // The row as the list's fixed row.
    tag_QvlJobList Fixed(const nrJobListEntry& row) const;
};

// Appends to `out` the text that nrCJobList::Save followed by printing the
// document gives for these rows, byte for byte. False (and `out` as it was)
// when a row holds a text that the printer would write as a character-data
// section: only the tree path writes that.
bool nrWriteJobListText(const tag_QvlJobList* rows, size_t count, std::string& out);
bool nrWriteJobListText(const nrJobListRows& rows, std::string& out);

// Reads the rows of a job list document as nrXml::Parse followed by
// nrCJobList::Load would, for the document as the manager writes it: the
// declaration, each Job with Handle, State, Name, PlugName and PlugVersion
// in that order, element texts in plain UTF-8 with the five named entities,
// white space only between elements. `length` is the text's length up to
// (not including) its first NUL. The rows replace those of `rows`. False,
// with `rows` emptied, for anything else (the text may still be a good
// document: the caller reads it the general way).
bool nrReadJobListText(const char* text, size_t length, gList<tag_QvlJobList, false>& rows);
