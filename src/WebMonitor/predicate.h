// The job list's filters: an abstract test over one record, and the two
// combinators that are not tied to a field of the record: one that lets every
// record through and one that lets a record through only when each of its
// members does.
//
// Ownership: every filter is a heap object with exactly one owner, the
// caller that made it or the combinator it was added to, and is deleted
// through `Predicate`. Filters are never copied.
//
// Thread contract: none of these objects locks; one request thread makes,
// uses and deletes a filter.
#pragma once

#include <list>
#include <memory>

template <typename Record>
class Predicate {
public:
    Predicate() = default;
    virtual ~Predicate() = default;
    Predicate(const Predicate&) = delete;
    Predicate& operator=(const Predicate&) = delete;

    // True when the record passes; the record is only read.
    virtual bool matches(const Record& record) const = 0;
    // Whether the filter orders records by its field.
    virtual bool isSortable() const { return false; }
    // Negative, 0 or positive as `a` ranks before, with or after `b`.
    virtual int compare(const Record& a, const Record& b) const
    {
        (void)a;
        (void)b;
        return 0;
    }
};

// Lets every record through, without reading it.
template <typename Record>
class NullPredicate : public Predicate<Record> {
public:
    ~NullPredicate() override = default;
    bool matches(const Record&) const override { return true; }
};

// A conjunction of any number of members, asked in the order they were
// added; the first that answers false ends the walk. No members: true.
template <typename Record>
class NaryPredicate : public Predicate<Record> {
public:
    // Deletes every member in the order they were added, then the list.
    ~NaryPredicate() override
    {
        for (Predicate<Record>* member : members_)
            delete member;
        members_.clear();
    }

    // Appends `member` and takes it over. A null member is not taken. When
    // the list cannot grow, the allocation failure reaches the caller and the
    // member still belongs to it.
    void add(Predicate<Record>* member)
    {
        if (member == nullptr)
            return;
        members_.push_back(member);
    }

    bool matches(const Record& record) const override
    {
        for (const Predicate<Record>* member : members_)
            if (!member->matches(record))
                return false;
        return true;
    }

    std::size_t size() const { return members_.size(); }

private:
    std::list<Predicate<Record>*> members_;
};
