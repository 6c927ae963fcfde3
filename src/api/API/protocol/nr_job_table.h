// nr_job_table.h: the text of the "jobtable" reply, written by the manager
// and read by the client library from the one table of fields below.
//
// The first line is "JobTable" followed by the names of the fields, then
// one line per job in queue order with the values in the same order. Lines
// end with LF and values are separated by TAB. Numbers are decimal; a time
// is its eight numbers (year, month, day of week, day, hour, minute, second,
// millisecond) joined by commas; a text has its backslash, TAB, LF and CR
// written as \\, \t, \n and \r. A reader takes the fields by their names, so
// a field it does not know is passed over and one the writer left out stays
// zero.
//
// Thread contract: constant data and plain functions on caller-owned data.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "nr_lists.h"

enum class nrJobTableKind { Unsigned, Signed, Text, Time };

struct nrJobTableField {
    const char* name;
    nrJobTableKind kind;
    size_t offset;   // in tag_QvlJobTable
    size_t size;     // bytes of the field
};

#define QV_JOB_TABLE_FIELD(name, kind) \
    nrJobTableField { #name, nrJobTableKind::kind, offsetof(tag_QvlJobTable, name), sizeof(tag_QvlJobTable::name) }

inline constexpr nrJobTableField kJobTableFields[] = {
    QV_JOB_TABLE_FIELD(Handle, Unsigned),
    QV_JOB_TABLE_FIELD(State, Unsigned),
    QV_JOB_TABLE_FIELD(ServerUse, Unsigned),
    QV_JOB_TABLE_FIELD(Version, Unsigned),
    QV_JOB_TABLE_FIELD(Flags, Unsigned),
    QV_JOB_TABLE_FIELD(Name, Text),
    QV_JOB_TABLE_FIELD(Description, Text),
    QV_JOB_TABLE_FIELD(User, Text),
    QV_JOB_TABLE_FIELD(Computer, Text),
    QV_JOB_TABLE_FIELD(PlugName, Text),
    QV_JOB_TABLE_FIELD(PlugVersion, Unsigned),
    QV_JOB_TABLE_FIELD(Priority, Signed),
    QV_JOB_TABLE_FIELD(NumberTasks, Signed),
    QV_JOB_TABLE_FIELD(TasksCompleted, Signed),
    QV_JOB_TABLE_FIELD(ServerCount, Signed),
    QV_JOB_TABLE_FIELD(DependCount, Signed),
    QV_JOB_TABLE_FIELD(FailedServers, Unsigned),
    QV_JOB_TABLE_FIELD(AverageTime, Unsigned),
    QV_JOB_TABLE_FIELD(LastUpdated, Time),
    QV_JOB_TABLE_FIELD(Submitted, Time),
    QV_JOB_TABLE_FIELD(Started, Time),
    QV_JOB_TABLE_FIELD(Ended, Time),
    QV_JOB_TABLE_FIELD(FolderError, Unsigned),
};

#undef QV_JOB_TABLE_FIELD

// Appends the first line of the reply.
void nrWriteJobTableHead(std::string& out);
// Appends one job's line.
void nrWriteJobTableRow(const tag_QvlJobTable& row, std::string& out);

// Reads a whole reply (`length` bytes; a NUL ends it early) into `rows`,
// which it replaces. False, with `rows` empty, when the text is no job
// table: no "JobTable" head, a line with another number of values than the
// head has names, a number that is no number or does not fit its field, a
// bad escape, or a text longer than its field.
bool nrReadJobTable(const char* text, size_t length, std::vector<tag_QvlJobTable>& rows);
