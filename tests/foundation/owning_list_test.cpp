/*
 * Tests a typed list wrapper that deletes its items when told to own them, and the class records
 * that its items carry. The items are probes that write their name to a log on destruction, so the
 * log shows which were deleted, when and in what order. Tests append probes, remove them singly,
 * all at once or by ending the list's scope, then read the log.
 */
#include "foundation/owning_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/bs_root.h"

namespace {

const ClassRecord ProbeClass = {"Probe", &BSRootClass};

// Records its destruction in a shared log.
class Probe : public BSRoot {
  public:
    Probe(std::vector<std::string>* log, std::string name)
        : BSRoot(&ProbeClass), log(log), name(std::move(name)) {}
    ~Probe() override { log->push_back(name); }

    // Not owned, and written to by the destructor, so the log must outlive the probe. The tests
    // declare it before the list, which is therefore destroyed first.
    std::vector<std::string>* log;
    std::string name;
};

TEST(ClassRecords, TheRootHasNoParentAndObjectsCarryTheirRecord) {
    EXPECT_STREQ(BSRootClass.name, "BSRoot");
    EXPECT_EQ(BSRootClass.parent, nullptr);
    std::vector<std::string> log;
    Probe probe(&log, "p");
    EXPECT_EQ(probe.classRecord, &ProbeClass);
    EXPECT_EQ(probe.classRecord->parent, &BSRootClass);
}

TEST(ClassRecords, DeletingThroughTheRootRunsTheDerivedDestructor) {
    std::vector<std::string> log;
    BSRoot* object = new Probe(&log, "derived");
    // The static type is the root, so the entry in the log depends on a virtual destructor.
    delete object;
    EXPECT_EQ(log, std::vector<std::string>{"derived"});
}

TEST(OwningList, EmptyListBeginsAtItsEnd) {
    OwningList<Probe> list(true);
    EXPECT_FALSE(list.begin() != list.end());
    list.removeAll();
    EXPECT_EQ(listCount(&list.list), 0);
    // The inner list is not marked as owner although the wrapper owns its items: deletion is the
    // wrapper's work.
    EXPECT_EQ(list.list.ownsItems, 0);
}

TEST(OwningList, RemoveAllDeletesItemsInListOrder) {
    std::vector<std::string> log;
    OwningList<Probe> list(true);
    for (const char* name : {"a", "b", "c"}) {
        ASSERT_NE(list.append(new Probe(&log, name)), nullptr);
    }
    std::vector<std::string> seen;
    for (auto it = list.begin(); it != list.end(); ++it) {
        seen.push_back((*it)->name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));

    list.removeAll();
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(listCount(&list.list), 0);
    EXPECT_FALSE(list.begin() != list.end());
}

TEST(OwningList, DestructorDeletesWhatIsLeft) {
    std::vector<std::string> log;
    {
        OwningList<Probe> list(true);
        list.append(new Probe(&log, "x"));
        list.append(new Probe(&log, "y"));
        // Removing a node deletes its item at once, so x is logged here and y only when the scope
        // ends.
        list.removeNode(listFirst(&list.list));
        EXPECT_EQ(log, std::vector<std::string>{"x"});
    }
    EXPECT_EQ(log, (std::vector<std::string>{"x", "y"}));
}

TEST(OwningList, ANonOwningListLeavesItemsAlive) {
    std::vector<std::string> log;
    Probe a(&log, "a");
    Probe b(&log, "b");
    {
        // The probes live on the stack, so deleting one would be an error. The inner scope ends
        // the list while both still exist, so an entry in the log could only come from the list.
        OwningList<Probe> list(false);
        list.append(&a);
        list.append(&b);
        list.removeNode(listFirst(&list.list));
    }
    EXPECT_TRUE(log.empty());
}

TEST(OwningList, NullItemsAreStoredAndRemovedWithoutDeletion) {
    std::vector<std::string> log;
    OwningList<Probe> list(true);
    list.append(new Probe(&log, "a"));
    ASSERT_NE(list.append(nullptr), nullptr);
    std::vector<Probe*> seen;
    // The loop must visit the null item too, so an iterator may not take a null item for the end
    // of the list.
    for (auto it = list.begin(); it != list.end(); ++it) {
        seen.push_back(*it);
    }
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[1], nullptr);
    list.removeNode(listLast(&list.list));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(listCount(&list.list), 1);
}

TEST(ListIterator, IncrementAtTheEndStaysAtTheEnd) {
    OwningList<Probe> list(true);
    auto it = list.end();
    // Stepping past the end must leave the iterator equal to end() and not follow a null node.
    ++it;
    EXPECT_FALSE(it != list.end());
}

}  // namespace
