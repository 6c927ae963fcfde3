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
#include <string>

#include "g_list.h"

#include "nr_lists.h"

// Appends to `out` the text that nrCJobList::Save followed by printing the
// document gives for these rows, byte for byte. False (and `out` as it was)
// when a row holds a text that the printer would write as a character-data
// section: only the tree path writes that.
bool nrWriteJobListText(const tag_QvlJobList* rows, size_t count, std::string& out);

// Reads the rows of a job list document as nrXml::Parse followed by
// nrCJobList::Load would, for the document as the manager writes it: the
// declaration, each Job with Handle, State, Name, PlugName and PlugVersion
// in that order, element texts in plain UTF-8 with the five named entities,
// white space only between elements. `length` is the text's length up to
// (not including) its first NUL. The rows replace those of `rows`. False,
// with `rows` emptied, for anything else (the text may still be a good
// document: the caller reads it the general way).
bool nrReadJobListText(const char* text, size_t length, gList<tag_QvlJobList, false>& rows);
